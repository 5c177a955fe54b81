/*
 * Peer wardens and event subscriptions as the hypervisor keeps them: the
 * WardenPeer record of another node's hypervisor, the EventSubscription
 * record of a subject with its listeners, and the calls that create and
 * free them. The peer list is guarded by the state's peer lock, a peer's
 * own subscription table by the peer's lock, the local subscription table
 * by the subscription lock.
 */
#ifndef WARDEN_PEERS_H
#define WARDEN_PEERS_H

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <stdint.h>

#include "kitbag/sys_list.h"
#include "process.h"
#include "warden_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One listener of a subject. */
typedef struct EventListener {
  ll_node links;
  char* address;
  int32_t port;
} EventListener;

/* One subject of a subscription table (the table's key is its subject). */
typedef struct EventSubscription {
  char* subject;
  EventListener* listeners;
  int64_t announced; /* seconds; 0 never */
} EventSubscription;

struct WardenPeer {
  ll_node links;
  char* name;
  char* address;
  uint16_t port;
  ServiceEntry* services;
  apr_pool_t* pool;
  apr_thread_mutex_t* lock;
  apr_hash_t* subscriptions;
  int64_t lastseen; /* seconds */
};

/* A new peer appended to the list, last seen now. A failed allocation logs
 * FATAL "error allocating memory", sleeps 100 ms and aborts the process.
 * The caller holds the peer lock (or no other thread runs yet). */
WardenPeer* addWarden(apr_pool_t* pool, WardenPeer** list, const char* name, const char* address, uint16_t port);

/* Takes the peer out of the list when a list is given and frees it with its
 * services and subscription table. */
void releaseWarden(WardenPeer** list, WardenPeer* peer);

/* Frees every subscription of the table with its listeners and empties the
 * table (pool: the table's pool, unused otherwise). */
void releaseListeners(apr_pool_t* pool, apr_hash_t* table);

/* Removes, in every subject of the table, the listeners with this address
 * (case-sensitive; NULL: any address) and port; subjects left without
 * listeners stay. Returns the number removed. The caller holds the table's
 * lock. */
int32_t removeListeners(apr_hash_t* table, const char* address, int32_t port);

#ifdef __cplusplus
}
#endif

#endif
