// The component bus handle against the fake hypervisor: opening from the
// environment, the service-address cache (one locate for many sends, no
// new locate within 5 s of a failed one, a moved provider found again,
// a timed-out address dropped, service notices), the calls through the
// handle and closing while another thread waits for a message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "kitbag/sys_err.h"
#include "support/bus_request.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "switchyard/easy.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::MessagePtr;
using namespace std::chrono_literals;
using Answer = quenzo_test::FakePeer::Answer;
using quenzo_test::FakeHypervisor;
using quenzo_test::FakePeer;
using quenzo_test::LogCapture;
using quenzo_test::params;
using quenzo_test::Received;

Answer ack(const Received&) { return Answer::reply(TK_SYS_ACK, FM_STRING, "ok"); }

// Each test gets a hypervisor and a component port of its own. The environment is read when a
// handle is opened, so a test that changes a variable must do so before that.
class EasyHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(hypervisor.port(), 0);
    component_port = quenzo_test::unused_port();
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(component_port).c_str(), 1);
    unsetenv("WARDENPID");
  }
  void TearDown() override {
    // Tests that close the handle themselves set it to null, so it is not closed twice. The fake
    // hypervisor is a member and still runs at this point.
    if (handle) {
      EXPECT_EQ(MB_EasyFinalize(handle), 0);
    }
  }
  void open() {
    int status = -1;
    handle = MB_EasyInitialize("TestComp", &status, __FILE__, __LINE__);
    ASSERT_EQ(status, 0);
    ASSERT_NE(handle, nullptr);
  }
  // Returns the status and checks on the way that a reply comes exactly when the status is 0. The
  // time-out is in microseconds, so the default is 5 s.
  int send(const char* service, int64_t timeout = 5'000'000) {
    int status = -1;
    MessagePtr reply(
        MB_EasySendMessage(handle, service, 1, TK_SLCTRL_OMGR_DOSALE, FM_STRING, "x", timeout, &status, __FILE__,
                           __LINE__));
    EXPECT_EQ(reply != nullptr, status == 0);
    return status;
  }
  // The component's own endpoint, for the hypervisor's notices.
  MB_Service* component() { return MB_CreateService("127.0.0.1", component_port, nullptr, __FILE__, __LINE__); }
  // Takes the next message (a notice) and answers it, as a component loop does.
  void take_notice(int32_t token) {
    // The message reaches the component's loop even though the handle has used it for its cache.
    // Tests that send afterwards rely on the cache having the change by then.
    MB_Message* m = MB_EasyGetMessage(handle, __FILE__, __LINE__);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->token, token);
    EXPECT_EQ(MB_EasyReplyMessage(handle, m), 0);
  }

  FakeHypervisor hypervisor;
  int component_port = 0;
  MB_EasyContext* handle = nullptr;
};

TEST_F(EasyHandle, MissingEnvironmentGivesItsCode) {
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset
    int expected;
  };
  const Case cases[] = {{"WARDENIP", nullptr, SE_MB_BADIP},
                        {"WARDENPORT", nullptr, SE_MB_BADPORT},
                        {"WARDENCOMPPORT", nullptr, SE_MB_BADPORT},
                        {"WARDENCOMPPORT", "15x", SE_MB_BADPORT},
                        {"WARDENPORT", "70000", SE_MB_BADPORT}};
  for (const Case& c : cases) {
    // Sets all variables again, so that only the one named by the case is wrong and nothing is
    // left over from the case before.
    SetUp();
    if (c.value) {
      setenv(c.variable, c.value, 1);
    } else {
      unsetenv(c.variable);
    }
    int status = -1;
    EXPECT_EQ(MB_EasyInitialize("TestComp", &status, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(status, c.expected) << c.variable;
  }
}

TEST_F(EasyHandle, TwoSendsCauseOneLocate) {
  FakePeer provider(ack);
  provider.start();
  hypervisor.locate("ORDERMGR3", "127.0.0.1", provider.port());
  open();
  EXPECT_EQ(send("ORDERMGR3"), 0);
  EXPECT_EQ(send("ORDERMGR3"), 0);
  // The second send used the cached address; without the cache this would be 2.
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 1u);
  provider.stop();
  ASSERT_EQ(provider.count(), 2u);
  // The service name travels with a request sent from the cache too, because the copied record
  // keeps it.
  EXPECT_EQ(provider.received()[1].service, "ORDERMGR3");
}

