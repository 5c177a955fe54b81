/*
 * The retrying send every part of the hypervisor uses for its own requests
 * (to components, to itself, to peer wardens and for the client commands).
 */
#ifndef WARDEN_SNDMSG_H
#define WARDEN_SNDMSG_H

#include <stdint.h>

#include "switchyard/context.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

/* Sends the request with MB_SendMessage; while no reply came and retries
 * remain, logs DEBUG, sleeps 1 s and tries again. Returns the reply (any
 * token; the caller's, freed with MB_ReleaseMessage) or NULL with *status
 * the last send status. Any thread. */
MB_Message* sndmsg(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size, int32_t token,
                   int32_t format, const void* data, int64_t timeout, int* status, const char* file, int line);

#endif
