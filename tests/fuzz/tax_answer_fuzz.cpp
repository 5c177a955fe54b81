/*
 * The tax calculation's answer (firstStep then secondStep) over a fake
 * connection whose getOrderTaxes answers rows taken from the input. An
 * answer reads whole with expat as one element Order with the event
 * Order's posId and orderId, holding one TaxItem per row; each TaxItem has
 * an attribute for exactly the columns that have a value, holding that
 * value where XML can carry it.
 *
 * Input: the inside of the event (its Order element), a NUL, then the rows
 * (one a line, columns split at "|", "~" for an empty cell).
 */
#include <apr_pools.h>
#include <expat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "calc_rows.h"
#include "fake_dbd.h"
#include "fuzz_support.h"
#include "levier/tax.h"
#include "xml_checks.h"

namespace {

using Attributes = std::map<std::string, std::string>;

struct Read {
  int depth = 0;
  Attributes root;
  std::string root_name;
  std::vector<std::pair<std::string, Attributes>> items;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* r = static_cast<Read*>(user);
  Attributes a;
  for (const XML_Char** p = atts; p[0]; p += 2) a[p[0]] = p[1];
  if (r->depth == 0) r->root_name = name, r->root = a;
  else if (r->depth == 1) r->items.emplace_back(name, a);
  ++r->depth;
}

void XMLCALL on_end(void* user, const XML_Char*) { --static_cast<Read*>(user)->depth; }

// getOrderTaxes' columns by the attribute that carries them.
const std::map<std::string, size_t> kColumns = {
    {"lineNumber", 4},   {"level", 5},         {"itemId", 8},        {"partCode", 7},     {"taxRuleId", 0},
    {"taxIndex", 1},     {"baseAmountBD", 9},  {"taxAmountBD", 10},  {"baseAmountAD", 11}, {"taxAmountAD", 12},
    {"taxIncluded", 2},  {"taxRate", 13},      {"taxAmount", 14},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenzo_fuzz::CalcCall call("LEVIER", data, size, {"getOrderTaxes"});
  const calc_test::Rows& rows = call.tables[0];
  apr_xml_doc* parsed = nullptr;
  char* result = nullptr;
  if (firstStep(call.pool, &call.conn, call.event.c_str(), &parsed) != 0 ||
      secondStep(call.pool, &call.conn, parsed, &result) != 0)
    return 0;
  FUZZ_CHECK(result != nullptr, "no answer");
  const std::string answer(result);
  // The Order's own posId and orderId, as the calculation's parser read them.
  const apr_xml_elem* given = parsed->root->first_child;
  std::map<std::string, std::string> ids;
  for (const apr_xml_attr* a = given->attr; a; a = a->next)
    if (a->ns == APR_XML_NS_NONE && (std::strcmp(a->name, "posId") == 0 || std::strcmp(a->name, "orderId") == 0))
      ids[a->name] = a->value;

  Read read;
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
  XML_SetUserData(parser, &read);
  XML_SetElementHandler(parser, on_start, on_end);
  const bool ok = XML_Parse(parser, answer.data(), static_cast<int>(answer.size()), XML_TRUE) == XML_STATUS_OK;
  const std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  FUZZ_CHECK(ok, "the answer is not well-formed (%s):\n%s", why.c_str(), answer.c_str());
  FUZZ_CHECK(read.root_name == "Order", "the answer is %s", read.root_name.c_str());
  for (const auto& [name, value] : ids)
    if (quenzo_fuzz::xml_text(value))
      FUZZ_CHECK(read.root[name] == value, "%s [%s] for [%s]", name.c_str(), read.root[name].c_str(), value.c_str());
  FUZZ_CHECK(read.items.size() == rows.size(), "%zu TaxItems for %zu rows", read.items.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(read.items[i].first == "TaxItem", "item %zu is %s", i, read.items[i].first.c_str());
    const Attributes& got = read.items[i].second;
    for (const auto& [attribute, column] : kColumns) {
      const bool has = column < rows[i].size() && rows[i][column].has_value();
      const auto at = got.find(attribute);
      FUZZ_CHECK(has == (at != got.end()), "row %zu: %s present %d", i, attribute.c_str(), at != got.end());
      if (has && quenzo_fuzz::xml_text(*rows[i][column]))
        FUZZ_CHECK(at->second == *rows[i][column], "row %zu: %s [%s] for [%s]", i, attribute.c_str(),
                   at->second.c_str(), rows[i][column]->c_str());
    }
    FUZZ_CHECK(got.size() <= kColumns.size(), "row %zu: attributes added", i);
  }
  return 0;
}
