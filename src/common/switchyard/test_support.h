/*
 * Test support for the switchyard unit tests: a connected TCP pair on
 * 127.0.0.1, the tracked allocator's bytes in use, and a log sink that
 * keeps the lines written while it is installed.
 */
#ifndef SWITCHYARD_TEST_SUPPORT_H
#define SWITCHYARD_TEST_SUPPORT_H

#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

namespace switchyard_test {

// Owners that release a service record or a message at the end of a scope.
struct ServiceRelease {
  void operator()(MB_Service* s) const { MB_ReleaseService(s); }
};
using ServicePtr = std::unique_ptr<MB_Service, ServiceRelease>;
struct MessageRelease {
  void operator()(MB_Message* m) const { MB_ReleaseMessage(m); }
};
using MessagePtr = std::unique_ptr<MB_Message, MessageRelease>;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes in use in the process's tracked-memory instance.
inline int64_t tracked_bytes() {
  // Makes sure the default instance exists, so the query is quiet.
  sys_free(sys_calloc(1));
  return sys_memusage(nullptr, __FILE__, __LINE__);
}

// A connected pair: `client` connected to 127.0.0.1, `server` the accepted
// end. Sockets still open at the end are closed with the pool.
class Loopback {
 public:
  // APR is initialised once per test process.
  static void ensure_apr() {
    static const apr_status_t init = apr_initialize();
    EXPECT_EQ(init, APR_SUCCESS);
  }

  Loopback() {
    ensure_apr();
    EXPECT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    apr_sockaddr_t* any = nullptr;
    EXPECT_EQ(apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, pool_), APR_SUCCESS);
    EXPECT_EQ(apr_socket_create(&listener_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_), APR_SUCCESS);
    EXPECT_EQ(apr_socket_bind(listener_, any), APR_SUCCESS);
    EXPECT_EQ(apr_socket_listen(listener_, 4), APR_SUCCESS);
    apr_sockaddr_t* bound = nullptr;
    apr_socket_addr_get(&bound, APR_LOCAL, listener_);
    apr_sockaddr_t* target = nullptr;
    EXPECT_EQ(apr_sockaddr_info_get(&target, "127.0.0.1", APR_INET, bound->port, 0, pool_), APR_SUCCESS);
    EXPECT_EQ(apr_socket_create(&client, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_), APR_SUCCESS);
    EXPECT_EQ(apr_socket_connect(client, target), APR_SUCCESS);
    EXPECT_EQ(apr_socket_accept(&server, listener_, pool_), APR_SUCCESS);
    // Every wait in a test is bounded.
    apr_socket_timeout_set(client, apr_time_from_sec(10));
    apr_socket_timeout_set(server, apr_time_from_sec(10));
  }
  ~Loopback() { apr_pool_destroy(pool_); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Writes raw bytes on the client end.
  void write_client(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
      apr_size_t len = n;
      ASSERT_EQ(apr_socket_send(client, p, &len), APR_SUCCESS);
      p += len;
      n -= len;
    }
  }
  void write_client(const std::string& bytes) { write_client(bytes.data(), bytes.size()); }

  // Reads from the server end until the client closes (bounded by the
  // socket's time-out).
  std::string read_server_to_end() {
    std::string all;
    char buffer[65536];
    for (;;) {
      apr_size_t len = sizeof buffer;
      const apr_status_t rv = apr_socket_recv(server, buffer, &len);
      all.append(buffer, len);
      if (rv != APR_SUCCESS) break;
    }
    return all;
  }

  apr_socket_t* client = nullptr;
  apr_socket_t* server = nullptr;

 private:
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* listener_ = nullptr;
};

// Keeps the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { sys_log_register_callback(&LogCapture::sink, this); }
  ~LogCapture() { sys_log_register_callback(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    for (const std::string& line : lines_) out += line;
    return out;
  }
  // Tracked bytes in use when the first WARN line was written, or -1.
  int64_t bytes_at_first_warn() const { return bytes_at_warn_; }

 private:
  static void sink(const char* line, const char* level, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    if (self->bytes_at_warn_ < 0 && std::string(level) == SYS_LOG_WARN) {
      self->bytes_at_warn_ = sys_memusage(nullptr, __FILE__, __LINE__);
    }
    self->lines_.emplace_back(line);
  }

  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  int64_t bytes_at_warn_ = -1;
};

}  // namespace switchyard_test

#endif
