// The node service as a real process: `warden --service` started by the
// test on a data directory of /bin/sh and test-component bundles, driven
// with the command-line client and with bus requests, and stopped with
// --stop or --restart. Runs in a private network namespace (the node binds
// fixed ports). Every child has a bounded life and is ended by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "node_harness.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::Answer;
using quenzo_test::bundle_text;
using quenzo_test::location;
using Node = quenzo_test::NodeTest;
using quenzo_test::run_child;

// A shell command line that runs the test component under the name.
std::string component_command(const std::string& name) {
  return std::string("'") + WARDEN_TEST_COMPONENT + "' --name " + name + " --exit-after 30";
}

TEST_F(Node, ServesTheClientCommandsAndLogsComponentOutput) {
  // Configuration files are XML: the component's tags are written escaped.
  // The shells write their lines, then become test components, which end
  // at once when they are told to stop.
  add_bundle("talker",
             bundle_text("talker", "/bin/sh",
                         {"-c", "printf '&lt;INFO &gt; talker up\\nplain words\\n&lt;ERROR&gt; talker error\\n'; "
                                "exec " + component_command("talker")}));
  add_bundle("later", bundle_text("later", "/bin/sh",
                                  {"-c", "printf '&lt;ERROR&gt; later error\\n'; exec " + component_command("later")},
                                  "manual"));
  add_bundle("comp", bundle_text("comp", WARDEN_TEST_COMPONENT, {"--name", "comp", "--exit-after", "30"}));
  start({{"WARDENLOGLEVEL", "12"}});

  // The component list document.
  quenzo_test::ChildResult list = client({"--list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("<?xml version=\"1.0\"?>\n<!-- TK_WARDEN_COMPLIST response file generated at "),
            std::string::npos);
  EXPECT_NE(list.output.find("<compList hypervisor=\"Hypervisor\" version=\"3.2.6\">\n"), std::string::npos);
  EXPECT_NE(list.output.find("\t<component name=\"talker\" exename=\"/bin/sh\" status=\"1\""), std::string::npos);
  EXPECT_NE(list.output.find("\t<component name=\"later\" exename=\"/bin/sh\" status=\"0\" pid=\"0\" "
                             "initialstate=\"1\""),
            std::string::npos);
  std::smatch port;
  ASSERT_TRUE(std::regex_search(list.output, port, std::regex("name=\"comp\"[^>]* port=\"([0-9]+)\"")));
  const int comp_port = std::stoi(port[1]);

  // Lines filtered by the level mask, plain lines prefixed.
  EXPECT_TRUE(log_has("<INFO > talker up"));
  EXPECT_TRUE(log_has("<STDOUT> - plain words\n"));
  EXPECT_EQ(scratch().read("log/warden.log").find("talker error"), std::string::npos);

  // The service directory: the hypervisor itself and a registered service.
  Answer own = ask(TK_WARDEN_FIND_SERVICE, "HYPERVISOR", FM_STRING);
  EXPECT_EQ(own.token, TK_SYS_ACK);
  EXPECT_EQ(own.data, location("127.0.0.1", kPort));
  const std::string reg = std::string("POS") + '\0' + "POS1\"x" + '\0' + "127.0.0.1" + '\0' +
                          std::to_string(comp_port) + '\0';
  EXPECT_EQ(ask(TK_CMP_REGSERVICE, reg, FM_PARAM).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_CMP_REGSERVICE, reg, FM_PARAM).token, TK_SYS_NAK) << "a name is registered once";
  Answer pos = ask(TK_WARDEN_FIND_SERVICE, "POS1\"x", FM_STRING);
  EXPECT_EQ(pos.token, TK_SYS_ACK);
  EXPECT_EQ(pos.data, location("127.0.0.1", comp_port));
  EXPECT_EQ(ask(TK_WARDEN_QUERY_SERVICE, "POS1\"x", FM_STRING).data, location("127.0.0.1", comp_port));
  EXPECT_EQ(ask(TK_WARDEN_FIND_SERVICE, "Nowhere", FM_STRING).token, TK_SYS_NAK);
  Answer bytype = ask(TK_WARDEN_QUERY_BY_TYPE, "POS", FM_STRING);
  EXPECT_EQ(bytype.token, TK_WARDEN_QUERY_BY_TYPE);
  EXPECT_EQ(bytype.data, "POS1\"x");
  // The registered name is escaped in the list document.
  list = client({"--list"});
  EXPECT_NE(list.output.find("\t\t<service name=\"POS1&quot;x\" type=\"POS\"/>\n"), std::string::npos) << list.output;

  // The log level at run time, and starting a manual component.
  EXPECT_EQ(client({"--loglevel", "63"}).status, 0);
  EXPECT_EQ(client({"--compstart", "later"}).status, 0);
  EXPECT_TRUE(log_has("<ERROR> later error"));
  EXPECT_EQ(client({"--compstart", "later"}).status, 0) << "a running component is acknowledged";
  EXPECT_NE(client({"--compstart", "nosuch"}).status, 0);

  // Killing and stopping.
  EXPECT_EQ(client({"--compkill", "talker"}).status, 0);
  list = client({"--list"});
  EXPECT_NE(list.output.find("\t<component name=\"talker\" exename=\"/bin/sh\" status=\"2\""), std::string::npos);
  EXPECT_NE(client({"--compstop", "0"}).status, 0) << "no entry is named 0";

  // --stop ends everything with 0.
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_TRUE(log_has("# Hypervisor has been terminated #", std::chrono::milliseconds(0)));
}

