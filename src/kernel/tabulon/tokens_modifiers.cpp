/*
 * The modifier and size tokens: the request's parameters handed to the
 * operations of modifiers.h.
 */
#include "modifiers.h"
#include "order_operations.h"

int token_listModifiers(OrderRequest& request) {
  return ordermgr_pos_listModifiers(request.pool, request.context, request.session, request.param("posId"),
                                    request.given_or_null("lineNumber"), request.given_or_null("itemId"),
                                    &request.reply.body);
}

// Wired once the quantity change of the sale lines is in.
int token_changeModifier(OrderRequest& request) { return not_wired(request); }
int token_changeDimension(OrderRequest& request) { return not_wired(request); }

int token_changeModifiers(OrderRequest& request) {
  return ordermgr_pos_changeModifiers(request.pool, request.context, request.session, request.param("posId"),
                                      request.param("xmlModifiers"));
}

int token_extraModifiers(OrderRequest& request) {
  return ordermgr_pos_listExtraModifiers(request.pool, request.context, request.session, request.param("posId"),
                                         request.given_or_null("lineNumber"), request.given_or_null("itemId"),
                                         &request.reply.body);
}
