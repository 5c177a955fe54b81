// The platform name from the node's own interpreter "../python/bin/python",
// here a shell script the test writes: its output is the name, it is run
// with exactly the one-line script, and a missing, silent or hung
// interpreter gives the fallback name without holding the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gatherer.h"
#include "kitbag/cxx/apr.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kScript =
    "import platform; import sys; sys.stdout.write('{0}{1}-{2}'.format((platform.system() or '').lower(), "
    "'-{0}'.format(platform.dist()[0].lower()) if platform.dist()[0] else '', "
    "platform.machine()).replace('-debian-', '-ubuntu-').replace('windows-AMD64','windows-x86'))";

class Platform : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(node_.file("work")); }

  // The interpreter: records its pid and arguments (NUL after each), then
  // runs the body.
  void interpreter(const std::string& body) {
    node_.write("python/bin/python",
                "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n"
                "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$(dirname \"$0\")/args\"\n" +
                    body + "\n");
    fs::permissions(node_.file("python/bin/python"), fs::perms::owner_all);
  }

  std::string platform(int64_t wait = 10'000'000) {
    quenzo_test::WorkingFolder in(node_.file("work"));
    kitbag::PoolPtr pool = kitbag::make_root_pool();
    return gatherer::getplatform(pool.get(), wait);
  }

  pid_t interpreter_pid() const { return static_cast<pid_t>(std::atoi(node_.read("python/bin/pid").c_str())); }

  quenzo_test::ScratchDir node_{"gatherer-platform"};
};

TEST_F(Platform, TheInterpretersOutputNamesThePlatform) {
  interpreter("printf 'linux-test-x86_64'");
  EXPECT_EQ(platform(), "linux-test-x86_64");
  EXPECT_EQ(quenzo_test::split_params(node_.read("python/bin/args")), (std::vector<std::string>{"-c", kScript}));
}

TEST_F(Platform, WithoutAUsableInterpreterTheFallbackIsUsed) {
  quenzo_test::LogCapture log;
  EXPECT_EQ(platform(), "linux-redhat-x86_64");
  EXPECT_TRUE(log.contains("ERROR", "Local python not found on path " + fs::canonical(node_.path()).string() +
                                        "/python/bin/python. Unable to determine current platform reliably."))
      << log.text();

  interpreter("exit 0");  // runs, prints nothing
  EXPECT_EQ(platform(), "linux-redhat-x86_64");

  fs::permissions(node_.file("python/bin/python"), fs::perms::owner_read);
  log.clear();
  EXPECT_EQ(platform(), "linux-redhat-x86_64");
  EXPECT_TRUE(log.contains("ERROR", "Error running python to determine platform: ")) << log.text();
}

// An interpreter that never ends: the run goes on after the bounded wait,
// and the interpreter is ended and reaped (no process is left behind).
TEST_F(Platform, AnInterpreterThatNeverEndsIsEndedAfterTheWait) {
  struct Case {
    const char* label;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"silent", "exec sleep 60", "linux-redhat-x86_64"},
      {"after its output", "printf 'linux-hung-x86_64'; exec sleep 60", "linux-hung-x86_64"},
      {"deaf to the termination signal", "trap '' TERM; printf 'linux-deaf-x86_64'; while :; do sleep 1; done",
       "linux-deaf-x86_64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    interpreter(c.body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform(500'000), c.expected);
    EXPECT_LT(quenzo_test::seconds_since(start), 10.0);
    const pid_t pid = interpreter_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(quenzo_test::eventually([&] { return kill(pid, 0) != 0; }, 5s)) << "the interpreter was ended";
  }
}

}  // namespace
