/*
 * Order picture documents (picture.h). The order picture reads one
 * orderPicture result per database instance (the list form registers its
 * orders under a temporary POS id for the call), cuts the rows into groups
 * of one order each, sorts the groups by order id and writes each order
 * with its children; comments and taxes are read once per order and
 * matched to the lines in memory.
 */
#include "picture.h"

#include <apr_atomic.h>
#include <apr_strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "queries.h"
#include "sqlcall.h"
#include "xmldoc.h"

namespace {

using tabulon::cell;
using tabulon::cell_text;
using tabulon::ProcArgs;

// Shared by the whole process and raised atomically, so two registrations at the same time draw
// different ids.
volatile apr_uint32_t temporary_ids = 0;

// Pairs an XML attribute name with the position of its value in a result row; each table below
// must follow the column order of the result it is used with.
struct Column {
  const char* name;
  int index;
};

// Column 26 is missing on purpose: write_order writes it as the AdditionalInfo child element. The
// order's own columns end at 37; the sale line's columns start at 38 in the same row.
constexpr Column kOrderColumns[] = {
    {"orderId", 1},           {"stateId", 2},           {"state", 3},
    {"typeId", 4},            {"type", 5},              {"subType", 6},
    {"originatorId", 7},      {"originatorNumber", 8},  {"lineCounter", 9},
    {"createdAt", 10},        {"lastNewLineAt", 11},    {"businessPeriod", 12},
    {"podType", 13},          {"sessionId", 14},        {"totalAmount", 15},
    {"totalAfterDiscount", 16}, {"totalGross", 17},     {"totalTender", 18},
    {"change", 19},           {"dueAmount", 20},        {"priceList", 21},
    {"priceBasis", 22},       {"saleType", 23},         {"exemptionCode", 24},
    {"lastModifiedLine", 25}, {"taxTotal", 27},         {"multiOrderId", 28},
    {"major", 29},            {"minor", 30},            {"discountAmount", 31},
    {"saleTypeDescr", 32},    {"createdAtGMT", 33},     {"lastNewLineAtGMT", 34},
    {"orderDiscountAmount", 35}, {"discountsApplied", 36}, {"tip", 37},
};

// Matches kOrderColumns from 1 to 34 and then differs: here tip is column 35, where the order
// picture has orderDiscountAmount in 35 and tip in 37. The tables can't be swapped.
constexpr Column kSummaryColumns[] = {
    {"posId", 0},             {"orderId", 1},           {"stateId", 2},
    {"state", 3},             {"typeId", 4},            {"type", 5},
    {"subType", 6},           {"originatorId", 7},      {"originatorNumber", 8},
    {"lineCounter", 9},       {"createdAt", 10},        {"lastNewLineAt", 11},
    {"businessPeriod", 12},   {"podType", 13},          {"sessionId", 14},
    {"totalAmount", 15},      {"totalAfterDiscount", 16}, {"totalGross", 17},
    {"totalTender", 18},      {"change", 19},           {"dueAmount", 20},
    {"priceList", 21},        {"priceBasis", 22},       {"saleType", 23},
    {"exemptionCode", 24},    {"lastModifiedLine", 25}, {"taxTotal", 27},
    {"multiOrderId", 28},     {"major", 29},            {"minor", 30},
    {"discountAmount", 31},   {"saleTypeDescr", 32},    {"createdAtGMT", 33},
    {"lastNewLineAtGMT", 34}, {"tip", 35},
};

// The SaleLine attributes before and after onlyModifiers (column 60).
constexpr Column kLineColumnsBefore[] = {
    {"lineNumber", 38},    {"level", 39},          {"itemId", 40},        {"partCode", 41},
    {"productName", 42},   {"lastOrderedQty", 43}, {"multipliedQty", 44}, {"qty", 45},
    {"incQty", 46},        {"decQty", 47},         {"itemPrice", 48},     {"defaultQty", 49},
    {"addedQty", 50},      {"subQty", 51},         {"unitPrice", 52},     {"addedUnitPrice", 53},
    {"subUnitPrice", 54},  {"itemType", 55},       {"chosenQty", 56},     {"modifierLabel", 57},
    {"priceKey", 58},      {"productPriority", 59},
};
// Attributes come out in the order of this table, not of the columns: includedQty (68) is written
// before jsonArrayTags (64).
constexpr Column kLineColumnsAfter[] = {
    {"itemDiscount", 61}, {"discountsApplied", 62}, {"measureUnit", 63},      {"includedQty", 68},
    {"jsonArrayTags", 64}, {"variation", 65},       {"minQty", 66},           {"maxQty", 67},
    {"afterTotalDecQty", 69}, {"customProperties", 70}, {"lastUpdated", 71}, {"overwrittenUnitPrice", 72},
};

constexpr Column kStateColumns[] = {{"stateId", 0}, {"state", 1}, {"timestamp", 2}, {"timestampGMT", 3}};
// Used by both the order picture and the summary picture, so a changed index here alters the two
// documents.
constexpr Column kTenderColumns[] = {{"tenderId", 0},   {"tenderType", 1},   {"tenderDescr", 2}, {"timestamp", 3},
                                     {"timestampGMT", 4}, {"tenderAmount", 5}, {"eletronicType", 6}, {"tip", 7},
                                     {"change", 8},     {"tenderDetail", 9}};
// Columns 0 to 3 of a tax row are left out because they are the keys that matches() compares with
// the line.
constexpr Column kTaxColumns[] = {{"taxIndex", 9},    {"taxRuleId", 4},    {"baseAmountBD", 5}, {"baseAmountAD", 6},
                                  {"taxAmountBD", 7}, {"taxAmountAD", 8}, {"taxRate", 11},     {"taxAmount", 12}};

// N is deduced from the table, so a longer or shorter table needs no separate count; attributes
// are written in table order.
template <size_t N>
void attributes(xmlstr* x, TabulonDbSession* session, apr_dbd_row_t* row, const Column (&columns)[N]) {
  for (const Column& c : columns) xmlstr_addAttribute(x, c.name, cell(session, row, c.index));
}

bool empty(const char* text) { return !text || !*text; }

bool same_integer(const char* a, const char* b) { return tabulon::integer_of(a) == tabulon::integer_of(b); }
// NULL and empty text count as equal, so an absent level or item id on one side matches an empty
// one on the other.
bool same_text(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// A comment or tax row (0 lineNumber, 1 itemId, 2 level, 3 partCode for
// taxes; 1 lineNumber, 2 itemId, 3 level, 4 partCode for comments) that
// belongs to the line.
bool matches(TabulonDbSession* session, apr_dbd_row_t* line, apr_dbd_row_t* row, int first) {
  // The four keys sit side by side in the row from `first` on. With first = 1, a comment's columns
  // 1, 2, 3 and 4 are held against line columns 38, 40, 39 and 41. Line number and part code
  // compare as integers, item id and level as text.
  return same_integer(cell(session, row, first), cell(session, line, 38)) &&
         same_integer(cell(session, row, first + 3), cell(session, line, 41)) &&
         same_text(cell(session, row, first + 2), cell(session, line, 39)) &&
         same_text(cell(session, row, first + 1), cell(session, line, 40));
}

// States 2, 3, 4 and 5 pass. The test gates the tender history and also forces the tax read in
// write_order.
bool state_with_tenders(int state) { return state >= 2 && state <= 5; }

// One order's rows of one result.
struct Group {
  // Borrowed pointers: the rows belong to the result they were read from, which has to outlive the
  // group.
  std::vector<apr_dbd_row_t*> rows;
  unsigned long long order = 0;
};

// Rows cut into groups of consecutive rows of one order (column 1).
void cut_groups(TabulonDbSession* session, const tabulon::Rows& rows, std::vector<Group>& groups) {
  // Only neighbouring rows are compared, so the result must deliver an order's rows together. Ids
  // 7, 7, 9 give two groups, of two rows and one row; 7, 9, 7 would give three.
  const char* current = nullptr;
  for (apr_dbd_row_t* row : rows.rows) {
    const char* order = cell_text(session, row, 1);
    if (!current || std::strcmp(current, order) != 0) {
      Group g;
      const auto id = tabulon::parse_unsigned(order);
      // An id that does not parse as an unsigned number becomes 0, which puts its group at the
      // front of the sort.
      g.order = id ? *id : 0;
      groups.push_back(std::move(g));
      current = order;
    }
    groups.back().rows.push_back(row);
  }
}

// cmp_res: groups by order id, ascending.
bool cmp_res(const Group& a, const Group& b) { return a.order < b.order; }

struct PictureOptions {
  bool list;
  const char* posid;
  bool state_history;
  bool tender_history;
  bool taxes;
};

// Points the connection at one instance's database; the setting stays in force for later calls on
// the handle until it is changed again.
void select_instance(apr_pool_t* pool, TabulonDbSession* session, const char* instance) {
  apr_dbd_set_dbname(session->driver, pool, session->handle, instance);
}

// Writes one Order (already opened) and its children. 0 or the code of a
// failing comment or tax read.
int write_order(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, xmlstr* x, const Group& group,
                const PictureOptions& options, int* state) {
  // The order's columns are repeated in each of its rows, so the first one serves for the header.
  // A group has at least one row, since cut_groups adds the row right after opening the group.
  apr_dbd_row_t* head = group.rows.front();
  const char* instance = cell_text(session, head, 0);
  if (!options.list) xmlstr_addAttribute(x, "posId", options.posid);
  attributes(x, session, head, kOrderColumns);
  // In the list form the instance comes from column 0 of the row, as the orders may stem from
  // different databases; the single form uses the POS id it was asked for.
  if (context && context->instances_addressable)
    xmlstr_addAttribute(x, "instance", options.list ? instance : options.posid);
  const char* orderid = cell_text(session, head, 1);
  *state = static_cast<int>(tabulon::integer_of(cell(session, head, 2)));

  if (const char* info = cell(session, head, 26); !empty(info)) xmlstr_addValueTag(x, "AdditionalInfo", info);

  // One argument set serves the state history, comment and tax calls, which all take just the
  // order id.
  ProcArgs by_order;
  by_order.add("orderid", orderid);
  if (options.state_history) {
    // By now the list form has read every instance, and the handle still points at the last one
    // selected, so it is set to the order's own instance before the read.
    if (options.list) select_instance(pool, session, instance);
    apr_dbd_results_t* result = nullptr;
    // The history is optional content: when the call fails, the StateHistory element is left out
    // and the picture goes on. A call that succeeds without rows still writes the empty element.
    if (tabulon::call_select(pool, session, "getOrderStateHistory", by_order, &result) == 0) {
      xmlstr_addTag(x, "StateHistory");
      for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows) {
        xmlstr_addTag(x, "State");
        attributes(x, session, row, kStateColumns);
        xmlstr_closeTag(x);
      }
      xmlstr_closeTag(x);
    }
  }
  {
    apr_dbd_results_t* result = nullptr;
    // Handled like the history: a failing read omits CustomOrderProperties and does not fail the
    // picture.
    if (ordermgr_basicquery_getCustomProperties(pool, session, orderid, nullptr, nullptr, nullptr, nullptr, &result) ==
        0) {
      xmlstr_addTag(x, "CustomOrderProperties");
      for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows) {
        xmlstr_addTag(x, "OrderProperty");
        xmlstr_addAttribute(x, "key", cell(session, row, 1));
        xmlstr_addAttribute(x, "value", cell(session, row, 2));
        xmlstr_closeTag(x);
      }
      xmlstr_closeTag(x);
    }
  }
  // The option alone is not enough: an order in state 1, for instance, gets no TenderHistory even
  // when it is asked for.
  if (options.tender_history && state_with_tenders(*state)) {
    if (options.list) select_instance(pool, session, instance);
    apr_dbd_results_t* result = nullptr;
    if (ordermgr_basicquery_tenderHistory(pool, session, orderid, &result) == 0) {
      xmlstr_addTag(x, "TenderHistory");
      for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows) {
        xmlstr_addTag(x, "Tender");
        attributes(x, session, row, kTenderColumns);
        xmlstr_closeTag(x);
      }
      xmlstr_closeTag(x);
    }
  }

  apr_dbd_results_t* comment_result = nullptr;
  // Unlike the optional reads above, a failure here or in the tax read ends the whole picture with
  // its code. The rows are fetched once, and the line loop below picks from them, which saves a
  // query per line.
  if (int rc = tabulon::call_select(pool, session, "orderComments", by_order, &comment_result)) return rc;
  const tabulon::Rows comments = tabulon::read_rows(pool, session, comment_result);
  tabulon::Rows taxes;
  // Orders in states 2 to 5 get their taxes even when the option is off. Otherwise `taxes` stays
  // empty and the tax loop below has nothing to write.
  if (options.taxes || state_with_tenders(*state)) {
    apr_dbd_results_t* tax_result = nullptr;
    if (int rc = tabulon::call_select(pool, session, "orderTax", by_order, &tax_result)) return rc;
    taxes = tabulon::read_rows(pool, session, tax_result);
  }

  for (apr_dbd_row_t* line : group.rows) {
    // A row without a line number carries order data alone. Skipping it here lets an order without
    // lines still appear with its attributes and histories.
    if (empty(cell(session, line, 38))) continue;
    xmlstr_addTag(x, "SaleLine");
    attributes(x, session, line, kLineColumnsBefore);
    // The attribute is written as "true" or not at all: a NULL or a value beginning with 0 leaves
    // it out.
    if (const char* only = cell(session, line, 60); only && only[0] != '0') xmlstr_addAttribute(x, "onlyModifiers", "true");
    attributes(x, session, line, kLineColumnsAfter);
    // Reset for each line. Once a comment has matched, the first one that does not ends the scan,
    // so this relies on the comment result keeping a line's comments together.
    bool matched = false;
    for (apr_dbd_row_t* comment : comments.rows) {
      if (matches(session, line, comment, 1)) {
        matched = true;
        xmlstr_addTag(x, "Comment");
        xmlstr_addAttribute(x, "commentId", cell(session, comment, 0));
        xmlstr_addAttribute(x, "comment", cell(session, comment, 5));
        xmlstr_closeTag(x);
      } else if (matched) {
        break;  // the comments of a line are consecutive
      }
    }
    // No such grouping is assumed for taxes: the full list is scanned for each line, and tax rows
    // of one line may be scattered.
    for (apr_dbd_row_t* tax : taxes.rows) {
      if (!matches(session, line, tax, 0)) continue;
      xmlstr_addTag(x, "TaxItem");
      attributes(x, session, tax, kTaxColumns);
      xmlstr_closeTag(x);
    }
    xmlstr_closeTag(x);
  }
  return 0;
}

