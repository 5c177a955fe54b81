/*
 * calcDiscount (rebater/discount.h): reading the order, the table-load
 * script, the two procedures and the merge of their answers.
 *
 * Order of work: every check of the document runs before anything is sent
 * to the database, so a refused order costs no request; the whole table
 * load is one script; each procedure is one request. Values from the
 * document reach SQL only as quoted literals or checked numbers
 * (calc/statements.h).
 */
#include "rebater/discount.h"

#include <apr_dbd.h>
#include <apr_strings.h>
#include <apr_xml.h>

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calc/order_document.h"
#include "calc/statements.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"

namespace {

using calc::Statements;

constexpr const char* kOperation = "calcDiscount";
// A Row is read by position: 0 line number, 1 level, 2 item id, 3 part code, 4 item discount, 5
// the list of applied discounts, 6 price after discount. same_key and merge_lines rely on these
// indexes, so a change to the procedure's column order has to be followed in both.
constexpr int kResultColumns = 7;

#define CALC_LOG(level, ...) sys_log_as((level), kOperation, __VA_ARGS__)

// The load and the merge both filter the order's children through this test, so they see the same
// lines. The comparison is case-sensitive, and other children stay in the document untouched.
bool is_sale_line(const apr_xml_elem* elem) { return elem->name && std::strcmp(elem->name, "SaleLine") == 0; }

// The literals of one sale line's key and quantities.
struct LineValues {
  // item_id and item_price hold quoted SQL literals; the others hold bare numbers, and part_code
  // may hold the bare word NULL. They go into the statements as they stand, so nothing unchecked
  // may be stored here.
  std::string line_number, level, item_id, part_code, mult_qty, qty, item_price;
};

// A checked number as it stands, or nullopt.
std::optional<std::string> number(const char* value) {
  // A missing attribute and a malformed one give the same nullopt, so the caller refuses both
  // alike; "1.2.3" is refused as well.
  if (!value || !calc::is_decimal(value)) return std::nullopt;
  return std::string(value);
}

// Reads the values every statement of the line repeats. 0, 22 (a failed
// check) or 12 (a literal could not be quoted).
int read_line(const Statements& statements, const apr_xml_elem* line, LineValues* out) {
  using calc::attribute;
  auto line_number = number(attribute(line, "lineNumber"));
  auto level = number(attribute(line, "level"));
  auto mult_qty = number(attribute(line, "multipliedQty"));
  auto qty = number(attribute(line, "qty"));
  if (!line_number || !level || !mult_qty || !qty) return CALC_INVALID;
  // The part code is optional, unlike the four numbers above: absent, it is loaded as NULL, but
  // when present it must be a number because it enters the SQL without quotes.
  const char* part_code = attribute(line, "partCode");
  if (part_code && !calc::is_decimal(part_code)) return CALC_INVALID;
  const char* price = attribute(line, "itemPrice");
  auto item_id = statements.text(attribute(line, "itemId"));
  // A line without a price is loaded at '0.00' rather than refused.
  auto item_price = statements.text(price ? price : "0.00");
  if (!item_id || !item_price) return CALC_NOMEMORY;
  *out = LineValues{*line_number, *level, *item_id, part_code ? part_code : "NULL", *mult_qty, *qty, *item_price};
  return 0;
}

// Expects an id that is already a quoted literal. add_line puts the same condition on the
// discount's row and on its share of the sum, so an exempt discount drops out of both together.
std::string not_exempt(const std::string& id) {
  return "NOT EXISTS (SELECT 1 FROM rebater.ExemptionDiscounts WHERE DiscountId = " + id + ")";
}

// The statements of one sale line: a row per applied discount that is not
// exempt, then the line's own row with its price after those discounts.
int add_line(Statements& statements, const apr_xml_elem* line) {
  LineValues v;
  if (const int rc = read_line(statements, line, &v); rc != 0) return rc;
  // The first four values of both INSERT forms, ending in a comma so that the next column can
  // follow directly.
  const std::string key = v.line_number + ", " + v.level + ", " + v.item_id + ", " + v.part_code + ", ";

  // The zero row gives the sum something to work on when the line has no discounts or when the
  // exemption condition removes them all.
  std::string amounts = "SELECT '0' AS A";
  const char* applied = calc::attribute(line, "discountsApplied");
  std::string_view rest = applied ? applied : "";
  // Takes one entry per turn, cut at the commas: "10:1.00,,11:0.50" gives "10:1.00", an empty
  // entry that is skipped, and "11:0.50". After the last comma-free piece rest becomes empty,
  // which ends the loop.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    // An entry needs a numeric id, a colon and something after it. "10:" has its colon at 2 and a
    // size of 3, so it is refused; one bad entry refuses the whole order.
    if (colon == std::string_view::npos || !calc::is_decimal(entry.substr(0, colon)) || colon + 1 == entry.size())
      return CALC_INVALID;
    // The view points into the middle of the attribute and has no terminator of its own, hence the
    // copy before a C string is taken.
    auto id = statements.text(std::string(entry.substr(0, colon)).c_str());
    auto amount = statements.text(std::string(entry.substr(colon + 1)).c_str());
    if (!id || !amount) return CALC_NOMEMORY;
    const std::string condition = not_exempt(*id);
    // SELECT with a WHERE and no FROM gives one row or none, so the database decides about the
    // exemption while the script runs and no query is needed beforehand.
    if (!statements.add("INSERT INTO temp.OrderDiscountItem (LineNumber, Level, ItemId, PartCode, DiscountId, MultQty, "
                        "Qty, ItemPrice, Discount) SELECT " + key + *id + ", " + v.mult_qty + ", " + v.qty + ", " +
                        v.item_price + ", " + *amount + " WHERE " + condition))
      return CALC_NOMEMORY;
    amounts += " UNION ALL SELECT " + *amount + " WHERE " + condition;
  }
  // Has to follow the loop, since amounts is complete only then. For a price of 5.80 with 10:1.00
  // and 11:0.50 the subquery sums '0', '1.00' and '0.50', less whatever is exempt, and tdsub takes
  // that from '5.80'. DiscountId and Discount are not named in this row, which sets it apart from
  // the discount rows.
  if (!statements.add("INSERT INTO temp.OrderDiscountItem (LineNumber, Level, ItemId, PartCode, MultQty, Qty, "
                      "ItemPrice) SELECT " + key + v.mult_qty + ", " + v.qty + ", tdsub(" + v.item_price +
                      ", (SELECT tdsum(A, 4, 5) FROM (" + amounts + ")), 4, 5)"))
    return CALC_NOMEMORY;
  return 0;
}

