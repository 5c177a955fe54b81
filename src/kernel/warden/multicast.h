/*
 * Multicast between the wardens of a store: the announcement codes and
 * their two payloads, building and sending an announcement, the heartbeat
 * tick, the callback of the multicast server that keeps the peer list, and
 * the pieces the node's start-up and shut-down run (the server itself, the
 * duplicate node check, freeing the peers).
 *
 * Payloads on the wire (integers big-endian, texts NUL-terminated and
 * zero-padded to 80 bytes, at most 79 characters):
 *   PeerAnnouncement, 84 bytes:     node id [0,80), bus port [80,84)
 *   ServiceAnnouncement, 248 bytes: node id [0,80), bus port [80,84),
 *                                   service type [84,164), service name or
 *                                   subject [164,244), service or listener
 *                                   port [244,248)
 * A received payload of the wrong size, a text field without its NUL or a
 * port above 65535 is dropped without a word.
 */
#ifndef WARDEN_MULTICAST_H
#define WARDEN_MULTICAST_H

#include <apr_network_io.h>
#include <stdint.h>

#include "linkwright/mc_msg.h"
#include "warden_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Announcement types: the code of the mc_msg. */
#define ANNOUNCE_STARTUP 1
#define ANNOUNCE_SHUTDOWN 2
#define ANNOUNCE_SERVICE 3
#define ANNOUNCE_LIST_REQUEST 4
#define ANNOUNCE_SUBSCRIPTION 5
#define ANNOUNCE_RESTART 7
#define ANNOUNCE_RESYNC 8
#define ANNOUNCE_LOOKUP 9
#define ANNOUNCE_IOCTL 10
#define ANNOUNCE_DUP_LOOKUP 11
#define ANNOUNCE_DUP_FOUND 12
#define ANNOUNCE_HEARTBEAT 13
#define ANNOUNCE_HEARTBEAT_REPLY 14
#define ANNOUNCE_LAST ANNOUNCE_HEARTBEAT_REPLY

#define ANNOUNCE_TEXT_SIZE 80
#define PEER_ANNOUNCEMENT_SIZE 84
#define SERVICE_ANNOUNCEMENT_SIZE 248
#define ANNOUNCE_IOCTL_SIZE 512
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

/* A decoded PeerAnnouncement; the text is always NUL-terminated. */
typedef struct PeerAnnouncement {
  char nodeid[ANNOUNCE_TEXT_SIZE];
  uint32_t port;
} PeerAnnouncement;

/* A decoded ServiceAnnouncement; every text is NUL-terminated. */
typedef struct ServiceAnnouncement {
  char nodeid[ANNOUNCE_TEXT_SIZE];
  uint32_t port;
  char type[ANNOUNCE_TEXT_SIZE];
  char name[ANNOUNCE_TEXT_SIZE];
  uint32_t serviceport;
} ServiceAnnouncement;

/* Writes the 84-byte payload into `out` (NULL texts count as empty, longer
 * texts are cut to 79 characters). Returns PEER_ANNOUNCEMENT_SIZE. Any
 * thread. */
int32_t peer_announcement_encode(const char* nodeid, uint32_t port, unsigned char* out);

/* Writes the 248-byte payload into `out`, as above. Returns
 * SERVICE_ANNOUNCEMENT_SIZE. Any thread. */
int32_t service_announcement_encode(const char* nodeid, uint32_t port, const char* type, const char* name,
                                    uint32_t serviceport, unsigned char* out);

/* Reads a payload of exactly `size` bytes into *out. Returns 0, or
 * SE_BADPARAM (7) for a NULL argument, another size, or a text field
 * without a NUL in its 80 bytes (then *out is undefined). Reads nothing
 * beyond `size` bytes. Any thread. */
int peer_announcement_decode(const void* data, uint32_t size, PeerAnnouncement* out);
int service_announcement_decode(const void* data, uint32_t size, ServiceAnnouncement* out);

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

#ifdef __cplusplus
}
#endif

#endif
