/*
 * Peer warden records: a peer owns a pool of its own (holding its lock and
 * its subscription table), its texts, its service list and the
 * subscriptions of its table. Freeing a peer frees all of that.
 */
#include "peers.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdlib>
#include <cstring>

#include "events.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"

namespace {

[[noreturn]] void out_of_memory() {
  sys_log_fatal("error allocating memory");
  apr_sleep(apr_time_from_msec(100));
  std::abort();
}

}  // namespace

WardenPeer* addWarden(apr_pool_t* pool, WardenPeer** list, const char* name, const char* address,
                      uint16_t port) {
  auto* peer = static_cast<WardenPeer*>(sys_calloc(sizeof(WardenPeer)));
  if (!peer) out_of_memory();
  peer->name = sys_strdup(name ? name : "", nullptr, __FILE__, __LINE__);
  peer->address = sys_strdup(address ? address : "", nullptr, __FILE__, __LINE__);
  if (!peer->name || !peer->address || apr_pool_create(&peer->pool, pool) != APR_SUCCESS ||
      apr_thread_mutex_create(&peer->lock, APR_THREAD_MUTEX_DEFAULT, peer->pool) != APR_SUCCESS) {
    out_of_memory();
  }
  peer->subscriptions = apr_hash_make(peer->pool);
  if (!peer->subscriptions) out_of_memory();
  peer->port = port;
  peer->lastseen = apr_time_sec(apr_time_now());
  ll_insert(list, nullptr, peer);
  return peer;
}

void releaseWarden(WardenPeer** list, WardenPeer* peer) {
  if (!peer) return;
  if (list) ll_cut(list, peer);
  releaseServices(&peer->services);
  if (peer->subscriptions) releaseListeners(peer->pool, peer->subscriptions);
  if (peer->pool) apr_pool_destroy(peer->pool);
  sys_free(peer->name);
  sys_free(peer->address);
  sys_free(peer);
}