TEST_F(Node, FindServiceStartsAnOndemandProviderAndListsTheWardens) {
  add_bundle("lazy", bundle_text("lazy", "/bin/sh", {"-c", "exec " + component_command("lazy")}, "ondemand"));
  start();
  quenzo_test::ChildResult list = client({"--list"});
  std::smatch port;
  const std::regex stopped("name=\"lazy\"[^>]* status=\"0\"[^>]* port=\"([0-9]+)\"");
  ASSERT_TRUE(std::regex_search(list.output, port, stopped))
      << list.output;
  const int lazy_port = std::stoi(port[1]);
  const std::string reg = std::string("KDS") + '\0' + "KDS1" + '\0' + "127.0.0.1" + '\0' + std::to_string(lazy_port);
  EXPECT_EQ(ask(TK_CMP_REGSERVICE, reg, FM_PARAM).token, TK_SYS_ACK);
  // The lookup starts the stopped provider and answers at once.
  const Answer found = ask(TK_WARDEN_FIND_SERVICE, "KDS1", FM_STRING);
  EXPECT_EQ(found.token, TK_SYS_ACK);
  EXPECT_EQ(found.data, location("127.0.0.1", lazy_port));
  list = client({"--list"});
  ASSERT_TRUE(std::regex_search(list.output, port, std::regex("name=\"lazy\"[^>]* status=\"1\" pid=\"([0-9]+)\"")))
      << list.output;
  // Stopping by process id.
  EXPECT_EQ(client({"--compstop", port[1].str()}).status, 0);
  EXPECT_NE(client({"--list"}).output.find("name=\"lazy\" exename=\"/bin/sh\" status=\"2\""), std::string::npos);

  const quenzo_test::ChildResult wardens = client({"--listwardens"});
  EXPECT_EQ(wardens.status, 0);
  EXPECT_NE(wardens.output.find("<wardenList hypervisor=\"Hypervisor\" version=\"3.2.6\" sourceip=\"127.0.0.1\">\n"
                                "\t<hypervisor name=\"store1\" ip=\"127.0.0.1\" port=\"14000\" />\n</wardenList>"),
            std::string::npos)
      << wardens.output;
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Node, AFailedStartUpStillShutsDownAndReportsItsStatus) {
  std::filesystem::remove(datadir() + "/bundles/loader.cfg");
  const quenzo_test::ChildResult node =
      run_child({WARDEN_PROGRAM, "--service", "--data", datadir()}, std::chrono::seconds(30));
  EXPECT_FALSE(node.killed);
  EXPECT_NE(node.status, 0);
  EXPECT_NE(node.output.find("Error loading configuration: "), std::string::npos) << node.output;
  EXPECT_NE(node.output.find("# Hypervisor has been terminated #"), std::string::npos);
  EXPECT_NE(node.output.find("warden --service finished with code: "), std::string::npos);
}

