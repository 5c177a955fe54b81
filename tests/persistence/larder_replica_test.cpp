// larder as a replica ("-r") on a node, fed by the test Replicator
// (test_replicator): from a script, or relaying a master's checkpoints and
// transactions. The replica is a second larder bundle, started by hand
// once the node is up; its files live in "<data>/replica".
#include <filesystem>
#include <fstream>
#include <thread>

#include "larder_node.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;
using quenzo_test::eventually;

constexpr const char* kOrdersDdl =
    "CREATE TABLE ord(id INTEGER PRIMARY KEY, day TEXT, total INTEGER, note TEXT);";

LarderBundle orders_larder(const std::string& init = {}) {
  LarderBundle b;
  StoreDatabase orders = quenzo_test::store_database("orders", kOrdersDdl, init);
  orders.multi_instance = true;
  orders.replication = true;
  b.databases = {orders};
  b.instances = 2;
  b.replication = "true";
  b.locate_replica_timeout = "5";
  b.sequences = {"OrderIdGen"};
  b.onabnormal = "ignore";
  return b;
}

LarderBundle replica_larder(const std::string& init = {}) {
  LarderBundle b = orders_larder(init);
  b.service = "ReplicaPersistence";
  b.maindbfile = "{WARDENDATADIR}/replica/stowagedb";
  b.data_folder = "{WARDENDATADIR}/replica";
  b.arguments = {"-r"};
  b.initialstate = "manual";
  return b;
}

class LarderReplica : public LarderNodeTest {
 protected:
  void SetUp() override {
    LarderNodeTest::SetUp();
    record_ = scratch().file("replicator.txt");
    script_ = scratch().file("script.txt");
  }

  // The Replicator bundle; `relay` serves the master's checkpoints.
  void add_replicator(const std::vector<std::string>& list, bool relay) {
    std::vector<std::string> args = {"--exit-after", "600", "--record", record_, "--script", script_};
    if (relay) {
      for (const std::string& a : {std::string("--checkpoints"), datadir(), std::string("--wake")}) args.push_back(a);
    }
    for (const std::string& entry : list) {
      args.push_back("--list");
      args.push_back(entry);
    }
    add_bundle("replicator", quenzo_test::bundle_text("replicator", quenzo_test::program("test_replicator"), args));
  }
  void script(const std::string& lines) const { std::ofstream(script_, std::ios::app) << lines; }

  // Starts the node (the master, when there is one, ready) and then the
  // replica.
  void start_node(bool master) {
    start_store(master ? "Persistence" : "");
    start_replica();
  }
  void start_replica() { ASSERT_EQ(client({"--compstart", replica_name()}).status, 0); }
  bool replica_running() { return quenzo_test::listed(client({"--list"}).output, replica_name()).status == 1; }
  // Stops the replica and waits until it has ended.
  void stop_replica() {
    client({"--compstop", replica_name()});
    ASSERT_TRUE(eventually([&] { return !replica_running(); }, 30s));
  }

  // The data of the Replicator's record lines of the token, in order.
  std::vector<std::string> asked(const std::string& token) const {
    std::vector<std::string> out;
    for (const std::string& line : quenzo_test::file_lines(record_)) {
      if (line.rfind(token + " ", 0) != 0) continue;
      const size_t data = line.find(' ', token.size() + 1);
      out.push_back(data == std::string::npos ? std::string() : line.substr(data + 1));
    }
    return out;
  }

  std::string replica_file(const std::string& name) const { return datadir() + "/replica/" + name; }
  // sqlite3's output for the file and the command (output and errors).
  std::string sqlite(const std::string& file, const std::string& command) const {
    return quenzo_test::run_child({"/usr/bin/env", "sqlite3", "-batch", file, command}, 30s).output;
  }

  std::string record_;
  std::string script_;
};