// The ids of the list that are order ids, joined by commas.
std::string listed_orders(const char* orderids) {
  // The result goes straight into SQL text and into the procedure's integer table, so pieces that
  // are not unsigned numbers are dropped: "12;abc|15" becomes "12,15".
  std::vector<std::string> ids;
  for (const std::string& piece : tabulon::split_any(orderids ? orderids : "", ";| ,"))
    if (tabulon::parse_unsigned(piece.c_str())) ids.push_back(piece);
  return tabulon::join(ids, ",");
}

// Steps 4 to 6 of the list picture for one instance; the result is kept
// in *rows when it has rows.
int picture_instance(apr_pool_t* pool, TabulonDbSession* session, const std::string& orders, int instance,
                     tabulon::Rows* rows) {
  int temporary = 0;
  // Success leaves a transaction open on the record, so each path after this line has to reach the
  // unregistration. On failure nothing is open and returning at once is right.
  if (int rc = ordermgr_basic_registerTemporaryPOSId(pool, session, orders.c_str(), instance, &temporary)) return rc;
  ProcArgs args;
  args.add("multiorder", 1LL).integer_table(orders).add("noinst", static_cast<long long>(instance));
  apr_dbd_results_t* result = nullptr;
  int rc = tabulon::call_select(pool, session, "orderPicture", args, &result);
  // The rows are taken out before the next call deletes the registration and ends the transaction.
  if (rc == 0) *rows = tabulon::read_rows(pool, session, result);
  // Runs whether or not the picture call worked, because it also closes the transaction. If both
  // fail, the picture call's code is the one returned.
  const int unregistered = ordermgr_basic_unregisterTemporaryPOSId(pool, session, temporary);
  return rc != 0 ? rc : unregistered;
}

}  // namespace

