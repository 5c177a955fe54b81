/*
 * The sale line tokens: sale, void, total, split, quantity, line fraction.
 */
#include <apr_strings.h>

#include <limits>
#include <string>

#include "events.h"
#include "kitbag/true_decimal.h"
#include "lines.h"
#include "operation_support.h"
#include "options.h"
#include "order_operations.h"
#include "orderlife.h"

namespace {

// The sale's quantity: the absolute value of its integer part, and the
// text itself when it has a fractional part. False for text that is not a
// number (or a whole part beyond an int).
bool sale_quantity(const char* text, int* whole, const char** fraction) {
  // The decimal is examined digit by digit, with scale telling how many of the digits stand after
  // the point. Digits 1250 with scale 2 give two integer digits, so whole becomes 12 and the 5
  // marks a fraction.
  true_decimal value{};
  if (string2true_decimal(&value, text) != TD_OK) return false;
  // A value below one can have no more digits than its scale; the count is then 0, whole stays 0
  // and the fraction scan starts at the first digit.
  const int integer_digits = value.ndigits > value.scale ? value.ndigits - value.scale : 0;
  long long integer = 0;
  for (int i = 0; i < integer_digits; ++i) {
    integer = integer * 10 + (value.digits[i] - '0');
    // Checking after each digit also protects the long long: the value is at most 2147483647
    // before the next multiplication by ten, however long the text is.
    if (integer > std::numeric_limits<int>::max()) return false;
  }
  bool fractional = false;
  // Zeros after the point don't count as a fraction: digits 1200 with scale 2 yield whole 12 and a
  // null fraction, so the sale is treated as a whole one.
  for (int i = integer_digits; i < value.ndigits; ++i) fractional = fractional || value.digits[i] != '0';
  *whole = static_cast<int>(integer);
  *fraction = fractional ? text : nullptr;
  return true;
}

}  // namespace

// Finds or creates the POS's order, lets open options absorb what they can of a whole quantity,
// then sells the rest as a line. The quantity is parsed before the transaction opens, so bad text
// is answered with 10 and nothing has been started.
int token_doSale(OrderRequest& request) {
  int whole = 0;
  const char* fraction = nullptr;
  if (!sale_quantity(request.param("qty"), &whole, &fraction)) return request.reply_with(10);
  const char* dimension = request.given_or_null("dimension");
  int verify = static_cast<int>(request.integer("verifyOption", 1));
  const int after_total = static_cast<int>(request.integer("afterTotal", 0));
  const int defaults = static_cast<int>(request.integer("applyDefOpts", 0));
  TabulonDbSession* session = request.session;
  const char* posid = request.param("posId");

  if (int rc = ordermgr_openTransaction(request.pool, session, nullptr)) return rc;
  const char* orderid = nullptr;
  int state = 0;
  int rc =
      ordermgr_basicquery_getPOSOrderId(request.pool, session, posid, 0, &orderid, nullptr, &state, nullptr, nullptr);
  if (rc == 17) {
    // The POS has no order: the sale makes one, and ends the whole
    // transaction whatever happens.
    request.sync = 1;
    // Success stores 0 in rc, replacing the 17, which is what lets the check after this block
    // pass.
    if ((rc = ordermgr_pos_createOrder(request.pool, request.context, session, posid, 0, "",
                                       request.given_or_null("saleType"), request.given_or_null("originatorId"),
                                       request.given_or_null("priceList"), request.given_or_null("originatorNumber"),
                                       request.given_or_null("businessPeriod"), request.given_or_null("podType"),
                                       request.given_or_null("sessionId"), request.given_or_null("additionalInfo"),
                                       nullptr, &orderid)))
      return rc;
    // The new order is taken to be in state 1 without a second lookup, and clearing verify skips
    // the option step whatever the request asked for.
    state = 1;
    verify = 0;
  }
  if (rc != 0) return rc;

  // Cleared first so that the early exits below carry no event; the name is filled in once it is
  // known whether an option or a sale was done.
  request.event_type = nullptr;
  // An order in a state other than 1 takes a sale only with a non-zero afterTotal; otherwise the
  // request ends here with 0, no body and no event.
  if (state != 1 && !after_total) return tabulon::mark(session, 0);
  // The option step counts in an int passed by address, so a quantity with a fraction bypasses it.
  // It lowers whole by what the options took: of 3 asked with 2 placed, whole becomes 1 and the
  // sale below sells that 1.
  if (state == 1 && verify && !fraction) {
    if ((rc = ordermgr_pos_doOption(request.pool, request.context, session, posid, orderid, request.param("itemId"),
                                    dimension, nullptr, &whole, nullptr, nullptr, nullptr, nullptr, defaults)))
      return rc;
    if (whole == 0) {
      request.event_type = "DO_OPTION";
      return tabulon::mark(session, 0);
    }
  }
  const char* body = nullptr;
  // A fractional quantity travels in both forms: 2.5 arrives as whole 2 with the text "2.5", a
  // plain 2 as whole 2 with a null fraction.
  if ((rc = ordermgr_pos_doSale(request.pool, request.context, session, posid, orderid, request.param("itemId"), whole,
                                fraction, dimension, after_total, defaults, nullptr, &body)))
    return rc;
  request.reply.body = body;
  request.event_type = "DO_SALE";
  return tabulon::mark(session, 0);
}

