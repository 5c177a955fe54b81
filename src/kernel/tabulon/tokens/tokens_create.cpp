/*
 * Order creation (TK_SLCTRL_OMGR_CREATEORDER): refused with code 8 while
 * the POS has an order; otherwise a new order is created and recalled onto
 * the POS, and the reply body names it.
 */
#include <apr_strings.h>

#include "frame.h"
#include "order_operations.h"
#include "orderlife.h"
#include "queries.h"
#include "sqlcall.h"

// Creates an order and puts it on a POS. ordermgr_pos_createOrder settles the sale type and
// originator, has the order made, recalls it onto the POS and hands back its id once both steps
// have returned 0. It opens no transaction itself, so a caller opens one first, as
// token_createOrder here and token_doSale in tokens_lines.cpp do. token_createOrder checks that
// the POS is free before it opens that transaction.
int ordermgr_pos_createOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                             const char* posid, int ordertype, const char* subtype, const char* saletype,
                             const char* origid, const char* pricelist, const char* orignumber, const char* busper,
                             const char* pod, const char* sessionid, const char* addinfo, const char* morderid,
                             const char** orderid) {
  const int sale_type = saletype ? salectrl_saletype_fromstr(context, saletype) : context->default_sale_type;
  // Without a given originator the POS number is padded to four digits: 7 becomes "POS0007", while
  // 12345 keeps its five digits.
  const char* originator =
      origid ? origid : apr_psprintf(pool, "POS%04d", static_cast<int>(tabulon::integer_of(posid)));
  const char* created = nullptr;
  int fiscal = 0;
  if (int rc = ordermgr_basic_newOrder(pool, context, session, ordertype, subtype, sale_type, posid, originator,
                                       pricelist, orignumber, busper, pod, sessionid, addinfo, morderid, &created,
                                       &fiscal))
    return rc;
  if (int rc = ordermgr_basic_recallOrder(pool, context, session, created, posid, fiscal, sessionid)) return rc;
  if (orderid) *orderid = created;
  return 0;
}

int token_createOrder(OrderRequest& request) {
  const char* posid = request.param("posId");
  const int current = ordermgr_basicquery_getPOSOrderId(request.pool, request.session, posid, 0, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
  // Here 17 is the wanted result, since it means the POS has no order; 0 means one was found and
  // is refused.
  if (current != 17) return request.reply_with(8);
  if (int rc = ordermgr_openTransaction(request.pool, request.session, nullptr)) return rc;
  const char* orderid = nullptr;
  const int rc = ordermgr_pos_createOrder(
      request.pool, request.context, request.session, posid, tabulon_order_type(request.given_or_null("orderType")),
      request.given_or_null("orderSubType"), request.given_or_null("saleType"), request.given_or_null("originatorId"),
      request.given_or_null("priceList"), request.given_or_null("originatorNumber"),
      request.given_or_null("businessPeriod"), request.given_or_null("podType"), request.given_or_null("sessionId"),
      request.given_or_null("additionalInfo"), request.given_or_null("multiOrderId"), &orderid);
  if (rc != 0) return rc;
  // Reached after both creation and recall succeeded; a failure of either has already returned its
  // own code above.
  ordermgr_setTransactionState(request.session, 0);
  request.reply.body = apr_pstrcat(request.pool, "<Order orderId=\"", orderid, "\"/>", nullptr);
  return 0;
}
