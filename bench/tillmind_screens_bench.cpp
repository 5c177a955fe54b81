// The POS controller's screen change on 127.0.0.1, in process: the real
// controller (its start, message loop, POS pool with its overload rule,
// and stop) on a thread of its own, with 1 or 32 configured POS, the fake
// hypervisor, which hands every event on one-way to the front-end stand-in,
// and "StoreWideConfig" and the order services answering at once.
//  - SetScreen/<pos>: 4 clients per POS send TK_POS_SETSCREEN to "POS<n>"
//    at once, each with a screen id of its own, timed from the request to
//    the moment the front-end stand-in receives the "SCREEN" change that
//    carries that id. Counters: p50_us and p99_us of every client's
//    changes, floor_us the design floor (three bus exchanges: the request,
//    the change to the hypervisor and its delivery, each at the raw p50),
//    p50_ratio and p99_ratio against it, refused the requests answered
//    TK_SYS_NAK, overload_warn the overload rule's WARN lines;
//  - RawRoundTrip: one raw new-connection round trip of the bus
//    benchmark's frame (raw_exchange.h), the floor's unit; it runs first.
// Each change is timed alone.
//
//   tillmind_screens_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_clients.h"
#include "raw_exchange.h"
#include "stand_ins.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/fake_hypervisor.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"
#include "tillmind.h"
#include "tillmind_in_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenzo_test::Group;
using quenzo_test::Reply;

constexpr int64_t kTimeout = 10'000'000;
constexpr int kClientsPerPos = 4;
// The bus benchmark's frame: header, name length, no name, 256 bytes of
// payload, trailer.
constexpr size_t kRawFrame = 16 + 4 + 256 + 8;
// The request, the change to the hypervisor, its delivery.
constexpr int kExchanges = 3;
const char* const kOverloadWarn = "***ATTENTION POSMSG***";

std::atomic<double> raw_p50_us{0};

// The screen ids of the "SCREEN" changes the front end received, with the
// time each arrived; a client takes its own out.
class Arrivals {
 public:
  void record(const std::string& event) {
    const size_t type = event.find("type=\"SCREEN\"");
    const size_t at = event.find("<Screen id=\"");
    if (type == std::string::npos || at == std::string::npos) return;
    const int id = std::atoi(event.c_str() + at + 12);
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> guard(lock_);
      seen_[id] = now;
    }
    changed_.notify_all();
  }
  // The arrival of the change with screen `id`, waited for up to the limit.
  bool take(int id, Clock::time_point* when) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::seconds(10), [&] { return seen_.count(id) != 0; })) return false;
    *when = seen_[id];
    seen_.erase(id);
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int, Clock::time_point> seen_;
};

// The controller with `pos` configured POS, started and running.
struct World {
  quenzo_test::LogCapture log;
  quenzo_test::FakeHypervisor hypervisor;
  quenzo_test::FakeHypervisor store;
  quenzo_test::FakeHypervisor orders;
  Arrivals arrivals;
  quenzo_bench::FrontEnd front_end;
  quenzo_test::ScratchDir dir{"tillmind-screens-bench"};
  int pos = 0;
  int port = 0;
  // Last: stopped before the services it uses go.
  std::optional<quenzo_bench::InProcessTillmind> controller;

