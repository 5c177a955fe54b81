/*
 * Sending: one TCP connection per exchange, carrying one request frame and
 * one reply frame. Connecting and writing the request share one deadline;
 * the reply gets a fresh time-out of the same length (0: nothing waits but
 * the connect; negative: no limit). Each exchange has its own pool, socket
 * and record, so sends never wait for each other; the only shared state is
 * the outgoing-connection list of a live context, which lets the context's
 * shutdown end the exchange at once. Every failure leaves nothing behind
 * and reports the status of the failing step (send_internal.h).
 */
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include <cstring>
#include <memory>

#include "context_internal.h"
#include "deadline.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "send_internal.h"
#include "switchyard/frame.h"
#include "switchyard/tokens.h"

namespace {

using switchyard::Deadline;

int timeout_ms(int64_t timeout) { return static_cast<int>(timeout / 1000); }

const char* record_name(const MB_Service* service) { return service->name ? service->name : ""; }

// The connection of one exchange: closed the requester's way when the
// exchange ends. When a shutdown of the context that tracked it has taken
// it off the list (and aborted it), it is left to the exchange's pool,
// whose cleanup closes it exactly once.
class Connection {
 public:
  Connection(MB_Context* context, apr_socket_t* socket) : context_(context), socket_(socket) {}
  ~Connection() {
    if (!socket_) return;
    if (tracked_ && !switchyard::context_untrack_outgoing(context_, socket_)) return;
    graceful_close_sock(socket_, 0);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 0 when tracked or when the context is not live (then untracked), else
  // the tracking failure.
  int track() {
    if (!context_) return 0;
    const int rs = switchyard::context_track_outgoing(context_, socket_);
    if (rs == 0) tracked_ = true;
    return rs == SE_MB_NOTINIT ? 0 : rs;
  }

 private:
  MB_Context* context_;
  apr_socket_t* socket_;
  bool tracked_ = false;
};

int fail(int* status, int code) {
  *status = code;
  return code;
}

}  // namespace

namespace switchyard {

const char* connect_address(const char* address) {
  if (!address || !*address || std::strcmp(address, "::1") == 0) return "127.0.0.1";
  return address;
}

MB_Message* tcpsendmsg(MB_Context* context, const MB_Service* service, int32_t size, int32_t token, int32_t format,
                       const void* data, int64_t timeout, bool oneway, int* status, const char* file, int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  if (library_init() != 0) return fail(status, SE_MB_NOTINIT), nullptr;
  if (!service || size < 0 || (size > 0 && !data)) return fail(status, SE_BADPARAM), nullptr;

  kitbag::PoolPtr pool = kitbag::make_subpool(library_pool());
  if (!pool) {
    sys_log_error("Error creating memory pool for context");
    return fail(status, SE_APR_MEMPOOL), nullptr;
  }
  apr_socket_t* socket = nullptr;
  apr_status_t rv = apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool.get());
  if (rv != APR_SUCCESS) {
    sys_log_error("Error creating tcp socket (%d)", rv);
    return fail(status, SE_APR_SOCKCREATE), nullptr;
  }
  // Declared after the pool, so the connection closes before the pool goes.
  Connection connection(context, socket);
  if (connection.track() != 0) {
    sys_log_error("Error allocating memory for connection list");
    return fail(status, SE_MEMORY), nullptr;
  }

  if ((rv = apr_socket_opt_set(socket, APR_SO_LINGER, 1)) != APR_SUCCESS) {
    sys_log_error("Error setting socket option: APR_SO_LINGER (%d)", rv);
    return fail(status, SE_APR_SOCKOPTION), nullptr;
  }
  if ((rv = apr_socket_opt_set(socket, APR_SO_REUSEADDR, 1)) != APR_SUCCESS) {
    sys_log_error("Error setting socket option: APR_SO_REUSEADDR (%d)", rv);
    return fail(status, SE_APR_SOCKOPTION), nullptr;
  }

  // A port outside 1-65535 would be cut to 16 bits and reach another port.
  apr_sockaddr_t* target = nullptr;
  rv = service->port > 0 && service->port <= 65535
           ? apr_sockaddr_info_get(&target, connect_address(service->address), APR_INET,
                                   static_cast<apr_port_t>(service->port), 0, pool.get())
           : APR_EINVAL;
  if (rv != APR_SUCCESS || !target) {
    sys_log_warn("Error in GetHostByName: %d", rv);
    return fail(status, SE_APR_ADDRINFO), nullptr;
  }

  MB_Message request{};
  request.magic = MB_MAGIC;
  request.size = size;
  request.token = token;
  request.format = format;
  request.data = size > 0 ? static_cast<char*>(const_cast<void*>(data)) : nullptr;
  request.kind = oneway ? MB_KIND_ONEWAY : MB_KIND_REQUEST;

  const Deadline deadline(timeout);
  auto timed_out = [&] {
    sys_log_warn("Timeout during send operation. service: [%s] token: [%s] timeout: [%d ms]", record_name(service),
                 MB_GetTokenName(token), timeout_ms(timeout));
    return fail(status, SE_TIMEOUT);
  };

  if (deadline.passed()) return timed_out(), nullptr;
  // Connecting may take the whole time-out; 0 and no limit both block as
  // the system lets the connect take.
  apr_socket_timeout_set(socket, timeout > 0 ? timeout : -1);
  rv = apr_socket_connect(socket, target);
  if (rv != APR_SUCCESS) {
    char host[64] = "";
    apr_sockaddr_ip_getbuf(host, sizeof host, target);
    char text[256] = "";
    apr_strerror(rv, text, sizeof text);
    sys_log_warn("Could not connect to %s:%d (apr error: %d-%s)", host, service->port, rv, text);
    return fail(status, SE_MB_CONNECT), nullptr;
  }

  if (deadline.passed()) return timed_out(), nullptr;
  int64_t left = timeout;
  if (timeout > 0) left = deadline.left() > 0 ? deadline.left() : 1;
  if (const int rs = sendbuffer(socket, &request, service->name, left); rs != 0) {
    sys_log_error("Error sending message (%d)", rs);
    return fail(status, SE_MB_SNDMSG), nullptr;
  }

  int rs = 0;
  MB_Message* reply = recvbuffer(socket, timeout, &rs, file, line);
  if (!reply) {
    if (rs == SE_TIMEOUT) {
      sys_log_warn("Timed-out while waiting message response. service: [%s] token: [%s] timeout: [%d ms]",
                   record_name(service), MB_GetTokenName(token), timeout_ms(timeout));
    }
    return fail(status, rs), nullptr;
  }
  return reply;
}

}  // namespace switchyard

extern "C" MB_Message* MB_SendMessage(MB_Context* context, const MB_Service* service, int32_t size, int32_t token,
                                      int32_t format, const void* data, int64_t timeout, int* status, const char* file,
                                      int line) {
  return switchyard::tcpsendmsg(context, service, size, token, format, data, timeout, false, status, file, line);
}

extern "C" int MB_SendOneWayMessage(MB_Context* context, const MB_Service* service, int32_t size, int32_t token,
                                    int32_t format, const void* data, int64_t timeout, int* status, const char* file,
                                    int line) {
  int rs = 0;
  MB_ReleaseMessage(
      switchyard::tcpsendmsg(context, service, size, token, format, data, timeout, true, &rs, file, line));
  if (status) *status = rs;
  return rs;
}
