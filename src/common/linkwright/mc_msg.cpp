/*
 * Message records and sending one message to a multicast group. A record
 * is a tracked block booked to the caller's source line; mc_release only
 * gives back records that still carry the signature. mc_sendto2 frames the
 * record into one datagram and sends it through the given server's socket
 * or through a socket of its own, which it always closes again; every
 * platform failure has its own status and log line.
 */
#include <apr_network_io.h>
#include <apr_pools.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "frame.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "linkwright/mc_msg.h"

namespace {

constexpr const char* kSendFn = "mc_sendto";

// A socket made here: shut down and closed when the send ends.
struct OwnSocket {
  apr_socket_t* sock = nullptr;
  OwnSocket() = default;
  OwnSocket(const OwnSocket&) = delete;
  OwnSocket& operator=(const OwnSocket&) = delete;
  ~OwnSocket() {
    if (sock) {
      apr_socket_shutdown(sock, APR_SHUTDOWN_READWRITE);
      apr_socket_close(sock);
    }
  }
};

}  // namespace

extern "C" mc_msg* mc_alloc(int32_t code, int32_t arg1, int32_t arg2, int32_t length, const void* data,
                            const char* file, int line) {
  auto* msg = static_cast<mc_msg*>(sys_memcalloc(sizeof(mc_msg), nullptr, file, line));
  if (!msg) {
    sys_log_as(SYS_LOG_ERROR, "mc_alloc", "internal memory error: %d", static_cast<int>(sizeof(mc_msg)));
    return nullptr;
  }
  const uint32_t kept = length < 0 ? 0u : std::min(static_cast<uint32_t>(length), uint32_t{MC_MSG_MAXDATA});
  msg->signature = MC_MSG_SIGNATURE;
  msg->code = code;
  msg->arg1 = arg1;
  msg->arg2 = arg2;
  msg->length = kept;
  if (data && kept > 0) std::memcpy(msg->data, data, kept);
  return msg;
}

extern "C" void mc_release(mc_msg** message) {
  if (!message || !*message || (*message)->signature != MC_MSG_SIGNATURE) {
    sys_log_as(SYS_LOG_ERROR, "mc_release", "invalid instance or signature (%s %s at %d)", "mc_release",
           linkwright::file_name(__FILE__), __LINE__);
    return;
  }
  (*message)->signature = 0;
  sys_free(*message);
  *message = nullptr;
}

extern "C" int mc_sendto2(const char* group, apr_port_t port, const mc_msg* message, int32_t timeout_ms,
                          mc_srv* server) {
  using namespace linkwright;
  if (!message || message->signature != MC_MSG_SIGNATURE) {
    sys_log_as(SYS_LOG_ERROR, kSendFn, "invalid msg or signature");
    return SE_BADPTR;
  }
  if (!group) {
    sys_log_as(SYS_LOG_ERROR, kSendFn, "invalid multicast address");
    return SE_BADPARAM;
  }
  if (!group_in_range(group)) {
    sys_log_as(SYS_LOG_ERROR, kSendFn, "invalid multicast address: out of valid range");
    return SE_BADPARAM;
  }
  apr_socket_t* shared = nullptr;
  if (server) {
    shared = server->signature == MC_SRV_SIGNATURE ? server->sock.load() : nullptr;
    if (!shared) {
      sys_log_as(SYS_LOG_ERROR, kSendFn, "invalid server instance or signature");
      return SE_BADPTR;
    }
  }
  // Declared before the socket so that the socket closes before the pool goes.
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) {
    sys_log_as(SYS_LOG_ERROR, kSendFn, "error creating memory pool");
    return SE_APR_MEMPOOL;
  }
  OwnSocket own;

  apr_socket_t* sock = shared;
  if (!sock) {
    if (apr_socket_create(&own.sock, APR_INET, SOCK_DGRAM, APR_PROTO_UDP, pool.get()) != APR_SUCCESS) {
      own.sock = nullptr;
      sys_log_as(SYS_LOG_ERROR, kSendFn, "error creating udp socket");
      return SE_APR_SOCKCREATE;
    }
    if (apr_socket_opt_set(own.sock, APR_SO_LINGER, 0) != APR_SUCCESS) {
      sys_log_as(SYS_LOG_ERROR, kSendFn, "Error setting socket option: APR_SO_LINGER");
      return SE_APR_SOCKOPT;
    }
    sock = own.sock;
  }

  apr_sockaddr_t* destination = nullptr;
  if (apr_sockaddr_info_get(&destination, group, APR_INET, port, 0, pool.get()) != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kSendFn, "Error in apr_sockaddr_info_get");
    return SE_APR_ADDRINFO;
  }

  const std::size_t length = std::min<std::size_t>(message->length, kMaxData);
  const std::size_t capacity = length + 540;
  auto* buffer = static_cast<char*>(apr_palloc(pool.get(), capacity));
  if (!buffer) {
    sys_log_as(SYS_LOG_ERROR, kSendFn, "internal memory error %d", static_cast<int>(capacity));
    return SE_APR_MEMORY;
  }
  const std::size_t total = frame_encode(*message, std::span<char>(buffer, capacity));

  if (timeout_ms != -1) apr_socket_timeout_set(sock, static_cast<apr_interval_time_t>(timeout_ms) * 1000);
  apr_size_t sent = total;
  if (apr_socket_sendto(sock, destination, 0, buffer, &sent) != APR_SUCCESS) return SE_APR_SENDBUFFER;
  if (sent != total) {
    sys_log_as(SYS_LOG_ERROR, kSendFn, "could send only %d of %d bytes on UDP message", static_cast<int>(sent),
           static_cast<int>(total));
    return SE_APR_SENDBUFFER;
  }
  return SE_SUCCESS;
}
