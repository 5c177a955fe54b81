// Update distribution with real nodes: node A runs `warden` with `sower`;
// node B's working folder holds the real `gatherer`, `potter` and
// `warden`, and B's bundles start small test components.
//
// A node's start through the launcher, both nodes in one namespace, B
// installed at the version A serves (nothing to install): from B's start
// to B's hypervisor answering a bus request,
// - `gatherer` with A's warden configured in "gatherer.cfg",
// - `gatherer` finding A by the multicast lookup (no warden configured),
// - `warden --service` started directly (the baseline).
//
// An update across two namespaces (B in the node harness's second
// namespace, joined by a veth pair), 200 changed files of 250 KiB (50 MB):
// - from B's launcher's start to B's new hypervisor answering,
// - the same bytes sent once over a plain TCP connection from A's
//   namespace to a reader in B's (the baseline),
// - B's components down during an update: from the end of B's old
//   hypervisor (after `warden --restart`) to the new hypervisor answering,
//   with the update and with nothing to install (a pass that finds nothing
//   to do).
// Between iterations B is stopped and laid out anew, outside the measured
// time. Binds fixed ports and sends multicast: run the program through
// tests/netns/run-in-netns.sh.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// ---- an update across two namespaces ----

constexpr int kFiles = 200;
constexpr size_t kFileSize = 250 * 1024;  // 200 files: 50 MB
constexpr int kFarPort = 14000;

namespace fs = std::filesystem;

