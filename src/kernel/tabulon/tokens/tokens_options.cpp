/*
 * The option tokens: list, clear, place, list solutions, place several.
 */
#include <climits>

#include "options.h"
#include "order_operations.h"
#include "queries.h"
#include "sqlcall.h"

// Reads option requests, runs one operation for each and publishes its result in the reply. Bodies
// are gathered in a local and copied to the reply after a return of 0, so a failure leaves the
// reply's body alone. The handlers that clear or place a single option also adjust event_type,
// withdrawing the event when nothing changed.
int token_listOptions(OrderRequest& request) {
  const char* body = nullptr;
  const int rc = ordermgr_pos_listOptions(request.pool, request.session, request.param("posId"),
                                          static_cast<int>(request.integer("searchFlags", 3)),
                                          request.given_or_null("saleLines"), &body);
  if (rc == 0) request.reply.body = body;
  return rc;
}

int token_listOptSolutions(OrderRequest& request) {
  const char* body = nullptr;
  const int rc = ordermgr_pos_listOptionSolutions(request.pool, request.session, request.param("posId"),
                                                  request.param("lineNumber"), request.param("itemId"), &body);
  if (rc == 0) request.reply.body = body;
  return rc;
}

int token_clearOption(OrderRequest& request) {
  // The -1 tells the operation that no quantity was given; text that isn't an integer is answered
  // with 10 before anything is cleared.
  long long qty = -1;
  if (request.given("qty")) {
    const auto whole = tabulon::parse_integer(request.param("qty"));
    if (!whole) return request.reply_with(10);
    qty = *whole;
  }
  const char* body = nullptr;
  const int rc =
      ordermgr_pos_clearOption(request.pool, request.session, request.param("posId"), request.param("saleLines"),
                               request.given_or_null("itemId"), static_cast<int>(qty), &body);
  if (rc == 0 && body) {
    // The choice was ambiguous: the list goes back, nothing changed.
    request.reply.body = body;
    request.event_type = nullptr;
  }
  return rc;
}

int token_doOption(OrderRequest& request) {
  const auto qty = tabulon::parse_integer(request.param("qty"));
  // The range check keeps the later cast to int exact: 3000000000 is answered with 10 instead of
  // wrapping to another number.
  if (!qty || *qty < INT_MIN || *qty > INT_MAX) return request.reply_with(10);
  const char* posid = request.param("posId");
  const char* orderid = nullptr;
  const int found = ordermgr_basicquery_getPOSOrderId(request.pool, request.session, posid, 0, &orderid, nullptr,
                                                      nullptr, nullptr, nullptr);
  // A POS without an order is turned into reply 6, while other lookup failures are returned as
  // they came.
  if (found == 17) return request.reply_with(6);
  if (found != 0) return found;
  // Passed by address and lowered by what was placed. Asked for 3 with 1 left over, it differs
  // from qty and the event is DO_OPTION; with 3 still left nothing was placed and the event is
  // dropped.
  int left = static_cast<int>(*qty);
  const char* body = nullptr;
  const int rc =
      ordermgr_pos_doOption(request.pool, request.context, request.session, posid, orderid, request.param("itemId"),
                            request.given_or_null("dimension"), request.given_or_null("saleLines"), &left, nullptr,
                            &body, nullptr, nullptr, static_cast<int>(request.integer("applyDefOpts", 0)));
  if (rc == 0) {
    request.reply.body = body;
    request.event_type = left != *qty ? "DO_OPTION" : nullptr;
  }
  return rc;
}

// A missing qty goes on as 0 and missing quantities as null; the event is left as it was, whatever
// the outcome.
int token_doMultiOptions(OrderRequest& request) {
  const char* body = nullptr;
  const int rc = ordermgr_pos_doMultipleOptions(request.pool, request.context, request.session, request.param("posId"),
                                                static_cast<int>(request.integer("qty", 0)), request.param("saleLines"),
                                                request.param("partCodes"), request.given_or_null("quantities"), &body);
  if (rc == 0) request.reply.body = body;
  return rc;
}
