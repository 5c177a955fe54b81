/*
 * The kitchen display controller's scan of a production order
 * (galley's find_order_data).
 *   - It never fails, whatever the bytes; without a ProductionOrder
 *     element found it gives the defaults (id 0, no buzz, empty states),
 *     and it finds one only in a text that names it (in a text without
 *     NULs, which is in no UTF-16).
 *   - The states keep at most their first 19 bytes.
 *   - For a document that expat reads whole (documents with a DOCTYPE or
 *     an encoding declaration are left out: pugixml neither expands the
 *     one nor follows the other), the values are those of the first
 *     element named ProductionOrder in document order, as pugixml reads
 *     them: the id exactly the number when order_id is a plain decimal of
 *     the 64-bit range (0 without the attribute), the buzz exactly when
 *     buzz_flag is "true" in any letter case, the states cut to 19 bytes.
 *
 * Input: the order document, bytes as they are (NULs included).
 */
#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "galley.h"

namespace {

bool expat_reads_whole(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// The number a value holds when it is a plain decimal of the 64-bit range.
std::optional<int64_t> plain_number(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

pugi::xml_node first_order(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (std::strcmp(child.name(), "ProductionOrder") == 0) return child;
    if (pugi::xml_node inner = first_order(child)) return inner;
  }
  return {};
}

std::string first_bytes(const char* value) { return std::string(value).substr(0, 19); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const galley::OrderData order = galley::find_order_data(xml);
  FUZZ_CHECK(order.state.size() <= 19 && order.prodState.size() <= 19, "states of %zu and %zu bytes",
             order.state.size(), order.prodState.size());
  if (!order.found) {
    FUZZ_CHECK(order.id == 0 && !order.buzz && order.state.empty() && order.prodState.empty(),
               "values without a ProductionOrder");
  } else if (xml.find('\0') == std::string_view::npos) {
    // Without NULs the text is in no UTF-16, so the name is in its bytes.
    FUZZ_CHECK(xml.find("ProductionOrder") != std::string_view::npos, "found in a text that does not name it");
  }

  if (xml.find("<!DOCTYPE") != std::string_view::npos || xml.find("encoding") != std::string_view::npos ||
      !expat_reads_whole(xml))
    return 0;
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8)) return 0;
  const pugi::xml_node element = first_order(doc);
  FUZZ_CHECK(order.found == static_cast<bool>(element), "ProductionOrder %s", order.found ? "found" : "missed");
  if (!element) return 0;
  const pugi::xml_attribute id = element.attribute("order_id");
  if (!id) {
    FUZZ_CHECK(order.id == 0, "id %lld without order_id", static_cast<long long>(order.id));
  } else if (const std::optional<int64_t> number = plain_number(id.value())) {
    FUZZ_CHECK(order.id == *number, "order_id [%s] read as %lld", id.value(), static_cast<long long>(order.id));
  }
  const pugi::xml_attribute buzz = element.attribute("buzz_flag");
  FUZZ_CHECK(order.buzz == (buzz && strcasecmp(buzz.value(), "true") == 0), "buzz_flag [%s] read as %d",
             buzz.value(), order.buzz);
  FUZZ_CHECK(order.state == first_bytes(element.attribute("state").value()), "state [%s] read as [%s]",
             element.attribute("state").value(), order.state.c_str());
  FUZZ_CHECK(order.prodState == first_bytes(element.attribute("prod_state").value()),
             "prod_state [%s] read as [%s]", element.attribute("prod_state").value(), order.prodState.c_str());
  return 0;
}
