/*
 * Request handling of the node service: the message loop that takes every
 * request to the bus service "Hypervisor", the worker-pool task that runs
 * one request, the one dispatch table from token to handler, and the
 * service directory lookups. A token without a row in the table is
 * answered TK_SYS_NAK.
 */
#ifndef WARDEN_REQUESTS_H
#define WARDEN_REQUESTS_H

#include <apr_thread_pool.h>
#include <stdint.h>

#include "switchyard/message.h"
#include "warden_state.h"

/* A handler replies to (and so releases) the message itself. */
typedef void (*warden_request_fn)(WardenState* state, MB_Message* message);

/* One row of the dispatch table. */
typedef struct WardenRequestHandler {
  int32_t token;
  warden_request_fn handle;
} WardenRequestHandler;

/* The handler of a token, or NULL when the hypervisor does not serve it.
 * Any thread. */
warden_request_fn warden_request_handler(int32_t token);

/* Replies on the request's connection with the token, format and data
 * (the data stays the caller's) and releases the message. Returns the
 * reply status (0 when sent). Any thread, once per message. */
int warden_reply(WardenState* state, MB_Message* message, int32_t token, int32_t format, const void* data,
                 int32_t size);
/* warden_reply with TK_SYS_ACK / TK_SYS_NAK and no data. */
int warden_ack(WardenState* state, MB_Message* message);
int warden_nak(WardenState* state, MB_Message* message);

/* Runs one request through the dispatch table (TK_SYS_NAK when no row
 * serves its token). Any worker thread; takes the locks it needs. */
void warden_dispatch(WardenState* state, MB_Message* message);

/* The message loop's thread body (user pointer the WardenState): ends on
 * TK_CMP_TERM_NOW (exit status 0), TK_WARDEN_RESTART or
 * TK_WARDEN_GLOBALRESTART (200), or when the bus context shuts down; then
 * raises the leave flag and wakes the main thread. */
void* APR_THREAD_FUNC messagesloop(apr_thread_t* thread, void* usrptr);

/* The worker-pool task of one request (argument: the task record). */
void* APR_THREAD_FUNC handlemsg(apr_thread_t* thread, void* task);

/* The reply text of a service location: address, NUL, port in decimal,
 * NUL, in `buffer`; returns the length counting the final NUL. */
int32_t warden_location_text(char* buffer, size_t size, const char* address, int32_t port);

#endif
