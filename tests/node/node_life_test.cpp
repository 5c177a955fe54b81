// The life of a node as a real `warden --service` process: components that
// ignore the stop request at shut-down, a bus port that is still bound at
// start-up, the exit status of each failed start-up step with no component
// left behind, and the events still queued when the node stops. Runs in a
// private network namespace (the node binds fixed ports). Every child has a
// bounded life and is ended by its pid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_err.h"
#include "node_harness.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "support/params.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::bundle_text;
using Clock = std::chrono::steady_clock;
using quenzo_test::eventually;
using quenzo_test::Group;
using quenzo_test::Key;
using quenzo_test::params;
using quenzo_test::WardenNode;

constexpr int kPort = 14000;

// The node's exit status as the process reports it (8 bits).
int exit_code(int status) { return status & 0xFF; }

// The time of day (milliseconds) of the first log line holding the text,
// from its "YYYY-MM-DDTHH:MM:SS.mmm" stamp; -1 when there is none.
long logged_at(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at);
  const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, at - (line == std::string::npos ? 0 : line + 1));
  std::smatch stamp;
  if (!std::regex_search(head, stamp, std::regex("T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3})"))) return -1;
  return ((std::stol(stamp[1]) * 60 + std::stol(stamp[2])) * 60 + std::stol(stamp[3])) * 1000 + std::stol(stamp[4]);
}

// Milliseconds from one time of day to a later one (across midnight too).
long between(long from, long to) { return to >= from ? to - from : to + 86'400'000 - from; }

class NodeLife : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    node_.configure("store1");
  }
  void TearDown() override {
    if (HasFailure()) std::printf("---- node output (tail) ----\n%s\n", node_.output_tail().c_str());
  }

  // A test component's bundle; its record file is <name>.record.
  void add_component(const std::string& folder, const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--name", name, "--exit-after", "40", "--record", record_path(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    node_.add_bundle(folder, bundle_text(name, WARDEN_TEST_COMPONENT, args));
  }
  std::string record_path(const std::string& name) const { return node_.scratch().path() + "/" + name + ".record"; }
  std::string record(const std::string& name) const { return node_.scratch().read(name + ".record"); }
  bool started(const std::string& name) {
    return eventually([&] { return record(name).find("start ") != std::string::npos; }, std::chrono::seconds(20));
  }
  // No process names this test's scratch folder any more (the node and
  // every component are gone).
  bool nothing_left() {
    return eventually([&] { return quenzo_test::processes_naming(node_.scratch().path()).empty(); },
                      std::chrono::seconds(5));
  }

  WardenNode node_;
};

// A socket bound and listening on the node's bus port, as a previous
// instance would hold it.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 && listen(fd_, 4) == 0;
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether the texts stand in the log in this order; the first missing or
// misplaced one in *missing.
bool in_order(const std::string& log, const std::vector<std::string>& texts, std::string* missing) {
  size_t at = 0;
  for (const std::string& text : texts) {
    const size_t found = log.find(text, at);
    if (found == std::string::npos) {
      *missing = text;
      return false;
    }
    at = found + text.size();
  }
  return true;
}