TEST_F(Node, RestartEndsWith200) {
  const std::string record = scratch().path() + "/comp.record";
  add_bundle("comp", bundle_text("comp", WARDEN_TEST_COMPONENT,
                                 {"--name", "comp", "--exit-after", "30", "--record", record}));
  start();
  EXPECT_EQ(client({"--restart"}).status, 0);
  EXPECT_EQ(wait_exit(), 200);
  // The component was told to stop before the node ended.
  EXPECT_NE(scratch().read("comp.record").find("exit 0 stop"), std::string::npos) << scratch().read("comp.record");
}

TEST_F(Node, StoreWideRestartEndsWith200) {
  start();
  EXPECT_EQ(client({"--swrestart"}).status, 0);
  EXPECT_EQ(wait_exit(), 200);
}

TEST_F(Node, BadRequestsAreRefused) {
  start();
  struct Case {
    const char* name;
    int32_t token;
    std::string data;
    int32_t format;
  };
  const std::string two = std::string("INFO ") + '\0' + "f";
  const std::string three = std::string("POS") + '\0' + "P" + '\0' + "127.0.0.1";
  const std::vector<Case> cases = {
      {"compstart without data", TK_WARDEN_COMPSTART, "", FM_STRING},
      {"compstart as FM_PARAM", TK_WARDEN_COMPSTART, "x", FM_PARAM},
      {"compstop without data", TK_WARDEN_COMPSTOP, "", FM_STRING},
      {"compkill as FM_PARAM", TK_WARDEN_COMPKILL, "x", FM_PARAM},
      {"compstop of nothing", TK_WARDEN_COMPSTOP, "nothing", FM_STRING},
      {"query without name", TK_WARDEN_QUERY_SERVICE, "", FM_STRING},
      {"find without name", TK_WARDEN_FIND_SERVICE, "", FM_STRING},
      {"by type as FM_XML", TK_WARDEN_QUERY_BY_TYPE, "POS", FM_XML},
      {"log as FM_STRING", TK_WARDEN_LOG, "x", FM_STRING},
      {"log without data", TK_WARDEN_LOG, "", FM_PARAM},
      {"log with two values", TK_WARDEN_LOG, two, FM_PARAM},
      {"registration with three values", TK_CMP_REGSERVICE, three, FM_PARAM},
      {"registration of an unknown endpoint", TK_CMP_REGSERVICE, three + '\0' + "1", FM_PARAM},
      {"state 2", TK_WARDEN_SETSTATE, "2", FM_PARAM},
      {"state as FM_STRING", TK_WARDEN_SETSTATE, "0", FM_STRING},
      {"state without data", TK_WARDEN_SETSTATE, "", FM_PARAM},
      {"a token the hypervisor does not serve", TK_POS_GETMODEL, "", FM_UNDEFINED},
  };
  for (const Case& c : cases) {
    const Answer a = ask(c.token, c.data, c.format);
    EXPECT_TRUE(a.arrived) << c.name;
    EXPECT_EQ(a.token, TK_SYS_NAK) << c.name;
  }
  const Answer state = ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED);
  EXPECT_EQ(state.token, TK_SYS_ACK);
  EXPECT_EQ(state.data, "1");
  EXPECT_EQ(ask(TK_WARDEN_SETSTATE, "0", FM_PARAM).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED).data, "0");
  const std::string line = std::string("WARN ") + '\0' + "remote" + '\0' + "a line from afar";
  EXPECT_EQ(ask(TK_WARDEN_LOG, line, FM_PARAM).token, TK_SYS_ACK);
  EXPECT_TRUE(log_has("a line from afar"));
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(), 0);
}

