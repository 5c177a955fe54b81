/*
 * The client side of the benchmarks that measure a bus service: each
 * benchmark thread is one client that sends one request per iteration to a
 * service at 127.0.0.1 and checks the reply's token; afterwards the first
 * thread reports the median and the 99th percentile of every client's
 * latencies (counters p50_us and p99_us, in microseconds). timed_rounds
 * does the same for one thread's own exchanges; raw_round_trips and
 * raw_anchor_case time the raw anchor of raw_exchange.h, the unit of the
 * floors. Header only: each benchmark program includes it once.
 */
#ifndef QUENZO_BENCH_BUS_CLIENTS_H
#define QUENZO_BENCH_BUS_CLIENTS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raw_exchange.h"
#include "support/bus_request.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

namespace quenzo_bench {

namespace bus_clients_detail {
inline std::mutex samples_lock;
inline std::vector<double> samples;
inline std::unique_ptr<std::barrier<>> merged;
}  // namespace bus_clients_detail

// The counters p50_us and p99_us of latencies in microseconds (sorted here).
inline void latency_counters(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One thread's timed exchanges: `exchange` (false when it failed, which
// ends the case with an error) once an iteration, each timed alone; the
// counters as latency_counters gives them.
template <typename Exchange>
void timed_rounds(benchmark::State& state, Exchange exchange) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (!exchange()) {
      state.SkipWithError("exchange failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  latency_counters(state, micros);
}

// One raw new-connection round trip of a frame of `frame_bytes` bytes to
// the server per iteration, each timed alone (also the iteration's manual
// time, for a case that uses it): the latencies in microseconds, up to the
// first round trip that failed (then *ok is false).
inline std::vector<double> raw_round_trips(benchmark::State& state, const RawServer& server, size_t frame_bytes,
                                           bool* ok) {
  const std::vector<char> frame(frame_bytes, 'x');
  std::vector<char> reply(frame_bytes);
  std::vector<double> micros;
  *ok = true;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const bool exchanged = raw_exchange(server.port(), frame, reply);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    if (!exchanged) {
      *ok = false;
      break;
    }
    micros.push_back(took.count() * 1e6);
    state.SetIterationTime(took.count());
  }
  return micros;
}

// The raw anchor's case of a benchmark in one process: the round trips
// (a failed one ends the case with an error), the counters as
// latency_counters gives them, and their p50 in `p50` (when there is one)
// for the floors of the cases after it.
inline void raw_anchor_case(benchmark::State& state, const RawServer& server, size_t frame_bytes,
                            std::atomic<double>& p50) {
  bool ok = true;
  std::vector<double> micros = raw_round_trips(state, server, frame_bytes, &ok);
  if (!ok) state.SkipWithError("raw exchange failed");
  latency_counters(state, micros);
  if (!micros.empty()) p50 = micros[micros.size() / 2];
}

// One client thread of the benchmark: `token` with `data` in `format` to
// the service (a null name: the component itself) on `port`, every reply
// expected to carry `expected`.
inline void bus_clients(benchmark::State& state, int port, const char* service, int32_t token, int32_t format,
                        const std::string& data, int32_t expected) {
  namespace d = bus_clients_detail;
  using Clock = std::chrono::steady_clock;
  if (state.thread_index() == 0) d::merged = std::make_unique<std::barrier<>>(state.threads());
  quenzo_test::ServicePtr target(MB_CreateService("127.0.0.1", port, service, __FILE__, __LINE__));
  std::vector<double> mine;
  for (auto _ : state) {
    const auto begin = Clock::now();
    int status = 0;
    quenzo_test::MessagePtr reply(MB_SendMessage(nullptr, target.get(), static_cast<int32_t>(data.size()), token,
                                                 format, data.empty() ? nullptr : data.data(), 10'000'000, &status,
                                                 __FILE__, __LINE__));
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if (!reply || reply->token != expected) {
      state.SkipWithError("a request was not answered as expected");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard<std::mutex> guard(d::samples_lock);
    d::samples.insert(d::samples.end(), mine.begin(), mine.end());
  }
  d::merged->arrive_and_wait();
  if (state.thread_index() != 0) return;
  std::lock_guard<std::mutex> guard(d::samples_lock);
  latency_counters(state, d::samples);
  d::samples.clear();
}

}  // namespace quenzo_bench

#endif
