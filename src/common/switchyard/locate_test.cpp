// Locating services and registering them with a fake hypervisor made of a
// listening socket: the answers the locate accepts and refuses, its two
// retry counts, and the registration payload byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "payload_internal.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "support/tracked.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using Answer = quenzo_test::FakePeer::Answer;
using Clock = std::chrono::steady_clock;
using quenzo_test::FakePeer;
using quenzo_test::LogCapture;
using quenzo_test::params;
using quenzo_test::Received;
using quenzo_test::seconds_since;
using quenzo_test::ServicePtr;
using quenzo_test::tracked_bytes;

// The inner block ends the lifetime of the fake hypervisor and both records before the tracked
// byte count is compared, so a reply or record left unreleased by the locate shows up as a
// difference. The null context is allowed here: the locate checks liveness only when a context is
// given.
TEST(Locate, AcknowledgementWithAddressAndPortGivesANamedRecord) {
  const int64_t before = tracked_bytes();
  {
    FakePeer hypervisor(
        [](const Received&) { return Answer::reply(TK_SYS_ACK, FM_PARAM, params({"10.0.0.5", "15002"})); });
    hypervisor.start();
    ServicePtr endpoint(hypervisor.service());
    int status = -1;
    ServicePtr found(MB_LocateService(nullptr, endpoint.get(), "ORDERMGR3", 5, &status, __FILE__, __LINE__));
    EXPECT_EQ(status, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->address, "10.0.0.5");
    EXPECT_EQ(found->port, 15002);
    // The reply carries only address and port, so the name in the record is the one the caller
    // asked for.
    EXPECT_STREQ(found->name, "ORDERMGR3");

    hypervisor.stop();
    const auto got = hypervisor.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].token, TK_WARDEN_FIND_SERVICE);
    EXPECT_EQ(got[0].format, FM_STRING);
    EXPECT_EQ(got[0].payload, "ORDERMGR3");  // without terminator
    // The service looked for travels as payload; the frame itself is addressed to no named
    // service.
    EXPECT_FALSE(got[0].service.has_value());
    EXPECT_EQ(got[0].kind, MB_KIND_REQUEST);
  }
  EXPECT_EQ(tracked_bytes(), before);
}

// One answer that must not yield a record. Since each case ends in the same status, log_line is
// what tells which check refused it; label becomes the test name's suffix.
struct Refusal {
  const char* label;
  int32_t token;
  std::string data;
  const char* log_line;
};

class LocateRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(LocateRefusal, GivesNotFoundAndNoRecord) {
  const Refusal& c = GetParam();
  const int64_t before = tracked_bytes();
  {
    LogCapture log;
    FakePeer hypervisor([&](const Received&) { return Answer::reply(c.token, FM_PARAM, c.data); });
    hypervisor.start();
    ServicePtr endpoint(hypervisor.service());
    int status = -1;
    EXPECT_EQ(MB_LocateService(nullptr, endpoint.get(), "POS3", 5, &status, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(status, SE_NOTFOUND);
    EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    hypervisor.stop();
    // Five attempts are allowed, yet one question is enough: only a missing reply or
    // TK_WARDEN_START_COMP sends the loop round again.
    EXPECT_EQ(hypervisor.count(), 1u);  // refusals are not retried
  }
  EXPECT_EQ(tracked_bytes(), before);
}

// The TK_SYS_ACK rows fail on the data: no data at all, no usable port text, a port with a stray
// letter, and 70000, which is above 65535. The last row carries a perfectly good address and port
// under another token, which shows that the token is judged before the data is looked at.
INSTANTIATE_TEST_SUITE_P(
    Answers, LocateRefusal,
    ::testing::Values(Refusal{"AddressOnly", TK_SYS_ACK, params({"10.0.0.5"}), "Response not valid"},
                      Refusal{"AddressOnlyWithTerminator", TK_SYS_ACK, params({"10.0.0.5"}, true),
                              "Response not valid"},
                      Refusal{"NoData", TK_SYS_ACK, "", "Failed getting response from hypervisor"},
                      Refusal{"PortNotANumber", TK_SYS_ACK, params({"10.0.0.5", "15x"}), "Response not valid"},
                      Refusal{"PortOutOfRange", TK_SYS_ACK, params({"10.0.0.5", "70000"}), "Response not valid"},
                      Refusal{"Nak", TK_SYS_NAK, "", "Service 'POS3' has not been located on hypervisor"},
                      Refusal{"OtherToken", TK_WARDEN_QUERY_SERVICE, params({"10.0.0.5", "15002"}),
                              "Service 'POS3' has not been located on hypervisor"}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return std::string(param_info.param.label); });

// With 5 attempts, answers 1 to 4 are each followed by a wait and the fifth ends the locate with
// SE_STARTCMP, so the hypervisor is asked five times. Four waits of 500 ms make 2 s; the lower
// bound of 1.95 s leaves a little room for timer inaccuracy.
TEST(Locate, LoadingAnswersAreRetriedUntilTheAttemptsRunOut) {
  LogCapture log;
  FakePeer hypervisor([](const Received&) { return Answer::reply(TK_WARDEN_START_COMP); });
  hypervisor.start();
  ServicePtr endpoint(hypervisor.service());
  int status = -1;
  const auto start = Clock::now();
  EXPECT_EQ(MB_LocateService(nullptr, endpoint.get(), "ORDERMGR3", 5, &status, __FILE__, __LINE__), nullptr);
  const double took = seconds_since(start);
  EXPECT_EQ(status, SE_STARTCMP);
  EXPECT_GE(took, 1.95);  // four waits of 500 ms
  hypervisor.stop();
  EXPECT_EQ(hypervisor.count(), 5u);
  EXPECT_TRUE(log.contains("hypervisor informed that the component is still loading, trying again (attempt=4)"));
  EXPECT_FALSE(log.contains("trying again (attempt=5)"));
  // The semicolon matters: the retry lines begin with the same words but go on with a comma, so
  // only the final line can match.
  EXPECT_TRUE(log.contains("hypervisor informed that the component is still loading;")) << log.text();
}

// Three attempts leave room for exactly two loading answers: the counts 1 and 2 are below 3 and
// lead to another question, and the third one is acknowledged.
TEST(Locate, LoadingThenLocatedGivesTheRecord) {
  std::atomic<int> asked{0};
  FakePeer hypervisor([&](const Received&) {
    return ++asked <= 2 ? Answer::reply(TK_WARDEN_START_COMP)
                        : Answer::reply(TK_SYS_ACK, FM_PARAM, params({"127.0.0.1", "15010"}));
  });
  hypervisor.start();
  ServicePtr endpoint(hypervisor.service());
  int status = -1;
  ServicePtr found(MB_LocateService(nullptr, endpoint.get(), "PRODUCTMGR", 3, &status, __FILE__, __LINE__));
  EXPECT_EQ(status, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->port, 15010);
  EXPECT_EQ(asked.load(), 3);
}

// With attempts of 0 or less neither counter is raised, so the condition for another round stays
// false and the first answer is final. The two values in the loop therefore make two questions in
// total.
TEST(Locate, NoAttemptsArgumentMeansExactlyOneAttempt) {
  FakePeer hypervisor([](const Received&) { return Answer::reply(TK_WARDEN_START_COMP); });
  hypervisor.start();
  ServicePtr endpoint(hypervisor.service());
  for (int attempts : {0, -3}) {
    int status = -1;
    EXPECT_EQ(MB_LocateService(nullptr, endpoint.get(), "X", attempts, &status, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(status, SE_STARTCMP);
  }
  hypervisor.stop();
  EXPECT_EQ(hypervisor.count(), 2u);

  LogCapture log;
  ServicePtr nobody(MB_CreateService("127.0.0.1", quenzo_test::unused_port(), nullptr, __FILE__, __LINE__));
  int status = -1;
  EXPECT_EQ(MB_LocateService(nullptr, nobody.get(), "X", 0, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_NOTFOUND);
  EXPECT_FALSE(log.contains("trying again"));
  // The sender's own error number appears only in the log; the caller gets SE_NOTFOUND.
  EXPECT_TRUE(log.contains("Failed to send message to hypervisor err=2005")) << log.text();
}

// Failures 1 and 2 are below the limit of 3 and are logged as retries; the third gives the closing
// line with the error number instead, so no text with attempt=3 may appear.
TEST(Locate, UnreachableHypervisorIsAskedAsOftenAsTheAttemptsSay) {
  LogCapture log;
  ServicePtr nobody(MB_CreateService("127.0.0.1", quenzo_test::unused_port(), nullptr, __FILE__, __LINE__));
  int status = -1;
  EXPECT_EQ(MB_LocateService(nullptr, nobody.get(), "X", 3, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_NOTFOUND);
  EXPECT_TRUE(log.contains("Failed to send message to hypervisor, trying again (attempt=1)"));
  EXPECT_TRUE(log.contains("Failed to send message to hypervisor, trying again (attempt=2)"));
  EXPECT_FALSE(log.contains("(attempt=3)"));
  EXPECT_TRUE(log.contains("Failed to send message to hypervisor err=2005")) << log.text();
}

// The fake would acknowledge with a valid address and port, so a question that slipped through
// would return a record and raise the count above 0.
TEST(Locate, BadArgumentsAndADeadContextAreRefusedBeforeAsking) {
  FakePeer hypervisor([](const Received&) { return Answer::reply(TK_SYS_ACK, FM_PARAM, params({"a", "1"})); });
  hypervisor.start();
  ServicePtr endpoint(hypervisor.service());
  int status = -1;
  EXPECT_EQ(MB_LocateService(nullptr, endpoint.get(), nullptr, 5, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  EXPECT_EQ(MB_LocateService(nullptr, endpoint.get(), "", 5, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  EXPECT_EQ(MB_LocateService(nullptr, nullptr, "X", 5, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  // A value-initialised context on the stack was never entered in the live list, so the validity
  // check fails before anything is sent.
  MB_Context never_created{};  // not in the live list
  EXPECT_EQ(MB_LocateService(&never_created, endpoint.get(), "X", 5, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_MB_NOTINIT);
  hypervisor.stop();
  EXPECT_EQ(hypervisor.count(), 0u);
}

// The size is 4 + 5 + 9 for the three texts with their NULs plus 5 for the port digits, 23 in all.
TEST(Register, PayloadIsTypeNameAddressAndPortWithoutFinalNul) {
  int32_t size = 0;
  char* payload = switchyard::register_payload("POS", "POS3", "10.0.0.5", 15002, &size);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(size, 23);
  // The NULs before digits are written as three-digit octal escapes, because a shorter one would
  // swallow the digits that follow. The explicit length keeps the string from ending at the first
  // NUL.
  EXPECT_EQ(std::string(payload, static_cast<size_t>(size)), std::string("POS\0POS3\00010.0.0.5\00015002", 23));
  // The last terminator is not counted in the size but must be present in memory.
  EXPECT_EQ(payload[size], '\0');
  sys_free(payload);
}

// Unlike the locate, registering refuses a null context, and it checks the context before the
// other arguments. The second call passes no status pointer, so the code must come back as the
// return value alone.
TEST(Register, NeedsALiveContextAndWholeArguments) {
  MB_Service* own = MB_CreateService("10.0.0.5", 15002, nullptr, __FILE__, __LINE__);
  MB_Service* hv = MB_CreateService("127.0.0.1", 1, nullptr, __FILE__, __LINE__);
  int status = -1;
  EXPECT_EQ(MB_RegisterService(nullptr, own, hv, "POS", "POS3", &status), SE_MB_NOTINIT);
  EXPECT_EQ(status, SE_MB_NOTINIT);
  MB_Context never_created{};
  EXPECT_EQ(MB_RegisterService(&never_created, own, hv, "POS", "POS3", nullptr), SE_MB_NOTINIT);
  MB_ReleaseService(own);
  MB_ReleaseService(hv);
}

}  // namespace
