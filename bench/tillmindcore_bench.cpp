// The POS controller's start, from the start message to the end of its
// start (the registrations, the store id, each POS's drawer and current
// order, the subscriptions: "POS Controller started with success"), with
// 1, 8 and 32 configured POS whose outside services answer at once (the
// fake hypervisor, "StoreWideConfig", one drawer per POS and the order
// services, in this process), against its design floor in the same run:
// its bus round trips times the raw new-connection round trip of
// raw_exchange.h (BM_RawRoundTrip). Counters: rtt the round trips of one
// start, floor_us their cost at the raw p50, p50_us and p99_us of the
// starts. BM_StartOrdersAbsent is the figure with the order services
// absent (the waits the controller keeps between its three requests).
//
//   tillmindcore_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bus_clients.h"
#include "raw_exchange.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/fake_hypervisor.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"
#include "tillmind.h"
#include "tillmind_in_process.h"

namespace {

using quenzo_test::Group;
using quenzo_test::Key;
using quenzo_test::Reply;

// A request of the start: header, a short service name, a short payload,
// trailer.
constexpr size_t kFrameBytes = 16 + 4 + 8 + 16 + 8;
// The subscriptions of every start.
constexpr int kSubscriptions = 3;

std::atomic<double> raw_p50_us{0};

// The outside services of the start, answering at once.
struct Services {
  quenzo_test::FakeHypervisor hypervisor;
  quenzo_test::FakeHypervisor store;
  quenzo_test::FakeHypervisor drawers;
  quenzo_test::FakeHypervisor orders;
  quenzo_test::ScratchDir dir{"tillmind-bench"};

  Services(int pos, bool orders_present) {
    store.on(TK_OUTLETBOARD_GET, [](const quenzo_test::Request&) { return Reply{TK_SYS_ACK, FM_PARAM, "1"}; });
    drawers.on(TK_CDRAWER_GETSTATUS, [](const quenzo_test::Request&) { return Reply{TK_SYS_ACK, FM_STRING, "CLOSED"}; });
    orders.on(TK_SLCTRL_OMGR_ORDERPICT, [](const quenzo_test::Request&) {
      return Reply{TK_SYS_ACK, FM_PARAM, std::string("0\0Request processed successfully\0", 33)};
    });
    hypervisor.locate("StoreWideConfig", "127.0.0.1", store.port());
    std::vector<Group> groups;
    for (int i = 1; i <= pos; ++i) {
      const std::string id = std::to_string(i);
      hypervisor.locate("CD" + id, "127.0.0.1", drawers.port());
      if (orders_present) hypervisor.locate("ORDERMGR" + id, "127.0.0.1", orders.port());
      groups.push_back(Group{"POS" + id, {}, {Group{"UsedServices", {Key{"cashdrawer", {"CD" + id}}}, {}}}});
    }
    quenzo_bench::tillmind_environment(dir, groups, hypervisor.port());
  }
};

// One start against the services made before (InProcessTillmind); the time
// from the start message to the end of its start, or a negative value when
// it did not start. The controller is stopped again.
double one_start() { return quenzo_bench::InProcessTillmind(std::chrono::minutes(10)).start_micros(); }

void BM_RawRoundTrip(benchmark::State& state) {
  static quenzo_bench::RawServer server(kFrameBytes, 4);
  quenzo_bench::raw_anchor_case(state, server, kFrameBytes, raw_p50_us);
}

void BM_Start(benchmark::State& state) {
  const int pos = static_cast<int>(state.range(0));
  Services services(pos, true);
  std::vector<double> micros;
  for (auto _ : state) {
    const double took = one_start();
    if (took < 0) {
      state.SkipWithError("the controller did not start");
      break;
    }
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
  }
  quenzo_bench::latency_counters(state, micros);
  // Registrations, the store id, one drawer and one order per POS, the
  // subscriptions.
  const int trips = pos + 1 + 2 * pos + kSubscriptions;
  state.counters["rtt"] = trips;
  state.counters["floor_us"] = trips * raw_p50_us.load();
}

void BM_StartOrdersAbsent(benchmark::State& state) {
  Services services(1, false);
  for (auto _ : state) {
    const double took = one_start();
    if (took < 0) {
      state.SkipWithError("the controller did not start");
      break;
    }
    state.SetIterationTime(took / 1e6);
  }
}

}  // namespace

BENCHMARK(BM_RawRoundTrip)->Iterations(2000);
BENCHMARK(BM_Start)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartOrdersAbsent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