TEST_F(EasyHandle, UnknownServiceIsNotAskedForAgainWithinFiveSeconds) {
  LogCapture log;
  open();
  EXPECT_EQ(send("NOBODY"), SE_NOTFOUND);
  EXPECT_EQ(send("NOBODY"), SE_NOTFOUND);
  // Both sends report SE_NOTFOUND, so only this count and the log line below show that the second
  // one never reached the hypervisor.
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 1u);
  EXPECT_TRUE(log.contains("Skipping re-locate [NOBODY]")) << log.text();
  // Just over the 5 s for which a failed locate is remembered.
  std::this_thread::sleep_for(5100ms);
  EXPECT_EQ(send("NOBODY"), SE_NOTFOUND);
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 2u);
}

TEST_F(EasyHandle, ProviderThatMovedIsFoundAgainInTheSameCall) {
  // Held by pointer so that the test can end this provider half way through.
  auto first = std::make_unique<FakePeer>(ack);
  first->start();
  hypervisor.locate("ORDERMGR3", "127.0.0.1", first->port());
  open();
  EXPECT_EQ(send("ORDERMGR3"), 0);
  first.reset();  // the provider goes away; its port refuses connections
  FakePeer second(ack);
  second.start();
  hypervisor.locate("ORDERMGR3", "127.0.0.1", second.port());
  // The cached port refuses the connection, the address is dropped, the second locate gives the
  // new port and the request goes there. The caller sees nothing but success.
  EXPECT_EQ(send("ORDERMGR3"), 0);
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 2u);
  second.stop();
  EXPECT_EQ(second.count(), 1u);
}

TEST_F(EasyHandle, TimedOutAddressIsDroppedWithoutRetry) {
  FakePeer silent([](const Received&) { return Answer::silent(); });
  silent.start();
  hypervisor.locate("SLOW", "127.0.0.1", silent.port());
  open();
  // Located, then timed out: the fresh address stays cached.
  EXPECT_EQ(send("SLOW", 300'000), SE_TIMEOUT);
  // The cached address times out: dropped, and no second try.
  EXPECT_EQ(send("SLOW", 300'000), SE_TIMEOUT);
  // One locate for two time-outs: the first send located the address and kept it, the second found
  // it in the cache and dropped it without asking again.
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 1u);
  EXPECT_EQ(silent.count(), 2u);
  // The next send locates again.
  FakePeer quick(ack);
  quick.start();
  hypervisor.locate("SLOW", "127.0.0.1", quick.port());
  // Succeeds without a 5 s pause, since a dropped address may be located at once, unlike a service
  // that was not found.
  EXPECT_EQ(send("SLOW"), 0);
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 2u);
}

TEST_F(EasyHandle, NoticesUpdateTheCacheWithoutAskingTheHypervisor) {
  FakePeer first(ack);
  first.start();
  FakePeer second(ack);
  second.start();
  hypervisor.locate("ORDERMGR3", "127.0.0.1", first.port());
  open();
  EXPECT_EQ(send("ORDERMGR3"), 0);
  std::unique_ptr<MB_Service, int (*)(MB_Service*)> me(component(), MB_ReleaseService);

  EXPECT_EQ(hypervisor.notify(me.get(), false, "ORDERMGR3", "ORDERMGR", "127.0.0.1", first.port()), 0);
  take_notice(TK_WARDEN_SERVICEOFFLINE);
  // The offline notice leaves the entry without a record but with a fresh time, so the send is
  // refused although the hypervisor would still give the first address.
  EXPECT_EQ(send("ORDERMGR3"), SE_NOTFOUND);

  EXPECT_EQ(hypervisor.notify(me.get(), true, "ORDERMGR3", "ORDERMGR", "127.0.0.1", second.port()), 0);
  take_notice(TK_WARDEN_SERVICEONLINE);
  // The online notice brought the second port along, so no pause and no locate are needed.
  EXPECT_EQ(send("ORDERMGR3"), 0);
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 1u);
  second.stop();
  EXPECT_EQ(second.count(), 1u);

  // A notice for a name never used adds nothing.
  EXPECT_EQ(hypervisor.notify(me.get(), true, "OTHER", "X", "127.0.0.1", second.port()), 0);
  take_notice(TK_WARDEN_SERVICEONLINE);
  EXPECT_EQ(send("OTHER"), SE_NOTFOUND);
  // The send to OTHER had to locate. Had the notice added an entry, the count would still be 1.
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 2u);
}

