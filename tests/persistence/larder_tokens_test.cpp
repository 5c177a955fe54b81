// The persistence tokens the component answers itself, on a node: the
// database list, purges, sequencers and the procedures' names and
// parameters.
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <set>

#include "larder_node.h"
#include "support/eventually.h"
#include "support/params.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;
using quenzo_test::params;
using quenzo_test::split_params;


// The procedure touch names :posid in both of its statements and :day in one, so the parameter
// test can tell a list of distinct names from a list of occurrences. The greater-than sign is
// written as an entity because the text is XML.
constexpr const char* kProcedures = R"(<?xml version="1.0"?>
<Procedures>
  <Procedure name="open_orders">SELECT id FROM orders.ord WHERE id = :posid</Procedure>
  <Procedure name="touch">UPDATE orders.ord SET day = day WHERE id = :posid AND day &gt; :day; SELECT id FROM orders.ord WHERE id = :posid</Procedure>
</Procedures>
)";

// Two order database instances (map 1, 2), the sequencers of the main
// database, two procedures.
LarderBundle orders_bundle() {
  LarderBundle b;
  // No initial rows: a purge's archive database gets the initialisation
  // script too.
  StoreDatabase orders = quenzo_test::store_database("orders", "CREATE TABLE ord(id INTEGER PRIMARY KEY, day TEXT);");
  // With this flag the tests find one file per instance, orders.db0 and orders.db1.
  orders.multi_instance = true;
  b.databases = {orders};
  b.instances = 2;
  // The map entries are the numbers that clients send. Their positions give the file suffixes, so
  // POS 1 is orders.db0 and POS 2 is orders.db1.
  b.instancesmap = {"1", "2"};
  b.sequences = {"OrderIdGen", "Other"};
  b.procedures = kProcedures;
  b.onabnormal = "ignore";
  return b;
}

class LarderTokens : public LarderNodeTest {
 protected:
  Answer ask(int32_t token, const std::string& data, int32_t format = FM_PARAM) const {
    return ask_service("Persistence", token, data, format, 60'000'000);
  }
  // One row count of a file, read with sqlite3.
  long long count(const std::string& file, const std::string& sql) const {
    sqlite3* db = nullptr;
    // The value -1 survives a failed open, prepare or step, so a missing file or table can't pass
    // for a count of zero. The result is the first column of the first row, which also lets a test
    // read a stored value such as SeqNo.
    long long n = -1;
    // Opening read-only keeps a check from creating the file it looks for.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    // SQLite usually hands back a handle even when the open fails, so the close stands outside the
    // success branch. Closing a null handle does nothing.
    sqlite3_close(db);
    return n;
  }
};

TEST_F(LarderTokens, TheDatabaseListNamesEachInstanceWithItsCheckpoint) {
  LarderBundle b = orders_bundle();
  b.replication = "true";
  b.locate_replica_timeout = "5";
  // Replication is switched on for the bundle and for this database, and the list is then expected
  // to show replication="1" for both instances.
  b.databases[0].replication = true;
  add_larder_bundle(b);
  start_store();
  const Answer list = ask(TK_PERSIST_LISTDBS, "");
  EXPECT_EQ(list.token, TK_PERSIST_LISTDBS);
  EXPECT_EQ(list.format, FM_XML);
  // The instance attribute carries the map number while the checkpoint suffix counts from zero:
  // instance 1 goes with orders.cp0 and instance 2 with orders.cp1. Only the start-up time is left
  // open, as sixteen digits.
  const std::regex document(
      "<Databases startuptime=\"[0-9]{16}\">"
      "\n\t<DB name=\"orders\" instance=\"1\" replication=\"1\" checkpoint=\"" +
      datadir() + "/orders.cp0\"/>"
                  "\n\t<DB name=\"orders\" instance=\"2\" replication=\"1\" checkpoint=\"" +
      datadir() + "/orders.cp1\"/>\n</Databases>");
  EXPECT_TRUE(std::regex_match(list.data, document)) << list.data;
  stop();
}