bool far_answers() {
  return quenzo_test::ask(quenzo_test::SecondNamespace::kFarAddress, kFarPort, TK_WARDEN_COMPLIST, "", FM_STRING,
                          200'000)
      .arrived;
}

// B laid out anew at version 1, its configuration naming A's warden.
void reset_b(const UpdateNodes& nodes) {
  nodes.end_b();
  std::error_code ec;
  for (const char* gone : {"updates", "sproutbkp", "data/bundles", "work/.sprouterrorflag", "log/probe.record"})
    fs::remove_all(nodes.b(gone), ec);
  for (const auto& entry : fs::directory_iterator(nodes.b("work"), ec))
    if (entry.path().filename().string().starts_with("blob")) fs::remove(entry.path(), ec);
  nodes.install(1);
  for (const auto& [name, text] :
       update_test::bundles(1, quenzo_test::SecondNamespace::kFarAddress, kFarPort))
    UpdateNodes::write_file(nodes.b("data/" + name), text, 0644);
  UpdateNodes::write_file(nodes.b("work/gatherer.cfg"),
                          std::string("<SproutClient>\n  <NodeId>storeB</NodeId>\n  <NoTimeSync>1</NoTimeSync>\n"
                                      "  <HypervisorService>") +
                              nodes.b_tcp() + "</HypervisorService>\n  <SproutServerWARDEN>" +
                              quenzo_test::SecondNamespace::kLocalAddress +
                              ":14000</SproutServerWARDEN>\n</SproutClient>\n",
                          0640);
}

struct TwoNodes {
  quenzo_test::SecondNamespace far;
  std::unique_ptr<UpdateNodes> nodes;
  std::string why;

  bool make() {
    if (!far.make(&why)) return false;
    nodes = std::make_unique<UpdateNodes>(quenzo_test::SecondNamespace::kLocalAddress,
                                          quenzo_test::SecondNamespace::kFarAddress, kFarPort);
    return true;
  }
  // A serving `version` (with the 200 files when `files`), sower started
  // anew so that it reads the version.
  bool serve(int version, bool files) {
    nodes->publish(version, files ? kFiles : 0, kFileSize);
    if (nodes->sower_pid() == 0) return nodes->a().start() && nodes->a().wait_for_service("SproutServer");
    return nodes->restart_sower();
  }
  ~TwoNodes() {
    if (!nodes) return;
    nodes->end_b();
    nodes->a().client({"--stop"});
    nodes->a().wait_exit();
  }
};

void WholeUpdate(benchmark::State& state) {
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
  TwoNodes two;
  if (!two.make()) {
    state.SkipWithError(("no second namespace: " + two.why).c_str());
    return;
  }
  if (!two.serve(2, true)) {
    state.SkipWithError("node A did not start");
    return;
  }
  for (auto _ : state) {
    reset_b(*two.nodes);
    const auto began = std::chrono::steady_clock::now();
    const std::unique_ptr<quenzo_test::Child> launcher = two.nodes->launch({}, two.far.holder());
    const bool up = quenzo_test::eventually(far_answers, 300s, 2ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!up || two.nodes->installed_differs(2) != "") {
      state.SkipWithError("B did not come up with the update");
      break;
    }
    state.SetIterationTime(took.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}
BENCHMARK(WholeUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same bytes over one plain TCP connection from A's namespace to a
// reader in B's (bash reading /dev/tcp into a file in B's folder).
void PlainTransfer(benchmark::State& state) {
  TwoNodes two;
  if (!two.make()) {
    state.SkipWithError(("no second namespace: " + two.why).c_str());
    return;
  }
  const std::string bytes(kFiles * kFileSize, 'x');
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(15999);
  ::inet_pton(AF_INET, quenzo_test::SecondNamespace::kLocalAddress, &at.sin_addr);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(listener, 4) != 0) {
    state.SkipWithError("cannot listen");
    ::close(listener);
    return;
  }
  for (auto _ : state) {
    std::thread sender([&] {
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0) break;
        done += static_cast<size_t>(put);
      }
      ::close(peer);
    });
    const auto began = std::chrono::steady_clock::now();
    const quenzo_test::ChildResult r = quenzo_test::run_child_in(
        two.far.holder(),
        {"/bin/bash", "-c",
         std::string("cat </dev/tcp/") + quenzo_test::SecondNamespace::kLocalAddress + "/15999 >" +
             two.nodes->b("received")},
        120s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    sender.join();
    if (r.status != 0 || fs::file_size(two.nodes->b("received")) != bytes.size()) {
      state.SkipWithError("the transfer failed");
      break;
    }
    state.SetIterationTime(took.count());
  }
  ::close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(PlainTransfer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// B's hypervisor process (0 when none runs).
pid_t b_hypervisor(const UpdateNodes& nodes) {
  for (pid_t pid : launcher_test::processes_in(nodes.b_root().path()))
    if (quenzo_test::read_text("/proc/" + std::to_string(pid) + "/comm") == "warden\n") return pid;
  return 0;
}

// B runs version 1 through its launcher; `warden --restart` ends its
// hypervisor with 200 and the launcher's next pass installs the update
// (or finds nothing to do) before it starts the hypervisor again. The time
// runs from the old hypervisor's end (its process gone; it stops its
// components before) to the first answer of the new one; the counter
// "stopping" is the old hypervisor's own stop, from its last answer to its
// end.
void DownDuringInstall(benchmark::State& state, bool update) {
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
  TwoNodes two;
  if (!two.make()) {
    state.SkipWithError(("no second namespace: " + two.why).c_str());
    return;
  }
  double stopping = 0;
  for (auto _ : state) {
    reset_b(*two.nodes);
    if (!two.serve(1, false)) {
      state.SkipWithError("node A did not serve version 1");
      break;
    }
    const std::unique_ptr<quenzo_test::Child> launcher = two.nodes->launch({}, two.far.holder());
    if (!quenzo_test::eventually(far_answers, 60s, 5ms) || (update && !two.serve(2, true))) {
      state.SkipWithError("B did not start");
      break;
    }
    const pid_t old = b_hypervisor(*two.nodes);
    std::thread restart([&] { two.nodes->b_client({"--restart"}); });
    auto last_answer = std::chrono::steady_clock::now();
    const auto give_up = last_answer + 60s;
    while (far_answers() && std::chrono::steady_clock::now() < give_up) last_answer = std::chrono::steady_clock::now();
    quenzo_test::eventually([&] { return !fs::exists("/proc/" + std::to_string(old)); }, 60s, 1ms);
    const auto ended = std::chrono::steady_clock::now();
    restart.join();
    const bool up = quenzo_test::eventually(far_answers, 300s, 2ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - ended;
    if (!up || two.nodes->installed_differs(update ? 2 : 1) != "") {
      state.SkipWithError("B did not come back with the expected version");
      break;
    }
    stopping += std::chrono::duration<double>(ended - last_answer).count();
    state.SetIterationTime(took.count());
  }
  state.counters["stopping_ms"] = benchmark::Counter(stopping * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(DownDuringInstall, with_update, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(DownDuringInstall, nothing_to_do, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
