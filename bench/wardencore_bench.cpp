// Event fan-out of the hypervisor's routing: one asynchronous audit event
// delivered one-way to 10 listeners on loopback (each listener a bus
// context whose taker thread answers every message), against the same 10
// one-way sends made directly by the publisher in the same run. The rate is
// events per second (items_per_second), each event reaching all 10
// listeners.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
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

}  // namespace