TEST_F(LarderTokens, PurgesRefuseWhatNamesNoFileAndArchiveWhatTheyRemove) {
  add_larder_bundle(orders_bundle());
  start_store();
  // INSTANCE takes the zero-based index here, unlike the purge requests below, which take the map
  // number. Each file gets one row from before 2020 and one from after it.
  for (const char* instance : {"0", "1"}) {
    const Answer a = sql(TK_PERSIST_SCRIPTEXEC, RequestDocument()
                                                    .stmt("INSERT INTO orders.ord VALUES (1, '2019-01-01'), (2, '2031-01-01')")
                                                    .element("INSTANCE", instance)
                                                    .component("tester.(1:0x1)"));
    ASSERT_EQ(a.token, TK_PERSIST_SCRIPTEXEC) << a.data;
  }
  const std::string out = scratch().path() + "/purged";
  // Days are compared as text: '2019-01-01' sorts before '2020' and is moved, '2031-01-01' sorts
  // after it and stays. The copy must come before the delete, or there would be nothing left to
  // archive.
  const std::string script =
      "INSERT INTO backupdb.ord SELECT * FROM onlinedb.ord WHERE day < '2020';"
      "DELETE FROM onlinedb.ord WHERE day < '2020';";
  const std::string nothing = "DELETE FROM onlinedb.ord WHERE day < '1900';";
  const auto answer_of = [](const std::string& data) {
    const std::vector<std::string> texts = split_params(data);
    // An answer with fewer than two values is returned raw, so a failed comparison shows what
    // really arrived.
    return texts.size() >= 2 ? texts[0] + "|" + texts[1] : data;
  };
  struct Case {
    const char* label;
    std::vector<std::string> texts;
    std::string expected;  // code|message
  };
  const std::string long_alias(1000, 'q');
  const Case refused[] = {
      {"two values", {"orders", "1"}, "-1|Invalid number of parameters [2]"},
      {"unknown alias", {"nothing", "1", script, out}, "-2|Invalid database [nothing]"},
      {"instance equal to the count", {"orders", "3", script, out}, "-3|Invalid instance number [3]"},
      {"negative instance", {"orders", "-1", script, out}, "-3|Invalid instance number [-1]"},
      {"no number", {"orders", "x", script, out}, "-3|Invalid instance number [x]"},
      {"long alias", {long_alias, "1", script, out}, "-2|Invalid database [" + long_alias.substr(0, 233)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    const Answer a = ask(TK_PURGE_DB, params(c.texts));
    EXPECT_EQ(a.token, TK_PURGE_DB);
    EXPECT_EQ(a.format, FM_PARAM);
    EXPECT_LE(a.data.size(), 256u);
    EXPECT_EQ(answer_of(a.data), c.expected);
  }
  // A refused purge must leave no trace: no output folder, and no database file named after the
  // bad instance text.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(datadir() + "/orders.db-1"));
  EXPECT_FALSE(std::filesystem::exists(datadir() + "/orders.dbx"));
  EXPECT_EQ(ask(TK_PURGE_DB, "orders", FM_STRING).token, TK_SYS_NAK);

  // A purge that removes nothing leaves no archive; one that removes the
  // old order archives it under its instance. POS 2 is instance 1; the
  // alias matches in any case and is answered as sent.
  const Answer none = ask(TK_PURGE_DB, params({"orders", "1", nothing, out}));
  EXPECT_EQ(answer_of(none.data), "0|Database [orders] purged successfully.");
  const Answer purged = ask(TK_PURGE_DB, params({"ORDERS", "2", script, out}));
  // The explicit length of 42 is needed because the text holds zero bytes, at the first of which a
  // plain literal would end.
  EXPECT_EQ(purged.data, std::string("0\0Database [ORDERS] purged successfully.\0\0", 42));
  std::vector<std::string> archives;
  // The folder is named after the zero-based index, so POS 2 leads to orders_1. A missing folder
  // makes the iterator throw, which also fails the test.
  for (const auto& e : std::filesystem::directory_iterator(out + "/orders_1")) archives.push_back(e.path().filename());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0], std::regex("orders_db1_[0-9]{14}\\.zip"))) << archives[0];
  // Instance 1 lost one of its two rows, while instance 0 keeps both, since its own purge matched
  // nothing.
  EXPECT_EQ(count(datadir() + "/orders.db1", "SELECT count(*) FROM ord"), 1);
  EXPECT_EQ(count(datadir() + "/orders.db0", "SELECT count(*) FROM ord"), 2);
  stop();
}