  explicit World(int pos_count) : pos(pos_count) {
    front_end.on(TK_EVT_EVENT, [this](const quenzo_test::Request& r) {
      arrivals.record(r.payload);
      return Reply{};
    });
    const int front_end_port = front_end.port();
    hypervisor.on(TK_EVT_EVENT, [front_end_port](const quenzo_test::Request& r) {
      quenzo_test::tell("127.0.0.1", front_end_port, TK_EVT_EVENT, r.payload, FM_PARAM);
      return Reply{TK_EVT_EVENT, FM_UNDEFINED, {}};
    });
    store.on(TK_OUTLETBOARD_GET, [](const quenzo_test::Request&) { return Reply{TK_SYS_ACK, FM_PARAM, "1"}; });
    orders.on(TK_SLCTRL_OMGR_ORDERPICT, [](const quenzo_test::Request&) {
      return Reply{TK_SYS_ACK, FM_PARAM, std::string("0\0Request processed successfully\0", 33)};
    });
    hypervisor.locate("StoreWideConfig", "127.0.0.1", store.port());
    std::vector<Group> groups;
    for (int i = 1; i <= pos; ++i) {
      hypervisor.locate("ORDERMGR" + std::to_string(i), "127.0.0.1", orders.port());
      groups.push_back(Group{"POS" + std::to_string(i), {}, {}});
    }
    quenzo_bench::tillmind_environment(dir, groups, hypervisor.port());
    setenv("WARDENPID", std::to_string(getpid()).c_str(), 1);
    controller.emplace(std::chrono::seconds(60));
    port = controller->port();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  bool running() const { return controller && controller->running(); }
};

// The world of the case: made by the first of its clients, kept until a
// case with another number of POS asks (one controller at a time).
std::mutex world_lock;
std::unique_ptr<World> current_world;

World& world(int pos) {
  std::lock_guard<std::mutex> guard(world_lock);
  if (!current_world || current_world->pos != pos) {
    current_world.reset();
    current_world = std::make_unique<World>(pos);
  }
  return *current_world;
}

// The clients' samples, merged by the first client once all have ended.
std::mutex samples_lock;
std::vector<double> samples;
std::unique_ptr<std::barrier<>> merged;
std::atomic<int64_t> refused{0};
std::atomic<int> next_screen{1000};

void BM_RawRoundTrip(benchmark::State& state) {
  static quenzo_bench::RawServer server(kRawFrame, 4);
  quenzo_bench::raw_anchor_case(state, server, kRawFrame, raw_p50_us);
}

void BM_SetScreen(benchmark::State& state) {
  const int pos = static_cast<int>(state.range(0));
  World& w = world(pos);
  size_t warns_before = 0;
  if (state.thread_index() == 0) {
    merged = std::make_unique<std::barrier<>>(state.threads());
    refused = 0;
    warns_before = w.log.count(kOverloadWarn);
  }
  const int mine = state.thread_index() % pos + 1;
  const std::string service = "POS" + std::to_string(mine);
  const std::string posid = std::to_string(mine);
  std::vector<double> micros;
  bool ok = w.running();
  if (!ok) state.SkipWithError("the controller did not start");
  for (auto _ : state) {
    if (!ok) break;
    const int screen = next_screen.fetch_add(1);
    const std::string data = posid + '\0' + std::to_string(screen) + '\0';
    const Clock::time_point begin = Clock::now();
    const quenzo_test::Answer a =
        quenzo_test::ask("127.0.0.1", w.port, TK_POS_SETSCREEN, data, FM_PARAM, kTimeout, service.c_str());
    if (a.token == TK_SYS_NAK) {
      ++refused;
      continue;
    }
    Clock::time_point arrived;
    if (a.token != TK_SYS_ACK || !w.arrivals.take(screen, &arrived)) {
      state.SkipWithError("a screen change was not answered or not delivered");
      ok = false;
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrived - begin).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard<std::mutex> guard(samples_lock);
    samples.insert(samples.end(), micros.begin(), micros.end());
  }
  merged->arrive_and_wait();
  if (state.thread_index() != 0) return;
  std::lock_guard<std::mutex> guard(samples_lock);
  quenzo_bench::latency_counters(state, samples);
  samples.clear();
  const double floor = kExchanges * raw_p50_us.load();
  state.counters["pos"] = pos;
  state.counters["refused"] = static_cast<double>(refused.load());
  state.counters["overload_warn"] = static_cast<double>(w.log.count(kOverloadWarn) - warns_before);
  if (floor > 0) {
    state.counters["floor_us"] = floor;
    state.counters["p50_ratio"] = state.counters["p50_us"] / floor;
    state.counters["p99_ratio"] = state.counters["p99_us"] / floor;
  }
}

}  // namespace

BENCHMARK(BM_RawRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SetScreen)->Arg(1)->Threads(kClientsPerPos)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SetScreen)->Arg(32)->Threads(32 * kClientsPerPos)->UseRealTime()->MinTime(1.0);
