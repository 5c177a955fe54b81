// The "stowlocal" plug-in through the public apr_dbd_* calls: scripts,
// queries, result sets, stored procedures over two configured databases with
// the prepared-value tables, bookkeeping transactions and escaping.
#include <apr_strings.h>
#include <sqlite3.h>

#include "cupboard/cupboard.h"
#include "drivers_fixture.h"
#include "stowage/stowlocal.h"

namespace {

// Exercises the driver end to end against real SQLite files. For each test the fixture creates a
// "shop" and an "audit" database, loads the procedures below from an XML file and opens one
// connection with both databases attached. The tests then call the public apr_dbd_* functions and
// compare statuses, error texts and rows, often reading the tables back through select to see what
// was really stored. Expected statuses are written as plain numbers, so a change in a returned
// code shows up here. The procedures cover reading the integer table, echoing parameters, mixing
// an update with a select, and writing to the second database.
const char* kProcedures = R"(<?xml version="1.0"?>
<Procedures>
  <Procedure name="by_ids">SELECT p.id, (SELECT v FROM shop.item WHERE k = p.id) FROM temp.PreparedIntegerTable p</Procedure>
  <Procedure name="count_ids">SELECT count(*) AS n FROM temp.PreparedIntegerTable</Procedure>
  <Procedure name="echo">SELECT $PreparedIntegerTable AS list, $name AS name</Procedure>
  <Procedure name="touch_and_read">UPDATE shop.item SET v = v || '!' WHERE k &lt;= $k; SELECT k FROM shop.item WHERE k = $k</Procedure>
  <Procedure name="log_line">INSERT INTO audit.log(line) VALUES ($line)</Procedure>
</Procedures>
)";

// Holds the driver, the open parameters and one connection. The helpers wrap the driver calls and
// check their status, so a test body can concentrate on the results.
class Stowlocal : public DriverTest {
 protected:
  // Each step feeds the next: the database definitions and procedures go into params_, and open()
  // hands params_ to the driver.
  void SetUp() override {
    DriverTest::SetUp();
    driver_ = load(STOWLOCAL_DRIVER_NAME);
    ASSERT_NE(driver_, nullptr);
    add("shop", "shop.db");
    add("audit", "audit.db");
    std::string procs = write("procs.xml", kProcedures);
    const char* files[] = {procs.c_str()};
    loadPredefinedProcedures(pool_, 1, files, &params_.procedures);
    // The configured databases exist before the procedures are prepared.
    create("shop.db", "CREATE TABLE item(k INTEGER PRIMARY KEY, v TEXT);"
                      "INSERT INTO item VALUES (1,'one'),(2,'two'),(3,'three');");
    create("audit.db", "CREATE TABLE log(line TEXT);");
    handle_ = open();
    ASSERT_NE(handle_, nullptr);
  }