TEST_F(LarderReplica, ANewReplicaInstallsEveryListedCheckpoint) {
  // The master's checkpoints are taken at its start, with its initial rows.
  add_larder_bundle(orders_larder("INSERT INTO ord VALUES (1, 'mon', 10, 'first');"));
  add_replicator({"orders.0", "orders.1"}, true);
  add_replica_bundle(replica_larder());
  start_node(true);
  ASSERT_TRUE(eventually([&] { return !asked("TK_REPLICA_ACQUIRE").empty(); }, 60s)) << node_.log();
  EXPECT_EQ(asked("TK_REPLICA_LISTDBS"), std::vector<std::string>{""});
  EXPECT_EQ(asked("TK_REPLICA_GETCHKPNT"), (std::vector<std::string>{"orders\\00", "orders\\01"}));
  for (const char* file : {"orders.db0", "orders.db1"}) {
    EXPECT_EQ(sqlite(replica_file(file), "SELECT * FROM ord;"), "1|mon|10|first\n") << file;
    EXPECT_FALSE(std::filesystem::exists(replica_file(std::string(file) + ".bkp"))) << file;
  }
  // A new replica starts pulling from the beginning.
  EXPECT_EQ(asked("TK_REPLICA_ACQUIRE").front(), "");
  EXPECT_EQ(sqlite(replica_file("stowagedb"), "SELECT Id FROM LastReplica;"), "-1\n");
}

TEST_F(LarderReplica, BatchesAreAppliedOnTheirInstanceWithTheirCommitIdAndFailuresRolledBack) {
  // Ids: a plain one; one with bit 63 set (from 2038 on), stored as the
  // same 64 bits and asked for again unchanged after a restart.
  script(
      "TK_REPLICA_LISTDBS ack nothing.0\n"
      "TK_REPLICA_ACQUIRE ack 100\t2\tINSERT INTO orders.ord VALUES (1, 'a', 1, NULL)\n"
      "TK_REPLICA_ACQUIRE ack 101\t1\tINSERT INTO orders.ord VALUES (2, 'b', 2, NULL)\tINSERT INTO nosuch VALUES (1)\n"
      "TK_REPLICA_ACQUIRE ack 9223372036854775809\t1\tINSERT INTO orders.ord VALUES (3, 'c', 3, 'it''s')\n"
      "TK_REPLICA_ACQUIRE ack 102\t3\tINSERT INTO orders.ord VALUES (4, 'd', 4, NULL)\n");
  add_replicator({}, false);
  add_replica_bundle(replica_larder());
  start_node(false);
  ASSERT_TRUE(eventually([&] { return asked("TK_REPLICA_ACQUIRE").size() >= 6; }, 60s)) << node_.log();
  const std::vector<std::string> ids = asked("TK_REPLICA_ACQUIRE");
  // The failing batch is asked for again with the same id; so is the one
  // for an instance the replica does not have.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 6),
            (std::vector<std::string>{"", "100", "100", "9223372036854775809", "9223372036854775809",
                                      "9223372036854775809"}));
  EXPECT_EQ(sqlite(replica_file("orders.db1"), "SELECT id, day FROM ord;"), "1|a\n");
  EXPECT_EQ(sqlite(replica_file("orders.db0"), "SELECT id, day, note FROM ord;"), "3|c|it's\n");
  EXPECT_EQ(sqlite(replica_file("stowagedb"), "SELECT Id, typeof(Id) FROM LastReplica;"),
            "-9223372036854775807|integer\n");
  // The replica logged it before it asked again; the line may still be on
  // its way through the hypervisor's log pipe.
  EXPECT_TRUE(log_has("Failed to get database connection for instance [3]. Transaction with CommitId [102]", 30s));

  stop_replica();
  start_replica();
  ASSERT_TRUE(eventually([&] { return asked("TK_REPLICA_LISTDBS").size() >= 2; }, 60s));
  EXPECT_EQ(asked("TK_REPLICA_LISTDBS")[1], "9223372036854775809");
  ASSERT_TRUE(eventually([&] { return asked("TK_REPLICA_ACQUIRE").size() > ids.size(); }, 60s));
  EXPECT_EQ(asked("TK_REPLICA_ACQUIRE").back(), "9223372036854775809");
}

TEST_F(LarderReplica, AMasterRestartStopsTheReplicaAndAStoredMinusOneIsSentUnsigned) {
  script(
      "TK_REPLICA_LISTDBS ack nothing.0\n"
      "TK_REPLICA_ACQUIRE token\n");
  add_replicator({}, false);
  add_replica_bundle(replica_larder());
  start_node(false);
  ASSERT_TRUE(log_has("MASTER restarted, we must also restart ...", 60s)) << node_.log();
  ASSERT_TRUE(eventually([&] { return !replica_running(); }, 30s));
  EXPECT_EQ(sqlite(replica_file("stowagedb"), "SELECT Id FROM LastReplica;"), "-1\n");
  start_replica();
  ASSERT_TRUE(eventually([&] { return asked("TK_REPLICA_LISTDBS").size() >= 2; }, 60s));
  EXPECT_EQ(asked("TK_REPLICA_LISTDBS")[1], "18446744073709551615");
}

