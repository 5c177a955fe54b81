/*
 * The multicast server. mc_createsrv joins a UDP socket to the group and
 * starts the receiving thread `mcthread`, which is the socket's only
 * reader: it checks each datagram (size, signature, CRC trailer), drops bad
 * ones without a word, hands good ones to the callback and sends the
 * callback's reply back to the sender on the same socket. mc_freesrv stops
 * the thread by setting its stop flag and shutting the socket down (the
 * thread polls with a bounded wait, so it sees the flag within 200 ms even
 * when nothing wakes it), joins it and only then closes the socket and frees
 * the server, so the thread never touches a closed socket.
 */
#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "frame.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "linkwright/mc_srv.h"

namespace {

constexpr const char* kCreateFn = "mc_createsrv";
constexpr const char* kThreadFn = "mcthread";
constexpr apr_interval_time_t kSlowCallback = apr_time_from_msec(500);
// Pause after a receive failure that is not a timeout, so that a socket in a
// lasting error state does not spin the thread.
constexpr apr_interval_time_t kFailurePause = apr_time_from_msec(10);
// Longest wait for a datagram before the thread looks at its stop flag again.
constexpr int kReceivePoll = 200;

const char* status_text(apr_status_t rv, char* buffer, apr_size_t size) {
  return apr_strerror(rv, buffer, size);
}

// Frames the reply and sends it to the sender of the datagram being served.
void send_reply(apr_socket_t* sock, apr_sockaddr_t* to, const mc_msg& reply, apr_pool_t* pool) {
  using namespace linkwright;
  const std::size_t capacity = std::min<std::size_t>(reply.length, kMaxData) + 540;
  auto* buffer = static_cast<char*>(apr_palloc(pool, capacity));
  if (!buffer) {
    sys_log_as(SYS_LOG_ERROR, kThreadFn, "internal memory error %d", static_cast<int>(capacity));
    return;
  }
  const std::size_t total = frame_encode(reply, std::span<char>(buffer, capacity));
  apr_size_t sent = total;
  const apr_status_t rv = apr_socket_sendto(sock, to, 0, buffer, &sent);
  if (rv != APR_SUCCESS) {
    char text[256];
    sys_log_as(SYS_LOG_ERROR, kThreadFn, "error sending reply message (%d): %s", rv,
           status_text(rv, text, sizeof text));
  } else if (sent != total) {
    sys_log_as(SYS_LOG_ERROR, kThreadFn, "could send only %d of %d bytes on UDP message", static_cast<int>(sent),
           static_cast<int>(total));
  }
}

// Receives and serves one datagram. Returns false when the thread must end.
bool serve_one(mc_srv* srv, apr_socket_t* sock, apr_pool_t* parent) {
  using namespace linkwright;
  kitbag::PoolPtr pool = kitbag::make_subpool(parent);
  if (!pool) {
    sys_log_as(SYS_LOG_ERROR, kThreadFn, "error creating memory pool");
    return false;
  }

  // Wait with a bounded poll and read without blocking on the raw socket.
  // The socket is shared with mc_sendto2, which may leave a send time-out on
  // it; APR's own receive would then loop without end once the socket has
  // been shut down, so the thread could never see its stop flag.
  apr_os_sock_t fd = -1;
  if (apr_os_sock_get(&fd, sock) != APR_SUCCESS || fd < 0) return false;
  pollfd waiter{fd, POLLIN, 0};
  const int ready = ::poll(&waiter, 1, kReceivePoll);
  if (ready <= 0) {
    if (ready < 0 && errno != EINTR && !srv->stop.load()) apr_sleep(kFailurePause);
    return true;
  }
  if (srv->stop.load()) return false;

  char buffer[kReceiveBuffer];
  sockaddr_in source{};
  socklen_t source_len = sizeof source;
  const ssize_t got =
      ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &source_len);
  if (got <= 0 || source.sin_family != AF_INET) {
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !srv->stop.load()) {
      apr_sleep(kFailurePause);
    }
    return true;
  }
  const auto received = static_cast<apr_size_t>(got);

  char source_ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &source.sin_addr, source_ip, sizeof source_ip);
  apr_sockaddr_t* from = nullptr;
  if (apr_sockaddr_info_get(&from, source_ip, APR_INET, ntohs(source.sin_port), 0, pool.get()) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kThreadFn, "Error in apr_sockaddr_info_get");
    return true;
  }

  mc_msg msg;
  if (frame_decode(std::span<const char>(buffer, received), msg) != FrameCheck::ok) return true;

  char* sender = nullptr;
  if (apr_sockaddr_ip_get(&sender, from) != APR_SUCCESS || !sender) sender = const_cast<char*>("");
  const apr_time_t started = apr_time_now();
  mc_msg* reply = nullptr;
  srv->callback(&msg, sender, srv->port, srv->usrptr, &reply);
  if (reply) {
    if (reply->signature == MC_MSG_SIGNATURE) {
      send_reply(sock, from, *reply, pool.get());
      mc_release(&reply);
    } else {
      sys_log_as(SYS_LOG_ERROR, kThreadFn, "invalid msg or signature");
    }
  }
  const apr_interval_time_t took = apr_time_now() - started;
  if (took > kSlowCallback) {
    sys_log_as(SYS_LOG_DEBUG, kThreadFn, "Multicast callback took %dms to handle UDP message code: %d",
           static_cast<int>(apr_time_as_msec(took)), msg.code);
  }
  return true;
}

