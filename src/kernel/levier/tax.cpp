/*
 * firstStep and secondStep (levier/tax.h): the tax table load and the tax
 * document. As in the discount calculation, every check of the document
 * runs before the one script is sent, and values reach SQL only as quoted
 * literals or checked numbers (calc/statements.h).
 */
#include "levier/tax.h"

#include <apr_dbd.h>
#include <apr_strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calc/order_document.h"
#include "calc/statements.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/xmlstr.h"

namespace {

using calc::Statements;

constexpr const char* kFirst = "firstStep";
constexpr const char* kSecond = "secondStep";

// Ends inside the VALUES list: a caller appends the eight values in this column order and the
// closing parenthesis, so a changed column list means changing add_line and load_table as well.
const char* const kTableColumns =
    "INSERT INTO temp.OrderTaxItem (LineNumber, Level, ItemId, MatchItemId, PartCode, Context, BaseAmountBD, "
    "BaseAmountAD) VALUES (";

// getOrderTaxes' columns as TaxItem attributes, in the order they are written.
struct TaxColumn {
  const char* attribute;
  // Zero-based position in the result row, as apr_dbd_get_entry takes it.
  int column;
};
// The positions follow the procedure's result columns, so a column added or moved there shifts the
// numbers here. Columns 3 and 6 are not written out.
constexpr TaxColumn kTaxColumns[] = {
    {"lineNumber", 4},   {"level", 5},        {"itemId", 8},       {"partCode", 7},    {"taxRuleId", 0},
    {"taxIndex", 1},     {"baseAmountBD", 9}, {"taxAmountBD", 10}, {"baseAmountAD", 11}, {"taxAmountAD", 12},
    {"taxIncluded", 2},  {"taxRate", 13},     {"taxAmount", 14},
};

// The numbers of an item path's parts ("12.30.5" gives 12, 30, 5; empty
// parts skipped).
std::vector<std::string> path_numbers(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    // Without a further point the rest becomes empty, which ends the loop; otherwise it starts
    // just after the point. "12..5" yields an empty middle part, which is dropped, leaving 12 and
    // 5.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (!part.empty()) parts.push_back(calc::leading_number(part));
  }
  return parts;
}

// The rows of one priced line. 0, 22 or 12.
int add_line(Statements& statements, const apr_xml_elem* line, const char* price) {
  using calc::attribute;
  const char* line_number = attribute(line, "lineNumber");
  const char* part_code = attribute(line, "partCode");
  // lineNumber and partCode go into the SQL unquoted, so both must pass as decimal numbers before
  // a statement is built from them.
  if (!line_number || !calc::is_decimal(line_number)) return CALC_INVALID;
  if (part_code && !calc::is_decimal(part_code)) return CALC_INVALID;
  const char* item_id = attribute(line, "itemId");
  const char* level = attribute(line, "level");
  const char* price_ad = attribute(line, "itemPriceAD");

  std::optional<std::string> path_text;
  // A path needs both itemId and partCode; without one of them the line still gets its own row,
  // but no suffix rows.
  if (item_id && part_code) path_text = std::string(item_id) + "." + part_code;
  auto path = statements.text(path_text ? path_text->c_str() : nullptr);
  auto level_text = statements.text(level);
  auto context = statements.text(item_id);
  auto bd = statements.text(price);
  // Without itemPriceAD the itemPrice serves as both base amounts.
  auto ad = statements.text(price_ad ? price_ad : price);
  if (!path || !level_text || !context || !bd || !ad) return CALC_NOMEMORY;

  // A row is head, MatchItemId, tail. Only MatchItemId differs between the rows of one line, so
  // head and tail are built once and reused for the suffixes.
  const std::string head = std::string(kTableColumns) + line_number + ", " + *level_text + ", " + *path + ", ";
  const std::string tail = ", " + std::string(part_code ? part_code : "NULL") + ", " + *context + ", " + *bd + ", " +
                           *ad + ")";
  // The line's own row: MatchItemId equals ItemId, the full path.
  if (!statements.add(head + *path + tail)) return CALC_NOMEMORY;

  if (!level || calc::leading_number(level) == "0" || !path_text) return 0;
  const std::vector<std::string> numbers = path_numbers(*path_text);
  // k - 1 is the index of the suffix's first part. For 7.40.2, k = 3 gives "2" and k = 2 gives
  // "40.2"; k = 1 would repeat the full path, which already has its row. A path of fewer than two
  // numbers adds nothing, and stopping at 2 keeps the unsigned k from wrapping.
  for (size_t k = numbers.size(); k >= 2; --k) {
    std::string suffix;
    for (size_t i = k - 1; i < numbers.size(); ++i) suffix += (suffix.empty() ? "" : ".") + numbers[i];
    // Digits and points only: a literal without the driver's help.
    if (!statements.add(head + "'" + suffix + "'" + tail)) return CALC_NOMEMORY;
  }
  return 0;
}