  // Writes through SQLite directly, not through the driver, so the starting data does not depend
  // on the code under test.
  void create(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path(file).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Runs even when an assertion stopped SetUp, hence the null check. The connection lives in a
  // sub-pool of pool_, so it is closed before the base class cleans up.
  void TearDown() override {
    if (handle_) apr_dbd_close(driver_, handle_);
    DriverTest::TearDown();
  }

  // The strings are copied into pool_ because the definition outlives the arguments it is made
  // from.
  void add(const std::string& name, const std::string& file) {
    auto* def = static_cast<DBDef*>(apr_pcalloc(pool_, sizeof(DBDef)));
    def->dbname = apr_pstrdup(pool_, name.c_str());
    def->dbfile = apr_pstrdup(pool_, path(file).c_str());
    def->loadprio = 100;
    ll_insert(&params_.databases, nullptr, def);
  }

  // Every call makes a new connection from the same params_, which lets a test hold a second one
  // beside handle_.
  apr_dbd_t* open() {
    apr_dbd_t* handle = nullptr;
    const char* error = nullptr;
    EXPECT_EQ(apr_dbd_open_ex(driver_, pool_, reinterpret_cast<const char*>(&params_), &handle, &error), 0)
        << (error ? error : "");
    return handle;
  }

  // A statement list: each statement ended by a NUL, the list by an empty one.
  static std::string list(std::initializer_list<std::string> statements) {
    // For the statements A and B the result is A, NUL, B, NUL, NUL, which is the form the driver's
    // query loop walks.
    std::string out;
    for (const std::string& s : statements) out += s + '\0';
    out += '\0';
    return out;
  }

  // The temporary list lives until the query call has returned, so passing its data() is enough.
  // The change count is dropped.
  void run(const std::string& sql) {
    int nrows = 0;
    ASSERT_EQ(apr_dbd_query(driver_, handle_, &nrows, list({sql}).data()), 0)
        << sql << ": " << apr_dbd_error(driver_, handle_, 0);
  }

  // Yields one string per row, with the columns joined by "|" as the expected values in the tests
  // show.
  std::vector<std::string> select(const std::string& sql) {
    apr_dbd_results_t* res = nullptr;
    EXPECT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, sql.c_str(), 0), 0) << sql;
    return rows(driver_, pool_, res);
  }

  // The SQL text has to be empty, since the driver accepts only a procedure name, passed as the
  // label. Without a handle the fixture's own connection is used.
  apr_dbd_prepared_t* prepare(const char* name, apr_dbd_t* handle = nullptr) {
    apr_dbd_prepared_t* stmt = nullptr;
    EXPECT_EQ(apr_dbd_prepare(driver_, pool_, handle ? handle : handle_, "", name, &stmt), 0);
    return stmt;
  }

  const apr_dbd_driver_t* driver_ = nullptr;
  // Value-initialised, so tempddl stays null unless a test sets it.
  StowlocalParams params_{};
  apr_dbd_t* handle_ = nullptr;
};

TEST_F(Stowlocal, QueryAddsTheChangedRowsOfEveryStatementToThePresetCount) {
  // The first statement changes the rows with keys 1 and 2, the second the row with key 3, which
  // makes three changes.
  const std::string two = list({"UPDATE shop.item SET v = 'x' WHERE k < 3", "UPDATE shop.item SET v = 'y' WHERE k = 3"});
  int nrows = 0;
  EXPECT_EQ(apr_dbd_query(driver_, handle_, &nrows, two.data()), 0);
  EXPECT_EQ(nrows, 3);
  // The driver adds to the value it finds: 4 preset plus 3 changes gives 7.
  nrows = 4;
  EXPECT_EQ(apr_dbd_query(driver_, handle_, &nrows, two.data()), 0);
  EXPECT_EQ(nrows, 7);
}

// There is no rollback around the list: the first update stays, the second statement fails, and
// the third is never reached, so row 2 still reads "two".
TEST_F(Stowlocal, QueryStopsAtTheFailingStatementAndKeepsTheEarlierOnes) {
  int nrows = 0;
  const std::string sql = list({"UPDATE shop.item SET v = 'changed' WHERE k = 1", "INSERT INTO nosuch VALUES (1)",
                                "UPDATE shop.item SET v = 'never' WHERE k = 2"});
  const int rc = apr_dbd_query(driver_, handle_, &nrows, sql.data());
  EXPECT_EQ(rc, 1);  // SQLITE_ERROR
  EXPECT_EQ(std::string(apr_dbd_error(driver_, handle_, rc)), "dbd_stowlocal_query: no such table: nosuch");
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k IN (1,2) ORDER BY k"),
            (std::vector<std::string>{"changed", "two"}));
}

