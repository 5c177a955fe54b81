/*
 * The modifier and size tokens: the request's parameters handed to the
 * operations of modifiers.h.
 */
#include "modifiers.h"
#include "order_operations.h"

// Turns requests about modifiers and sizes into single calls and returns the operation's code
// unchanged. The two listing handlers pass the address of the reply body, so the operation writes
// its answer there directly; the changing handlers pass no place for a body. No state is kept
// between calls and no transaction is opened at this level.
int token_listModifiers(OrderRequest& request) {
  return ordermgr_pos_listModifiers(request.pool, request.context, request.session, request.param("posId"),
                                    request.given_or_null("lineNumber"), request.given_or_null("itemId"),
                                    &request.reply.body);
}

int token_changeModifier(OrderRequest& request) {
  return ordermgr_pos_changeModifier(request.pool, request.context, request.session, request.param("posId"),
                                     request.param("lineNumber"), request.param("itemId"), request.param("level"),
                                     request.param("partCode"), request.param("newQty"));
}

// Just the operation is converted to a number. Quantity and level stay text, so null can tell a
// missing one from "0". The keys itemid and partcode are lower case here, unlike the itemId and
// partCode of token_changeModifier.
int token_changeDimension(OrderRequest& request) {
  return ordermgr_pos_changeDimension(request.pool, request.context, request.session, request.param("posId"),
                                      request.param("lineNumber"), static_cast<int>(request.integer("operation")),
                                      request.given_or_null("dimension"), request.given_or_null("qty"),
                                      request.given_or_null("level"), request.given_or_null("itemid"),
                                      request.given_or_null("partcode"));
}

int token_changeModifiers(OrderRequest& request) {
  return ordermgr_pos_changeModifiers(request.pool, request.context, request.session, request.param("posId"),
                                      request.param("xmlModifiers"));
}

int token_extraModifiers(OrderRequest& request) {
  return ordermgr_pos_listExtraModifiers(request.pool, request.context, request.session, request.param("posId"),
                                         request.given_or_null("lineNumber"), request.given_or_null("itemId"),
                                         &request.reply.body);
}
