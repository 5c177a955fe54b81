// The cost of the simulated devices' crossing to the window thread.
//
// In process: 1,000 drawer status requests (DRV_CMD_CDRAWER_GETSTATUS)
// through the driver entry point of the simulated drawer (mirage), each
// carried to the thread that runs the driver's event loop and back, against
// the same 1,000 calls on the probe driver's drawer, which answers on the
// caller's thread. As in the host, the devices are made and the loop runs
// on the main thread; the benchmarks run on a second thread.
//
// Through the bus: one TK_CDRAWER_GETSTATUS to a simulated drawer and to a
// probe drawer served by one `peripherals` host (a child process against
// the fake hypervisor, both under the sample cashdrawer interface), with 1
// and 8 clients; p50 and p99 latency in microseconds.
//
// The windows use Qt's off-screen window system (no display is needed):
// what is measured is the crossing, not the drawing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "bus_clients.h"
#include "peripherals/driver.h"
#include "support/driver_library.h"

namespace {

using Clock = std::chrono::steady_clock;

// One driver library's entry points and one drawer on it.
struct Drawer {
  periph_drv_table table{};
  void* handle = nullptr;

  bool open(const char* library) {
    return quenzo_test::load_driver_library(library, table).empty() &&
           table.drv_load("cashdrawer", "Drawer", &handle) == 0;
  }
  int32_t status() const {
    int32_t in = 0;
    int32_t out = 0;
    return table.drv_command(handle, DRV_CMD_CDRAWER_GETSTATUS, nullptr, &in, nullptr, &out);
  }
};

Drawer simulated;
Drawer probe;

void thousand_status_requests(benchmark::State& state, const Drawer& drawer) {
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (drawer.status() != DRAWER_CLOSED) {
        state.SkipWithError("the drawer did not answer closed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_ThousandStatusRequests_Simulated(benchmark::State& state) { thousand_status_requests(state, simulated); }
BENCHMARK(BM_ThousandStatusRequests_Simulated)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThousandStatusRequests_Probe(benchmark::State& state) { thousand_status_requests(state, probe); }
BENCHMARK(BM_ThousandStatusRequests_Probe)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- through the bus ----

using Host = quenzo_bench::BenchHost;

struct Served {
  Host host;
  bool ready = false;
  Served() {
    host.SetUp();
    host.link_sample_interfaces();
    std::filesystem::create_symlink(MIRAGE_LIBRARY, std::filesystem::path(host.dir) / "libmirage.so");
    host.write_bundle({{"Drawer", {{"Type", "cashdrawer"}, {"Driver", "mirage"}}},
                       {"ProbeDrawer", {{"Type", "cashdrawer"}, {"Driver", "drvprobe"}}}});
    host.start({{"QT_QPA_PLATFORM", "offscreen"}});
    ready = periph_test::eventually([&] {
      for (const char* service : {"Drawer", "ProbeDrawer"}) {
        periph_test::MessagePtr reply = host.ask(TK_CDRAWER_GETSTATUS, {}, FM_UNDEFINED, 2'000'000, service);
        if (!reply || reply->token != TK_SYS_ACK) return false;
      }
      return true;
    });
  }
  ~Served() { host.TearDown(); }
};

Served& served() {
  static Served made;
  return made;
}

void status_through_the_bus(benchmark::State& state, const char* service) {
  if (!served().ready) {
    state.SkipWithError("the host did not serve both drawers");
    return;
  }
  quenzo_bench::bus_clients(state, served().host.component_port, service, TK_CDRAWER_GETSTATUS, FM_UNDEFINED, {},
                            TK_SYS_ACK);
}

void BM_BusStatus_Simulated(benchmark::State& state) { status_through_the_bus(state, "Drawer"); }
BENCHMARK(BM_BusStatus_Simulated)->UseRealTime()->Threads(1)->Threads(8);

void BM_BusStatus_Probe(benchmark::State& state) { status_through_the_bus(state, "ProbeDrawer"); }
BENCHMARK(BM_BusStatus_Probe)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

// The main thread makes the drawers and runs the simulated devices' loop;
// the benchmarks run beside it, and the last unload ends the loop.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!simulated.open(MIRAGE_LIBRARY) || !simulated.table.drv_mainloop || !probe.open(DRVPROBE_LIBRARY)) {
    std::fprintf(stderr, "cannot load the drawers\n");
    return 1;
  }
  simulated.table.drv_mainloop(ML_CALL_INIT);
  std::thread runner([] {
    char text[PERIPH_TEXT_SIZE] = {};
    simulated.table.drv_start(simulated.handle, text, sizeof(text));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    probe.table.drv_unload(probe.handle);
    simulated.table.drv_unload(simulated.handle);
  });
  simulated.table.drv_mainloop(ML_CALL_BLOCK);
  runner.join();
  return 0;
}
