// The node's rules seen from outside a real `warden --service`: the
// fresh-start mark of TK_CMP_START, the killed flag and the termination
// policies applied by the monitor, the on-load-failure abort of the
// initial start, and the routing of synchronous and queued events. The
// test components record what they receive; the node runs in the test's
// private network namespace and every child is ended by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "node_harness.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::Answer;
using quenzo_test::bundle_text;
using quenzo_test::event_values;
using quenzo_test::Listed;
using quenzo_test::listed;
using quenzo_test::params;

class NodeRules : public quenzo_test::NodeTest {
 protected:
  // A test component bundle with a record file named after it.
  void add_component(const std::string& name, std::vector<std::string> extra, const std::string& initialstate,
                     const std::string& onabnormal) {
    std::vector<std::string> args = {"--name", name, "--exit-after", "60", "--record", record_path(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    add_bundle(name, bundle_text(name, WARDEN_TEST_COMPONENT, args, initialstate, onabnormal));
  }
  std::string record_path(const std::string& name) const { return scratch().path() + "/" + name + ".record"; }
  std::string record(const std::string& name) const { return scratch().read(name + ".record"); }

  // The flags of every "start N" line of the component's record, in order.
  std::vector<std::string> start_flags(const std::string& name) const {
    std::vector<std::string> flags;
    const std::string text = record(name);
    for (size_t at = text.find("start "); at != std::string::npos; at = text.find("start ", at + 1)) {
      if (at != 0 && text[at - 1] != '\n') continue;
      flags.push_back(text.substr(at + 6, text.find('\n', at) - at - 6));
    }
    return flags;
  }
  // Waits (bounded) until the component's start flags are `expected`.
  bool starts_become(const std::string& name, const std::vector<std::string>& expected) {
    return quenzo_test::eventually([&] { return start_flags(name) == expected; }, std::chrono::seconds(20),
                                   std::chrono::milliseconds(100));
  }

  // Kills the running component from outside and waits until the restart
  // policy has brought it back with its count raised: one monitor pass.
  void kill_and_wait_back(const std::string& name) {
    const Listed before = wait_listed(name, [](const Listed& l) { return l.status == 1; });
    ASSERT_EQ(before.status, 1) << name;
    ASSERT_GT(before.pid, 0);
    ASSERT_EQ(kill(before.pid, SIGKILL), 0);  // a child of the node the test started
    const Listed after = wait_listed(name, [&](const Listed& l) {
      return l.status == 1 && l.pid != before.pid && l.restartcount == before.restartcount + 1;
    });
    EXPECT_EQ(after.restartcount, before.restartcount + 1) << name << " is not back";
  }

  // Subscribes the component's port to the subject from the test.
  void subscribe(const std::string& subject, int port) {
    const Answer a = ask(TK_EVT_SUBSCRIBE, params({subject, "127.0.0.1", std::to_string(port)}, true), FM_PARAM);
    EXPECT_EQ(a.token, TK_SYS_ACK) << subject << " " << port;
  }

  int port_of(const std::string& name) {
    const Listed l = listed(client({"--list"}).output, name);
    EXPECT_TRUE(l.found) << name;
    return l.port;
  }
};

TEST_F(NodeRules, FreshStartupComesWithTheFirstStartOfTheProcessOnly) {
  add_component("phoenix", {}, "automatic", "restart");
  start();
  ASSERT_TRUE(starts_become("phoenix", {"1"})) << record("phoenix");

  // Restarted by its policy: START without "FRESH_STARTUP".
  kill_and_wait_back("phoenix");
  EXPECT_TRUE(starts_become("phoenix", {"1", "0"})) << record("phoenix");

  // Stopped and started again by request: still no fresh start.
  EXPECT_EQ(client({"--compkill", "phoenix"}).status, 0);
  EXPECT_EQ(client({"--compstart", "phoenix"}).status, 0);
  EXPECT_TRUE(starts_become("phoenix", {"1", "0", "0"})) << record("phoenix");
  stop();

  // A new hypervisor starts every component fresh again.
  start();
  EXPECT_TRUE(starts_become("phoenix", {"1", "0", "0", "1"})) << record("phoenix");
  stop();
}

TEST_F(NodeRules, ACompkilledComponentStaysDownAcrossMonitorPassesUntilStartedByRequest) {
  for (const char* name : {"byclient", "byrequest", "pulse"}) add_component(name, {}, "automatic", "restart");
  start();
  for (const char* name : {"byclient", "byrequest", "pulse"}) ASSERT_TRUE(starts_become(name, {"1"})) << name;

  EXPECT_EQ(client({"--compkill", "byclient"}).status, 0);
  EXPECT_EQ(ask(TK_WARDEN_COMPKILL, params({"byrequest"}, true), FM_STRING).token, TK_SYS_ACK);
  const std::string list = client({"--list"}).output;
  for (const char* name : {"byclient", "byrequest"}) {
    EXPECT_EQ(listed(list, name).status, 2) << list;
    EXPECT_NE(record(name).find("TK_CMP_TERM_NOW 0\nexit 0 stop\n"), std::string::npos) << record(name);
  }
  // Two monitor passes apply the restart policy to pulse; the killed
  // components stay down through both.
  kill_and_wait_back("pulse");
  kill_and_wait_back("pulse");
  const std::string later = client({"--list"}).output;
  for (const char* name : {"byclient", "byrequest"}) {
    EXPECT_EQ(listed(later, name).status, 2) << later;
    EXPECT_EQ(listed(later, name).restartcount, 1) << later;
    EXPECT_EQ(start_flags(name), std::vector<std::string>{"1"}) << record(name);
  }
  EXPECT_FALSE(log_has("process name: byclient pid:", std::chrono::milliseconds(0)));

  // Until it is started by request.
  EXPECT_EQ(client({"--compstart", "byclient"}).status, 0);
  EXPECT_TRUE(starts_become("byclient", {"1", "0"})) << record("byclient");
  stop();
}

TEST_F(NodeRules, AnEndedComponentUnderTheIgnorePolicyStaysDown) {
  add_component("quiet", {}, "automatic", "");  // ignore is the default
  add_component("pulse", {}, "automatic", "restart");
  start();
  ASSERT_TRUE(starts_become("quiet", {"1"}));
  ASSERT_TRUE(starts_become("pulse", {"1"}));
  // The component ends on its own (told so directly, not by the node).
  const Listed quiet = listed(client({"--list"}).output, "quiet");
  ASSERT_EQ(quiet.status, 1);
  MB_Service* where = MB_CreateService("127.0.0.1", quiet.port, nullptr, __FILE__, __LINE__);
  int status = 0;
  MB_Message* reply = MB_SendMessage(nullptr, where, 0, TK_CMP_TERM_NOW, 0, nullptr, 10'000'000, &status, __FILE__,
                                     __LINE__);
  MB_ReleaseService(where);
  ASSERT_NE(reply, nullptr) << status;
  EXPECT_EQ(reply->token, TK_SYS_ACK);
  MB_ReleaseMessage(reply);
  EXPECT_TRUE(log_has("Process name: quiet (pid: " + std::to_string(quiet.pid) + ") exited with code: 0"));

  // The monitor pass that brings pulse back leaves it down; the node runs on.
  kill_and_wait_back("pulse");
  const Listed after = listed(client({"--list"}).output, "quiet");
  EXPECT_EQ(after.status, 2);
  EXPECT_EQ(after.restartcount, 1);
  EXPECT_EQ(start_flags("quiet"), std::vector<std::string>{"1"});
  EXPECT_FALSE(log_has("process name: quiet pid:", std::chrono::milliseconds(0)));
  EXPECT_FALSE(log_has("hypervisor will abort", std::chrono::milliseconds(0)));
  stop();
}

TEST_F(NodeRules, AnEndedComponentUnderTheAbortPolicyAbortsTheNode) {
  add_component("fragile", {}, "automatic", "abort");
  add_component("bystander", {}, "automatic", "ignore");
  start();
  ASSERT_TRUE(starts_become("fragile", {"1"}));
  ASSERT_TRUE(starts_become("bystander", {"1"}));
  const Listed fragile = listed(client({"--list"}).output, "fragile");
  ASSERT_EQ(fragile.status, 1);
  ASSERT_EQ(kill(fragile.pid, SIGKILL), 0);

  // The next monitor pass ends the node at once: the launcher's wait sees
  // signal 6, and no component is told to stop.
  const int wstatus = wait_status(std::chrono::seconds(15));
  ASSERT_NE(wstatus, -1) << "the node did not end";
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGABRT) << "wait status " << wstatus;
  EXPECT_TRUE(log_has("<FATAL>", std::chrono::milliseconds(0)));
  EXPECT_TRUE(log_has("process fragile is not running - hypervisor will abort (last known pid: " +
                          std::to_string(fragile.pid) + ")",
                      std::chrono::milliseconds(0)));
  EXPECT_FALSE(log_has("# Hypervisor has been terminated #", std::chrono::milliseconds(0)));
  // The component left behind notices that its hypervisor is gone.
  EXPECT_TRUE(file_has("bystander.record", "exit 0 stop", std::chrono::seconds(15))) << record("bystander");
}

TEST_F(NodeRules, AFailedStartUnderTheAbortLoadPolicyAbortsTheNode) {
  add_bundle("missing", bundle_text("missing", scratch().path() + "/no-such-program", {}, "automatic", "ignore",
                                    "abort"));
  spawn();
  const int wstatus = wait_status(std::chrono::seconds(30));
  ASSERT_NE(wstatus, -1) << "the node did not end";
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGABRT) << "wait status " << wstatus;
  EXPECT_TRUE(log_has("Error starting process missing (startprocess rc ", std::chrono::milliseconds(0)));
  EXPECT_TRUE(log_has(") - onloadfailure == 1", std::chrono::milliseconds(0)));
  EXPECT_TRUE(log_has("Hypervisor is ABORTING because it could not start process missing.",
                      std::chrono::milliseconds(0)));
}

