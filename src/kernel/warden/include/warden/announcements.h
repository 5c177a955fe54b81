/*
 * The announcements the wardens of a store multicast to each other: their
 * codes (the code of the mc_msg), their two payloads, and the type of the
 * function that multicasts one. Other wardens, and the tests that play one,
 * speak exactly this.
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
#ifndef WARDEN_ANNOUNCEMENTS_H
#define WARDEN_ANNOUNCEMENTS_H

#include <stdint.h>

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

struct WardenState;

/* Multicasts one announcement of the state's warden: `what` is the
 * ServiceEntry of ANNOUNCE_SERVICE, the EventSubscription of
 * ANNOUNCE_SUBSCRIPTION (called under its table's lock), the service name
 * of ANNOUNCE_LOOKUP and NULL otherwise. */
typedef void (*warden_announce_fn)(struct WardenState* state, int type, const void* what);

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

#endif
