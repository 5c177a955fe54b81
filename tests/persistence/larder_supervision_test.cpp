// Agent supervision and the component's own life on a real node: an agent
// killed during a query, an agent that dumps core, a missing agent
// program, larder itself killed (five times), the stop during a slow
// database initialisation, a foreign end of the start-up responder, and
// the stop with requests pending.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "larder_node.h"
#include "support/child.h"
#include "support/eventually.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;
using quenzo_test::eventually;

// A query that keeps an agent busy for a while (rows counted by a
// recursive CTE).
std::string long_query(long rows) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " + std::to_string(rows) +
         ") SELECT count(*) FROM c";
}

// A database whose creation takes seconds: its initialisation script
// writes many rows.
// The initialisation script of slow_database() runs for seconds on a quiet
// machine and well over a minute on a loaded one (4,000,000 rows); a script
// is never cut short, so what follows its end is waited for this long.
constexpr auto kSlowScriptLimit = 180s;

StoreDatabase slow_database() {
  return quenzo_test::store_database("slow", "CREATE TABLE t(x INTEGER, y BLOB);",
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 4000000) "
                       "INSERT INTO t SELECT x, randomblob(64) FROM c;");
}

class LarderSupervision : public LarderNodeTest {};

TEST_F(LarderSupervision, AKilledAgentFailsItsRequestAndIsStartedAgain) {
  start_sample();
  ASSERT_TRUE(eventually([&] { return agent_of(0) > 0 && agent_of(1) > 0; }, 10s));
  const pid_t first = agent_of(0);
  auto busy = std::async(std::launch::async, [&] {
    return sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt(long_query(400'000'000)).element("INSTANCE", "0"));
  });
  // The request is on its way to (or running in) agent 0.
  ASSERT_EQ(busy.wait_for(1s), std::future_status::timeout);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  const Answer refused = busy.get();
  EXPECT_EQ(refused.token, TK_SYS_NAK);
  EXPECT_TRUE(refused.data.empty());
  EXPECT_TRUE(node_.log_has("[NewPersistence] Agent instance [0] pid [" + std::to_string(first) +
                                "] finished with exit code [9] and reason code [2 = (signaled)].",
                            10s));
  EXPECT_TRUE(node_.log_has("[NewPersistence] Agent instance [0] exited normally. Reseting its send queue before "
                            "restart ...",
                            10s));
  // A new process serves the instance.
  ASSERT_TRUE(eventually([&] { return agent_of(0) > 0 && agent_of(0) != first; }, 30s));
  ASSERT_TRUE(eventually([&] { return database_file("orderdb", "0") == datadir() + "/orderdb.db0"; }, 30s));
  // With agent 1 busy, automatic requests go to agent 0 again.
  auto other = std::async(std::launch::async, [&] {
    return sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt(long_query(3'000'000)).element("INSTANCE", "1"));
  });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(database_file("orderdb", ""), datadir() + "/orderdb.db0");
  EXPECT_EQ(other.get().token, TK_PERSIST_QUERYEXEC);
  stop();
}

// Whether this machine writes a core file for a process that aborts in
// the folder (a shell with the largest core limit it may set).
bool cores_are_dumped(const std::string& folder, std::string* why) {
  quenzo_test::Child probe({"/bin/sh", "-c", "ulimit -c unlimited 2>/dev/null; cd \"$0\" && kill -ABRT $$", folder});
  const std::optional<int> status = probe.wait(10s);
  if (!status || !WIFSIGNALED(*status)) {
    *why = "the probe did not end by its signal";
    return false;
  }
  if (!WCOREDUMP(*status)) {
    *why = "the system writes no core dump here (core_pattern or core size limit)";
    return false;
  }
  return true;
}