TEST_F(LarderTokens, SequencersCountResetAndRefuseUnknownNames) {
  add_larder_bundle(orders_bundle());
  start_store();
  const auto value = [&](int32_t token, const std::vector<std::string>& texts) {
    const Answer a = ask(token, params(texts));
    // Any token other than TK_SYS_ACK becomes "NAK", so values and refusals can be compared in the
    // same way.
    return a.token == TK_SYS_ACK ? a.data : std::string("NAK");
  };
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_INCREMENT, {"OrderIdGen"}), "1");
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_INCREMENT, {"OrderIdGen"}), "2");
  // A reset stores the given number and answers it, so the next increment gives 42. Without a
  // number, as for Other below, it resets to 0.
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_RESET, {"OrderIdGen", "41"}), "41");
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_INCREMENT, {"OrderIdGen"}), "42");
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_RESET, {"Other"}), "0");
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_INCREMENT, {"Nothing"}), "NAK");
  // The quote would end an SQL string literal early if the name were pasted into a statement; the
  // expected result is the same refusal as for an unknown name.
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_INCREMENT, {"a'b"}), "NAK");
  EXPECT_EQ(value(TK_PERSIST_SEQUENCER_RESET, {"OrderIdGen", "x"}), "NAK");
  EXPECT_EQ(ask(TK_PERSIST_SEQUENCER_INCREMENT, "").token, TK_SYS_NAK);
  // The stored number equals the last one handed out, so the refused reset to "x" changed nothing.
  // The row count below shows that refused names added no sequencer.
  EXPECT_EQ(count(datadir() + "/stowagedb", "SELECT SeqNo FROM Sequencer WHERE SeqNm = 'OrderIdGen'"), 42);
  EXPECT_EQ(count(datadir() + "/stowagedb", "SELECT count(*) FROM Sequencer"), 2);
  stop();
}

TEST_F(LarderTokens, WithoutInstancesTheSequencersAreRefused) {
  LarderBundle b = orders_bundle();
  b.instances = 0;
  b.instancesmap.clear();
  add_larder_bundle(b);
  start_store();
  EXPECT_EQ(ask(TK_PERSIST_SEQUENCER_INCREMENT, params({"OrderIdGen"})).token, TK_SYS_NAK);
  EXPECT_EQ(ask(TK_PERSIST_GET_PROCEDURE_PARAMS, "touch").token, TK_SYS_NAK);
  // The refusals must come from a component that is still running, not from one that died on the
  // request.
  EXPECT_GT(larder_pid(), 0);
  stop();
}

TEST_F(LarderTokens, ProceduresAreListedInOrderWithTheirParametersOnce) {
  add_larder_bundle(orders_bundle());
  start_store();
  const Answer list = ask(TK_PERSIST_GET_PROCEDURES_LIST, "");
  EXPECT_EQ(list.token, TK_SYS_ACK);
  EXPECT_EQ(split_params(list.data), (std::vector<std::string>{"open_orders", "touch"}));
  const Answer touch = ask(TK_PERSIST_GET_PROCEDURE_PARAMS, "touch");
  EXPECT_EQ(touch.token, TK_SYS_ACK);
  const std::vector<std::string> names = split_params(touch.data);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"posid", "day"}));
  // The set ignores order but also hides repeats: posid, posid, day would pass it. The size check
  // catches that.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(ask(TK_PERSIST_GET_PROCEDURE_PARAMS, "nothing").token, TK_SYS_NAK);
  EXPECT_EQ(ask(TK_PERSIST_GET_PROCEDURE_PARAMS, "").token, TK_SYS_NAK);
  EXPECT_EQ(ask(TK_PERSIST_EXPORTDB, "").token, TK_SYS_NAK);
  stop();
}

}  // namespace
}  // namespace persistence_test