// Collects all statements first and sends them as one script. The caller has checked that
// totalAmount is present.
int load_table(const calcconn* conn, Statements& statements, const apr_xml_elem* order) {
  const char* total = calc::attribute(order, "totalAmount");
  const char* total_ad = calc::attribute(order, "totalAmountAD");
  int rc = 0;
  try {
    auto bd = statements.text(total);
    // As for the lines, a missing totalAmountAD is replaced by the plain total.
    auto ad = statements.text(total_ad ? total_ad : total);
    if (!bd || !ad) {
      rc = CALC_NOMEMORY;
    } else if (!statements.add("DELETE FROM temp.OrderTaxItem") ||
               !statements.add(std::string(kTableColumns) + "0, '0', NULL, NULL, NULL, NULL, " + *bd + ", " + *ad +
                               ")")) {
      rc = CALC_NOMEMORY;
    }
    // The rc test in the condition stops at the first line that fails, so a later line cannot
    // overwrite its code.
    for (const apr_xml_elem* line = order->first_child; line && rc == 0; line = line->next) {
      if (!line->name || std::strcmp(line->name, "SaleLine") != 0) continue;
      if (const char* price = calc::attribute(line, "itemPrice")) rc = add_line(statements, line, price);
    }
  } catch (const std::bad_alloc&) {
    // Caught here rather than further out, so that running out of memory reaches the log line
    // below like the other allocation failures.
    rc = CALC_NOMEMORY;
  }
  // A bad number leaves before the script is made, so the table keeps its former rows.
  if (rc == CALC_INVALID) return rc;
  // A null script stands for both an earlier allocation failure and a script that could not be
  // made.
  const char* script = rc == 0 ? statements.script() : nullptr;
  if (!script) {
    sys_log_as(SYS_LOG_ERROR, kFirst, "Failed to create SQL script for the temporally table.");
    return CALC_NOMEMORY;
  }
  int nrows = 0;
  rc = apr_dbd_query(conn->driver, conn->handle, &nrows, script);
  if (rc != 0) {
    sys_log_as(SYS_LOG_ERROR, kFirst, "Failed to create/populate temporaly table.");
    return rc;
  }
  sys_log_as(SYS_LOG_DEBUG, kFirst, "Temporaly table created (%d rows).", nrows);
  return 0;
}

int first_step(apr_pool_t* pool, calcconn* conn, const char* document, apr_xml_doc** parsed) {
  Statements statements(pool, conn);
  if (!statements.made()) {
    sys_log_as(SYS_LOG_ERROR, kFirst, "Failed to create an APR array to hold the DB queries.");
    return CALC_NOMEMORY;
  }
  apr_xml_doc* doc = nullptr;
  if (const int rc = calc::parse_document(pool, document, kFirst, &doc); rc != 0) return rc;
  const apr_xml_elem* order = calc::order_element(doc);
  if (!order) {
    sys_log_as(SYS_LOG_ERROR, kFirst, "Invalid Order XML received (tag Order)");
    return CALC_INVALID;
  }
  // load_table relies on totalAmount, and second_step on posId and orderId. Only the presence of
  // businessPeriod is tested here; its format is checked in second_step, after the table has been
  // loaded.
  for (const char* name : {"posId", "orderId", "totalAmount", "businessPeriod"}) {
    if (!calc::attribute(order, name)) {
      sys_log_as(SYS_LOG_ERROR, kFirst, "Invalid Order XML received (tag Order attributes)");
      return CALC_INVALID;
    }
  }
  if (const int rc = load_table(conn, statements, order); rc != 0) return rc;
  *parsed = doc;
  return 0;
}