// Steps of the table load: the statements, the script, the query.
int load_table(apr_pool_t* pool, const calcconn* conn, const apr_xml_elem* order) {
  Statements statements(pool, conn);
  if (!statements.made()) {
    CALC_LOG(SYS_LOG_ERROR, "Failed to create an APR array to hold the DB queries.");
    return CALC_NOMEMORY;
  }
  int rc = 0;
  try {
    // Heads the script so that rows left in the table by an earlier calculation do not mix with
    // this order's.
    rc = statements.add("DELETE FROM temp.OrderDiscountItem") ? 0 : CALC_NOMEMORY;
    // Stops at the first line that fails. Until then statements have only been collected, so
    // nothing has to be undone in the database.
    for (const apr_xml_elem* child = order->first_child; child && rc == 0; child = child->next)
      if (is_sale_line(child)) rc = add_line(statements, child);
  } catch (const std::bad_alloc&) {
    rc = CALC_NOMEMORY;
  }
  // A refused line returns without a log line from here; running out of memory and failed quoting
  // go on to the script error below.
  if (rc == CALC_INVALID) return rc;
  const char* script = rc == 0 ? statements.script() : nullptr;
  if (!script) {
    CALC_LOG(SYS_LOG_ERROR, "Failed to create SQL script for the temporaly table.");
    return CALC_NOMEMORY;
  }
  int nrows = 0;
  rc = apr_dbd_query(conn->driver, conn->handle, &nrows, script);
  if (rc != 0) {
    CALC_LOG(SYS_LOG_ERROR, "Failed to create/populate temporaly table.");
    return rc;
  }
  CALC_LOG(SYS_LOG_DEBUG, "Temporaly table loaded (%d rows).", nrows);
  return 0;
}

using Row = std::array<std::optional<std::string>, kResultColumns>;

// Every row of the result, its first seven columns copied (a driver may
// reuse its row record).
std::vector<Row> read_rows(apr_pool_t* pool, const calcconn* conn, apr_dbd_results_t* results) {
  std::vector<Row> rows;
  // A negative count means the driver does not know the number of rows; the loop then runs until
  // apr_dbd_get_row gives no further row.
  const int count = apr_dbd_num_tuples(conn->driver, results);
  for (int i = 0; count < 0 || i < count; ++i) {
    apr_dbd_row_t* row = nullptr;
    if (apr_dbd_get_row(conn->driver, pool, results, &row, i) != 0 || !row) break;
    Row& copy = rows.emplace_back();
    for (int c = 0; c < kResultColumns; ++c)
      if (const char* entry = apr_dbd_get_entry(conn->driver, row, c)) copy[c] = entry;
  }
  return rows;
}