TEST_F(Stowlocal, SelectDeliversRowsColumnsNullAndEmptyText) {
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, "SELECT k, v, NULL AS n, '' AS e FROM shop.item ORDER BY k", 0),
            0);
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 3);
  EXPECT_EQ(apr_dbd_num_cols(driver_, res), 4);
  EXPECT_STREQ(apr_dbd_get_name(driver_, res, 1), "v");
  // Columns count from 0, so index 4 is one past the last of four and gives null, not an error.
  EXPECT_EQ(apr_dbd_get_name(driver_, res, 4), nullptr);
  void* coltype = nullptr;
  // Checks that a select leaves no "COLTYPE" entry on the caller's pool.
  apr_pool_userdata_get(&coltype, "COLTYPE", pool_);
  EXPECT_EQ(coltype, nullptr);
  apr_dbd_row_t* row = nullptr;
  // Row numbers count from 0 here: 2 is the third row, and 3 further down is already past the end.
  ASSERT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, 2), 0);
  EXPECT_STREQ(apr_dbd_get_entry(driver_, row, 1), "three");
  // Columns 2 and 3 tell SQL NULL from empty text: the first reads as a null pointer, the second
  // as an empty string.
  EXPECT_EQ(apr_dbd_get_entry(driver_, row, 2), nullptr);
  ASSERT_NE(apr_dbd_get_entry(driver_, row, 3), nullptr);
  EXPECT_STREQ(apr_dbd_get_entry(driver_, row, 3), "");
  EXPECT_EQ(apr_dbd_get_entry(driver_, row, 4), nullptr);
  EXPECT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, 3), 70014);
}

TEST_F(Stowlocal, SequentialRowsEndWithNoMoreRows) {
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, "SELECT k FROM shop.item WHERE k < 3 ORDER BY k", 0), 0);
  apr_dbd_row_t* row = nullptr;
  // Row number -1 asks for the next row, so the result set has to remember its position between
  // calls.
  ASSERT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, -1), 0);
  EXPECT_STREQ(apr_dbd_get_entry(driver_, row, 0), "1");
  ASSERT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, -1), 0);
  EXPECT_STREQ(apr_dbd_get_entry(driver_, row, 0), "2");
  EXPECT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, -1), 70014);
}

TEST_F(Stowlocal, SelectWithoutRowsSucceedsWithNoResultSet) {
  // Starts as a non-null junk pointer, so the test proves that the driver clears it when no row
  // arrives.
  apr_dbd_results_t* res = reinterpret_cast<apr_dbd_results_t*>(this);
  ASSERT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, "SELECT k FROM shop.item WHERE k > 100", 0), 0);
  EXPECT_EQ(res, nullptr);
  // The accessors have to accept the null result set, because that is how an empty select is
  // reported.
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 0);
  EXPECT_EQ(apr_dbd_num_cols(driver_, res), 0);
  apr_dbd_row_t* row = nullptr;
  EXPECT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, -1), 70014);
}

TEST_F(Stowlocal, FailingSelectReturnsTheDatabaseStatusAndText) {
  apr_dbd_results_t* res = nullptr;
  const int rc = apr_dbd_select(driver_, pool_, handle_, &res, "SELECT nosuch FROM shop.item", 0);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(std::string(apr_dbd_error(driver_, handle_, rc)), "dbd_stowlocal_select: no such column: nosuch");
}

// The rows follow the order of the list, 3, 1, 2, and not the key order of shop.item.
TEST_F(Stowlocal, PvselectReadsThePreparedIntegerTableInTheGivenOrder) {
  apr_dbd_prepared_t* stmt = prepare("by_ids");
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "PreparedIntegerTable=3,1,2", nullptr), 0)
      << apr_dbd_error(driver_, handle_, 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"3|three", "1|one", "2|two"}));
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 3);
}

// The first call loads three ids. The next two pass no list, once through variable arguments and
// once through an empty array, and both must count 0.
TEST_F(Stowlocal, ACallWithoutListDoesNotSeeThePreviousCallsIds) {
  apr_dbd_prepared_t* stmt = prepare("count_ids");
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "PreparedIntegerTable=1|2|3", nullptr), 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"3"}));
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, nullptr), 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"0"}));
  const char* none[] = {nullptr};
  ASSERT_EQ(apr_dbd_pselect(driver_, pool_, handle_, &res, stmt, 0, 0, none), 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"0"}));
}

