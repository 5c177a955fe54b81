// Request/reply round trips on loopback through an MB_Context (a taker
// thread answers every request with MB_ReplyMessage) against a raw
// baseline in the same run: a plain TCP connect, a write of the same frame
// bytes, a read of a reply of the same length, and a close, served by a
// plain accept loop. Round trips with one client thread (the goal: the bus
// within 1.3 times the raw baseline), and the bus's request rate with 1 and
// 16 client threads (items_per_second).
#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_portable.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_mem.h"
#include "switchyard/context.h"
#include "switchyard/frame.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

constexpr apr_interval_time_t kTimeout = apr_time_from_sec(10);
constexpr size_t kPayload = 256;
// Header, name length, no name, payload, trailer.
constexpr size_t kFrameBytes = 16 + 4 + kPayload + 8;

// A pool per exchange, taken from a parent of the thread's own so that its
// memory is reused (the same for the bus and the raw exchange).
struct PoolGuard {
  apr_pool_t* pool = nullptr;
  PoolGuard() {
    struct Parent {
      apr_pool_t* pool = nullptr;
      Parent() { sys_temp_pool(&pool); }
      ~Parent() {
        if (pool) apr_pool_destroy(pool);
      }
    };
    thread_local Parent parent;
    apr_pool_create(&pool, parent.pool);
  }
  ~PoolGuard() {
    if (pool) apr_pool_destroy(pool);
  }
};

// Connects from a loopback source address that changes with every
// connection (127.0.0.2 to 127.0.0.201), so that the closed connections
// waiting out their TIME_WAIT never crowd the ports towards one listener.
apr_socket_t* connect_to(apr_pool_t* pool, int32_t port) {
  static std::atomic<unsigned> next_source{0};
  const std::string source = "127.0.0." + std::to_string(2 + next_source++ % 200);
  apr_sockaddr_t* target = nullptr;
  apr_sockaddr_t* local = nullptr;
  apr_socket_t* socket = nullptr;
  if (apr_sockaddr_info_get(&target, "127.0.0.1", APR_INET, static_cast<apr_port_t>(port), 0, pool) != APR_SUCCESS ||
      apr_sockaddr_info_get(&local, source.c_str(), APR_INET, 0, 0, pool) != APR_SUCCESS ||
      apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) != APR_SUCCESS)
    return nullptr;
  apr_os_sock_t fd = -1;
  if (apr_os_sock_get(&fd, socket) == APR_SUCCESS) {
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  }
  apr_socket_timeout_set(socket, kTimeout);
  if (apr_socket_bind(socket, local) != APR_SUCCESS) return nullptr;
  if (apr_socket_connect(socket, target) != APR_SUCCESS) return nullptr;
  return socket;
}

bool send_all(apr_socket_t* socket, const char* bytes, size_t n) {
  while (n > 0) {
    apr_size_t len = n;
    if (apr_socket_send(socket, bytes, &len) != APR_SUCCESS) return false;
    bytes += len;
    n -= len;
  }
  return true;
}

bool recv_all(apr_socket_t* socket, char* bytes, size_t n) {
  while (n > 0) {
    apr_size_t len = n;
    const apr_status_t rv = apr_socket_recv(socket, bytes, &len);
    bytes += len;
    n -= len;
    if (rv != APR_SUCCESS && n > 0) return false;
  }
  return true;
}

// One bus exchange, as a sender does it: connect, frame, reply frame, close.
bool bus_exchange(int32_t port, const std::string& payload) {
  PoolGuard pool;
  apr_socket_t* socket = connect_to(pool.pool, port);
  if (!socket) return false;
  std::string bytes = payload;
  MB_Message m{};
  m.magic = MB_MAGIC;
  m.size = static_cast<int32_t>(bytes.size());
  m.token = TK_SLCTRL_OMGR_DOSALE;
  m.format = FM_STRING;
  m.data = bytes.data();
  m.kind = MB_KIND_REQUEST;
  if (sendbuffer(socket, &m, nullptr, kTimeout) != 0) return false;
  int status = 0;
  MB_Message* reply = recvbuffer(socket, kTimeout, &status, __FILE__, __LINE__);
  const bool ok = reply && reply->size == m.size;
  MB_ReleaseMessage(reply);
  graceful_close_sock(socket, 0);
  return ok;
}

