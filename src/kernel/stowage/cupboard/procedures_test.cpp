// Procedure files, preparing and running named procedures, and the
// prepared-value tables.
#include <chrono>
#include <map>
#include <thread>

#include "cupboard_fixture.h"

namespace {

// Loads procedure files into a connection and runs them by name, so a test can compare status, row
// count and rows. The fixture passes itself as the user pointer: lookup reads from params_, and
// row_into_list adds to rows_. Both fields belong to the latest call, so rows_ must be checked
// before the next one. A test that needs a database file builds its connection by hand, because
// connect uses an in-memory one.
class Procedures : public CupboardTest {
 protected:
  // A system connection on an in-memory main database with the procedures
  // of the given files and a table t(k INTEGER PRIMARY KEY, v TEXT).
  SqlDBConn* connect(std::vector<std::string> files) {
    std::vector<const char*> names;
    for (const std::string& f : files) names.push_back(f.c_str());
    SqlDBProcedure* list = nullptr;
    loadPredefinedProcedures(pool_, static_cast<int>(names.size()), names.data(), &list);
    SqlDBConn* conn = nullptr;
    std::string ddl = write("temp.sql", "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);");
    EXPECT_EQ(sqlDBNewSystemConnection(&conn, pool_, ":memory:", ddl.c_str(), nullptr, list, 0, 0, 0, 0), 0);
    if (conn) open_.push_back(conn);
    return conn;
  }

  // A missing name gives null, which the procedure binds as NULL. The returned text points into
  // params_, so the map must not change while the procedure runs.
  static const char* lookup(void* user, const char* name) {
    const auto& params = static_cast<Procedures*>(user)->params_;
    auto it = params.find(name);
    return it == params.end() ? nullptr : it->second.c_str();
  }

  // Runs the procedure; rows land in rows_ (columns joined by "|").
  int call(SqlDBConn* conn, const char* name, std::map<std::string, std::string> params, int* changes = nullptr) {
    // Rows of an earlier call would otherwise mix with the new ones. The parameters must be in
    // place before the run, because lookup is called from inside it.
    rows_.clear();
    params_ = std::move(params);
    return sqlDBExecPrepared(pool_, conn, name, lookup, row_into_list, this, changes);
  }

  static void row_into_list(void* user, SqlDBRow* row) { collect(&static_cast<Procedures*>(user)->rows_, row); }

  std::map<std::string, std::string> params_;
  std::vector<std::string> rows_;
};


// The CDATA section lets the less-than sign of the SELECT stand unescaped. One value for k serves
// both :k and $k, since the prefix is not part of the name, and the SELECT returns the rows up to
// the key just inserted.
const char* kProcedures = R"(<?xml version="1.0"?>
<Procedures>
  <Procedure name="add_and_read"><![CDATA[
    INSERT INTO t(k, v) VALUES(:k, @v);
    SELECT k, v FROM t WHERE k <= $k ORDER BY k;
  ]]></Procedure>
  <Procedure name="two_results" read_uncommitted="1">SELECT k FROM t WHERE k = :a; SELECT v FROM t WHERE k = :b;</Procedure>
  <Procedure name="by_ids">SELECT t.k, t.v FROM temp.PreparedIntegerTable p JOIN t ON t.k = p.id</Procedure>
  <Procedure name="texts">SELECT id FROM temp.PreparedStringTable</Procedure>
  <Procedure>SELECT 1</Procedure>
  <Procedure name="empty"></Procedure>
  <Other name="ignored">SELECT 2</Other>
  <Procedure name="escaped">SELECT 1 &lt; 2 AS yes</Procedure>
</Procedures>
)";

// Five of the eight elements survive: the nameless one, the empty one and Other are dropped, and
// the rest keep file order.
TEST_F(Procedures, FileGivesOneRecordPerNamedProcedureWithText) {
  std::string file = write("procs.xml", kProcedures);
  const char* files[] = {file.c_str()};
  SqlDBProcedure* list = nullptr;
  loadPredefinedProcedures(pool_, 1, files, &list);
  std::vector<std::string> names;
  for (SqlDBProcedure* p = list; p; p = reinterpret_cast<SqlDBProcedure*>(p->link.next)) names.push_back(p->name);
  EXPECT_EQ(names, (std::vector<std::string>{"add_and_read", "two_results", "by_ids", "texts", "escaped"}));
  EXPECT_EQ(list->read_uncommitted, 0);
  EXPECT_EQ(reinterpret_cast<SqlDBProcedure*>(list->link.next)->read_uncommitted, 1);
  EXPECT_NE(std::string(list->sql).find("INSERT INTO t(k, v) VALUES(:k, @v);"), std::string::npos);
}

