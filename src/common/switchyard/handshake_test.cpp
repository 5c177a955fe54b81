// The start handshake of a component context driven by the fake
// hypervisor: services and dependencies answered, the fresh-start bit,
// stop requests, a closing context, and requests of other tokens left
// queued for the component's own loop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "kitbag/sys_err.h"
#include "support/bus_request.h"
#include "support/fake_hypervisor.h"
#include "support/params.h"
#include "switchyard/context.h"
#include "switchyard/handshake.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::MessagePtr;
using quenzo_test::ServicePtr;
using namespace std::chrono_literals;
using quenzo_test::FakeHypervisor;
using quenzo_test::params;

// A component context with MB_WaitStart running on a thread of its own.
class Component {
 public:
  // Port 0 asks for a free port, so the address the tests send to is built afterwards from
  // context->port. A failed MB_Initialize leaves context null, which the tests check before they
  // go on.
  Component(const char* services, const char* dependencies) {
    ServicePtr own(MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__));
    int status = -1;
    context = MB_Initialize(own.get(), "Component", &status, __FILE__, __LINE__);
    EXPECT_NE(context, nullptr) << status;
    if (context) address.reset(MB_CreateService("127.0.0.1", context->port, nullptr, __FILE__, __LINE__));
    // Started last, because the thread reads context and writes flags through this. It keeps the
    // two text pointers as they are, so the texts must outlive the wait; the tests pass literals.
    waiting = std::async(std::launch::async, [this, services, dependencies] {
      return MB_WaitStart(context, services, dependencies, &flags);
    });
  }
  // The order matters: MB_Shutdown wakes an MB_WaitStart that is still blocked, the wait lets the
  // thread leave the context, and only then does MB_Finalize free it. Once result() has taken the
  // value, the future is no longer valid and must not be waited on.
  ~Component() {
    if (context) MB_Shutdown(context);
    if (waiting.valid()) waiting.wait();
    if (context) MB_Finalize(context);
  }
  // A copy would finalise the same context twice, and the running thread holds the address of this
  // object.
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // The result of MB_WaitStart, or -1 when it is still waiting after 5 s.
  int result() { return waiting.wait_for(5s) == std::future_status::ready ? waiting.get() : -1; }

  // Null when MB_Initialize failed. Of the fields below, flags starts at 0x55 so that a handshake
  // that leaves it alone can be told from one that writes 0.
  MB_Context* context = nullptr;
  ServicePtr address;
  int32_t flags = 0x55;
  std::future<int> waiting;
};

std::string reply_text(const MB_Message* m) { return m && m->data ? std::string(m->data, m->size) : std::string(); }

TEST(WaitStart, AnswersServicesAndDependenciesAndStartsFresh) {
  FakeHypervisor hypervisor;
  Component component("ORDERMGR3:ORDERMGR|PRODUCTMGR:PRODUCT", "Persistence|I18N");
  ASSERT_NE(component.context, nullptr);

  MessagePtr services(hypervisor.ask(component.address.get(), TK_CMP_GETSERVICES));
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->token, TK_SYS_ACK);
  EXPECT_EQ(services->format, FM_STR_ARRAY_PIPE);
  EXPECT_EQ(reply_text(services.get()), "ORDERMGR3:ORDERMGR|PRODUCTMGR:PRODUCT");

  MessagePtr depends(hypervisor.ask(component.address.get(), TK_CMP_GETDEPENDS));
  ASSERT_NE(depends, nullptr);
  EXPECT_EQ(depends->token, TK_SYS_ACK);
  EXPECT_EQ(depends->format, FM_STR_ARRAY_PIPE);
  EXPECT_EQ(reply_text(depends.get()), "Persistence|I18N");

  // A registration during the handshake is refused.
  MessagePtr regservice(hypervisor.ask(component.address.get(), TK_CMP_REGSERVICE, params({"a", "b"})));
  ASSERT_NE(regservice, nullptr);
  EXPECT_EQ(regservice->token, TK_SYS_NAK);

  // The start comes last because it ends the handshake. The lower-case text sets the fresh-start
  // bit just as the upper-case one does in later tests, so case is ignored.
  MessagePtr start(hypervisor.ask(component.address.get(), TK_CMP_START, params({"fresh_startup"})));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->token, TK_SYS_ACK);
  EXPECT_EQ(start->size, 0);
  // result() has to come before flags is read: taking the future's value orders the thread's write
  // before this read.
  EXPECT_EQ(component.result(), 0);
  EXPECT_EQ(component.flags, MB_START_FRESH);
}

