/*
 * The option tokens: list, clear, place, list solutions, place several.
 */
#include "options.h"
#include "order_operations.h"
#include "sqlcall.h"

// Lists options and their solutions and clears options, while requests to place one or several are
// handed to not_wired. The working handlers collect the body in a local and copy it to the reply
// after success, so a failed call leaves the reply's body untouched.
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
  // Starts at -1 to mark a quantity that wasn't given, which keeps it apart from an explicit 0.
  long long qty = -1;
  if (request.given("qty")) {
    const auto whole = tabulon::parse_integer(request.param("qty"));
    // Refused with 10 before the operation runs, so unreadable text clears nothing.
    if (!whole) return request.reply_with(10);
    qty = *whole;
  }
  const char* body = nullptr;
  const int rc = ordermgr_pos_clearOption(request.pool, request.session, request.param("posId"),
                                          request.param("saleLines"), request.given_or_null("itemId"),
                                          static_cast<int>(qty), &body);
  if (rc == 0 && body) {
    // The choice was ambiguous: the list goes back, nothing changed.
    request.reply.body = body;
    request.event_type = nullptr;
  }
  return rc;
}

// No parameter is read on this path, so bad input gets the same answer as good.
int token_doOption(OrderRequest& request) { return not_wired(request); }
int token_doMultiOptions(OrderRequest& request) { return not_wired(request); }
