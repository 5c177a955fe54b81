// The start and stop rules and the monitor pass, driven directly against
// the process table with real child processes. A component's bus port is
// either the real test component's own or a fake component (the fake
// hypervisor's context) that answers the handshake, while a plain program
// stands for its process. Runs in a private network namespace: entries
// get fixed component ports. Every child is ended by its pid and reaped.
#include "monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "multicast.h"
#include "startorder.h"
#include "support/fake_hypervisor.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

using quenzo_test::FakeHypervisor;
using quenzo_test::LogCapture;
using quenzo_test::Reply;
using quenzo_test::Request;
using quenzo_test::ScratchDir;
using warden_test::StateGuard;

// Both rules are checked as one table over the same four hypervisor states, so a change to either
// rule shows up per initial state. The expected values are plain 0 or 1, while the functions
// promise no more than zero or non-zero, hence the comparisons against 0 on both sides.
TEST(StartRule, ByInitialStateActiveAndSlaveFlags) {
  struct Case {
    int32_t initialstate;
    // may run / must stop for: active master, active slave, inactive master,
    // inactive slave
    int run[4];
    int stop[4];
  };
  const std::vector<Case> cases = {
      {INITSTATE_DISABLED, {0, 0, 0, 0}, {0, 0, 0, 0}},  {INITSTATE_MANUAL, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {INITSTATE_AUTOMATIC, {1, 1, 0, 0}, {0, 0, 1, 1}}, {INITSTATE_MASTER, {1, 0, 0, 0}, {0, 0, 1, 1}},
      {INITSTATE_SLAVE, {0, 0, 1, 1}, {1, 1, 0, 0}},     {INITSTATE_ALWAYS, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {INITSTATE_ONDEMAND, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  StateGuard state;
  ProcessEntry entry{};
  for (const Case& c : cases) {
    entry.initialstate = c.initialstate;
    for (int i = 0; i < 4; ++i) {
      // The index encodes the column order: the first two columns are active, the odd ones slave.
      // For i = 2 this gives active 0 and slave 0, the inactive master, where an automatic entry
      // has run 0 and stop 1.
      state->active = i < 2 ? 1 : 0;
      state->slave = i % 2;
      EXPECT_EQ(warden_may_run(state.state, &entry) != 0, c.run[i] != 0) << c.initialstate << " case " << i;
      EXPECT_EQ(warden_must_stop(state.state, &entry) != 0, c.stop[i] != 0) << c.initialstate << " case " << i;
    }
  }
}

// Fixture for the pass tests. Entries from add() run a real child process but may carry the fake
// component's port, so process handling is real while the handshake is scripted. Tests call
// monitor_pass themselves, which keeps passes from overlapping; the one test that starts the
// monitor thread makes no passes of its own.
class Monitor : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    ASSERT_EQ(warden_set_text(&state_->address, "127.0.0.1"), 0);
    ASSERT_EQ(warden_set_text(&state_->bindaddr, "127.0.0.1"), 0);
    ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1"), 0);
    state_->port = 14000;
    state_->active = 1;
    state_->stopwait = 1000000;
    // The heartbeat time is worked out here from the frequency in force now. A test that changes
    // hbfreq afterwards has to set nextheartbeat itself.
    monitor_init(state_.state, &monitor_);
    // The fake component answers the whole handshake.
    fake_.script([](const Request& r) -> std::optional<Reply> {
      // This answer gives an entry a service named SVC, which later tests look for. The refusal of
      // the dependency question below still counts as an answer, so an entry without dependencies
      // can go on to its start request.
      if (r.token == TK_CMP_GETSERVICES) return Reply{TK_SYS_ACK, FM_PARAM, "SVC:TYPE"};
      if (r.token == TK_CMP_GETDEPENDS) return Reply{TK_SYS_NAK, 0, {}};
      if (r.token == TK_CMP_START) return Reply{TK_SYS_ACK, 0, {}};
      return std::nullopt;
    });
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed or skipped, so the state is checked before
    // it is used.
    if (!state_.state) return;
    WARDEN_LOCK(state_.state);
    for (ProcessEntry* e : warden_test::table(state_.state)) {
      // Entries that a test left running are dealt with here, so that their children do not
      // outlive the test. Ended entries are passed over.
      if (e->status == PROCESS_RUNNING) waitprocess(state_.state, e, apr_time_now());
    }
    WARDEN_UNLOCK(state_.state);
  }

  // Builds an entry and appends it to the process table, so table order is the order of the calls.
  // The table is changed without the instance lock, which means add() has to come before
  // monitor_start. The entry is not started here.
  ProcessEntry* add(const std::string& name, const std::string& module, std::vector<std::string> args,
                    int32_t initialstate, int32_t onabnormal, bool fake_port = true) {
    std::vector<const char*> a;
    for (const std::string& s : args) a.push_back(s.c_str());
    int status = -1;
    const std::string location = scratch_.path() + "/bundles/" + name + "/loader.cfg";
    ProcessEntry* e = allocprocess(state_.state, module.c_str(), a.data(), static_cast<int32_t>(a.size()), name.c_str(),
                                   location.c_str(), initialstate, onabnormal, POLICY_IGNORE, nullptr, 0, 0, &status);
    // A fatal assertion needs a function returning void, so this one records the failure and
    // returns null; callers have to check the pointer.
    EXPECT_EQ(status, 0);
    if (!e) return nullptr;
    // Entries with the fake port all share it, so the request counts of fake_ are totals over
    // those entries, not per entry. With fake_port false the entry keeps its own port for a real
    // component to listen on.
    if (fake_port) e->port = static_cast<uint16_t>(fake_.port());
    ll_insert(&state_->processes, nullptr, e);
    return e;
  }
  // A process that lives until it is ended (bounded to 60 s).
  ProcessEntry* sleeper(const std::string& name, int32_t initialstate, int32_t onabnormal) {
    return add(name, "/bin/sleep", {"60"}, initialstate, onabnormal);
  }
  // Launches the process under the instance lock but does not carry out the handshake: started
  // stays 0 until a later pass has asked the component.
  int start(ProcessEntry* e) {
    WARDEN_LOCK(state_.state);
    const int rc = startprocess(state_.state, e);
    WARDEN_UNLOCK(state_.state);
    return rc;
  }
  // Kills the entry's process by its pid; the monitor reaps it.
  void kill_it(ProcessEntry* e) { ASSERT_EQ(::kill(static_cast<pid_t>(e->proc.pid), SIGKILL), 0); }
  // Runs passes until the condition holds (at most `passes`).
  template <typename Fn>
  bool passes_until(Fn done, int passes = 50) {
    // Passes follow each other after 50 ms rather than the thread's 3 seconds, so the default 50
    // rounds sleep for at most 2.5 s plus the time of the passes. The condition is tested after
    // each pass and reads entries without the lock, which is fine while no monitor thread runs.
    for (int i = 0; i < passes; ++i) {
      monitor_pass(state_.state, &monitor_);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Members are destroyed in reverse order: the fake component goes first, then the state with its
  // entries, and the scratch directory last.
  ScratchDir scratch_;
  StateGuard state_;
  MonitorState monitor_{};
  FakeHypervisor fake_;
};

TEST_F(Monitor, StartBundlesStartsWhatTheRuleAllows) {
  ProcessEntry* automatic = sleeper("auto", INITSTATE_AUTOMATIC, POLICY_IGNORE);
  ProcessEntry* manual = sleeper("manual", INITSTATE_MANUAL, POLICY_IGNORE);
  ProcessEntry* slave = sleeper("slave", INITSTATE_SLAVE, POLICY_IGNORE);
  ProcessEntry* always = sleeper("always", INITSTATE_ALWAYS, POLICY_IGNORE);
  // The program does not exist, so its start fails. With the ignore policy the entry stays new and
  // startbundles still returns 0; the abort policy would end the test process as well.
  ProcessEntry* broken = add("broken", "/nonexistent/program", {}, INITSTATE_AUTOMATIC, POLICY_IGNORE);
  ASSERT_TRUE(automatic && manual && slave && always && broken);
  LogCapture log;
  EXPECT_EQ(startbundles(state_.state), 0);
  EXPECT_EQ(automatic->status, PROCESS_RUNNING);
  EXPECT_EQ(manual->status, PROCESS_NEW);
  EXPECT_EQ(slave->status, PROCESS_NEW);
  EXPECT_EQ(always->status, PROCESS_RUNNING);
  EXPECT_EQ(broken->status, PROCESS_NEW);
  EXPECT_TRUE(log.contains("ERROR",
                      "Error starting process broken (startprocess rc "
                      "100015) - onloadfailure == 0"));
}

TEST_F(Monitor, KilledComponentWithRestartPolicyIsBackWithItsCountRaised) {
  // The audit listener subscribes before the first start, yet the first event checked below is the
  // end of the process. That also pins down that the plain first start published nothing.
  FakeHypervisor audit;
  ASSERT_EQ(evt_subscription(state_.state, state_->sublock, state_->subscriptions, 1, "WARDENAUDIT", "127.0.0.1",
                             audit.port(), 0),
            0);
  ProcessEntry* e = sleeper("phoenix", INITSTATE_AUTOMATIC, POLICY_RESTART);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(start(e), 0);
  ASSERT_TRUE(passes_until([&] { return e->started != 0; }));
  // The payload is 13 characters plus the terminating NUL. The explicit length 14 keeps that NUL
  // in the expected string; a plain literal would be one byte short and not match.
  EXPECT_EQ(fake_.requests(TK_CMP_START)[0].payload, std::string("FRESH_STARTUP", 14));
  // The restart overwrites the pid in the entry, so the old one is kept for the log lines about
  // the ended process.
  const int first = static_cast<int>(e->proc.pid);
  LogCapture log;
  kill_it(e);
  // started is already set from the first run, so the count has to be part of the condition. The
  // first start counts as 1 and the restart makes it 2.
  ASSERT_TRUE(passes_until([&] { return e->restartcount == 2 && e->started != 0; }));
  EXPECT_EQ(e->status, PROCESS_RUNNING);
  EXPECT_NE(static_cast<int>(e->proc.pid), first);
  // The child was killed by a signal, and the logged code is the signal number: SIGKILL is 9.
  EXPECT_TRUE(log.contains("INFO", "Process name: phoenix (pid: " + std::to_string(first) + ") exited with code: 9"));
  EXPECT_TRUE(log.contains("INFO", "process name: phoenix pid: " + std::to_string(first) +
                                  " status: 2 exit code: 9 not running - hypervisor will restart it"));
  EXPECT_TRUE(log.contains("INFO", "success restarting process name: phoenix pid: " + std::to_string(e->proc.pid)));
  const std::vector<Request> starts = fake_.requests(TK_CMP_START);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].payload, "") << "a restart is no fresh start";
  // Two requests of each kind for two starts: a restarted component goes through the whole
  // handshake again and its earlier answers are not reused.
  EXPECT_EQ(fake_.count(TK_CMP_GETSERVICES), 2u);
  EXPECT_EQ(fake_.count(TK_CMP_GETDEPENDS), 2u);
  // The end and the restart were both published.
  ASSERT_TRUE(audit.wait_for(TK_EVT_EVENT, 2));
  const std::vector<Request> events = audit.requests(TK_EVT_EVENT);
  EXPECT_NE(events[0].texts()[0].find("componentName=\"phoenix\""), std::string::npos);
  EXPECT_NE(events[0].texts()[0].find("status=\"2\""), std::string::npos);
  EXPECT_NE(events[1].texts()[0].find("status=\"1\""), std::string::npos);
  EXPECT_NE(events[1].texts()[0].find("restartCount=\"2\""), std::string::npos);
}

// Three separate reasons against a restart: the killed flag overrides the restart policy, the
// ignore policy asks for none, and a manual entry is not allowed by the start rule even though its
// policy is restart.
TEST_F(Monitor, KilledFlagAndIgnorePolicyKeepAComponentDown) {
  ProcessEntry* killed = sleeper("killed", INITSTATE_AUTOMATIC, POLICY_RESTART);
  ProcessEntry* ignored = sleeper("ignored", INITSTATE_AUTOMATIC, POLICY_IGNORE);
  ProcessEntry* manual = sleeper("manual", INITSTATE_MANUAL, POLICY_RESTART);
  ASSERT_TRUE(killed && ignored && manual);
  for (ProcessEntry* e : {killed, ignored, manual}) ASSERT_EQ(start(e), 0);
  // Set before the process dies, so that the pass that notices the end already sees the flag.
  killed->killed = 1;  // as TK_WARDEN_COMPKILL leaves it
  for (ProcessEntry* e : {killed, ignored, manual}) kill_it(e);
  ASSERT_TRUE(passes_until([&] {
    return killed->status == PROCESS_ENDED && ignored->status == PROCESS_ENDED && manual->status == PROCESS_ENDED;
  }));
  // The wait above stops as soon as all three have ended. Two further passes give a wrong restart
  // the chance to happen; a count still at 1 shows that none did.
  for (int i = 0; i < 2; ++i) monitor_pass(state_.state, &monitor_);
  for (ProcessEntry* e : {killed, ignored, manual}) {
    EXPECT_EQ(e->status, PROCESS_ENDED) << e->name;
    EXPECT_EQ(e->restartcount, 1) << e->name;
  }
}

// An entry that has never run has no ended process to react to, so this covers the pass applying
// the start rule to new entries. Their first start leaves the count at 1 and is not counted as a
// restart.
TEST_F(Monitor, AutomaticEntryThatNeverRanStartsOnceItMayRun) {
  ProcessEntry* e = sleeper("late", INITSTATE_AUTOMATIC, POLICY_RESTART);
  ASSERT_NE(e, nullptr);
  state_->active = 0;
  monitor_pass(state_.state, &monitor_);
  EXPECT_EQ(e->status, PROCESS_NEW);
  state_->active = 1;
  ASSERT_TRUE(passes_until([&] { return e->started != 0; }));
  EXPECT_EQ(e->restartcount, 1);
}

TEST_F(Monitor, StopRuleStopsASlaveComponentOnAnActiveHypervisor) {
  ProcessEntry* e = sleeper("follower", INITSTATE_SLAVE, POLICY_RESTART);
  ASSERT_NE(e, nullptr);
  // The slave entry is started while the hypervisor is inactive, where it may run. Switching to
  // active then makes the stop rule apply to a running process.
  state_->active = 0;
  ASSERT_EQ(start(e), 0);
  state_->active = 1;
  LogCapture log;
  // A single pass has to be enough: it both signals the process and sees it end, since the status
  // is checked right after it. The second pass shows that the restart policy does not bring the
  // entry back against the start rule.
  monitor_pass(state_.state, &monitor_);
  EXPECT_EQ(e->status, PROCESS_ENDED);
  EXPECT_TRUE(log.contains("INFO", "sending stop signal to process:follower"));
  monitor_pass(state_.state, &monitor_);
  EXPECT_EQ(e->status, PROCESS_ENDED) << "a slave entry may not run on an active hypervisor";
  EXPECT_EQ(e->restartcount, 1);
}

// Records what the monitor multicasts.
struct Announced {
  std::vector<std::pair<int, std::string>> items;
  // The announcer is a plain function pointer without a user argument, so the recorder finds its
  // object through the static pointer. Names are copied because the object announced may be a
  // temporary, as in announce_local. Types other than service and subscription are recorded with
  // an empty name.
  static void record(WardenState* state, int type, const void* what) {
    (void)state;
    Announced* self = current;
    std::string name;
    if (type == ANNOUNCE_SERVICE) name = static_cast<const ServiceEntry*>(what)->name;
    if (type == ANNOUNCE_SUBSCRIPTION) name = static_cast<const EventSubscription*>(what)->subject;
    self->items.emplace_back(type, name);
  }
  static Announced* current;
};
Announced* Announced::current = nullptr;

TEST_F(Monitor, NoticesAnnouncementsAndHeartbeatAfterTheLockIsReleased) {
  Announced announced;
  Announced::current = &announced;
  state_->announcer = &Announced::record;
  state_->announcefreq = 10;
  state_->hbfreq = 1;
  // SetUp had already scheduled the heartbeat with the earlier frequency. Zero lies in the past,
  // so the next pass finds it due.
  monitor_.nextheartbeat = 0;
  ASSERT_EQ(evt_subscription(state_.state, state_->sublock, state_->subscriptions, 1, "NEWS", "127.0.0.1", 20001, 0),
            0);
  ProcessEntry* e = sleeper("reader", INITSTATE_AUTOMATIC, POLICY_IGNORE);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(start(e), 0);
  ASSERT_TRUE(passes_until([&] { return e->started != 0; }));
  // One notice for every started component, then the list is empty.
  auto* notice = static_cast<PendingNotice*>(sys_calloc(sizeof(PendingNotice)));
  // The same layout as make_notice builds: four texts, each with its NUL, the last one supplied by
  // the literal itself, 8 + 5 + 9 + 6 = 28 bytes. The pieces are separate literals because a \0
  // directly followed by digits would be read as a longer octal escape.
  static const char kNotice[] =
      "PEERSVC\0"
      "TYPE\0"
      "10.0.0.9\0"
      "15000";
  const std::string data(kNotice, sizeof(kNotice));
  notice->token = TK_WARDEN_SERVICEONLINE;
  // The notice and its data are separate sys_calloc blocks, as add_notices makes them, because
  // free_notices releases each with sys_free.
  notice->data = static_cast<char*>(sys_calloc(data.size() + 1));
  std::memcpy(notice->data, data.data(), data.size());
  notice->size = static_cast<int32_t>(data.size());
  WARDEN_LOCK(state_.state);
  ll_insert(&state_->notices, nullptr, notice);
  WARDEN_UNLOCK(state_.state);
  monitor_pass(state_.state, &monitor_);
  EXPECT_EQ(state_->notices, nullptr);
  // The notice is sent one way, so the end of the pass does not prove that it has arrived. The
  // wait comes before the request is looked at.
  ASSERT_TRUE(fake_.wait_for(TK_WARDEN_SERVICEONLINE, 1));
  const Request r = fake_.requests(TK_WARDEN_SERVICEONLINE)[0];
  EXPECT_EQ(r.payload, data);
  EXPECT_EQ(r.format, FM_PARAM);
  EXPECT_EQ(r.kind, MB_KIND_ONEWAY);
  // The service and the subject were announced once (the frequency is 10 s).
  size_t services = 0, subjects = 0, heartbeats = 0;
  for (const auto& [type, name] : announced.items) {
    services += type == ANNOUNCE_SERVICE && name == "SVC" ? 1 : 0;
    subjects += type == ANNOUNCE_SUBSCRIPTION && name == "NEWS" ? 1 : 0;
    heartbeats += type == ANNOUNCE_HEARTBEAT ? 1 : 0;
  }
  // Services and subjects must appear exactly once although several passes may have run.
  // Heartbeats are due every second, so their number depends on how long the test took and just a
  // lower bound is checked.
  EXPECT_EQ(services, 1u);
  EXPECT_EQ(subjects, 1u);
  EXPECT_GE(heartbeats, 1u);
  // The hook is removed before the recorder it points to goes out of scope.
  state_->announcer = nullptr;
  Announced::current = nullptr;
}

TEST_F(Monitor, RealComponentGetsFreshStartupOnlyOnItsFirstStart) {
  const std::string record = scratch_.path() + "/comp.rec";
  ProcessEntry* e = add("comp", WARDEN_TEST_COMPONENT,
                        {"--name", "comp", "--service", "COMP:T", "--exit-after", "60", "--record", record},
                        INITSTATE_AUTOMATIC, POLICY_RESTART, false);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(start(e), 0);
  ASSERT_TRUE(passes_until([&] { return e->started != 0; }, 20));
  ASSERT_NE(e->services, nullptr);
  EXPECT_STREQ(e->services->name, "COMP");
  // The component writes its record line once its handshake has returned.
  auto recorded = [&](const std::string& line) {
    // Polls for at most 100 times 50 ms, 5 s, because the component writes the file in its own
    // process and at its own pace.
    for (int i = 0; i < 100; ++i) {
      if (scratch_.read("comp.rec").find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Waiting for the first line before the kill matters: SIGKILL could otherwise end the component
  // before it has written it, and the combined text expected below would never appear.
  ASSERT_TRUE(recorded("start 1\n"));
  kill_it(e);
  ASSERT_TRUE(passes_until([&] { return e->restartcount == 2 && e->started != 0; }, 20));
  EXPECT_TRUE(recorded("start 1\nstart 0\n")) << scratch_.read("comp.rec");
}

// A component started by a request just before a pass (compstart) does not
// listen yet when the pass comes: its first request waits until it does,
// instead of being refused and tried again a second later.
TEST_F(Monitor, AComponentStartedJustBeforeAPassIsAskedOnceItListens) {
  ProcessEntry* e = add("late", WARDEN_TEST_COMPONENT, {"--name", "late", "--service", "LATE:T", "--exit-after", "60"},
                        INITSTATE_MANUAL, POLICY_IGNORE, false);
  ASSERT_NE(e, nullptr);
  LogCapture log;
  ASSERT_EQ(start(e), 0);
  // One pass on purpose, not passes_until: a handshake that needed a second attempt would leave
  // started at 0 here.
  monitor_pass(state_.state, &monitor_);
  EXPECT_EQ(e->started, 1);
  ASSERT_NE(e->services, nullptr);
  EXPECT_STREQ(e->services->name, "LATE");
  EXPECT_FALSE(log.contains("Could not connect")) << log.text();
}

TEST_F(Monitor, StartUpAsksTheRunningComponentsAndNotesTheEndedOnes) {
  ProcessEntry* alive = sleeper("alive", INITSTATE_AUTOMATIC, POLICY_IGNORE);
  ProcessEntry* dead = add("dead", "/bin/sh", {"-c", "exit 4"}, INITSTATE_AUTOMATIC, POLICY_IGNORE);
  ASSERT_TRUE(alive && dead);
  ASSERT_EQ(startbundles(state_.state), 0);
  // The short one ends on its own (bounded wait, without reaping it).
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so startorder_ask_all can still
  // collect its exit code. Without this wait the process might still be running when the
  // components are asked.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(dead->proc.pid), &info, WEXITED | WNOWAIT), 0);
  LogCapture log;
  EXPECT_EQ(startorder_ask_all(state_.state), 0);
  EXPECT_EQ(dead->status, PROCESS_ENDED);
  EXPECT_TRUE(log.contains("ERROR", "Process name: dead (pid: " + std::to_string(dead->proc.pid) + ") exited with code: 4"));
  // Both flags are 1: the refused dependency question counts as known, just like the answered
  // service question.
  EXPECT_EQ(alive->servicesknown + alive->dependsknown, 2);
  ASSERT_NE(alive->services, nullptr);
  EXPECT_STREQ(alive->services->name, "SVC");
  // Both entries share the fake port, so one request in total shows that the ended component was
  // not asked.
  EXPECT_EQ(fake_.count(TK_CMP_GETSERVICES), 1u);
  EXPECT_EQ(checknsort(state_.state), 0);
  EXPECT_EQ(alive->started, 1);
  EXPECT_EQ(fake_.requests(TK_CMP_START)[0].payload, std::string("FRESH_STARTUP", 14));
}

TEST_F(Monitor, ThreadRunsPassesUntilItsStopFlag) {
  ProcessEntry* e = sleeper("watched", INITSTATE_AUTOMATIC, POLICY_IGNORE);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(start(e), 0);
  LogCapture log;
  ASSERT_EQ(monitor_start(state_.state), 0);
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The monitor thread changes the entry under the instance lock, so it is read under the same
    // lock. The lock is given back in each round, or no pass could proceed. The loop allows 5 s,
    // more than one 3-second period.
    WARDEN_LOCK(state_.state);
    started = e->started != 0;
    WARDEN_UNLOCK(state_.state);
  }
  // Called without the instance lock, since it joins a thread that may need that lock to finish
  // its pass. It comes before the checks, so the thread has ended whatever their result and its
  // exit line is in the log.
  monitor_stop(state_.state);
  EXPECT_TRUE(started);
  EXPECT_TRUE(log.contains("INFO", "finalizing process monitor thread"));
  EXPECT_TRUE(log.contains("INFO", "process monitor thread is exiting."));
}

}  // namespace