// "name=a=b" would give the value "a=b", but the later "name=c" replaces it. "name=NULL" is
// skipped and does not reset the value, so "c" remains.
TEST_F(Stowlocal, ArgumentsSplitAtTheFirstEqualsSignAndNullValuesStayUnset) {
  apr_dbd_prepared_t* stmt = prepare("echo");
  apr_dbd_results_t* res = nullptr;
  // The table argument is also a parameter; "name" is given twice, then
  // "NULL" (skipped), and a text without "=" is skipped.
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "PreparedIntegerTable=4,5", "name=a=b",
                             "noequals", "name=c", "name=NULL", nullptr),
            0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"4,5|c"}));
  // "NULL" is recognised in any mix of case. With no other argument both parameters stay unset and
  // read as SQL NULL.
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "name=nUlL", nullptr), 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"<null>|<null>"}));
}

// With k=2 the update touches keys 1 and 2 and the select delivers key 2, so the procedure count
// is 2 + 1 = 3.
TEST_F(Stowlocal, PqueryReportsTheProcedureCountAndPselectAnnouncesIt) {
  apr_dbd_prepared_t* stmt = prepare("touch_and_read");
  int nrows = 0;
  const char* args[] = {"k=2", nullptr};
  ASSERT_EQ(apr_dbd_pquery(driver_, pool_, handle_, &nrows, stmt, 1, args), 0);
  EXPECT_EQ(nrows, 3);  // two rows changed, one delivered
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_pselect(driver_, pool_, handle_, &res, stmt, 0, 1, args), 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"2"}));
  // The set holds one row, yet the announced number is 3, because the driver adds the undelivered
  // part of the count as extra.
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 3);
  // Both calls ran the update, so "one" gained one mark from pquery and another from pselect.
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), (std::vector<std::string>{"one!!"}));
}

// The insert delivers no row, so the count of 1 comes from the change alone.
TEST_F(Stowlocal, ProceduresWriteIntoTheSecondDatabase) {
  apr_dbd_prepared_t* stmt = prepare("log_line");
  int nrows = 0;
  ASSERT_EQ(apr_dbd_pvquery(driver_, pool_, handle_, &nrows, stmt, "line=hello", nullptr), 0);
  EXPECT_EQ(nrows, 1);
  EXPECT_EQ(select("SELECT line FROM audit.log"), (std::vector<std::string>{"hello"}));
}

TEST_F(Stowlocal, UnknownProcedureAndForeignOrSqlStatementsFail) {
  // Preparing an unknown name succeeds; the failure comes only when the statement is run.
  apr_dbd_prepared_t* unknown = prepare("nosuch");
  int nrows = 0;
  EXPECT_EQ(apr_dbd_pvquery(driver_, pool_, handle_, &nrows, unknown, nullptr), -2);
  // The status -2 comes with no matching database error, so the text is SQLite's message for
  // success. The prefix names pquery, which the variable-argument call runs through.
  EXPECT_STREQ(apr_dbd_error(driver_, handle_, 0), "dbd_stowlocal_pquery: not an error");

  apr_dbd_prepared_t* stmt = nullptr;
  EXPECT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "SELECT 1", "x", &stmt), 70023);
  EXPECT_STREQ(apr_dbd_error(driver_, handle_, 0), "dbd_stowlocal_prepare: Not implemented.");

  apr_dbd_t* other = open();
  ASSERT_NE(other, nullptr);
  // Prepared on the second connection and then run on the first, which the driver refuses as an
  // invalid argument.
  apr_dbd_prepared_t* foreign = prepare("log_line", other);
  EXPECT_EQ(apr_dbd_pvquery(driver_, pool_, handle_, &nrows, foreign, "line=x", nullptr), 22);
  EXPECT_EQ(apr_dbd_close(driver_, other), 0);
}

