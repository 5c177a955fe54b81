// System connections: attachments, temp DDL order, in-memory copies,
// prepared-value tables, procedures and failures that close the half-made
// connection.
#include <unistd.h>

#include "cupboard_fixture.h"

namespace {

// Tests describe their databases with add(), which fills defs_, and then call make(), which opens
// a system connection over that list. Flags must be set on the returned record before make() runs.
class SystemConn : public CupboardTest {
 protected:
  // A database record in the test pool, appended to defs_.
  DBDef* add(const std::string& name, const std::string& file, const char* tempddl_text = nullptr) {
    // The zeroed record has multi_instance, loadmem, mmap and tempddl_initonly off, so a test sets
    // only what it is about.
    auto* def = static_cast<DBDef*>(apr_pcalloc(pool_, sizeof(DBDef)));
    def->dbname = apr_pstrdup(pool_, name.c_str());
    def->dbfile = apr_pstrdup(pool_, path(file).c_str());
    def->loadprio = 100;
    // The script file is named after the database, for example "first_temp.sql"; a later test
    // expects that name in the log.
    if (tempddl_text) def->tempddl = apr_pstrdup(pool_, write(name + "_temp.sql", tempddl_text).c_str());
    ll_insert(&defs_, nullptr, def);
    return def;
  }

  static std::string trace(const std::string& what) {
    // Any script may be the first to run, hence IF NOT EXISTS. The rows' rowid order then records
    // the order of the scripts. The text goes into the SQL unescaped, so it must not contain a
    // single quote.
    return "CREATE TEMP TABLE IF NOT EXISTS trace(n); INSERT INTO temp.trace VALUES('" + what + "');";
  }

  // The number of this process' open files that are the given file.
  int open_handles(const std::string& file) {
    int count = 0;
    // Linux lists each open descriptor here as a symbolic link to its file. A link that cannot be
    // read is skipped through the error code instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      // The whole path must match, so SQLite's "-wal" and "-shm" companion files are not counted.
      if (!ec && target == file) ++count;
    }
    return count;
  }

  SqlDBConn* make(int instance, const char* global = nullptr, SqlDBProcedure* procs = nullptr, apr_pool_t* pool = nullptr,
                  int expect = 0) {
    // Starts as null, so a failed attempt gives the caller null; the status itself is compared
    // with expect.
    SqlDBConn* conn = nullptr;
    EXPECT_EQ(sqlDBNewSystemConnection(&conn, pool ? pool : pool_, path("main.db").c_str(), global, defs_, procs,
                                       instance, 0, 0, 0),
              expect);
    // Only a successful connection is recorded. A test that closes one itself must also take it
    // out of this list.
    if (conn) open_.push_back(conn);
    return conn;
  }

  // Stays null when a test adds no database; the connection then has nothing to attach.
  DBDef* defs_ = nullptr;
};