TEST_F(NodeLife, StartUpAndShutDownRunTheirStepsInOrder) {
  // Run from a folder beside python/bin: the python path leads PATH.
  const std::string base = node_.scratch().path();
  std::filesystem::create_directories(base + "/python/bin");
  std::filesystem::create_directories(base + "/bin");
  node_.set_workdir(base + "/bin");
  // The component shows what it inherited, then becomes a test component.
  const std::string show = "printf '&lt;INFO&gt; inherited [%s] [%s] [%s] [%s]\\n' \"$WARDENDATADIR\" "
                           "\"$QUENZO_VERSION_STRING\" \"$LD_LIBRARY_PATH\" \"$PATH\"; exec " +
                           std::string(WARDEN_TEST_COMPONENT) + " --name comp --exit-after 40 --record " +
                           record_path("comp");
  node_.add_bundle("comp", bundle_text("comp", "/bin/sh", {"-c", show}));
  ASSERT_TRUE(node_.start()) << "the node did not start";
  ASSERT_TRUE(started("comp"));
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);

  const std::string log = node_.log();
  std::string missing;
  EXPECT_TRUE(in_order(log,
                       {"#######################", "# Starting Hypervisor #", "#######################",
                        "Current path: " + base + "/bin", "Python path: " + base + "/python/bin",
                        "WARDEN Version: 3.2.6", "WARDEN Thread Pool settings:", "process comp pid (",
                        "hypervisor service running on address: 127.0.0.1 port: 14000",
                        "stopping hypervisor service running on address: 127.0.0.1 port: 14000",
                        "finalizing process monitor thread", "finalizing process stdout/stderr thread",
                        "sending stop signal to process:comp pid: ", "process:comp pid: ", " sucessfully closed",
                        "finalizing switchyard context", "##################################",
                        "# Hypervisor has been terminated #", "##################################"},
                       &missing))
      << "missing or out of order: " << missing << "\n" << log;
  EXPECT_NE(log.find("inherited [" + node_.datadir() + "] [3.2.6] [" + base + "/bin"), std::string::npos) << log;
  EXPECT_NE(log.find("] [" + base + "/python/bin:"), std::string::npos) << log;
  EXPECT_NE(record("comp").find("exit 0 stop"), std::string::npos) << record("comp");
  const std::string out = node_.output();
  // The source file by its name, as in every log line, not its build path.
  const size_t finished = out.find("] warden_service: warden --service finished with code: 0\n\n");
  ASSERT_NE(finished, std::string::npos) << out;
  const size_t open = out.rfind('[', finished);
  ASSERT_NE(open, std::string::npos) << out;
  EXPECT_EQ(out.substr(open, 13), "[service.cpp:") << out.substr(open, finished - open);
}

// The lines a component writes as it ends are read before the stop goes on
// to the next one: here 300 lines, more than one read of the pipe, written
// once the component has answered the stop and just before its process ends.
TEST_F(NodeLife, TheLinesAComponentWritesAsItEndsReachTheLog) {
  const std::string closing = std::string(WARDEN_TEST_COMPONENT) + " --name comp --exit-after 40 --record " +
                              record_path("comp") +
                              "; i=0; while [ $i -lt 300 ]; do printf '&lt;INFO&gt; closing line %d\\n' $i; "
                              "i=$((i+1)); done";
  node_.add_bundle("comp", bundle_text("comp", "/bin/sh", {"-c", closing}));
  ASSERT_TRUE(node_.start()) << "the node did not start";
  ASSERT_TRUE(started("comp"));
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);

  const std::string log = node_.log();
  EXPECT_NE(record("comp").find("exit 0 stop"), std::string::npos) << record("comp");
  size_t lines = 0;
  for (size_t at = log.find("closing line "); at != std::string::npos; at = log.find("closing line ", at + 1)) ++lines;
  EXPECT_EQ(lines, 300u) << log;
  std::string missing;
  EXPECT_TRUE(in_order(log, {"sending stop signal to process:comp pid: ", "closing line 0", "closing line 299",
                             " sucessfully closed", "# Hypervisor has been terminated #"},
                       &missing))
      << "missing or out of order: " << missing << "\n" << log;
}

