// The hypervisor watch: a child process of the test stands in for the
// hypervisor (WARDENPID); once it is killed and reaped the context offers
// one synthetic TK_CMP_TERM_NOW. Every child has a bounded life.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>

#include "context_private.h"
#include "context_test_support.h"
#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "support/tracked.h"
#include "switchyard/context.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::LogCapture;
using switchyard_test::open_context;
using quenzo_test::tracked_bytes;

// A child that lives until it is killed, or 30 s at most.
class StandInHypervisor {
 public:
  StandInHypervisor() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(30);
      for (;;) ::pause();
    }
  }
  ~StandInHypervisor() { kill_and_reap(); }
  StandInHypervisor(const StandInHypervisor&) = delete;
  StandInHypervisor& operator=(const StandInHypervisor&) = delete;

  pid_t pid() const { return pid_; }

  // Kills and reaps the child; the status it ended with.
  int kill_and_reap() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

TEST(HypervisorWatch, AGoneHypervisorQueuesOneTermNowWithoutConnection) {
  const int64_t baseline = tracked_bytes();
  StandInHypervisor hypervisor;
  ASSERT_GT(hypervisor.pid(), 0);
  ASSERT_EQ(::setenv("WARDENPID", std::to_string(hypervisor.pid()).c_str(), 1), 0);
  MB_Context* ctx = open_context("COMPONENT");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->hypervisor_pid, hypervisor.pid());
  ASSERT_NE(ctx->priv->watch_thread, nullptr);
  // Alive: nothing is queued.
  EXPECT_EQ(MB_PeekMessage(ctx, 0, 0, __FILE__, __LINE__), nullptr);

  const int ended = hypervisor.kill_and_reap();
  EXPECT_TRUE(WIFSIGNALED(ended));
  const auto killed = std::chrono::steady_clock::now();
  auto taken = std::async(std::launch::async, [ctx] { return MB_GetMessage(ctx, 0, 0, __FILE__, __LINE__); });
  if (taken.wait_for(6s) != std::future_status::ready) {
    ADD_FAILURE() << "no TK_CMP_TERM_NOW within 6 s";
    MB_Shutdown(ctx);
  }
  MB_Message* m = taken.get();
  ASSERT_NE(m, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 4s);  // one probe a second, slack for a loaded machine
  EXPECT_EQ(m->token, TK_CMP_TERM_NOW);
  EXPECT_EQ(m->magic, MB_MAGIC);
  EXPECT_EQ(m->size, 0);
  EXPECT_EQ(m->format, 0);
  EXPECT_EQ(m->service, nullptr);
  EXPECT_EQ(m->data, nullptr);
  EXPECT_EQ(m->kind, MB_KIND_REQUEST);
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx, 0), 1);
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx, 1), 0);
  // No connection: the reply sends nothing and succeeds.
  m->token = TK_SYS_ACK;
  EXPECT_EQ(MB_ReplyMessage(ctx, m, 0, 0, nullptr), 0);
  EXPECT_EQ(MB_GetQueueStatus(ctx), 0);
  EXPECT_EQ(MB_Finalize(ctx), 0);
  EXPECT_EQ(tracked_bytes(), baseline);
  ::unsetenv("WARDENPID");
}

TEST(HypervisorWatch, AClosedContextGetsNothingAndTheWatchEndsWithIt) {
  StandInHypervisor hypervisor;
  ASSERT_GT(hypervisor.pid(), 0);
  ASSERT_EQ(::setenv("WARDENPID", std::to_string(hypervisor.pid()).c_str(), 1), 0);
  MB_Context* ctx = open_context("COMPONENT");
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->priv->watch_thread, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MB_Shutdown(ctx), 0);
  // The watch is stopped, not left probing a second more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(ctx->priv->watch_thread, nullptr);
  hypervisor.kill_and_reap();
  EXPECT_EQ(ctx->queued, 0);
  EXPECT_EQ(MB_Finalize(ctx), 0);
  ::unsetenv("WARDENPID");
}

struct PidCase {
  const char* label;
  const char* value;  // NULL: unset
};

void PrintTo(const PidCase& c, std::ostream* os) { *os << c.label; }

class HypervisorPid : public ::testing::TestWithParam<PidCase> {};

TEST_P(HypervisorPid, WithoutAUsablePidThereIsNoWatch) {
  const PidCase& c = GetParam();
  if (c.value) {
    ASSERT_EQ(::setenv("WARDENPID", c.value, 1), 0);
  } else {
    ::unsetenv("WARDENPID");
  }
  LogCapture log;
  MB_Context* ctx = open_context("HYPERVISOR");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->hypervisor_pid, 0);
  EXPECT_EQ(ctx->priv->watch_thread, nullptr);
  EXPECT_TRUE(log.contains("Error getting hypervisor pid from environment variable WARDENPID"));
  EXPECT_EQ(MB_Finalize(ctx), 0);
  ::unsetenv("WARDENPID");
}

INSTANTIATE_TEST_SUITE_P(Values, HypervisorPid,
                         ::testing::Values(PidCase{"Unset", nullptr}, PidCase{"Empty", ""}, PidCase{"Zero", "0"},
                                           PidCase{"Negative", "-1"}, PidCase{"NotANumber", "12abc"}),
                         [](const ::testing::TestParamInfo<PidCase>& param) { return std::string(param.param.label); });

}  // namespace