TEST_F(Stowlocal, TransactionsAreBookkeepingOnly) {
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "1"), 20014);
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, nullptr), 20014);
  apr_dbd_transaction_t* first = nullptr;
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &first), 0);
  // Another non-null junk pointer: a refused start must still clear the caller's variable.
  apr_dbd_transaction_t* second = reinterpret_cast<apr_dbd_transaction_t*>(this);
  EXPECT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &second), 17);
  EXPECT_EQ(second, nullptr);
  EXPECT_STREQ(apr_dbd_error(driver_, handle_, 0),
               "dbd_stowlocal_start_transaction: a transaction is already open for this connection handle");
  EXPECT_EQ(apr_dbd_transaction_mode_get(driver_, first), 0);
  // Setting a mode returns the one before it, here the initial 0.
  EXPECT_EQ(apr_dbd_transaction_mode_set(driver_, first, APR_DBD_TRANSACTION_ROLLBACK), 0);
  EXPECT_EQ(apr_dbd_transaction_mode_get(driver_, first), 1);
  // Ending in rollback mode sends nothing: a change made meanwhile stays.
  run("UPDATE shop.item SET v = 'kept' WHERE k = 1");
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, first), 0);
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(apr_dbd_transaction_mode_get(driver_, nullptr), -1);
  EXPECT_EQ(apr_dbd_transaction_mode_set(driver_, nullptr, 1), -1);
  // Ending the first transaction detached it from the connection, so a new one can start.
  EXPECT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &second), 0);
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, second), 0);
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, nullptr), 22);
}

// The connection's memory is gone after the close, so ending the transaction must not reach back
// into it. It works because close clears the record's handle and the record has its own pool.
TEST_F(Stowlocal, CloseWithAnOpenTransactionLeavesItForTheCallersEnd) {
  apr_dbd_t* other = open();
  ASSERT_NE(other, nullptr);
  apr_dbd_transaction_t* trans = nullptr;
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, other, &trans), 0);
  EXPECT_EQ(apr_dbd_close(driver_, other), 0);
  // The record is still the caller's: ending it only releases it.
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
}

// Each single quote is doubled and double quotes stay as they are, so the two at the end become
// four. Reading the row back gives the original text.
TEST_F(Stowlocal, EscapedQuotesAreStoredVerbatim) {
  const char* value = "O'Brien's \"best\" ''";
  const char* quoted = apr_dbd_escape(driver_, pool_, value, handle_);
  ASSERT_NE(quoted, nullptr);
  EXPECT_STREQ(quoted, "O''Brien''s \"best\" ''''");
  run(std::string("UPDATE shop.item SET v = '") + quoted + "' WHERE k = 1");
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), (std::vector<std::string>{value}));
  // Escaping needs no connection, but it does need a pool for the result.
  EXPECT_STREQ(apr_dbd_escape(driver_, pool_, "it's", nullptr), "it''s");
  EXPECT_EQ(apr_dbd_escape(driver_, nullptr, "it's", nullptr), nullptr);
}

TEST_F(Stowlocal, CheckConnAndNativeHandle) {
  EXPECT_EQ(apr_dbd_check_conn(driver_, pool_, handle_), 0);
  EXPECT_NE(apr_dbd_native_handle(driver_, handle_), nullptr);
  EXPECT_STREQ(apr_dbd_name(driver_), "stowlocal");
}

// A temporary DDL file that does not exist makes the system connection fail. The caller then gets
// no handle, only the driver's fixed error text.
TEST_F(Stowlocal, OpenThatCannotMakeTheSystemConnectionFails) {
  StowlocalParams bad{};
  bad.tempddl = "/nonexistent/folder/temp.ddl";
  apr_dbd_t* handle = nullptr;
  const char* error = nullptr;
  EXPECT_NE(apr_dbd_open_ex(driver_, pool_, reinterpret_cast<const char*>(&bad), &handle, &error), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_STREQ(error, "Failed to create system database connection");
}

}  // namespace