int token_voidLine(OrderRequest& request) {
  return ordermgr_pos_voidLine(request.pool, request.context, request.session, request.param("posId"),
                               request.param("saleLines"), request.given_or_null("fiscalAdj"));
}

// Voids the order and then adjusts who hears of it. The code returned is the void's own, unless
// the fallback detach fails and its code takes over.
int token_voidOrder(OrderRequest& request) {
  const char* posid = request.param("posId");
  const char* orderid = request.given_or_null("orderId");
  const int cancel_last_paid = static_cast<int>(request.integer("cancelLastPaid", 0));
  const int rc = ordermgr_pos_voidOrder(request.pool, request.context, request.session, posid, cancel_last_paid,
                                        orderid, static_cast<int>(request.integer("abandon", 0)));
  if (rc == 0 && orderid) {
    // The order named is published on its own, not as the POS's.
    request.notify = false;
    request.event_order_id = orderid;
  }
  // The test is on the parameter being present, not on its value: a request with cancelLastPaid
  // set to 0 doesn't reach the detach either.
  if (rc == 17 && !orderid && !request.given("cancelLastPaid")) {
    // Whatever the POS still holds is detached, and the POS hears of it at
    // once.
    if (int detached = ordermgr_pos_resetCurrentOrder(request.pool, request.session, posid, nullptr)) return detached;
    notify_orderModified(request.pool, request.context, request.session, "VOID_ORDER", posid, nullptr);
  }
  // After a successful detach this is still 17, so the caller sees the void's "no order" result
  // although the POS was reset and notified.
  return rc;
}

// The body is collected in a local and copied on success, so a failed total leaves the reply's
// body as it was.
int token_orderTotal(OrderRequest& request) {
  const char* body = nullptr;
  const int rc = ordermgr_pos_total(request.pool, request.context, request.session, request.param("posId"),
                                    static_cast<int>(request.integer("backup", 0)), &body);
  if (rc == 0) request.reply.body = body;
  return rc;
}

// The new quantity is converted to an int here, unlike in token_splitOrderLine, and consolidate
// counts as 0 when it isn't given.
int token_changeQty(OrderRequest& request) {
  return ordermgr_pos_changeQty(request.pool, request.context, request.session, request.param("posId"),
                                request.param("saleLine"), static_cast<int>(request.integer("newQty")),
                                request.given_or_null("itemId"), static_cast<int>(request.integer("consolidate", 0)));
}

// Splitting an order is not offered: with lines code 5, without code 4.
int token_splitOrder(OrderRequest& request) { return request.reply_with(request.given("saleLines") ? 5 : 4); }

// The quantity is passed on as text, so any fraction in it reaches the operation intact.
int token_splitOrderLine(OrderRequest& request) {
  return ordermgr_pos_splitOrderLine(request.pool, request.session, request.param("posId"), request.param("saleLine"),
                                     request.param("newQty"));
}

namespace {

// A line of the POS's order in progress sold as a decimal quantity, or
// given its whole quantity back (without `fractionqty`).
int line_fraction(OrderRequest& request, const char* fractionqty) {
  TabulonDbSession* session = request.session;
  const char* orderid = nullptr;
  int state = 0;
  if (int rc = ordermgr_basicquery_getPOSOrderId(request.pool, session, request.param("posId"), 0, &orderid, nullptr,
                                                 &state, nullptr, nullptr))
    return rc;
  // The order must be in state 1, the one a new order is given in token_doSale. This check comes
  // before the transaction opens, so a refusal with 22 has nothing to mark.
  if (!orderid || !*orderid || state != 1) return 22;
  // From here on each way out goes through tabulon::mark, which is given the outcome for the
  // session; a new exit below must do the same.
  if (int rc = ordermgr_openTransaction(request.pool, session, nullptr)) return rc;
  tabulon::ProcArgs args;
  args.add("posid", request.param("posId")).add("linenumber", request.param("lineNumber"));
  // The same pointer decides both this argument and the procedure's name, so the revert procedure
  // is called without a quantity.
  if (fractionqty) args.add("fractionqty", fractionqty);
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(
          request.pool, session, fractionqty ? "fractionateOrderLine" : "revertFractionatedOrderLine", args, &result))
    return tabulon::mark(session, rc);
  tabulon::Rows rows = tabulon::read_rows(request.pool, session, result);
  // The first column of the first row is the procedure's verdict: 0 or less becomes 20022, 1
  // passes. A result without rows counts as success.
  if (!rows.empty() && tabulon::column_integer(session, rows.rows[0], 0) <= 0) return tabulon::mark(session, 20022);
  return tabulon::mark(session, 0);
}

}  // namespace

int token_fractionateLine(OrderRequest& request) { return line_fraction(request, request.param("fractionQty")); }
int token_revertLineFraction(OrderRequest& request) { return line_fraction(request, nullptr); }
