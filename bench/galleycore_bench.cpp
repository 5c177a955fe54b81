// The kitchen display controller on 127.0.0.1, in process, with the fake
// hypervisor handing every change event on to a front-end stand-in:
//  - ProductionOrder/<displays>/<KiB>: TK_KDS_UPDATEVIEW of an order of 1
//    or 64 KiB for a view that 1 or 8 displays show, from the request until
//    the front end has the last display's change, against
//    RawFloor/<displays>/<KiB>: its design floor, one raw new-connection
//    round trip of the order's size for the request and two (the
//    publication and its delivery) for each display (raw_exchange.h);
//  - GetModel: TK_KDS_GETMODEL of a display with 99 thresholds and large
//    colour and prefix tables, against Echo: a bare request to an echo
//    service whose reply has the same size;
//  - BumpBarKey: a BUMP_BAR event published to the hypervisor until the
//    front end has the display's COMMAND change, against RawFour: four raw
//    round trips of the event's size (the event to the hypervisor and on
//    to the controller, the change to the hypervisor and on to the front
//    end);
//  - Command: TK_KDS_SET_PROD_STATE forwarded to the production system's
//    stand-in and answered, against RawTwo: two raw round trips.
// Each round trip is timed alone; p50 and p99 are counters in microseconds.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bus_clients.h"
#include "galley.h"
#include "raw_exchange.h"
#include "stand_ins.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/fake_hypervisor.h"
#include "support/params.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::Group;
using quenzo_test::Key;

constexpr int64_t kTimeout = 10'000'000;

// View ONE on display 100; view EIGHT on displays 1 to 8; display 50 with
// 99 thresholds, 40 colours and 40 modifier prefixes; display 9 with the
// bump bar BB1 (a display of its own: a second group of one of the eight
// would take that display off view EIGHT).
std::vector<Group> kitchen() {
  std::vector<Group> displays = {Group{"100", {{"View", {"ONE"}}}, {}}};
  for (int i = 1; i <= 8; ++i) displays.push_back(Group{std::to_string(i), {{"View", {"EIGHT"}}}, {}});
  std::vector<Key> keys = {{"View", {"BIG"}}, {"Title", {"Big display"}}};
  std::vector<Key> colors, prefixes;
  for (int n = 1; n <= 99; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "Threshold%.2d", n);
    keys.push_back(Key{name, {std::to_string(n * 30)}});
  }
  for (int n = 0; n < 40; ++n) {
    // Appended piece by piece: GCC 12 at -O2 misreads `"#" + text` as an
    // overlapping copy (-Wrestrict).
    std::string color = "#";
    color += std::to_string(100000 + n);
    colors.push_back(Key{"Color" + std::to_string(n), {color}});
    prefixes.push_back(Key{"Prefix" + std::to_string(n), {"modifier prefix " + std::to_string(n)}});
  }
  displays.push_back(Group{"50", keys, {Group{"Colors", colors, {}}, Group{"ModifierPrefixes", prefixes, {}}}});
  displays.push_back(Group{"9", {{"View", {"EXPO"}}}, {Group{"BumpBars", {}, {Group{"BB1", {{"Bump", {"2"}}}, {}}}}}});
  return displays;
}

// The controller running from that kitchen, its loop on a thread.
struct World {
  quenzo_test::ScratchDir scratch{"galley-bench"};
  quenzo_test::FakeHypervisor hypervisor;
  quenzo_bench::FrontEnd front_end;
  quenzo_bench::Echo echo;
  quenzo_bench::Echo production;
  int port = quenzo_test::unused_port();
  galley::KdsController* controller = nullptr;
  std::future<int> loop;
  bool ready = false;

