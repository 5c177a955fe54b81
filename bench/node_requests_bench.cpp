// The request rate of a real `warden --service` node (TK_WARDEN_GETSTATE,
// a new connection per request as every bus client makes it) with 1 and 8
// client threads, with no other connection open and with 200 connections
// to its bus port that never send a whole frame (every other one half a
// frame header, the others nothing), opened afresh for each run, well
// inside the hypervisor's 15 s receive time-out. Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 so
// that both cases share the machine's load; the ratio of the rates is the
// figure. The node binds fixed ports and multicasts: run the program
// through tests/netns/run-in-netns.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "node_harness.h"
#include "support/netns_guard.h"
#include "switchyard/tokens.h"

namespace {

// The node of every case; nullptr (with the reason) when it cannot run.
quenzo_test::WardenNode* node(std::string* why) {
  static std::mutex lock;
  static std::unique_ptr<quenzo_test::WardenNode> node;
  static std::string refused;
  std::lock_guard<std::mutex> guard(lock);
  if (!node && refused.empty()) {
    if (!quenzo_test::in_private_netns(&refused)) {
      refused = "needs a private network namespace: " + refused;
    } else {
      node = std::make_unique<quenzo_test::WardenNode>();
      node->configure("store1");
      if (!node->start()) refused = "the node did not start";
    }
  }
  *why = refused;
  return refused.empty() ? node.get() : nullptr;
}

// Argument: the connections held open without a whole frame.
void BM_NodeRequests(benchmark::State& state) {
  std::string why;
  quenzo_test::WardenNode* warden = node(&why);
  if (!warden) {
    state.SkipWithError(why.c_str());
    return;
  }
  static quenzo_test::StuckConnections stuck;
  if (state.thread_index() == 0) {
    const int wanted = static_cast<int>(state.range(0));
    if (stuck.open(warden->address(), warden->port(), wanted, &why) != wanted) state.SkipWithError(why.c_str());
  }
  for (auto _ : state) {
    const quenzo_test::Answer a = warden->ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED, 20'000'000);
    if (a.token != TK_SYS_ACK) {
      state.SkipWithError("a request was not answered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) stuck.close_all();
}

BENCHMARK(BM_NodeRequests)->Arg(0)->Arg(200)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