// The numeric keys are compared by value, so level "01" equals "1"; item id and part code are
// compared without regard to case, so "abc" equals "ABC". A row with a null among its keys matches
// no line.
bool same_key(const Row& row, const char* line_number, const char* level, const char* item_id, const char* part_code) {
  if (!row[0] || !row[1] || !row[2] || !row[3]) return false;
  return calc::leading_number(*row[0]) == calc::leading_number(line_number) &&
         calc::leading_number(*row[1]) == calc::leading_number(level) &&
         apr_strnatcasecmp(row[2]->c_str(), item_id) == 0 && apr_strnatcasecmp(row[3]->c_str(), part_code) == 0;
}

// Merges the first matching row into every sale line that has its four
// keys. 0 or 12.
int merge_lines(apr_pool_t* pool, apr_xml_elem* order, const std::vector<Row>& rows) {
  for (apr_xml_elem* line = order->first_child; line; line = line->next) {
    if (!is_sale_line(line)) continue;
    const char* line_number = calc::attribute(line, "lineNumber");
    const char* level = calc::attribute(line, "level");
    const char* item_id = calc::attribute(line, "itemId");
    const char* part_code = calc::attribute(line, "partCode");
    // A line without a part code was loaded with NULL but cannot be matched here, so it keeps the
    // attributes it came with.
    if (!line_number || !level || !item_id || !part_code) continue;
    const Row* match = nullptr;
    for (const Row& row : rows) {
      if (same_key(row, line_number, level, item_id, part_code)) {
        match = &row;
        break;
      }
    }
    if (!match) continue;
    const Row& row = *match;
    // Both amounts are checked before the first attribute is set, so a line is not left with a new
    // discount beside an old price.
    if (!row[4] || !row[6]) {
      // No amount to put on the line: it keeps what it came with.
      CALC_LOG(SYS_LOG_WARN, "The discount of line %s (level %s, item %s, part %s) has no %s; the line is left as it "
               "came.", line_number, level, item_id, part_code, row[4] ? "price after discount" : "item discount");
      continue;
    }
    if (!calc::set_attribute(pool, line, "itemDiscount", row[4]->c_str())) return CALC_NOMEMORY;
    if (row[5]) {
      if (!calc::set_attribute(pool, line, "discountsApplied", row[5]->c_str())) return CALC_NOMEMORY;
    } else {
      // A null list means no discount is left on the line; keeping the old list would contradict
      // the new itemDiscount.
      calc::remove_attribute(line, "discountsApplied");
    }
    if (!calc::set_attribute(pool, line, "itemPriceAD", row[6]->c_str())) return CALC_NOMEMORY;
  }
  return 0;
}

int calculate_lines(apr_pool_t* pool, const calcconn* conn, apr_xml_elem* order, const char* period) {
  calc::ProcedureCall call;
  int rc = calc::prepare_procedure(pool, conn, "getCalculateDiscounts", &call);
  if (rc != 0) {
    CALC_LOG(SYS_LOG_ERROR, "Failed to calculate the discount table (apr_dbd_prepare).");
    return rc;
  }
  // The exemption code is sent even when the order has none, in which case the argument reads
  // "exemptcode=null".
  const char* exempt = calc::argument(pool, "exemptcode=", calc::attribute(order, "exemptionCode"));
  const char* on = calc::argument(pool, "period=", period);
  if (!exempt || !on) return CALC_NOMEMORY;
  // The 1 asks for random access, which read_rows needs because it fetches rows by index.
  rc = calc::select_procedure(pool, conn, &call, 1, exempt, on);
  if (rc != 0) {
    CALC_LOG(SYS_LOG_ERROR, "Failed to calculate the discount table (apr_dbd_pvselect).");
    return rc;
  }
  return merge_lines(pool, order, read_rows(pool, conn, call.results));
}