// The raw baseline: the same bytes each way over a plain connection.
bool raw_exchange(int32_t port, const std::vector<char>& frame) {
  PoolGuard pool;
  apr_socket_t* socket = connect_to(pool.pool, port);
  if (!socket) return false;
  std::vector<char> reply(frame.size());
  const bool ok = send_all(socket, frame.data(), frame.size()) && recv_all(socket, reply.data(), reply.size());
  apr_socket_shutdown(socket, APR_SHUTDOWN_WRITE);
  apr_socket_close(socket);
  return ok;
}

// A bus context with one taker that answers every request with its data.
class BusServer {
 public:
  BusServer() {
    char address[] = "127.0.0.1";
    MB_Service service{address, 0, nullptr};
    int status = 0;
    ctx_ = MB_Initialize(&service, "BENCH", &status, __FILE__, __LINE__);
    if (!ctx_) return;
    for (int i = 0; i < 4; ++i) {
      takers_.emplace_back([this] {
        while (MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__)) {
          m->token = TK_SYS_ACK;
          MB_ReplyMessage(ctx_, m, m->size, m->format, m->data);
        }
      });
    }
  }
  ~BusServer() {
    if (ctx_) MB_Finalize(ctx_);
    for (auto& t : takers_) t.join();
  }
  int32_t port() const { return ctx_ ? ctx_->port : 0; }

 private:
  MB_Context* ctx_ = nullptr;
  std::vector<std::thread> takers_;
};

// A plain accept loop: read a frame's worth of bytes, write them back, wait
// for the client to close, close.
class RawServer {
 public:
  RawServer() {
    sys_temp_pool(&pool_);
    apr_sockaddr_t* any = nullptr;
    apr_sockaddr_info_get(&any, "127.0.0.1", APR_INET, 0, 0, pool_);
    apr_socket_create(&listener_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
    apr_socket_opt_set(listener_, APR_SO_REUSEADDR, 1);
    apr_socket_bind(listener_, any);
    apr_socket_listen(listener_, 256);
    apr_sockaddr_t* bound = nullptr;
    apr_socket_addr_get(&bound, APR_LOCAL, listener_);
    port_ = bound->port;
    thread_ = std::thread([this] {
      std::vector<char> buffer(kFrameBytes);
      while (!stop_) {
        PoolGuard pool;
        apr_socket_t* socket = nullptr;
        if (apr_socket_accept(&socket, listener_, pool.pool) != APR_SUCCESS) continue;
        apr_socket_timeout_set(socket, kTimeout);
        if (recv_all(socket, buffer.data(), buffer.size())) send_all(socket, buffer.data(), buffer.size());
        char byte = 0;
        apr_size_t len = 1;
        apr_socket_recv(socket, &byte, &len);
        apr_socket_close(socket);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    apr_socket_shutdown(listener_, APR_SHUTDOWN_READWRITE);
    thread_.join();
    apr_pool_destroy(pool_);
  }
  int32_t port() const { return port_; }

 private:
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* listener_ = nullptr;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Both servers live for the whole run, made on first use.
BusServer& bus_server() {
  static const apr_status_t init = apr_initialize();
  (void)init;
  static BusServer server;
  return server;
}

RawServer& raw_server() {
  static const apr_status_t init = apr_initialize();
  (void)init;
  static RawServer server;
  return server;
}

void BM_BusRoundTrip(benchmark::State& state) {
  const std::string payload(kPayload, 'x');
  for (auto _ : state) {
    if (!bus_exchange(bus_server().port(), payload)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRoundTrip(benchmark::State& state) {
  const std::vector<char> frame(kFrameBytes, 'x');
  for (auto _ : state) {
    if (!raw_exchange(raw_server().port(), frame)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RawRoundTrip)->UseRealTime();
BENCHMARK(BM_BusRoundTrip)->UseRealTime();
BENCHMARK(BM_BusRoundTrip)->Threads(1)->UseRealTime();
BENCHMARK(BM_BusRoundTrip)->Threads(16)->UseRealTime();
