/*
 * Tenders and discounts (tenders.h).
 */
#include "tenders.h"

#include <apr_strings.h>

#include <cstring>
#include <span>
#include <string>

#include "frame.h"
#include "operation_support.h"
#include "kitbag/sys_log.h"
#include "orderlife.h"
#include "properties.h"
#include "queries.h"
#include "sqlcall.h"
#include "xmldoc.h"

using tabulon::call_execute;
using tabulon::call_select;
using tabulon::cell;
using tabulon::ProcArgs;

namespace {

// The first row of a tender procedure, read as the tender result.
struct TenderRow {
  // Points at the driver's row, which tender_reply still reads after tender_procedure has
  // returned.
  apr_dbd_row_t* row = nullptr;
  bool fully_tendered = false;
  bool tip_on_order = false;
  bool tip_to_distribute = false;
};

// The result columns arrive as text; "0" is false and any other number, a negative one too, is
// true.
bool nonzero(const char* text) { return tabulon::integer_of(text) != 0; }

// Runs a tender procedure: 0 with the row, 20022 without one, or the
// driver's code.
int tender_procedure(apr_pool_t* pool, TabulonDbSession* session, const char* procedure, const ProcArgs& args,
                     TenderRow* out) {
  apr_dbd_results_t* result = nullptr;
  if (int rc = call_select(pool, session, procedure, args, &result)) return rc;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  // A run without a row leaves *out untouched, so callers must check the code before they use the
  // tender.
  if (rows.empty()) return 20022;
  out->row = rows.rows[0];
  // Columns 3, 9 and 10 steer the closing of the order and are not part of the reply; tender_reply
  // takes its attributes from columns 1, 2 and 4 to 8.
  out->fully_tendered = nonzero(cell(session, out->row, 3));
  out->tip_on_order = nonzero(cell(session, out->row, 9));
  out->tip_to_distribute = nonzero(cell(session, out->row, 10));
  return 0;
}

// The tender reply: 0 or 12.
int tender_reply(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* orderid,
                 const TenderRow& tender, const char** body) {
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  xmlstr_addAttribute(x, "posId", posid);
  xmlstr_addAttribute(x, "orderId", orderid);
  static constexpr std::pair<const char*, int> kColumns[] = {{"totalTender", 1}, {"dueAmount", 2},
                                                             {"change", 4},      {"tip", 5},
                                                             {"tenderId", 6},    {"tipAmountTendered", 7},
                                                             {"totalAmount", 8}};
  // The attributes come out in the order of the table above, with the column number beside the
  // name: change is read from column 4, because column 3 is the fully tendered flag.
  for (const auto& [name, column] : kColumns) xmlstr_addAttribute(x, name, cell(session, tender.row, column));
  return tabulon::reply_document(pool, doc, body);
}

// The tip of a fully tendered order: on the order, or shared out between
// its tenders.
int settle_tip(apr_pool_t* pool, TabulonDbSession* session, const char* orderid, const TenderRow& tender) {
  ProcArgs args;
  args.add("orderid", orderid);
  // If both flags are set, the order takes the tip and nothing is shared out. With neither set
  // there is nothing to do and the result is 0. The number of changed rows is not checked.
  if (tender.tip_on_order) return call_execute(pool, session, "updateOrderTip", args);
  if (tender.tip_to_distribute) return call_execute(pool, session, "distributeTipBetweenTenders", args);
  return 0;
}

}  // namespace

int ordermgr_pos_doTender(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                          const TenderRequest& request, const char** body) {
  *body = nullptr;
  // The transaction is opened before the order is looked up, so here even a missing current order
  // has to leave through mark.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  const char* orderid = nullptr;
  int fiscal = 0;
  // The fiscal value is fetched along with the order id because ordermgr_basic_paidOrder needs it
  // at the end.
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, &fiscal, nullptr, nullptr,
                                                 nullptr))
    return tabulon::mark(session, rc);
  ProcArgs args;
  args.add("orderid", orderid)
      .add("tenderid", request.tenderid ? request.tenderid : "")
      .add_given("amount", request.amount)
      .add_given("tipamount", request.tipamount)
      .add_given("tenderdetail", request.tenderdetail)
      .add_given("ordertenderid", request.ordertenderid);
  TenderRow tender;
  // An order tender id means that an existing tender is changed; without one the amount is set by
  // tender id.
  if (int rc = tender_procedure(pool, session, request.ordertenderid ? "updTenderedAmount" : "setTenderedAmount",
                                args, &tender))
    return tabulon::mark(session, rc);
  // The reply is made from the procedure's row before the order is closed. If a later step fails,
  // *body is already set, so the caller must go by the result code.
  if (int rc = tender_reply(pool, session, posid, orderid, tender, body)) return tabulon::mark(session, rc);
  // A part payment, or a request not to close, ends here with success: the tender is kept, the tip
  // is not settled and the order is not made paid.
  if (request.donotclose || !tender.fully_tendered) return tabulon::mark(session, 0);
  // The tip is settled before the order is made paid, and a failure here keeps it from being paid.
  if (int rc = settle_tip(pool, session, orderid, tender)) return tabulon::mark(session, rc);
  return tabulon::mark(session, ordermgr_basic_paidOrder(pool, context, session, posid, orderid, fiscal));
}

