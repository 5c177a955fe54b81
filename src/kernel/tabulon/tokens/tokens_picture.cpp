/*
 * The order picture token (TK_SLCTRL_OMGR_ORDERPICT): with posId the
 * picture of the POS's current order, from the picture cache (read under
 * the cache mutex) unless noCache is exactly "true"; else the picture of
 * the order orderId through the list form. The picture is the reply body;
 * a POS without current order is answered without one.
 */
#include <apr_strings.h>

#include <cstring>

#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "order_operations.h"
#include "picture.h"

int token_orderPicture(OrderRequest& request) {
  TabulonContext* context = request.context;
  const char* posid = request.given_or_null("posId");
  if (posid && std::strcmp(request.param("noCache"), "true") != 0 && context->picture_cache && context->cache_mutex) {
    const TabulonCachedPicture* cached = nullptr;
    const char* copy = nullptr;
    {
      const kitbag::AprLockGuard guard(context->cache_mutex);
      cached = static_cast<const TabulonCachedPicture*>(apr_hash_get(context->picture_cache, posid, APR_HASH_KEY_STRING));
      copy = cached ? apr_pstrdup(request.pool, cached->picture) : nullptr;
    }
    if (cached) {
      if (!copy) return APR_ENOMEM;
      sys_log_debug("[TK_SLCTRL_OMGR_ORDERPICT] For POSId: %s -> using cached information ...", posid);
      request.reply.body = copy;
      return 0;
    }
  }
  const char* picture = nullptr;
  const int rc = posid ? ordermgr_pos_orderPicture(request.pool, context, request.session, 0, posid, nullptr, 1, 1, 0,
                                                   nullptr, nullptr, &picture, nullptr)
                       : ordermgr_pos_orderPicture(request.pool, context, request.session, 1, nullptr,
                                                   request.param("orderId"), 1, 1, 0, nullptr, nullptr, &picture,
                                                   nullptr);
  if (rc == 0) request.reply.body = picture;
  return rc;
}
