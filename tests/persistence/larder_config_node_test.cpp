// Configurations that change how far the component gets, each on a node
// of its own: refused keys, no database, no instances, replication without
// a replicated database, and a master with replication but no time-out
// for locating the replica (which a replica does not need).
#include <algorithm>
#include <filesystem>

#include "larder_node.h"
#include "support/eventually.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;

const StoreDatabase kShop = quenzo_test::store_database("shop", "CREATE TABLE item(k INTEGER PRIMARY KEY, v TEXT);");

struct NodeCase {
  const char* label;
  LarderBundle bundle;
  bool ready;                       // the service becomes ready
  std::vector<std::string> logged;  // lines the log must hold
};

LarderBundle shop() {
  LarderBundle b;
  b.databases = {kShop};
  b.onabnormal = "ignore";
  return b;
}

class LarderConfigNode : public LarderNodeTest {};

// The refusals: the component ends at its start with its ERROR and FATAL.
TEST_F(LarderConfigNode, RefusedConfigurationsEndTheStart) {
  const std::string fatal = "[NewPersistence] Fatal initialization error: unable to read configuration file.";
  LarderBundle no_instances = shop();
  no_instances.write_instances = false;
  LarderBundle negative = shop();
  negative.instances_text = "-1";
  LarderBundle no_main = shop();
  no_main.maindbfile.clear();
  LarderBundle no_database = shop();
  no_database.databases.clear();
  LarderBundle no_timeout = shop();
  no_timeout.replication = "true";
  no_timeout.databases[0].replication = true;
  const NodeCase cases[] = {
      {"instances missing", no_instances, false,
       {"Configuration key not found: PersistenceComponent.instances", fatal}},
      {"instances negative", negative, false, {"Configuration key not found: PersistenceComponent.instances", fatal}},
      {"maindbfile empty", no_main, false, {"Configuration key not found: PersistenceComponent.maindbfile", fatal}},
      {"no database", no_database, false, {"[NewPersistence] Fail while loading configured databases"}},
      {"master with replication, no locateReplicaTimeout", no_timeout, false,
       {"Configuration key not found: PersistenceComponent.locateReplicaTimeout", fatal}},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t from = node_.log().size();
    const auto logged = [&](const std::string& text) {
      return quenzo_test::eventually([&] { return node_.log().find(text, from) != std::string::npos; }, 30s);
    };
    add_larder_bundle(c.bundle);
    start();
    for (const std::string& line : c.logged) EXPECT_TRUE(logged(line)) << line;
    EXPECT_TRUE(logged("exited with code: 0"));
    EXPECT_EQ(larder_pid(), 0);
    stop();
  }
}

TEST_F(LarderConfigNode, NoInstancesIsReadyAtOnceAndRefusesEverySqlRequest) {
  LarderBundle bundle = shop();
  bundle.instances = 0;
  add_larder_bundle(bundle);
  start_store();
  const auto instances = wait_for_persistence();
  ASSERT_TRUE(instances);
  EXPECT_EQ(*instances, std::vector<std::string>{"0"});
  EXPECT_TRUE(agent_pids().empty());
  for (int32_t token : {TK_PERSIST_QUERYEXEC, TK_PERSIST_CONNALLOC, TK_PERSIST_SCRIPTEXEC, TK_PERSIST_PROCEXEC}) {
    for (const char* instance : {"", "0"}) {
      const Answer answer = sql(token, RequestDocument().stmt("SELECT 1").element("INSTANCE", instance));
      EXPECT_EQ(answer.token, TK_SYS_NAK) << MB_GetTokenName(token) << " " << instance;
    }
  }
  stop();
}

TEST_F(LarderConfigNode, ReplicationWithoutAReplicatedDatabaseMakesNoReplicationQueue) {
  LarderBundle bundle = shop();
  bundle.replication = "true";
  bundle.locate_replica_timeout = "5";
  add_larder_bundle(bundle);
  start_store();
  ASSERT_TRUE(quenzo_test::eventually([&] { return agent_of(0) > 0; }, 10s));
  const std::vector<std::string> env = environment_of(agent_of(0));
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("RPLQueue=", 0) == 0; }));
  // Logged before the agents were started; the lines may still be on their
  // way through the hypervisor's log pipe.
  EXPECT_TRUE(log_has("(after) IPC resource info", 30s));
  for (const std::string& line : log_lines("(after) IPC resource info"))
    EXPECT_EQ(line.find("QZRPLQueue"), std::string::npos) << line;
  stop();
}

TEST_F(LarderConfigNode, AReplicaNeedsNoTimeoutToStart) {
  LarderBundle bundle = shop();
  bundle.replication = "true";
  bundle.databases[0].replication = true;
  bundle.arguments = {"-r"};
  add_larder_bundle(bundle);
  start();
  EXPECT_TRUE(node_.log_has("LARDER instance running as REPLICA (FORCED)", 30s));
  // It goes on to its replica work: here it looks for a Replicator that
  // the node does not have, until it is stopped.
  EXPECT_TRUE(node_.log_has("[Replica] waiting for [Replicator] retry count [1] ...", 60s));
  EXPECT_TRUE(log_lines("Configuration key not found").empty());
  EXPECT_TRUE(std::filesystem::exists(datadir() + "/shop.db"));
  stop();
  EXPECT_TRUE(node_.log_has("[NewPersistence] finalized successfully.", 10s));
}

}  // namespace
}  // namespace persistence_test
