// The monitor's component refresh against the fake hypervisor, in process
// on the offscreen platform: compRefresh() over a list of 200 components
// of three services each (the request, the stream parse with pending
// events processed after every element, the table and the destination
// list), against the bare TK_WARDEN_COMPLIST round trip of the same list;
// and the longest gap a 10 ms GUI timer sees while refreshes run, which
// shows whether the window stays responsive.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <string>
#include <thread>

#include "main_window.h"
#include "support/config_text.h"
#include "support/fake_hypervisor.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/tokens.h"

namespace {

std::string component_list(int components) {
  std::string list = "<compList>";
  for (int i = 0; i < components; ++i) {
    const std::string n = std::to_string(i);
    list += "<component name=\"comp" + n + "\" exename=\"/opt/store/bin/program" + n + "\" status=\"1\" pid=\"" +
            std::to_string(10000 + i) + "\" initialstate=\"2\" location=\"/opt/store/data/bundles/comp" + n +
            "/loader.cfg\" ip=\"127.0.0.1\" port=\"" + std::to_string(15000 + i) + "\" restartcount=\"0\">";
    for (int s = 0; s < 3; ++s) list += "<service name=\"Service" + n + "_" + std::to_string(s) + "\" type=\"t\"/>";
    list += "</component>";
  }
  return list + "</compList>";
}

struct Monitor {
  Monitor() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QApplication>(argc, argv);
    hypervisor.locate("Hypervisor", "127.0.0.1", hypervisor.port());
    hypervisor.on(TK_WARDEN_COMPLIST, [this](const quenzo_test::Request&) {
      return quenzo_test::Reply{TK_SYS_ACK, FM_XML, list};
    });
    const std::string config = scratch.write(
        "loader.cfg", quenzo_test::config_text({quenzo_test::Group{
                          "HypervisorMonitor", {{"ShowSplash", {"false"}}, {"PasswordType", {"None"}}}, {}}}));
    setenv("LOADERCFG", config.c_str(), 1);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(port.port()).c_str(), 1);
    window = std::make_unique<lookout::MainWindow>();
    switchyard::ServicePtr endpoint(MB_CreateService("127.0.0.1", port.port(), nullptr, __FILE__, __LINE__));
    std::thread driver([&] {
      for (int32_t token : {TK_CMP_GETSERVICES, TK_CMP_GETDEPENDS, TK_CMP_START})
        switchyard::MessagePtr(hypervisor.ask(endpoint.get(), token, token == TK_CMP_START ? "FRESH_STARTUP" : ""));
    });
    window->waitStart();
    driver.join();
  }
  int argc = 1;
  char name[8] = "bench";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  quenzo_test::ScratchDir scratch{"lookout-bench"};
  quenzo_test::FakeHypervisor hypervisor;
  quenzo_test::ReservedPort port = quenzo_test::reserve_port(quenzo_test::shared_port_pool());
  std::string list = component_list(200);
  std::unique_ptr<lookout::MainWindow> window;
};

Monitor& monitor() {
  static Monitor* m = new Monitor();  // lives to the process's end, as the monitor's window does
  return *m;
}

void BM_CompRefresh200(benchmark::State& state) {
  Monitor& m = monitor();
  QElapsedTimer since;
  qint64 longest = 0;
  QTimer tick;
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest = std::max(longest, since.restart());
  });
  tick.start();
  since.start();
  for (auto _ : state) {
    m.window->compRefresh();
    since.restart();  // count only the gaps inside refreshes
  }
  tick.stop();
  if (m.window->componentModel()->rowCount() != 200) state.SkipWithError("the table does not hold 200 rows");
  state.counters["longest_timer_gap_ms"] = static_cast<double>(longest);
  state.counters["components"] = 200;
}
BENCHMARK(BM_CompRefresh200)->Unit(benchmark::kMillisecond);

void BM_CompListRoundTrip200(benchmark::State& state) {
  Monitor& m = monitor();
  for (auto _ : state) {
    int status = 0;
    switchyard::MessagePtr reply(MB_EasySendMessage(m.window->bus(), "Hypervisor", 0, TK_WARDEN_COMPLIST, 0, nullptr,
                                                    5'000'000, &status, __FILE__, __LINE__));
    if (!reply) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(reply.get());
  }
}
BENCHMARK(BM_CompListRoundTrip200)->Unit(benchmark::kMillisecond);

}  // namespace
