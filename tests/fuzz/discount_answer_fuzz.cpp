/*
 * The discount calculation's answer (calcDiscount) over a fake connection
 * whose two procedures answer rows taken from the input. A refused
 * calculation leaves the outputs untouched. An answer:
 *   - has its length counted with the NUL, and reads whole with expat and
 *     with pugixml as one element Order;
 *   - keeps every attribute of the event's Order with its value, except
 *     discountTotal and totalAmountAD, which come from the totals row
 *     ("0.00" and totalAmount for an empty cell) when there is one, and
 *     are kept otherwise;
 *   - keeps every child in order; an element that is not a SaleLine comes
 *     back whole (names, attributes, texts); a SaleLine keeps its other
 *     attributes, and itemDiscount, discountsApplied and itemPriceAD are
 *     either as they came or the values of one row's columns.
 *
 * Input: the inside of the event (its Order element), a NUL, the rows of
 * the line procedure (one a line, columns split at "|", "~" for an empty
 * cell), a NUL and the totals row (up to a NUL).
 */
#include <apr_pools.h>
#include <expat.h>

#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "calc_rows.h"
#include "fake_dbd.h"
#include "fuzz_support.h"
#include "rebater/discount.h"
#include "xml_checks.h"

namespace {

std::map<std::string, std::string> attributes(const pugi::xml_node& node) {
  std::map<std::string, std::string> out;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) out[a.name()] = a.value();
  return out;
}

bool same_subtree(const pugi::xml_node& a, const pugi::xml_node& b) {
  if (a.type() != b.type() || std::strcmp(a.name(), b.name()) != 0 || std::strcmp(a.value(), b.value()) != 0 ||
      attributes(a) != attributes(b))
    return false;
  pugi::xml_node x = a.first_child();
  pugi::xml_node y = b.first_child();
  for (; x && y; x = x.next_sibling(), y = y.next_sibling())
    if (!same_subtree(x, y)) return false;
  return !x && !y;
}

const std::set<std::string> kTotals = {"discountTotal", "totalAmountAD"};
const std::set<std::string> kLine = {"itemDiscount", "discountsApplied", "itemPriceAD"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenzo_fuzz::CalcCall call("REBATER", data, size, {"getCalculateDiscounts", "getDiscountTotals"});
  const calc_test::Rows& line_rows = call.tables[0];
  const calc_test::Rows& totals = call.tables[1];
  const std::string& event = call.event;
  char* result = nullptr;
  int length = -5;
  const int rc = calcDiscount(call.pool, &call.conn, event.c_str(), &result, &length);
  if (rc != 0) {
    FUZZ_CHECK(result == nullptr && length == -5, "a refusal (%d) wrote its outputs", rc);
    return 0;
  }
  FUZZ_CHECK(result && length == static_cast<int>(std::strlen(result)) + 1, "the length does not count the answer");
  const std::string answer(result);
  FUZZ_CHECK(quenzo_fuzz::expat_reads(answer), "the answer is not well-formed:\n%s", answer.c_str());
  pugi::xml_document out;
  FUZZ_CHECK(out.load_string(answer.c_str(), pugi::parse_default | pugi::parse_ws_pcdata), "pugixml refuses the answer");
  const pugi::xml_node got = out.document_element();
  FUZZ_CHECK(std::strcmp(got.name(), "Order") == 0, "the answer is %s", got.name());

  // The event's own Order, read by pugixml, where pugixml reads it as
  // expat does (no DOCTYPE, no namespaces).
  if (event.find("<!DOCTYPE") != std::string::npos || event.find(':') != std::string::npos) return 0;
  pugi::xml_document in;
  if (!in.load_string(event.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) return 0;
  pugi::xml_node given = in.document_element().first_child();
  while (given && given.type() != pugi::node_element) given = given.next_sibling();
  if (!given) return 0;

  std::map<std::string, std::string> before = attributes(given);
  std::map<std::string, std::string> after = attributes(got);
  if (!totals.empty()) {
    const auto cell = [&](size_t i, const char* otherwise) {
      return i < totals[0].size() && totals[0][i] ? *totals[0][i] : std::string(otherwise);
    };
    FUZZ_CHECK(after["discountTotal"] == cell(0, "0.00"), "discountTotal [%s]", after["discountTotal"].c_str());
    FUZZ_CHECK(after["totalAmountAD"] == cell(1, before["totalAmount"].c_str()), "totalAmountAD [%s]",
               after["totalAmountAD"].c_str());
    for (const std::string& name : kTotals) before.erase(name), after.erase(name);
  }
  FUZZ_CHECK(before == after, "the Order's attributes changed");

  pugi::xml_node x = given.first_child();
  pugi::xml_node y = got.first_child();
  for (; x && y; x = x.next_sibling(), y = y.next_sibling()) {
    if (x.type() != pugi::node_element || std::strcmp(x.name(), "SaleLine") != 0) {
      FUZZ_CHECK(same_subtree(x, y), "a child <%s> changed", x.name());
      continue;
    }
    FUZZ_CHECK(std::strcmp(y.name(), "SaleLine") == 0, "a SaleLine became <%s>", y.name());
    std::map<std::string, std::string> line_before = attributes(x);
    std::map<std::string, std::string> line_after = attributes(y);
    for (const auto& [name, value] : line_after) {
      if (kLine.count(name) == 0) continue;
      const size_t column = name == "itemDiscount" ? 4 : name == "discountsApplied" ? 5 : 6;
      bool from_row = false;
      for (const auto& row : line_rows) from_row = from_row || (column < row.size() && row[column] == value);
      const auto kept = line_before.find(name);
      FUZZ_CHECK((kept != line_before.end() && kept->second == value) || from_row, "%s [%s] from nowhere",
                 name.c_str(), value.c_str());
    }
    for (const std::string& name : kLine) line_before.erase(name), line_after.erase(name);
    FUZZ_CHECK(line_before == line_after, "a SaleLine's other attributes changed");
    FUZZ_CHECK(same_subtree(x.first_child(), y.first_child()) || (!x.first_child() && !y.first_child()),
               "a SaleLine's content changed");
  }
  FUZZ_CHECK(!x && !y, "children of the Order added or lost");
  return 0;
}