TEST_F(NodeLife, ABundlesOwnVariablesReachItsOwnComponentOnly) {
  // Each component's shell writes the environment it was given to
  // <name>.env and then becomes the test component. The setter's bundle
  // sets a variable that renames what a component serves; the plain one,
  // started by hand after it, sets none.
  const auto bundle = [&](const std::string& name, const std::string& initialstate,
                          const std::vector<std::string>& environment) {
    const std::string line = "cat /proc/$$/environ &gt; " + node_.scratch().path() + "/" + name + ".env; exec " +
                             WARDEN_TEST_COMPONENT + " --name " + name + " --exit-after 40 --record " +
                             record_path(name);
    std::vector<Key> process = {{"ExecutableModule", {"/bin/sh"}},
                                {"InitialState", {initialstate}},
                                {"OnAbnormalTermination", {"ignore"}},
                                Key{"Arguments", {"-c", line}, true}};
    if (!environment.empty()) process.push_back(Key{"Enviroment", environment, true});
    node_.add_bundle(name, quenzo_test::config_text({Group{"Identification", {{"ComponentName", {name}}}, {}},
                                                     Group{"Process", process, {}}}));
  };
  bundle("setter", "automatic", {"SALECTRL_EMBEDDED_ID=7", "WARDENACTIVE=0"});
  bundle("plain", "manual", {});
  ASSERT_TRUE(node_.start()) << "the node did not start";
  ASSERT_TRUE(started("setter"));
  ASSERT_EQ(node_.client({"--compstart", "plain"}).status, 0);
  ASSERT_TRUE(started("plain"));

  const auto environment = [&](const std::string& name) {
    const std::string raw = node_.scratch().read(name + ".env");
    std::vector<std::string> entries;
    for (size_t start = 0, nul; start < raw.size(); start = nul + 1) {
      nul = raw.find('\0', start);
      if (nul == std::string::npos) nul = raw.size();
      entries.push_back(raw.substr(start, nul - start));
    }
    return entries;
  };
  const auto holds = [](const std::vector<std::string>& entries, const std::string& prefix) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  struct Case {
    std::string name;
    long embedded;  // entries SALECTRL_EMBEDDED_ID=7
  };
  for (const Case& c : {Case{"setter", 1}, Case{"plain", 0}}) {
    const std::vector<std::string> entries = environment(c.name);
    ASSERT_FALSE(entries.empty()) << c.name << " wrote no environment";
    EXPECT_EQ(holds(entries, "SALECTRL_EMBEDDED_ID=7"), c.embedded) << c.name;
    EXPECT_EQ(holds(entries, "SALECTRL_EMBEDDED_ID="), c.embedded) << c.name;
    EXPECT_EQ(holds(entries, "WARDENCOMPNAME=" + c.name), 1) << c.name;
    // The hypervisor's own value, whatever a bundle sets.
    EXPECT_EQ(holds(entries, "WARDENACTIVE=1"), 1) << c.name;
    EXPECT_EQ(holds(entries, "WARDENACTIVE="), 1) << c.name;
  }
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

TEST_F(NodeLife, ASlaveNodeRunsInactiveUnderItsSlaveNodeIdUnlessThePlugInSaysOtherwise) {
  node_.add_bundle("auto", bundle_text("auto", WARDEN_TEST_COMPONENT, {"--name", "auto", "--exit-after", "40"}));
  node_.add_bundle("standby", bundle_text("standby", WARDEN_TEST_COMPONENT,
                                               {"--name", "standby", "--exit-after", "40"}, "slave"));
  ASSERT_TRUE(node_.start({}, {"--type", "SLAVE"})) << "the node did not start";
  const std::string wardens = node_.client({"--listwardens"}).output;
  EXPECT_NE(wardens.find("<hypervisor name=\"store1_slave\" ip=\"127.0.0.1\" port=\"14000\" />"), std::string::npos)
      << wardens;
  EXPECT_EQ(node_.ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED).data, "0");
  const std::string list = node_.client({"--list"}).output;
  EXPECT_NE(list.find("name=\"auto\" exename=\"" + std::string(WARDEN_TEST_COMPONENT) + "\" status=\"0\""),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("name=\"standby\" exename=\"" + std::string(WARDEN_TEST_COMPONENT) + "\" status=\"1\""),
            std::string::npos)
      << list;
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);

  // A loader plug-in that reports active makes the slave active.
  node_.configure("store1", {}, {Group{"Loader", {{"Library", {WARDEN_TEST_LOADER}}}, {}}});
  ASSERT_TRUE(node_.start({}, {"--type", "slave"})) << "the node did not start";
  EXPECT_EQ(node_.ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED).data, "1");
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

