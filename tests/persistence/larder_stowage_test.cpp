// The database driver "stowage" through the real persistence component on a
// node, with the driver tests' data (shop_fixture.h): the Response
// documents equal those of the test persistence service byte for byte for
// the same requests, the driver's calls give the same results as against
// that service, and the persistence client program runs a transaction.
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_strings.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <regex>

#include "cupboard/cupboard.h"
#include "fake_persistence.h"
#include "larder_node.h"
#include "shop_fixture.h"
#include "support/child.h"
#include "switchyard/switchyard.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;

// larder with the shop database in two instances (map 101, 102) and the
// driver tests' procedures.
LarderBundle shop_bundle() {
  LarderBundle bundle;
  StoreDatabase shop = quenzo_test::store_database("shop", kShopDdl, kShopRows);
  // Two instances of this database mean two files, shop.db0 and shop.db1, each filled with the
  // same DDL and rows; the tests below tell the instances apart by these file names.
  shop.multi_instance = true;
  bundle.databases = {shop};
  bundle.procedures = kShopProcedures;
  bundle.instances = 2;
  // The position in this list is the instance number: 101 leads to instance 0 and 102 to instance
  // 1. An id outside the list, such as 103, is refused.
  bundle.instancesmap = {"101", "102"};
  return bundle;
}

// Fixture that can hold the driver, its bus connection and the pool in the test process itself,
// beside the node. The pointers stay null until a test opens them, and TearDown relies on that to
// know what there is to close.
class LarderStowage : public LarderNodeTest {
 protected:
  // Takes things down in the reverse of their creation: the handle was opened on bus_ and with
  // pool_, so it goes first, then the bus, then the pool. The null checks let it run after a test
  // that opened nothing, or after an open_driver that stopped halfway.
  void TearDown() override {
    if (handle_) apr_dbd_close(driver_, handle_);
    handle_ = nullptr;
    if (bus_) MB_Finalize(bus_);
    bus_ = nullptr;
    if (pool_) apr_pool_destroy(pool_);
    pool_ = nullptr;
    LarderNodeTest::TearDown();
  }

  // Opens the driver in this process, as a component of the node does.
  void open_driver() {
    // APR-util reads LD_LIBRARY_PATH itself when it looks for a driver library, so setting it in
    // the running process works, but it has to happen before apr_dbd_get_driver.
    setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(kPort).c_str(), 1);
    setenv("WARDENCOMPNAME", "Tester", 1);
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_get_driver(pool_, "stowage", &driver_), APR_SUCCESS);
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = 0;
    bus_ = MB_Initialize(own, "Tester", &status, __FILE__, __LINE__);
    // The service description is needed only for MB_Initialize. It is released before the
    // assertion, so a failed connection does not leave it behind.
    MB_ReleaseService(own);
    ASSERT_NE(bus_, nullptr);
    // This driver takes the bus context itself where APR's signature has a connection string: the
    // cast passes a pointer, not text. The handle depends on bus_, which must therefore stay alive
    // until the handle is closed.
    ASSERT_EQ(apr_dbd_open(driver_, pool_, reinterpret_cast<const char*>(bus_), &handle_), APR_SUCCESS);
    ASSERT_NE(handle_, nullptr);
  }

  // Runs a query and flattens each row to one text, columns joined by a bar. A failing query is
  // reported here with the driver's message and gives an empty list.
  std::vector<std::string> select(const std::string& sql) {
    apr_dbd_results_t* res = nullptr;
    const int rc = apr_dbd_select(driver_, pool_, handle_, &res, sql.c_str(), 0);
    EXPECT_EQ(rc, 0) << apr_dbd_error(driver_, handle_, rc);
    std::vector<std::string> out;
    if (rc != 0) return out;
    const int ncols = apr_dbd_num_cols(driver_, res);
    apr_dbd_row_t* row = nullptr;
    // Row number -1 asks for the next row, and a non-zero result ends the loop. The limit of 1000
    // keeps a driver that never reports the end from hanging the test; a longer result would be
    // cut there.
    for (int i = 0; i < 1000 && apr_dbd_get_row(driver_, pool_, res, &row, -1) == 0; ++i) {
      std::string line;
      for (int c = 0; c < ncols; ++c) {
        if (c) line += "|";
        const char* v = apr_dbd_get_entry(driver_, row, c);
        // NULL gets its own mark so that it stays distinct from an empty text: the shop rows read
        // 2|<null> and 3| here.
        line += v ? v : "<null>";
      }
      out.push_back(line);
    }
    return out;
  }

  // Sends one statement as a list: the two added NULs end the statement and then leave an empty
  // string behind it. The count of changed rows is dropped, and 0 means success.
  int run_script(const std::string& sql) {
    std::string list = sql;
    list += '\0';
    list += '\0';
    int n = 0;
    return apr_dbd_query(driver_, handle_, &n, list.data());
  }

  apr_pool_t* pool_ = nullptr;
  const apr_dbd_driver_t* driver_ = nullptr;
  apr_dbd_t* handle_ = nullptr;
  MB_Context* bus_ = nullptr;
};

