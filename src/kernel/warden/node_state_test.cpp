// The active state of a real node: `warden --service` started by the test
// with test components, switched between active and inactive by the test
// loader plug-in (its control file, or TK_WARDEN_SETSTATE that it accepts
// and carries out from its own thread) or by the request without a
// plug-in; the components start and stop as their initial state says.
// Components that must show their environment run through /bin/sh, which
// appends CURNODEID, WARDENTYPE and WARDENACTIVE to a file and then
// becomes the test component. Runs in a private network namespace (the
// node binds fixed ports); every child has a bounded life and is ended by
// its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_err.h"
#include "netns/netns_guard.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

using warden_test::config_text;
using warden_test::Group;
using warden_test::Key;
using warden_test::run_child;
using warden_test::ScratchDir;

constexpr int kPort = 14000;
constexpr auto kPatience = std::chrono::seconds(20);

struct Answer {
  int32_t token = 0;
  std::string data;
  bool arrived = false;
};

Answer ask(int32_t token, const std::string& data, int32_t format) {
  Answer answer;
  MB_Service* node = MB_CreateService("127.0.0.1", kPort, nullptr, __FILE__, __LINE__);
  int status = 0;
  MB_Message* reply = MB_SendMessage(nullptr, node, static_cast<int32_t>(data.size()), token, format,
                                     data.empty() ? nullptr : data.data(), 10'000'000, &status, __FILE__, __LINE__);
  MB_ReleaseService(node);
  if (!reply) return answer;
  answer.arrived = true;
  answer.token = reply->token;
  if (reply->size > 0 && reply->data) answer.data.assign(reply->data, static_cast<size_t>(reply->size));
  MB_ReleaseMessage(reply);
  return answer;
}

// Waits (bounded) until the condition holds; true when it did.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct NodeSettings {
  bool checkdup = false;
  bool plugin = false;
};

