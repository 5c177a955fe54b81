// kindler under a real node (warden in the test's private network
// namespace) running the test program, copied under a name of its own.
// Exit policies: an abnormal end starts the program again, a normal end
// stops the node, NormalExit "IGNORE" ends kindler alone, and after a
// second TK_CMP_START one end of the newer copy leads to exactly one new
// start. Copies found running at the start: reused (and restarted by the
// abnormal-exit rule when they end), ended before kindler's own copy
// starts, or joined by a second copy. Stopping kindler ends every copy,
// applies no policy and leaves the node running; stopping the node stops
// it once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kindler/program_copies.h"
#include "node_harness.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using kindler_test::Recorded;
using kindler_test::TestProgram;
using quenzo_test::Group;
using quenzo_test::Key;

// Long enough for a watchdog (one poll a second) to have acted on an end.
constexpr auto kWatchdogGrace = 2500ms;

// A table row's name: its label's letters and digits.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  std::string name;
  for (const char* c = param.param.label; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

class KindlerNode : public quenzo_test::NodeTest {
 protected:
  // The bundle "runner": kindler with the ProcessLoader keys (Executable
  // and WorkingDir, the program's folder, are added), the program with the
  // arguments; kindler itself is not restarted by the node.
  void start_node(const std::vector<Key>& keys, const std::vector<std::string>& args) {
    std::vector<Key> loader = {{"Executable", {program_.name()}}, {"WorkingDir", {program_.folder()}}};
    loader.insert(loader.end(), keys.begin(), keys.end());
    if (!args.empty()) loader.push_back(Key{"Arguments", args, true});
    add_bundle("runner", quenzo_test::config_text({Group{"Identification", {{"ComponentName", {"runner"}}}, {}},
                                                   Group{"Process",
                                                         {{"ExecutableModule", {"kindler"}},
                                                          {"InitialState", {"automatic"}},
                                                          {"OnAbnormalTermination", {"ignore"}}},
                                                         {}},
                                                   Group{"ProcessLoader", loader, {}}}));
    start({{"KINDLER_TEST_RECORD", program_.records()}});
  }

  quenzo_test::Listed runner() const { return quenzo_test::listed(client({"--list"}).output, "runner"); }

  // The copies kindler started itself.
  std::vector<Recorded> own_copies() const {
    std::vector<Recorded> own;
    const pid_t kindler = runner().pid;
    for (const Recorded& r : program_.started()) {
      if (r.ppid == kindler) own.push_back(r);
    }
    return own;
  }

  // A second TK_CMP_START to kindler's service: one acknowledgement.
  void start_again() {
    const quenzo_test::Listed entry = runner();
    ASSERT_TRUE(entry.found);
    const quenzo_test::Answer answer =
        quenzo_test::ask("127.0.0.1", entry.port, TK_CMP_START, "", FM_UNDEFINED, 10'000'000, "ProcessLoader_01");
    ASSERT_TRUE(answer.arrived) << answer.status;
    EXPECT_EQ(answer.token, TK_SYS_ACK);
    EXPECT_TRUE(answer.data.empty());
  }

  bool kindler_ended() const { return log_has("[ProcessLoader] finalized successfully.", 15s); }
  bool policy_applied() const { return node_.log().find(" policy.;") != std::string::npos; }

  TestProgram program_{scratch()};
};

// ---- exit policies ----

enum class After { restarted, node_stops, kindler_ends };

struct PolicyCase {
  const char* label;
  std::vector<Key> keys;
  int status;         // the status the watched copy ends with
  bool second_start;  // a second copy is started first; the newer one ends
  After after;
};

// Test names and failure messages show the row by its label.
void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.label; }

class KindlerPolicy : public KindlerNode, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(KindlerPolicy, OneEndOnePolicy) {
  const PolicyCase& c = GetParam();
  start_node(c.keys, {"--on-file", "--exit", std::to_string(c.status)});
  std::vector<Recorded> copies = program_.wait_started(1);
  ASSERT_EQ(copies.size(), 1u);
  if (c.second_start) {
    start_again();
    copies = program_.wait_started(2);
    ASSERT_EQ(copies.size(), 2u);
    // The older copy's watchdog leaves it: its record names the newer one.
    std::this_thread::sleep_for(kWatchdogGrace);
  }
  const size_t before = copies.size();
  program_.end(copies.back().pid);

