// Sends through live bus contexts: a context's shutdown aborting a send
// that waits through it, and the exchanges with a fake hypervisor that is
// a bus context itself: registration, subscriptions, and events as the
// hypervisor receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "kitbag/sys_err.h"
#include "support/bus_request.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "support/tracked.h"
#include "switchyard/context.h"
#include "switchyard/event.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::MessagePtr;
using quenzo_test::ServicePtr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quenzo_test::FakeHypervisor;
using quenzo_test::LogCapture;
using quenzo_test::params;
using quenzo_test::Reply;
using quenzo_test::Request;
using quenzo_test::tracked_bytes;

// A component's own context on a free loopback port.
class OwnContext {
 public:
  // Port 0 lets the system pick the port; the tests read the real one from context->port. The
  // service record is freed as the constructor returns, while the context lives on until the
  // destructor.
  OwnContext() {
    ServicePtr own(MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__));
    int status = -1;
    context = MB_Initialize(own.get(), "Component", &status, __FILE__, __LINE__);
    EXPECT_NE(context, nullptr) << status;
  }
  ~OwnContext() {
    if (context) MB_Finalize(context);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  MB_Context* context = nullptr;
};

TEST(SendThroughContext, ShutdownAbortsASendWaitingForItsReply) {
  quenzo_test::FakePeer silent([](const quenzo_test::Received&) { return quenzo_test::FakePeer::Answer::silent(); });
  silent.start();
  OwnContext own;
  ASSERT_NE(own.context, nullptr);
  ServicePtr target(silent.service("SLOW"));
  auto sender = std::async(std::launch::async, [&] {
    int status = -1;
    // The time-out of -1 sets no limit, so with a silent peer it is the shutdown that has to end
    // this send.
    MB_Message* reply = MB_SendMessage(own.context, target.get(), 1, TK_WARDEN_COMPLIST, FM_STRING, "x", -1,
                                       &status, __FILE__, __LINE__);
    MB_ReleaseMessage(reply);
    return std::make_pair(reply != nullptr, status);
  });
  // The send waits without limit until the context goes down.
  for (int i = 0; i < 200 && silent.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The request must have reached the peer before the shutdown; otherwise the send could fail
  // earlier, without ever waiting for a reply. The loop above allows about 2 s for that (200 times
  // 10 ms).
  ASSERT_EQ(silent.count(), 1u);
  EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout);
  const auto start = Clock::now();
  EXPECT_EQ(MB_Shutdown(own.context), 0);
  // The 5 s only keep a stuck send from blocking get(); the limit under test is the 2 s below.
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
  const auto [replied, status] = sender.get();
  EXPECT_FALSE(replied);
  EXPECT_NE(status, 0);
}

// The inner block ends the context, the hypervisor and the records before the bytes are counted
// again; counted inside it, whatever they still hold would be included.
TEST(SendThroughContext, FinishedSendsLeaveNoConnectionTracked) {
  const int64_t before = tracked_bytes();
  {
    FakeHypervisor hypervisor;
    OwnContext own;
    ASSERT_NE(own.context, nullptr);
    ServicePtr endpoint(hypervisor.endpoint());
    for (int i = 0; i < 3; ++i) {
      int status = -1;
      MessagePtr reply(MB_SendMessage(own.context, endpoint.get(), 0, TK_WARDEN_COMPLIST, 0, nullptr, 5'000'000,
                                      &status, __FILE__, __LINE__));
      EXPECT_EQ(status, 0);
      EXPECT_NE(reply, nullptr);
    }
    // Checked while the context is still live, so the sockets have left the list with the sends
    // themselves and not through finalising. The sends of this test are over, so the list is read
    // without outgoinglock.
    EXPECT_EQ(own.context->outgoing, nullptr);
  }
  EXPECT_EQ(tracked_bytes(), before);
}

TEST(Register, SendsTheRegistrationAndAcceptsTheAcknowledgement) {
  FakeHypervisor hypervisor;
  OwnContext own;
  ServicePtr endpoint(hypervisor.endpoint());
  ServicePtr service(MB_CreateService("10.0.0.5", 15002, nullptr, __FILE__, __LINE__));
  int status = -1;
  EXPECT_EQ(MB_RegisterService(own.context, service.get(), endpoint.get(), "POS", "POS3", &status), 0);
  EXPECT_EQ(status, 0);
  const auto got = hypervisor.requests(TK_CMP_REGSERVICE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].format, FM_PARAM);
  // The length is given because the text holds NULs: 4 + 5 + 9 + 5 = 23 bytes, the last text
  // without its NUL. The NUL is written as \000 where a digit follows, since \0 followed by 10
  // would be read as the single octal escape \010.
  EXPECT_EQ(got[0].payload, std::string("POS\0POS3\00010.0.0.5\00015002", 23));
  EXPECT_FALSE(got[0].service.has_value());
}