// The bundle folders in the order the node reads them (directory order).
std::vector<std::string> read_order(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* d = readdir(dir)) {
      const std::string name = d->d_name;
      if (name[0] != '.' && name[0] != '_' && std::filesystem::is_directory(folder + "/" + name)) names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The names of the "Sending start to process: " log lines, in order.
std::vector<std::string> starts_sent(const std::string& log) {
  std::vector<std::string> names;
  const std::regex line("Sending start to process: ([a-z]+) pid:");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST_F(Node, StartsChroniclerThenProvidersBeforeUsersInReadOrder) {
  struct Comp {
    std::string name;
    std::vector<std::string> extra;
  };
  const std::vector<Comp> comps = {{"user", {"--depend", "P"}},
                                   {"unrelated", {"--service", "U:T"}},
                                   {"provider", {"--service", "P:T"}},
                                   {"chronicler", {"--service", "LOG:T"}}};
  // The node reads the bundle folders in directory order, which the names
  // decide: folder names are tried (a bounded number of times) until the
  // folders read as user, unrelated, provider.
  const std::string bundles = datadir() + "/bundles";
  bool arranged = false;
  for (int attempt = 0; attempt < 300 && !arranged; ++attempt) {
    for (const Comp& c : comps) {
      std::error_code ignored;
      std::filesystem::remove_all(bundles + "/" + c.name + std::to_string(attempt - 1), ignored);
      std::filesystem::create_directories(bundles + "/" + c.name + std::to_string(attempt));
    }
    std::vector<std::string> order = read_order(bundles);
    std::erase_if(order, [](const std::string& n) { return n.rfind("chronicler", 0) == 0; });
    const std::string n = std::to_string(attempt);
    arranged = order == std::vector<std::string>{"user" + n, "unrelated" + n, "provider" + n};
    if (!arranged) continue;
    for (const Comp& c : comps) {
      std::vector<std::string> args = {"--name", c.name, "--exit-after", "30", "--record",
                                       scratch().path() + "/" + c.name + ".record"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      add_bundle(c.name + n, bundle_text(c.name, WARDEN_TEST_COMPONENT, args));
    }
  }
  ASSERT_TRUE(arranged) << "no folder names read as user, unrelated, provider";
  start({{"WARDENLOGLEVEL", "63"}});
  for (const Comp& c : comps) {
    const std::string record = c.name + ".record";
    for (int i = 0; i < 100 && scratch().read(record).find("start ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(scratch().read(record).rfind("start 1\n", 0), 0U) << c.name << ": " << scratch().read(record);
  }
  // The start order: chronicler, then the first entry read whose provider
  // is placed (the hypervisor's writer thread may still hold the last line
  // when the last start has arrived).
  const std::vector<std::string> order = {"chronicler", "unrelated", "provider", "user"};
  EXPECT_TRUE(quenzo_test::eventually(
      [&] { return starts_sent(scratch().read("log/warden.log")).size() >= order.size(); }));
  EXPECT_EQ(starts_sent(scratch().read("log/warden.log")), order);
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Node, ADependencyCycleEndsTheNodeWith1001AndSendsNoStart) {
  for (const auto& [name, service, depend] :
       {std::tuple{"one", "A:T", "B"}, std::tuple{"two", "B:T", "A"}}) {
    add_bundle(name, bundle_text(name, WARDEN_TEST_COMPONENT,
                                 {"--name", name, "--exit-after", "30", "--service", service, "--depend", depend,
                                  "--record", scratch().path() + "/" + name + ".record"}));
  }
  spawn();
  EXPECT_EQ(wait_exit(), 1001 % 256);
  EXPECT_TRUE(log_has("cyclic reference between process: ", std::chrono::milliseconds(0)));
  EXPECT_TRUE(log_has("Error checking and sorting: 1001", std::chrono::milliseconds(0)));
  for (const char* name : {"one", "two"}) {
    const std::string record = scratch().read(std::string(name) + ".record");
    EXPECT_EQ(record.find("start "), std::string::npos) << name << ": " << record;
    EXPECT_NE(record.find("exit 0 stop"), std::string::npos) << name << ": " << record;
  }
}

TEST_F(Node, AKilledComponentUnderTheRestartPolicyIsBackWithinTwoMonitorPeriods) {
  add_bundle("phoenix", bundle_text("phoenix", WARDEN_TEST_COMPONENT,
                                    {"--name", "phoenix", "--exit-after", "30", "--record",
                                     scratch().path() + "/phoenix.record"},
                                    "automatic", "restart"));
  start();
  // The kill comes once the start handshake is over: a component killed
  // during it is asked on, five retries a second apart, before its death is
  // seen, and this test is about the monitor's passes, not the handshake's.
  ASSERT_TRUE(file_has("phoenix.record", "start 1\n", std::chrono::seconds(30))) << scratch().read("phoenix.record");
  const std::regex running("name=\"phoenix\"[^>]* status=\"1\" pid=\"([0-9]+)\"[^>]* restartcount=\"([0-9]+)\"");
  std::smatch before;
  const std::string list = client({"--list"}).output;
  ASSERT_TRUE(std::regex_search(list, before, running)) << list;
  const pid_t first = std::stoi(before[1]);
  const int count = std::stoi(before[2]);
  ASSERT_GT(first, 0);
  // The component is a child of the node the test started.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The next monitor pass, due 3 s after the start of the one that saw the
  // component alive, sees the death and restarts it; the second period and
  // a second more are the room for the listings under load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * 3 + 1);
  bool back = false;
  std::string now;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = client({"--list"}).output;
    std::smatch after;
    back = std::regex_search(now, after, running) && std::stoi(after[1]) != first && std::stoi(after[2]) == count + 1;
  }
  EXPECT_TRUE(back) << now;
  // The line passes the hypervisor's log writer, which may still hold it.
  EXPECT_TRUE(log_has("not running - hypervisor will restart it"));
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Node, AnEventReachesEverySubscribedComponent) {
  for (const char* name : {"left", "right"}) {
    std::vector<std::string> args = {"--name", name, "--exit-after", "30", "--subscribe", "NEWS", "--record",
                                     scratch().path() + "/" + name + ".record"};
    if (std::string(name) == "left") args.insert(args.end(), {"--subscribe", "WARDENAUDIT"});
    add_bundle(name, bundle_text(name, WARDEN_TEST_COMPONENT, args));
  }
  add_bundle("late", bundle_text("late", WARDEN_TEST_COMPONENT, {"--name", "late", "--exit-after", "30"}, "manual"));
  start();
  // Both subscribe after their START: three listeners in all.
  std::string listeners;
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("<listener "); at != std::string::npos; at = text.find("<listener ", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 100 && count(listeners = ask(TK_EVT_GETLISTENERS, "", FM_UNDEFINED).data) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(count(listeners), 3U) << listeners;
  ASSERT_NE(listeners.find("\t<subject id=\"NEWS\">\n"), std::string::npos) << listeners;

  std::string event;
  for (const std::string v : {"hello", "NEWS", "T", "false", "0", "5", ""}) {
    event += v;
    event.push_back('\0');
  }
  EXPECT_EQ(ask(TK_EVT_EVENT, event, FM_PARAM).token, TK_SYS_ACK);
  for (const char* name : {"left", "right"}) {
    const std::string record = std::string(name) + ".record";
    // left already holds the node's start-up event: wait for this one's own text.
    for (int i = 0; i < 100 && scratch().read(record).find("hello\\0NEWS") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(scratch().read(record).find("hello\\0NEWS\\0T\\0false"), std::string::npos)
        << name << ": " << scratch().read(record);
  }
  // A component started by request is published to the audit listeners.
  EXPECT_EQ(client({"--compstart", "late"}).status, 0);
  const std::string audit = "componentName=\"late\"";
  for (int i = 0; i < 100 && scratch().read("left.record").find(audit) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string left = scratch().read("left.record");
  EXPECT_NE(left.find("<Event subject=\"WARDENAUDIT\" type=\"WARDENCOMPSTATE\"><Hypervisor period="), std::string::npos)
      << left;
  EXPECT_NE(left.find(audit), std::string::npos) << left;
  EXPECT_NE(left.find("\\0WARDENAUDIT\\0WARDENCOMPSTATE\\0false\\0"), std::string::npos) << left;
  EXPECT_EQ(scratch().read("right.record").find("WARDENAUDIT"), std::string::npos) << "right did not subscribe";
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(), 0);
}

// Connections to the node's bus port that send nothing, or half a header,
// hold none of its threads: with 200 of them open, every request is still
// answered.
TEST_F(Node, IdleAndHalfSentConnectionsDoNotStopTheAnswers) {
  start();
  constexpr int kStuck = 200;
  quenzo_test::StuckConnections stuck;
  std::string why;
  ASSERT_EQ(stuck.open("127.0.0.1", kPort, kStuck, &why), kStuck) << why;
  for (int i = 0; i < 50; ++i) {
    const Answer state = ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED, 5'000'000);
    ASSERT_TRUE(state.arrived) << "request " << i << " status " << state.status;
    EXPECT_EQ(state.data, "1");
  }
  stuck.close_all();
  stop();
}

}  // namespace