// The good file comes last, so finding ok shows that loading goes on after a wrong root, a
// mismatched tag and an absent file. Root names are compared with case, so procedures is refused.
TEST_F(Procedures, BadFilesAreSkippedWithTheirMessage) {
  std::string lower = write("lower.xml", "<procedures><Procedure name=\"x\">SELECT 1</Procedure></procedures>");
  std::string broken = write("broken.xml", "<Procedures><Procedure name=\"x\">SELECT 1</Procedures>");
  std::string good = write("good.xml", "<Procedures><Procedure name=\"ok\">SELECT 1</Procedure></Procedures>");
  std::string missing = path("missing.xml");
  const char* files[] = {lower.c_str(), broken.c_str(), missing.c_str(), good.c_str()};
  SqlDBProcedure* list = nullptr;
  loadPredefinedProcedures(pool_, 4, files, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "ok");
  EXPECT_EQ(list->link.next, nullptr);
  EXPECT_TRUE(log_.contains("Invalid procedure file [" + lower + "]"));
  EXPECT_TRUE(log_.contains("Unable to parse procedure file [" + broken + "]"));
  EXPECT_TRUE(log_.contains("Unable to load procedure file [" + missing + "]"));
}

TEST_F(Procedures, ProcedureFileIsReadFromTheArchiveFirst) {
  std::string file = write("procs.xml", "<Procedures><Procedure name=\"disk\">SELECT 1</Procedure></Procedures>");
  // The entry carries the same path as the file on disk, because the loader searches the archive
  // for the name it was given.
  write_zip(path("larder.zip"), {{file, "<Procedures><Procedure name=\"zip\">SELECT 1</Procedure></Procedures>"}});
  const char* files[] = {file.c_str()};
  SqlDBProcedure* list = nullptr;
  loadPredefinedProcedures(pool_, 1, files, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "zip");
}

TEST_F(Procedures, InsertThenSelectCountsInsertedAndDeliveredRows) {
  SqlDBConn* conn = connect({write("procs.xml", kProcedures)});
  ASSERT_NE(conn, nullptr);
  int changes = -1;
  ASSERT_EQ(call(conn, "add_and_read", {{"k", "1"}, {"v", "one"}}, &changes), 0);
  // One inserted row and one delivered row make 2. The next call inserts one more and delivers
  // both rows with k up to 2, which makes 3.
  EXPECT_EQ(changes, 2);
  ASSERT_EQ(call(conn, "add_and_read", {{"k", "2"}}, &changes), 0);  // v missing: bound as NULL
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(rows_, (std::vector<std::string>{"1|one", "2|<null>"}));
  // The statements were reset: a constraint failure leaves the next call clean.
  EXPECT_EQ(call(conn, "add_and_read", {{"k", "1"}, {"v", "dup"}}, &changes), SQLITE_CONSTRAINT);
  // Key 1 is already present, so the INSERT, statement 0, stops the call before the SELECT. The
  // count is set to 0 even though the call fails.
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(log_.contains("Unable to execute procedure [add_and_read:0] (19)"));
  ASSERT_EQ(call(conn, "add_and_read", {{"k", "3"}, {"v", "three"}}, &changes), 0);
  EXPECT_EQ(rows_.size(), 3u);
}