int ordermgr_pos_clearTenders(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* tenderid,
                              const char* ordertenderid) {
  const char* orderid = nullptr;
  if (int rc = tabulon::current_order_opened(pool, session, posid, 0, &orderid, nullptr)) return rc;
  ProcArgs args;
  // The tender id and the order tender id are handed on as given, to narrow what is cleared.
  args.add("orderid", orderid).add_given("tenderid", tenderid).add_given("otenderid", ordertenderid);
  int changed = 0;
  // The count of changed rows is not looked at, so clearing an order that has no tenders succeeds
  // with 0.
  return tabulon::mark(session, call_execute(pool, session, "clearTenders", args, &changed));
}

int ordermgr_pos_resetOrderTender(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                  const char* posid, const char* orderid, const char* ordertenders,
                                  const char** body) {
  *body = nullptr;
  const size_t length = ordertenders ? std::strlen(ordertenders) : 0;
  // Only the outer brackets of the list are checked here, not its content: "[]" passes. The length
  // test comes first, as an empty text has no last character and a lone "[" has no closing
  // bracket.
  if (length < 2 || ordertenders[0] != '[' || ordertenders[length - 1] != ']') {
    sys_log_error("Invalid ordertenders parameter");
    return 22;
  }
  // Only the result code is wanted, so no order id is asked for. The wanted answer is 17, no
  // current order; 0 means that one is open and refuses the request.
  const int current = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
  if (current == 0) {
    sys_log_error("This operation can't be executed if there's a current open order in the POS instance");
    return 22;
  }
  // Any code other than 0 and 17 is a real failure of the lookup and is passed on as it is.
  if (current != 17) return current;

  // PAID first, then STORED; the search leaves the driver on the instance.
  int instance = 0;
  // Remembers which of the two searches found the order; it decides below whether a shortfall is
  // allowed and whether the order still has to be closed.
  bool paid = true;
  int rc = ordermgr_basicquery_searchOrderInInstances(pool, session, orderid, "5", &instance);
  if (rc != 0) {
    paid = false;
    // Set back to 0 so that nothing from the failed first search can be taken for the instance of
    // the second.
    instance = 0;
    rc = ordermgr_basicquery_searchOrderInInstances(pool, session, orderid, "2", &instance);
    if (rc != 0) return rc;
  }
  // The order must be held by the instance of the asking POS: one found on instance 3 is refused
  // with 22 when POS 2 asks.
  if (instance != tabulon::integer_of(posid)) {
    sys_log_error("This operation can't be executed because the order id [%s] is running on a POS instance different "
                  "from the requesting one (request from %s/ order is  in %d)",
                  orderid, posid, instance);
    return 22;
  }

  // Opened only after all the checks, so the refusals above return their codes without a mark.
  if (int rc2 = ordermgr_openTransaction(pool, session, nullptr)) return rc2;
  ProcArgs args;
  // The list is passed on as received, with "json:" in front: "[1]" becomes "json:[1]".
  args.add("orderid", orderid).string_table(std::string("json:") + ordertenders);
  TenderRow tender;
  rc = tender_procedure(pool, session, "resetOrderTender", args, &tender);
  // A missing row gets a code of its own here, so that it differs from the 20022 given below when
  // a paid order is no longer covered.
  if (rc == 20022) rc = 70015;
  if (rc != 0) return tabulon::mark(session, rc);
  if (int rc2 = tender_reply(pool, session, posid, orderid, tender, body)) return tabulon::mark(session, rc2);
  // A stored order may stay partly tendered and ends with success. A paid order must remain
  // covered, so there the new tenders are given up: 20022 makes mark leave the transaction in
  // rollback mode.
  if (!tender.fully_tendered) {
    if (!paid) return tabulon::mark(session, 0);
    sys_log_error("This operation can't be executed because the new tender setup is not sufficient to keep the "
                  "orderid [%s] in PAID state.",
                  orderid);
    return tabulon::mark(session, 20022);
  }
  if (int rc2 = settle_tip(pool, session, orderid, tender)) return tabulon::mark(session, rc2);
  // A stored order that is now covered becomes paid, with 0 as its fiscal value. One that was paid
  // already keeps its state and is not closed a second time.
  if (!paid) return tabulon::mark(session, ordermgr_basic_paidOrder(pool, context, session, posid, orderid, 0));
  return tabulon::mark(session, 0);
}

