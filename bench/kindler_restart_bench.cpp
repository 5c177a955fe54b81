// The outside-program runner's restart: from the moment a copy of the
// program has ended (with a status other than 0, so the restart policy
// applies) to the moment its new copy runs. kindler runs as a child
// process under the fake hypervisor; each copy is told to end at a random
// moment, so the figure averages over the phase of the watchdog's
// one-second poll, which bounds it. Reported, no goal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kindler/program_copies.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;

long long end_ns(const quenzo_test::ScratchDir& scratch, pid_t pid) {
  const std::string text = scratch.read("rec/" + std::to_string(pid) + ".end");
  const size_t at = text.find("end-ns ");
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 7);
}

void BM_RestartAfterProgramEnd(benchmark::State& state) {
  const quenzo_test::ScratchDir scratch("kindler-bench");
  const kindler_test::TestProgram program(scratch);
  const std::string config =
      scratch.write("bundle/loader.cfg",
                    quenzo_test::config_text({quenzo_test::Group{"ProcessLoader",
                                                                 {{"Executable", {program.name()}},
                                                                  {"WorkingDir", {program.folder()}},
                                                                  {"Arguments", {"--on-file", "--exit", "3"}, true}},
                                                                 {}}}));
  quenzo_test::FakeHypervisor hypervisor;
  const int port = quenzo_test::unused_port();
  quenzo_test::ChildOptions options;
  options.env = kindler_test::kindler_environment(hypervisor.port(), port, config, program.records());
  options.output = quenzo_test::ChildOptions::Output::discard;
  quenzo_test::Child kindler({KINDLER_PROGRAM}, options);

  const quenzo_test::ServicePtr component(MB_CreateService("127.0.0.1", port, nullptr, __FILE__, __LINE__));
  quenzo_test::MessagePtr started;
  quenzo_test::eventually([&] {
    started.reset(hypervisor.ask(component.get(), TK_CMP_START, "FRESH_STARTUP", FM_PARAM, 2'000'000));
    return started != nullptr;
  });
  if (!started || program.wait_started(1).size() != 1) {
    state.SkipWithError("kindler did not start its program");
    return;
  }

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_ms(0, 999);
  double worst = 0;
  for (auto _ : state) {
    const std::vector<kindler_test::Recorded> before = program.started();
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    program.end(before.back().pid);
    const std::vector<kindler_test::Recorded> after = program.wait_started(before.size() + 1, 10s);
    const long long ended = end_ns(scratch, before.back().pid);
    if (after.size() != before.size() + 1 || ended == 0) {
      state.SkipWithError("no new copy after the end");
      break;
    }
    const double seconds = static_cast<double>(after.back().start_ns - ended) / 1e9;
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
  const quenzo_test::MessagePtr stopped(hypervisor.ask(component.get(), TK_CMP_TERM_NOW));
  kindler.exit_code(15s);
}
BENCHMARK(BM_RestartAfterProgramEnd)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
