// The active state of a real node: `warden --service` started by the test
// with test components, switched between active and inactive by the test
// loader plug-in (its control file, or TK_WARDEN_SETSTATE that it accepts
// and carries out from its own thread) or by the request without a
// plug-in; the components start and stop as their initial state says.
// Components that must show their environment run through /bin/sh, which
// appends CURNODEID, WARDENTYPE and WARDENACTIVE to a file and then
// becomes the test component. One test gives the node a multicast group
// and plays another warden of the store (the resync a switch sends, the
// plug-in's share of the store's announcements). Runs in a private network
// namespace (the node binds fixed ports and multicasts); every child has a
// bounded life and is ended by its pid.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kitbag/sys_err.h"
#include "linkwright/mc_msg.h"
#include "node_harness.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "switchyard/tokens.h"
#include "warden/announcements.h"

namespace {

using quenzo_test::Answer;
using quenzo_test::bundle_text;
using quenzo_test::config_text;
using quenzo_test::Group;
using quenzo_test::listed;

constexpr auto kPatience = std::chrono::seconds(20);

// Waits (bounded) until the condition holds; true when it did.
bool eventually(const std::function<bool()>& condition) {
  return quenzo_test::eventually(condition, kPatience, std::chrono::milliseconds(100));
}

constexpr const char* kGroup = "225.7.7.8";
constexpr apr_port_t kMcastPort = 7789;

// Multicasts one announcement of another warden of the store.
void forge(int code, const void* payload, int32_t size) {
  mc_msg* message = mc_alloc(code, 0, 0, size, payload, __FILE__, __LINE__);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(mc_sendto2(kGroup, kMcastPort, message, 1000, nullptr), 0);
  mc_release(&message);
}

struct NodeSettings {
  bool checkdup = false;
  bool plugin = false;
  bool multicast = false;  // the test's group, no heartbeats
};

class StateNode : public quenzo_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    control_ = scratch().path() + "/control";
  }
  void TearDown() override {
    NodeTest::TearDown();
    if (HasFailure()) std::printf("---- plug-in calls ----\n%s\n", scratch().read("plugin.log").c_str());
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
    if (settings.multicast) {
      groups.push_back(Group{"Multicast",
                             {{"Group", {kGroup}},
                              {"Port", {std::to_string(kMcastPort)}},
                              {"HBFrequency", {"0"}},
                              {"Frequency", {"10"}}},
                             {}});
    }
    if (settings.plugin) {
      groups.push_back(Group{"Loader", {{"Library", {WARDEN_TEST_LOADER}}, {"ControlFile", {control_}}}, {}});
    }
    scratch().write("data/bundles/loader.cfg", config_text(groups));
  }

  // A test component in a bundle of its own. With `show`, /bin/sh first
  // appends "CURNODEID WARDENTYPE WARDENACTIVE" to <name>.env.
  void add_component(const std::string& name, const std::string& initialstate, const std::string& onabnormal,
                     bool show = false) {
    std::vector<std::string> args = {"--name", name, "--exit-after", "60"};
    std::string module = WARDEN_TEST_COMPONENT;
    if (show) {
      std::string line = "echo \"$CURNODEID $WARDENTYPE $WARDENACTIVE\" &gt;&gt; " + scratch().path() + "/" + name +
                         ".env; exec " + WARDEN_TEST_COMPONENT;
      for (const std::string& a : args) line += " " + a;
      args = {"-c", line};
      module = "/bin/sh";
    }
    add_bundle(name, bundle_text(name, module, args, initialstate, onabnormal));
  }

  // Starts the node with the plug-in's calls recorded.
  void begin(std::vector<std::pair<std::string, std::string>> env = {}, const std::string& extra = {}) {
    env.emplace_back("WARDEN_TEST_LOADER_LOG", scratch().path() + "/plugin.log");
    start(env, extra.empty() ? std::vector<std::string>{} : std::vector<std::string>{extra});
  }

  // The status of the component in --list ("" when it is not listed).
  std::string status(const std::string& name) {
    const quenzo_test::Listed entry = listed(client({"--list"}).output, name);
    return entry.found ? std::to_string(entry.status) : "";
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
    scratch().write("control.new", value);
    std::filesystem::rename(scratch().path() + "/control.new", control_);
  }

  size_t log_count(const std::string& text) {
    const std::string log = scratch().read("log/warden.log");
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

  std::string control_;
};