// Two connections need the same file, since a plain in-memory database belongs to one connection.
// The other one holds the write lock for about 300 milliseconds, and the call must wait instead of
// returning a busy error.
TEST_F(Procedures, AWriteWaitsForAnotherConnectionsTransactionToEnd) {
  std::vector<const char*> names{nullptr};
  const std::string file = write("procs.xml", kProcedures);
  names[0] = file.c_str();
  SqlDBProcedure* list = nullptr;
  loadPredefinedProcedures(pool_, 1, names.data(), &list);
  const std::string db = path("shared.db");
  exec(open(db), "PRAGMA journal_mode=wal; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);");
  SqlDBConn* conn = nullptr;
  ASSERT_EQ(sqlDBNewSystemConnection(&conn, pool_, db.c_str(), nullptr, nullptr, list, 0, 0, 0, 0), 0);
  open_.push_back(conn);
  SqlDBConn* other = open(db);
  // BEGIN IMMEDIATE takes the write lock here, before the thread starts; a plain BEGIN would wait
  // for the first write.
  exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES(9, 'other');");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(other, "COMMIT");
  });
  EXPECT_EQ(call(conn, "add_and_read", {{"k", "1"}, {"v", "mine"}}), 0) << sqlDBGetError(conn, 0);
  writer.join();
  EXPECT_EQ(rows_, (std::vector<std::string>{"1|mine"}));
  EXPECT_EQ(rows(conn, "SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

TEST_F(Procedures, OnlyOneStatementMayReturnRows) {
  SqlDBConn* conn = connect({write("procs.xml", kProcedures)});
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(call(conn, "add_and_read", {{"k", "1"}, {"v", "one"}}), 0);
  int changes = -1;
  // Both SELECTs find row 1. The first delivers it, and the second is stopped with 100 when it has
  // a row too, so rows_ keeps the first result while changes is 0.
  EXPECT_EQ(call(conn, "two_results", {{"a", "1"}, {"b", "1"}}, &changes), 100);
  EXPECT_EQ(rows_, (std::vector<std::string>{"1"}));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(log_.contains("Only one statement with result set per stored procedure is permitted [two_results:1]."));
  // No row has key 9, so the call succeeds: the limit is on statements that produce rows, not on
  // the number of SELECTs.
  EXPECT_EQ(call(conn, "two_results", {{"a", "1"}, {"b", "9"}}, &changes), 0);
  EXPECT_EQ(changes, 1);
}

TEST_F(Procedures, UnknownNameAndClosedConnection) {
  SqlDBConn* conn = connect({write("procs.xml", kProcedures)});
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(call(conn, "nope", {}), -2);
  EXPECT_TRUE(log_.contains(std::string("Procedure [nope] was not found in connection id [") + conn->connid + "]"));
  ASSERT_EQ(sqlDBConnClose(conn), 0);
  EXPECT_EQ(call(conn, "add_and_read", {}), -9);
}

TEST_F(Procedures, PreparationRefusesTooManyAndUnnamedParameters) {
  SqlDBConn* conn = open(":memory:");
  std::string sql = "SELECT :p0";
  for (int i = 1; i < 31; ++i) sql += ", :p" + std::to_string(i);
  // The first case has 31 names, p0 to p30, one over the limit. A bare ? has no name and ?1 has
  // just a number, so both give 22. The fourth fails in its second statement, and the comment
  // after the last semicolon must not count as a statement.
  struct Case {
    std::string sql;
    int status;
  } cases[] = {
      {sql, 28},
      {"SELECT :a, ?", 22},
      {"SELECT ?1", 22},
      {"SELECT 1; SELEC 2", SQLITE_ERROR},
      {"SELECT :a; -- only a comment follows", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlDBPrepareStatement(pool_, conn, "p", c.sql.c_str()), c.status) << c.sql;
  EXPECT_TRUE(log_.contains("SQL statement error 1: near \"SELEC\": syntax error [SELEC]"));
  // Thirty named parameters are fine, each stored without its first character.
  std::string thirty = "SELECT :p0";
  for (int i = 1; i < 30; ++i) thirty += ", :p" + std::to_string(i);
  ASSERT_EQ(sqlDBPrepareStatement(pool_, conn, "thirty", thirty.c_str()), 0);
  // Statements are added at the end of the list, and the cases above may have left some there, so
  // the walk goes to the last one.
  SqlDBStatement* last = conn->procedures;
  while (last->link.next) last = reinterpret_cast<SqlDBStatement*>(last->link.next);
  EXPECT_EQ(last->nparams, 30);
  EXPECT_STREQ(last->param_names[29], "p29");
  EXPECT_EQ(last->ncolumns, 30);
}

TEST_F(Procedures, SecondProcedureOfTheSameNameIsNotRun) {
  SqlDBConn* conn = connect({write("procs.xml", "<Procedures>"
                                                "<Procedure name=\"p\">INSERT INTO t(v) VALUES('first')</Procedure>"
                                                "<Procedure name=\"p\">INSERT INTO t(v) VALUES('second')</Procedure>"
                                                "</Procedures>")});
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(call(conn, "p", {}), 0);
  // The name finds the first procedure in file order, so the second INSERT never runs.
  EXPECT_EQ(rows(conn, "SELECT v FROM t"), (std::vector<std::string>{"first"}));
}

TEST_F(Procedures, IntegerTableJoinKeepsTheGivenOrder) {
  SqlDBConn* conn = connect({write("procs.xml", kProcedures)});
  ASSERT_NE(conn, nullptr);
  exec(conn, "INSERT INTO t VALUES(3,'c'),(5,'e'),(7,'g'),(9,'i')");
  // The keys are out of order and 5 is left out. The procedure has no ORDER BY, so the result 9,
  // 3, 7 depends on the prepared table being read first, in list order.
  ASSERT_EQ(sqlDBResetPreparedIntegerTable(pool_, conn, "9, 3|7"), 0);
  ASSERT_EQ(call(conn, "by_ids", {}), 0);
  EXPECT_EQ(rows_, (std::vector<std::string>{"9|i", "3|c", "7|g"}));
  ASSERT_EQ(sqlDBResetPreparedIntegerTable(pool_, conn, ""), 0);  // keeps the values
  ASSERT_EQ(call(conn, "by_ids", {}), 0);
  EXPECT_EQ(rows_.size(), 3u);
}

TEST_F(Procedures, IntegerListsSplitAtEverySeparatorRun) {
  auto& conn = *static_cast<SqlDBConn*>(apr_pcalloc(pool_, sizeof(SqlDBConn)));
  // A minus sign separates like a comma, so 10-12 gives 10 and 12, and -4 gives 4. Empty fields
  // add nothing. The field x1 gives 0, 2y keeps its leading 2, and a number too large ends at
  // INT64_MAX.
  struct Case {
    const char* list;
    std::vector<int64_t> values;
  } cases[] = {
      {"3, 5|7;9", {3, 5, 7, 9}},
      {"10-12", {10, 12}},
      {"-4,,x1,2y", {4, 0, 2}},
      {"99999999999999999999", {INT64_MAX}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sqlDBResetPreparedIntegerTable(pool_, &conn, c.list), 0);
    std::vector<int64_t> got;
    for (int i = 0; i < conn.prepared_integers->nelts; ++i) got.push_back(APR_ARRAY_IDX(conn.prepared_integers, i, int64_t));
    EXPECT_EQ(got, c.values) << c.list;
  }
}

TEST_F(Procedures, StringListsPlainAndJson) {
  auto& conn = *static_cast<SqlDBConn*>(apr_pcalloc(pool_, sizeof(SqlDBConn)));
  // A space is part of a plain value, and leading, doubled or trailing separators add no empty
  // strings. The json: prefix is matched in either case, and nested braces stay within their
  // object. Other text between objects, such as x, ends the list. The prefix and bracket alone are
  // a plain value, while one more space makes an empty list.
  struct Case {
    const char* list;
    std::vector<std::string> values;
  } cases[] = {
      {"a b,c", {"a b", "c"}},
      {";x||y;", {"x", "y"}},
      {"JSON:[ {\"a\":1}, {\"b\":{\"c\":2}} ]", {"{\"a\":1}", "{\"b\":{\"c\":2}}"}},
      {"json:[{\"a\":1},{\"b\":\"}x\"}]", {"{\"a\":1}", "{\"b\":\"}"}},
      {"json:[{\"a\":1} x {\"b\":2}]", {"{\"a\":1}"}},
      {"json:[ ", {}},
      {"json:[", {"json:["}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sqlDBResetPreparedStringTable(pool_, &conn, c.list), 0);
    std::vector<std::string> got;
    for (int i = 0; i < conn.prepared_strings->nelts; ++i) got.emplace_back(APR_ARRAY_IDX(conn.prepared_strings, i, const char*));
    EXPECT_EQ(got, c.values) << c.list;
  }
}

TEST_F(Procedures, StringTableDeliversTheValues) {
  SqlDBConn* conn = connect({write("procs.xml", kProcedures)});
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(sqlDBResetPreparedStringTable(pool_, conn, "b,a,c"), 0);
  ASSERT_EQ(call(conn, "texts", {}), 0);
  EXPECT_EQ(rows_, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(Procedures, ValuesGoWithThePoolThatHeldThem) {
  SqlDBConn* conn = connect({write("procs.xml", kProcedures)});
  ASSERT_NE(conn, nullptr);
  exec(conn, "INSERT INTO t VALUES(1,'a')");
  // This child pool ends before the connection does. Its destruction must clear
  // conn->prepared_integers, or the next call would read freed memory. The procedure itself stays
  // usable and finds an empty table.
  apr_pool_t* request = nullptr;
  ASSERT_EQ(apr_pool_create(&request, pool_), APR_SUCCESS);
  ASSERT_EQ(sqlDBResetPreparedIntegerTable(request, conn, "1"), 0);
  ASSERT_EQ(call(conn, "by_ids", {}), 0);
  EXPECT_EQ(rows_.size(), 1u);
  apr_pool_destroy(request);
  EXPECT_EQ(conn->prepared_integers, nullptr);
  ASSERT_EQ(call(conn, "by_ids", {}), 0);
  EXPECT_TRUE(rows_.empty());
}

}  // namespace