TEST_F(LarderReplica, ACheckpointThatIsNotAZipRestoresTheLocalFileAndStops) {
  const std::string bad = scratch().file("bad.cp");
  std::ofstream(bad) << "not a zip archive";
  // A list that is not ready yet is asked for again; "../x" and "1x" name
  // no instance: skipped, nothing asked for them.
  script("TK_REPLICA_LISTDBS token\n"
         "TK_REPLICA_LISTDBS ack orders.../x\torders.1x\torders.0\n"
         "TK_REPLICA_GETCHKPNT file " + bad + "\n");
  add_replicator({}, false);
  add_replica_bundle(replica_larder("INSERT INTO ord VALUES (9, 'local', 0, NULL);"));
  start_node(false);
  ASSERT_TRUE(log_has("Failed to uncompress the checkpoint file", 60s)) << node_.log();
  ASSERT_TRUE(eventually([&] { return !replica_running(); }, 30s));
  EXPECT_EQ(asked("TK_REPLICA_LISTDBS").size(), 2u);
  EXPECT_EQ(log_lines("Waiting for the list of available database to be replicated").size(), 1u);
  EXPECT_EQ(asked("TK_REPLICA_GETCHKPNT"), std::vector<std::string>{"orders\\00"});
  EXPECT_EQ(log_lines("of the replicated list is not an instance of this replica").size(), 2u);
  EXPECT_EQ(sqlite(replica_file("orders.db0"), "SELECT id, day FROM ord;"), "9|local\n");
  EXPECT_FALSE(std::filesystem::exists(replica_file("orders.db0.bkp")));
  EXPECT_TRUE(asked("TK_REPLICA_ACQUIRE").empty());
  std::vector<std::string> folder;
  for (const auto& e : std::filesystem::directory_iterator(datadir() + "/replica")) folder.push_back(e.path().filename());
  for (const std::string& name : folder) EXPECT_EQ(name.find("x"), std::string::npos) << name;
}

TEST_F(LarderReplica, ACheckpointRefusedFiveTimesStopsTheReplica) {
  script("TK_REPLICA_LISTDBS ack orders.1\n");  // GETCHKPNT: refused by the Replicator without a folder
  add_replicator({}, false);
  add_replica_bundle(replica_larder("INSERT INTO ord VALUES (9, 'local', 0, NULL);"));
  start_node(false);
  ASSERT_TRUE(log_has("instance [1] !!! (0)", 60s)) << node_.log();
  ASSERT_TRUE(eventually([&] { return !replica_running(); }, 30s));
  EXPECT_EQ(asked("TK_REPLICA_GETCHKPNT").size(), 5u);
  for (int left = 4; left >= 0; --left) {
    EXPECT_EQ(log_lines("Failed to get the checkpoint file for the database [orders] instance [1] !!! (" +
                        std::to_string(left) + ")")
                  .size(),
              1u)
        << left;
  }
  EXPECT_FALSE(std::filesystem::exists(replica_file("orders.cp")));
  EXPECT_EQ(sqlite(replica_file("orders.db1"), "SELECT id FROM ord;"), "9\n");
  EXPECT_TRUE(asked("TK_REPLICA_ACQUIRE").empty());
}