int second_step(apr_pool_t* pool, calcconn* conn, apr_xml_doc* parsed, char** result) {
  const apr_xml_elem* order = calc::order_element(parsed);
  if (!order) return CALC_INVALID;
  const char* period = calc::attribute(order, "businessPeriod");
  if (!period || !calc::is_period(period)) {
    sys_log_as(SYS_LOG_ERROR, kSecond, "The business period format is not valid.");
    return CALC_INVALID;
  }
  const std::string day = calc::period_text(period);

  calc::ProcedureCall call;
  int rc = calc::prepare_procedure(pool, conn, "getOrderTaxes", &call);
  if (rc != 0) {
    sys_log_as(SYS_LOG_ERROR, kSecond, "Failed to prepare statement (getOrderTaxes).");
    return rc;
  }
  // The order is that of the procedure's parameters, since they are passed on by position.
  // discountOnTotalPriority has no attribute behind it and is always given a null value.
  const char* args[] = {
      calc::argument(pool, "period=", day.c_str()),
      calc::argument(pool, "localeid=", calc::attribute(order, "localeId")),
      calc::argument(pool, "saletype=", calc::attribute(order, "saleType")),
      calc::argument(pool, "exemptcode=", calc::attribute(order, "exemptionCode")),
      calc::argument(pool, "discOnTotal=", calc::attribute(order, "orderDiscountAmount")),
      calc::argument(pool, "discountOnTotalPriority=", nullptr),
  };
  for (const char* arg : args)
    if (!arg) return CALC_NOMEMORY;
  rc = calc::select_procedure(pool, conn, &call, 0, args[0], args[1], args[2], args[3], args[4], args[5]);
  if (rc != 0) {
    sys_log_as(SYS_LOG_ERROR, kSecond, "Failed to invoke tax calculation procedure.");
    return rc;
  }

  kitbag::XmlBuilderPtr builder = kitbag::make_xml_builder("UTF-8");
  if (!builder) {
    sys_log_as(SYS_LOG_ERROR, kSecond, "Failed to allocate memory for the reponse XML tags.");
    return CALC_NOMEMORY;
  }
  xmlstr* xml = builder.get();
  xmlstr_addTag(xml, "Order");
  xmlstr_addAttribute(xml, "posId", calc::attribute(order, "posId"));
  xmlstr_addAttribute(xml, "orderId", calc::attribute(order, "orderId"));
  for (;;) {
    apr_dbd_row_t* row = nullptr;
    // Row number -1 asks for the next row; a nonzero return is how APR reports that the rows are
    // finished.
    if (apr_dbd_get_row(conn->driver, pool, call.results, &row, -1) != 0 || !row) break;
    xmlstr_addTag(xml, "TaxItem");
    // The order of kTaxColumns, not that of the result row, decides the order of the attributes.
    for (const TaxColumn& c : kTaxColumns)
      if (const char* value = apr_dbd_get_entry(conn->driver, row, c.column)) xmlstr_addAttribute(xml, c.attribute, value);
    xmlstr_closeTag(xml);
  }
  char* text = nullptr;
  uint32_t length = 0;
  if (xmlstr_getBuffer(xml, &text, &length) != 0 || !text) {
    sys_log_as(SYS_LOG_ERROR, kSecond, "Failed to allocate memory for the reponse XML tags.");
    return CALC_NOMEMORY;
  }
  // The builder is destroyed on return, so the text is copied into the caller's pool;
  // apr_pstrmemdup also adds the terminating NUL.
  char* copy = apr_pstrmemdup(pool, text, length);
  if (!copy) return CALC_NOMEMORY;
  *result = copy;
  return 0;
}

}  // namespace

// The pointer checks here let first_step use its arguments without testing them again. A null one
// gives CALC_INVALID without a log line, and *parsed is written only on success.
extern "C" int firstStep(apr_pool_t* pool, calcconn* conn, const char* document, apr_xml_doc** parsed) {
  return kitbag::c_entry(CALC_NOMEMORY, [&] {
    if (!pool || !conn || !conn->driver || !document || !parsed) return CALC_INVALID;
    return first_step(pool, conn, document, parsed);
  });
}

// Same guard as firstStep: a null argument ends the call before the procedure is prepared, and
// *result stays untouched on every failure.
extern "C" int secondStep(apr_pool_t* pool, calcconn* conn, apr_xml_doc* parsed, char** result) {
  return kitbag::c_entry(CALC_NOMEMORY, [&] {
    if (!pool || !conn || !conn->driver || !parsed || !result) return CALC_INVALID;
    return second_step(pool, conn, parsed, result);
  });
}