// Only a first text equal to the whole word counts: a longer word, the word in second place and no
// data at all each start the component with flags changed from 0x55 to 0.
TEST(WaitStart, StartWithoutFreshStartupClearsTheFlags) {
  const std::string cases[] = {"", params({"NORMAL"}), params({"FRESH_STARTUPX"}), params({"x", "FRESH_STARTUP"})};
  FakeHypervisor hypervisor;
  for (const std::string& data : cases) {
    Component component("A:B", "");
    ASSERT_NE(component.context, nullptr);
    MessagePtr start(hypervisor.ask(component.address.get(), TK_CMP_START, data));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(component.result(), 0);
    EXPECT_EQ(component.flags, 0) << data;
  }
}

TEST(WaitStart, EmptyServicesAreRefusedAndTheHandshakeGoesOn) {
  FakeHypervisor hypervisor;
  Component component("", nullptr);
  ASSERT_NE(component.context, nullptr);
  for (int32_t token : {TK_CMP_GETSERVICES, TK_CMP_GETDEPENDS}) {
    MessagePtr answer(hypervisor.ask(component.address.get(), token));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->token, TK_SYS_NAK);
    EXPECT_EQ(answer->size, 0);
  }
  // Waiting on the future directly leaves its value in place for result(); the time-out shows that
  // the two refusals did not end the handshake.
  EXPECT_EQ(component.waiting.wait_for(50ms), std::future_status::timeout);
  MessagePtr start(hypervisor.ask(component.address.get(), TK_CMP_START, params({"FRESH_STARTUP"})));
  EXPECT_EQ(component.result(), 0);
  EXPECT_EQ(component.flags, MB_START_FRESH);
}

// The stop is acknowledged just as a start is; the component learns the difference from SE_MB_ERR
// and from flags, which keeps its old value.
TEST(WaitStart, StopRequestEndsTheHandshakeWith2000) {
  FakeHypervisor hypervisor;
  Component component("A:B", "C");
  ASSERT_NE(component.context, nullptr);
  MessagePtr stop(hypervisor.ask(component.address.get(), TK_CMP_TERM_NOW));
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->token, TK_SYS_ACK);
  EXPECT_EQ(component.result(), SE_MB_ERR);
  EXPECT_EQ(component.flags, 0x55);
}

// Closing returns 0 just as a start does, so only the untouched 0x55 tells the two apart.
TEST(WaitStart, ClosingContextEndsTheHandshakeWithZeroAndFlagsUntouched) {
  Component component("A:B", "C");
  ASSERT_NE(component.context, nullptr);
  EXPECT_EQ(component.waiting.wait_for(50ms), std::future_status::timeout);
  MB_Shutdown(component.context);
  EXPECT_EQ(component.result(), 0);
  EXPECT_EQ(component.flags, 0x55);
}

TEST(WaitStart, OrderRequestDuringTheHandshakeStaysQueued) {
  FakeHypervisor hypervisor;
  Component component("ORDERMGR3:ORDERMGR", "");
  ASSERT_NE(component.context, nullptr);
  // A front end's request arrives before the start (one-way, so it is
  // queued once acknowledged).
  int status = -1;
  EXPECT_EQ(MB_SendOneWayMessage(nullptr, component.address.get(), 4, TK_SLCTRL_OMGR_DOSALE, FM_PARAM, "sale",
                                 5'000'000, &status, __FILE__, __LINE__),
            0);
  MessagePtr services(hypervisor.ask(component.address.get(), TK_CMP_GETSERVICES));
  MessagePtr start(hypervisor.ask(component.address.get(), TK_CMP_START, params({"FRESH_STARTUP"})));
  ASSERT_EQ(component.result(), 0);

  // Queue 1 is the normal queue. Its size counts taken entries too, so it is the MB_GetMessage
  // below that proves the handshake did not take the order: an entry already taken would not be
  // returned.
  EXPECT_EQ(MB_GetQueueWaitingSize(component.context, 1), 1);
  MB_Message* order = MB_GetMessage(component.context, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->token, TK_SLCTRL_OMGR_DOSALE);
  EXPECT_EQ(std::string(order->data, order->size), "sale");
  // The reply frees the message, which is why order is a raw pointer and not a MessagePtr that
  // would free it again.
  EXPECT_EQ(MB_ReplyMessage(component.context, order, 0, 0, nullptr), 0);
}

}  // namespace
