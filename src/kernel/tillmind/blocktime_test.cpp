// Block time: the block moment from a table of periods, hours and POSIX
// zones (summer time changes included); the check of one POS from a table
// of states, orders and moments under a clock the test sets; the change
// sent only when asked for; the thread, which blocks a POS on time and
// ends at once when stopped.
#include "blocktime.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>

#include "bus_fixture.h"
#include "kitbag/cxx/lock.h"
#include "support/eventually.h"

namespace tillmind_test {
namespace {

using namespace std::chrono_literals;

// Takes the calendar's own numbers and shifts them to APR's: utc(2024, 2, 1, 5) fills tm_year 124
// and tm_mon 1. The result is in microseconds, the unit of block_at.
apr_time_t utc(int year, int month, int day, int hour) {
  apr_time_exp_t t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  apr_time_t value = 0;
  EXPECT_EQ(apr_time_exp_gmt_get(&value, &t), APR_SUCCESS);
  return value;
}

// TZ belongs to the whole process, so TearDown puts UTC back; otherwise the zone of one case would
// leak into the tests that run after it.
class ZoneTest : public ::testing::Test {
 protected:
  void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // Changing the environment alone need not reach the C library's local time conversion; tzset
    // makes it read TZ again.
    tzset();
  }
  void TearDown() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

struct BlockCase {
  const char* label;
  const char* zone;
  int period;
  int hours;
  apr_time_t expected;
};

// GoogleTest finds this by its name and prints the label for a failing case instead of the raw
// bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.label; }

class BlockMoment : public ZoneTest, public ::testing::WithParamInterface<BlockCase> {};

// POSIX writes the offset as what must be added to local time to reach UTC, so "-1" is one hour
// ahead of UTC. The second zone switches on the last Sunday of March at 02:00 and on the last
// Sunday of October at 03:00, local time.
constexpr const char* kOneHourAhead = "CET-1";
constexpr const char* kSummerTime = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_P(BlockMoment, IsTheLocalWallTimeAfterTheEndOfTheBusinessDay) {
  const BlockCase& c = GetParam();
  use_zone(c.zone);
  TestPos pos(3);
  pos.model()->business_period = c.period;
  pos.ctx->block_time = c.hours;
  // A stale value, so the cases expecting 0 show that the function clears block_at and does not
  // merely leave it untouched.
  pos.ctx->block_at = 12345;
  calculate_blocktime(pos.ctx);
  EXPECT_EQ(pos.ctx->block_at, c.expected);
}

// The period 20240131 becomes day 32 of January, thus 1 February; 6 hours make it 06:00 local, or
// 05:00 UTC one hour ahead. Thirty hours carry over to 06:00 on 2 February. On 31 March 2024 the
// clocks have already gone forward by 06:00, so the answer is 04:00 UTC; the offset valid at
// midnight would give 05:00. On 27 October it is the other way round: 05:00, not 04:00.
const BlockCase kMoments[] = {
    {"SixHoursOneHourAheadOfUtc", kOneHourAhead, 20240131, 6, utc(2024, 2, 1, 5)},
    {"ThirtyHoursIsTwoDaysLater", kOneHourAhead, 20240131, 30, utc(2024, 2, 2, 5)},
    {"EndOfYearCarriesOver", kOneHourAhead, 20241231, 2, utc(2025, 1, 1, 1)},
    {"NegativeHoursNeverBlock", kOneHourAhead, 20240131, -1, 0},
    {"NoPeriodNeverBlocks", kOneHourAhead, 0, 6, 0},
    {"SummerTimeBeginsBeforeTheBlock", kSummerTime, 20240330, 6, utc(2024, 3, 31, 4)},
    {"SummerTimeEndsBeforeTheBlock", kSummerTime, 20241026, 6, utc(2024, 10, 27, 5)},
    {"InSummer", kSummerTime, 20240715, 6, utc(2024, 7, 16, 4)},
};

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(BlockTime, BlockMoment, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<BlockCase>& c) { return std::string(c.param.label); });

// 20241301 yields tm_mon 12, outside APR's range of 0 to 11, so the conversion fails. A day past
// the end of its month is accepted, which is what the carrying over relies on.
TEST(BlockMomentErrors, APeriodThatIsNoDateGivesNoBlockTime) {
  quenzo_test::LogCapture log;
  TestPos pos(3);
  pos.model()->business_period = 20241301;
  pos.ctx->block_time = 6;
  calculate_blocktime(pos.ctx);
  EXPECT_EQ(pos.ctx->block_at, 0);
  EXPECT_TRUE(log.contains("ERROR", "Error calling apr_time_exp_get"));
}

// ---- the check of one POS ----

constexpr int64_t kNow = 1'000'000'000'000;

int recorded_events = 0;
std::string last_event;
// Stands in for the model's event sender, so these tests need no bus. The type and the text are
// joined with "|" to be compared as one string.
int record_event(MB_EasyContext*, const char*, const char* type, const char* data, int32_t, const char*, int64_t) {
  ++recorded_events;
  last_event = std::string(type) + "|" + data;
  return 0;
}

// These repeat the state numbers that blocktime.cpp keeps to itself, and must stay equal to them.
enum : int { kUndefined = 0, kBlocked = 1, kOpened = 2, kClosed = 3 };

struct CheckCase {
  const char* label;
  int state;
  int64_t block_at_from_now;  // 0: no block time
  int64_t orderid;
  int orderstate;
  int expected_state;
  const char* log;  // INFO text of a change, or nullptr
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.label; }

class BlockCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    model_event_sender_replace(record_event);
    recorded_events = 0;
  }
  // The sender is replaced for the whole process, so it is reset even after a failing case.
  void TearDown() override { model_event_sender_replace(nullptr); }
};