TEST_F(NodeRules, AFailedRestartUnderTheAbortLoadPolicyAbortsTheNode) {
  // The program is a script that runs the test component; once the script
  // is gone the restart fails.
  const std::string script =
      scratch().write("bin/vanishing.sh", "#!/bin/sh\nexec " + std::string(WARDEN_TEST_COMPONENT) + " \"$@\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  add_bundle("vanishing",
             bundle_text("vanishing", script, {"--name", "vanishing", "--exit-after", "60", "--record",
                                               record_path("vanishing")},
                         "automatic", "restart", "abort"));
  start();
  ASSERT_TRUE(starts_become("vanishing", {"1"}));
  const Listed first = listed(client({"--list"}).output, "vanishing");
  ASSERT_EQ(first.status, 1);
  ASSERT_TRUE(std::filesystem::remove(script));
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  const int wstatus = wait_status(std::chrono::seconds(15));
  ASSERT_NE(wstatus, -1) << "the node did not end";
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGABRT) << "wait status " << wstatus;
  EXPECT_TRUE(log_has("not running - hypervisor will restart it", std::chrono::milliseconds(0)));
  EXPECT_TRUE(log_has("error restarting process name: vanishing pid: " + std::to_string(first.pid),
                      std::chrono::milliseconds(0)));
}

