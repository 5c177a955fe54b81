// The hypervisor's event fan-out and start-up, each against a plain
// baseline in the same run:
// - one asynchronous audit event delivered one-way to 10 listeners on
//   loopback through the routing (events per second, each reaching all 10)
//   against the same 10 one-way sends made directly;
// - 50 test components, each needing the previous one's service, started,
//   asked, sorted and told to start (time until the last TK_CMP_START was
//   acknowledged) against the same 50 programs started by a plain shell
//   loop. These two are built when the test component is (-DQUENZO_TESTS=ON)
//   and bind component ports, so run the program through
//   tests/netns/run-in-netns.sh.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "monitor.h"
#include "process.h"
#include "startorder.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "warden_state.h"

namespace {

constexpr int kListeners = 10;

// A listener: a bus context on a loopback port whose thread answers all.
class Listener {
 public:
  Listener() {
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = 0;
    context_ = MB_Initialize(own, "Listener", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    if (context_)
      thread_ = std::thread([this] {
        while (MB_Message* m = MB_GetMessage(context_, 0, 0, __FILE__, __LINE__)) {
          received_.fetch_add(1, std::memory_order_relaxed);
          MB_ReplyMessage(context_, m, 0, 0, nullptr);
        }
      });
  }
  ~Listener() {
    if (context_) MB_Shutdown(context_);
    if (thread_.joinable()) thread_.join();
    if (context_) MB_Finalize(context_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return context_ ? context_->port : 0; }

 private:
  MB_Context* context_ = nullptr;
  std::thread thread_;
  std::atomic<long> received_{0};
};

struct Node {
  WardenState* state = nullptr;
  std::vector<std::unique_ptr<Listener>> listeners;
  Node() {
    sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);  // no log output
    int status = 0;
    state = warden_state_create(&status);
    warden_set_text(&state->address, "127.0.0.1");
    warden_set_text(&state->curnodeid, "bench");
    for (int i = 0; i < kListeners; ++i) {
      listeners.push_back(std::make_unique<Listener>());
      evt_subscription(state, state->sublock, state->subscriptions, 1, "WARDENAUDIT", "127.0.0.1",
                       listeners.back()->port(), 0);
    }
  }
  ~Node() {
    listeners.clear();
    warden_state_destroy(state);
    sys_log_register_callback(nullptr, nullptr);
  }
};

void BM_EventFanOutThroughRouting(benchmark::State& bench) {
  Node node;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(warden_async_notify(WARDEN_AUDIT_STARTUP, node.state, nullptr));
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_EventFanOutThroughRouting)->UseRealTime();

// Baseline: the same payload sent one-way to the 10 listeners directly.
void BM_EventFanOutDirectSends(benchmark::State& bench) {
  Node node;
  char* xml = warden_audit_xml(WARDEN_AUDIT_STARTUP, node.state, nullptr, 0);
  std::string payload(xml);
  for (const char* value : {"WARDENAUDIT", "WARDENSTARTUP", "false", "0", "-1", ""}) {
    payload.push_back('\0');
    payload += value;
  }
  payload.push_back('\0');
  std::vector<MB_Service*> services;
  for (const auto& l : node.listeners) {
    services.push_back(MB_CreateService("127.0.0.1", l->port(), nullptr, __FILE__, __LINE__));
  }
  for (auto _ : bench) {
    for (MB_Service* s : services) {
      int status = 0;
      MB_SendOneWayMessage(nullptr, s, static_cast<int32_t>(payload.size()), TK_EVT_EVENT, FM_PARAM, payload.data(),
                           1200000000, &status, __FILE__, __LINE__);
    }
  }
  for (MB_Service* s : services) MB_ReleaseService(s);
  sys_memrelease(xml, nullptr, __FILE__, __LINE__);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_EventFanOutDirectSends)->UseRealTime();

#ifdef WARDEN_TEST_COMPONENT
constexpr int kComponents = 50;

// Every child whose parent ends comes to this process, so that the shell
// loop's children can be reaped here.
struct Subreaper {
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
};

// 50 test components, each serving S<n> and needing S<n-1>, created from
// the last to the first: started, asked, sorted and told to start; the time
// runs until the last TK_CMP_START was acknowledged.
void BM_StartChainOf50(benchmark::State& bench) {
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
  for (auto _ : bench) {
    int status = 0;
    WardenState* state = warden_state_create(&status);
    warden_set_text(&state->address, "127.0.0.1");
    warden_set_text(&state->bindaddr, "127.0.0.1");
    warden_set_text(&state->curnodeid, "bench");
    state->active = 1;
    state->stopwait = 2000000;
    for (int n = kComponents - 1; n >= 0; --n) {
      // Built by appends: gcc 12 at -O3 sees an overlapping copy in
      // "literal" + std::string (-Wrestrict, a false alarm).
      const std::string name = std::string("c").append(std::to_string(n));
      const std::string service = std::string("S").append(std::to_string(n)).append(":T");
      const std::string depend = std::string("S").append(std::to_string(n - 1));
      std::vector<const char*> args = {"--name", name.c_str(), "--service", service.c_str(), "--exit-after", "60"};
      if (n > 0) {
        args.push_back("--depend");
        args.push_back(depend.c_str());
      }
      ProcessEntry* e =
          allocprocess(state, WARDEN_TEST_COMPONENT, args.data(), static_cast<int32_t>(args.size()), name.c_str(), "",
                       INITSTATE_AUTOMATIC, POLICY_IGNORE, POLICY_IGNORE, nullptr, 0, 0, &status);
      if (e) ll_insert(&state->processes, nullptr, e);
    }
    const auto begin = std::chrono::steady_clock::now();
    startbundles(state);
    startorder_ask_all(state);
    const int rc = checknsort(state);
    const auto end = std::chrono::steady_clock::now();
    bench.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    int started = 0;
    for (ProcessEntry* e = state->processes; e; e = reinterpret_cast<ProcessEntry*>(e->links.next)) {
      started += e->started;
    }
    if (rc != 0 || started != kComponents) bench.SkipWithError("not every component was started");
    WARDEN_LOCK(state);
    for (ProcessEntry* e = state->processes; e; e = reinterpret_cast<ProcessEntry*>(e->links.next)) {
      stopprocess(state, e);
    }
    WARDEN_UNLOCK(state);
    warden_state_destroy(state);
  }
  sys_log_register_callback(nullptr, nullptr);
}
BENCHMARK(BM_StartChainOf50)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Baseline: the same 50 programs started by a plain shell loop; the time
// runs until the loop has started them all. They are ended by their pids.
void BM_StartFiftyWithAShellLoop(benchmark::State& bench) {
  static Subreaper subreaper;
  const std::string script = std::string("for n in $(seq 0 ") + std::to_string(kComponents - 1) +
                             "); do WARDENIP=127.0.0.1 WARDENPORT=14000 WARDENCOMPPORT=$((16000+n)) \"" +
                             WARDEN_TEST_COMPONENT +
                             "\" --name c$n --service S$n:T --exit-after 60 >/dev/null 2>&1 & echo $!; done";
  for (auto _ : bench) {
    const auto begin = std::chrono::steady_clock::now();
    FILE* loop = popen(script.c_str(), "r");
    std::vector<pid_t> pids;
    char line[32];
    while (loop && std::fgets(line, sizeof(line), loop)) pids.push_back(static_cast<pid_t>(std::atol(line)));
    if (loop) pclose(loop);
    const auto end = std::chrono::steady_clock::now();
    bench.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    if (pids.size() != kComponents) bench.SkipWithError("the loop did not start every program");
  }
}
BENCHMARK(BM_StartFiftyWithAShellLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
