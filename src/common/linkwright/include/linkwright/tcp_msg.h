/*
 * The one-shot TCP exchange: connect, send a request, close the sending
 * side, read the answer until the peer closes.
 */
#ifndef LINKWRIGHT_TCP_MSG_H
#define LINKWRIGHT_TCP_MSG_H

#include <apr_network_io.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most answer bytes read: reading stops once more than this many arrived. */
#define TCP_MSG_MAXANSWER 32767

/* Connects to `address`:`port` (IPv4), sends the *size bytes of `data`,
 * shuts the sending side down and reads the answer in chunks of up to 512
 * bytes until the peer closes or more than 32767 bytes have arrived (the
 * answer is then cut there, still with status 0). `timeout_ms` other than
 * -1 bounds the connect and each send and receive (milliseconds).
 * Returns the answer bytes (a tracked block of exactly *size bytes, not
 * NUL-terminated, owned by the caller, freed with sys_free), or NULL when
 * the peer answered nothing or on failure; *size is the byte count read
 * (0 with NULL). *status (when `status` is not NULL) is 0, or:
 *   SE_BADPTR (5) for a NULL size or NULL data with bytes to send;
 *   SE_BADPARAM (7) for a NULL address or a negative size;
 *   SE_MEMORY (3) when no memory is left;
 *   SE_TIMEOUT (4) when the answer did not end within the timeout;
 *   SE_APR_RECVBUFFER (100021) when a receive failed before the peer closed;
 *   SE_APR_MEMPOOL (100000), SE_APR_SOCKCREATE (100013),
 *   SE_APR_SOCKOPT (100022), SE_APR_ADDRINFO (100018),
 *   SE_APR_CONNECT (100019), SE_APR_SENDBUFFER (100020) when a platform
 *   step fails.
 * On every failure NULL is returned and nothing is left to free.
 * Any thread. */
char* tcp_sendmsg(const char* address, apr_port_t port, const char* data, int32_t* size, int32_t timeout_ms,
                  int* status);

#ifdef __cplusplus
}
#endif

#endif
