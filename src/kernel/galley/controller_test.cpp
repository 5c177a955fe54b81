// The controller's stop under load, in the test process against the fake
// hypervisor: a test handler holds the only worker while two more
// requests wait in the worker pool; TK_CMP_TERM_NOW ends the loop, and the
// stop shuts the bus down before the held handler answers. No request gets
// an answer after the stop began, and every tracked byte the controller
// took is given back (the messages of the dropped tasks included).
#include <apr_thread_pool.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "galley.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "support/tracked.h"
#include "switchyard/context.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> entered{0};
std::atomic<bool> release_handler{false};

// Holds its worker until the test lets it go, then answers.
void holding_handler(galley::KdsController& controller, MB_Message* message) {
  ++entered;
  quenzo_test::eventually([] { return release_handler.load(); }, 30s, 10ms);
  galley::answer(controller, message, TK_SYS_ACK);
}

const galley::Route kRoutes[] = {{TK_EVT_EVENT, galley::dispatch_event}, {TK_KDS_GETMODEL, holding_handler}};

class ControllerStop : public testing::Test {
 protected:
  void SetUp() override {
    const std::string config = scratch_.write(
        "loader.cfg", quenzo_test::config_text({quenzo_test::Group{
                          "KDS", {}, {quenzo_test::Group{"1", {{"View", {"GRILL"}}}, {}}}}}));
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(port_).c_str(), 1);
    setenv("LOADERCFG", config.c_str(), 1);
  }

  quenzo_test::Answer ask(int32_t token) const {
    return quenzo_test::ask("127.0.0.1", port_, token, "1", FM_STRING, 30'000'000);
  }

  quenzo_test::ScratchDir scratch_{"galley-stop"};
  quenzo_test::FakeHypervisor hypervisor_;
  int port_ = quenzo_test::unused_port();
};

TEST_F(ControllerStop, RequestsLeftInThePoolGetNoAnswerAndNothingLeaks) {
  const int64_t before = quenzo_test::tracked_bytes();
  galley::Options options;
  options.routes = kRoutes;
  options.initialThreads = 1;
  options.maxThreads = 1;
  options.idleThreads = 1;

  galley::KdsController* controller = nullptr;
  std::future<int> started = std::async(std::launch::async, [&] { return galley::controller_start(options, &controller); });
  // The start handshake, as the hypervisor drives it.
  quenzo_test::ServicePtr component(MB_CreateService("127.0.0.1", port_, nullptr, __FILE__, __LINE__));
  quenzo_test::MessagePtr services;
  ASSERT_TRUE(quenzo_test::eventually([&] {
    services.reset(hypervisor_.ask(component.get(), TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000));
    return services != nullptr;
  }, 30s));
  EXPECT_EQ(std::string(services->data, static_cast<size_t>(services->size)), "KdsController:KdsController");
  quenzo_test::MessagePtr depends(hypervisor_.ask(component.get(), TK_CMP_GETDEPENDS));
  ASSERT_NE(depends, nullptr);
  EXPECT_EQ(std::string(depends->data, static_cast<size_t>(depends->size)), "HttpInterface");
  quenzo_test::MessagePtr start(hypervisor_.ask(component.get(), TK_CMP_START, std::string("FRESH_STARTUP\0", 14)));
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(started.get(), 0);
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_SUBSCRIBE, 1));

  std::future<int> loop = std::async(std::launch::async, [&] { return galley::messageloop(*controller); });
  std::future<quenzo_test::Answer> held = std::async(std::launch::async, [&] { return ask(TK_KDS_GETMODEL); });
  ASSERT_TRUE(quenzo_test::eventually([] { return entered.load() == 1; }, 30s));
  std::future<quenzo_test::Answer> waiting1 = std::async(std::launch::async, [&] { return ask(TK_KDS_GETMODEL); });
  std::future<quenzo_test::Answer> waiting2 = std::async(std::launch::async, [&] { return ask(TK_KDS_GETMODEL); });
  ASSERT_TRUE(quenzo_test::eventually([&] { return apr_thread_pool_tasks_count(controller->workers) == 2; }, 30s));

  const quenzo_test::Answer stopped = ask(TK_CMP_TERM_NOW);
  EXPECT_EQ(stopped.token, TK_SYS_ACK);
  ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
  MB_Context* context = controller->bus->context;
  std::future<void> stopping = std::async(std::launch::async, [&] { galley::controller_stop(controller); });
  // The held handler answers only once the bus is shut down.
  EXPECT_TRUE(quenzo_test::eventually([&] { return isvalidctx(context) != 0; }, 30s));
  release_handler = true;
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);

  for (std::future<quenzo_test::Answer>* request : {&held, &waiting1, &waiting2}) {
    ASSERT_EQ(request->wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(request->get().arrived);
  }
  EXPECT_EQ(entered.load(), 1);
  services.reset();
  depends.reset();
  start.reset();
  component.reset();
  EXPECT_EQ(quenzo_test::tracked_bytes(), before);
}

}  // namespace
