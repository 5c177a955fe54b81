/*
 * Multicast messages: the message record, its datagram and sending it to a
 * group.
 *
 * A message is a code, two integer arguments and up to 512 data bytes. On
 * the wire it is one IPv4 UDP datagram of 28 + L bytes for L data bytes:
 *   offset 0   signature 0x72312226  (4 bytes, big-endian)
 *   offset 4   code                  (4 bytes, big-endian)
 *   offset 8   first argument        (4 bytes, big-endian)
 *   offset 12  second argument       (4 bytes, big-endian)
 *   offset 16  data length L         (4 bytes, big-endian)
 *   offset 20  L data bytes
 *   offset 20+L the CRC-32 (sys_calccrc, start 0xFFFFFFFF, no final
 *              inversion) of the 20 header bytes as sent and the data, as
 *              8 lower-case hexadecimal digits ("%08x"), no terminator.
 * The integers of the record itself are in host order.
 */
#ifndef LINKWRIGHT_MC_MSG_H
#define LINKWRIGHT_MC_MSG_H

#include <apr_network_io.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MC_MSG_SIGNATURE 0x72312226u
#define MC_MSG_MAXDATA 512
#define MC_MSG_HEADERSIZE 20
#define MC_MSG_TRAILERSIZE 8

/* The message record; integers in host order. */
typedef struct mc_msg {
  uint32_t signature; /* MC_MSG_SIGNATURE while the record is valid */
  int32_t code;
  int32_t arg1;
  int32_t arg2;
  uint32_t length; /* data bytes used, 0 to MC_MSG_MAXDATA */
  char data[MC_MSG_MAXDATA];
} mc_msg;

typedef struct mc_srv mc_srv;

/* A zeroed record (a tracked block booked to `file` and `line`) with the
 * signature, the code, both arguments and a copy of `length` bytes of
 * `data`. A length above 512 is cut to 512, a negative one counts as 0; a
 * NULL `data` leaves the data bytes zero (the length is kept).
 * Returns the record, owned by the caller and given back with mc_release;
 * NULL when no memory is left ("internal memory error: %d" is logged).
 * Any thread. */
mc_msg* mc_alloc(int32_t code, int32_t arg1, int32_t arg2, int32_t length, const void* data, const char* file,
                 int line);

/* Releases a record made by mc_alloc and sets *message to NULL. A NULL
 * pointer, a NULL record or a record without a valid signature logs
 * "invalid instance or signature (mc_release <file> at <line>)" and changes
 * nothing. Any thread, one call per record. */
void mc_release(mc_msg** message);

/* Sends the message as one datagram to `group`:`port`.
 * `timeout_ms` other than -1 is set on the socket first (milliseconds).
 * With `server` given its socket is used (the server's receiving thread
 * then sees the same timeout, and unicast replies to the datagram reach the
 * server's callback); otherwise a socket of its own is made and closed.
 * A record length above 512 is sent as 512 data bytes.
 * Returns 0 when the whole datagram was handed to the network;
 *   SE_BADPTR (5) for a NULL message, a wrong message signature, or a
 *     server that is not valid (stopped or freed);
 *   SE_BADPARAM (7) for a NULL group or one whose leading number is not in
 *     224..239;
 *   SE_APR_MEMPOOL (100000), SE_APR_SOCKCREATE (100013),
 *   SE_APR_SOCKOPT (100022), SE_APR_ADDRINFO (100018),
 *   SE_APR_MEMORY (100023) when a platform step fails;
 *   SE_APR_SENDBUFFER (100020) when the datagram was not sent whole.
 * Failures are logged at ERROR under "mc_sendto" (a failed send is not).
 * Any thread; the message stays the caller's. */
int mc_sendto2(const char* group, apr_port_t port, const mc_msg* message, int32_t timeout_ms, mc_srv* server);

#ifdef __cplusplus
}
#endif

#endif