TEST_F(EasyHandle, CallsGoThroughTheHypervisorRecord) {
  open();
  int status = -1;
  EXPECT_EQ(MB_EasyRegisterService(handle, "POS", "POS3", &status), 0);
  EXPECT_EQ(hypervisor.requests(TK_CMP_REGSERVICE).at(0).payload,
            params({"POS", "POS3", "127.0.0.1", std::to_string(component_port)}));
  EXPECT_EQ(MB_EasyEvtSubscribe(handle, "ORDER_MODIFIED"), 0);
  EXPECT_EQ(hypervisor.requests(TK_EVT_SUBSCRIBE).at(0).payload,
            params({"ORDER_MODIFIED", "0.0.0.0", std::to_string(component_port)}, true));
  EXPECT_EQ(MB_EasyEvtUnsubscribe(handle, "ORDER_MODIFIED"), 0);
  MessagePtr answer(MB_EasyEvtSend(handle, "REBATER", "TOTAL", "<Event/>", 1, 3, nullptr, 5'000'000, &status,
                                   __FILE__, __LINE__));
  EXPECT_EQ(status, 0);
  EXPECT_NE(answer, nullptr);
}

TEST_F(EasyHandle, ClosingWhileAnotherThreadWaitsForAMessage) {
  open();
  auto waiter = std::async(std::launch::async, [this] { return MB_EasyGetMessage(handle, __FILE__, __LINE__); });
  // Shows that the thread is really waiting before the handle is closed.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  // Returns only after the waiting call has ended, because closing waits until no call is counted.
  EXPECT_EQ(MB_EasyFinalize(handle), 0);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), nullptr);
  // A closed handle refuses every call.
  MB_EasyContext* closed = handle;
  // Keeps TearDown from closing the handle again. The old address is still good for the check
  // below, which compares it with the open handles and does not follow it.
  handle = nullptr;
  EXPECT_EQ(MB_EasyFinalize(closed), SE_BADPARAM);
  EXPECT_EQ(MB_EasyFinalize(nullptr), SE_BADPARAM);
}

TEST_F(EasyHandle, ValidityTellsOpenHandlesFromAllOthers) {
  open();
  int status = -1;
  // Both contexts are open at the same time and each listens on its own port.
  setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);  // a port of its own
  MB_EasyContext* second = MB_EasyInitialize("Second", &status, __FILE__, __LINE__);
  ASSERT_NE(second, nullptr) << status;
  // A real object that never got into the list of open handles, so its address alone must be
  // enough to refuse it.
  MB_EasyContext never_opened{};
  struct Case {
    const char* what;
    MB_EasyContext* handle;
    int expected;
  };
  const Case open_cases[] = {{"open", handle, 0},
                             {"second open", second, 0},
                             {"null", nullptr, SE_MB_ERR},
                             {"never opened", &never_opened, SE_MB_ERR}};
  for (const Case& c : open_cases) EXPECT_EQ(isvalidectx(c.handle), c.expected) << c.what;
  // Closing one handle leaves the other valid; the closed one (freed) is
  // refused without being read.
  ASSERT_EQ(MB_EasyFinalize(second), 0);
  EXPECT_EQ(isvalidectx(second), SE_MB_ERR);
  EXPECT_EQ(isvalidectx(handle), 0);
}

TEST_F(EasyHandle, BadArgumentsAreRefused) {
  open();
  int status = -1;
  // The handle is open here, so the refusal comes from the empty service name; in the next call
  // the name is good and the handle is null.
  EXPECT_EQ(MB_EasySendMessage(handle, "", 0, TK_SYS_ACK, 0, nullptr, 1'000'000, &status, __FILE__, __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  EXPECT_EQ(MB_EasySendMessage(nullptr, "X", 0, TK_SYS_ACK, 0, nullptr, 1'000'000, &status, __FILE__, __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  EXPECT_EQ(MB_EasyGetMessage(nullptr, __FILE__, __LINE__), nullptr);
  // Replying without an open handle has a code of its own; sending and subscribing give
  // SE_BADPARAM.
  EXPECT_EQ(MB_EasyReplyMessage(nullptr, nullptr), SE_MB_NOTINIT);
  EXPECT_EQ(MB_EasyEvtSubscribe(nullptr, "X"), SE_BADPARAM);
}

}  // namespace