class StateNode : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    datadir_ = scratch_.path() + "/data";
    logfile_ = scratch_.path() + "/log/warden.log";
    control_ = scratch_.path() + "/control";
    configure(NodeSettings{});
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) {
      const std::string out = scratch_.read("stdout.txt");
      const size_t from = out.size() > 8000 ? out.size() - 8000 : 0;
      std::printf("---- node output (last 8000 bytes) ----\n%s\n", out.substr(from).c_str());
      std::printf("---- plug-in calls ----\n%s\n", scratch_.read("plugin.log").c_str());
    }
  }

  // loader.cfg of node store1; with the plug-in its control file is the
  // test's.
  void configure(const NodeSettings& settings) {
    std::vector<Group> groups = {
        Group{"Identification",
              {{"NodeId", {"store1"}},
               {"IP", {"127.0.0.1"}},
               {"Port", {std::to_string(kPort)}},
               {"CheckDupNodes", {settings.checkdup ? "true" : "false"}}},
              {}},
        Group{"Threadpool", {{"InitialThreadCount", {"2"}}, {"MaxThreadCount", {"8"}}, {"IdleThreadCount", {"2"}}}, {}},
        Group{"Nodes", {}, {}}};
    if (settings.plugin) {
      groups.push_back(Group{"Loader", {{"Library", {WARDEN_TEST_LOADER}}, {"ControlFile", {control_}}}, {}});
    }
    scratch_.write("data/bundles/loader.cfg", config_text(groups));
  }

  // A test component in a bundle of its own. With `show`, /bin/sh first
  // appends "CURNODEID WARDENTYPE WARDENACTIVE" to <name>.env.
  void add_component(const std::string& name, const std::string& initialstate, const std::string& onabnormal,
                     bool show = false) {
    std::vector<std::string> args = {"--name", name, "--exit-after", "60"};
    std::string module = WARDEN_TEST_COMPONENT;
    if (show) {
      std::string line = "echo \"$CURNODEID $WARDENTYPE $WARDENACTIVE\" &gt;&gt; " + scratch_.path() + "/" + name +
                         ".env; exec " + WARDEN_TEST_COMPONENT;
      for (const std::string& a : args) line += " " + a;
      args = {"-c", line};
      module = "/bin/sh";
    }
    scratch_.write("data/bundles/" + name + "/loader.cfg",
                   config_text({Group{"Identification", {{"ComponentName", {name}}}, {}},
                                Group{"Process",
                                      {{"ExecutableModule", {module}},
                                       {"InitialState", {initialstate}},
                                       {"OnAbnormalTermination", {onabnormal}},
                                       Key{"Arguments", args, true}},
                                      {}}}));
  }

  // Starts `warden --service` and waits (bounded) until it answers --list.
  void start(std::vector<std::pair<std::string, std::string>> env = {}, const std::vector<std::string>& extra = {}) {
    env.emplace_back("WARDEN_TEST_LOADER_LOG", scratch_.path() + "/plugin.log");
    const std::string out = scratch_.path() + "/stdout.txt";
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      setenv("WARDENLOGFILE", logfile_.c_str(), 1);
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      dup2(1, 2);
      std::vector<std::string> args = {WARDEN_PROGRAM, "--service", "--data", datadir_};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(eventually([&] { return client({"--list"}).status == 0; })) << "the node did not answer --list";
  }

  warden_test::ChildResult client(const std::vector<std::string>& args) {
    std::vector<std::string> all = {WARDEN_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return run_child(all, std::chrono::seconds(30));
  }

  // Stops the node with --stop; its exit status, or -1 when it did not end.
  int stop() {
    EXPECT_EQ(client({"--stop"}).status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int wstatus = 0;
      if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // The status of the component in --list ("" when it is not listed).
  std::string status(const std::string& name) {
    const std::string list = client({"--list"}).output;
    std::smatch m;
    if (!std::regex_search(list, m, std::regex("name=\"" + name + "\"[^>]* status=\"([0-9])\""))) return "";
    return m[1];
  }
  // Waits (bounded) until every named component has the status.
  bool statuses(const std::vector<std::pair<std::string, std::string>>& wanted) {
    return eventually([&] {
      for (const auto& [name, value] : wanted) {
        if (status(name) != value) return false;
      }
      return true;
    });
  }

  std::string active() { return ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED).data; }

  // Has the plug-in switch the state by itself (the control file written
  // whole).
  void order(const std::string& value) {
    scratch_.write("control.new", value);
    std::filesystem::rename(scratch_.path() + "/control.new", control_);
  }

  bool log_has(const std::string& text) {
    return eventually([&] { return scratch_.read("log/warden.log").find(text) != std::string::npos; },
                      std::chrono::seconds(10));
  }
  size_t log_count(const std::string& text) {
    const std::string log = scratch_.read("log/warden.log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string name_in_listwardens() {
    std::smatch m;
    const std::string out = client({"--listwardens"}).output;
    if (!std::regex_search(out, m, std::regex("<hypervisor name=\"([^\"]*)\" ip=\"127.0.0.1\" port=\"14000\""))) {
      return "";
    }
    return m[1];
  }

  ScratchDir scratch_;
  std::string datadir_;
  std::string logfile_;
  std::string control_;
  pid_t pid_ = -1;
};

TEST_F(StateNode, ThePlugInSwitchesTheNodeAndTheComponentsFollowTheirRules) {
  configure({.checkdup = false, .plugin = true});
  add_component("worker", "automatic", "restart");
  add_component("standby", "slave", "restart");
  add_component("keeper", "always", "ignore");
  start();
  EXPECT_EQ(active(), "1");
  ASSERT_TRUE(statuses({{"worker", "1"}, {"keeper", "1"}, {"standby", "0"}}));

  // The plug-in switches to inactive by itself: every running component is
  // stopped; the slave component is started by the next monitor pass, the
  // automatic one may not run, and the always one keeps its policy ignore.
  order("0");
  EXPECT_TRUE(eventually([&] { return active() == "0"; }));
  EXPECT_TRUE(log_has("# Changing WARDEN state to: INACTIVE #"));
  EXPECT_TRUE(statuses({{"standby", "1"}, {"worker", "2"}, {"keeper", "2"}}));
  EXPECT_TRUE(log_has("standby pid: 0 status: 0 exit code: 0 not running - hypervisor will restart it"));

  // A request the plug-in accepts: it switches from its own thread.
  const Answer a = ask(TK_WARDEN_SETSTATE, "1", FM_PARAM);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_TRUE(eventually([&] { return active() == "1"; }));
  EXPECT_TRUE(log_has("# Changing WARDEN state to: ACTIVE   #"));
  EXPECT_TRUE(statuses({{"worker", "1"}, {"standby", "2"}, {"keeper", "2"}}));

  EXPECT_EQ(stop(), 0);
  const std::string calls = scratch_.read("plugin.log");
  EXPECT_NE(calls.find("start\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("switch 0 0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("setstate 1\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.substr(calls.size() - 9), "finalize\n") << calls;
}

TEST_F(StateNode, AMasterWithoutPlugInSwitchedToInactiveStopsEveryComponent) {
  add_component("worker", "automatic", "restart");
  add_component("leader", "master", "restart");
  add_component("standby", "slave", "restart");
  add_component("byhand", "manual", "restart");
  start();
  EXPECT_EQ(client({"--compstart", "byhand"}).status, 0);
  ASSERT_TRUE(statuses({{"worker", "1"}, {"leader", "1"}, {"byhand", "1"}, {"standby", "0"}}));

  EXPECT_EQ(client({"--setstate", "0"}).status, 0);
  EXPECT_EQ(active(), "0");
  // The next monitor pass starts the slave component; the others stay down.
  ASSERT_TRUE(statuses({{"standby", "1"}}));
  EXPECT_EQ(status("worker"), "2");
  EXPECT_EQ(status("leader"), "2");
  EXPECT_EQ(status("byhand"), "2");
  // The same state again changes nothing.
  EXPECT_EQ(ask(TK_WARDEN_SETSTATE, "-1", FM_PARAM).token, TK_SYS_ACK);
  EXPECT_EQ(status("standby"), "1");
  EXPECT_EQ(log_count("# Changing WARDEN state to: "), 1U);
  // Without Identification.CheckDupNodes the node keeps its name.
  EXPECT_EQ(name_in_listwardens(), "store1");
  EXPECT_EQ(stop(), 0);
}

TEST_F(StateNode, WithCheckDupNodesTheInactiveNodeIsTheSlaveOfItsNodeId) {
  // The plug-in starts the node inactive, so no duplicate check runs at
  // start-up (which would refuse the loopback address).
  configure({.checkdup = true, .plugin = true});
  add_component("standby", "slave", "restart", true);
  add_component("worker", "automatic", "restart", true);
  start({{"WARDEN_TEST_LOADER_START", "0,0"}});
  EXPECT_EQ(active(), "0");
  ASSERT_TRUE(statuses({{"standby", "1"}, {"worker", "0"}}));
  EXPECT_EQ(scratch_.read("standby.env"), "store1 master 0\n");

  order("1");
  ASSERT_TRUE(statuses({{"worker", "1"}, {"standby", "2"}}));
  EXPECT_EQ(scratch_.read("worker.env"), "store1 master 1\n");
  EXPECT_EQ(name_in_listwardens(), "store1");

  order("0");
  ASSERT_TRUE(statuses({{"standby", "1"}, {"worker", "2"}}));
  EXPECT_EQ(scratch_.read("standby.env"), "store1 master 0\nstore1_slave slave 0\n");
  EXPECT_EQ(name_in_listwardens(), "store1_slave");
  EXPECT_EQ(stop(), 0);
}

TEST_F(StateNode, AFailingLdrStartLeavesTheNodeInactiveAndRunning) {
  configure({.checkdup = false, .plugin = true});
  add_component("worker", "automatic", "ignore");
  add_component("standby", "slave", "ignore");
  start({{"WARDEN_TEST_LOADER_START", "4,1"}});
  EXPECT_TRUE(log_has(std::string("Error ") + sys_errget(4) + " - executing ldr_start"));
  EXPECT_EQ(active(), "0");
  EXPECT_TRUE(statuses({{"standby", "1"}, {"worker", "0"}}));
  EXPECT_EQ(stop(), 0);
}

TEST_F(StateNode, ASlaveTypeRunsInactiveUnlessThePlugInSaysOtherwise) {
  add_component("worker", "automatic", "ignore");
  add_component("leader", "master", "ignore");
  add_component("standby", "slave", "ignore", true);
  start({}, {"--type", "SLAVE"});
  EXPECT_EQ(active(), "0");
  EXPECT_EQ(name_in_listwardens(), "store1_slave");
  EXPECT_TRUE(statuses({{"standby", "1"}, {"worker", "0"}, {"leader", "0"}}));
  EXPECT_EQ(scratch_.read("standby.env"), "store1_slave slave 0\n");
  EXPECT_EQ(stop(), 0);

  // An active slave: automatic components run, master ones do not.
  configure({.checkdup = false, .plugin = true});
  start({{"WARDEN_TEST_LOADER_START", "0,1"}}, {"--type", "SLAVE"});
  EXPECT_EQ(active(), "1");
  EXPECT_EQ(name_in_listwardens(), "store1_slave");
  EXPECT_TRUE(statuses({{"worker", "1"}, {"leader", "0"}, {"standby", "0"}}));
  EXPECT_EQ(stop(), 0);
}

}  // namespace