void* APR_THREAD_FUNC mcthread(apr_thread_t* thread, void* data) {
  auto* srv = static_cast<mc_srv*>(data);
  apr_pool_t* parent = apr_thread_pool_get(thread);
  if (apr_socket_t* sock = srv->sock.load()) apr_socket_timeout_set(sock, -1);
  while (!srv->stop.load()) {
    apr_socket_t* sock = srv->sock.load();
    if (!sock || !serve_one(srv, sock, parent)) break;
  }
  return nullptr;
}

// Stops the thread if it runs, closes the socket, destroys the pool and
// releases the record.
void destroy_server(mc_srv* srv) {
  srv->stop.store(true);
  apr_socket_t* sock = srv->sock.exchange(nullptr);
  if (sock) apr_socket_shutdown(sock, APR_SHUTDOWN_READWRITE);
  if (srv->thread) {
    apr_status_t ended = APR_SUCCESS;
    apr_thread_join(&ended, srv->thread);
    srv->thread = nullptr;
  }
  if (sock) apr_socket_close(sock);
  if (srv->pool) apr_pool_destroy(srv->pool);
  srv->signature = 0;
  srv->~mc_srv();
  sys_free(srv);
}

int fail(mc_srv* srv, int status, int* out) {
  if (srv) destroy_server(srv);
  if (out) *out = status;
  return status;
}

}  // namespace