TEST_P(BlockCheck, OpensAndBlocksOnTime) {
  const CheckCase& c = GetParam();
  quenzo_test::LogCapture log;
  TestPos pos(4);
  pos.use_test_clock(kNow);
  pos.model()->state = c.state;
  pos.model()->business_period = 20240131;
  pos.ctx->block_time = 6;
  // Since 0 is taken to mean no block time, the table cannot express a block moment equal to now;
  // AtTheVeryMomentBlocks covers that.
  pos.ctx->block_at = c.block_at_from_now == 0 ? 0 : kNow + c.block_at_from_now;
  pos.model()->order_id = c.orderid;
  pos.model()->order_state = c.orderstate;

  const int changed = verify_blocktime(&pos.ctrl, pos.ctx, 0);
  EXPECT_EQ(pos.model()->state, c.expected_state);
  EXPECT_EQ(changed, c.expected_state != c.state ? 1 : 0);
  if (c.log) {
    EXPECT_TRUE(log.contains("INFO", c.log)) << log.text();
  }
  EXPECT_EQ(recorded_events, 0);
}

// An offset of -1 is one microsecond past the block moment, hence 999999999999 in the log text. An
// order holds the POS open only with a nonzero id and state 1 or 3, so id 77 in state 4 and id 0
// in state 1 both block.
const CheckCase kChecks[] = {
    {"OpenedPastBlockAtBlocks", kOpened, -1, 0, 0, kBlocked,
     "POS [4] is now BLOCKED BY TIME. ctx->block_at=[999999999999] now=[1000000000000]"},
    {"OpenedBeforeBlockAtStays", kOpened, 1, 0, 0, kOpened, nullptr},
    {"OpenedWithOrderInProgressStays", kOpened, -1, 77, 1, kOpened, nullptr},
    {"OpenedWithTotalledOrderStays", kOpened, -1, 77, 3, kOpened, nullptr},
    {"OpenedWithPaidOrderBlocks", kOpened, -1, 77, 4, kBlocked, nullptr},
    {"OpenedWithStateButNoOrderBlocks", kOpened, -1, 0, 1, kBlocked, nullptr},
    {"BlockedWithBlockAtAheadAgainOpens", kBlocked, 60'000'000, 0, 0, kOpened, "POS [4] has been unblocked by time"},
    {"BlockedWithOrderInProgressOpens", kBlocked, -1, 77, 1, kOpened, "POS [4] has been unblocked by time"},
    {"BlockedPastBlockAtStays", kBlocked, -1, 0, 0, kBlocked, nullptr},
    {"ClosedStays", kClosed, -1, 0, 0, kClosed, nullptr},
    {"UndefinedStays", kUndefined, -1, 0, 0, kUndefined, nullptr},
};

INSTANTIATE_TEST_SUITE_P(BlockTime, BlockCheck, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& c) { return std::string(c.param.label); });