int calculate_totals(apr_pool_t* pool, const calcconn* conn, apr_xml_elem* order) {
  calc::ProcedureCall call;
  int rc = calc::prepare_procedure(pool, conn, "getDiscountTotals", &call);
  if (rc != 0) {
    CALC_LOG(SYS_LOG_ERROR, "Failed to calculate the discount total (apr_dbd_prepare).");
    return rc;
  }
  const char* total_amount = calc::attribute(order, "totalAmount");
  const char* other = calc::attribute(order, "orderDiscountAmount");
  const char* total = calc::argument(pool, "totalamt=", total_amount);
  const char* pos = calc::argument(pool, "posid=", calc::attribute(order, "posId"));
  // A null here can mean that the order has no such attribute or that memory ran out; the check
  // below tells the two apart by looking at other. Without the attribute the procedure gets two
  // arguments instead of three.
  const char* others = other ? calc::argument(pool, "otherdiscounts=", other) : nullptr;
  if (!total || !pos || (other && !others)) return CALC_NOMEMORY;
  rc = others ? calc::select_procedure(pool, conn, &call, 1, total, pos, others)
              : calc::select_procedure(pool, conn, &call, 1, total, pos);
  if (rc != 0) {
    CALC_LOG(SYS_LOG_ERROR, "Failed to calculate the discount total (apr_dbd_pvselect).");
    return rc;
  }
  apr_dbd_row_t* row = nullptr;
  // No row is not an error: the order is then answered without the two total attributes.
  if (apr_dbd_get_row(conn->driver, pool, call.results, &row, 0) != 0 || !row) return 0;
  const char* discount_total = apr_dbd_get_entry(conn->driver, row, 0);
  const char* after = apr_dbd_get_entry(conn->driver, row, 1);
  // Null columns fall back to "0.00" and to the order's own total, which calculate has already
  // found to be present.
  if (!calc::set_attribute(pool, order, "discountTotal", discount_total ? discount_total : "0.00") ||
      !calc::set_attribute(pool, order, "totalAmountAD", after ? after : total_amount))
    return CALC_NOMEMORY;
  return 0;
}

// The steps build on each other: the lines are loaded, then merged, then the totals are added, all
// into the same parsed tree. The outputs are written at the very end, so a failure leaves them as
// the caller set them.
int calculate(apr_pool_t* pool, calcconn* conn, const char* document, char** result, int* length) {
  apr_xml_doc* doc = nullptr;
  if (const int rc = calc::parse_document(pool, document, kOperation, &doc); rc != 0) return rc;
  apr_xml_elem* order = calc::order_element(doc);
  if (!order) {
    CALC_LOG(SYS_LOG_ERROR, "Invalid Order XML received (tag Order)");
    return CALC_INVALID;
  }
  const char* period = calc::attribute(order, "businessPeriod");
  // Checked before the other attributes, so an order with a bad period and no posId is reported
  // for its period.
  if (!period || !calc::is_period(period)) {
    CALC_LOG(SYS_LOG_ERROR, "The business period format is not valid.");
    return CALC_INVALID;
  }
  // Without a total the totals procedure would get no usable figure: the
  // order is refused rather than answered with a guessed amount.
  if (!calc::attribute(order, "posId") || !calc::attribute(order, "orderId") ||
      !calc::attribute(order, "totalAmount")) {
    CALC_LOG(SYS_LOG_ERROR, "Invalid Order XML received (tag Order attributes)");
    return CALC_INVALID;
  }
  // Turns "20240510" into "2024-05-10". The string has to outlive calculate_lines, which gets a
  // pointer into it.
  const std::string day = calc::period_text(period);

  int rc = load_table(pool, conn, order);
  if (rc == 0) rc = calculate_lines(pool, conn, order, day.c_str());
  if (rc == 0) rc = calculate_totals(pool, conn, order);
  if (rc != 0) return rc;

  const std::string text = calc::serialise(order);
  // apr_pstrmemdup adds a terminating zero, and the length reported below counts it. The copy
  // belongs to the caller's pool and must not be freed separately.
  char* copy = apr_pstrmemdup(pool, text.data(), text.size());
  if (!copy) return CALC_NOMEMORY;
  *result = copy;
  *length = static_cast<int>(text.size() + 1);
  return 0;
}

}  // namespace

extern "C" int calcDiscount(apr_pool_t* pool, calcconn* conn, const char* document, char** result, int* length) {
  return kitbag::c_entry(CALC_NOMEMORY, [&] {
    // The order of the tests matters: conn is known to be non-null before its driver is read.
    if (!pool || !conn || !conn->driver || !document || !result || !length) return CALC_INVALID;
    return calculate(pool, conn, document, result, length);
  });
}
