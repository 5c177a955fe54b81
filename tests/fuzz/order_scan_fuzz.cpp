/*
 * The POS controller's scan of an order picture (find_order_data).
 *   - It never fails, whatever the bytes.
 *   - Each of the three values is either taken from the text or left as
 *     the caller put it, the same for any caller's values: the scan is
 *     run twice with different starting values and each value either
 *     matches across both runs or kept each run's own.
 *   - For a well-formed document (expat reads it whole and pugixml reads
 *     it; documents with a DOCTYPE are left out, since pugixml neither
 *     expands its entities nor adds its default attributes), the values
 *     are those of the first element named Order in document order: an
 *     attribute it has is taken (exactly its number when the value is a
 *     decimal integer of the value's range), one it lacks is left as the
 *     caller put it; without an Order element all three are left.
 *
 * Input: the picture, bytes as they are (NULs included).
 */
#include <expat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tillmind.h"

namespace {

struct Values {
  int posid;
  int64_t order_id;
  int state_id;
};

constexpr Values kFirst{-7, -8, -9};
constexpr Values kSecond{1234567, 7654321987654LL, 2345678};

Values scan(std::string_view xml, Values start) {
  find_order_data(xml.data(), xml.size(), &start.posid, &start.order_id, &start.state_id);
  return start;
}

bool expat_reads_whole(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
  bool ok = true;
  constexpr size_t kPiece = 1 << 20;
  for (size_t offset = 0; ok;) {
    const size_t n = std::min(kPiece, xml.size() - offset);
    const bool last = offset + n == xml.size();
    ok = XML_Parse(parser, xml.data() + offset, static_cast<int>(n), last) == XML_STATUS_OK;
    if (last) break;
    offset += n;
  }
  XML_ParserFree(parser);
  return ok;
}

// The number a value holds when it is a decimal integer of T's range,
// with the spaces an XML reader may leave before it.
template <typename T>
std::optional<T> plain_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') return std::nullopt;  // from_chars takes no '+'
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || end == text.data()) return std::nullopt;
  return value;
}

pugi::xml_node first_order(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (std::strcmp(child.name(), "Order") == 0) return child;
    if (pugi::xml_node inner = first_order(child)) return inner;
  }
  return {};
}

// One value of the well-formed document: taken when the element has the
// attribute, left otherwise.
template <typename T>
void check_value(const pugi::xml_node& order, const char* name, T first, T second, T start_first, T start_second) {
  const pugi::xml_attribute attribute = order ? order.attribute(name) : pugi::xml_attribute();
  if (!attribute) {
    FUZZ_CHECK(first == start_first && second == start_second, "%s changed, and the first Order has none", name);
    return;
  }
  FUZZ_CHECK(first == second, "%s not taken from the first Order ([%s])", name, attribute.value());
  if (const std::optional<T> expected = plain_number<T>(attribute.value()))
    FUZZ_CHECK(first == *expected, "%s [%s] read as %lld", name, attribute.value(), static_cast<long long>(first));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const Values a = scan(xml, kFirst);
  const Values b = scan(xml, kSecond);
  FUZZ_CHECK(a.posid == b.posid || (a.posid == kFirst.posid && b.posid == kSecond.posid), "posId neither taken nor left");
  FUZZ_CHECK(a.order_id == b.order_id || (a.order_id == kFirst.order_id && b.order_id == kSecond.order_id),
             "orderId neither taken nor left");
  FUZZ_CHECK(a.state_id == b.state_id || (a.state_id == kFirst.state_id && b.state_id == kSecond.state_id),
             "stateId neither taken nor left");

  if (xml.find("<!DOCTYPE") != std::string_view::npos || !expat_reads_whole(xml)) return 0;
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_auto)) return 0;
  const pugi::xml_node order = first_order(doc);
  check_value<int>(order, "posId", a.posid, b.posid, kFirst.posid, kSecond.posid);
  check_value<int64_t>(order, "orderId", a.order_id, b.order_id, kFirst.order_id, kSecond.order_id);
  check_value<int>(order, "stateId", a.state_id, b.state_id, kFirst.state_id, kSecond.state_id);
  return 0;
}