TEST_F(NodeLife, StuckComponentsAreKilledTheFirstAfterTheStopWaitALaterOneAfter100ms) {
  // A bundle under a "chronicler" folder stands first in the table; both
  // components ignore TK_CMP_TERM_NOW.
  add_component("chronicler", "chronicler", {"--ignore-term"});
  add_component("stubborn", "stubborn", {"--ignore-term"});
  ASSERT_TRUE(node_.start()) << "the node did not start";
  ASSERT_TRUE(started("chronicler"));
  ASSERT_TRUE(started("stubborn"));

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);

  const std::string log = node_.log();
  const long told = logged_at(log, "sending stop signal to process:chronicler pid: ");
  const long told_later = logged_at(log, "sending stop signal to process:stubborn pid: ");
  const long first = logged_at(log, "timeout reached stopping process:chronicler pid:");
  const long second = logged_at(log, "timeout reached stopping process:stubborn pid:");
  ASSERT_GE(told, 0) << log;
  ASSERT_GE(first, 0) << log;
  ASSERT_GE(second, 0) << log;
  EXPECT_LT(log.find("sending stop signal to process:stubborn pid: "),
            log.find("timeout reached stopping process:chronicler pid:"))
      << "every component is told to stop before the first wait";
  EXPECT_LT(log.find("timeout reached stopping process:chronicler pid:"),
            log.find("timeout reached stopping process:stubborn pid:"))
      << "the first entry is waited for and killed first";
  EXPECT_NE(log.find("process: chronicler pid:"), std::string::npos);
  EXPECT_NE(log.find("process: stubborn pid:"), std::string::npos);
  // The instance lock was held through the waits.
  EXPECT_NE(log.find("Hypervisor lock was held for ["), std::string::npos) << log;
  // By the log's clock: the first is given the whole stop wait (5 s), the
  // later one its 100 ms and not a stop wait of its own. A loaded machine
  // only stretches the polls and the kills, so the lower bounds are exact
  // and the upper ones generous: well past the stop wait for the first,
  // anything short of a second stop wait for the later one.
  EXPECT_GE(between(told, first), 4900) << log;
  EXPECT_LT(between(told_later, first), 5000 + 25000) << log;
  EXPECT_GE(between(first, second), 100) << log;
  EXPECT_LT(between(first, second), 4900) << "the later entry waits 100 ms, not another stop wait\n" << log;
  // Killed components write no exit line.
  EXPECT_EQ(record("chronicler").find("exit "), std::string::npos) << record("chronicler");
  EXPECT_EQ(record("stubborn").find("exit "), std::string::npos) << record("stubborn");
  EXPECT_TRUE(nothing_left());
}