  switch (c.after) {
    case After::restarted: {
      const std::vector<Recorded> now = program_.wait_started(before + 1);
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_NE(now.back().pid, copies.back().pid);
      EXPECT_TRUE(log_has("ended with exit status " + std::to_string(c.status) + ": restart policy."));
      std::this_thread::sleep_for(kWatchdogGrace);
      EXPECT_EQ(program_.started().size(), before + 1) << "one end, one new start";
      EXPECT_EQ(program_.running().size(), before);
      EXPECT_TRUE(node_.running());
      break;
    }
    case After::node_stops:
      EXPECT_EQ(wait_exit(30s), 0);
      EXPECT_TRUE(program_.wait_running(0));
      break;
    case After::kindler_ends:
      EXPECT_TRUE(kindler_ended());
      EXPECT_EQ(program_.started().size(), 1u) << "not started again";
      EXPECT_TRUE(program_.wait_running(0));
      EXPECT_TRUE(node_.running());
      EXPECT_EQ(wait_listed("runner", [](const quenzo_test::Listed& l) { return l.status == 2; }).status, 2)
          << "kindler exited";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KindlerPolicy,
    ::testing::Values(
        PolicyCase{"end with 3 restarts", {}, 3, false, After::restarted},
        PolicyCase{"end with 0 stops the node", {}, 0, false, After::node_stops},
        PolicyCase{"NormalExit IGNORE ends kindler", {{"NormalExit", {"IGNORE"}}}, 0, false, After::kindler_ends},
        PolicyCase{"second start then one end", {}, 3, true, After::restarted}),
    case_name<PolicyCase>);

// ---- copies found running at the start ----

enum class Found { reused, ended, joined };

struct FoundCase {
  const char* label;
  const char* policy;  // FoundBeforeStart; empty: the default
  Found outcome;
};

void PrintTo(const FoundCase& c, std::ostream* out) { *out << c.label; }

class KindlerFound : public KindlerNode, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(KindlerFound, CopyRunningBeforehand) {
  const FoundCase& c = GetParam();
  quenzo_test::ChildOptions options;
  options.env = {{"KINDLER_TEST_RECORD", program_.records()}};
  quenzo_test::Child before({program_.path()}, options);
  ASSERT_EQ(program_.wait_started(1).size(), 1u);

  std::vector<Key> keys;
  if (*c.policy) keys.push_back({"FoundBeforeStart", {c.policy}});
  start_node(keys, {});
  ASSERT_TRUE(log_has("[ProcessLoader] Waiting for incoming requests ...", 20s));

  switch (c.outcome) {
    case Found::reused: {
      EXPECT_TRUE(
          log_has("[ProcessLoader] Reusing already running process id [" + std::to_string(before.pid()) + "]."));
      EXPECT_EQ(program_.started().size(), 1u) << "none started";
      // Its end is not kindler's to read: the abnormal-exit rule restarts.
      before.kill_now();
      const std::vector<Recorded> now = program_.wait_started(2);
      ASSERT_EQ(now.size(), 2u);
      EXPECT_EQ(now.back().ppid, runner().pid);
      EXPECT_TRUE(log_has("ended (exit status unknown): restart policy."));
      break;
    }
    case Found::ended: {
      const std::optional<int> status = before.wait(10s);
      ASSERT_TRUE(status.has_value()) << "the found copy was not ended";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
      EXPECT_EQ(own_copies().size(), 1u) << "kindler's own copy starts";
      EXPECT_TRUE(program_.wait_running(1));
      // The copy kindler ended itself leads to no policy.
      std::this_thread::sleep_for(kWatchdogGrace);
      EXPECT_FALSE(policy_applied());
      EXPECT_EQ(program_.started().size(), 2u);
      break;
    }
    case Found::joined:
      EXPECT_TRUE(before.running());
      EXPECT_EQ(own_copies().size(), 1u);
      EXPECT_TRUE(program_.wait_running(2));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KindlerFound,
                         ::testing::Values(FoundCase{"reuse", "reuse", Found::reused},
                                           FoundCase{"kill", "kill", Found::ended},
                                           FoundCase{"default", "", Found::joined}),
                         case_name<FoundCase>);

// ---- stopping ----

struct StopCase {
  const char* label;
  bool second_start;  // two copies run
  bool ignore_term;   // the program ignores SIGTERM
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.label; }

class KindlerStop : public KindlerNode, public ::testing::WithParamInterface<StopCase> {};

TEST_P(KindlerStop, CompstopEndsEveryCopyAndNotTheNode) {
  const StopCase& c = GetParam();
  std::vector<std::string> args = {"--on-file"};
  if (c.ignore_term) args.push_back("--ignore-term");
  start_node({}, args);
  ASSERT_EQ(program_.wait_started(1).size(), 1u);
  if (c.second_start) {
    start_again();
    ASSERT_EQ(program_.wait_started(2).size(), 2u);
  }
  ASSERT_TRUE(program_.wait_running(c.second_start ? 2 : 1));

  EXPECT_EQ(client({"--compstop", "runner"}).status, 0);
  EXPECT_TRUE(kindler_ended());
  EXPECT_TRUE(program_.wait_running(0)) << "copies left running";
  if (c.ignore_term) {
    EXPECT_TRUE(log_has("[ProcessLoader] FORCE Killing Process ID ["));
  }
  EXPECT_FALSE(policy_applied());
  EXPECT_EQ(node_.log().find("(TK_CMP_TERM_NOW)"), std::string::npos) << "the node was asked to stop";
  EXPECT_TRUE(node_.running());
  EXPECT_EQ(client({"--list"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, KindlerStop,
                         ::testing::Values(StopCase{"one copy", false, false}, StopCase{"two copies", true, false},
                                           StopCase{"copy ignoring SIGTERM", false, true}),
                         case_name<StopCase>);

TEST_F(KindlerNode, NodeStopStopsTheNodeOnce) {
  start_node({}, {"--on-file"});
  ASSERT_EQ(program_.wait_started(1).size(), 1u);
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(30s), 0);
  EXPECT_TRUE(program_.wait_running(0));
  EXPECT_TRUE(log_has("[ProcessLoader] finalized successfully."));
  EXPECT_FALSE(policy_applied());
}

}  // namespace
