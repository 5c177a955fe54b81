// The state record and the instance lock's lock-held check.
#include <gtest/gtest.h>

#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "test_support.h"
#include "warden_state.h"

namespace {

using quenzo_test::LogCapture;
using warden_test::StateGuard;

TEST(WardenState, CreatedWithMagicLocksAndDefaults) {
  StateGuard state;
  // Fatal, unlike the guard's own status check, which lets the test go on: every later line
  // dereferences this pointer through the guard's operator->.
  ASSERT_NE(state.state, nullptr);
  EXPECT_EQ(state->magic, WARDEN_MAGIC);
  EXPECT_NE(state->pool, nullptr);
  EXPECT_NE(state->instancelock, nullptr);
  EXPECT_NE(state->sublock, nullptr);
  EXPECT_NE(state->peerlock, nullptr);
  EXPECT_NE(state->leavecond, nullptr);
  EXPECT_NE(state->subscriptions, nullptr);
  // Microseconds, so five seconds.
  EXPECT_EQ(state->stopwait, 5000000);
  EXPECT_EQ(state->logmask, 63u);
  EXPECT_EQ(state->processes, nullptr);
  EXPECT_EQ(state->portcounter, 0u);
  EXPECT_EQ(state->active, 0);
  EXPECT_EQ(state->exitstatus, 0);
}

TEST(WardenState, SetTextReplacesAndClears) {
  StateGuard state;
  EXPECT_EQ(warden_set_text(&state->nodeid, "node1"), 0);
  EXPECT_STREQ(state->nodeid, "node1");
  // The slot is already filled here, so this call takes the replacing path; the null below takes
  // the clearing one.
  EXPECT_EQ(warden_set_text(&state->nodeid, "node2"), 0);
  EXPECT_STREQ(state->nodeid, "node2");
  EXPECT_EQ(warden_set_text(&state->nodeid, nullptr), 0);
  EXPECT_EQ(state->nodeid, nullptr);
}

TEST(WardenState, LockRecordsItsTakerAndClearsOnRelease) {
  StateGuard state;
  LogCapture log;
  WARDEN_LOCK(state.state);
  // WARDEN_LOCK expands __LINE__ where it is used, so this must stay directly below it for the
  // minus one to name that line.
  const int line = __LINE__ - 1;
  EXPECT_NE(state->lock_since, 0);
  EXPECT_STREQ(state->lock_file, __FILE__);
  EXPECT_EQ(state->lock_line, line);
  WARDEN_UNLOCK(state.state);
  EXPECT_EQ(state->lock_since, 0);
  EXPECT_EQ(log.count("Hypervisor lock was held"), 0u);
}

TEST(WardenState, LockHeldTooLongIsReportedWithItsTaker) {
  StateGuard state;
  LogCapture log;
  // Called without the macro so that the recorded file and line are fixed text the expected
  // warning can spell out.
  warden_lock(state.state, "monitor.cpp", 321);
  // Pretend it was taken six seconds ago instead of waiting that long.
  state->lock_since -= apr_time_from_sec(6);
  // The hold now measures at least 6000 ms, above the 5000 ms limit, so this release warns.
  warden_unlock(state.state);
  ASSERT_TRUE(log.contains("WARN", "Hypervisor lock was held for [")) << testing::PrintToString(log.lines());
  // The milliseconds are left unmatched because the real time elapsed adds to the six seconds.
  EXPECT_TRUE(log.contains("WARN", " ms] by [monitor.cpp:321]"));
  EXPECT_EQ(state->lock_since, 0);
  // Released: it can be taken again at once.
  EXPECT_EQ(apr_thread_mutex_trylock(state->instancelock), APR_SUCCESS);
  // A successful trylock leaves the mutex held, so it is released before the guard destroys the
  // state.
  apr_thread_mutex_unlock(state->instancelock);
}

}  // namespace