TEST_F(LarderStowage, ResponsesEqualTheTestServiceByteForByte) {
  add_larder_bundle(shop_bundle());
  start_store();

  // The test service on a copy of the same data, in this process.
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  // The pool is the fixture's, so it is destroyed in TearDown, after the local fake service that
  // uses definitions allocated from it is gone.
  ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
  sqlDBConnInitialize(pool_);
  const std::string shop = scratch().file("fake-shop.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(shop.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, (std::string(kShopDdl) + kShopRows).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  persistence_test::Setup setup;
  // Zeroed memory leaves the fields not set below at null or 0.
  auto* def = static_cast<DBDef*>(apr_pcalloc(pool_, sizeof(DBDef)));
  def->dbname = "shop";
  def->dbfile = apr_pstrdup(pool_, shop.c_str());
  ll_insert(&setup.databases, nullptr, def);
  const std::string procedures = scratch().write("fake-procedures.xml", kShopProcedures);
  const char* files[] = {procedures.c_str()};
  loadPredefinedProcedures(pool_, 1, files, &setup.procedures);
  setup.maindb = scratch().file("fake-main.db");
  FakePersistence fake(setup);

  struct Case {
    const char* label;
    int32_t token;
    std::string document;
  };
  // Adds the same instance and component to each request. The builder is taken by value, so a case
  // can pass a temporary and get the finished text back.
  const auto on = [](RequestDocument doc) { return doc.element("INSTANCE", "1").component("tester.(1:0x1)").text(); };
  // Both services get the cases in this order, on separate databases. The script sets v to itself,
  // so the rows stay equal on both sides for the cases after it.
  const Case cases[] = {
      {"rows with NULL and an empty text", TK_PERSIST_QUERYEXEC,
       on(RequestDocument().stmt("SELECT k, v FROM shop.item ORDER BY k"))},
      {"quoted names and values", TK_PERSIST_QUERYEXEC,
       on(RequestDocument().stmt("SELECT 'x<y' AS \"a&b\", NULL AS n, '' AS e"))},
      {"no rows", TK_PERSIST_QUERYEXEC, on(RequestDocument().stmt("SELECT k FROM shop.item WHERE k > 99"))},
      {"database error", TK_PERSIST_QUERYEXEC, on(RequestDocument().stmt("SELECT * FROM nothing WHERE 1 < 2"))},
      {"query without statement", TK_PERSIST_QUERYEXEC, on(RequestDocument())},
      {"script", TK_PERSIST_SCRIPTEXEC,
       on(RequestDocument().stmt("UPDATE shop.item SET v = v WHERE k < 3").stmt("SELECT 1"))},
      {"script without statement", TK_PERSIST_SCRIPTEXEC, on(RequestDocument())},
      {"procedure", TK_PERSIST_PROCEXEC, on(RequestDocument().procname("item").param("k", "1"))},
      {"procedure on a prepared table", TK_PERSIST_PROCEXEC,
       on(RequestDocument().procname("by_ids").param("PreparedIntegerTable", "3,1"))},
      {"unknown procedure", TK_PERSIST_PROCEXEC, on(RequestDocument().procname("nothing"))},
      {"release of an unknown connection", TK_PERSIST_CONNRELEASE,
       on(RequestDocument().connid("00000000-0000-0000-0000-000000000000"))},
      {"pin", TK_PERSIST_CONNALLOC, on(RequestDocument())},
  };
  // A pin answers with a connection id that differs between the services, so ids are replaced by a
  // fixed word on both sides before comparing. Only lower-case hex digits match.
  const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer real = sql(c.token, c.document);
    const Answer test = quenzo_test::ask("127.0.0.1", fake.port(), c.token, c.document, FM_XML);
    // Holds for the failing cases too: a database error or an unknown procedure keeps the
    // request's token, and the failure is told in the document, which is why that must not be
    // empty.
    EXPECT_EQ(real.token, c.token);
    EXPECT_EQ(real.token, test.token);
    EXPECT_EQ(real.format, test.format);
    EXPECT_EQ(std::regex_replace(real.data, id, "ID"), std::regex_replace(test.data, id, "ID"));
    EXPECT_FALSE(real.data.empty());
  }
  stop();
}

