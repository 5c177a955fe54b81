// Request/reply round trips on loopback: MB_SendMessage to an MB_Context
// whose taker threads answer every request with its own data, against the
// raw anchor in the same run: a plain TCP connection per request from the
// same source, the same frame bytes each way, the requester closing first
// and the server waiting for that close, served by as many accepting
// threads as the bus has takers.
//
// With 1 client thread the counters p50_us and p99_us are the round trip's
// percentiles; with 16, items_per_second is the request rate. Run with
//   --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// so that bus and raw runs alternate, and compare the medians. The
// requests come from one source address, so at high rates both may meet
// the closed connections' TIME_WAIT on the one listener. Loopback
// connections already reuse a port in TIME_WAIT (net.ipv4.tcp_tw_reuse is
// 2 by default, and 1 changes nothing here), but only once it has waited
// net.ipv4.tcp_tw_reuse_delay (1000 ms by default), which holds one source
// address to about the local port range's size (28,232 ports) of
// connections a second. To see the rates without that limit run the
// program in a private network namespace with a shorter delay
// (tests/netns/run-in-netns.sh sh -c
// 'sysctl -qw net.ipv4.tcp_tw_reuse_delay=1 && exec switchyard_bench ...').
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_exchange.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

constexpr int64_t kTimeout = 10'000'000;
constexpr size_t kPayload = 256;
constexpr int kServerThreads = 16;
// Header, name length, no name, payload, trailer.
constexpr size_t kFrameBytes = 16 + 4 + kPayload + 8;

// A bus context whose takers answer every request with its own data.
class BusServer {
 public:
  BusServer() {
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = 0;
    ctx_ = MB_Initialize(own, "BENCH", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    if (!ctx_) return;
    for (int i = 0; i < kServerThreads; ++i) {
      takers_.emplace_back([this] {
        while (MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__)) {
          m->token = TK_SYS_ACK;
          MB_ReplyMessage(ctx_, m, m->size, m->format, m->data);
        }
      });
    }
  }
  ~BusServer() {
    if (ctx_) MB_Shutdown(ctx_);
    for (auto& t : takers_) t.join();
    if (ctx_) MB_Finalize(ctx_);
  }
  int32_t port() const { return ctx_ ? ctx_->port : 0; }

 private:
  MB_Context* ctx_ = nullptr;
  std::vector<std::thread> takers_;
};

bool bus_exchange(const MB_Service* service, const std::string& payload) {
  int status = 0;
  MB_Message* reply = MB_SendMessage(nullptr, service, static_cast<int32_t>(payload.size()), TK_SLCTRL_OMGR_DOSALE,
                                     FM_STRING, payload.data(), kTimeout, &status, __FILE__, __LINE__);
  const bool ok = reply && reply->size == static_cast<int32_t>(payload.size());
  MB_ReleaseMessage(reply);
  return ok;
}

// Both servers live for the whole run, made on first use.
BusServer& bus_server() {
  static BusServer server;
  return server;
}

quenzo_bench::RawServer& raw_server() {
  static quenzo_bench::RawServer server(kFrameBytes, kServerThreads, kTimeout);
  return server;
}

// The CPU time of the whole process so far, in microseconds.
double process_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The round-trip times of thread 0, for the percentiles.
struct Latencies {
  std::vector<double> micros;

  void report(benchmark::State& state) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["p75_us"] = at(0.75);
    state.counters["p90_us"] = at(0.90);
    state.counters["p95_us"] = at(0.95);
  }
};

template <typename Exchange>
void run(benchmark::State& state, Exchange exchange) {
  Latencies latencies;
  const double cpu_begin = process_cpu_us();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (!exchange()) {
      state.SkipWithError("exchange failed");
      break;
    }
    if (state.thread_index() == 0) {
      latencies.micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  latencies.report(state);
  // Client and server share the process: the CPU of both sides.
  const auto requests = static_cast<double>(state.iterations()) * state.threads();
  if (requests > 0) state.counters["cpu_us"] = (process_cpu_us() - cpu_begin) / requests;
}

void BM_Raw(benchmark::State& state) {
  const std::vector<char> frame(kFrameBytes, 'x');
  std::vector<char> reply(kFrameBytes);
  const int32_t port = raw_server().port();
  run(state, [&] { return quenzo_bench::raw_exchange(port, frame, reply, kTimeout); });
}

void BM_Bus(benchmark::State& state) {
  const std::string payload(kPayload, 'x');
  MB_Service* service = MB_CreateService("127.0.0.1", bus_server().port(), nullptr, __FILE__, __LINE__);
  run(state, [&] { return bus_exchange(service, payload); });
  MB_ReleaseService(service);
}

}  // namespace

BENCHMARK(BM_Raw)->Threads(1)->Threads(16)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Bus)->Threads(1)->Threads(16)->UseRealTime()->MinTime(1.0);