TEST_F(NodeLife, ABusPortFreedWithinTheRetriesLetsTheNodeStart) {
  PortHolder holder(kPort);
  ASSERT_TRUE(holder.held());
  const auto spawned = Clock::now();
  node_.spawn();
  ASSERT_TRUE(node_.log_has("Error binding address: ", std::chrono::seconds(10))) << node_.log();
  // Released about two seconds after the start, while attempts remain.
  std::this_thread::sleep_until(spawned + std::chrono::seconds(2));
  holder.release();
  EXPECT_TRUE(eventually([&] { return node_.client({"--list"}).status == 0; }, std::chrono::seconds(15)))
      << node_.log();
  EXPECT_TRUE(node_.log_has("hypervisor service running on address: 127.0.0.1 port: 14000",
                            std::chrono::seconds(5)));
  EXPECT_EQ(node_.log().find("Error initializing switchyard"), std::string::npos);
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

TEST_F(NodeLife, ABusPortHeldThroughoutEndsTheNodeWithTheBindStatusAfterTenAttempts) {
  PortHolder holder(kPort);
  ASSERT_TRUE(holder.held());
  add_component("comp", "comp");
  const auto spawned = Clock::now();
  node_.spawn();
  EXPECT_EQ(node_.wait_exit(std::chrono::seconds(40)), exit_code(SE_APR_BIND));
  // Ten attempts one second apart.
  EXPECT_GE(Clock::now() - spawned, std::chrono::milliseconds(8500));
  const std::string log = node_.log();
  EXPECT_EQ(count_of(log, "Error binding address: "), 10U) << log;
  EXPECT_NE(log.find("Error initializing switchyard: 100024"), std::string::npos) << log;
  EXPECT_NE(node_.output().find("warden --service finished with code: 100024"), std::string::npos);
  EXPECT_EQ(record("comp"), "") << "no component was started";
  EXPECT_TRUE(nothing_left());
}

TEST_F(NodeLife, EachFailedStartUpStepEndsWithItsStatusAndLeavesNothingRunning) {
  const std::string notalib = node_.scratch().write("notalib.so", "not a shared object");
  const std::string loaderlog = node_.scratch().path() + "/loader.log";
  struct Case {
    const char* name;
    std::string config;  // loader.cfg; empty: none at all
    std::vector<std::pair<std::string, std::string>> env;
    int status;  // -1: the status the log names
    std::string message;
  };
  auto with_loader = [](const std::string& library) {
    return quenzo_test::node_config("store1", "127.0.0.1", kPort, {},
                                    {Group{"Loader", {{"Library", {library}}}, {}}});
  };
  const std::vector<Case> cases = {
      {"no configuration", "", {}, -1, "Error loading configuration: "},
      {"no node id",
       quenzo_test::config_text({Group{"Identification", {{"IP", {"127.0.0.1"}}}, {}}}),
       {},
       6002,
       "Configuration error, 'Identification.NodeId' not defined"},
      {"plug-in not found", with_loader("/nonexistent/libmissing.so"), {}, 2, "error finding /nonexistent/"},
      {"plug-in not loadable", with_loader(notalib), {}, 17, "error loading " + notalib + " library. rc: "},
      {"plug-in without ldr_ioctl", with_loader(WARDEN_TEST_LOADER_NOIOCTL), {}, 18,
       "error getting address from ldr_ioctl function"},
      {"duplicate check on the loopback address",
       quenzo_test::node_config("store1", "127.0.0.1", kPort, {{"CheckDupNodes", {"true"}}}),
       {},
       SE_BADPARAM,
       "Invalid configuration 'Identification.CheckDupNodes' while using localhost as bind address."},
      {"plug-in refusing", with_loader(WARDEN_TEST_LOADER),
       {{"WARDEN_TEST_LOADER_STATUS", "5"}, {"WARDEN_TEST_LOADER_LOG", loaderlog}}, 5,
       "Error loading configuration: 5"},
  };
  add_component("comp", "comp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = node_.datadir() + "/bundles/loader.cfg";
    std::error_code ignored;
    std::filesystem::remove(cfg, ignored);
    if (!c.config.empty()) node_.scratch().write("data/bundles/loader.cfg", c.config);
    node_.spawn(c.env);
    const int status = node_.wait_exit();
    const std::string out = node_.output();
    if (c.status >= 0) {
      EXPECT_EQ(status, exit_code(c.status)) << out;
      EXPECT_NE(out.find("warden --service finished with code: " + std::to_string(c.status) + "\n"),
                std::string::npos)
          << out;
    } else {
      EXPECT_NE(status, 0) << out;
    }
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("# Hypervisor has been terminated #"), std::string::npos) << out;
    EXPECT_EQ(record("comp"), "") << "no component was started";
  }
  // The refusing plug-in had its handle: it is finalised at shut-down.
  EXPECT_NE(node_.scratch().read("loader.log").find("finalize"), std::string::npos)
      << node_.scratch().read("loader.log");
  EXPECT_TRUE(nothing_left());
}