TEST_F(BlockCheck, AtTheVeryMomentBlocks) {
  TestPos pos(4);
  pos.use_test_clock(kNow);
  pos.model()->state = kOpened;
  pos.model()->business_period = 20240131;
  pos.ctx->block_time = 6;
  pos.ctx->block_at = kNow;
  EXPECT_EQ(verify_blocktime(&pos.ctrl, pos.ctx, 0), 1);
  EXPECT_EQ(pos.model()->state, kBlocked);
}

// Each variant spoils one condition and leaves the others fit to block: 0 has negative hours, 1 no
// period, 2 no block moment.
TEST_F(BlockCheck, NeverBlocksWithoutHoursPeriodOrMoment) {
  for (int variant = 0; variant < 3; ++variant) {
    TestPos pos(4);
    pos.use_test_clock(kNow);
    pos.model()->state = kOpened;
    pos.model()->business_period = variant == 1 ? 0 : 20240131;
    pos.ctx->block_time = variant == 0 ? -1 : 6;
    pos.ctx->block_at = variant == 2 ? 0 : kNow - 1;
    EXPECT_EQ(verify_blocktime(&pos.ctrl, pos.ctx, 0), 0) << variant;
    EXPECT_EQ(pos.model()->state, kOpened) << variant;
  }
}

TEST_F(BlockCheck, AChangeIsSentOnlyWhenAskedFor) {
  TestPos pos(4);
  pos.use_test_clock(kNow);
  pos.model()->state = kOpened;
  pos.model()->business_period = 20240131;
  pos.ctx->block_time = 6;
  pos.ctx->block_at = kNow - 1;
  ASSERT_EQ(verify_blocktime(&pos.ctrl, pos.ctx, 0), 1);
  EXPECT_EQ(recorded_events, 0);

  // The first call left the POS blocked, so moving the moment ahead makes the second call open it,
  // this time with a notification.
  pos.ctx->block_at = kNow + 1;
  ASSERT_EQ(verify_blocktime(&pos.ctrl, pos.ctx, 1), 1);
  EXPECT_EQ(recorded_events, 1);
  // rfind from position 0 tests for a prefix, so attributes after the state may change without
  // breaking this.
  EXPECT_EQ(last_event.rfind(
                "BLOCKTIME|<Event subject=\"POS4\" type=\"BLOCKTIME\">\n\t<PosState id=\"4\" state=\"OPENED\"", 0),
            0u)
      << last_event;
}

// ---- the thread ----

class BlockThread : public BusTest {};

TEST_F(BlockThread, BlocksAPosOnTimeAndEndsAtOnceWhenStopped) {
  pos_.model()->state = kOpened;
  pos_.model()->business_period = 20240131;
  pos_.ctx->block_time = 6;
  // The thread runs on real time here: its first check finds the POS still open, and it should
  // then wait about two seconds, not its full 60.
  pos_.ctx->block_at = apr_time_now() + 2 * APR_USEC_PER_SEC;
  apr_thread_t* thread = nullptr;
  ASSERT_EQ(apr_thread_create(&thread, nullptr, blocktime_thread, &pos_.ctrl, pos_.pool), APR_SUCCESS);

  EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 1, 20s));
  const auto stopping = std::chrono::steady_clock::now();
  {
    // As the controller's stop does.
    kitbag::AprLockGuard guard(pos_.ctrl.blocktime_mutex);
    // The thread reads the flag under this same mutex before it waits, so it either sees the stop
    // or is already waiting when the broadcast comes.
    pos_.ctrl.stop.store(1);
    apr_thread_cond_broadcast(pos_.ctrl.blocktime_cond);
  }
  // The guard's scope has to end before the join, because the thread must retake the mutex to
  // leave its wait. Starting from an error value shows that the success comes from the thread.
  apr_status_t ended = APR_EGENERAL;
  apr_thread_join(&ended, thread);
  EXPECT_EQ(ended, APR_SUCCESS);
  // The thread's wait had up to 60 s to run after the block.
  EXPECT_LT(quenzo_test::seconds_since(stopping), 30.0);

  const std::vector<std::vector<std::string>> sent = events();
  // Exactly one event: once blocked, the POS is not announced again by later checks.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][2], "BLOCKTIME");
  EXPECT_NE(sent[0][0].find("<PosState id=\"3\" state=\"BLOCKED\" stateCode=\"1\""), std::string::npos) << sent[0][0];
  kitbag::AprLockGuard guard(pos_.ctx->mutex);
  EXPECT_EQ(pos_.model()->state, kBlocked);
}

}  // namespace
}  // namespace tillmind_test
