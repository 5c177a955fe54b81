// Connections, statements, scripts, script files, transactions and the
// waiting step on shared-cache locks.
#include <apr_dbd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "cupboard_fixture.h"
#include "internal.h"
#include "twinhook/twinhook.h"

namespace {

using Conn = CupboardTest;

// The literal 9 is EBADF on Linux. A zeroed record, a null pointer and a closed record all fail
// the same check, because a successful close sets driver, handle and sqlite back to null. That
// also makes the second close by TearDown harmless: it gets 9 again.
TEST_F(Conn, CloseOfNeverOpenedOrClosedRecordReturnsEbadf) {
  SqlDBConn never{};
  EXPECT_EQ(sqlDBConnClose(&never), 9);
  EXPECT_EQ(sqlDBConnClose(nullptr), 9);
  SqlDBConn* conn = open(path("a.db"));
  EXPECT_EQ(sqlDBConnClose(conn), 0);
  EXPECT_EQ(conn->sqlite, nullptr);
  EXPECT_EQ(sqlDBConnClose(conn), 9);
  EXPECT_EQ(sqlDBExecStmt(pool_, conn, "SELECT 1", nullptr, nullptr, nullptr), 9);
  EXPECT_EQ(sqlDBExecScrt(pool_, conn, "SELECT 1", nullptr), 9);
}

TEST_F(Conn, OpenGivesNativeHandleAndLowercaseUuid) {
  SqlDBConn* conn = open(path("a.db"));
  ASSERT_NE(conn->sqlite, nullptr);
  // regex_match must cover the whole text, so a truncated connid or an uppercase digit fails.
  // sqlDBConnOpen lowers each character itself after formatting the UUID.
  EXPECT_TRUE(std::regex_match(conn->connid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << conn->connid;
  EXPECT_TRUE(std::filesystem::exists(path("a.db")));
}

TEST_F(Conn, CaptureThatCannotBeLoadedFailsTheOpen) {
  const char* saved = cupboard::capture_extension_file;
  // The file name is a global read at each open, so it is put back right after the call and later
  // opens in this process load the real extension. The record is opened directly because the
  // fixture's open() expects success.
  cupboard::capture_extension_file = "libno-such-capture.so";
  SqlDBConn conn{};
  int rv = sqlDBConnOpen(pool_, &conn, path("cap.db").c_str(), 1);
  cupboard::capture_extension_file = saved;
  EXPECT_EQ(rv, SQLITE_ERROR);
  // The database itself had opened by the time the load failed, so the open has to close it and
  // clear the record again. The cleared fields are what make the statement below return EBADF
  // instead of running without capture.
  EXPECT_EQ(conn.sqlite, nullptr);
  EXPECT_EQ(conn.handle, nullptr);
  EXPECT_EQ(sqlDBExecStmt(pool_, &conn, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), 9);

  // Without capture asked for, the same open succeeds.
  SqlDBConn plain{};
  ASSERT_EQ(sqlDBConnOpen(pool_, &plain, path("cap.db").c_str(), 0), 0);
  EXPECT_EQ(sqlDBConnClose(&plain), 0);
}

TEST_F(Conn, QueryWithoutColumnsCallsNothingAndCountsNoRow) {
  SqlDBConn* conn = open(path("a.db"));
  // Starts at a nonzero value to prove that the call overwrites it. CREATE TABLE goes straight to
  // SQLITE_DONE, so no row is counted and the callback is not reached.
  int count = 7;
  int calls = 0;
  auto cb = [](void* user, SqlDBRow*) { ++*static_cast<int*>(user); };
  EXPECT_EQ(sqlDBExecStmt(pool_, conn, "CREATE TABLE t(a)", &count, cb, &calls), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(calls, 0);
}

// Copies of one column's fields. The text in a row belongs to SQLite and lasts only until the next
// step, so a callback that keeps values has to copy them. has_value is separate because NULL and
// '' both end up as an empty string here.
struct SeenColumn {
  int rownum, index, type, length;
  std::string name;
  bool has_value;
  std::string value;
};

TEST_F(Conn, NullAndEmptyTextAreToldApartInTheRowCallback) {
  SqlDBConn* conn = open(path("a.db"));
  exec(conn, "CREATE TABLE t(k INTEGER, v TEXT); INSERT INTO t VALUES(1, NULL); INSERT INTO t VALUES(2, '');"
             "INSERT INTO t VALUES(3, 'abc');");
  std::vector<SeenColumn> seen;
  auto cb = [](void* user, SqlDBRow* row) {
    auto* out = static_cast<std::vector<SeenColumn>*>(user);
    const SqlDBColumn& c = row->cols[1];
    out->push_back({row->rownum, c.index, c.type, c.length, c.name, c.value != nullptr, c.value ? c.value : ""});
  };
  int count = 0;
  ASSERT_EQ(sqlDBExecStmt(pool_, conn, "SELECT k, v AS val FROM t ORDER BY k", &count, cb, &seen), 0);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].rownum, 1);
  // Column numbers handed to callbacks start at 1, while the cols array starts at 0: cols[1]
  // carries index 2.
  EXPECT_EQ(seen[0].index, 2);
  EXPECT_EQ(seen[0].name, "val");
  EXPECT_EQ(seen[0].type, SQL_NULL);
  EXPECT_FALSE(seen[0].has_value);
  EXPECT_EQ(seen[0].length, 0);
  EXPECT_EQ(seen[1].type, SQL_TEXT);
  EXPECT_TRUE(seen[1].has_value);
  EXPECT_EQ(seen[1].length, 0);
  EXPECT_EQ(seen[2].type, SQL_TEXT);
  EXPECT_EQ(seen[2].value, "abc");
  EXPECT_EQ(seen[2].length, 3);
  EXPECT_EQ(seen[2].rownum, 3);
}

TEST_F(Conn, FailingQueryReturnsSqliteCodeAndLogs) {
  SqlDBConn* conn = open(path("a.db"));
  int count = 5;
  EXPECT_EQ(sqlDBExecStmt(pool_, conn, "SELECT * FROM missing", &count, nullptr, nullptr), SQLITE_ERROR);
  // The count is zeroed on entry and filled only after the last statement succeeds, so the 5 does
  // not survive a failure.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log_.contains(std::string("SQL statement execution failure on [connid:") + conn->connid + "]: no such table"));
}

TEST_F(Conn, ScriptOfThreeStatementsRunsAllAndCountsLastChange) {
  SqlDBConn* conn = open(path("a.db"));
  exec(conn, "CREATE TABLE t(a)");
  int changes = -1;
  ASSERT_EQ(sqlDBExecScrt(pool_, conn, "INSERT INTO t VALUES(1);INSERT INTO t VALUES(2);UPDATE t SET a = a + 10", &changes),
            0);
  // The count is that of the last writing statement, not a sum: the inserts change 1 row each and
  // the UPDATE changes 2, giving 2 and not 4.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(rows(conn, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"11", "12"}));
}

TEST_F(Conn, ScriptStopsAtTheFailingStatementAndReturnsItsStatus) {
  SqlDBConn* conn = open(path("a.db"));
  exec(conn, "CREATE TABLE t(a PRIMARY KEY); INSERT INTO t VALUES(1)");
  int changes = -1;
  EXPECT_EQ(sqlDBExecScrt(pool_, conn, "INSERT INTO t VALUES(2); INSERT INTO t VALUES(1); INSERT INTO t VALUES(3);",
                          &changes),
            SQLITE_CONSTRAINT);
  // Stays 0 although the first INSERT did change a row, because the count is handed out only when
  // the whole script succeeds.
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(log_.contains("stmt: INSERT INTO t VALUES(2); INSERT INTO t VALUES(1)"));
  // The first statement ran in autocommit; the third never ran.
  EXPECT_EQ(rows(conn, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(Conn, FailedScriptRollsBackTheTransactionItOpened) {
  SqlDBConn* conn = open(path("a.db"));
  exec(conn, "CREATE TABLE t(a PRIMARY KEY); INSERT INTO t VALUES(1)");
  // The connection is in autocommit when the script starts and out of it when the duplicate 1
  // fails, so the script must have opened the transaction and it is rolled back. Row 2 goes with
  // it, and COMMIT is not reached.
  EXPECT_EQ(sqlDBExecScrt(pool_, conn, "BEGIN; INSERT INTO t VALUES(2); INSERT INTO t VALUES(1); COMMIT;", nullptr),
            SQLITE_CONSTRAINT);
  sqlDBUpdateConnectionStatus(conn);
  EXPECT_EQ(conn->in_trans, 0);
  EXPECT_EQ(rows(conn, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1"}));
}

TEST_F(Conn, FailedScriptLeavesTheCallersTransactionToTheCaller) {
  SqlDBConn* conn = open(path("a.db"));
  exec(conn, "CREATE TABLE t(a PRIMARY KEY); INSERT INTO t VALUES(1)");
  ASSERT_EQ(sqlDBTransStart(pool_, conn), 0);
  // Autocommit is already off when this script starts, so its failure triggers no rollback. SQLite
  // undoes just the failing INSERT; row 2 stays pending until the caller ends the transaction.
  EXPECT_EQ(sqlDBExecScrt(pool_, conn, "INSERT INTO t VALUES(2); INSERT INTO t VALUES(1);", nullptr), SQLITE_CONSTRAINT);
  sqlDBUpdateConnectionStatus(conn);
  EXPECT_EQ(conn->in_trans, 1);
  EXPECT_EQ(sqlDBTransEnd(pool_, conn, APR_DBD_TRANSACTION_COMMIT), 0);
  EXPECT_EQ(rows(conn, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(Conn, TransactionsCommitRollBackAndStartOnce) {
  SqlDBConn* conn = open(path("a.db"));
  exec(conn, "CREATE TABLE t(a)");
  EXPECT_EQ(sqlDBTransEnd(pool_, conn, APR_DBD_TRANSACTION_COMMIT), 0);  // none open
  ASSERT_EQ(sqlDBTransStart(pool_, conn), 0);
  apr_dbd_transaction_t* first = conn->trans;
  ASSERT_NE(first, nullptr);
  // Starts do not nest: a second one returns 0 and keeps the same transaction, so a single end
  // finishes it.
  ASSERT_EQ(sqlDBTransStart(pool_, conn), 0);
  EXPECT_EQ(conn->trans, first);
  exec(conn, "INSERT INTO t VALUES(1)");
  // in_trans is a snapshot of SQLite's autocommit state and changes only when this call refreshes
  // it.
  sqlDBUpdateConnectionStatus(conn);
  EXPECT_EQ(conn->in_trans, 1);
  EXPECT_EQ(sqlDBTransEnd(pool_, conn, APR_DBD_TRANSACTION_ROLLBACK), 0);
  EXPECT_EQ(conn->trans, nullptr);
  sqlDBUpdateConnectionStatus(conn);
  EXPECT_EQ(conn->in_trans, 0);
  EXPECT_TRUE(rows(conn, "SELECT a FROM t").empty());

  ASSERT_EQ(sqlDBTransStart(pool_, conn), 0);
  exec(conn, "INSERT INTO t VALUES(2)");
  EXPECT_EQ(sqlDBTransEnd(pool_, conn, APR_DBD_TRANSACTION_COMMIT), 0);
  // A second connection sees only committed rows, so this proves the commit took effect and is not
  // just visible to its writer.
  SqlDBConn* other = open(path("a.db"));
  EXPECT_EQ(rows(other, "SELECT a FROM t"), (std::vector<std::string>{"2"}));
}

TEST_F(Conn, ScriptFileFromDiskAndFailures) {
  SqlDBConn* conn = open(path("a.db"));
  std::string script = write("ddl/a.sql", "CREATE TABLE t(a); INSERT INTO t VALUES('disk');");
  ASSERT_EQ(runScriptFromFile(pool_, conn, script.c_str()), 0);
  EXPECT_EQ(rows(conn, "SELECT a FROM t"), (std::vector<std::string>{"disk"}));
  EXPECT_NE(runScriptFromFile(pool_, conn, path("ddl/missing.sql").c_str()), 0);
  std::string bad = write("ddl/bad.sql", "INSERT INTO nowhere VALUES(1);");
  EXPECT_EQ(runScriptFromFile(pool_, conn, bad.c_str()), SQLITE_ERROR);
}

TEST_F(Conn, ScriptFileIsReadFromTheArchiveBeforeTheDisk) {
  SqlDBConn* conn = open(path("a.db"));
  std::string script = write("ddl/a.sql", "CREATE TABLE t(a); INSERT INTO t VALUES('disk');");
  // The archive lands in the working folder, where "./larder.zip" is looked up. The entry differs
  // from the requested path in letter case and is not the first one, so the expected 'zip' row
  // shows that neither prevents a match.
  write_zip(path("larder.zip"), {{"other.sql", "SELECT 1;"},
                                 {path("DDL/A.SQL"), "CREATE TABLE t(a); INSERT INTO t VALUES('zip');"}});
  ASSERT_EQ(runScriptFromFile(pool_, conn, script.c_str()), 0);
  EXPECT_EQ(rows(conn, "SELECT a FROM t"), (std::vector<std::string>{"zip"}));
  // An entry the archive does not hold comes from disk.
  std::string second = write("ddl/b.sql", "INSERT INTO t VALUES('disk b');");
  ASSERT_EQ(runScriptFromFile(pool_, conn, second.c_str()), 0);
  EXPECT_EQ(rows(conn, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"disk b", "zip"}));
}

void on_commit(sqlite3*, uint64_t, const char* databases, const char*, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(databases);
}

TEST_F(Conn, LoadFlagInstallsTheCaptureExtension) {
  std::vector<std::string> commits;
  // The callback gets a pointer to the local vector, so it is removed again before the test ends.
  setReplicationCallback(on_commit, &commits, 1);
  SqlDBConn* plain = open(path("a.db"));
  exec(plain, "CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  EXPECT_TRUE(commits.empty());
  SqlDBConn* captured = open(path("a.db"), 1);
  exec(captured, "INSERT INTO t VALUES(2)");
  setReplicationCallback(nullptr, nullptr, 0);
  // One entry only: the commits on the plain connection to the same file are not reported, since
  // capture belongs to the connection that loaded the extension.
  EXPECT_EQ(commits, (std::vector<std::string>{"main"}));
  EXPECT_FALSE(log_.contains("load failure"));
}

// Two connections on one shared cache: the reader meets the writer's table
// lock, waits for the unlock notification and reads the committed rows.
TEST_F(Conn, ReaderOnSharedCacheWaitsForTheWritersCommit) {
  std::string uri = "file:" + path("shared.db") + "?cache=shared";
  SqlDBConn* writer = open(uri);
  SqlDBConn* reader = open(uri);
  exec(writer, "CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  // Prepared before the writer takes its lock, so that the wait happens while the statement is
  // executed.
  ASSERT_EQ(sqlDBPrepareStatement(pool_, reader, "count", "SELECT count(*) FROM t"), 0);
  exec(writer, "BEGIN; INSERT INTO t VALUES(2)");

  std::atomic<bool> started{false};
  auto result = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    started = true;
    int rc = sqlDBExecPrepared(pool_, reader, "count", nullptr, collect, &out, nullptr);
    return std::make_pair(rc, out);
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The worker may be using pool_ at this moment, and APR pools are not safe for use by two
  // threads. This call is fine because sqlDBExecScrt ignores its pool argument.
  exec(writer, "COMMIT");
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [rc, out] = result.get();
  EXPECT_EQ(rc, 0);
  // A count of 2 includes the row committed during the wait; 1 would mean that the reader had not
  // waited for the writer.
  EXPECT_EQ(out, (std::vector<std::string>{"2"}));
}

}  // namespace
