// The master's replication on a node: every committed transaction of a
// replicated database goes to the outside service "Replicator" (here the
// test component answering as told): acknowledged, refused ten times (then
// dropped, the next one still sent), or never answered (then replication
// is off for the rest of the process's life).
#include <algorithm>
#include <thread>

#include "larder_node.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;
using quenzo_test::eventually;

LarderBundle replicated() {
  LarderBundle b;
  StoreDatabase orders =
      quenzo_test::store_database("orders", "CREATE TABLE ord(id INTEGER PRIMARY KEY, day TEXT);");
  orders.multi_instance = true;
  orders.replication = true;
  b.databases = {orders};
  b.instances = 2;
  b.replication = "true";
  b.locate_replica_timeout = "5";
  b.onabnormal = "ignore";
  return b;
}

class LarderReplication : public LarderNodeTest {
 protected:
  // The Replicator: acknowledges TK_REPLICATE when `ack`, else refuses it.
  void add_replicator(const std::string& record, bool ack) {
    std::vector<std::string> args = {"--name", "Replicator", "--service", "Replicator:REPLICATION", "--exit-after",
                                     "600", "--record", record};
    if (ack) {
      args.push_back("--ack");
      args.push_back("TK_REPLICATE");
    }
    add_bundle("replicator", quenzo_test::bundle_text("replicator", quenzo_test::program("test_component"), args));
  }
  // One committed insert on the instance.
  void insert(int id, const std::string& instance) {
    const Answer a = sql(TK_PERSIST_SCRIPTEXEC,
                         RequestDocument()
                             .stmt("INSERT INTO orders.ord VALUES (" + std::to_string(id) + ", 'day')")
                             .element("INSTANCE", instance)
                             .component("tester.(1:0x1)"));
    ASSERT_EQ(a.token, TK_PERSIST_SCRIPTEXEC) << a.data;
  }
  std::vector<std::string> replicated_lines(const std::string& record) const {
    std::vector<std::string> out;
    for (const std::string& line : quenzo_test::file_lines(record))
      if (line.rfind("TK_REPLICATE ", 0) == 0) out.push_back(line);
    return out;
  }
};

TEST_F(LarderReplication, ACommittedInsertReachesTheReplicatorOnce) {
  const std::string record = scratch().file("replicator.txt");
  add_replicator(record, true);
  add_larder_bundle(replicated());
  start_store();
  insert(1, "1");
  ASSERT_TRUE(eventually([&] { return !replicated_lines(record).empty(); }, 30s));
  std::this_thread::sleep_for(500ms);  // nothing more is on its way
  const std::vector<std::string> lines = replicated_lines(record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("<Replicate instance=\"1\"><Transaction"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ord"), std::string::npos) << lines[0];
  EXPECT_TRUE(log_lines("Replication service failure").empty());
  stop();
}

TEST_F(LarderReplication, ATransactionRefusedTenTimesIsDroppedAndTheNextIsSent) {
  const std::string record = scratch().file("replicator.txt");
  add_replicator(record, false);
  add_larder_bundle(replicated());
  start_store();
  insert(1, "0");
  ASSERT_TRUE(eventually([&] { return !log_lines("Replication service failure (TK_SYS_NAK) (retry:1)").empty(); },
                         60s));
  for (int retry = 10; retry >= 1; --retry) {
    EXPECT_EQ(log_lines("Replication service failure (TK_SYS_NAK) (retry:" + std::to_string(retry) + ")").size(), 1u)
        << retry;
  }
  insert(2, "0");
  ASSERT_TRUE(eventually([&] { return replicated_lines(record).size() >= 11; }, 30s));
  EXPECT_NE(replicated_lines(record).back().find("<Replicate instance=\"0\"><Transaction"), std::string::npos);
  EXPECT_TRUE(log_lines("REPLICATION ERROR").empty());
  stop();
}

TEST_F(LarderReplication, TenUnansweredTriesSwitchReplicationOff) {
  // No Replicator on the node: every try finds nothing to send to.
  add_larder_bundle(replicated());
  start_store();
  insert(1, "0");
  const std::string fatal = "** REPLICATION ERROR: Unable to contact 'Replicator' service.";
  ASSERT_TRUE(eventually([&] { return !log_lines(fatal).empty(); }, 60s));
  const size_t failures = log_lines("Message bus failure during database transaction dispatch").size();
  EXPECT_EQ(failures, 10u);
  EXPECT_EQ(log_lines("(retry:10)").size(), 1u);
  EXPECT_EQ(log_lines("(retry:1)").size(), 1u);
  // Later transactions are not sent: no further try in the next seconds.
  insert(2, "1");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(log_lines("Message bus failure during database transaction dispatch").size(), failures);
  EXPECT_EQ(log_lines(fatal).size(), 1u);
  stop();
}

}  // namespace
}  // namespace persistence_test