TEST_F(LarderStowage, DriverCallsGiveTheTestServicesResults) {
  add_larder_bundle(shop_bundle());
  start_store();
  open_driver();
  // An ASSERT inside open_driver returns only from that function; without this check the test
  // would go on with a null handle.
  if (HasFatalFailure()) return;

  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, "SELECT k, v FROM shop.item ORDER BY k", 0), 0);
  // APR allows a driver to answer -1 when the row count is not known yet; here the full count is
  // expected even though the select asked for no random access.
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 3);
  EXPECT_EQ(apr_dbd_num_cols(driver_, res), 2);
  EXPECT_STREQ(apr_dbd_get_name(driver_, res, 1), "v");
  EXPECT_EQ(select("SELECT k, v FROM shop.item ORDER BY k"), (std::vector<std::string>{"1|one", "2|<null>", "3|"}));

  // The instance map: a POS id picks its instance's file.
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "102"), 0);
  EXPECT_EQ(select("SELECT file FROM pragma_database_list WHERE name='shop'"),
            std::vector<std::string>{datadir() + "/shop.db1"});
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "103"), 22);
  // The choice lasts on the handle, so the writes and reads from here on use instance 0.
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "101"), 0);
  EXPECT_EQ(select("SELECT file FROM pragma_database_list WHERE name='shop'"),
            std::vector<std::string>{datadir() + "/shop.db0"});

  // A committed transaction stays, a rolled back one goes.
  for (int mode : {APR_DBD_TRANSACTION_COMMIT, APR_DBD_TRANSACTION_ROLLBACK}) {
    apr_dbd_transaction_t* trans = nullptr;
    ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
    ASSERT_EQ(run_script("BEGIN"), 0) << apr_dbd_error(driver_, handle_, 0);
    // The modes are 0 for commit and 1 for rollback, so the passes insert keys 10 and 11, and only
    // 10 may be found afterwards.
    ASSERT_EQ(run_script("INSERT INTO shop.item VALUES (" + std::to_string(10 + mode) + ", 'm')"), 0);
    // The rollback pass sends no closing statement at all; undoing the insert is left to
    // apr_dbd_transaction_end, which goes by the mode set just before it.
    if (mode == APR_DBD_TRANSACTION_COMMIT) {
      ASSERT_EQ(run_script("COMMIT"), 0);
    }
    apr_dbd_transaction_mode_set(driver_, trans, mode);
    ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0) << apr_dbd_error(driver_, handle_, 0);
  }
  EXPECT_EQ(select("SELECT k FROM shop.item WHERE k >= 10"), std::vector<std::string>{"10"});

  // The prepared table keeps its order; escaped quotes are stored verbatim.
  apr_dbd_prepared_t* stmt = nullptr;
  // The statement text is empty because the label names the predefined procedure to run.
  ASSERT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "", "by_ids", &stmt), 0);
  // Arguments go in as name=value texts, and the null ends the variable list.
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "PreparedIntegerTable=3,1", nullptr), 0);
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 2);
  // Mixes characters special to SQL with ones special to XML, since the value travels inside a
  // request document and must come back unchanged.
  const char* value = "O'Brien's \"best\" & <more>";
  const char* quoted = apr_dbd_escape(driver_, pool_, value, handle_);
  ASSERT_EQ(run_script(std::string("UPDATE shop.item SET v = '") + quoted + "' WHERE k = 1"), 0);
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), std::vector<std::string>{value});
  stop();
}

TEST_F(LarderStowage, TheClientProgramRunsATransactionScriptsQueriesAndProcedures) {
  add_larder_bundle(shop_bundle());
  start_store();
  quenzo_test::ChildOptions options;
  options.env["LD_LIBRARY_PATH"] = quenzo_test::libraries_folder();
  // The steps run in the order given: 102 selects instance 1, the first transaction commits key
  // 20, the second rolls back key 21, then come a query, a procedure and a query bound to fail.
  const quenzo_test::ChildResult run = quenzo_test::run_child(
      {quenzo_test::program("persistence_client"), "--hypervisor", "127.0.0.1:14000", "--dbname", "102", "--begin",
       "--script", "BEGIN", "--script", "INSERT INTO shop.item VALUES (20, 'kept')", "--script", "COMMIT", "--commit",
       "--begin", "--script", "BEGIN", "--script", "INSERT INTO shop.item VALUES (21, 'gone')", "--rollback", "--query",
       "SELECT k, v FROM shop.item WHERE k >= 20", "--proc", "item", "k=2", "--query", "SELECT * FROM missing_table"},
      std::chrono::seconds(60), options);
  EXPECT_EQ(run.status, 1) << run.output;  // the last step fails
  // Each transaction shows a single changed line for all its scripts. The query finds only key 20,
  // which proves the rollback.
  EXPECT_NE(run.output.find("begun\nchanged 1\nended\nbegun\nchanged 1\nended\nrows 1\n20|kept\nrows 1\n2|<null>\n"
                            "error "),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("no such table: missing_table"), std::string::npos) << run.output;
  // Instance 1 has the row, instance 0 does not.
  EXPECT_EQ(response_rows(query("SELECT count(*) FROM shop.item WHERE k = 20", "1")), std::vector<std::string>{"1"});
  // A count gives a row even when nothing matches, so the absent key shows as 0 and not as an
  // empty result.
  EXPECT_EQ(response_rows(query("SELECT count(*) FROM shop.item WHERE k = 20", "0")), std::vector<std::string>{"0"});
  stop();
}

}  // namespace
}  // namespace persistence_test
