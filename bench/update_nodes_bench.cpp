// A store machine's start through the launcher, with real nodes: node A
// runs `warden` with `sower`; node B's working folder holds the real
// `gatherer`, `potter` and `warden` and is installed at the version A
// serves, so a pass finds nothing to install. Measured: from B's start to
// B's hypervisor answering a bus request,
// - `gatherer` with A's warden configured in "gatherer.cfg",
// - `gatherer` finding A by the multicast lookup (no warden configured),
// - `warden --service` started directly (the baseline).
// B's bundles start three small test components. Between iterations B is
// stopped (`warden --stop`; the launcher ends with it), outside the
// measured time. Binds fixed ports and sends multicast: run the program
// through tests/netns/run-in-netns.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kitbag/sys_log.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "update_nodes.h"

namespace {

using namespace std::chrono_literals;
using update_test::UpdateNodes;

constexpr const char* kAddress = "127.0.0.1";
constexpr int kBPort = 14100;

enum class Start { configured_warden, multicast, hypervisor_only };

std::string configuration(bool with_warden) {
  std::string text = std::string("<SproutClient>\n  <NodeId>storeB</NodeId>\n  <NoTimeSync>1</NoTimeSync>\n") +
                     "  <HypervisorService>" + kAddress + ":" + std::to_string(kBPort) +
                     "</HypervisorService>\n  <Multicast ip=\"" + update_test::kGroup + "\" port=\"" +
                     std::to_string(update_test::kMcastPort) + "\"/>\n";
  if (with_warden) text += std::string("  <SproutServerWARDEN>") + kAddress + ":14000</SproutServerWARDEN>\n";
  return text + "</SproutClient>\n";
}

bool b_answers() {
  return quenzo_test::ask(kAddress, kBPort, TK_WARDEN_COMPLIST, "", FM_STRING, 200'000).arrived;
}

void NodeStart(benchmark::State& state, Start how) {
  // The polls of a node that is not up yet log refused connections.
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
  UpdateNodes nodes(kAddress, kAddress, kBPort);
  nodes.publish(1);  // A serves what B runs: nothing to install
  if (!nodes.a().start() || !nodes.a().wait_for_service("SproutServer")) {
    state.SkipWithError("node A did not start");
    return;
  }
  for (auto _ : state) {
    UpdateNodes::write_file(nodes.b("work/gatherer.cfg"), configuration(how == Start::configured_warden), 0640);
    const auto began = std::chrono::steady_clock::now();
    std::unique_ptr<quenzo_test::Child> started;
    if (how == Start::hypervisor_only) {
      quenzo_test::ChildOptions o;
      o.workdir = nodes.b("work");
      o.env["WARDENLOGFILE"] = nodes.b("log/node.log");
      o.output = quenzo_test::ChildOptions::Output::file;
      o.output_file = nodes.b("log/stdout.txt");
      started = std::make_unique<quenzo_test::Child>(
          std::vector<std::string>{"./warden", "--service", "--tcp", nodes.b_tcp(), "--data", "../data"}, o);
    } else {
      started = nodes.launch();
    }
    const bool up = quenzo_test::eventually(b_answers, 60s, 2ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!up) {
      state.SkipWithError("node B did not answer");
      break;
    }
    state.SetIterationTime(took.count());
    if (!nodes.stop_b()) {
      state.SkipWithError("node B did not stop");
      break;
    }
    started->wait(10s);
  }
  nodes.a().client({"--stop"});
  nodes.a().wait_exit();
}

BENCHMARK_CAPTURE(NodeStart, gatherer_configured_warden, Start::configured_warden)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(NodeStart, gatherer_multicast, Start::multicast)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(NodeStart, warden_directly, Start::hypervisor_only)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