TEST(Register, RefusalAndSilenceAreReported) {
  LogCapture log;
  FakeHypervisor hypervisor;
  OwnContext own;
  ServicePtr endpoint(hypervisor.endpoint());
  ServicePtr service(MB_CreateService("10.0.0.5", 15002, nullptr, __FILE__, __LINE__));
  hypervisor.answer_registrations(Reply{TK_SYS_NAK, 0, {}});
  int status = -1;
  // A refusal gives SE_MB_ERR both as the result and in status; a hypervisor that cannot be
  // reached gives SE_NOTFOUND below, so a caller can tell the two apart.
  EXPECT_EQ(MB_RegisterService(own.context, service.get(), endpoint.get(), "POS", "POS3", &status), SE_MB_ERR);
  EXPECT_EQ(status, SE_MB_ERR);
  EXPECT_TRUE(log.contains("hypervisor did not accept the TK_CMP_REGSERVICE message. tk=0xF0100002")) << log.text();

  ServicePtr nobody(MB_CreateService("127.0.0.1", quenzo_test::unused_port(), nullptr, __FILE__, __LINE__));
  EXPECT_EQ(MB_RegisterService(own.context, service.get(), nobody.get(), "POS", "POS3", &status), SE_NOTFOUND);
  EXPECT_TRUE(log.contains("Failed sending message to hypervisor err=2005")) << log.text();
  // The reachable endpoint is used again, so the error comes from the missing type and not from
  // the connection.
  EXPECT_EQ(MB_RegisterService(own.context, service.get(), endpoint.get(), nullptr, "POS3", &status), SE_BADPARAM);
}

TEST(Subscribe, NamesTheContextsAddressAndPort) {
  FakeHypervisor hypervisor;
  OwnContext own;
  ServicePtr endpoint(hypervisor.endpoint());
  EXPECT_EQ(MB_EvtSubscribe(own.context, endpoint.get(), "ORDER_MODIFIED POS_STATECHANGED"), 0);
  EXPECT_EQ(MB_EvtUnsubscribe(own.context, endpoint.get(), "ORDER_MODIFIED"), 0);
  const auto got = hypervisor.requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string port = std::to_string(own.context->port);
  EXPECT_EQ(got[0].token, TK_EVT_SUBSCRIBE);
  EXPECT_EQ(got[0].format, FM_PARAM);
  // Both subjects travel as one text, separated by a space, and the port is the one the system
  // chose for the context, not the 0 it was opened with.
  EXPECT_EQ(got[0].payload, params({"ORDER_MODIFIED POS_STATECHANGED", "127.0.0.1", port}, true));
  EXPECT_EQ(got[1].token, TK_EVT_UNSUBSCRIBE);
  EXPECT_EQ(got[1].payload, params({"ORDER_MODIFIED", "127.0.0.1", port}, true));
}

TEST(Subscribe, AnswersGiveZeroTheHypervisorsNumberOrEight) {
  FakeHypervisor hypervisor;
  OwnContext own;
  ServicePtr endpoint(hypervisor.endpoint());
  struct Case {
    Reply answer;
    int expected;
  };
  // An ACK gives 0 whatever its data says, so "13" is ignored. A NAK gives the number in its text,
  // "1000" as 1000, and SE_SUBSCRIBE when it has no text.
  const Case cases[] = {
      {Reply{TK_SYS_ACK, FM_STRING, "13"}, 0},
      {Reply{TK_SYS_NAK, FM_STRING, "1000"}, 1000},
      {Reply{TK_SYS_NAK, 0, {}}, SE_SUBSCRIBE},
  };
  for (const Case& c : cases) {
    hypervisor.answer_subscriptions(c.answer);
    EXPECT_EQ(MB_EvtSubscribe(own.context, endpoint.get(), "X"), c.expected) << c.answer.data;
  }
  ServicePtr nobody(MB_CreateService("127.0.0.1", quenzo_test::unused_port(), nullptr, __FILE__, __LINE__));
  // An unreachable hypervisor ends in the same number as a refusal without text, so the result
  // alone does not tell them apart.
  EXPECT_EQ(MB_EvtSubscribe(own.context, nobody.get(), "X"), SE_SUBSCRIBE);
}

