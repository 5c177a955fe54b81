/*
 * The tender and discount tokens.
 */
#include "order_operations.h"
#include "tenders.h"

// Carries payment and discount requests to their operations and returns the resulting codes
// unchanged. A tender's fields are first gathered in a TenderRequest, while the other handlers
// pass their parameters singly. Where an operation has an answer to give, it gets the address of
// the reply body and fills it directly.
int token_doTender(OrderRequest& request) {
  TenderRequest tender;
  tender.tenderid = request.given_or_null("tenderId");
  // Amounts stay text, so a missing amount is null and distinct from "0".
  tender.amount = request.given_or_null("amount");
  tender.donotclose = request.integer("donotclose") != 0;
  tender.ordertenderid = request.given_or_null("ordertenderid");
  tender.tipamount = request.given_or_null("tipamount");
  tender.tenderdetail = request.given_or_null("tenderdetail");
  return ordermgr_pos_doTender(request.pool, request.context, request.session, request.param("posId"), tender,
                               &request.reply.body);
}

// Both ids are optional and arrive as null when the request leaves them out.
int token_clearTenders(OrderRequest& request) {
  return ordermgr_pos_clearTenders(request.pool, request.session, request.param("posId"),
                                   request.given_or_null("tenderId"), request.given_or_null("orderTenderId"));
}

int token_resetOrderTender(OrderRequest& request) {
  return ordermgr_pos_resetOrderTender(request.pool, request.context, request.session, request.param("posId"),
                                       request.param("orderId"), request.param("orderTenders"), &request.reply.body);
}

// Without the applied parameter the value passed is 1, so a request for the other listing must say
// 0 explicitly.
int token_listDiscounts(OrderRequest& request) {
  return ordermgr_pos_getCurrentOrderDiscounts(request.pool, request.session, request.param("posId"),
                                               static_cast<int>(request.integer("applied", 1)), &request.reply.body);
}

// Any non-zero forceByItem becomes true. The line and item parameters may be null, whereas the
// discount's id and amount are read as plain parameters.
int token_applyDiscount(OrderRequest& request) {
  return ordermgr_pos_applyDiscount(request.pool, request.context, request.session, request.param("posId"),
                                    request.param("discountId"), request.param("discountAmount"),
                                    request.given_or_null("lineNumber"), request.given_or_null("itemId"),
                                    request.given_or_null("level"), request.given_or_null("partCode"),
                                    request.integer("forceByItem") != 0);
}

// Here even the discount id may be null, unlike in token_applyDiscount.
int token_clearDiscount(OrderRequest& request) {
  return ordermgr_pos_clearDiscounts(request.pool, request.context, request.session, request.param("posId"),
                                     request.given_or_null("discountId"), request.given_or_null("lineNumber"),
                                     request.given_or_null("itemId"), request.given_or_null("level"),
                                     request.given_or_null("partCode"));
}
