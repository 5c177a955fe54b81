// The command line: option errors, usage and version texts, and the retries
// of a client command when no hypervisor listens.
#include "client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/ports.h"
#include "warden_state.h"

namespace {

struct CommandRun {
  int status;
  std::string output;
};

// Runs the command line in this process with its standard output captured.
CommandRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "warden");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // Both captures have to be ended before run returns, since googletest allows one capture of each
  // stream at a time and the next call starts new ones. The error text is read only to end its
  // capture and is then dropped, so the tests compare standard output alone.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = warden_main(static_cast<int>(args.size()), argv.data());
  CommandRun result{status, testing::internal::GetCapturedStdout()};
  testing::internal::GetCapturedStderr();
  return result;
}

// The expected text is written out, not built from the option table, so it also checks the order
// of the rows and the padding to ten characters. The version number is part of it and has to
// follow WARDEN_VERSION.
std::string usage() {
  return "Hypervisor - version: 3.2.6\n"
         "Usage: warden [options]\n\nAvailable options:\n"
         "--help       -h show help information\n"
         "--version    -v show version information\n"
         "--tcp        -t <address:port> use the given IP and port number\n"
         "--data       -d <data path> use data from the given path (with --service)\n"
         "--type       -y \"<master\" (default) or \"slave\"> define the hypervisor type\n"
         "--service    -s start the Hypervisor service\n"
         "--stop       -p stop a running Hypervisor service\n"
         "--list       -l list all running components\n"
         "--listwardens -x list all Hypervisors detected in this network\n"
         "--restart    -r restarts a running Hypervisor\n"
         "--swrestart  -w restarts ALL running Hypervisors (use with caution)\n"
         "--compstart  -c <bundle/loader.cfg> or <compname> start a component\n"
         "--compstop   -o <bundle/loader.cfg> or <compname> or <pid> stop a component\n"
         "--compkill   -k <bundle/loader.cfg> or <compname> or <pid> stop a component and avoid automatic restart\n"
         "--setstate   -e <state> 0: inactive (depromote); 1: active (promote)\n"
         "--loglevel   -g <loglevel> integer (bitmap mask between 0-63)\n";
}

TEST(CommandLine, HelpPrintsTheUsage) {
  for (const char* option : {"--help", "-h"}) {
    const CommandRun r = run({option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, usage());
  }
}

// Compares the whole output, so a line end added after the version would fail here.
TEST(CommandLine, VersionHasNoLineEnd) {
  const CommandRun r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Hypervisor - 3.2.6");
}

// Each case must end before a request is sent: the output is compared whole, and a client command
// that ran would add its result line.
TEST(CommandLine, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Naming the same command twice counts as several commands, just like two different ones. An
  // address without a port is refused and not completed with the default. Options that only
  // modify, such as --tcp, --data and --type, do not count as a command, so they end with 1 even
  // when their values are accepted, "SLAVE" in capitals included.
  const std::vector<Case> cases = {
      {{"--list", "--stop"}, 7, "Multiple options specified, aborting!\n" + usage()},
      {{"--stop", "--stop"}, 7, "Multiple options specified, aborting!\n" + usage()},
      {{"-v", "--compstart", "x"}, 7, "Multiple options specified, aborting!\n" + usage()},
      {{"--bogus"}, 7, usage()},
      {{"--compstart"}, 7, usage()},
      {{"--tcp", "nonsense", "--stop"}, 7, "Invalid <address:port>: nonsense\n"},
      {{"--tcp", "10.0.0.5", "--stop"}, 7, "Invalid <address:port>: 10.0.0.5\n"},
      {{}, 1, "No command specified, use --help to list available commands\n"},
      {{"--tcp", "127.0.0.1:14100", "--data", "/tmp", "--type", "SLAVE"}, 1,
       "No command specified, use --help to list available commands\n"},
  };
  for (const Case& c : cases) {
    const CommandRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.output, c.output) << testing::PrintToString(c.args);
  }
}

// Starts the real program as a child, so this test sees the exit status as a parent process does:
// 1002 arrives as 234.
TEST(CommandLine, StopWithoutHypervisorTriesSixTimesAndExitsWith1002) {
  const std::string tcp = "127.0.0.1:" + std::to_string(quenzo_test::unused_port());
  // The limit leaves ample room for five retries one second apart; it only ends a child that
  // hangs.
  const quenzo_test::ChildResult r =
      quenzo_test::run_child({WARDEN_PROGRAM, "--tcp", tcp, "--stop"}, std::chrono::seconds(60));
  // Stops here for a child that ran into the limit, since its status and output would say nothing
  // about the retries.
  ASSERT_FALSE(r.killed) << r.output;
  // 1002 reaches the parent modulo 256.
  EXPECT_EQ(r.status, 1002 % 256) << r.output;
  // Counts the announcements by searching on from one character behind the last hit. Five of them
  // mean six attempts, as the first one is not announced as a retry.
  size_t retries = 0;
  for (size_t at = r.output.find("Retries left: "); at != std::string::npos;
       at = r.output.find("Retries left: ", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 5u) << r.output;
  // The count alone would accept the same number five times. Finding each of 5 to 1 as well proves
  // that every value appears exactly once; the order is not checked.
  for (int left = 5; left >= 1; --left) {
    EXPECT_NE(r.output.find("Retries left: " + std::to_string(left) + "."), std::string::npos) << left;
  }
  // The number behind this text is left open; only the errcode that follows it is fixed, at 1002.
  EXPECT_NE(r.output.find("SendMessage returned status: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(", errcode: 1002 stopping the service"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("main: warden --stop returned code: 1002\n\n"), std::string::npos) << r.output;
}

}  // namespace
