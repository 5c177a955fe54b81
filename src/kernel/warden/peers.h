/*
 * Peer wardens as the hypervisor keeps them: the WardenPeer record of
 * another node's hypervisor (its services are the service directory's,
 * service_directory.h; its subscription table holds the routing's records,
 * events.h) and the calls that create and free it. The peer list is
 * guarded by the state's peer lock, a peer's own subscription table by the
 * peer's lock.
 */
#ifndef WARDEN_PEERS_H
#define WARDEN_PEERS_H

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <stdint.h>

#include "kitbag/sys_list.h"
#include "service_directory.h"
#include "warden_state.h"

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
  int32_t known;    /* configured, or heard in a heartbeat: dropped from a full list last */
};

/* A new peer appended to the list, last seen now. A failed allocation logs
 * FATAL "error allocating memory", sleeps 100 ms and aborts the process.
 * The caller holds the peer lock (or no other thread runs yet). */
WardenPeer* addWarden(apr_pool_t* pool, WardenPeer** list, const char* name, const char* address, uint16_t port);

/* Takes the peer out of the list when a list is given and frees it with its
 * services and subscription table. */
void releaseWarden(WardenPeer** list, WardenPeer* peer);

#endif
