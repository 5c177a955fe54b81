// Event and subscription payloads text by text, the time-out text (a
// sub-second time-out is sent as one second), the reading of subscription
// answers, and the refusal of calls without a live context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "payload_internal.h"
#include "support/params.h"
#include "switchyard/context.h"
#include "switchyard/event.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::params;

// Builds the payload in a buffer of exactly the computed capacity, so the size checks also show
// that event_payload_capacity leaves room for the closing NUL.
std::string event_bytes(const char* subject, const char* type, const char* data, bool synchronous, int32_t value,
                        const char* queue, int64_t timeout) {
  const size_t capacity = switchyard::event_payload_capacity(subject, type, data, queue);
  // Filled with 'X' so that a NUL found after the payload must have been written by event_payload.
  std::vector<char> buffer(capacity, 'X');
  const int32_t size =
      switchyard::event_payload(buffer.data(), capacity, subject, type, data, synchronous, value, queue, timeout);
  EXPECT_GE(size, 0);
  EXPECT_LT(static_cast<size_t>(size), capacity);
  EXPECT_EQ(buffer[static_cast<size_t>(size)], '\0');  // a NUL follows, outside the size
  return std::string(buffer.data(), static_cast<size_t>(size));
}

// The data comes first on the wire although it is the third text argument, and the time-out of
// 60'000'000 microseconds is written as "60" before the queue.
TEST(EventPayload, OrderModifiedCarriesTheSevenTexts) {
  EXPECT_EQ(event_bytes("ORDER_MODIFIED", "DO_SALE", "D", false, 3, "ORDER_MODIFIED_QUEUE", 60'000'000),
            params({"D", "ORDER_MODIFIED", "DO_SALE", "false", "3", "60", "ORDER_MODIFIED_QUEUE"}));
}

// A null text still takes its place as an empty one, so the texts after it keep their positions
// for the reader.
TEST(EventPayload, SynchronousNegativeValueAndMissingTexts) {
  EXPECT_EQ(event_bytes("REBATER", nullptr, nullptr, true, -7, nullptr, -1),
            params({"", "REBATER", "", "true", "-7", "-1", ""}));
}

struct TimeoutCase {
  int64_t microseconds;
  const char* text;
};

class EventTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// The time-out is the sixth text. Microseconds are cut down to whole seconds, so 1'999'999 gives
// "1"; 999'999 would give 0 and is raised to "1", while zero and negative values all become "-1".
TEST_P(EventTimeout, IsWholeSecondsOrNone) {
  const TimeoutCase& c = GetParam();
  EXPECT_EQ(event_bytes("S", "T", "D", false, 0, "Q", c.microseconds),
            params({"D", "S", "T", "false", "0", c.text, "Q"}));
}

INSTANTIATE_TEST_SUITE_P(Texts, EventTimeout,
                         ::testing::Values(TimeoutCase{60'000'000, "60"}, TimeoutCase{1'500'000, "1"},
                                           TimeoutCase{1'999'999, "1"}, TimeoutCase{0, "-1"},
                                           TimeoutCase{-1, "-1"}, TimeoutCase{-5'000'000, "-1"},
                                           // a positive time-out never reads as "none"
                                           TimeoutCase{999'999, "1"}, TimeoutCase{1, "1"},
                                           TimeoutCase{1'200'000'000'000, "1200000"}));

// Data above the 8191 limit makes MB_EvtSend use a heap block; the layout must not depend on that.
TEST(EventPayload, LongDataIsLaidOutLikeShortData) {
  const std::string data(10'000, 'x');
  const std::string bytes = event_bytes("ORDER_MODIFIED", "DO_SALE", data.c_str(), false, 3, "Q", 60'000'000);
  EXPECT_EQ(bytes, params({data, "ORDER_MODIFIED", "DO_SALE", "false", "3", "60", "Q"}));
  EXPECT_GT(switchyard::event_payload_capacity("ORDER_MODIFIED", "DO_SALE", data.c_str(), "Q"), 8191u);
}

// The 3 stands for the single bytes of "S", "T" and "Q". 7679 text bytes plus 512 make exactly
// 8191, and MB_EvtSend allocates only above that value.
TEST(EventPayload, UpTo7679TextBytesFitTheStackBuffer) {
  const std::string data(7679 - 3, 'x');
  EXPECT_EQ(switchyard::event_payload_capacity("S", "T", data.c_str(), "Q"), 8191u);
}

// Unlike an event, the NUL after the last text counts in the size here, hence the true passed to
// params. Two event names separated by a space travel as one subject text.
TEST(SubscriptionPayload, SubjectAddressAndPortEachEndedByNul) {
  char buffer[600];
  const int32_t size = switchyard::subscription_payload(buffer, sizeof buffer, "ORDER_MODIFIED POS_STATECHANGED",
                                                        "0.0.0.0", 15001);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(size)),
            params({"ORDER_MODIFIED POS_STATECHANGED", "0.0.0.0", "15001"}, true));
}