int ordermgr_basic_registerTemporaryPOSId(apr_pool_t* pool, TabulonDbSession* session, const char* orderids,
                                          int instance, int* temporary) {
  // apr_atomic_inc32 returns the value before the increment, so the first id is 10000, the next
  // 10001.
  const int id = 10000 + static_cast<int>(apr_atomic_inc32(&temporary_ids));
  apr_pool_t* created = nullptr;
  if (apr_status_t rv = apr_pool_create(&created, session->pool); rv != APR_SUCCESS) return rv;
  // Owns the new pool until the transaction has started; a failed start destroys it on return.
  kitbag::PoolPtr tpool(created);
  apr_dbd_transaction_t* transaction = nullptr;
  if (int rc = apr_dbd_transaction_start(session->driver, tpool.get(), session->handle, &transaction)) {
    tabulon::record_error(session, rc);
    return rc;
  }
  // The record's until the temporary POS id is unregistered.
  session->picture_transaction_pool = tpool.release();
  session->picture_transaction = transaction;
  const std::string orders = listed_orders(orderids);
  // An empty list skips the insert, since "IN ()" would select nothing, yet the call succeeds with
  // its transaction open and still needs the unregistration.
  if (!orders.empty()) {
    // Selecting from Orders means that ids unknown to this database add no row. For id 10000,
    // instance 2 and orders "12,15", up to two rows (10000, 2, orderId) are inserted.
    const std::string insert = "INSERT INTO temp.TempPOS (POSId, EquivPOSId, OrderId) SELECT " + std::to_string(id) +
                               ", " + std::to_string(instance) + ", OrderId FROM orderdb.Orders WHERE OrderId IN (" +
                               orders + ")";
    if (int rc = tabulon::run_statements(session, tabulon::statement_list({insert}))) {
      // Copied first because the unregistration runs a statement of its own, which may replace the
      // record's last error; the caller should see the insert's text and code.
      const std::string error = session->last_error ? session->last_error : "";
      ordermgr_basic_unregisterTemporaryPOSId(pool, session, id);
      tabulon::set_last_error(session, error);
      return rc;
    }
  }
  sys_log_debug("Temporary POSId defined: %d", id);
  *temporary = id;
  return 0;
}