TEST_F(SystemConn, AttachesInListOrderAndRunsTempDdlAfterwardsThenTheGlobalOne) {
  add("first", "a.db", trace("first").c_str())->loadprio = 1;
  add("second", "b.db", trace("second").c_str())->loadprio = 2;
  DBDef* orders = add("orders", "orders.db", trace("orders").c_str());
  orders->multi_instance = 1;
  // The script reads the schema of orders, so it can succeed only if that database is attached
  // before the global script runs.
  std::string global = write("global.sql", trace("global") + "SELECT count(*) FROM orders.sqlite_master;");

  SqlDBConn* conn = make(2, global.c_str());
  ASSERT_NE(conn, nullptr);
  // The seq column follows the order of attachment. The temp schema is left out because the trace
  // table brings it into the list. Instance 2 turns "orders.db" into "orders.db2".
  EXPECT_EQ(rows(conn, "SELECT name, file FROM pragma_database_list WHERE name NOT IN ('temp') ORDER BY seq"),
            (std::vector<std::string>{"main|" + path("main.db"), "first|" + path("a.db"), "second|" + path("b.db"),
                                      "orders|" + path("orders.db2")}));
  EXPECT_EQ(rows(conn, "SELECT n FROM temp.trace ORDER BY rowid"),
            (std::vector<std::string>{"first", "second", "orders", "global"}));
  EXPECT_EQ(rows(conn, "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
  EXPECT_TRUE(log_.contains("ATTACH DATABASE - INSTANCE: [2]"));
  EXPECT_TRUE(log_.contains("Running global temp DDL script [" + global + "] ..."));

  // A second instance attaches its own instance file under the same name.
  SqlDBConn* second = make(3, global.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(rows(second, "SELECT file FROM pragma_database_list WHERE name = 'orders'"),
            (std::vector<std::string>{path("orders.db3")}));
}

TEST_F(SystemConn, PragmaSwitchesAndMemoryMapSize) {
  add("first", "a.db")->mmap = 65536;
  SqlDBConn* conn = nullptr;
  // Called directly because make() passes 0 for both switches.
  ASSERT_EQ(sqlDBNewSystemConnection(&conn, pool_, path("main.db").c_str(), nullptr, defs_, nullptr, 0, 0, 1, 1), 0);
  open_.push_back(conn);
  EXPECT_EQ(rows(conn, "PRAGMA foreign_keys"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows(conn, "PRAGMA recursive_triggers"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows(conn, "PRAGMA first.mmap_size"), (std::vector<std::string>{"65536"}));
}

TEST_F(SystemConn, EveryDatabaseFileIsWriteAheadLoggedAndSyncedAtEachCommit) {
  add("first", "a.db");
  add("orders", "orders.db")->multi_instance = 1;
  // An in-memory copy skips the journal settings meant for files, so its journal mode is expected
  // to be "memory" below.
  add("cached", "c.db")->loadmem = 1;
  SqlDBConn* conn = make(1);
  ASSERT_NE(conn, nullptr);
  for (const char* schema : {"main", "first", "orders"}) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(rows(conn, std::string("PRAGMA ") + schema + ".journal_mode"), (std::vector<std::string>{"wal"}));
    // SQLite reports synchronous=FULL as 2.
    EXPECT_EQ(rows(conn, std::string("PRAGMA ") + schema + ".synchronous"), (std::vector<std::string>{"2"}));
  }
  EXPECT_EQ(rows(conn, "PRAGMA cached.journal_mode"), (std::vector<std::string>{"memory"}));

  // A reader's open transaction on an attached file no longer stops
  // another connection's commit there.
  exec(conn, "CREATE TABLE first.t(a); CREATE TABLE orders.t(a); INSERT INTO orders.t VALUES('old')");
  // The same instance number makes both connections attach the same orders.db1.
  SqlDBConn* reader = make(1);
  ASSERT_NE(reader, nullptr);
  exec(reader, "BEGIN TRANSACTION");
  // A plain BEGIN takes no snapshot yet; this first read does. Without it the reader would see the
  // new row at once.
  EXPECT_EQ(rows(reader, "SELECT a FROM orders.t"), (std::vector<std::string>{"old"}));
  EXPECT_EQ(sqlDBExecScrt(pool_, conn, "INSERT INTO orders.t VALUES('new'); INSERT INTO first.t VALUES(1)", nullptr),
            0);
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM orders.t"), (std::vector<std::string>{"1"}));  // its snapshot
  exec(reader, "COMMIT");
  // Once the transaction has ended, the next read takes a fresh snapshot and finds both rows.
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM orders.t"), (std::vector<std::string>{"2"}));
}

TEST_F(SystemConn, InitOnlyTempDdlRunsOnlyOnInitializationConnections) {
  add("first", "a.db", trace("first").c_str())->tempddl_initonly = 1;
  SqlDBConn* pooled = make(0);
  ASSERT_NE(pooled, nullptr);
  // The skipped script would have created the trace table, so its absence proves that it did not
  // run.
  EXPECT_EQ(sqlDBExecStmt(pool_, pooled, "SELECT * FROM temp.trace", nullptr, nullptr, nullptr), SQLITE_ERROR);
  EXPECT_TRUE(log_.contains("will not be executed because it is set to be run only on main process (larder)."));

  apr_pool_t* init = nullptr;
  ASSERT_EQ(apr_pool_create(&init, pool_), APR_SUCCESS);
  // The mark is looked up on the very pool handed to the connection, and any non-null value
  // counts. A subpool carries it, so pool_ stays unmarked.
  apr_pool_userdata_setn("1", CUPBOARD_INIT_MARK, nullptr, init);
  SqlDBConn* initial = make(0, nullptr, nullptr, init);
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(rows(initial, "SELECT n FROM temp.trace"), (std::vector<std::string>{"first"}));
  ASSERT_EQ(sqlDBConnClose(initial), 0);
  // The connection was closed here already, so it must not stay listed as open.
  std::erase(open_, initial);
}

TEST_F(SystemConn, LoadmemAttachesAnInMemoryCopyThatNeverReachesTheFile) {
  {
    SqlDBConn* setup = open(path("a.db"));
    exec(setup, "CREATE TABLE t(a); INSERT INTO t VALUES('stored')");
  }
  add("first", "a.db")->loadmem = 1;
  SqlDBConn* conn = make(0);
  ASSERT_NE(conn, nullptr);
  // SQLite reports an empty file name for an in-memory database.
  EXPECT_EQ(rows(conn, "SELECT file FROM pragma_database_list WHERE name = 'first'"), (std::vector<std::string>{""}));
  EXPECT_EQ(rows(conn, "SELECT a FROM first.t"), (std::vector<std::string>{"stored"}));
  exec(conn, "INSERT INTO first.t VALUES('memory only')");
  // A separate connection reads the file itself, where the row added to the copy must not appear.
  SqlDBConn* check = open(path("a.db"));
  EXPECT_EQ(rows(check, "SELECT a FROM t"), (std::vector<std::string>{"stored"}));
}

TEST_F(SystemConn, PreparedTablesOnlyWithAProcedureList) {
  SqlDBConn* without = make(0);
  ASSERT_NE(without, nullptr);
  // Without procedures the connection is finished before the prepared-value tables are created, so
  // the name is unknown.
  EXPECT_EQ(sqlDBExecStmt(pool_, without, "SELECT id FROM PreparedIntegerTable", nullptr, nullptr, nullptr), SQLITE_ERROR);

  auto* proc = static_cast<SqlDBProcedure*>(apr_pcalloc(pool_, sizeof(SqlDBProcedure)));
  proc->name = "ids";
  // The procedure names the table, so it can be prepared only if the tables are created before the
  // procedures.
  proc->sql = "SELECT id FROM PreparedIntegerTable; ";
  SqlDBConn* with = make(0, nullptr, proc);
  ASSERT_NE(with, nullptr);
  ASSERT_EQ(sqlDBResetPreparedIntegerTable(pool_, with, "4,2"), 0);
  std::vector<std::string> out;
  EXPECT_EQ(sqlDBExecPrepared(pool_, with, "ids", nullptr, collect, &out, nullptr), 0);
  // The values come back in the order given, not sorted.
  EXPECT_EQ(out, (std::vector<std::string>{"4", "2"}));
}

TEST_F(SystemConn, ProcedureThatDoesNotPrepareFailsTheConnectionAndClosesIt) {
  auto* proc = static_cast<SqlDBProcedure*>(apr_pcalloc(pool_, sizeof(SqlDBProcedure)));
  proc->name = "bad";
  proc->sql = "SELECT * FROM nowhere";
  // Procedures are prepared last, so this failure comes when the connection is otherwise complete
  // and still has to close it.
  SqlDBConn* conn = make(0, nullptr, proc, nullptr, SQLITE_ERROR);
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(log_.contains("Failed to execute procedure script [bad] (1)"));
  EXPECT_EQ(open_handles(path("main.db")), 0);
}

TEST_F(SystemConn, MoreDatabasesThanSqliteCanAttachFail) {
  // SQLite attaches at most ten databases by default: d0 to d9 succeed and d10, the eleventh,
  // fails.
  for (int i = 0; i < 11; ++i) add("d" + std::to_string(i), "d" + std::to_string(i) + ".db");
  SqlDBConn* conn = make(0, nullptr, nullptr, nullptr, SQLITE_ERROR);
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(log_.contains("Failed to attach to database d10 (1)"));
  EXPECT_EQ(open_handles(path("main.db")), 0);
  // Databases attached before the failure must be released as well, not just the main one.
  EXPECT_EQ(open_handles(path("d0.db")), 0);
}

TEST_F(SystemConn, FailingTempDdlFailsTheConnection) {
  // The database itself attaches; only its script fails, on a table that does not exist.
  add("first", "a.db", "INSERT INTO nowhere VALUES(1);");
  EXPECT_EQ(make(0, nullptr, nullptr, nullptr, SQLITE_ERROR), nullptr);
  EXPECT_TRUE(log_.contains("Failed to execute temp DDL script [" + path("first_temp.sql") + "] (1)"));
}

TEST_F(SystemConn, LoadIntoMemoryWithoutConnectionReturnsOne) {
  // The handle inside is null. That is checked before the source is opened, so a.db need not
  // exist.
  SqlDBConn none{};
  EXPECT_EQ(sqlDBLoadIntoMemory(&none, path("a.db").c_str(), "main"), 1);
}

}  // namespace
