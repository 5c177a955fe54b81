// The waits of the simulated devices end only on a change, a stop or their
// time-out: wake-ups of the device's wait condition without a change (the
// device's test hook plays the platform's spurious wake-ups) end no bump-bar
// read, no card read and no drawer wait, and shorten no time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <string>

#include "kitbag/sys_err.h"
#include "stand_in.h"
#include "support/eventually.h"

namespace mirage_test {
namespace {

using Clock = std::chrono::steady_clock;

struct WaitCase {
  const char* name;
  const char* type;
  const char* window;
  int32_t code;
  // The command's input for a time-out.
  std::function<std::string(int32_t timeout_ms)> input;
  // Makes the change the wait is for (on a started device).
  const char* button;
  // What the wait answers after the change.
  std::function<bool(const Answer&)> changed;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class SpuriousWakeUps : public MirageTest, public testing::WithParamInterface<WaitCase> {
 protected:
  void* device() {
    const WaitCase& c = GetParam();
    void* handle = ready(c.type, c.window);
    EXPECT_EQ(start(handle), 0);
    EXPECT_TRUE(exposed(c.window));
    if (c.code == DRV_CMD_CDRAWER_WAITSTATUS) {
      EXPECT_EQ(command(handle, DRV_CMD_CDRAWER_OPEN).rc, 0);
    }
    return handle;
  }
  // Wakes the device's waiters without a change, again and again, and
  // checks each time that the wait goes on (until shortly before its
  // time-out, when there is one).
  void wake_repeatedly(void* handle, std::future<Answer>& wait, int times,
                       Clock::time_point ends = Clock::time_point::max()) {
    for (int i = 0; i < times; ++i) {
      wake_without_change(handle);
      std::this_thread::sleep_for(10ms);
      if (Clock::now() + 200ms >= ends) return;
      EXPECT_EQ(wait.wait_for(0ms), std::future_status::timeout) << "wake-up " << i << " ended the wait";
      EXPECT_EQ(waiting(handle), 1);
    }
  }
};

TEST_P(SpuriousWakeUps, EndNoWaitAndShortenNoTimeOut) {
  const WaitCase& c = GetParam();
  void* handle = device();

  // A wait with a time-out ends at its time-out, not at a wake-up.
  constexpr auto kTimeOut = 2000ms;
  const auto begin = Clock::now();
  auto timed = command_async(handle, c.code, c.input(static_cast<int32_t>(kTimeOut.count())));
  ASSERT_TRUE(waiting_reaches(handle, 1));
  wake_repeatedly(handle, timed, 10, begin + kTimeOut);
  const Answer timed_out = timed.get();
  EXPECT_EQ(timed_out.rc, SE_DRV_TIMEOUT);
  EXPECT_GE(Clock::now() - begin, kTimeOut) << "the wake-ups shortened the time-out";

  // A wait without limit ends at the change, with the change's answer
  // (or, should the test fail before, at the stop on the way out).
  auto waiting_for_change = command_async(handle, c.code, c.input(-1));
  const std::shared_ptr<void> stop_on_the_way_out(nullptr, [&](void*) { stop(handle); });
  ASSERT_TRUE(waiting_reaches(handle, 1));
  wake_repeatedly(handle, waiting_for_change, 10);
  ASSERT_TRUE(click(c.window, c.button));
  ASSERT_EQ(waiting_for_change.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(c.changed(waiting_for_change.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SpuriousWakeUps,
    testing::Values(
        WaitCase{"BumpBarRead", "bumpbar", "Bar", DRV_CMD_BB_READ,
                 [](int32_t timeout) { return int32s({timeout}); }, "&Recall",
                 [](const Answer& a) { return a.rc == 0 && int32_at(a.output) == 'r'; }},
        WaitCase{"CardRead", "msr", "Reader", DRV_CMD_MSR_READ, [](int32_t timeout) { return int32s({timeout}); },
                 "Swipe", [](const Answer& a) { return a.rc == 0 && a.output.rfind("A1234567890", 0) == 0; }},
        WaitCase{"DrawerWait", "cashdrawer", "Drawer", DRV_CMD_CDRAWER_WAITSTATUS,
                 [](int32_t timeout) { return int32s({DRAWER_OPEN, timeout}); }, "Close drawer",
                 [](const Answer& a) { return a.rc == DRAWER_CLOSED; }}),
    [](const testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace mirage_test
