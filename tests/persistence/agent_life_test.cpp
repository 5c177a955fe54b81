// The agent's life through the real program: start failures (FATAL, exit
// 0), the orderly end when its request queue is signalled, the end with
// status 5 when larder's process is gone, and the replication queue.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "support/child.h"

namespace persistence_test {
namespace {

// Runs the real agent under setups that each change one thing and judges it from outside, by its
// exit status, its log and the buffers in its replication queue. Each test fills an AgentSetup and
// gives it to its own AgentStandIn. The AgentTest fixture is not used, so no TearDown checks the
// end: a test that wants an orderly one calls stop() and compares the status itself.
TEST(AgentLife, StartFailuresAreFatalAndEndWithStatusZero) {
  struct Case {
    const char* label;
    AgentSetup setup;
    std::string fatal;
  };
  // Unset and empty are separate cases: nullopt takes SNDQueue away and the agent fails on reading
  // it, while with("SNDQueue", "") gets past that and fails with 3 on attaching to the queue.
  const auto without = [](const char* variable) {
    AgentSetup setup = sales_setup();
    setup.environment[variable] = std::nullopt;
    return setup;
  };
  const auto with = [](const char* variable, const std::string& value) {
    AgentSetup setup = sales_setup();
    setup.environment[variable] = value;
    return setup;
  };
  AgentSetup no_pool = sales_setup();
  no_pool.dbpool = false;
  AgentSetup no_database = sales_setup();
  no_database.databases.clear();
  // The expected texts stop at the bracket or colon where the detail starts, so a row fixes the
  // message, and the status number where there is one, but not the wording of the reason.
  const Case cases[] = {
      {"no STOWAGEPID", without("STOWAGEPID"), "[PersistenceAgent] Unable to get the 'STOWAGEPID' environment variable ("},
      {"no Instance", without("Instance"), "[PersistenceAgent] Unable to get the 'Instance' environment variable ("},
      {"no SNDQueue", without("SNDQueue"), "[PersistenceAgent] Unable to get the 'SNDQueue' environment variable ("},
      {"no RSPQueue", without("RSPQueue"), "[PersistenceAgent] Unable to get the 'RSPQueue' environment variable ("},
      {"no LOADERCFG", without("LOADERCFG"), "[PersistenceAgent] Unable to get the 'LOADERCFG' environment variable ("},
      {"an empty queue name", with("SNDQueue", ""), "[PersistenceAgent] Failed to attach to the receive queue (3): "},
      {"a missing configuration file", with("LOADERCFG", "/nonexistent/agent.cfg"),
       "[PersistenceAgent] Unable to load configuration file [/nonexistent/agent.cfg] ("},
      {"no DBPool group", no_pool, "[PersistenceAgent] Unable to allocate the database connections pool (22): "},
      {"no database", no_database, "[PersistenceAgent] Unable to allocate the database connections pool (70015): "},
  };
  for (const Case& c : cases) {
    AgentSetup setup = c.setup;
    setup.wait_ready = false;
    AgentStandIn agent(setup);
    // An orderly end gives status 0 too, so the status alone cannot show a failed start; the FATAL
    // mark and the case's own text do.
    EXPECT_EQ(agent.agent_exit_code(std::chrono::seconds(30)), 0) << c.label << "\n" << agent.log();
    EXPECT_TRUE(agent.logged("<FATAL> ")) << c.label;
    EXPECT_TRUE(agent.logged(c.fatal)) << c.label << "\n" << agent.log();
    EXPECT_EQ(conduit_get_consumer_state(agent.request_queue()), 0) << c.label;
  }
}

TEST(AgentLife, ASignalledRequestQueueEndsTheAgentInOrder) {
  AgentStandIn agent(sales_setup());
  ASSERT_TRUE(agent.ready());
  EXPECT_TRUE(agent.logged("[PersistenceAgent:0] Waiting for incoming messages ..."));
  EXPECT_EQ(agent.stop(), 0);
  for (const char* line : {"[RCVQueue] signaled. Finalizing agent of instance (0) ...",
                           "[PersistenceAgent:0] Finalizing ...", "Connection Pool finalized.",
                           "[PersistenceAgent:0] finalized successfully."}) {
    EXPECT_TRUE(agent.logged(line)) << line << "\n" << agent.log();
  }
}

TEST(AgentLife, TheAgentEndsWithStatusFiveOnceLarderIsGone) {
  // larder's stand-in process: the queues' owner and STOWAGEPID.
  quenzo_test::Child larder({"/bin/sleep", "600"});
  ASSERT_GT(larder.pid(), 0);
  AgentSetup setup = sales_setup();
  setup.owner = larder.pid();
  AgentStandIn agent(setup);
  ASSERT_TRUE(agent.ready());
  // The watchdog must be running before the kill; otherwise the owner could vanish during the
  // agent's start and the watch would not be what is tested.
  EXPECT_TRUE(agent.wait_logged("[PersistenceAgent:0] Watchdog thread initialized."));
  // Killed and reaped at once: a child that has ended but is not reaped
  // still counts as a running process.
  ASSERT_TRUE(larder.signal(SIGKILL));
  ASSERT_TRUE(larder.wait(std::chrono::seconds(10)));
  // Nothing signals the request queue here: the agent has to notice the loss and end by itself
  // within 15 seconds.
  EXPECT_EQ(agent.agent_exit_code(std::chrono::seconds(15)), 5) << agent.log();
  EXPECT_TRUE(agent.wait_logged("[PersistenceAgent:0] Watchdog thread finalized by parent death."));
}

TEST(AgentLife, OnlyCommitsTouchingAReplicatedDatabaseAreQueuedForReplication) {
  AgentSetup setup;
  setup.databases = {{"shared", "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);", true},
                     {"local", "CREATE TABLE scratch(id INTEGER PRIMARY KEY, text TEXT);", false}};
  setup.replication = true;
  AgentStandIn agent(setup);
  ASSERT_TRUE(agent.ready());
  EXPECT_TRUE(agent.logged("Replication queue is enabled for the instance [0]"));
  const auto script = [&](const std::string& sql) {
    return response_rc(agent.request("TK_PERSIST_SCRIPTEXEC", RequestDocument().stmt(sql)));
  };
  // Goes first, so that a buffer wrongly queued for it would be there when the one for shared is
  // counted.
  ASSERT_EQ(script("INSERT INTO local.scratch(text) VALUES('stays here')"), 0);
  ASSERT_EQ(script("INSERT INTO shared.notes(id, text) VALUES(1, 'O''Brien & co')"), 0);
  // The callback puts before the committing statement returns, so both
  // commits are accounted for once their answers are in.
  std::vector<std::string> replicated = agent.replicated(1);
  // The first call waits for one buffer; the pause lets a second, unwanted one arrive before the
  // count is taken again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  replicated = agent.replicated(1);
  ASSERT_EQ(replicated.size(), 1u);
  const std::string& buffer = replicated[0];
  EXPECT_EQ(buffer.rfind("<Replicate instance=\"0\"><Transaction ", 0), 0u) << buffer;
  // The statement is SQL inside XML, so two quotings add up: the name keeps SQL's doubled quote,
  // and each of the two then becomes an apos entity. The plain INSERT arrives as INSERT OR
  // REPLACE.
  EXPECT_NE(buffer.find("<Statement>INSERT OR REPLACE INTO shared.notes(id, text) "
                        "VALUES(1, &apos;O&apos;&apos;Brien &amp; co&apos;)</Statement>"),
            std::string::npos)
      << buffer;
  // 12 is the length of the closing tag; with the next check it shows that no terminating NUL is
  // part of the buffer.
  EXPECT_EQ(buffer.substr(buffer.size() - 12), "</Replicate>");
  EXPECT_EQ(buffer.find('\0'), std::string::npos);
  EXPECT_EQ(buffer.find("scratch"), std::string::npos);
  EXPECT_EQ(agent.stop(), 0) << agent.log();
}

}  // namespace
}  // namespace persistence_test
