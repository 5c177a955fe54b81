// Process control: component ports, the environment each child receives,
// starting, stopping (with the kill at the deadline), reaping and the local
// service lookup. Runs in a private network namespace: it binds fixed ports
// and starts components that listen on them.
#include "process.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "peers.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

using quenzo_test::LogCapture;
using quenzo_test::ScratchDir;
using warden_test::StateGuard;

// A listening socket on 127.0.0.1 that keeps a port busy while it lives.
class BusyPort {
 public:
  // Failures are kept in bound_ instead of asserted, since a constructor cannot use gtest's ASSERT
  // macros; a test must check bound() before it relies on the port being busy.
  explicit BusyPort(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Being bound is what makes the bind test in getfreeport fail; listening as well is what makes
    // warden_await_listening count the port. The chain stops at the first failing step.
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 && listen(fd_, 1) == 0;
  }
  ~BusyPort() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns its descriptor: a copy would close the same number a second time, perhaps
  // after it had been given to another file.
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Whether a port listens is read from the kernel: a listening socket of
// either address family counts, a connection's own port and a free port do
// not (the wait for those ends at its limit).
TEST(AwaitListening, OnlyListeningSocketsOfEitherFamilyCount) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  BusyPort v4(14400);
  ASSERT_TRUE(v4.bound());
  // The second is only an upper limit: the wait returns at its first look that finds every port
  // listening.
  EXPECT_TRUE(warden_await_listening({14400}, 1'000'000));

  const int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(v6, 0);
  sockaddr_in6 where6{};
  where6.sin6_family = AF_INET6;
  where6.sin6_port = htons(14401);
  where6.sin6_addr = in6addr_loopback;
  const int on = 1;
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Where the IPv6 loopback cannot be bound, this part is left out instead of failing the test.
  if (bind(v6, reinterpret_cast<sockaddr*>(&where6), sizeof where6) == 0 && listen(v6, 1) == 0) {
    // Both ports must turn up in one look: 14400 comes from the IPv4 query and 14401 from the IPv6
    // one, merged into a single set.
    EXPECT_TRUE(warden_await_listening({14400, 14401}, 1'000'000));
  }
  close(v6);

