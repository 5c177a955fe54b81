/*
 * The bus frame: one message on one TCP connection.
 *
 * Layout (every integer little-endian):
 *   offset 0       4  magic 0x21021328
 *          4       4  payload size S (signed)
 *          8       4  token
 *         12       4  format
 *         16       4  name length N (signed; 0 when the frame names no service)
 *         20       N  service name, without terminator
 *         20+N     S  payload, every byte through mb_payload_map (payload_map.h)
 *         20+N+S   4  kind
 *         24+N+S   4  checksum
 * The checksum is the CRC-32 (reflected polynomial 0xEDB88320, start value
 * 0xFFFFFFFF, no final inversion) of the 16 header bytes as sent followed by
 * the S payload bytes before mapping.
 *
 * Time-outs are microseconds: a positive value is a deadline (now plus the
 * value) shared by every step of the frame, before each socket operation
 * the socket's own time-out is set to the time left; 0 makes every socket
 * operation non-blocking, so it fails at once when it cannot complete; a
 * negative value means no limit.
 *
 * One connection carries one request and one reply; the functions below
 * may be called from any thread, one thread per socket at a time.
 */
#ifndef SWITCHYARD_FRAME_H
#define SWITCHYARD_FRAME_H

#include <apr_network_io.h>
#include <apr_time.h>
#include <stdint.h>

#include "switchyard/message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest service name a receiver accepts in a frame. */
#define MB_FRAME_NAME_MAX 1024

/* The checksum of the message's header fields and plain payload, as the
 * frame's trailer carries it. A message with size > 0 and no data counts
 * as having no payload. */
uint32_t getmsgcrc(const MB_Message* message);

/*
 * Writes one frame of the message, naming the service `name` (NULL or ""
 * names none), and stores the checksum in message->checksum. The header is
 * sent as the message holds it (the caller sets magic, size, token, format
 * and kind). The payload is mapped 1400 bytes at a time into a buffer of
 * its own; the message's data is never changed.
 * Returns 0, or
 *   SE_TIMEOUT (4)         the deadline passed or the socket timed out
 *   SE_MB_SENDHEADER (2012) header, name length or name not sent completely
 *   SE_MB_SENDBODY (2013)   payload not sent completely
 *   SE_MB_SENDTRAILER (2014) trailer not sent completely
 *   SE_BADPARAM (7)        NULL socket or message, negative size, or size
 *                          above 0 with NULL data (nothing is sent)
 */
int sendbuffer(apr_socket_t* socket, MB_Message* message, const char* name, apr_interval_time_t timeout);

/*
 * Reads one frame and returns it as a new message, allocated with the
 * tracked allocator under the caller's file and line; the caller frees it
 * with MB_ReleaseMessage. The sender text is the host name the socket layer
 * keeps for the remote end or else the remote end's IP address text
 * ("127.0.0.1" when neither can be had); it lives inside the record.
 * The payload buffer grows as bytes arrive, so a header cannot make the
 * process allocate more than the peer actually sends.
 * On failure returns NULL, leaves nothing allocated and sets *status (when
 * status is not NULL); on success *status is 0:
 *   SE_MEMORY (3)          no memory for the record
 *   SE_TIMEOUT (4)         the deadline passed or the socket timed out
 *   SE_MB_RECEIVE (2015)   socket error or end of stream while reading (also
 *                          a non-blocking read with nothing waiting)
 *   SE_MB_RCVHDR (2016)    wrong magic; name length negative or above
 *                          MB_FRAME_NAME_MAX; no memory for the name
 *   SE_MB_RCVBODY (2017)   negative payload size; no memory for the payload
 *   SE_MB_RCVTRAILER (2018) checksum mismatch
 *   SE_APR_ADDRINFO (100018) the remote address cannot be read
 *   SE_BADPARAM (7)        NULL socket
 */
MB_Message* recvbuffer(apr_socket_t* socket, apr_interval_time_t timeout, int* status, const char* file, int line);

/*
 * Closes a connection. With wait 0 (the side that sent the request and has
 * its reply) the sending direction is shut down and the socket closed; with
 * wait non-zero (the side that sent the reply or acknowledgement) one byte
 * is read first, which waits until the requester has closed or the
 * socket's own time-out passes, so the requester always closes first.
 * The socket is closed in every case; NULL is ignored.
 */
void graceful_close_sock(apr_socket_t* socket, int wait);

#ifdef __cplusplus
}
#endif

#endif