TEST_F(NodeRules, ASynchronousEventGoesToItsListenersOneAfterAnother) {
  add_component("nak1", {"--answer", "CHAIN=NAK", "--answer", "NOBODY=NAK"}, "automatic", "ignore");
  add_component("nak2", {"--answer", "CHAIN=NAK", "--answer", "NOBODY=NAK"}, "automatic", "ignore");
  add_component("ack3", {"--answer", "CHAIN=ACK:UPDATE t SET x=1"}, "automatic", "ignore");
  add_component("ack4", {"--answer", "CHAIN=ACK:too late", "--answer", "SLOW=ACK:too late"}, "automatic", "ignore");
  add_component("slow", {"--delay", "3000"}, "automatic", "ignore");
  start();
  for (const char* name : {"nak1", "nak2", "ack3", "ack4", "slow"}) ASSERT_TRUE(starts_become(name, {"1"})) << name;
  // The listeners in the order the test subscribes them.
  for (const char* name : {"nak1", "nak2", "ack3", "ack4"}) subscribe("CHAIN", port_of(name));
  for (const char* name : {"nak1", "nak2"}) subscribe("NOBODY", port_of(name));
  for (const char* name : {"slow", "ack4"}) subscribe("SLOW", port_of(name));

  // A listener that does not answer within the event's time-out ends the
  // delivery with NAK; the next one is not asked.
  const Answer late = ask(TK_EVT_EVENT, event_values("s", "SLOW", true, 1), FM_PARAM);
  EXPECT_TRUE(late.arrived);
  EXPECT_EQ(late.token, TK_SYS_NAK);
  EXPECT_TRUE(late.data.empty());
  EXPECT_TRUE(file_has("slow.record", "TK_EVT_EVENT 2 s\\0SLOW\\0")) << record("slow");

  // NAK, NAK, then the first ACK: its data returns to the publisher.
  const Answer chain = ask(TK_EVT_EVENT, event_values("c", "CHAIN", true, 10), FM_PARAM);
  EXPECT_EQ(chain.token, TK_SYS_ACK);
  EXPECT_EQ(chain.format, FM_STRING);
  EXPECT_EQ(chain.data, "UPDATE t SET x=1");
  for (const char* name : {"nak1", "nak2", "ack3"}) {
    EXPECT_NE(record(name).find("TK_EVT_EVENT 2 c\\0CHAIN\\0"), std::string::npos) << name << ": " << record(name);
  }

  // Nobody acknowledges: the answer is the event's own token without data.
  const Answer nobody = ask(TK_EVT_EVENT, event_values("n", "NOBODY", true, 10), FM_PARAM);
  EXPECT_EQ(nobody.token, TK_EVT_EVENT);
  EXPECT_TRUE(nobody.data.empty());
  for (const char* name : {"nak1", "nak2"}) {
    EXPECT_NE(record(name).find("TK_EVT_EVENT 2 n\\0NOBODY\\0"), std::string::npos) << name << ": " << record(name);
  }
  // ack4 came after the ACK and after the time-out: never asked.
  EXPECT_EQ(record("ack4").find("TK_EVT_EVENT"), std::string::npos) << record("ack4");
  stop();
}