  // A connection to the listener: its local port is no listener.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(14400);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nobody accepts the connection: the kernel completes the handshake and keeps it in the
  // listener's backlog, which is enough to give the client a local port.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  // getsockname delivers the port in network order, the wait takes host order. The port belongs to
  // an established connection, which the search for listening sockets passes over, so the call
  // looks every 5 ms until its 50 ms are used up and returns false.
  EXPECT_FALSE(warden_await_listening({ntohs(local.sin_port)}, 50'000));
  close(client);

  // One listening port of two is not enough: nothing is bound to 14402, so the wait ends at its
  // limit.
  EXPECT_FALSE(warden_await_listening({14400, 14402}, 50'000));
}

// Fixture with a state whose hypervisor port is 14000, so component ports run from 15000 to 24999
// and the first entry of a test gets 15000 unless that port is busy. The helpers start, reap and
// stop take the instance lock themselves, so a test must not hold it when it calls them.
class ProcessControl : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    ASSERT_EQ(warden_set_text(&state_->address, "127.0.0.1"), 0);
    ASSERT_EQ(warden_set_text(&state_->bindaddr, "127.0.0.1"), 0);
    ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1"), 0);
    state_->port = 14000;
  }
  void TearDown() override {
    // Every child started here has ended: stop what still runs (a bounded
    // wait that kills at its deadline and reaps).
    if (!state_.state) return;
    WARDEN_LOCK(state_.state);
    for (ProcessEntry* e : warden_test::table(state_.state)) {
      // With a deadline of now, a child that has already ended is reaped at the first look; one
      // still running gets a single 100 ms pause, then SIGKILL and a blocking wait.
      if (e->status == PROCESS_RUNNING) waitprocess(state_.state, e, apr_time_now());
    }
    WARDEN_UNLOCK(state_.state);
  }

  // Creates an entry and puts it at the end of the table.
  ProcessEntry* add(const std::string& name, const std::string& module, std::vector<std::string> args = {},
                    std::vector<std::string> envs = {}, int32_t initialstate = INITSTATE_AUTOMATIC,
                    int32_t instance = 0) {
    // The vectors only borrow the texts of the parameters. That is enough, because allocprocess
    // stores its own copies before it returns.
    std::vector<const char*> a, v;
    for (const std::string& s : args) a.push_back(s.c_str());
    for (const std::string& s : envs) v.push_back(s.c_str());
    // The file need not exist: allocprocess only cuts the text after its last slash, so an entry
    // "first" gets a BUNDLEDIR ending in "/bundles/first/".
    const std::string location = scratch_.path() + "/bundles/" + name + "/loader.cfg";
    int status = -1;
    // Called without the instance lock, which allocprocess takes itself for the port search.
    ProcessEntry* e = allocprocess(state_.state, module.c_str(), a.data(), static_cast<int32_t>(a.size()),
                                   name.c_str(), location.c_str(), initialstate, POLICY_IGNORE, POLICY_IGNORE,
                                   v.data(), static_cast<int32_t>(v.size()), instance, &status);
    // An ASSERT cannot be used in a function that returns a value, so a failed creation is
    // recorded here and NULL is returned; the tests check the pointer before using it.
    EXPECT_EQ(status, 0);
    if (e) ll_insert(&state_->processes, nullptr, e);
    return e;
  }

  // Hands the status back instead of asserting it, so a test can also expect a start to fail.
  int start(ProcessEntry* e) {
    WARDEN_LOCK(state_.state);
    const int rc = startprocess(state_.state, e);
    WARDEN_UNLOCK(state_.state);
    return rc;
  }
  // Waits (at most 10 s) for a child that ends by itself.
  void reap(ProcessEntry* e) {
    WARDEN_LOCK(state_.state);
    // The deadline is an absolute time. A child still running after it is killed, which a test
    // then sees as exitwhy APR_PROC_SIGNAL instead of a normal exit.
    waitprocess(state_.state, e, apr_time_now() + apr_time_from_sec(10));
    WARDEN_UNLOCK(state_.state);
  }
  void stop(ProcessEntry* e) {
    WARDEN_LOCK(state_.state);
    stopprocess(state_.state, e);
    WARDEN_UNLOCK(state_.state);
  }
  // Waits (bounded) until the mark file holds the line.
  bool wait_mark(const std::string& file, const std::string& line) {
    // 200 looks 50 ms apart make about ten seconds at most.
    for (int i = 0; i < 200; ++i) {
      // The line end is part of the search, so a half-written line does not count and "start 1" is
      // not found in "start 10".
      if (scratch_.read(file).find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ends the component's start handshake the way the hypervisor does
  // (bounded: the component may not listen yet).
  bool send_start(ProcessEntry* e) {
    // One service record serves all attempts and is released once, after the loop.
    MB_Service* service = MB_CreateService(e->address, e->port, e->name, __FILE__, __LINE__);
    const char fresh[] = "FRESH_STARTUP";
    bool acknowledged = false;
    for (int attempt = 0; attempt < 100 && !acknowledged; ++attempt) {
      int status = 0;
      // sizeof counts the closing NUL too, so 14 bytes are sent for the 13 characters.
      MB_Message* reply = MB_SendMessage(nullptr, service, sizeof(fresh), TK_CMP_START, FM_PARAM, fresh, 1000000,
                                         &status, __FILE__, __LINE__);
      // No reply and a reply with another token both count as not acknowledged and lead to another
      // attempt after 100 ms.
      acknowledged = reply && reply->token == TK_SYS_ACK;
      MB_ReleaseMessage(reply);
      if (!acknowledged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    MB_ReleaseService(service);
    return acknowledged;
  }
  // The NUL-separated environment a child wrote out.
  std::vector<std::string> dumped(const std::string& file) {
    std::vector<std::string> out;
    const std::string text = scratch_.read(file);
    size_t start = 0;
    // For "A=1", NUL, "B=2", NUL the pieces start at 0 and 4; the next start is 8, the size of the
    // text, so the loop ends without an empty last piece. A text that ends without a NUL still
    // yields its last piece, through the break.
    while (start < text.size()) {
      const size_t nul = text.find('\0', start);
      out.push_back(text.substr(start, nul - start));
      if (nul == std::string::npos) break;
      start = nul + 1;
    }
    return out;
  }

  // Declared before the state, so the directory is destroyed after it.
  ScratchDir scratch_;
  StateGuard state_;
};

TEST_F(ProcessControl, PortsCountUpAndSkipBusyOnesForGood) {
  // The second candidate, 15000 + 1, is taken. The port counter rises with every candidate tried,
  // bound or not, so b moves on to 15002 and c continues at 15003 without trying 15001 again.
  BusyPort busy(15001);
  ASSERT_TRUE(busy.bound());
  ProcessEntry* a = add("a", "/bin/sh");
  ProcessEntry* b = add("b", "/bin/sh");
  ProcessEntry* c = add("c", "/bin/sh");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->port, 15000);
  EXPECT_EQ(b->port, 15002);
  EXPECT_EQ(c->port, 15003);
  EXPECT_EQ(a->creation, 0);
  // The creation number rises only when a port was found, so the skipped candidate leaves no gap
  // in it.
  EXPECT_EQ(b->creation, 1);
  EXPECT_EQ(c->creation, 2);
}

TEST_F(ProcessControl, NoPortLeftInTheRangeFailsTheCreation) {
  // Only the last candidate of the range is left, and it is busy.
  state_->portcounter = 9999;
  // 15000 + 9999 is 24999, the end of the range. Its bind fails, the counter becomes 10000, and
  // the next candidate, 25000, lies past the range but below 65535, so the message about taken
  // ports is logged and not the one about 65535.
  BusyPort busy(24999);
  ASSERT_TRUE(busy.bound());
  LogCapture log;
  int status = -1;
  // Not through add, which expects status 0.
  ProcessEntry* e = allocprocess(state_.state, "/bin/sh", nullptr, 0, "late", "", INITSTATE_AUTOMATIC,
                                 POLICY_IGNORE, POLICY_IGNORE, nullptr, 0, 0, &status);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, SE_MB_BADPORT);
  EXPECT_TRUE(log.contains("ERROR", "no component port left for process late: every port from 15000 to 24999 is taken"));
}

TEST_F(ProcessControl, EnvironmentInOrderWithOverridesAndNothingOfAnotherEntrysList) {
  // The child's list begins with the hypervisor's variables in their order, so the exact
  // comparison below needs a known starting environment. PATH and DUMPDIR must be set before the
  // entries are created, because allocprocess reads PATH and expands {DUMPDIR} at that time.
  clearenv();
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("HOME", "/home/warden", 1);
  setenv("DUMPDIR", scratch_.path().c_str(), 1);
  state_->fiscal = 1;
  state_->active = 1;
  auto dump = [](const std::string& file) {
    // The shell replaces $$ by its own pid, and its environ file shows the environment it was
    // started with, without what the shell adds later. The exit behind it keeps the shell waiting
    // while cat reads.
    return std::vector<std::string>{"-c", "/bin/cat /proc/$$/environ > {DUMPDIR}/" + file + "; exit 0"};
  };
  ProcessEntry* first = add("first", "/bin/sh", dump("first.env"));
  // Covers each way a bundle's variable can go: PATH and WARDENCOMPNAME replace earlier values in
  // place, CARRY is appended, and WARDENACTIVE=9 is overwritten by the state's own value, which is
  // set once more after the whole list.
  ProcessEntry* setter = add("setter", "/bin/sh", dump("setter.env"),
                             {"PATH=/custom/bin", "CARRY=one", "WARDENCOMPNAME=renamed", "WARDENACTIVE=9"});
  ProcessEntry* later = add("later", "/bin/sh", dump("later.env"), {"OWN=two"}, INITSTATE_AUTOMATIC, 3);
  ASSERT_TRUE(first && setter && later);
  for (ProcessEntry* e : {first, setter, later}) {
    ASSERT_EQ(start(e), 0) << e->name;
    // Reaping before the next start keeps the order first, setter, later, and makes sure each dump
    // is complete before it is read.
    reap(e);
    EXPECT_EQ(e->status, PROCESS_ENDED);
    EXPECT_EQ(e->exitwhy, APR_PROC_EXIT);
    EXPECT_EQ(e->exitcode, 0) << e->name;
  }
  const std::string pid = std::to_string(getpid());
  auto standard = [&](ProcessEntry* e, const std::string& path, const std::string& name,
                      const std::string& instance) {
    const std::string dir = scratch_.path() + "/bundles/" + e->name + "/";
    // PATH stands first because replacing a value keeps its position; the other twelve standard
    // variables follow the three inherited ones, then WARDENACTIVE. That makes 16 texts, and a
    // bundle's new names come behind them.
    return std::vector<std::string>{
        path.empty() ? "PATH=/usr/bin:/bin:" + dir : path,
        "HOME=/home/warden",
        "DUMPDIR=" + scratch_.path(),
        "WARDENIP=127.0.0.1",
        "WARDENPORT=14000",
        "WARDENCOMPPORT=" + std::to_string(e->port),
        "CURNODEID=node1",
        "LOADERCFG=" + dir + "loader.cfg",
        "WARDENPID=" + pid,
        "FISCALMODE=1",
        "BUNDLEDIR=" + dir,
        "WARDENCOMPNAME=" + name,
        "WARDENTYPE=master",
        "INSTNUMBER=" + instance,
        "LD_LIBRARY_PATH=",
        "WARDENACTIVE=1",
    };
  };
  EXPECT_EQ(dumped("first.env"), standard(first, "", "first", ""));
  std::vector<std::string> expected = standard(setter, "PATH=/custom/bin", "renamed", "");
  expected.push_back("CARRY=one");
  EXPECT_EQ(dumped("setter.env"), expected);
  expected = standard(later, "", "later", "3");
  expected.push_back("OWN=two");
  EXPECT_EQ(dumped("later.env"), expected) << "a variable of the setter's list reached a later component";
  // The setter started again sees its own list once more.
  ASSERT_EQ(start(setter), 0);
  // The restart builds the environment anew from the entry's list, and the shell's redirection
  // empties the dump file first, so only the second start is compared.
  reap(setter);
  expected = standard(setter, "PATH=/custom/bin", "renamed", "");
  expected.push_back("CARRY=one");
  EXPECT_EQ(dumped("setter.env"), expected);
  // The hypervisor's own environment never changed.
  EXPECT_EQ(std::getenv("CARRY"), nullptr);
  EXPECT_EQ(std::getenv("WARDENACTIVE"), nullptr);
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
}

TEST_F(ProcessControl, InstanceNumberOfAPlainEntryComesFromTheHypervisor) {
  // Set before the creation, which copies it into the entry when the instance is 0; an instance
  // other than 0 would win over it.
  setenv("INSTNUMBER", "7", 1);
  ProcessEntry* e = add("plain", "/bin/sh");
  ASSERT_NE(e, nullptr);
  bool found = false;
  for (char** v = e->env; *v; ++v) found = found || std::string(*v) == "INSTNUMBER=7";
  EXPECT_TRUE(found);
}

TEST_F(ProcessControl, StartFailureKeepsStatusNew) {
  // Capturing starts before add, since the warning about the path is logged while the entry is
  // created. The creation still succeeds and keeps the given text as the path; only the start
  // fails.
  LogCapture log;
  ProcessEntry* e = add("ghost", "/nonexistent/program");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(start(e), SE_APR_PROCCREATE);
  EXPECT_EQ(e->status, PROCESS_NEW);
  // The status turns to running and the count rises only after the spawn has succeeded.
  EXPECT_EQ(e->restartcount, 0);
  EXPECT_TRUE(log.contains("WARN", "coult not find path of executable '/nonexistent/program'"));
}

TEST_F(ProcessControl, StartCountsAndResetsTheHandshake) {
  LogCapture log;
  ProcessEntry* e = add("short", "/bin/sh", {"-c", "exit 3"});
  ASSERT_NE(e, nullptr);
  // A service and flags left as if from an earlier run; the start must drop them, or the old
  // handshake would count for the new process.
  addservice(&e->services, "T", "OLD", "127.0.0.1", e->port);
  e->started = e->servicesknown = e->dependsknown = e->killed = 1;
  ASSERT_EQ(start(e), 0);
  EXPECT_EQ(e->status, PROCESS_RUNNING);
  // The first start counts too, so this is the number of starts, not of repeats.
  EXPECT_EQ(e->restartcount, 1);
  EXPECT_EQ(e->services, nullptr);
  EXPECT_EQ(e->started + e->servicesknown + e->dependsknown + e->killed, 0);
  EXPECT_TRUE(log.contains("INFO", "process short pid (" + std::to_string(e->proc.pid) + ") port (15000) created"));
  reap(e);
  EXPECT_EQ(e->exitcode, 3);
  // The port is chosen in allocprocess alone; startprocess does not touch it.
  const uint16_t port = e->port;
  ASSERT_EQ(start(e), 0);
  EXPECT_EQ(e->restartcount, 2);
  EXPECT_EQ(e->port, port) << "an entry keeps its port across restarts";
  reap(e);
}

TEST_F(ProcessControl, ComponentThatIgnoresTheStopIsKilledAtTheDeadline) {
  const std::string record = scratch_.path() + "/stubborn.rec";
  ProcessEntry* e = add("stubborn", WARDEN_TEST_COMPONENT,
                        {"--name", "stubborn", "--ignore-term", "--exit-after", "60", "--record", record});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(start(e), 0);
  // The component must be listening and past its start before the stop is sent, or the test would
  // not show that it received the message and ignored it.
  ASSERT_TRUE(send_start(e));
  ASSERT_TRUE(wait_mark("stubborn.rec", "start 1"));
  state_->stopwait = 1000000;  // one second instead of five
  LogCapture log;
  const auto before = std::chrono::steady_clock::now();
  stop(e);
  const auto took = std::chrono::steady_clock::now() - before;
  // The kill cannot come before the deadline of one second; the 100 ms of slack allow for the
  // deadline being measured on another clock than the test's.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_TRUE(wait_mark("stubborn.rec", "TK_CMP_TERM_NOW 0")) << "it received TK_CMP_TERM_NOW";
  // waitprocess leaves the pid in the entry after reaping, so it can still be compared with the
  // log.
  const std::string pid = std::to_string(e->proc.pid);
  EXPECT_TRUE(log.contains("INFO", "sending stop signal to process:stubborn pid: " + pid));
  EXPECT_TRUE(log.contains("INFO", "timeout reached stopping process:stubborn pid:" + pid +
                                  " - hypervisor will terminate it"));
  EXPECT_TRUE(log.contains("INFO", "process: stubborn pid:" + pid + " kill signal sent"));
  EXPECT_TRUE(log.contains("INFO", "process:stubborn pid: " + pid + " sucessfully closed"));
  EXPECT_EQ(e->status, PROCESS_ENDED);
  EXPECT_EQ(e->exitwhy, APR_PROC_SIGNAL);
  // For a child ended by a signal, APR reports the signal's number as the exit code.
  EXPECT_EQ(e->exitcode, SIGKILL);
  EXPECT_EQ(e->port, 15000);
  EXPECT_EQ(scratch_.read("stubborn.rec").find("exit "), std::string::npos) << "killed, not ended";
}

TEST_F(ProcessControl, ComponentThatObeysEndsBeforeTheDeadline) {
  const std::string record = scratch_.path() + "/polite.rec";
  ProcessEntry* e = add("polite", WARDEN_TEST_COMPONENT, {"--name", "polite", "--exit-after", "60", "--record", record});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(start(e), 0);
  ASSERT_TRUE(send_start(e));
  ASSERT_TRUE(wait_mark("polite.rec", "start 1"));
  LogCapture log;
  stop(e);
  EXPECT_EQ(e->status, PROCESS_ENDED);
  EXPECT_EQ(e->exitwhy, APR_PROC_EXIT);
  EXPECT_EQ(e->exitcode, 0);
  // The process ended by itself within the stop wait, so the wait left its loop before the kill.
  EXPECT_EQ(log.count("kill signal sent"), 0u);
  EXPECT_TRUE(log.contains("INFO", "sucessfully closed"));
  EXPECT_TRUE(wait_mark("polite.rec", "exit 0 stop"));
}

TEST_F(ProcessControl, StoppingAnEntryThatNeverRanReturnsAtOnce) {
  ProcessEntry* e = add("idle", "/bin/sh");
  ASSERT_NE(e, nullptr);
  LogCapture log;
  const auto before = std::chrono::steady_clock::now();
  // The entry's pid is 0, which the system calls for waiting and killing take as a whole process
  // group. Because the status is not running, no message is sent and the wait loop is skipped, yet
  // the status still becomes PROCESS_ENDED.
  stop(e);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_TRUE(log.contains("INFO", "skipping stop signal to process:idle pid: 0 because it is not running"));
  EXPECT_TRUE(log.contains("INFO", "process:idle pid: 0 sucessfully closed"));
  EXPECT_EQ(e->status, PROCESS_ENDED);
}

TEST_F(ProcessControl, WaitingForgetsTheEntrysEventListeners) {
  ProcessEntry* e = add("listener", "/bin/sh", {"-c", "exit 0"});
  ASSERT_NE(e, nullptr);
  auto* subscription = static_cast<EventSubscription*>(sys_calloc(sizeof(EventSubscription)));
  subscription->subject = sys_strdup("ORDER_MODIFIED", nullptr, __FILE__, __LINE__);
  // Both listeners have the same address and differ only in the port, so the one that remains
  // shows that the port decides.
  for (int port : {static_cast<int>(e->port), 16000}) {
    auto* listener = static_cast<EventListener*>(sys_calloc(sizeof(EventListener)));
    listener->address = sys_strdup("127.0.0.1", nullptr, __FILE__, __LINE__);
    listener->port = port;
    ll_insert(&subscription->listeners, nullptr, listener);
  }
  // An APR hash keeps the pointer to its key and not a copy, so the subject must live as long as
  // the table's record.
  apr_hash_set(state_->subscriptions, subscription->subject, APR_HASH_KEY_STRING, subscription);
  ASSERT_EQ(start(e), 0);
  reap(e);
  ASSERT_NE(subscription->listeners, nullptr);
  // Exactly one listener is left, and the subscription itself stays in use for it.
  EXPECT_EQ(subscription->listeners->links.next, nullptr);
  EXPECT_EQ(subscription->listeners->port, 16000);
}

TEST_F(ProcessControl, CheckServiceFindsRunningOrOnDemandProviders) {
  ProcessEntry* automatic = add("auto", "/bin/sh");
  ProcessEntry* manual = add("manual", "/bin/sh", {}, {}, INITSTATE_MANUAL);
  ProcessEntry* ondemand = add("ondemand", "/bin/sh", {}, {}, INITSTATE_ONDEMAND);
  ASSERT_TRUE(automatic && manual && ondemand);
  addservice(&automatic->services, "T", "AUTO", "127.0.0.1", automatic->port);
  addservice(&manual->services, "T", "MANUAL", "127.0.0.1", manual->port);
  addservice(&ondemand->services, nullptr, "DEMAND", "127.0.0.1", ondemand->port);
  // AUTO has two providers: the automatic entry, earlier in the table, is expected while it runs,
  // and the on-demand one takes its place only in the active state.
  addservice(&ondemand->services, "T", "AUTO", "127.0.0.1", ondemand->port);
  struct Case {
    int active;
    int32_t auto_status;
    const char* name;
    ProcessEntry* expected;
  };
  // No process is started; the statuses are set by hand. The manual entry stays at PROCESS_NEW
  // throughout and is expected only in the active state, and "auto" finds nothing because names
  // are compared with regard to case.
  const std::vector<Case> cases = {
      {0, PROCESS_ENDED, "AUTO", nullptr},     {0, PROCESS_RUNNING, "AUTO", automatic},
      {1, PROCESS_ENDED, "AUTO", ondemand},    {1, PROCESS_RUNNING, "AUTO", automatic},
      {0, PROCESS_ENDED, "MANUAL", nullptr},   {1, PROCESS_ENDED, "MANUAL", manual},
      {1, PROCESS_ENDED, "DEMAND", ondemand},  {1, PROCESS_ENDED, "auto", nullptr},
      {1, PROCESS_RUNNING, "NOWHERE", nullptr},
  };
  for (const Case& c : cases) {
    state_->active = c.active;
    automatic->status = c.auto_status;
    ServiceEntry* service = nullptr;
    WARDEN_LOCK(state_.state);
    ProcessEntry* found = checkservice(state_.state, c.name, &service);
    WARDEN_UNLOCK(state_.state);
    EXPECT_EQ(found, c.expected) << c.name << " active " << c.active << " status " << c.auto_status;
    // The service is read only when a provider was found; otherwise the pointer may still be NULL.
    if (found) {
      EXPECT_STREQ(service->name, c.name);
    }
  }
  // The last case leaves the entry marked as running although it has no process; without this
  // reset TearDown would wait on pid 0.
  automatic->status = PROCESS_NEW;
}

TEST_F(ProcessControl, IdentityIsRewrittenAfterAStateChange) {
  ProcessEntry* e = add("ident", "/bin/sh");
  ASSERT_NE(e, nullptr);
  // The entry was created as master on node1, and its list holds those texts until
  // process_set_identity rewrites them.
  state_->slave = 1;
  ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1_slave"), 0);
  WARDEN_LOCK(state_.state);
  EXPECT_EQ(process_set_identity(state_.state, e), 0);
  WARDEN_UNLOCK(state_.state);
  std::vector<std::string> env;
  for (char** v = e->env; *v; ++v) env.emplace_back(*v);
  // The texts are replaced in their slots, so they keep the positions allocprocess gave them: 3
  // and 9, counted from 0, among the thirteen standard variables.
  EXPECT_EQ(env[3], "CURNODEID=node1_slave");
  EXPECT_EQ(env[9], "WARDENTYPE=slave");
}

}  // namespace