int ordermgr_basic_unregisterTemporaryPOSId(apr_pool_t*, TabulonDbSession* session, int temporary) {
  // The pointer doubles as the sign of an open registration, so a repeated call returns 0 without
  // running a statement.
  if (!session->picture_transaction) return 0;
  const std::string remove = "DELETE FROM temp.TempPOS WHERE POSId = " + std::to_string(temporary);
  const int rc = tabulon::run_statements(session, tabulon::statement_list({remove}));
  // Reached whatever the delete returned, so a failing delete does not leave the transaction open;
  // its code is still handed back at the end.
  apr_dbd_transaction_mode_set(session->driver, session->picture_transaction, APR_DBD_TRANSACTION_COMMIT);
  apr_dbd_transaction_end(session->driver, session->picture_transaction_pool, session->picture_transaction);
  // Cleared after the transaction has ended and before its pool goes, since the transaction's
  // memory lies in that pool.
  session->picture_transaction = nullptr;
  tabulon::drop_pool(session->picture_transaction_pool);
  return rc;
}

// Collects the rows of one or more orderPicture calls first, then cuts, sorts and writes them in
// one pass. The outputs are filled in together at the end; on a failure or without rows *picture
// is NULL, and *state and *instance keep what they held.
int ordermgr_pos_orderPicture(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, int list,
                              const char* posid, const char* orderids, int state_history, int tender_history,
                              int taxes, const char* extra, int* state, const char** picture, const char** instance) {
  if (picture) *picture = nullptr;
  std::vector<tabulon::Rows> results;
  if (!list) {
    apr_dbd_set_dbname(session->driver, pool, session->handle, posid);
    ProcArgs args;
    args.add("multiorder", 0LL).add("posid", posid ? posid : "");
    apr_dbd_results_t* result = nullptr;
    if (int rc = tabulon::call_select(pool, session, "orderPicture", args, &result)) return rc;
    results.push_back(tabulon::read_rows(pool, session, result));
  } else {
    const std::string orders = listed_orders(orderids);
    // Each registration starts a transaction on this same connection, so an open one is refused
    // before anything is touched.
    if (ordermgr_isInTransaction(session)) return APR_EGENERAL;
    if (context && context->instances_addressable) {
      // A record without an instance list yields no results, which ends as 0 without a picture.
      for (int i = 0; session->instances && i < session->instances->nelts; ++i) {
        const int number = APR_ARRAY_IDX(session->instances, i, int);
        const std::string name = std::to_string(number);
        // The first instance that cannot be selected ends the loop; rows gathered from earlier
        // instances still make up the picture.
        if (apr_dbd_set_dbname(session->driver, pool, session->handle, name.c_str()) != 0) break;
        tabulon::Rows rows;
        if (int rc = picture_instance(pool, session, orders, number, &rows)) return rc;
        if (!rows.empty()) results.push_back(std::move(rows));
      }
    } else {
      tabulon::Rows rows;
      // Without addressable instances there is one call on the database already selected, under
      // the context's POS id, or 0 when there is no context.
      const int own = context ? static_cast<int>(context->posid) : 0;
      if (int rc = picture_instance(pool, session, orders, own, &rows)) return rc;
      if (!rows.empty()) results.push_back(std::move(rows));
    }
  }

  std::vector<Group> groups;
  // Groups point into `results`, so that vector has to stay alive and unchanged until the document
  // is written.
  for (const tabulon::Rows& rows : results) cut_groups(session, rows, groups);
  if (groups.empty()) return 0;
  // Merges the instances: orders 12 and 30 from one and 15 from the next come out as 12, 15, 30.
  // Being stable, the sort keeps equal ids in instance order.
  std::stable_sort(groups.begin(), groups.end(), cmp_res);
  // The single form writes one Order element, so if the result holds several orders, the one with
  // the lowest id remains.
  if (!list) groups.resize(1);

  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  const PictureOptions options{list != 0, posid ? posid : "", state_history != 0, tender_history != 0, taxes != 0};
  int last_state = 0;
  if (list) xmlstr_addTag(x, "Orders");
  for (size_t i = 0; i < groups.size(); ++i) {
    // Closes the previous Order just before the next one opens, which leaves the last Order open
    // after the loop.
    if (list && i > 0) xmlstr_closeTag(x);
    xmlstr_addTag(x, "Order");
    if (int rc = write_order(pool, context, session, x, groups[i], options, &last_state)) return rc;
  }
  // Because the last Order is still open, the extra XML becomes its child, also in the list form,
  // where it does not land directly under Orders.
  if (extra) xmlstr_addRawXml(x, extra);
  const char* text = doc.text(pool);
  if (!text) return APR_ENOMEM;
  if (picture) *picture = text;
  if (state) *state = last_state;
  // Copied into the caller's pool. It comes from the last group, the same order that last_state
  // describes.
  if (instance) *instance = apr_pstrdup(pool, cell_text(session, groups.back().rows.front(), 0));
  return 0;
}