int ordermgr_pos_getCurrentOrderDiscounts(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                          int applied, const char** body) {
  *body = nullptr;
  tabulon::select_pos_instance(pool, session, posid);
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 1, &orderid, nullptr, nullptr, nullptr,
                                                 nullptr))
    return rc;
  ProcArgs args;
  args.add("orderid", orderid);
  apr_dbd_results_t* result = nullptr;
  // The same flag chooses the procedure here and the column table below; the two belong together,
  // as the procedures return their columns in different places.
  if (int rc = call_select(pool, session, applied ? "getOrderDiscounts" : "getApplicableOrderDiscounts", args,
                           &result))
    return rc;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  xmlstr_addAttribute(x, "orderId", orderid);
  using Column = std::pair<const char*, int>;
  static constexpr Column kApplicable[] = {
      {"discountId", 0}, {"discountDescription", 1}, {"discountScript", 2}, {"extraParameters", 3}};
  // The numbers are result columns and the sequence is that of the attributes: discountId is
  // written second but read from column 4.
  static constexpr Column kApplied[] = {{"lineNumber", 0},     {"discountId", 4},     {"itemId", 1},
                                        {"level", 2},          {"partCode", 3},       {"discountAmount", 5},
                                        {"discountDescription", 6}, {"discountScript", 7}};
  // The two tables have different lengths, 4 and 8 entries, so both are turned into spans to give
  // the conditional a common type.
  const std::span<const Column> columns = applied ? std::span<const Column>(kApplied) : std::span<const Column>(kApplicable);
  for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows) {
    xmlstr_addTag(x, "OrderDiscount");
    for (const auto& [name, column] : columns) xmlstr_addAttribute(x, name, cell(session, row, column));
    xmlstr_closeTag(x);
  }
  return tabulon::reply_document(pool, doc, body);
}

int ordermgr_pos_applyDiscount(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                               const char* posid, const char* discountid, const char* amount, const char* linenumber,
                               const char* itemid, const char* level, const char* partcode, int forcebyitem) {
  tabulon::select_pos_instance(pool, session, posid);
  const char* orderid = nullptr;
  int state = 0;
  // The state is read before the discount changes anything; it tells below whether the order had
  // been totalled.
  if (int rc = tabulon::current_order_opened(pool, session, posid, 1, &orderid, &state)) return rc;
  ProcArgs args;
  args.add("orderid", orderid).add("discountid", discountid ? discountid : "").add("discountamt", amount ? amount : "");
  const char* procedure = "applyOrderDiscount";
  // The by-item procedure wins over a line number: with forcebyitem set, the line and item
  // arguments are not sent at all.
  if (forcebyitem) {
    procedure = "applyOrderDiscountByItem";
  } else if (linenumber) {
    tabulon::add_item(args, linenumber, itemid, level, partcode);
    procedure = "applyOrderItemDiscount";
  }
  int changed = 0;
  int rc = call_execute(pool, session, procedure, args, &changed);
  // No changed row means that the discount was not applied. Turning it into 20022 first also skips
  // the new total below.
  if (rc == 0 && changed == 0) rc = 20022;
  // An order in state 3 already has totals, made without this discount, so it is totalled again.
  // If that fails, the discount is marked as failed too.
  if (rc == 0 && state == 3) rc = ordermgr_basic_quickOrderTotal(pool, context, session, posid, orderid);
  return tabulon::mark(session, rc);
}

int ordermgr_pos_clearDiscounts(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                const char* posid, const char* discountid, const char* linenumber,
                                const char* itemid, const char* level, const char* partcode) {
  // An item named in full but without a discount id is answered as nothing changed, before the
  // database is touched.
  if (linenumber && itemid && level && partcode && !discountid) return 20022;
  const char* orderid = nullptr;
  int state = 0;
  if (int rc = tabulon::current_order_opened(pool, session, posid, 1, &orderid, &state)) return rc;
  ProcArgs args;
  // The discount id goes in as the integer table argument, not under a discountid name as in
  // ordermgr_pos_applyDiscount.
  args.add("orderid", orderid).add_given("PreparedIntegerTable", discountid);
  if (linenumber) tabulon::add_item(args, linenumber, itemid, level, partcode);
  int changed = 0;
  int rc = call_execute(pool, session, "clearOrderDiscounts", args, &changed);
  // Unlike applying, clearing nothing is a success: with 0 changed rows the result stays 0, and
  // the new total is skipped because the amounts are as before.
  if (rc == 0 && changed > 0 && state == 3) rc = ordermgr_basic_quickOrderTotal(pool, context, session, posid, orderid);
  return tabulon::mark(session, rc);
}
