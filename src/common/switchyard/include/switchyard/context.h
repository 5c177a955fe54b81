/*
 * The bus context MB_Context: a process's listening endpoint, its accept
 * thread (which, with a getter that has nothing to take, reads the frames
 * of the accepted connections as they arrive: receive.cpp) and its two
 * receive queues, priority (tokens whose top nibble
 * is 0xF) and normal. The library keeps the list of live contexts so that
 * every call can check the context it is given. Locks are taken in the
 * order: the library's context list, a context's queue lock, its getter
 * lock.
 */
#ifndef SWITCHYARD_CONTEXT_H
#define SWITCHYARD_CONTEXT_H

#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_pool.h>
#include <apr_thread_proc.h>
#include <stdint.h>

#include "kitbag/sys_list.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MB_ContextPrivate;

#define MB_CTX_UP 0x0001
#define MB_CTX_CLOSING 0x0002

/* MB_GetQueueStatus bits. */
#define MB_QUEUE_PRIORITY_BIT 0x04000000
#define MB_QUEUE_NORMAL_BIT 0x08000000

/* Run for service notices before they are queued. */
typedef void (*MB_ServiceCallback)(void* user, MB_Message* message);

struct MB_Context {
  ll_node links; /* previous and next live context */
  apr_pool_t* pool;
  uint16_t flags; /* MB_CTX_UP, MB_CTX_CLOSING */
  char* name;
  apr_socket_t* listener; /* NULL once closed */
  apr_sockaddr_t* bound;
  apr_thread_t* accept_thread;
  apr_thread_pool_t* workers; /* NULL: no thread waits for one connection's frame */
  apr_thread_cond_t* getcond; /* "ctx->get" */
  apr_thread_mutex_t* getlock;
  int32_t getters; /* threads inside MB_GetMessage */
  ll_node* queues[2]; /* 0 priority, 1 normal */
  apr_thread_mutex_t* queuelock;
  int32_t queued;
  int32_t queued_per[2];
  int32_t replying; /* replies and peeks in progress, under the library lock */
  ll_node* outgoing; /* sockets of sends made through this context */
  apr_thread_mutex_t* outgoinglock;
  int32_t hypervisor_pid; /* WARDENPID; 0 when unknown */
  int32_t port;
  MB_ServiceCallback svcallback;
  void* svcallback_user;
  struct MB_ContextPrivate* priv; /* the library's own bookkeeping (receive tasks, watch thread) */
};

/* Creates, binds and starts a context on the service's address and port;
 * NULL with *status on failure. Released with MB_Finalize. */
MB_Context* MB_Initialize(const MB_Service* service, const char* name, int* status, const char* file, int line);
/* Stops the listener, wakes the getters, waits for replies and peeks in
 * progress, closes connections, drops untaken messages. 0 or SE_BADPARAM. */
int MB_Shutdown(MB_Context* context);
/* Removes the context from the live list, shuts it down and frees it. 0, or
 * SE_BADPARAM when it is not live. */
int MB_Finalize(MB_Context* context);
/* Finalises every live context: 0, or SE_MB_NOTINIT at the first failure. */
int MB_FinalizeAll(void);
/* Blocks for the next untaken message with a token in [lowest, highest]
 * (0: no bound), marks it taken and returns it; it stays queued until it is
 * replied to. NULL when the context is not live, closes or waiting fails. */
MB_Message* MB_GetMessage(MB_Context* context, int32_t lowest, int32_t highest, const char* file, int line);
/* A copy (the caller's) of the first untaken message in range, or NULL. */
MB_Message* MB_PeekMessage(MB_Context* context, int32_t lowest, int32_t highest, const char* file, int line);
/* Replies on the message's connection, closes it, removes the message from
 * its queue and frees it when `release` is non-zero (the reply data stays
 * the caller's, unless it is the message's own data, which goes with the
 * message). 0 or the send status (0 for a message without connection),
 * SE_MB_NOTINIT for a context that is not live or is closing (the message
 * then stays the caller's, to be freed with MB_ReleaseMessage), SE_BADPARAM,
 * or SE_MB_ERR when the message is not queued in this context. Any thread. */
int MB_ReplyMessageEx(MB_Context* context, MB_Message* message, int32_t size, int32_t format, const void* data,
                      int release);
int MB_ReplyMessage(MB_Context* context, MB_Message* message, int32_t size, int32_t format, const void* data);
/* MB_ReplyMessage that consumes the message whatever happens. When the
 * reply is refused (SE_MB_NOTINIT, SE_BADPARAM, SE_MB_ERR) the message is
 * freed too, but only once it is out of every queue entry: an entry of a
 * listed context that still holds it (bad arguments on a live context, a
 * context that is closing, another context than its own) is ended with its
 * connection, closed without a reply. For repliers that have nothing else
 * to do with a message, such as one whose context is shutting down.
 * Returns what MB_ReplyMessage returned. Any thread. */
int MB_ReplyAndRelease(MB_Context* context, MB_Message* message, int32_t size, int32_t format, const void* data);
/* MB_QUEUE_PRIORITY_BIT | MB_QUEUE_NORMAL_BIT for the non-empty queues. */
int32_t MB_GetQueueStatus(MB_Context* context);
/* Entries of queue 0 or 1 (taken ones included); -1 when not live. */
int32_t MB_GetQueueWaitingSize(MB_Context* context, int queue);
void setsvcallback(MB_Context* context, MB_ServiceCallback callback, void* user);
/* The context when it is live, else NULL. */
MB_Context* getctx(MB_Context* context);
/* 0 when live, up and not closing; else SE_MB_ERR. */
int isvalidctx(MB_Context* context);

#ifdef __cplusplus
}
#endif

#endif