extern "C" mc_srv* mc_createsrv(const char* group, const char* bind, apr_port_t port, mc_srvcallback callback,
                                void* usrptr, int* status) {
  using namespace linkwright;
  if (status) *status = SE_SUCCESS;
  kitbag::ensure_apr();
  if (!group) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "invalid multicast address: null pointer");
    fail(nullptr, SE_BADPARAM, status);
    return nullptr;
  }
  if (!group_in_range(group)) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "invalid multicast address: out of valid range (%s %s at %d)", kCreateFn,
           file_name(__FILE__), __LINE__);
    fail(nullptr, SE_BADPARAM, status);
    return nullptr;
  }
  if (!callback) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "invalid callback: null pointer");
    fail(nullptr, SE_BADPTR, status);
    return nullptr;
  }

  void* memory = sys_calloc(sizeof(mc_srv));
  if (!memory) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "internal memory error %d ", static_cast<int>(sizeof(mc_srv)));
    fail(nullptr, SE_MEMORY, status);
    return nullptr;
  }
  auto* srv = new (memory) mc_srv{};
  srv->signature = MC_SRV_SIGNATURE;
  srv->callback = callback;
  srv->usrptr = usrptr;
  srv->port = port;
  if (apr_pool_create(&srv->pool, nullptr) != APR_SUCCESS) {
    srv->pool = nullptr;
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "error creating memory pool");
    fail(srv, SE_APR_MEMPOOL, status);
    return nullptr;
  }

  apr_socket_t* sock = nullptr;
  apr_status_t rv = apr_socket_create(&sock, APR_INET, SOCK_DGRAM, APR_PROTO_UDP, srv->pool);
  if (rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "error %d creating udp socket", rv);
    fail(srv, SE_APR_SOCKCREATE, status);
    return nullptr;
  }
  srv->sock.store(sock);
  if ((rv = apr_socket_opt_set(sock, APR_SO_LINGER, 0)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "Error setting socket option (%d): APR_SO_LINGER", rv);
    fail(srv, SE_APR_SOCKOPT, status);
    return nullptr;
  }
  if ((rv = apr_socket_opt_set(sock, APR_SO_REUSEADDR, 1)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "Error setting socket option (%d): APR_SO_REUSEADDR", rv);
    fail(srv, SE_APR_SOCKOPT, status);
    return nullptr;
  }

  if (!bind || !*bind || std::strcmp(bind, "127.0.0.1") == 0) {
    srv->bindtext = "0.0.0.0";
  } else {
    srv->bindtext = apr_pstrdup(srv->pool, bind);
  }
  if ((rv = apr_sockaddr_info_get(&srv->bindaddr, srv->bindtext, APR_INET, port, 0, srv->pool)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "Error in apr_sockaddr_info_get (%d)", rv);
    fail(srv, SE_APR_ADDRINFO, status);
    return nullptr;
  }
  sys_log_as(SYS_LOG_DEBUG, kCreateFn, "MULTICAST binding address: %s group:%s port: %d", srv->bindtext, group,
         static_cast<int>(port));
  char text[256];
  if ((rv = apr_socket_bind(sock, srv->bindaddr)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "Error binding address (%d): %s", rv, status_text(rv, text, sizeof text));
    fail(srv, SE_APR_BIND, status);
    return nullptr;
  }

  apr_sockaddr_t* group_addr = nullptr;
  if ((rv = apr_sockaddr_info_get(&group_addr, group, APR_INET, port, 0, srv->pool)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "Error in apr_sockaddr_info_get (%d)", rv);
    fail(srv, SE_APR_ADDRINFO, status);
    return nullptr;
  }
  // Loopback and hop limit only shape what this socket sends; the server
  // still receives without them, so their failure is only a warning.
  if ((rv = apr_mcast_loopback(sock, 1)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_WARN, kCreateFn, "error switching multicast loopback on (%d): %s", rv,
           status_text(rv, text, sizeof text));
  }
  if ((rv = apr_mcast_hops(sock, 255)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_WARN, kCreateFn, "error setting multicast hop limit (%d): %s", rv,
           status_text(rv, text, sizeof text));
  }
  if ((rv = apr_mcast_join(sock, group_addr, nullptr, nullptr)) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "error joining to multicast group (%d): %s", rv,
           status_text(rv, text, sizeof text));
    fail(srv, SE_APR_MCASTGRP, status);
    return nullptr;
  }

  if (apr_threadattr_create(&srv->attr, srv->pool) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "error creating thread attributes");
    fail(srv, SE_APR_CREATETHREAD, status);
    return nullptr;
  }
  if (apr_thread_create(&srv->thread, srv->attr, mcthread, srv, srv->pool) != APR_SUCCESS) {
    srv->thread = nullptr;
    sys_log_as(SYS_LOG_ERROR, kCreateFn, "error creating thread_discover");
    fail(srv, SE_APR_CREATETHREAD, status);
    return nullptr;
  }
  return srv;
}

extern "C" void mc_freesrv(mc_srv** server) {
  if (!server || !*server || (*server)->signature != MC_SRV_SIGNATURE) {
    sys_log_as(SYS_LOG_ERROR, "mc_freesrv", "invalid instance or signature");
    return;
  }
  destroy_server(*server);
  *server = nullptr;
}
