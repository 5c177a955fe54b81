/*
 * The receiving side of a bus context: the accept thread and the receive
 * task that reads one frame from one accepted connection.
 *
 * The accept thread listens (backlog 256), accepts until the context
 * closes, gives each connection a pool of its own and hands it to the
 * worker pool. A receive task reads one frame within 15 s, acknowledges a
 * one-way frame at once, runs the service-change callback for service
 * notices and queues the message; a frame that arrives while the context
 * is closing is dropped. Every accepted connection stays listed in the
 * context's private part until its task has queued or dropped it, so the
 * shutdown can cut every read short and wait for every task: a task that
 * starts after the shutdown began reads nothing and only closes its
 * connection.
 */
#include <apr_thread_pool.h>

#include "context_private.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/frame.h"

namespace switchyard {
namespace {

constexpr apr_interval_time_t kReceiveTimeout = apr_time_from_sec(15);
constexpr apr_interval_time_t kAcceptRetryPause = apr_time_from_msec(10);
constexpr apr_byte_t kReceivePriority = 127;
constexpr int32_t kListenBacklog = 256;

// Lists a new connection; false when the context's receivers are closed.
bool connection_add(MB_Context* context, Connection* connection) {
  MB_ContextPrivate* priv = context->priv;
  std::lock_guard<std::mutex> guard(priv->connlock);
  if (priv->receivers_closed) return false;
  ll_insertbefore(&priv->connections, priv->connections, connection);
  ++priv->outstanding;
  return true;
}

// Takes the connection off the list: from now on the shutdown no longer
// touches its socket, which is the caller's alone.
void connection_detach(MB_Context* context, Connection* connection) {
  std::lock_guard<std::mutex> guard(context->priv->connlock);
  ll_cut(&context->priv->connections, connection);
}

// The task's last touch of the context: the shutdown may free it after.
void task_finished(MB_Context* context) {
  MB_ContextPrivate* priv = context->priv;
  std::lock_guard<std::mutex> guard(priv->connlock);
  --priv->outstanding;
  priv->conndone.notify_all();
}

// Waits (within the socket's own time-out) until the requester closes, as
// the replying side of a connection does before closing.
void await_requester_close(apr_socket_t* socket) {
  char byte = 0;
  apr_size_t len = 1;
  apr_socket_recv(socket, &byte, &len);
}

// Closes a connection that is still listed and frees its pool.
void connection_close(MB_Context* context, Connection* connection, bool wait_for_requester) {
  if (wait_for_requester) await_requester_close(connection->socket);
  connection_detach(context, connection);
  apr_socket_close(connection->socket);
  apr_pool_destroy(connection->pool);
}

void receive_one(MB_Context* context, Connection* connection) {
  {
    std::lock_guard<std::mutex> guard(context->priv->connlock);
    if (context->priv->receivers_closed) {
      // Started after the shutdown began: the connection is only closed.
      ll_cut(&context->priv->connections, connection);
      apr_socket_shutdown(connection->socket, APR_SHUTDOWN_READWRITE);
      apr_socket_close(connection->socket);
      apr_pool_destroy(connection->pool);
      return;
    }
  }

  int status = 0;
  MB_Message* message = recvbuffer(connection->socket, kReceiveTimeout, &status, __FILE__, __LINE__);
  if (!message) {
    if (!context_closing(context)) sys_log_error("Error receiving buffer: %d", status);
    connection_close(context, connection, true);
    return;
  }

  auto* entry = static_cast<QueueEntry*>(sys_calloc(sizeof(QueueEntry)));
  if (!entry) {
    sys_log_error("Error allocating memory for message structure");
    MB_ReleaseMessage(message);
    connection_close(context, connection, true);
    return;
  }
  entry->message = message;

  if (message->kind == MB_KIND_ONEWAY) {
    // The requester learns that the frame arrived, not what became of it.
    MB_Message ack{};
    ack.magic = MB_MAGIC;
    ack.token = message->token;
    ack.kind = message->kind;
    const int sent = sendbuffer(connection->socket, &ack, nullptr, kReceiveTimeout);
    if (sent != 0 && !context_closing(context)) sys_log_warn("Error sending reply %d", sent);
    apr_pool_t* pool = connection->pool;
    await_requester_close(connection->socket);
    connection_detach(context, connection);
    apr_socket_close(connection->socket);
    entry->pool = pool;
  } else {
    entry->pool = connection->pool;
    entry->socket = connection->socket;
    connection_detach(context, connection);
  }

  if (message->token == TK_WARDEN_SERVICEONLINE || message->token == TK_WARDEN_SERVICEOFFLINE) {
    MB_ServiceCallback callback = nullptr;
    void* user = nullptr;
    {
      AprLockGuard queue(context->queuelock);
      callback = context->svcallback;
      user = context->svcallback_user;
    }
    if (callback) callback(user, message);
  }

  if (!queue_append(context, entry, "Error notifying conditional variable (ctx->get)")) {
    // The context is closing: the frame is dropped, its requester sees the
    // connection end.
    if (entry->socket) apr_socket_shutdown(entry->socket, APR_SHUTDOWN_READWRITE);
    MB_ReleaseMessage(entry->message);
    entry_free(entry);
  }
}

void* APR_THREAD_FUNC tcprecvthread(apr_thread_t* /*thread*/, void* data) {
  auto* connection = static_cast<Connection*>(data);
  MB_Context* context = connection->context;
  receive_one(context, connection);
  task_finished(context);
  return nullptr;
}

}  // namespace

void* APR_THREAD_FUNC serverthread(apr_thread_t* /*thread*/, void* data) {
  auto* context = static_cast<MB_Context*>(data);
  MB_ContextPrivate* priv = context->priv;
  const apr_status_t listening = apr_socket_listen(context->listener, kListenBacklog);
  {
    std::lock_guard<std::mutex> guard(priv->connlock);
    priv->listen_done = true;
    priv->conndone.notify_all();
  }
  if (listening != APR_SUCCESS) {
    sys_log_debug("apr_socket_listen returned error code: %d", listening);
    return nullptr;
  }

  while (!context_closing(context)) {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, context->pool) != APR_SUCCESS) {
      sys_log_error("Error creating temporary memory pool for server child thread");
      apr_sleep(kAcceptRetryPause);
      continue;
    }
    apr_socket_t* socket = nullptr;
    apr_status_t rv = apr_socket_accept(&socket, context->listener, pool);
    if (rv != APR_SUCCESS) {
      apr_pool_destroy(pool);
      if (context_closing(context)) break;
      sys_log_error("Error accepting connection %d", rv);
      // Out of descriptors or the like: do not spin.
      apr_sleep(kAcceptRetryPause);
      continue;
    }
    auto* connection = static_cast<Connection*>(apr_pcalloc(pool, sizeof(Connection)));
    if (!connection) {
      sys_log_error("Error allocating socket information");
      apr_pool_destroy(pool);
      continue;
    }
    connection->context = context;
    connection->socket = socket;
    connection->pool = pool;
    if (!connection_add(context, connection)) {
      apr_pool_destroy(pool);
      break;
    }
    rv = apr_thread_pool_push(context->workers, tcprecvthread, connection, kReceivePriority, context);
    if (rv != APR_SUCCESS) {
      sys_log_error("Error creating child thread (%d)", rv);
      connection_close(context, connection, false);
      task_finished(context);
    }
  }
  return nullptr;
}

void receivers_stop(MB_Context* context) {
  MB_ContextPrivate* priv = context->priv;
  std::unique_lock<std::mutex> guard(priv->connlock);
  priv->receivers_closed = true;
  // Every read in progress ends at once; tasks not yet started read nothing.
  for (Connection* connection : kitbag::ll_items<Connection>(priv->connections)) {
    apr_socket_shutdown(connection->socket, APR_SHUTDOWN_READWRITE);
  }
  priv->conndone.wait(guard, [priv] { return priv->outstanding == 0; });
}

}  // namespace switchyard