TEST(Publish, AsynchronousEventArrivesOneWayWithItsSevenTexts) {
  const int64_t before = tracked_bytes();
  {
    FakeHypervisor hypervisor;
    OwnContext own;
    ServicePtr endpoint(hypervisor.endpoint());
    int status = -1;
    MessagePtr ack(MB_EvtSend(own.context, endpoint.get(), "ORDER_MODIFIED", "DO_SALE", "D", 0, 3,
                              "ORDER_MODIFIED_QUEUE", 60'000'000, &status, __FILE__, __LINE__));
    EXPECT_EQ(status, 0);
    ASSERT_NE(ack, nullptr);
    // This is no listener's answer: the one-way send hands back a message with the event's own
    // token and no data.
    EXPECT_EQ(ack->token, TK_EVT_EVENT);
    EXPECT_EQ(ack->size, 0);
    // A one-way send can return before the hypervisor has recorded the event, so the request list
    // must not be read earlier.
    ASSERT_TRUE(hypervisor.wait_for(TK_EVT_EVENT, 1));
    const Request got = hypervisor.requests(TK_EVT_EVENT)[0];
    EXPECT_EQ(got.kind, MB_KIND_ONEWAY);
    EXPECT_EQ(got.format, FM_PARAM);
    // The data comes first, ahead of subject and type, unlike the argument order of MB_EvtSend.
    // The time-out is sent in seconds: 60'000'000 microseconds become "60".
    EXPECT_EQ(got.payload, params({"D", "ORDER_MODIFIED", "DO_SALE", "false", "3", "60", "ORDER_MODIFIED_QUEUE"}));
  }
  EXPECT_EQ(tracked_bytes(), before);
}

TEST(Publish, SynchronousEventReturnsTheListenersAnswer) {
  FakeHypervisor hypervisor;
  OwnContext own;
  ServicePtr endpoint(hypervisor.endpoint());
  hypervisor.answer_events(Reply{TK_SYS_ACK, FM_PARAM, params({"0", "UPDATE t SET x=1"})});
  int status = -1;
  MessagePtr answer(MB_EvtSend(own.context, endpoint.get(), "REBATER", "TOTAL", "<Event/>", 1, 7, nullptr, 500'000,
                               &status, __FILE__, __LINE__));
  EXPECT_EQ(status, 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->token, TK_SYS_ACK);
  EXPECT_EQ(std::string(answer->data, static_cast<size_t>(answer->size)), params({"0", "UPDATE t SET x=1"}));
  // No wait_for is needed here: the answer in hand means that the hypervisor has already received
  // the request.
  const Request got = hypervisor.requests(TK_EVT_EVENT).at(0);
  EXPECT_EQ(got.kind, MB_KIND_REQUEST);
  // A sub-second time-out is sent as one second, never as "none".
  EXPECT_EQ(got.payload, params({"<Event/>", "REBATER", "TOTAL", "true", "7", "1", ""}));
}

TEST(Publish, LongDataArrivesLaidOutLikeShortData) {
  FakeHypervisor hypervisor;
  OwnContext own;
  ServicePtr endpoint(hypervisor.endpoint());
  const std::string data(10'000, 'x');
  int status = -1;
  MessagePtr ack(MB_EvtSend(own.context, endpoint.get(), "ORDER_MODIFIED", "DO_SALE", data.c_str(), 0, 3, "Q",
                            -1, &status, __FILE__, __LINE__));
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(hypervisor.wait_for(TK_EVT_EVENT, 1));
  // The time-out of -1 goes out as "-1"; dividing it down to whole seconds like the others would
  // turn it into 0.
  EXPECT_EQ(hypervisor.requests(TK_EVT_EVENT)[0].payload,
            params({data, "ORDER_MODIFIED", "DO_SALE", "false", "3", "-1", "Q"}));
}

TEST(Publish, UnreachableHypervisorGivesTheSendersStatus) {
  OwnContext own;
  ServicePtr nobody(MB_CreateService("127.0.0.1", quenzo_test::unused_port(), nullptr, __FILE__, __LINE__));
  int status = -1;
  // The connection error reaches the caller as it is, whereas for an unused port MB_EvtSubscribe
  // reports SE_SUBSCRIBE and MB_RegisterService SE_NOTFOUND.
  EXPECT_EQ(MB_EvtSend(own.context, nobody.get(), "S", "T", "D", 0, 0, nullptr, 1'000'000, &status, __FILE__,
                       __LINE__),
            nullptr);
  EXPECT_EQ(status, SE_MB_CONNECT);
}

}  // namespace
