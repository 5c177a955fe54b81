/*
 * Internal: the one sender behind MB_SendMessage, MB_SendOneWayMessage and
 * the event publisher.
 */
#ifndef SWITCHYARD_SEND_INTERNAL_H
#define SWITCHYARD_SEND_INTERNAL_H

#include <stdint.h>

#include "switchyard/context.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

namespace switchyard {

// Opens a connection to the service, writes one request frame (kind
// MB_KIND_ONEWAY when `oneway`, else MB_KIND_REQUEST) named after the
// record and reads one reply frame. Returns the reply (the caller's, freed
// with MB_ReleaseMessage) and *status 0, or NULL and *status (status may be
// NULL):
//   SE_MB_NOTINIT (2006)   the library state cannot be made
//   SE_BADPARAM (7)        NULL service, negative size, size above 0 without data
//   SE_APR_MEMPOOL (100000), SE_APR_SOCKCREATE (100013),
//   SE_APR_SOCKOPTION (100017), SE_MEMORY (3)   resources
//   SE_APR_ADDRINFO (100018) the address does not resolve or the port is
//                          outside 1-65535
//   SE_TIMEOUT (4)         the deadline passed before connecting or sending,
//                          or no reply within the time-out
//   SE_MB_CONNECT (2005)   the connection was refused or not made in time
//   SE_MB_SNDMSG (2003)    the request frame could not be written
//   2015-2018, 100018      the reply frame could not be read (frame.h)
// A live `context` tracks the connection so that its shutdown aborts the
// exchange. Any thread.
MB_Message* tcpsendmsg(MB_Context* context, const MB_Service* service, int32_t size, int32_t token, int32_t format,
                       const void* data, int64_t timeout, bool oneway, int* status, const char* file, int line);

// The address a record's text connects to: bus sockets are IPv4, so the
// default "::1" of a record made without address means this machine's IPv4
// loopback.
const char* connect_address(const char* address);

}  // namespace switchyard

#endif
