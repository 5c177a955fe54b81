// A real `warden --service` node with 50 chained test components (c<n>
// serves S<n> and needs S<n-1>), each writing a record file:
// - BM_NodeStartFifty: from the node's spawn until every component has
//   written its "start" line (TK_CMP_START acknowledged);
// - BM_SpawnAndHandshakeFifty, the anchor: the same 50 programs started
//   with posix_spawn, then asked TK_CMP_GETSERVICES and TK_CMP_GETDEPENDS
//   and sent TK_CMP_START directly, each as soon as it takes a connection,
//   until the last start was acknowledged;
// - BM_RestartAfterKill: one component under the restart policy killed
//   (at a random moment of the monitor's period) until its next "start"
//   line; the median is the figure.
// The node binds fixed ports: run the program through
// tests/netns/run-in-netns.sh.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "node_harness.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

extern "C" char** environ;

namespace {

using namespace std::chrono_literals;
using quenzo_test::bundle_text;
using quenzo_test::WardenNode;

constexpr int kComponents = 50;

// A text and a number (appended, not concatenated from a literal: the
// compiler's overlap check misreads that form).
std::string numbered(const char* text, int n, const char* tail = "") {
  std::string out(text);
  out.append(std::to_string(n)).append(tail);
  return out;
}

std::vector<std::string> component_args(int n, const std::string& record) {
  std::vector<std::string> args = {"--name", numbered("c", n), "--service", numbered("S", n, ":T"),
                                   "--exit-after", "120", "--record", record};
  if (n > 0) {
    args.push_back("--depend");
    args.push_back(numbered("S", n - 1));
  }
  return args;
}

size_t starts(const std::string& record) {
  size_t count = 0;
  for (size_t at = record.find("start "); at != std::string::npos; at = record.find("start ", at + 1)) {
    if (at == 0 || record[at - 1] == '\n') ++count;
  }
  return count;
}

// Polls (every millisecond, bounded) until `done` holds.
template <typename Pred>
bool until(Pred done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void BM_NodeStartFifty(benchmark::State& state) {
  for (auto _ : state) {
    WardenNode node;
    node.configure("bench");
    std::vector<std::string> records;
    for (int n = kComponents - 1; n >= 0; --n) {
      const std::string name = numbered("c", n);
      records.push_back(numbered("c", n, ".record"));
      node.add_bundle(name, bundle_text(name, WARDEN_TEST_COMPONENT,
                                        component_args(n, node.scratch().file(records.back())), "automatic"));
    }
    const auto begin = std::chrono::steady_clock::now();
    node.spawn();
    // Only the records still without their line are read again.
    std::vector<std::string> pending = records;
    const bool all = until(
        [&] {
          std::erase_if(pending, [&](const std::string& r) { return starts(node.scratch().read(r)) >= 1; });
          return pending.empty();
        },
        30s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!all) state.SkipWithError("not every component was started");
    node.client({"--stop"});
    node.wait_exit(30s);
  }
}
BENCHMARK(BM_NodeStartFifty)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

MB_Message* ask(int port, int32_t token, int32_t size, const void* data) {
  MB_Service* service = MB_CreateService("127.0.0.1", port, nullptr, __FILE__, __LINE__);
  int status = 0;
  MB_Message* reply = nullptr;
  // A component that is not listening yet refuses at once: tried again.
  for (int attempt = 0; attempt < 5000 && !reply; ++attempt) {
    reply = MB_SendMessage(nullptr, service, size, token, FM_PARAM, data, 10'000'000, &status, __FILE__, __LINE__);
    if (!reply) std::this_thread::sleep_for(200us);
  }
  MB_ReleaseService(service);
  return reply;
}

void BM_SpawnAndHandshakeFifty(benchmark::State& state) {
  for (auto _ : state) {
    quenzo_test::ScratchDir scratch("node-bench");
    std::vector<pid_t> pids;
    const auto begin = std::chrono::steady_clock::now();
    for (int n = 0; n < kComponents; ++n) {
      std::vector<std::string> args = component_args(n, scratch.file(numbered("c", n, ".record")));
      args.insert(args.begin(), WARDEN_TEST_COMPONENT);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // This process plays the hypervisor the components watch.
      std::vector<std::string> env = {"WARDENIP=127.0.0.1", "WARDENPORT=14000", numbered("WARDENCOMPPORT=", 15000 + n),
                                      numbered("WARDENPID=", static_cast<int>(getpid()))};
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, WARDEN_TEST_COMPONENT, nullptr, nullptr, argv.data(), envp.data()) == 0) {
        pids.push_back(pid);
      }
    }
    bool all = pids.size() == kComponents;
    for (int n = 0; n < kComponents && all; ++n) {
      for (const int32_t token : {TK_CMP_GETSERVICES, TK_CMP_GETDEPENDS}) {
        MB_Message* reply = ask(15000 + n, token, 0, nullptr);
        all = all && reply;
        MB_ReleaseMessage(reply);
      }
    }
    static const char kFresh[] = "FRESH_STARTUP";
    for (int n = 0; n < kComponents && all; ++n) {
      MB_Message* reply = ask(15000 + n, TK_CMP_START, sizeof kFresh, kFresh);
      all = reply && reply->token == TK_SYS_ACK;
      MB_ReleaseMessage(reply);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!all) state.SkipWithError("not every component was started");
    for (const pid_t pid : pids) kill(pid, SIGKILL);
    for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_SpawnAndHandshakeFifty)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RestartAfterKill(benchmark::State& state) {
  WardenNode node;
  node.configure("bench");
  const std::string record = node.scratch().file("phoenix.record");
  node.add_bundle("phoenix", bundle_text("phoenix", WARDEN_TEST_COMPONENT,
                                         {"--name", "phoenix", "--exit-after", "600", "--record", record}, "automatic",
                                         "restart"));
  if (!node.start() || !until([&] { return starts(node.scratch().read("phoenix.record")) == 1; }, 30s)) {
    state.SkipWithError("the node did not start");
    return;
  }
  const std::regex running("name=\"phoenix\"[^>]* status=\"1\" pid=\"([0-9]+)\"");
  std::mt19937 random(12345);
  std::vector<double> seconds;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    const std::string list = node.client({"--list"}).output;
    std::smatch found;
    if (!std::regex_search(list, found, running)) {
      state.SkipWithError("the component is not running");
      break;
    }
    const size_t before = starts(node.scratch().read("phoenix.record"));
    const auto begin = std::chrono::steady_clock::now();
    kill(std::stoi(found[1]), SIGKILL);
    const bool back = until([&] { return starts(node.scratch().read("phoenix.record")) > before; }, 30s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(took);
    seconds.push_back(took);
    if (!back) {
      state.SkipWithError("the component did not come back");
      break;
    }
  }
  if (!seconds.empty()) {
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000;
    state.counters["max_ms"] = seconds.back() * 1000;
  }
  node.client({"--stop"});
  node.wait_exit(30s);
}
BENCHMARK(BM_RestartAfterKill)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
