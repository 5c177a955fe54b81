/*
 * ORDER_MODIFIED (events.h): picture, cache entry, publication.
 */
#include "events.h"

#include <apr_strings.h>

#include <string>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "picture.h"

namespace {

// Replaces the POS's cache entry by a copy of the picture (the entry's own
// pool holds both texts).
void cache_picture(TabulonContext* context, const char* posid, const char* picture) {
  if (!context->picture_cache || !context->cache_mutex) return;
  // The entry outlives the request, so its pool hangs off the context's pool. Until release is
  // called below, PoolPtr destroys it on an early return, and the old entry stays in place.
  kitbag::PoolPtr pool = kitbag::make_subpool(context->pool);
  if (!pool) return;
  auto* entry = static_cast<TabulonCachedPicture*>(apr_pcalloc(pool.get(), sizeof(TabulonCachedPicture)));
  if (!entry || !(entry->posid = apr_pstrdup(pool.get(), posid)) ||
      !(entry->picture = apr_pstrdup(pool.get(), picture))) {
    return;
  }
  // The copies are made before locking, so the mutex covers only the swap. Whoever reads a cached
  // picture must hold it too, since the swap frees the old text.
  const kitbag::AprLockGuard guard(context->cache_mutex);
  auto* old = static_cast<TabulonCachedPicture*>(apr_hash_get(context->picture_cache, posid, APR_HASH_KEY_STRING));
  if (old) {
    // The hash keeps the key pointer it was first given, which lies in the old entry's pool. The
    // entry must be removed before that pool is destroyed, or the table would be left with a
    // dangling key.
    apr_hash_set(context->picture_cache, old->posid, APR_HASH_KEY_STRING, nullptr);
    apr_pool_destroy(old->pool);
  }
  entry->pool = pool.release();
  apr_hash_set(context->picture_cache, entry->posid, APR_HASH_KEY_STRING, entry);
}

}  // namespace

int notify_orderModified(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* operation,
                         const char* posid, const char* orderids) {
  if (!context->send_notification) return 0;
  int state = 0;
  const char* picture = nullptr;
  const int rc = ordermgr_pos_orderPicture(pool, context, session, orderids ? 1 : 0, posid, orderids, 1, 1, 0, nullptr,
                                           &state, &picture, nullptr);
  if (rc != 0) {
    sys_log_error("Failed to get order picture for the posid '%s'. ordermgr_pos_orderPicture rc: %d", posid, rc);
    return rc;
  }
  if (!picture) {
    // A POS id XML cannot carry is published without it.
    const char* quoted = kitbag::xml_escaped(pool, posid, XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR);
    picture = quoted ? apr_pstrcat(pool, "<Order posId=\"", quoted, "\"/>", nullptr) : "<Order/>";
  }
  // Cached before sending, so the cache is current even if publication fails.
  cache_picture(context, posid, picture);
  // In state 5 the event type is PAID, whatever operation the caller named.
  const char* type = state == 5 ? "PAID" : operation;
  const int sent = context->send_notification(pool, context, "ORDER_MODIFIED", type, 0, picture, "ORDER_MODIFIED_QUEUE",
                                              posid, nullptr, nullptr);
  if (sent != 0 && sent != APR_EGENERAL) {
    sys_log_error("Notify POS '%s' failure. notifySystem rc: %d", posid, sent);
    return sent;
  }
  return 0;
}