TEST_F(LarderSupervision, AnAgentThatDumpsCoreIsRestartedAsAbnormal) {
  std::string why;
  if (!cores_are_dumped(scratch().path(), &why)) GTEST_SKIP() << why;
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_CORE, &limit);  // inherited by the node and its components
  node_.allow_core_files(true);
  const char* asan = std::getenv("ASAN_OPTIONS");
  add_deployment_bundle("larder");
  start({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":disable_coredump=0"}});
  ASSERT_TRUE(wait_for_persistence());
  ASSERT_TRUE(eventually([&] { return agent_of(1) > 0; }, 10s));
  const pid_t agent = agent_of(1);
  ASSERT_EQ(kill(agent, SIGABRT), 0);
  EXPECT_TRUE(node_.log_has("[NewPersistence] Agent instance [1] pid [" + std::to_string(agent) +
                                "] finished with exit code [6] and reason code [4 = (core dumped)].",
                            15s));
  EXPECT_TRUE(node_.log_has("[NewPersistence] Agent instance [1] exited abnormally. Reseting its send queue", 10s));
  ASSERT_TRUE(eventually([&] { return agent_of(1) > 0 && agent_of(1) != agent; }, 30s));
  EXPECT_TRUE(eventually([&] { return database_file("orderdb", "1") == datadir() + "/orderdb.db1"; }, 30s));
  stop();
}

TEST_F(LarderSupervision, WithoutTheAgentProgramItStaysStartingUntilStopped) {
  LarderBundle bundle;
  bundle.databases = {quenzo_test::store_database("shop", "CREATE TABLE item(k INTEGER PRIMARY KEY, v TEXT);")};
  bundle.environment = {"PATH=/usr/bin:/bin"};
  bundle.onabnormal = "ignore";
  add_larder_bundle(bundle);
  start();
  EXPECT_TRUE(node_.log_has("[NewPersistence] Agent program [scullery] was not found!", 60s));
  for (int i = 0; i < 3; ++i) {
    const Answer answer = sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt("SELECT 1"));
    EXPECT_EQ(answer.token, TK_PERSIST_INITINPROGRESS);
  }
  ASSERT_EQ(client({"--compstop", larder_name()}).status, 0);
  EXPECT_TRUE(node_.log_has("[NewPersistence] The Persistence initialization process was aborted probably by a "
                            "WARDEN request.",
                            15s));
  EXPECT_TRUE(node_.log_has("[NewPersistence] finalized successfully.", 15s));
  EXPECT_TRUE(node_.log_has("process:" + larder_name() + " pid: ", 15s));
  stop();
}

TEST_F(LarderSupervision, AKilledLarderIsRestartedAndLeavesNoMoreQueueResources) {
  // larder's agents come to this process when larder dies, so their exit
  // statuses can be read here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  start_sample();
  size_t resources = 0;
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    const pid_t larder = larder_pid();
    ASSERT_GT(larder, 0);
    const std::vector<pid_t> agents = agent_pids();
    ASSERT_EQ(agents.size(), 2u);
    ASSERT_EQ(kill(larder, SIGKILL), 0);
    // The agents end with larder at once (killed by the parent-death
    // signal), not once the hypervisor has reaped larder (its monitor pass,
    // every 3 s, which also starts the next larder) and their watchdog sees
    // it gone: no agent of a killed larder meets its successor.
    std::vector<int> statuses;
    ASSERT_TRUE(eventually(
        [&] {
          for (pid_t agent : agents) {
            int status = 0;
            if (waitpid(agent, &status, WNOHANG) == agent) statuses.push_back(status);
          }
          return statuses.size() == agents.size();
        },
        30s));
    for (int status : statuses) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    ASSERT_TRUE(eventually([&] { return larder_pid() > 0 && larder_pid() != larder; }, 30s));
    ASSERT_TRUE(wait_for_persistence());
    EXPECT_EQ(database_file("orderdb", "1"), datadir() + "/orderdb.db1");
    if (cycle == 0) {
      resources = queue_resources();
      EXPECT_GT(resources, 0u);
    } else {
      EXPECT_EQ(queue_resources(), resources);
    }
  }
  EXPECT_FALSE(log_lines("(before) IPC resource info (cpid:").empty());
  EXPECT_FALSE(log_lines("IPC resource released successfully (").empty());
  stop();
  EXPECT_TRUE(agent_pids().empty());
}

TEST_F(LarderSupervision, StopDuringASlowDatabaseInitialisationEndsAborted) {
  LarderBundle bundle;
  bundle.databases = {slow_database()};
  bundle.onabnormal = "ignore";
  add_larder_bundle(bundle);
  start();
  ASSERT_TRUE(eventually(
      [&] { return sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt("SELECT 1")).token == TK_PERSIST_INITINPROGRESS; },
      60s, 50ms));
  const bool creating = !std::filesystem::exists(datadir() + "/slow.db");
  const Answer stopped = ask_service("Persistence", TK_CMP_TERM_NOW, "", FM_PARAM);
  EXPECT_EQ(stopped.token, TK_SYS_ACK);
  EXPECT_TRUE(creating) << "the database was made before the stop arrived";
  EXPECT_TRUE(node_.log_has("[NewPersistence] The Persistence initialization process was aborted probably by a "
                            "WARDEN request.",
                            kSlowScriptLimit));
  EXPECT_TRUE(node_.log_has("[NewPersistence] finalized successfully.", 15s));
  EXPECT_TRUE(node_.log_has("exited with code: 0", 15s));
  stop();
}

