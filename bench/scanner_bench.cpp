// The serial barcode scanner driver (codeeye) on a pseudo-terminal that
// plays the scanner:
//
// - SuffixToReturn: a read waits without time-out on another thread; the
//   code's digits are written first, then its suffix byte, and the time from
//   that write to the return of the waiting read is taken (p50 and p99 in
//   microseconds, over every code of the run).
// - IdleCpu: the process's CPU time while a started scanner sits idle for
//   ten seconds (its reader thread waiting on the port), in milliseconds.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "support/driver_library.h"
#include "support/pseudo_terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Scanner {
  periph_drv_table driver{};
  void* handle = nullptr;

  bool open(const std::string& port) {
    char text[PERIPH_TEXT_SIZE] = {};
    return quenzo_test::load_driver_library(CODEEYE_LIBRARY, driver).empty() &&
           driver.drv_load("simpleinput", "Scan1", &handle) == 0 &&
           driver.drv_param(handle, "port", port.c_str(), text, sizeof text) == 0 &&
           driver.drv_start(handle, text, sizeof text) == 0;
  }
  ~Scanner() {
    if (handle) driver.drv_unload(handle);
  }
  int32_t read(int32_t timeout_ms, char* output, int32_t* size) const {
    int32_t input_size = sizeof timeout_ms;
    return driver.drv_command(handle, DRV_CMD_SCANNER_READ, &timeout_ms, &input_size, output, size);
  }
  bool armed() const {
    char output[8];
    int32_t size = sizeof output;
    return read(0, output, &size) == SE_DRV_BUSY;
  }
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void SuffixToReturn(benchmark::State& state) {
  quenzo_test::PseudoTerminal pty;
  Scanner scanner;
  if (!scanner.open(pty.port())) {
    state.SkipWithError("the scanner did not start");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    std::atomic<bool> returned{false};
    Clock::time_point back;
    std::thread reader([&] {
      char output[PERIPH_OUTPUT_SIZE];
      int32_t size = sizeof output;
      scanner.read(-1, output, &size);
      back = Clock::now();
      returned = true;
    });
    while (!scanner.armed()) std::this_thread::sleep_for(100us);
    pty.send("4006381333931");
    std::this_thread::sleep_for(2ms);  // the digits are taken first
    const Clock::time_point sent = Clock::now();
    pty.send("\r");
    reader.join();
    micros.push_back(std::chrono::duration<double, std::micro>(back - sent).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(SuffixToReturn)->Iterations(2000)->Unit(benchmark::kMicrosecond);

double process_cpu_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void IdleCpu(benchmark::State& state) {
  quenzo_test::PseudoTerminal pty;
  Scanner scanner;
  if (!scanner.open(pty.port())) {
    state.SkipWithError("the scanner did not start");
    return;
  }
  for (auto _ : state) {
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(10s);
    state.counters["cpu_ms_per_10s"] = process_cpu_ms() - before;
  }
}
BENCHMARK(IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