// Builds the document from a single summary row, without lines, comments or taxes. *posid is set
// as soon as the row is found, so it can be filled in even when building the text then fails.
int ordermgr_pos_simplifiedOrderPicture(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                        const char* extra, const char** picture, const char** posid) {
  if (picture) *picture = nullptr;
  ProcArgs args;
  args.add_given("orderid", orderid);
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, "orderSummary", args, &result)) return rc;
  apr_dbd_row_t* row = nullptr;
  // A missing result, a failed fetch and a missing row all end as APR_EOF.
  if (!result || apr_dbd_get_row(session->driver, pool, result, &row, 0) != 0 || !row) return APR_EOF;
  if (posid) *posid = apr_pstrdup(pool, cell_text(session, row, 0));
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  attributes(x, session, row, kSummaryColumns);
  if (const char* info = cell(session, row, 26); !empty(info)) xmlstr_addValueTag(x, "AdditionalInfo", info);
  const int state = static_cast<int>(tabulon::integer_of(cell(session, row, 2)));
  // Narrower than state_with_tenders: here states 2 and 4 get no TenderHistory, and no option
  // controls it. A failing read leaves the element out.
  if (state == 3 || state == 5) {
    apr_dbd_results_t* tenders = nullptr;
    if (ordermgr_basicquery_tenderHistory(pool, session, cell_text(session, row, 1), &tenders) == 0) {
      xmlstr_addTag(x, "TenderHistory");
      for (apr_dbd_row_t* tender : tabulon::read_rows(pool, session, tenders).rows) {
        xmlstr_addTag(x, "Tender");
        attributes(x, session, tender, kTenderColumns);
        xmlstr_closeTag(x);
      }
      xmlstr_closeTag(x);
    }
  }
  if (extra) xmlstr_addRawXml(x, extra);
  const char* text = doc.text(pool);
  if (!text) return APR_ENOMEM;
  if (picture) *picture = text;
  return 0;
}

