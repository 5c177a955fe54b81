// What the simulated output devices cost.
//
// Line display, through the bus: TK_LDISP_WRITE of a full 40-character
// display (20 columns, 2 rows) to a simulated display served by a
// `peripherals` host (a child process against the fake hypervisor, the
// sample linedisplay interface): the reply comes once the window has been
// repainted, so the latency is the time from the write sent to the repaint
// done.
//
// Printers, through the bus: TK_PRN_PRINT of a 1 KiB receipt (UTF-8) to a
// simulated receipt printer and to the file printer (inkdump, each receipt
// appended to a file), both served by the same host under the sample
// printer interface; receipts per second.
//
// Line display, in process: the first start of a code-page-950 display,
// which reads the font and builds the page's glyph tables (once per
// process, so measured once).
//
// The windows use Qt's off-screen window system (no display is needed);
// the painting still runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_host.h"
#include "bus_clients.h"
#include "peripherals/driver.h"
#include "support/driver_library.h"

namespace {

using Clock = std::chrono::steady_clock;

periph_drv_table mirage{};  // the driver library's entry points
void* display950 = nullptr;  // made on the main thread

void BM_FirstStartOfACodePage950Display(benchmark::State& state) {
  for (auto _ : state) {
    char text[PERIPH_TEXT_SIZE] = {};
    mirage.drv_param(display950, "codepage", "950", text, sizeof(text));
    const auto begin = Clock::now();
    const int32_t rc = mirage.drv_start(display950, text, sizeof(text));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (rc != 0) state.SkipWithError(text);
  }
}
BENCHMARK(BM_FirstStartOfACodePage950Display)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- through the bus ----

using Host = quenzo_bench::BenchHost;

// 40 characters as UTF-16 little-endian bytes.
std::string full_display() {
  const std::string text = "TOTAL          12.50CHANGE          7.50";
  std::string bytes;
  for (char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

struct Served {
  Host host;
  bool ready = false;
  Served() {
    host.SetUp();
    host.link_sample_interfaces();
    std::filesystem::create_symlink(MIRAGE_LIBRARY, std::filesystem::path(host.dir) / "libmirage.so");
    std::filesystem::create_symlink(INKDUMP_LIBRARY, std::filesystem::path(host.dir) / "libinkdump.so");
    host.write_bundle({{"Display", {{"Type", "linedisplay"}, {"Driver", "mirage"}}},
                       {"Printer", {{"Type", "printer"}, {"Driver", "mirage"}, {"encoding", "utf-8"}}},
                       {"FilePrinter", {{"Type", "printer"}, {"Driver", "inkdump"}, {"Path", host.dir + "/receipts.txt"}}}});
    host.start({{"QT_QPA_PLATFORM", "offscreen"}});
    ready = periph_test::eventually([&] {
      periph_test::MessagePtr reply =
          host.ask(TK_LDISP_WRITE, full_display(), FM_UNDEFINED, 2'000'000, "Display");
      return reply && reply->token == TK_SYS_ACK;
    });
  }
  ~Served() { host.TearDown(); }
};

Served& served() {
  static Served made;
  return made;
}

void BM_BusWriteFullDisplay(benchmark::State& state) {
  if (!served().ready) {
    state.SkipWithError("the host did not serve the display");
    return;
  }
  quenzo_bench::bus_clients(state, served().host.component_port, "Display", TK_LDISP_WRITE, FM_UNDEFINED,
                            full_display(), TK_SYS_ACK);
}
BENCHMARK(BM_BusWriteFullDisplay)->UseRealTime()->Threads(1);

// A receipt of 1 KiB: 32 lines of 32 bytes.
std::string receipt() {
  std::string text;
  for (int line = 0; line < 32; ++line) {
    char row[40];
    std::snprintf(row, sizeof(row), "%02d x Coffee            %8.2f\n", line % 10 + 1, 2.5 * (line % 10 + 1));
    text += row;
  }
  return text.substr(0, 1024);
}

void receipts_through_the_bus(benchmark::State& state, const char* service) {
  if (!served().ready) {
    state.SkipWithError("the host did not serve the display");
    return;
  }
  quenzo_bench::bus_clients(state, served().host.component_port, service, TK_PRN_PRINT, FM_STRING, receipt(),
                            TK_SYS_ACK);
}

void BM_BusReceipt1KiB_Simulated(benchmark::State& state) { receipts_through_the_bus(state, "Printer"); }
BENCHMARK(BM_BusReceipt1KiB_Simulated)->UseRealTime()->Threads(1);

void BM_BusReceipt1KiB_File(benchmark::State& state) { receipts_through_the_bus(state, "FilePrinter"); }
BENCHMARK(BM_BusReceipt1KiB_File)->UseRealTime()->Threads(1);

}  // namespace

// The main thread makes the devices and runs the simulated devices' loop;
// the benchmarks run beside it, and the last unload ends the loop.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!quenzo_test::load_driver_library(MIRAGE_LIBRARY, mirage).empty() || !mirage.drv_mainloop ||
      mirage.drv_load("linedisplay", "Display950", &display950) != 0) {
    std::fprintf(stderr, "cannot load the simulated devices\n");
    return 1;
  }
  mirage.drv_mainloop(ML_CALL_INIT);
  std::thread runner([] {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    mirage.drv_unload(display950);
  });
  mirage.drv_mainloop(ML_CALL_BLOCK);
  runner.join();
  return 0;
}