TEST_F(LarderReplica, TheReplicaAnswersItsTwoQueriesAndTheMastersSequencers) {
  LarderBundle master = orders_larder();
  master.sequences = {"OrderIdGen", "MasterOnly"};
  add_larder_bundle(master);
  script("TK_REPLICA_LISTDBS ack nothing.0\n");
  add_replicator({}, false);
  add_replica_bundle(replica_larder());
  start_node(true);
  ASSERT_TRUE(eventually([&] { return !asked("TK_REPLICA_ACQUIRE").empty(); }, 60s)) << node_.log();

  // A sequencer value the master hands out is applied on the replica; one
  // the replica does not know is refused (the master only logs it).
  const auto increment = [&](const std::string& name) {
    return ask_service("Persistence", TK_PERSIST_SEQUENCER_INCREMENT, name, FM_PARAM, 30'000'000);
  };
  EXPECT_EQ(increment("OrderIdGen").data, "1");
  EXPECT_EQ(increment("OrderIdGen").data, "2");
  EXPECT_EQ(sqlite(replica_file("stowagedb"), "SELECT SeqNo FROM Sequencer WHERE SeqNm='OrderIdGen';"), "2\n");
  EXPECT_EQ(increment("MasterOnly").data, "1");
  EXPECT_TRUE(log_has("[REPLICATION] Failed to replicate the sequencer [MasterOnly] current value [1]"));
  EXPECT_TRUE(log_lines("[REPLICATION] Failed to replicate the sequencer [OrderIdGen]").empty());

  const std::string failover = replica_file("failover/orders.cp1");
  std::ofstream(failover, std::ios::binary) << std::string("cp\0data", 7);
  ASSERT_EQ(sqlite(replica_file("orders.db1"), "PRAGMA user_version=77;"), "");
  struct Case {
    int32_t token;
    std::string data;
    int32_t reply;
    std::string answer;
  };
  const Case cases[] = {
      {TK_REPLICA_GETUSERVERSION, std::string("orders\0" "1", 8), TK_SYS_ACK, "77"},
      {TK_REPLICA_GETUSERVERSION, std::string("ORDERS\0" "0", 8), TK_SYS_ACK, "0"},
      {TK_REPLICA_GETUSERVERSION, std::string("orders\0" "2", 8), TK_SYS_NAK, ""},
      {TK_REPLICA_GETUSERVERSION, std::string("orders\0" "../x", 11), TK_SYS_NAK, ""},
      {TK_REPLICA_GETUSERVERSION, std::string("nothing\0" "0", 9), TK_SYS_NAK, ""},
      {TK_REPLICA_GETFAILOVERCHKPNT, std::string("orders\0" "1", 8), TK_SYS_ACK, std::string("cp\0data", 7)},
      {TK_REPLICA_GETFAILOVERCHKPNT, std::string("orders\0" "0", 8), TK_SYS_NAK, ""},
      {TK_REPLICA_GETFAILOVERCHKPNT, std::string("orders\0" "1x", 9), TK_SYS_NAK, ""},
      {TK_REPLICA_GETFAILOVERCHKPNT, "", TK_SYS_NAK, ""},
  };
  for (const Case& c : cases) {
    const Answer a = ask_service("Replica", c.token, c.data, FM_PARAM);
    EXPECT_EQ(a.token, c.reply) << MB_GetTokenName(c.token) << " " << c.data;
    EXPECT_EQ(a.data, c.answer) << MB_GetTokenName(c.token) << " " << c.data;
  }
}

TEST_F(LarderReplica, AMastersCommitsArriveInTheReplicasFiles) {
  add_larder_bundle(orders_larder("INSERT INTO ord VALUES (1000, 'seed', 0, NULL);"));
  add_replicator({"orders.0", "orders.1"}, true);
  add_replica_bundle(replica_larder());
  start_store();
  const auto commit = [&](int n) {
    const std::string instance = std::to_string(n % 2);
    std::string text = "INSERT INTO orders.ord VALUES (" + std::to_string(n) + ", 'day" + std::to_string(n % 7) +
                      "', " + std::to_string(n * 125) + ", 'order ''" + std::to_string(n) + "''')";
    if (n % 10 == 9) text = "UPDATE orders.ord SET total = total + 1, note = NULL WHERE id = " + std::to_string(n - 2);
    const Answer a = sql(TK_PERSIST_SCRIPTEXEC,
                         RequestDocument().stmt(text).element("INSTANCE", instance).component("tester.(1:0x1)"));
    ASSERT_EQ(a.token, TK_PERSIST_SCRIPTEXEC) << a.data;
  };
  // Half before the replica starts (kept by the Replicator), half while
  // it pulls.
  for (int n = 1; n <= 50; ++n) commit(n);
  start_replica();
  for (int n = 51; n <= 100; ++n) commit(n);
  for (const char* file : {"orders.db0", "orders.db1"}) {
    const std::string master = sqlite(datadir() + "/" + file, ".dump");
    size_t rows = 0;
    for (size_t at = master.find("INSERT INTO ord VALUES"); at != std::string::npos;
         at = master.find("INSERT INTO ord VALUES", at + 1))
      ++rows;
    ASSERT_GE(rows, 41u) << master;  // the seed and at least 40 orders
    EXPECT_TRUE(eventually([&] { return sqlite(replica_file(file), ".dump") == master; }, 60s))
        << file << "\nmaster:\n" << master << "\nreplica:\n" << sqlite(replica_file(file), ".dump");
  }
  EXPECT_EQ(asked("TK_REPLICATE").size(), 100u);
  EXPECT_TRUE(log_lines("Replication service failure").empty());
}

}  // namespace
}  // namespace persistence_test
