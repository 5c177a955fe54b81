// The agent's connection pool through the real program: pins and their
// release, the wait for a free connection, one pinned connection serving
// two clients' threads one job at a time, the connection monitor (idle
// pins, pins of requesters that are gone), and a result too large for the
// response queue.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>
#include <vector>

#include "agent_fixture.h"

namespace persistence_test {
namespace {

using Clock = std::chrono::steady_clock;

class AgentPool : public AgentTest {};

TEST_F(AgentPool, ReleasingAPinRollsItsTransactionBackAndForgetsItsId) {
  start();
  const std::string id = pin();
  ASSERT_EQ(response_rc(script({"BEGIN TRANSACTION", "INSERT INTO items(id, name) VALUES(1, 'lost')"}, id)), 0);
  EXPECT_EQ(response_rows(query("SELECT count(*) FROM items", id)), std::vector<std::string>{"1"});
  EXPECT_EQ(release(id), response(0, 0, {"Database connection was released"}));
  EXPECT_TRUE(agent_->logged("RELEASING CONNECTION WITH A TRANSACTION OPENED [" + id + "]"));
  EXPECT_EQ(response_rows(query("SELECT count(*) FROM items")), std::vector<std::string>{"0"});
  const std::string invalid = error_response(2, "Invalid connection ID (CONNID parameter).");
  EXPECT_EQ(query("SELECT 1", id), invalid);
  EXPECT_EQ(release(id), invalid);
  // The connection itself serves on, under a new id for its next pin.
  const std::string again = pin();
  EXPECT_NE(again, id);
  EXPECT_EQ(query("SELECT 1", id), invalid);
  EXPECT_EQ(response_rc(release(again)), 0);
}

TEST_F(AgentPool, WithEveryConnectionPinnedARequestWaitsItsTenSecondsAndGetsRc11) {
  start();  // minconn 2
  const std::string first = pin();
  const std::string second = pin();
  const auto begun = Clock::now();
  EXPECT_EQ(query("SELECT 1"),
            error_response(11, "Unable to acquire a database connection at this time. Please, retry later."));
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(9500));
  EXPECT_TRUE(agent_->logged("DATABASE CONNECTION ALLOCATION FAILURE (apr_reslist_acquire:"));
  EXPECT_EQ(response_rc(release(second)), 0);
  EXPECT_EQ(response_rows(query("SELECT 'free again'")), std::vector<std::string>{"free again"});
  EXPECT_EQ(response_rc(release(first)), 0);
}

TEST_F(AgentPool, TwoThreadsUnderOneIdAreServedOneAfterTheOther) {
  AgentSetup setup = sales_setup();
  setup.nothrds = 8;
  start(setup);
  const std::string id = pin();
  ASSERT_EQ(response_rc(script({"BEGIN TRANSACTION"}, id)), 0);
  constexpr int kPerThread = 200;
  std::atomic<int> failures{0};
  const auto client = [&](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string n = std::to_string(thread * kPerThread + i);
      const std::string answer = agent_->request(
          "TK_PERSIST_PROCEXEC",
          RequestDocument().procname("add_item").param("id", n).param("name", "t" + n).connid(id));
      if (response_rows(answer) != std::vector<std::string>{n + "|t" + n}) ++failures;
    }
  };
  std::thread a(client, 0), b(client, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(response_rc(script({"COMMIT"}, id)), 0);
  EXPECT_EQ(response_rows(query("SELECT count(*) FROM items")), std::vector<std::string>{"400"});
  EXPECT_EQ(response_rc(release(id)), 0);
}

TEST_F(AgentPool, WritersOnBorrowedConnectionsWaitForEachOther) {
  AgentSetup setup = sales_setup();
  setup.nothrds = 4;
  setup.minconn = 4;
  // On a memory file system: every commit's sync then costs next to
  // nothing, so a loaded disk cannot hold the write lock past the
  // library's busy wait (about 1.5 s) while four writers take turns.
  if (std::filesystem::is_directory("/dev/shm")) setup.folder = "/dev/shm";
  start(setup);
  constexpr int kPerThread = 30;
  std::atomic<int> failures{0};
  const auto client = [&](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string n = std::to_string(thread * kPerThread + i);
      const std::string answer =
          agent_->request("TK_PERSIST_PROCEXEC", RequestDocument().procname("add_item").param("id", n).param("name", n));
      if (response_rc(answer) != 0) {
        ADD_FAILURE() << answer;
        ++failures;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) clients.emplace_back(client, t);
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(response_rows(query("SELECT count(*) FROM items")), std::vector<std::string>{"120"});
}

TEST_F(AgentPool, TheMonitorReleasesAnIdlePinAndLeavesABusyOne) {
  AgentSetup setup = sales_setup();
  setup.minconn = 3;
  setup.inactive_timeout = 2;
  start(setup);
  const std::string idle = pin("crashed.(11:0xB)");
  const std::string busy = pin("working.(12:0xC)");
  ASSERT_EQ(response_rc(script({"BEGIN TRANSACTION", "INSERT INTO items(id, name) VALUES(1, 'held')"}, idle,
                               "crashed.(11:0xB)")),
            0);
  // The busy pin keeps being used, more often than the timeout.
  const auto until = Clock::now() + std::chrono::milliseconds(4500);
  while (Clock::now() < until) {
    EXPECT_EQ(response_rows(query("SELECT 'busy'", busy, "working.(12:0xC)")), std::vector<std::string>{"busy"});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(agent_->wait_logged("PINNED CONNECTION [" + idle +
                                  "] OF COMPONENT [crashed.(11:0xB)] SERVED NO REQUEST FOR "))
      << agent_->log();
  EXPECT_FALSE(agent_->logged("PINNED CONNECTION [" + busy + "]")) << agent_->log();
  EXPECT_EQ(response_rc(release(busy)), 0);
  EXPECT_TRUE(agent_->wait_logged("RELEASING CONNECTION WITH A TRANSACTION OPENED [" + idle + "]"));
  // The write lock is free: another connection writes, and the row is gone.
  EXPECT_EQ(response_rc(script({"INSERT INTO items(id, name) VALUES(2, 'after')"})), 0);
  EXPECT_EQ(response_rows(query("SELECT name FROM items ORDER BY id")), std::vector<std::string>{"after"});
  EXPECT_EQ(response_rc(query("SELECT 1", idle)), 2);
}

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

TEST_F(AgentPool, APinWhoseRequesterIsGoneIsRolledBackAtOnceAndALiveOneIsKept) {
  const std::string ended = std::to_string(ended_pid());
  const std::string own = std::to_string(getpid());
  struct Case {
    const char* label;
    std::string host, component;       // of the pin and its writes
    std::string later_host, later;     // a later request of another requester, if any
    bool released;
  };
  const Case cases[] = {
      {"process on this machine ended", "local", "crashed.(" + ended + ":0xB)", "", "", true},
      {"process on this machine runs", "local", "working.(" + own + ":0xC)", "", "", false},
      {"component elsewhere restarted", "10.9.8.7", "till.(100:0xD)", "10.9.8.7", "till.(101:0xD)", true},
      {"same name on another machine", "10.9.8.7", "till.(100:0xD)", "10.9.8.6", "till.(101:0xD)", false},
      {"same process elsewhere again", "10.9.8.7", "till.(100:0xD)", "10.9.8.7", "till.(100:0xE)", false},
      {"place not told", "", "crashed.(" + ended + ":0xB)", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    const std::string id =
        response_connid(agent_->request("TK_PERSIST_CONNALLOC", RequestDocument().component(c.component), 30s, c.host));
    ASSERT_EQ(id.size(), 36u);
    const std::string held = RequestDocument()
                                 .stmt("BEGIN TRANSACTION")
                                 .stmt("INSERT INTO items(id, name) VALUES(1, 'held')")
                                 .connid(id)
                                 .component(c.component);
    ASSERT_EQ(response_rc(agent_->request("TK_PERSIST_SCRIPTEXEC", held, 30s, c.host)), 0);
    if (!c.later.empty()) {
      const std::string later = RequestDocument().stmt("SELECT 1").component(c.later);
      ASSERT_EQ(response_rc(agent_->request("TK_PERSIST_QUERYEXEC", later, 30s, c.later_host)), 0);
    }
    if (c.released) {
      // A writer waits for the held write lock until the pin is rolled back.
      EXPECT_EQ(response_rc(script({"INSERT INTO items(id, name) VALUES(2, 'after')"})), 0) << agent_->log();
      EXPECT_TRUE(agent_->wait_logged("PINNED CONNECTION [" + id + "] OF COMPONENT [" + c.component + "]: "))
          << agent_->log();
      EXPECT_TRUE(agent_->logged("RELEASING CONNECTION WITH A TRANSACTION OPENED [" + id + "]"));
      EXPECT_EQ(response_rows(query("SELECT name FROM items ORDER BY id")), std::vector<std::string>{"after"});
      EXPECT_EQ(response_rc(query("SELECT 1", id)), 2);
    } else {
      // Three passes of the monitor later the transaction is still there.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(response_rows(query("SELECT name FROM items", id, c.component)), std::vector<std::string>{"held"});
      EXPECT_FALSE(agent_->logged("PINNED CONNECTION [" + id + "]")) << agent_->log();
      EXPECT_EQ(response_rc(release(id)), 0);
    }
    EXPECT_EQ(agent_->stop(), 0) << agent_->log();
    agent_.reset();
  }
}

TEST_F(AgentPool, AResultTooLargeForTheQueueIsAnsweredRc12AndTheAgentServesOn) {
  start();
  const std::string id = pin();
  ASSERT_EQ(response_rc(script({"BEGIN TRANSACTION", "INSERT INTO items(id, name) VALUES(1, 'kept')"}, id)), 0);
  // About 38 MB of rows.
  EXPECT_EQ(query("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40000) "
                  "SELECT i, printf('%.900c', 'x') AS filler FROM c"),
            error_response(12, "Result too large for the response queue."));
  ASSERT_EQ(response_rc(script({"COMMIT"}, id)), 0);
  EXPECT_EQ(response_rows(query("SELECT name FROM items")), std::vector<std::string>{"kept"});
  EXPECT_EQ(response_rc(release(id)), 0);
}

}  // namespace
}  // namespace persistence_test