// The message only borrows the text, often a literal, and lives on the stack, so it must not go to
// MB_ReleaseMessage. The size leaves out the closing NUL.
MB_Message answer(int32_t token, const char* data) {
  MB_Message m{};
  m.magic = MB_MAGIC;
  m.token = token;
  m.data = const_cast<char*>(data);
  m.size = data ? static_cast<int32_t>(std::char_traits<char>::length(data)) : 0;
  return m;
}

// An acknowledgement gives 0 even when it carries "13". With the other tokens here the whole text
// must be a non-zero number that fits: "-5" passes through, while "12abc", "0" and 99999999999,
// which exceeds 32 bits, fall back to SE_SUBSCRIBE.
TEST(SubscriptionResult, ReadsTheHypervisorsNumber) {
  struct Case {
    int32_t token;
    const char* data;
    int expected;
  };
  const Case cases[] = {
      {TK_SYS_ACK, nullptr, 0},        {TK_SYS_ACK, "13", 0},       {TK_SYS_NAK, "1000", 1000},
      {TK_SYS_NAK, nullptr, SE_SUBSCRIBE}, {TK_SYS_NAK, "0", SE_SUBSCRIBE}, {TK_SYS_NAK, "abc", SE_SUBSCRIBE},
      {TK_SYS_NAK, "12abc", SE_SUBSCRIBE}, {TK_SYS_NAK, "-5", -5},   {TK_EVT_SUBSCRIBE, "2000", 2000},
      {TK_SYS_NAK, "99999999999", SE_SUBSCRIBE},
  };
  for (const Case& c : cases) {
    MB_Message m = answer(c.token, c.data);
    EXPECT_EQ(switchyard::subscription_result(&m), c.expected) << (c.data ? c.data : "(none)");
  }
  // This is the case evt_subcribe relies on when no reply came back.
  EXPECT_EQ(switchyard::subscription_result(nullptr), SE_SUBSCRIBE);
}

// Covers both a null context and a zeroed one that was never set up. The context check comes first
// in each call, so nothing is sent to the service's port.
TEST(Events, CallsWithoutALiveContextAreRefused) {
  MB_Service* hv = MB_CreateService("127.0.0.1", 1, nullptr, __FILE__, __LINE__);
  MB_Context never_created{};
  for (MB_Context* context : {static_cast<MB_Context*>(nullptr), &never_created}) {
    EXPECT_EQ(MB_EvtSubscribe(context, hv, "ORDER_MODIFIED"), SE_MB_NOTINIT);
    EXPECT_EQ(MB_EvtUnsubscribe(context, hv, "ORDER_MODIFIED"), SE_MB_NOTINIT);
    // Starts at a value other than the expected code, so the check below proves that the refusal
    // wrote the status.
    int status = -1;
    EXPECT_EQ(MB_EvtSend(context, hv, "S", "T", "D", 0, 0, nullptr, 1'000'000, &status, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(status, SE_MB_NOTINIT);
  }
  MB_ReleaseService(hv);
}

}  // namespace
