// The POS controller's model on 127.0.0.1, in process, with the fake
// hypervisor:
//  - GetModel/<lines>: TK_POS_GETMODEL of a POS whose current order has 1,
//    50 or 200 lines, answered by handlemsg_getmodel on the controller's
//    own bus handle, against Echo/<lines>: a bare request to an echo
//    service whose reply has the same size (the bus's own cost);
//  - ModelChange: one change from notify_model_change until the front-end
//    stand-in has recorded it (the publication to the hypervisor, which
//    hands it on one-way to the stand-in), against RawTwice: two raw
//    new-connection round trips of the event's size (the publication and
//    its delivery; raw_exchange.h).
// Each round trip is timed alone; p50 and p99 are counters in microseconds.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_clients.h"
#include "handlers.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "model.h"
#include "raw_exchange.h"
#include "stand_ins.h"
#include "support/bus_request.h"
#include "support/fake_hypervisor.h"
#include "support/ports.h"
#include "switchyard/tokens.h"
#include "test_pos.h"

namespace {


constexpr int64_t kTimeout = 10'000'000;

// An order picture of `lines` sale lines.
std::string order_picture(int lines) {
  std::string xml =
      "<Order posId=\"1\" orderId=\"4711\" stateId=\"1\" businessPeriod=\"20240131\" "
      "createdAtGMT=\"2024-01-31T12:00:00\" sessionId=\"pos=1,user=17,count=1,period=20240131\">";
  for (int i = 1; i <= lines; ++i) {
    const std::string n = std::to_string(i);
    xml += "<SaleLine lineNumber=\"" + n + "\" itemCode=\"" + std::to_string(1000 + i) +
           "\" description=\"Double cheeseburger meal\" quantity=\"1\" unitPrice=\"7.50\" totalPrice=\"7.50\" "
           "discount=\"0.00\" tax=\"0.60\" level=\"0\"/>";
  }
  return xml + "</Order>";
}

// The controller with one POS on its own bus handle, a thread taking its
// requests, a hypervisor that hands every event on to the front end.
struct World {
  quenzo_test::FakeHypervisor hypervisor;
  quenzo_bench::FrontEnd front_end;
  quenzo_bench::Echo echo;
  tillmind_test::TestPos pos{1};
  MB_EasyContext* bus = nullptr;
  std::thread taker;
  size_t event_size = 0;  // the payload of one LANGUAGE change

  World() {
    const int front_end_port = front_end.port();
    hypervisor.on(TK_EVT_EVENT, [front_end_port](const quenzo_test::Request& r) {
      quenzo_test::tell("127.0.0.1", front_end_port, TK_EVT_EVENT, r.payload, FM_PARAM);
      quenzo_test::Reply reply;
      reply.token = TK_EVT_EVENT;
      return reply;
    });
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPID", std::to_string(getpid()).c_str(), 1);
    setenv("WARDENPORT", std::to_string(hypervisor.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus = MB_EasyInitialize("POSController", &status, __FILE__, __LINE__);
    pos.ctrl.bus = bus;
    pos.ctx->loaded = 1;
    pos.model()->language = tillmind_test::dup("en");
    if (bus) {
      // One change first: its size is the raw anchor's frame.
      {
        kitbag::AprLockGuard guard(pos.ctx->mutex);
        notify_model_change(bus, pos.ctx, "LANGUAGE", xmlmodel_language);
      }
      if (hypervisor.wait_for(TK_EVT_EVENT, 1)) event_size = hypervisor.requests(TK_EVT_EVENT)[0].payload.size();
      taker = std::thread([this] {
        while (MB_Message* m = MB_EasyGetMessage(bus, __FILE__, __LINE__)) handlemsg_getmodel(&pos.ctrl, m);
      });
    }
  }
  ~World() {
    if (bus) MB_EasyFinalize(bus);
    if (taker.joinable()) taker.join();
  }
  void set_order(int lines) {
    kitbag::AprLockGuard guard(pos.ctx->mutex);
    sys_free(pos.model()->order_picture);
    pos.model()->order_id = 4711;
    pos.model()->order_state = 1;
    pos.model()->order_picture = tillmind_test::dup(order_picture(lines).c_str());
  }
  std::string document() {
    kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
    kitbag::AprLockGuard guard(pos.ctx->mutex);
    xmlmodel_full(xml.get(), pos.ctx);
    char* text = nullptr;
    uint32_t length = 0;
    xmlstr_getBuffer(xml.get(), &text, &length);
    return std::string(text, length);
  }
};

World& world() {
  static World w;
  return w;
}

bool request(int port, int32_t token, const std::string& data, int32_t format, size_t* size) {
  MB_Service* service = MB_CreateService("127.0.0.1", port, nullptr, __FILE__, __LINE__);
  int status = 0;
  MB_Message* reply = MB_SendMessage(nullptr, service, static_cast<int32_t>(data.size()), token, format, data.data(),
                                     kTimeout, &status, __FILE__, __LINE__);
  MB_ReleaseService(service);
  const bool ok = reply && reply->token == TK_SYS_ACK;
  if (reply) *size = static_cast<size_t>(reply->size);
  MB_ReleaseMessage(reply);
  return ok;
}

void BM_GetModel(benchmark::State& state) {
  World& w = world();
  if (!w.bus) return state.SkipWithError("no bus handle");
  w.set_order(static_cast<int>(state.range(0)));
  size_t size = 0;
  const std::string posid("1\0", 2);
  quenzo_bench::timed_rounds(state, [&] { return request(w.bus->context->port, TK_POS_GETMODEL, posid, FM_PARAM, &size); });
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_Echo(benchmark::State& state) {
  World& w = world();
  w.set_order(static_cast<int>(state.range(0)));
  w.echo.set_reply(w.document());
  size_t size = 0;
  const std::string posid("1\0", 2);
  quenzo_bench::timed_rounds(state, [&] { return request(w.echo.port(), TK_POS_GETMODEL, posid, FM_PARAM, &size); });
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_ModelChange(benchmark::State& state) {
  World& w = world();
  if (!w.bus) return state.SkipWithError("no bus handle");
  size_t delivered = w.front_end.count();
  quenzo_bench::timed_rounds(state, [&] {
    {
      kitbag::AprLockGuard guard(w.pos.ctx->mutex);
      if (notify_model_change(w.bus, w.pos.ctx, "LANGUAGE", xmlmodel_language) != 0) return false;
    }
    ++delivered;
    return w.front_end.wait_for(TK_EVT_EVENT, delivered, std::chrono::seconds(10));
  });
}

void BM_RawTwice(benchmark::State& state) {
  // The event's frame: header, no service name, its seven texts, trailer.
  const size_t frame = 16 + 4 + world().event_size + 8;
  static quenzo_bench::RawServer server(frame, 2);
  const std::vector<char> bytes(frame, 'x');
  std::vector<char> reply(frame);
  quenzo_bench::timed_rounds(state, [&] {
    return quenzo_bench::raw_exchange(server.port(), bytes, reply) &&
           quenzo_bench::raw_exchange(server.port(), bytes, reply);
  });
}

}  // namespace

BENCHMARK(BM_GetModel)->Arg(1)->Arg(50)->Arg(200)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Echo)->Arg(1)->Arg(50)->Arg(200)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ModelChange)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawTwice)->UseRealTime()->MinTime(1.0);
