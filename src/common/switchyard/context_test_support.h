/*
 * Test support for the bus context tests: a context on 127.0.0.1 with a
 * port the system chooses, a raw requester that writes frames with
 * sendbuffer and reads replies with recvbuffer over a plain APR socket,
 * a bounded wait for a queue's length, and the process's open descriptors.
 */
#ifndef SWITCHYARD_CONTEXT_TEST_SUPPORT_H
#define SWITCHYARD_CONTEXT_TEST_SUPPORT_H

#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_portable.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "support/eventually.h"
#include "switchyard/context.h"
#include "switchyard/frame.h"

namespace switchyard_test {

inline constexpr apr_interval_time_t kClientTimeout = apr_time_from_sec(10);

// A context listening on 127.0.0.1 at a port of the system's choosing;
// NULL with *status on failure.
inline MB_Context* open_context(const char* name = "TESTCTX", int* status = nullptr) {
  char address[] = "127.0.0.1";
  MB_Service service{address, 0, nullptr};
  int ignored = 0;
  return MB_Initialize(&service, name, status ? status : &ignored, __FILE__, __LINE__);
}

// Waits (bounded) until the context's queue holds `count` entries.
inline bool wait_queued(MB_Context* context, int queue, int32_t count) {
  return quenzo_test::eventually([&] { return MB_GetQueueWaitingSize(context, queue) == count; },
                                 std::chrono::seconds(5), std::chrono::milliseconds(1));
}

// One requester connection to 127.0.0.1:port, in a pool of its own.
class Requester {
 public:
  // `source`, when given, is the local loopback address to connect from
  // (127.0.0.2, 127.0.0.3, ...): tests that open thousands of connections
  // spread them over several sources, so the requesters' closed
  // connections waiting out their TIME_WAIT do not use up the ports
  // towards one listener.
  explicit Requester(int32_t port, apr_interval_time_t timeout = kClientTimeout, const char* source = nullptr) {
    kitbag::ensure_apr();
    if (apr_pool_create(&pool_, thread_pool()) != APR_SUCCESS) {
      pool_ = nullptr;
      return;
    }
    apr_sockaddr_t* target = nullptr;
    if (apr_sockaddr_info_get(&target, "127.0.0.1", APR_INET, static_cast<apr_port_t>(port), 0, pool_) !=
        APR_SUCCESS)
      return;
    if (apr_socket_create(&socket_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_) != APR_SUCCESS) {
      socket_ = nullptr;
      return;
    }
    apr_socket_timeout_set(socket_, timeout);
    if (source && !bind_source(source)) return;
    connected_ = apr_socket_connect(socket_, target) == APR_SUCCESS;
  }
  ~Requester() {
    if (socket_ && !closed_) apr_socket_close(socket_);
    if (pool_) apr_pool_destroy(pool_);
  }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  bool connected() const { return connected_; }
  apr_socket_t* socket() const { return socket_; }
  int fd() const {
    apr_os_sock_t fd = -1;
    return socket_ && apr_os_sock_get(&fd, socket_) == APR_SUCCESS ? fd : -1;
  }

  // Writes one frame; the sendbuffer status.
  int send(int32_t token, std::string_view payload, uint32_t kind = MB_KIND_REQUEST, int32_t format = 0,
           const char* name = nullptr) {
    std::string bytes(payload);
    MB_Message m{};
    m.magic = MB_MAGIC;
    m.size = static_cast<int32_t>(bytes.size());
    m.token = token;
    m.format = format;
    m.data = bytes.empty() ? nullptr : bytes.data();
    m.kind = kind;
    return sendbuffer(socket_, &m, name, kClientTimeout);
  }

  // Reads the reply frame (the caller's); NULL with *status.
  MB_Message* receive(int* status, apr_interval_time_t timeout = kClientTimeout) {
    return recvbuffer(socket_, timeout, status, __FILE__, __LINE__);
  }

  // Closes the requester's way (it has its reply).
  void close() {
    if (!socket_ || closed_) return;
    graceful_close_sock(socket_, 0);
    closed_ = true;
  }

 private:
  // Each thread's requesters take their pools from one parent of the
  // thread's own, so their memory is reused rather than mapped afresh.
  static apr_pool_t* thread_pool() {
    struct Parent {
      apr_pool_t* pool = nullptr;
      Parent() { sys_temp_pool(&pool); }
      ~Parent() {
        if (pool) apr_pool_destroy(pool);
      }
    };
    thread_local Parent parent;
    return parent.pool;
  }

  // Binds the local address only; the port is chosen at connect time for
  // the whole address pair.
  bool bind_source(const char* source) {
    apr_os_sock_t fd = -1;
    if (apr_os_sock_get(&fd, socket_) != APR_SUCCESS) return false;
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    apr_sockaddr_t* local = nullptr;
    return apr_sockaddr_info_get(&local, source, APR_INET, 0, 0, pool_) == APR_SUCCESS &&
           apr_socket_bind(socket_, local) == APR_SUCCESS;
  }

  apr_pool_t* pool_ = nullptr;
  apr_socket_t* socket_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
};

// Connect, send one frame, read the reply, close. The reply is the
// caller's; NULL with *status (SE_MB_CONNECT when connecting failed).
inline MB_Message* exchange(int32_t port, int32_t token, std::string_view payload, int* status,
                            uint32_t kind = MB_KIND_REQUEST, apr_interval_time_t timeout = kClientTimeout,
                            const char* source = nullptr) {
  Requester requester(port, timeout, source);
  if (!requester.connected()) {
    *status = SE_MB_CONNECT;
    return nullptr;
  }
  *status = requester.send(token, payload, kind);
  if (*status != 0) return nullptr;
  MB_Message* reply = requester.receive(status, timeout);
  requester.close();
  return reply;
}

// Number of open descriptors of the process.
inline int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

inline std::string payload_of(const MB_Message* m) {
  return m && m->data ? std::string(m->data, static_cast<size_t>(m->size)) : std::string();
}

}  // namespace switchyard_test

#endif