TEST_F(NodeRules, OneQueueDeliversOneEventAtATimeWhileAnotherQueueRunsOn) {
  // hold takes its event and keeps it until the test kills it.
  add_component("hold", {"--delay", "60000"}, "automatic", "ignore");
  add_component("fast", {"--answer", "QA=ACK:fast", "--answer", "QA2=ACK:fast2"}, "automatic", "ignore");
  add_component("other", {"--answer", "QB=ACK:other"}, "automatic", "ignore");
  start();
  for (const char* name : {"hold", "fast", "other"}) ASSERT_TRUE(starts_become(name, {"1"})) << name;
  subscribe("QA", port_of("hold"));
  subscribe("QA", port_of("fast"));
  subscribe("QA2", port_of("fast"));
  subscribe("QB", port_of("other"));

  // A1 on queue A reaches hold and stays there.
  std::atomic<bool> first_done{false};
  auto first = std::async(std::launch::async, [&] {
    Answer a = ask(TK_EVT_EVENT, event_values("A1", "QA", true, 0, "QUEUE_A"), FM_PARAM, 40'000'000);
    first_done = true;
    return a;
  });
  ASSERT_TRUE(file_has("hold.record", "A1\\0QA\\0", std::chrono::seconds(15))) << record("hold");
  // A2 on the same queue is for fast alone: it must wait for A1.
  auto second = std::async(std::launch::async, [&] {
    return ask(TK_EVT_EVENT, event_values("A2", "QA2", true, 0, "QUEUE_A"), FM_PARAM, 40'000'000);
  });
  // Queue B runs on while A1 is still being delivered.
  const Answer b = ask(TK_EVT_EVENT, event_values("B1", "QB", true, 10, "QUEUE_B"), FM_PARAM);
  EXPECT_EQ(b.token, TK_SYS_ACK);
  EXPECT_EQ(b.data, "other");
  EXPECT_NE(record("other").find("B1\\0QB\\0"), std::string::npos) << record("other");
  EXPECT_FALSE(first_done.load()) << "A1 ended before hold was released";
  EXPECT_EQ(record("fast").find("TK_EVT_EVENT"), std::string::npos) << record("fast");

  // hold goes away: A1 moves on to fast, then A2 is delivered.
  const Listed held = listed(client({"--list"}).output, "hold");
  ASSERT_EQ(held.status, 1);
  ASSERT_EQ(kill(held.pid, SIGKILL), 0);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(45)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(45)), std::future_status::ready);
  const Answer a1 = first.get();
  const Answer a2 = second.get();
  EXPECT_EQ(a1.token, TK_SYS_ACK);
  EXPECT_EQ(a1.data, "fast");
  EXPECT_EQ(a2.token, TK_SYS_ACK);
  EXPECT_EQ(a2.data, "fast2");
  const std::string fast = record("fast");
  const size_t at1 = fast.find("A1\\0QA\\0");
  const size_t at2 = fast.find("A2\\0QA2\\0");
  ASSERT_NE(at1, std::string::npos) << fast;
  ASSERT_NE(at2, std::string::npos) << fast;
  EXPECT_LT(at1, at2) << fast;
  stop();
}

}  // namespace
