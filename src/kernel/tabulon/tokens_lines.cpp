/*
 * The sale line tokens: sale, void, total, split, quantity, line fraction.
 */
#include "lines.h"
#include "operation_support.h"
#include "order_operations.h"

int token_doSale(OrderRequest& request) { return not_wired(request); }
int token_voidLine(OrderRequest& request) { return not_wired(request); }
int token_voidOrder(OrderRequest& request) { return not_wired(request); }
int token_orderTotal(OrderRequest& request) { return not_wired(request); }
int token_changeQty(OrderRequest& request) { return not_wired(request); }

// Splitting an order is not offered: with lines code 5, without code 4.
int token_splitOrder(OrderRequest& request) { return request.reply_with(request.given("saleLines") ? 5 : 4); }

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
  if (!orderid || !*orderid || state != 1) return 22;
  if (int rc = ordermgr_openTransaction(request.pool, session, nullptr)) return rc;
  tabulon::ProcArgs args;
  args.add("posid", request.param("posId")).add("linenumber", request.param("lineNumber"));
  if (fractionqty) args.add("fractionqty", fractionqty);
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(request.pool, session,
                                    fractionqty ? "fractionateOrderLine" : "revertFractionatedOrderLine", args, &result))
    return tabulon::mark(session, rc);
  tabulon::Rows rows = tabulon::read_rows(request.pool, session, result);
  if (!rows.empty() && tabulon::column_integer(session, rows.rows[0], 0) <= 0) return tabulon::mark(session, 20022);
  return tabulon::mark(session, 0);
}

}  // namespace

int token_fractionateLine(OrderRequest& request) { return line_fraction(request, request.param("fractionQty")); }
int token_revertLineFraction(OrderRequest& request) { return line_fraction(request, nullptr); }
