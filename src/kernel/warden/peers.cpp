/*
 * Peer warden records and subscription tables: a peer owns a pool of its
 * own (holding its lock and its subscription table), its texts and its
 * service list; subscriptions and listeners are tracked blocks owned by
 * their table. Freeing a peer frees all of that.
 */
#include "peers.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"

namespace {

[[noreturn]] void out_of_memory() {
  sys_log_fatal("error allocating memory");
  apr_sleep(apr_time_from_msec(100));
  std::abort();
}

void free_listener(EventListener* listener) {
  sys_free(listener->address);
  sys_free(listener);
}

}  // namespace

extern "C" WardenPeer* addWarden(apr_pool_t* pool, WardenPeer** list, const char* name, const char* address,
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

extern "C" void releaseWarden(WardenPeer** list, WardenPeer* peer) {
  if (!peer) return;
  if (list) ll_cut(list, peer);
  releaseServices(&peer->services);
  if (peer->subscriptions) releaseListeners(peer->pool, peer->subscriptions);
  if (peer->pool) apr_pool_destroy(peer->pool);
  sys_free(peer->name);
  sys_free(peer->address);
  sys_free(peer);
}

extern "C" void releaseListeners(apr_pool_t* /*pool*/, apr_hash_t* table) {
  if (!table) return;
  // The subjects are the table's keys: empty the table before freeing them.
  std::vector<EventSubscription*> subscriptions;
  for (apr_hash_index_t* it = apr_hash_first(nullptr, table); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    subscriptions.push_back(static_cast<EventSubscription*>(value));
  }
  apr_hash_clear(table);
  for (EventSubscription* subscription : subscriptions) {
    while (subscription->listeners) {
      EventListener* listener = subscription->listeners;
      ll_cut(&subscription->listeners, listener);
      free_listener(listener);
    }
    sys_free(subscription->subject);
    sys_free(subscription);
  }
}

extern "C" int32_t removeListeners(apr_hash_t* table, const char* address, int32_t port) {
  if (!table) return 0;
  int32_t removed = 0;
  for (apr_hash_index_t* it = apr_hash_first(nullptr, table); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    auto* subscription = static_cast<EventSubscription*>(value);
    EventListener* listener = subscription->listeners;
    while (listener) {
      auto* next = reinterpret_cast<EventListener*>(listener->links.next);
      if (listener->port == port && (!address || apr_strnatcmp(listener->address, address) == 0)) {
        ll_cut(&subscription->listeners, listener);
        free_listener(listener);
        ++removed;
      }
      listener = next;
    }
  }
  return removed;
}
