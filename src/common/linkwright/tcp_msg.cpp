/*
 * The one-shot TCP exchange: a fresh IPv4 connection per call, the whole
 * request sent, the sending side shut down, the answer read until the peer
 * closes or more than TCP_MSG_MAXANSWER bytes have arrived. A receive that
 * fails or times out before the peer closed is an error (the answer would
 * be incomplete), reported by status with nothing handed back. The socket
 * and the working pool never outlive the call.
 */
#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_pools.h>

#include <memory>

#include "frame.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "linkwright/tcp_msg.h"

namespace {

constexpr apr_size_t kChunk = 512;

struct SocketCloser {
  void operator()(apr_socket_t* sock) const { apr_socket_close(sock); }
};


char* failed(int code, int* status, int32_t* size) {
  if (status) *status = code;
  if (size) *size = 0;
  return nullptr;
}

}  // namespace

extern "C" char* tcp_sendmsg(const char* address, apr_port_t port, const char* data, int32_t* size,
                             int32_t timeout_ms, int* status) {
  if (status) *status = SE_SUCCESS;
  if (!size) return failed(SE_BADPTR, status, size);
  if (!address || *size < 0) return failed(SE_BADPARAM, status, size);
  if (!data && *size > 0) return failed(SE_BADPTR, status, size);

  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) return failed(SE_APR_MEMPOOL, status, size);

  apr_socket_t* raw_sock = nullptr;
  if (apr_socket_create(&raw_sock, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool.get()) != APR_SUCCESS) {
    return failed(SE_APR_SOCKCREATE, status, size);
  }
  std::unique_ptr<apr_socket_t, SocketCloser> sock(raw_sock);
  if (apr_socket_opt_set(sock.get(), APR_SO_LINGER, 1) != APR_SUCCESS) {
    return failed(SE_APR_SOCKOPT, status, size);
  }
  apr_sockaddr_t* peer = nullptr;
  if (apr_sockaddr_info_get(&peer, address, APR_INET, port, 0, pool.get()) != APR_SUCCESS) {
    return failed(SE_APR_ADDRINFO, status, size);
  }
  // Set before connecting, so that the connect is bounded too.
  if (timeout_ms != -1) apr_socket_timeout_set(sock.get(), static_cast<apr_interval_time_t>(timeout_ms) * 1000);
  if (apr_socket_connect(sock.get(), peer) != APR_SUCCESS) return failed(SE_APR_CONNECT, status, size);

  apr_size_t left = static_cast<apr_size_t>(*size);
  const char* next = data;
  while (left > 0) {
    apr_size_t chunk = left;
    const apr_status_t rv = apr_socket_send(sock.get(), next, &chunk);
    if (rv != APR_SUCCESS && chunk == 0) return failed(SE_APR_SENDBUFFER, status, size);
    next += chunk;
    left -= chunk;
  }
  apr_socket_shutdown(sock.get(), APR_SHUTDOWN_WRITE);

  kitbag::TrackedPtr<char> answer = kitbag::adopt_tracked<char>(nullptr);
  apr_size_t received = 0;
  apr_size_t capacity = 0;
  while (received <= TCP_MSG_MAXANSWER) {
    if (capacity - received < kChunk) {
      const apr_size_t grown = capacity == 0 ? 4 * kChunk : capacity * 2;
      if (!answer) {
        answer = kitbag::adopt_tracked(static_cast<char*>(sys_calloc(grown)));
        if (!answer) return failed(SE_MEMORY, status, size);
      } else {
        auto* bigger = static_cast<char*>(sys_realloc(answer.get(), grown));
        // A failed resize has already taken the old block off the books.
        answer.release();
        if (!bigger) return failed(SE_MEMORY, status, size);
        answer.reset(bigger);
      }
      capacity = grown;
    }
    apr_size_t chunk = kChunk;
    const apr_status_t rv = apr_socket_recv(sock.get(), answer.get() + received, &chunk);
    received += chunk;
    if (rv == APR_SUCCESS) continue;
    if (APR_STATUS_IS_EOF(rv)) break;
    return failed(APR_STATUS_IS_TIMEUP(rv) || APR_STATUS_IS_EAGAIN(rv) ? SE_TIMEOUT : SE_APR_RECVBUFFER, status,
                  size);
  }
  sock.reset();
  if (received == 0) {
    *size = 0;
    return nullptr;
  }
  auto* exact = static_cast<char*>(sys_realloc(answer.get(), received));
  if (!exact) {
    answer.release();
    return failed(SE_MEMORY, status, size);
  }
  answer.release();
  *size = static_cast<int32_t>(received);
  return exact;
}
