/*
 * The order list, store, reopen, recall, reset and merge tokens: the
 * request's parameters handed to the operations of orderlists.h (and the
 * detach of lines.h). A recall request names one or more orders.
 */
#include <string>
#include <vector>

#include "lines.h"
#include "order_operations.h"
#include "orderlists.h"
#include "sqlcall.h"

// Moves orders on and off a POS and lists or merges them, with one operation per request except
// for recall, which loops over the orders named. The operations' codes are returned unchanged. The
// handlers hold no state and open no transaction themselves; what outlasts a call at this level is
// the reply body of the list and the notify flag that a silent recall clears.
int token_storeOrder(OrderRequest& request) {
  return ordermgr_pos_store(request.pool, request.context, request.session, request.param("posId"));
}

int token_recallOrder(OrderRequest& request) {
  // Orders and source POSes are split alike and paired by position, so their order in the request
  // matters.
  const std::vector<std::string> orders = tabulon::split_any(request.param("orderId"), ";| ,");
  const std::vector<std::string> sources = tabulon::split_any(request.param("sourcePOSId"), ";| ,");
  const int silent = static_cast<int>(request.integer("silent"));
  for (size_t i = 0; i < orders.size(); ++i) {
    // A source list shorter than the order list is allowed: orders 12 and 15 with the single
    // source 3 recall 12 with source 3 and 15 with null.
    const char* source = i < sources.size() ? sources[i].c_str() : nullptr;
    // The request's silent value applies to the first order; later ones are recalled with 1. The
    // first failure ends the loop and is returned before notify is touched.
    if (int rc = ordermgr_pos_recall(request.pool, request.context, request.session, request.param("posId"),
                                     orders[i].c_str(), request.given_or_null("sessionId"), source, i == 0 ? silent : 1))
      return rc;
  }
  if (silent) request.notify = false;
  return 0;
}

// Filters not given stay null, and limit is handed on as text. Several request keys differ from
// the fields they fill, such as incppty for include_key and decrescent for descending.
int token_listOrders(OrderRequest& request) {
  OrderListQuery query;
  query.state = request.given_or_null("state");
  query.originator = request.given_or_null("originatorId");
  query.pod = request.given_or_null("podType");
  query.since = request.given_or_null("tsSince");
  query.until = request.given_or_null("tsUntil");
  query.session = request.given_or_null("sessionId");
  query.period = request.given_or_null("period");
  query.limit = request.given_or_null("limit");
  query.include_key = request.given_or_null("incppty");
  query.exclude_key = request.given_or_null("excppty");
  query.key_value = request.given_or_null("pptyval");
  query.order_by = request.given_or_null("orderby");
  query.descending = static_cast<int>(request.integer("decrescent"));
  query.instance = request.given_or_null("instnbr");
  query.show_tenders = static_cast<int>(request.integer("showTenders"));
  return ordermgr_pos_listOrders(request.pool, request.context, request.session, query, &request.reply.body);
}

int token_orderReopen(OrderRequest& request) {
  return ordermgr_pos_reopen(request.pool, request.context, request.session, request.param("posId"),
                             static_cast<int>(request.integer("restore")));
}

// This is the detach that token_voidOrder falls back on, here without a notification sent by hand.
int token_resetCurrentOrder(OrderRequest& request) {
  return ordermgr_pos_resetCurrentOrder(request.pool, request.session, request.param("posId"), nullptr);
}

int token_setLastSaleLine(OrderRequest& request) {
  return ordermgr_pos_setLastModifiedLine(request.pool, request.session, request.param("posId"),
                                          request.param("lineNumber"));
}

// The ids go on as one unsplit text, unlike in token_recallOrder.
int token_mergeOrders(OrderRequest& request) {
  return ordermgr_pos_mergeOrders(request.pool, request.context, request.session, request.param("posId"),
                                  request.param("orderIds"));
}