  World() {
    // Bump-bar events go on to the controller, changes to the front end.
    const int front_end_port = front_end.port();
    const int controller_port = port;
    hypervisor.on(TK_EVT_EVENT, [front_end_port, controller_port](const quenzo_test::Request& r) {
      const std::vector<std::string> texts = r.texts();
      const bool bump = texts.size() > 1 && texts[1] == "BUMP_BAR";
      quenzo_test::tell("127.0.0.1", bump ? controller_port : front_end_port, TK_EVT_EVENT, r.payload, FM_PARAM);
      return quenzo_test::Reply{TK_EVT_EVENT, FM_UNDEFINED, {}};
    });
    hypervisor.locate("ProductionSystem", "127.0.0.1", production.port());
    const std::string config = scratch.write("loader.cfg", quenzo_test::config_text({Group{"KDS", {}, kitchen()}}));
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPID", std::to_string(getpid()).c_str(), 1);
    setenv("WARDENPORT", std::to_string(hypervisor.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(port).c_str(), 1);
    setenv("LOADERCFG", config.c_str(), 1);
    setenv("WARDENLOGLEVEL", "56", 1);
    static const galley::Options options;
    std::future<int> started =
        std::async(std::launch::async, [this] { return galley::controller_start(options, &controller); });
    MB_Service* component = MB_CreateService("127.0.0.1", port, nullptr, __FILE__, __LINE__);
    for (int attempt = 0; attempt < 100; ++attempt) {
      MB_Message* services = hypervisor.ask(component, TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000);
      const bool answered = services != nullptr;
      MB_ReleaseMessage(services);
      if (answered) break;
      usleep(100'000);
    }
    MB_ReleaseMessage(hypervisor.ask(component, TK_CMP_START, std::string("FRESH_STARTUP\0", 14)));
    MB_ReleaseService(component);
    if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready || started.get() != 0) return;
    loop = std::async(std::launch::async, [this] { return galley::messageloop(*controller); });
    ready = true;
  }
  ~World() {
    if (ready) {
      quenzo_test::ask("127.0.0.1", port, TK_CMP_TERM_NOW, {}, FM_UNDEFINED, kTimeout);
      loop.wait();
    }
    galley::controller_stop(controller);
  }
};

World& world() {
  static World w;
  return w;
}

// A production order of about `bytes` bytes.
std::string production_order(size_t bytes) {
  std::string order = R"(<ProductionOrder order_id="4711" buzz_flag="false" state="IN_PROGRESS" prod_state="NORMAL">)";
  while (order.size() + 40 < bytes) order += R"(<Item itemId="2001" qty="1" name="Fries"/>)";
  return order + "</ProductionOrder>";
}

void BM_ProductionOrder(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("no controller");
  const int displays = static_cast<int>(state.range(0));
  const std::string data =
      quenzo_test::params({displays == 1 ? "ONE" : "EIGHT", production_order(static_cast<size_t>(state.range(1)) * 1024)});
  size_t delivered = w.front_end.count();
  quenzo_bench::timed_rounds(state, [&] {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", w.port, TK_KDS_UPDATEVIEW, data, FM_PARAM, kTimeout);
    if (!a.arrived || a.token != TK_SYS_ACK) return false;
    delivered += static_cast<size_t>(displays);
    return w.front_end.wait_for(TK_EVT_EVENT, delivered, std::chrono::seconds(10));
  });
}

void BM_RawFloor(benchmark::State& state) {
  const int displays = static_cast<int>(state.range(0));
  const size_t frame = 16 + 4 + static_cast<size_t>(state.range(1)) * 1024 + 8;
  quenzo_bench::RawServer server(frame, 2);
  const std::vector<char> bytes(frame, 'x');
  std::vector<char> reply(frame);
  quenzo_bench::timed_rounds(state, [&] {
    for (int i = 0; i < 1 + 2 * displays; ++i)
      if (!quenzo_bench::raw_exchange(server.port(), bytes, reply)) return false;
    return true;
  });
}

void BM_GetModel(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("no controller");
  size_t size = 0;
  quenzo_bench::timed_rounds(state, [&] {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", w.port, TK_KDS_GETMODEL, "50", FM_STRING, kTimeout);
    size = a.data.size();
    return a.arrived && a.token == TK_SYS_ACK;
  });
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_Echo(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("no controller");
  w.echo.set_reply(quenzo_test::ask("127.0.0.1", w.port, TK_KDS_GETMODEL, "50", FM_STRING, kTimeout).data);
  size_t size = 0;
  quenzo_bench::timed_rounds(state, [&] {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", w.echo.port(), TK_KDS_GETMODEL, "50", FM_STRING, kTimeout);
    size = a.data.size();
    return a.arrived && a.token == TK_SYS_ACK;
  });
  state.counters["bytes"] = static_cast<double>(size);
}

std::string bump_event() {
  quenzo_test::EventFields event;
  event.data = R"(<Event subject="BUMP_BAR" type="BUMP_BAR"><BumpBar name="BB1" keycode="2"/></Event>)";
  event.subject = "BUMP_BAR";
  event.type = "BUMP_BAR";
  event.queue = "BUMP_BAR_QUEUE";
  return quenzo_test::event_payload(event);
}

void BM_BumpBarKey(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("no controller");
  const std::string event = bump_event();
  size_t delivered = w.front_end.count();
  quenzo_bench::timed_rounds(state, [&] {
    if (quenzo_test::tell("127.0.0.1", w.hypervisor.port(), TK_EVT_EVENT, event, FM_PARAM, kTimeout) != 0) return false;
    ++delivered;
    return w.front_end.wait_for(TK_EVT_EVENT, delivered, std::chrono::seconds(10));
  });
}

void BM_Command(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("no controller");
  const std::string data = quenzo_test::params({"1", "1005", "SERVED"});
  quenzo_bench::timed_rounds(state, [&] {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", w.port, TK_KDS_SET_PROD_STATE, data, FM_PARAM, kTimeout);
    return a.arrived && a.token == TK_SYS_ACK;
  });
}

// `count` raw round trips of frames of `payload` bytes.
void raw_floor(benchmark::State& state, int count, size_t payload) {
  const size_t frame = 16 + 4 + payload + 8;
  quenzo_bench::RawServer server(frame, 2);
  const std::vector<char> bytes(frame, 'x');
  std::vector<char> reply(frame);
  quenzo_bench::timed_rounds(state, [&] {
    for (int i = 0; i < count; ++i)
      if (!quenzo_bench::raw_exchange(server.port(), bytes, reply)) return false;
    return true;
  });
}

void BM_RawFour(benchmark::State& state) { raw_floor(state, 4, bump_event().size()); }
void BM_RawTwo(benchmark::State& state) { raw_floor(state, 2, quenzo_test::params({"1", "1005", "SERVED"}).size()); }

}  // namespace

BENCHMARK(BM_BumpBarKey)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawFour)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Command)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawTwo)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ProductionOrder)->Args({1, 1})->Args({1, 64})->Args({8, 1})->Args({8, 64})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawFloor)->Args({1, 1})->Args({1, 64})->Args({8, 1})->Args({8, 64})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetModel)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Echo)->UseRealTime()->MinTime(1.0);
