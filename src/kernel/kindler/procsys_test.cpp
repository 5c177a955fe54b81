// The runner's process operations on Linux, with the test program copied
// under a name of its own: what a started program gets (folder, arguments,
// exactly the given environment, a standard input pipe, no other
// descriptor, default signal handling, its own session when detached), the
// end of a child with its status and of another process without one, start
// failures, and the process list.
#include "procsys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kindler/program_copies.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using kindler::procsys::ProcessHandle;
using kindler::procsys::ProcessStart;
using kindler::procsys::WaitResult;
using kindler_test::Recorded;
using namespace std::chrono_literals;

class ProcessOperations : public ::testing::Test {
 protected:
  // Starts the copy in work/ with the arguments after argument 0.
  int start(const std::vector<std::string>& more, bool detached, ProcessHandle* handle,
            std::vector<std::string> env = {}) {
    ProcessStart start;
    if (int rc = start.attributes(detached); rc != 0) return rc;
    if (int rc = start.redirect(scratch_.file("work")); rc != 0) return rc;
    std::vector<std::string> args = {"argument-zero"};
    args.insert(args.end(), more.begin(), more.end());
    env.push_back("KINDLER_TEST_RECORD=" + program_.records());
    return start.start(program_.name(), args, env, handle);
  }

  Recorded record_of(pid_t pid) {
    Recorded found;
    const bool recorded = quenzo_test::eventually([&] {
      for (const Recorded& r : program_.started()) {
        if (r.pid == pid) found = r;
      }
      return found.pid == pid;
    });
    EXPECT_TRUE(recorded) << "no record of " << pid;
    return found;
  }

  static WaitResult wait_end(ProcessHandle& handle) {
    WaitResult result;
    quenzo_test::eventually([&] { return (result = handle.poll()).ended; }, 10s, 10ms);
    return result;
  }

  quenzo_test::ScratchDir scratch_{"kindler-procsys"};
  kindler_test::TestProgram program_{scratch_, "work"};
};

TEST_F(ProcessOperations, StartedProgramGetsFolderArgumentsEnvironmentAndNothingElse) {
  // This process ignores SIGPIPE (as every bus process does); the program
  // must not inherit that.
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    ProcessHandle handle;
    ASSERT_EQ(start({"first", "second"}, detached, &handle, {"A=b=c"}), 0);
    ASSERT_GT(handle.pid(), 0);
    const Recorded r = record_of(handle.pid());
    EXPECT_EQ(r.cwd, fs::canonical(program_.folder()).string());
    EXPECT_EQ(r.args, (std::vector<std::string>{"argument-zero", "first", "second"}));
    EXPECT_EQ(r.env, (std::vector<std::string>{"A=b=c", "KINDLER_TEST_RECORD=" + program_.records()}));
    EXPECT_EQ(r.fields.at("stdin-pipe"), "1");
    EXPECT_EQ(r.fields.at("fds"), "0 1 2");
    // Signals 1 to 31 (the C library may keep its own real-time ones).
    EXPECT_EQ(std::stoull(r.fields.at("sigign"), nullptr, 16) & 0x7fffffffULL, 0u) << r.fields.at("sigign");
    EXPECT_EQ(r.fields.at("session-leader"), detached ? "1" : "0");

    EXPECT_FALSE(handle.poll().ended);
    ASSERT_EQ(handle.signal(SIGTERM), 0);
    const WaitResult end = wait_end(handle);
    EXPECT_TRUE(end.ended);
    EXPECT_TRUE(end.status_known);
    EXPECT_EQ(end.signal, SIGTERM);
    EXPECT_EQ(end.status, 128 + SIGTERM);
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ProcessOperations, ChildExitStatusIsReadOnceAndKept) {
  ProcessHandle handle;
  ASSERT_EQ(start({"--after", "0", "--exit", "3"}, false, &handle), 0);
  const WaitResult end = wait_end(handle);
  ASSERT_TRUE(end.ended);
  EXPECT_TRUE(end.status_known);
  EXPECT_EQ(end.status, 3);
  EXPECT_EQ(end.signal, 0);
  // Reaped: asking again gives the same answer, and a signal reaches nobody.
  const WaitResult again = handle.poll();
  EXPECT_TRUE(again.ended);
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(handle.signal(SIGKILL), ESRCH);
}

TEST_F(ProcessOperations, OtherProcessEndIsKnownWithoutStatus) {
  // A grandchild: its parent ends at once, so it is nobody's child here.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string program = program_.path();
  const std::string record = "KINDLER_TEST_RECORD=" + program_.records();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* envp[] = {const_cast<char*>(record.c_str()), nullptr};
  const pid_t middle = fork();
  if (middle == 0) {
    pid_t grandchild = -1;
    posix_spawn(&grandchild, argv[0], nullptr, nullptr, argv, envp);
    (void)!write(fds[1], &grandchild, sizeof(grandchild));
    _exit(0);
  }
  close(fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  ASSERT_GT(grandchild, 0);

  ProcessHandle handle;
  ASSERT_EQ(handle.attach(grandchild), 0);
  EXPECT_FALSE(handle.poll().ended);
  EXPECT_FALSE(handle.wait_ended(0));
  ASSERT_EQ(handle.signal(SIGKILL), 0);
  EXPECT_TRUE(handle.wait_ended(10'000));
  const WaitResult end = wait_end(handle);
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.status_known);
}

TEST_F(ProcessOperations, StartFailuresGiveTheirErrno) {
  const std::string not_executable = scratch_.write("work/plain-file", "text\n");
  struct Case {
    const char* label;
    std::string program;
    std::string folder;
    int expected;
  };
  const Case cases[] = {
      {"missing program", "no-such-program", scratch_.file("work"), ENOENT},
      {"missing folder", program_.name(), scratch_.file("no-such-folder"), ENOENT},
      {"not executable", "plain-file", scratch_.file("work"), EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessStart start;
    ASSERT_EQ(start.attributes(false), 0);
    ASSERT_EQ(start.redirect(c.folder), 0);
    ProcessHandle handle;
    EXPECT_EQ(start.start(c.program, {c.program}, {}, &handle), c.expected);
    EXPECT_FALSE(handle.open());
  }
}

TEST_F(ProcessOperations, ProcessListNamesRunningProgramsOnly) {
  ProcessHandle handle;
  ASSERT_EQ(start({"--on-file"}, false, &handle), 0);
  const pid_t pid = handle.pid();
  record_of(pid);
  const auto listed = [&](pid_t wanted) -> std::string {
    for (const auto& entry : kindler::procsys::list_processes()) {
      if (entry.pid == wanted) return entry.name;
    }
    return {};
  };
  EXPECT_EQ(listed(pid), program_.name());
  EXPECT_EQ(listed(getpid()), "") << "the caller itself is never listed";
  std::string path;
  ASSERT_EQ(kindler::procsys::executable_path(pid, &path), 0);
  EXPECT_EQ(path, fs::canonical(program_.path()).string());

  // Ended but not reaped yet: no longer running, so not listed.
  program_.end(pid);
  ASSERT_TRUE(handle.wait_ended(10'000));
  EXPECT_EQ(listed(pid), "");
  EXPECT_TRUE(handle.poll().ended);
}

}  // namespace
