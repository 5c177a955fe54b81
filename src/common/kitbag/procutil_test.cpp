// Waiting for a process to end, and splitting command lines into arguments.
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"

namespace {

// The WaitPid tests run sys_waitpid against real forked children, with an alarm as the upper
// bound. The ParseArgs tests share a fixture that gives each of them a fresh APR pool, from which
// sys_parse_args allocates its results. Most go through parse, which copies the C array into
// strings that can be compared as a whole; the tests of null parameters call the function directly
// to see what it does to its outputs.
TEST(WaitPid, ReturnsOnceAChildHasExited) {
  ::alarm(30);                 // bound: a wait that never ends kills the test
  ::signal(SIGCHLD, SIG_IGN);  // the kernel reaps the child, so its id disappears
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  EXPECT_EQ(::kill(pid, 0), 0);  // still running at first
  EXPECT_EQ(sys_waitpid(pid), 1);
  // sys_waitpid ends with errno at ESRCH, so it is cleared to make sure the value checked below
  // comes from this probe.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ::alarm(0);
}

TEST(WaitPid, AGoneProcessReturnsAtOnce) {
  ::alarm(30);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(sys_waitpid(pid), 1);
  ::alarm(0);
}

class ParseArgs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sys_temp_pool(&pool), 0); }
  void TearDown() override { apr_pool_destroy(pool); }

  std::vector<std::string> parse(const char* line) {
    int count = -1;
    char** args = nullptr;
    EXPECT_EQ(sys_parse_args(line, pool, &count, &args), 0);
    std::vector<std::string> out;
    // EXPECT_EQ does not leave the function on failure, so a null array has to be caught before
    // the loop reads it.
    if (!args) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(args[i]);
    EXPECT_EQ(args[count], nullptr);
    return out;
  }

  apr_pool_t* pool = nullptr;
};

using Args = std::vector<std::string>;

TEST_F(ParseArgs, QuotesAndBackslashes) {
  // A quote of the other kind is plain text inside quotes, and quoted and bare pieces join until a
  // blank outside quotes, so d'"e' is the single argument d"e.
  EXPECT_EQ(parse("a \"b c\" d'\"e' f\\ g"), (Args{"a", "b c", "d\"e", "f g"}));
}

TEST_F(ParseArgs, Table) {
  struct Case {
    const char* line;
    Args args;
  };
  // An empty or blank line still gives one empty argument, because the split collects once before
  // it tests for the end. Blanks after the last argument add none. A backslash also escapes inside
  // single quotes, and one at the very end is dropped.
  const std::vector<Case> cases = {
      {"", {""}},
      {"   ", {""}},
      {"prog", {"prog"}},
      {"  \tprog  -x\t\t1  ", {"prog", "-x", "1"}},
      {"'it''s' \"a\"'b'", {"its", "ab"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"'single \\' quote'", {"single ' quote"}},
      {"\"unclosed quote  runs", {"unclosed quote  runs"}},
      {"tail\\", {"tail"}},
      {"\"\" x", {"", "x"}},
      {"C:\\\\dir\\\\file", {"C:\\dir\\file"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.line), c.args) << "[" << c.line << "]";
}

TEST_F(ParseArgs, MoreArgumentsThanTheInitialRoom) {
  std::string line;
  Args expected;
  for (int i = 1; i <= 30; ++i) {
    expected.push_back("arg" + std::to_string(i));
    line += expected.back() + " ";
  }
  EXPECT_EQ(parse(line.c_str()), expected);
  // The array starts with 10 slots, one kept for the NULL, and grows by 15: the 10th argument
  // takes it to 25, the 25th to 40 and the 40th to 55. The counts lie around these steps.
  for (int n : {9, 10, 11, 24, 25, 26, 40}) {
    std::string l;
    for (int i = 0; i < n; ++i) l += std::to_string(i) + " ";
    EXPECT_EQ(parse(l.c_str()).size(), static_cast<size_t>(n)) << n;
  }
}

TEST_F(ParseArgs, NullLineGivesNothing) {
  int count = -1;
  // A non-null start value shows that the function itself sets the output to null.
  char** args = reinterpret_cast<char**>(0x1);
  EXPECT_EQ(sys_parse_args(nullptr, pool, &count, &args), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(args, nullptr);
}

TEST_F(ParseArgs, MissingPoolOrOutputsAreRefused) {
  int count = -1;
  char** args = reinterpret_cast<char**>(0x1);
  EXPECT_EQ(sys_parse_args("a b", nullptr, &count, &args), SE_APR_MEMORY);
  // Both outputs are reset before the pool is checked, so they are defined even on this error.
  EXPECT_EQ(args, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sys_parse_args("a b", pool, nullptr, &args), SE_BADPARAM);
  EXPECT_EQ(sys_parse_args("a b", pool, &count, nullptr), SE_BADPARAM);
}

}  // namespace