TEST_F(LarderSupervision, AForeignEndOfTheResponderDoesNotStopTheStart) {
  LarderBundle bundle;
  bundle.databases = {slow_database()};
  add_larder_bundle(bundle);
  start();
  ASSERT_TRUE(eventually(
      [&] { return sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt("SELECT 1")).token == TK_PERSIST_INITINPROGRESS; },
      60s, 50ms));
  EXPECT_EQ(ask_service("Persistence", TK_PERSIST_INITTHRDTERM, "", FM_PARAM).token, TK_SYS_ACK);
  ASSERT_TRUE(wait_for_persistence("Persistence", kSlowScriptLimit));
  EXPECT_TRUE(node_.log_has("[NewPersistence] Persistence agents are ready."));
  EXPECT_EQ(response_rows(query("SELECT count(*) > 0 FROM slow.t")), std::vector<std::string>{"1"});
  stop();
}

TEST_F(LarderSupervision, TheStopAnswersPendingRequestsAndEndsTheAgents) {
  LarderBundle bundle;
  bundle.databases = {quenzo_test::store_database("shop", "CREATE TABLE item(k INTEGER PRIMARY KEY, v TEXT);")};
  bundle.nothrds = 1;
  add_larder_bundle(bundle);
  start_store();
  // A query that runs about two seconds here: long enough to be still
  // running at the stop, short enough for the hypervisor's 5 s stop limit.
  // The machine's speed changes while the test runs: when the query ended
  // before the stop, it is made longer and the round is repeated.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt(long_query(1'000'000))).token, TK_PERSIST_QUERYEXEC);
  const auto took = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - began).count());
  long rows = std::clamp<long>(1'000'000L * 2000 / took, 10'000L, 50'000'000L);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(rows);
    auto first = std::async(std::launch::async, [&] {
      return sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt(long_query(rows)).element("INSTANCE", "0"));
    });
    std::this_thread::sleep_for(300ms);
    std::vector<std::future<Answer>> queued;
    for (int i = 0; i < 3; ++i) {
      queued.push_back(std::async(std::launch::async, [&] {
        return sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt("SELECT 1").element("INSTANCE", "0"));
      }));
    }
    std::this_thread::sleep_for(300ms);
    if (first.wait_for(0s) == std::future_status::ready) {
      for (auto& q : queued) q.get();
      rows = std::min<long>(rows * 3, 50'000'000L);
      continue;
    }
    EXPECT_EQ(client({"--stop"}).status, 0);
    std::vector<Answer> pending;
    for (auto& q : queued) pending.push_back(q.get());
    const Answer running = first.get();
    EXPECT_TRUE(running.token == TK_SYS_NAK || running.token == TK_PERSIST_QUERYEXEC) << running.token;
    // Every pending request is answered. A slow machine can finish the long
    // query between the check above and the stop's arrival: then the
    // queued ones may have run before the stop, and only then.
    for (const Answer& q : pending) {
      if (running.token == TK_PERSIST_QUERYEXEC)
        EXPECT_TRUE(q.token == TK_SYS_NAK || q.token == TK_PERSIST_QUERYEXEC) << q.token;
      else
        EXPECT_EQ(q.token, TK_SYS_NAK);
    }
    break;
  }
  EXPECT_EQ(node_.wait_exit(), 0);
  // Read once the node has ended: the line was logged before the pending
  // requests were answered, but the hypervisor's log pipe may have held it.
  ASSERT_TRUE(log_lines("Message TK_CMP_TERM_NOW received").size() > 0) << "the long query never outlasted a round";
  EXPECT_TRUE(agent_pids().empty());
  EXPECT_FALSE(log_lines("All agents finished. Exiting from the monitor thread ...").empty());
  EXPECT_FALSE(log_lines("[NewPersistence] finalized successfully.").empty());
}

}  // namespace
}  // namespace persistence_test