TEST_F(NodeLife, ADependencyCycleEndsWith1001AndLeavesNoComponentRunning) {
  add_component("one", "one", {"--service", "A:T", "--depend", "B"});
  add_component("two", "two", {"--service", "B:T", "--depend", "A"});
  node_.spawn();
  EXPECT_EQ(node_.wait_exit(), exit_code(SE_CYCLIC));
  const std::string log = node_.log();
  EXPECT_NE(log.find("Error checking and sorting: 1001"), std::string::npos) << log;
  for (const char* name : {"one", "two"}) {
    EXPECT_NE(log.find(std::string("sending stop signal to process:") + name + " pid: "), std::string::npos) << log;
  }
  EXPECT_NE(node_.output().find("warden --service finished with code: 1001"), std::string::npos);
  EXPECT_TRUE(nothing_left());
}

// A listener of the test's own on the bus: it holds the first event it
// gets until released, and acknowledges everything.
class HoldingListener {
 public:
  explicit HoldingListener(int port) {
    MB_Service* own = MB_CreateService("127.0.0.1", port, nullptr, __FILE__, __LINE__);
    int status = 0;
    context_ = MB_Initialize(own, "Holder", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    if (!context_) return;
    worker_ = std::thread([this] {
      while (MB_Message* m = MB_GetMessage(context_, 0, 0, __FILE__, __LINE__)) {
        if (received_++ == 0) {
          holding_ = true;
          const auto until = Clock::now() + std::chrono::seconds(20);
          while (!release_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m->token = TK_SYS_ACK;
        MB_ReplyMessage(context_, m, 0, FM_UNDEFINED, nullptr);
      }
    });
  }
  ~HoldingListener() {
    release_ = true;
    if (context_) MB_Shutdown(context_);
    if (worker_.joinable()) worker_.join();
    if (context_) MB_Finalize(context_);
  }
  HoldingListener(const HoldingListener&) = delete;
  HoldingListener& operator=(const HoldingListener&) = delete;

  bool ready() const { return context_ != nullptr; }
  bool holding() const { return holding_; }
  int received() const { return received_; }
  void release() { release_ = true; }

 private:
  MB_Context* context_ = nullptr;
  std::thread worker_;
  std::atomic<bool> holding_{false};
  std::atomic<bool> release_{false};
  std::atomic<int> received_{0};
};

TEST_F(NodeLife, EventsStillQueuedAtShutDownAreAnsweredNak) {
  constexpr int kListenerPort = 20001;
  HoldingListener listener(kListenerPort);
  ASSERT_TRUE(listener.ready());
  ASSERT_TRUE(node_.start()) << "the node did not start";
  ASSERT_EQ(node_.ask(TK_EVT_SUBSCRIBE, params({"HOLD", "127.0.0.1", std::to_string(kListenerPort)}, true), FM_PARAM).token,
            TK_SYS_ACK);

  // Three synchronous events through one queue: the first is held by the
  // listener, the other two wait in the queue.
  std::vector<std::future<quenzo_test::Answer>> sent;
  for (int i = 0; i < 3; ++i) {
    const std::string event = params({"<e n=\"" + std::to_string(i) + "\"/>", "HOLD", "T", "true", "0", "30", "HQ"}, true);
    sent.push_back(std::async(std::launch::async, [&node = node_, event] {
      return node.ask(TK_EVT_EVENT, event, FM_PARAM, 40'000'000);
    }));
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return listener.holding(); }, std::chrono::seconds(15)));
    }
  }
  // The two later events are queued as soon as the idle message loop has
  // taken them (nothing tells the test when: a second is ample on the
  // loopback); stopping then leaves them in the queue.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(node_.client({"--stop"}).status, 0);

  // The waiting events are answered NAK while the first is still held.
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(sent[i].wait_for(std::chrono::seconds(15)), std::future_status::ready) << "event " << i;
    const quenzo_test::Answer a = sent[i].get();
    EXPECT_TRUE(a.arrived) << "event " << i;
    EXPECT_EQ(a.token, TK_SYS_NAK) << "event " << i;
  }
  EXPECT_EQ(listener.received(), 1);
  listener.release();
  const quenzo_test::Answer first = sent[0].get();
  EXPECT_TRUE(first.arrived);
  EXPECT_EQ(first.token, TK_SYS_ACK);
  EXPECT_EQ(node_.wait_exit(), 0);
}

}  // namespace
