// The message path of the peripherals host: one request to a probe device
// that does nothing (TK_PRN_PRINT through the host, the relay interface and
// the probe driver) against the same request to a bare component that
// answers it at once (test_component), with 1, 8 and 30 clients at a time;
// p50 and p99 latency in microseconds and requests per second. Then the
// time TK_CMP_TERM_NOW takes to be answered while 30 messages wait on a
// device. The host runs as a child process against the fake hypervisor,
// as in its tests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bus_clients.h"
#include "host_fixture.h"
#include "support/child.h"
#include "support/fake_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The host's test fixture, used outside a test.
class Host : public periph_test::HostTest {
 public:
  void TestBody() override {}
  using HostTest::ask;
  using HostTest::calls;
  using HostTest::component_port;
  using HostTest::exit_code;
  using HostTest::hypervisor;
  using HostTest::send_at_once;
  using HostTest::SetUp;
  using HostTest::start;
  using HostTest::TearDown;
  using HostTest::write_bundle;
};

// The running host with its no-op device, and the bare component, made once.
struct Peers {
  Host host;
  std::unique_ptr<quenzo_test::Child> echo;
  int echo_port = 0;
  bool ready = false;

  Peers() {
    host.SetUp();
    host.write_bundle({periph_test::probe("Noop", {{"probe_output", ""}})});
    host.start();
    ready = periph_test::eventually([&] { return !host.calls("drv_supports").empty(); });
    echo_port = quenzo_test::unused_port();
    quenzo_test::ChildOptions options;
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(host.hypervisor.port())},
                   {"WARDENCOMPPORT", std::to_string(echo_port)},
                   {"WARDENPID", std::to_string(getpid())}};
    options.output = quenzo_test::ChildOptions::Output::discard;
    echo = std::make_unique<quenzo_test::Child>(std::vector<std::string>{TEST_COMPONENT, "--exit-after", "3600"},
                                                options);
    periph_test::ServicePtr component(MB_CreateService("127.0.0.1", echo_port, nullptr, __FILE__, __LINE__));
    bool listening = periph_test::eventually([&] {
      return periph_test::MessagePtr(host.hypervisor.ask(component.get(), TK_CMP_GETSERVICES, {}, FM_PARAM, 1'000'000)) !=
             nullptr;
    });
    periph_test::MessagePtr started(host.hypervisor.ask(component.get(), TK_CMP_START, "FRESH_STARTUP"));
    ready = ready && listening && started && started->token == TK_SYS_ACK;
  }
  ~Peers() { host.TearDown(); }
};

Peers& peers() {
  static Peers made;
  return made;
}

void run_clients(benchmark::State& state, int port, const char* service, int32_t expected) {
  if (!peers().ready) {
    state.SkipWithError("the host or the component did not start");
    return;
  }
  quenzo_bench::bus_clients(state, port, service, TK_PRN_PRINT, FM_STRING, "job", expected);
}

void BM_HostNoopDevice(benchmark::State& state) {
  run_clients(state, peers().host.component_port, "Noop", TK_SYS_ACK);
}
BENCHMARK(BM_HostNoopDevice)->UseRealTime()->Threads(1)->Threads(8)->Threads(30);

void BM_BareComponent(benchmark::State& state) { run_clients(state, peers().echo_port, nullptr, TK_SYS_NAK); }
BENCHMARK(BM_BareComponent)->UseRealTime()->Threads(1)->Threads(8)->Threads(30);

// One host per iteration: 30 messages wait on a device without time-out,
// then the stop; the time until its answer.
void BM_StopWhileThirtyWait(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    host.SetUp();
    host.write_bundle({periph_test::probe("Waiter", {{"probe_wait", "1"}})});
    host.start();
    auto waiting = host.send_at_once(30, "Waiter");
    const bool all_waiting = periph_test::eventually([&] {
      size_t begun = 0;
      for (const std::string& line : host.calls("drv_command")) begun += line.find(" begin ") != std::string::npos;
      return begun == 30;
    });
    const auto begin = Clock::now();
    periph_test::MessagePtr stopped = host.ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED, 10'000'000);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    for (auto& reply : waiting) reply.get();
    const int exit = host.exit_code();
    host.TearDown();
    if (!all_waiting || !stopped || stopped->token != TK_SYS_ACK || exit != 0) {
      state.SkipWithError("the stop was not answered as expected");
      break;
    }
  }
}
BENCHMARK(BM_StopWhileThirtyWait)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