TEST_F(StateNode, ThePlugInSwitchesTheNodeAndTheComponentsFollowTheirRules) {
  configure({.checkdup = false, .plugin = true});
  add_component("worker", "automatic", "restart");
  add_component("standby", "slave", "restart");
  add_component("keeper", "always", "ignore");
  begin();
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

  stop();
  const std::string calls = scratch().read("plugin.log");
  EXPECT_NE(calls.find("start\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("switch 0 0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("setstate 1\n"), std::string::npos) << calls;
  EXPECT_TRUE(calls.ends_with("finalize\n")) << calls;
}

TEST_F(StateNode, AMasterWithoutPlugInSwitchedToInactiveStopsEveryComponent) {
  add_component("worker", "automatic", "restart");
  add_component("leader", "master", "restart");
  add_component("standby", "slave", "restart");
  add_component("byhand", "manual", "restart");
  begin();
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
  EXPECT_TRUE(log_has("# Changing WARDEN state to: INACTIVE #"));
  EXPECT_EQ(ask(TK_WARDEN_SETSTATE, "-1", FM_PARAM).token, TK_SYS_ACK);
  EXPECT_EQ(status("standby"), "1");
  EXPECT_EQ(log_count("# Changing WARDEN state to: "), 1U);
  // Without Identification.CheckDupNodes the node keeps its name.
  EXPECT_EQ(name_in_listwardens(), "store1");
  stop();
}

TEST_F(StateNode, WithCheckDupNodesTheInactiveNodeIsTheSlaveOfItsNodeId) {
  // The plug-in starts the node inactive, so no duplicate check runs at
  // start-up (which would refuse the loopback address).
  configure({.checkdup = true, .plugin = true});
  add_component("standby", "slave", "restart", true);
  add_component("worker", "automatic", "restart", true);
  begin({{"WARDEN_TEST_LOADER_START", "0,0"}});
  EXPECT_EQ(active(), "0");
  ASSERT_TRUE(statuses({{"standby", "1"}, {"worker", "0"}}));
  EXPECT_EQ(scratch().read("standby.env"), "store1 master 0\n");

  order("1");
  ASSERT_TRUE(statuses({{"worker", "1"}, {"standby", "2"}}));
  EXPECT_EQ(scratch().read("worker.env"), "store1 master 1\n");
  EXPECT_EQ(name_in_listwardens(), "store1");

  order("0");
  ASSERT_TRUE(statuses({{"standby", "1"}, {"worker", "2"}}));
  EXPECT_EQ(scratch().read("standby.env"), "store1 master 0\nstore1_slave slave 0\n");
  EXPECT_EQ(name_in_listwardens(), "store1_slave");
  stop();
}

TEST_F(StateNode, AFailingLdrStartLeavesTheNodeInactiveAndRunning) {
  configure({.checkdup = false, .plugin = true});
  add_component("worker", "automatic", "ignore");
  add_component("standby", "slave", "ignore");
  begin({{"WARDEN_TEST_LOADER_START", "4,1"}});
  EXPECT_TRUE(log_has(std::string("Error ") + sys_errget(4) + " - executing ldr_start"));
  EXPECT_EQ(active(), "0");
  EXPECT_TRUE(statuses({{"standby", "1"}, {"worker", "0"}}));
  stop();
}

TEST_F(StateNode, ASlaveTypeRunsInactiveUnlessThePlugInSaysOtherwise) {
  add_component("worker", "automatic", "ignore");
  add_component("leader", "master", "ignore");
  add_component("standby", "slave", "ignore", true);
  begin({}, "--type=SLAVE");
  EXPECT_EQ(active(), "0");
  EXPECT_EQ(name_in_listwardens(), "store1_slave");
  EXPECT_TRUE(statuses({{"standby", "1"}, {"worker", "0"}, {"leader", "0"}}));
  EXPECT_EQ(scratch().read("standby.env"), "store1_slave slave 0\n");
  stop();

  // An active slave: automatic components run, master ones do not.
  configure({.checkdup = false, .plugin = true});
  begin({{"WARDEN_TEST_LOADER_START", "0,1"}}, "--type=SLAVE");
  EXPECT_EQ(active(), "1");
  EXPECT_EQ(name_in_listwardens(), "store1_slave");
  EXPECT_TRUE(statuses({{"worker", "1"}, {"leader", "0"}, {"standby", "0"}}));
  stop();
}

TEST_F(StateNode, ASwitchTellsTheStoreToResyncAndThePlugInHearsTheStoresIoctls) {
  // The namespace routes the groups to lo without a source address: give
  // the datagrams the node's address, as a real interface would.
  const quenzo_test::ChildResult routed = quenzo_test::run_child(
      {"/bin/sh", "-c", "ip route replace 224.0.0.0/4 dev lo src 127.0.0.1"}, std::chrono::seconds(10));
  ASSERT_EQ(routed.status, 0) << routed.output;
  configure({.checkdup = false, .plugin = true, .multicast = true});
  begin();
  // Another warden of the store becomes known through its service.
  unsigned char service[SERVICE_ANNOUNCEMENT_SIZE];
  forge(ANNOUNCE_SERVICE, service, service_announcement_encode("store2", 14500, "PT", "PEERSVC", 15555, service));
  ASSERT_TRUE(eventually([&] { return client({"--listwardens"}).output.find("\"store2\"") != std::string::npos; }));

  // The switch multicasts the resync, which empties this node's own list.
  order("0");
  EXPECT_TRUE(eventually([&] { return active() == "0"; }));
  EXPECT_TRUE(eventually([&] { return client({"--listwardens"}).output.find("\"store2\"") == std::string::npos; }));
  EXPECT_EQ(name_in_listwardens(), "store1");

  const std::string text = "pair=store2";
  forge(ANNOUNCE_IOCTL, text.data(), static_cast<int32_t>(text.size()));
  EXPECT_TRUE(file_has("plugin.log", "ioctl 512 pair=store2\n", kPatience)) << scratch().read("plugin.log");
  stop();
}

}  // namespace