int ordermgr_basicquery_orderFiscalLinePicture(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                               const char* linenumber, apr_dbd_results_t** rows) {
  ProcArgs args;
  // NULL ids are passed as empty text, so the procedure receives all three arguments in every
  // call.
  args.add("orderid", orderid ? orderid : "").add("linenumber", linenumber ? linenumber : "").add("onlypriced", 0LL);
  return tabulon::call_select(pool, session, "orderFiscalPicture", args, rows);
}

// Compares the line's present rows with those the caller read earlier, and writes one SaleLine per
// present row; a row found just in the earlier set produces no element.
int ordermgr_pos_orderFiscalLinePicture(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                        const char* linenumber, apr_dbd_results_t* earlier, const char** picture,
                                        const char** posid) {
  if (picture) *picture = nullptr;
  apr_dbd_results_t* result = nullptr;
  if (int rc = ordermgr_basicquery_orderFiscalLinePicture(pool, session, orderid, linenumber, &result)) return rc;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  if (rows.empty()) return 11;
  apr_dbd_row_t* first = rows.rows.front();
  // Column 12 of the first row decides for the whole line: any value but 0 stops with 20022 before
  // a document is started.
  if (tabulon::integer_of(cell(session, first, 12)) != 0) return 20022;
  const tabulon::Rows before = tabulon::read_rows(pool, session, earlier);

  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  xmlstr_addAttribute(x, "posId", cell(session, first, 0));
  xmlstr_addAttribute(x, "businessPeriod", cell(session, first, 1));
  xmlstr_addAttribute(x, "orderId", cell(session, first, 2));
  xmlstr_addAttribute(x, "typeId", cell(session, first, 13));
  xmlstr_addAttribute(x, "subType", cell(session, first, 14));
  for (apr_dbd_row_t* row : rows.rows) {
    apr_dbd_row_t* old = nullptr;
    for (apr_dbd_row_t* candidate : before.rows) {
      // Level, part code and item id identify a row within the line; the first earlier row that
      // agrees on all three is taken.
      if (same_integer(cell(session, candidate, 4), cell(session, row, 4)) &&
          same_integer(cell(session, candidate, 6), cell(session, row, 6)) &&
          same_text(cell(session, candidate, 5), cell(session, row, 5))) {
        old = candidate;
        break;
      }
    }
    const char* price = cell(session, row, 10);
    long long changed = tabulon::integer_of(cell(session, row, 8));
    // Earlier quantity 2 and present 5 give changedQty 3 at the present price; 3 and then 1 give
    // -2 at the earlier price, as the units taken off had been listed at that one. Without a
    // match, or when the earlier row's column 12 is not 0, the whole present quantity counts as
    // changed.
    if (old && tabulon::integer_of(cell(session, old, 12)) == 0) {
      changed -= tabulon::integer_of(cell(session, old, 8));
      if (changed < 0) price = cell(session, old, 10);
    }
    xmlstr_addTag(x, "SaleLine");
    xmlstr_addAttribute(x, "lineNumber", cell(session, row, 3));
    xmlstr_addAttribute(x, "level", cell(session, row, 4));
    xmlstr_addAttribute(x, "itemId", cell(session, row, 5));
    xmlstr_addAttribute(x, "partCode", cell(session, row, 6));
    xmlstr_addAttribute(x, "productName", cell(session, row, 7));
    // Stays the full present quantity; the difference goes into changedQty alone.
    xmlstr_addAttribute(x, "orderedQty", cell(session, row, 8));
    xmlstr_addAttribute(x, "unitPrice", cell(session, row, 9));
    xmlstr_addAttribute(x, "measureUnit", cell(session, row, 11));
    xmlstr_addAttribute(x, "itemPrice", price);
    xmlstr_addAttributeInt64(x, "changedQty", changed);
    xmlstr_closeTag(x);
  }
  const char* text = doc.text(pool);
  if (!text) return APR_ENOMEM;
  if (picture) *picture = text;
  if (posid) *posid = apr_pstrdup(pool, cell_text(session, first, 0));
  return 0;
}
