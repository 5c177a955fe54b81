/*
 * Multicast between the wardens of a store: building and sending an
 * announcement (the codes and payloads are in warden/announcements.h), the
 * heartbeat tick, the callback of the multicast server that keeps the peer
 * list, and the pieces the node's start-up and shut-down run (the server
 * itself, the duplicate node check, freeing the peers).
 */
#ifndef WARDEN_MULTICAST_H
#define WARDEN_MULTICAST_H

#include <apr_network_io.h>
#include <stdint.h>

#include "linkwright/mc_msg.h"
#include "warden/announcements.h"
#include "warden_state.h"

/* Send timeout of every announcement, milliseconds. */
#define ANNOUNCE_TIMEOUT_MS 5000
/* How long the start-up waits for a duplicate's answer, microseconds. */
#define DUPCHECK_WAIT_USEC INT64_C(3000000)

/* Heartbeat flags (WardenState.hbflags, under the peer lock). */
#define HB_HEARD 0x01    /* this warden received its own heartbeat */
#define HB_SENT 0x02     /* a heartbeat went out since it was last heard */
#define HB_MISSED1 0x04  /* one tick passed without hearing it */
#define HB_MISSED2 0x08  /* two ticks passed without hearing it */
#define HB_NETDOWN 0x10  /* the network was declared down */

/* Builds and multicasts one announcement to the state's group and port
 * (a warden_announce_fn, the state's announcer once the server runs).
 * `what`: the ServiceEntry of ANNOUNCE_SERVICE, the EventSubscription of
 * ANNOUNCE_SUBSCRIPTION (one datagram per listener; the caller holds its
 * table's lock), the service name (const char*) of ANNOUNCE_LOOKUP, NULL
 * for every other type. ANNOUNCE_HEARTBEAT first runs the heartbeat tick
 * and then sends the heartbeat through the server's socket (or
 * ANNOUNCE_RESYNC when the tick found the network up again). Nothing is
 * sent without a group, for ANNOUNCE_IOCTL, or for a type above
 * ANNOUNCE_LAST. Send failures are logged by linkwright and otherwise
 * ignored. Any thread; takes the peer lock only for the heartbeat tick. */
void announce(WardenState* state, int type, const void* what);

/* The heartbeat tick (see multicast.cpp): ages the flags, declares the
 * network down (every peer freed) or up, drops peers silent for more than
 * twice the heartbeat frequency (never with frequency 0). Returns the code
 * to multicast now: ANNOUNCE_RESYNC when the network came back, else
 * ANNOUNCE_HEARTBEAT. Sends nothing itself. Takes the peer lock. */
int multicast_heartbeat_tick(WardenState* state);

/* The multicast server's callback (an mc_srvcallback; the user pointer is
 * the WardenState). Keeps the peer list, queues the service notices, and
 * answers through the state's announcer or, for ANNOUNCE_HEARTBEAT from
 * another warden, through *reply. Runs on the server's thread; takes the
 * peer lock, then (never while holding it) the instance lock. */
void mcast(const mc_msg* message, const char* sender, apr_port_t port, void* usrptr, mc_msg** reply);

/* Start-up: starts the multicast server on the state's group and port,
 * bound to all interfaces with Multicast.BindAll, else to the state's
 * address, with mcast as its callback, and makes announce the state's
 * announcer. Returns 0, or the server's status after logging ERROR
 * "error %d (%s) starting multicast server". Main thread. */
int multicast_start(WardenState* state);

/* Shut-down: stops and frees the multicast server (its thread is joined;
 * no announcement is sent afterwards). Safe when none runs. Main thread,
 * after the monitor stopped. */
void multicast_stop(WardenState* state);

/* Start-up duplicate node check; call only when the warden is active and
 * Identification.CheckDupNodes is set. Returns 0 (no duplicate, or the
 * warden became the slave "<node id>_slave" with OnDupSetSlave), 2008
 * (SE_MB_DUPLICATED) when another warden answered for this node id, or
 * SE_BADPARAM (7) when the address is a loopback one (both logged ERROR).
 * Waits up to 3 s. Main thread, with the multicast server running. */
int multicast_check_duplicates(WardenState* state);

/* Shut-down: frees every peer warden and every pending notice, under
 * their locks. Any thread. */
void multicast_release_peers(WardenState* state);

#endif
