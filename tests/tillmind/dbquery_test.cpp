// The POS controller's statement runner against the test persistence
// service over the sample databases: the transaction words pin and release
// a connection of the service (also when the statement failed), each
// failure gives its code and leaves nothing pinned that the runner could
// still release, and rows and columns come out newest first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "tillmind_db_fixture.h"

namespace tillmind_test {
namespace {



// A token and the code the service answers it with. An empty initialiser leaves the token 0, and
// the step then runs without a fault.
struct Fault {
  int32_t token = 0;  // none when 0
  int rc = 0;
};

struct Step {
  std::string statement;
  Fault fault;  // answered instead of the request of this token
  int code;     // what the runner returns
};

// The two pin counts differ when the runner leaves a connection pinned that releasing can still
// give back: after a lone begin it is 1, then 0. After a release the service refused, it stays 1
// both times.
struct Case {
  const char* label;
  std::vector<Step> steps;
  std::vector<std::string> trace;  // what the service got
  int pinned;                      // connections still pinned afterwards
  int left;                        // and once the connection was released
  bool open;                       // the connection keeps an open transaction
  std::vector<std::string> rows;   // the POS 7 custom properties afterwards
};

// POS 7 has no row in the sample, so its properties belong to these tests alone and can be deleted
// before each case.
const std::string kInsert = "INSERT INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES(7,'tray','x')";

class DbQuery : public TillmindDbTest {};

TEST_F(DbQuery, TransactionWordsPinAndReleaseAConnection) {
  // Release mode 0 goes with a commit and mode 1 with a rollback or an end. The mode follows the
  // word, not its outcome: a commit whose statement fails still releases with mode 0, but its row
  // is expected to be absent. A second begin leaves no line in the trace, because the runner
  // refuses it before asking the service.
  const Case cases[] = {
      {"begin pins a connection and runs the word on it",
       {{"BEGIN TRANSACTION", {}, 0}},
       {"CONNALLOC", "QUERYEXEC pinned: BEGIN TRANSACTION"},
       1,
       0,
       true,
       {}},
      {"commit runs the word, then releases committing",
       {{"BEGIN TRANSACTION", {}, 0}, {kInsert, {}, 0}, {"COMMIT TRANSACTION", {}, 0}},
       {"CONNALLOC", "QUERYEXEC pinned: BEGIN TRANSACTION", "QUERYEXEC pinned: " + kInsert,
        "QUERYEXEC pinned: COMMIT TRANSACTION", "CONNRELEASE mode 0"},
       0,
       0,
       false,
       {"7|tray|x"}},
      {"rollback releases rolling back",
       {{"BEGIN TRANSACTION", {}, 0}, {kInsert, {}, 0}, {"ROLLBACK", {}, 0}},
       {"CONNALLOC", "QUERYEXEC pinned: BEGIN TRANSACTION", "QUERYEXEC pinned: " + kInsert,
        "QUERYEXEC pinned: ROLLBACK", "CONNRELEASE mode 1"},
       0,
       0,
       false,
       {}},
      {"end releases rolling back",
       {{"BEGIN", {}, 0}, {"END", {}, 0}},
       {"CONNALLOC", "QUERYEXEC pinned: BEGIN", "QUERYEXEC pinned: END", "CONNRELEASE mode 1"},
       0,
       0,
       false,
       {}},
      {"a commit whose statement fails still releases the connection",
       {{"BEGIN TRANSACTION", {}, 0}, {kInsert, {}, 0}, {"COMMIT TRANSACTION", {TK_PERSIST_QUERYEXEC, 5}, SE_DBSELECT}},
       {"CONNALLOC", "QUERYEXEC pinned: BEGIN TRANSACTION", "QUERYEXEC pinned: " + kInsert,
        "QUERYEXEC pinned: COMMIT TRANSACTION", "CONNRELEASE mode 0"},
       0,
       0,
       false,
       {}},
      {"a refused pin runs nothing",
       {{"BEGIN TRANSACTION", {TK_PERSIST_CONNALLOC, 11}, SE_DBTRNOPEN}},
       {"CONNALLOC"},
       0,
       0,
       false,
       {}},
      {"a failing release is the statement's failure and forgets the transaction",
       {{"BEGIN TRANSACTION", {}, 0}, {"ROLLBACK", {TK_PERSIST_CONNRELEASE, 2}, SE_DBTRNCLOSE}},
       {"CONNALLOC", "QUERYEXEC pinned: BEGIN TRANSACTION", "QUERYEXEC pinned: ROLLBACK", "CONNRELEASE mode 1"},
       1,
       1,
       false,
       {}},
      {"a word without an open transaction is only a statement",
       {{"SELECT 1", {}, 0}, {"COMMIT", {}, SE_DBSELECT}},
       {"QUERYEXEC: SELECT 1", "QUERYEXEC: COMMIT"},
       0,
       0,
       false,
       {}},
      {"a second begin is refused while one is open",
       {{"BEGIN", {}, 0}, {"BEGIN", {}, SE_DBTRNOPEN}, {"ROLLBACK", {}, 0}},
       {"CONNALLOC", "QUERYEXEC pinned: BEGIN", "QUERYEXEC pinned: ROLLBACK", "CONNRELEASE mode 1"},
       0,
       0,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(script("DELETE FROM tillmind.CustomModel WHERE PosId=7"), 0);
    dbconn* conn = getConn(access_, bus_, 1);
    ASSERT_NE(conn, nullptr) << log_.text();
    // Counted after the connection was made, so that requests sent by the cleanup and by getConn
    // are cut from the compared trace.
    const size_t before = trace().size();
    for (const Step& s : c.steps) {
      // The fault is armed just before its step, so the earlier steps of the case get normal
      // answers.
      if (s.fault.token) service().fail_next(s.fault.token, s.fault.rc, "refused by the test");
      dbresult* res = nullptr;
      EXPECT_EQ(dbquery(conn, s.statement, &res), s.code) << s.statement;
      // A result is handed out exactly when the code is 0. The free below therefore also runs with
      // a null result after a failed step.
      EXPECT_EQ(res == nullptr, s.code != 0) << s.statement;
      dbfreequery(&res);
    }
    std::vector<std::string> got = trace();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(got, c.trace);
    EXPECT_EQ(conn->trans != nullptr, c.open);
    EXPECT_EQ(service().pinned(), c.pinned);
    // Releasing the connection must also end a transaction still open on it, which is what brings
    // the lone begin from one pinned connection to none.
    releaseConn(&conn);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(service().pinned(), c.left) << "after the connection was released";
    // Read after the release, when the transaction has ended either way, so the rows show what was
    // really committed.
    EXPECT_EQ(stored("SELECT PosId,PropName,PropValue FROM tillmind.CustomModel WHERE PosId=7"), c.rows);
    // The case with the refused release leaves its connection pinned at the service; dropping it
    // keeps it out of the next case's count.
    service().forget_pinned();
  }
}

TEST_F(DbQuery, RowsAndColumnsComeOutNewestFirst) {
  dbconn* conn = getConn(access_, bus_, 1);
  ASSERT_NE(conn, nullptr) << log_.text();
  dbresult* res = nullptr;
  // The column names come from the first select; the second row is named by them too. Each row
  // holds a NULL, in different columns.
  ASSERT_EQ(dbquery(conn, "SELECT 1 AS a, NULL AS b, 'x''y' AS c UNION ALL SELECT 2, 'two', NULL", &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->nrows, 2);
  std::vector<std::string> seen;
  // Row numbers and column indexes count in reading order while the lists run backwards. The row
  // read last comes first as "1:", and within it column c with index 2 precedes a with index 0.
  for (const dbrow* row : kitbag::ll_items<dbrow>(&res->rows->link)) {
    std::string line = std::to_string(row->number) + ":";
    for (const dbcolumn* col : kitbag::ll_items<dbcolumn>(&row->columns->link))
      line += " " + std::to_string(col->index) + col->name + "=" + (col->value ? col->value : "<null>");
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1: 2c=<null> 1b=two 0a=2", "0: 2c=x'y 1b=<null> 0a=1"}));
  bool found = false;
  // The head of the list is the second row, whose c is NULL. The value is null for a NULL column
  // and for a missing one, so only the flag tells them apart. The name is matched without regard
  // to case.
  EXPECT_STREQ(dbcolumn_value(res->rows, "C", &found), nullptr);
  EXPECT_TRUE(found) << "a NULL column is found";
  EXPECT_STREQ(dbcolumn_value(res->rows, "B"), "two");
  EXPECT_EQ(dbcolumn_value(res->rows, "missing", &found), nullptr);
  EXPECT_FALSE(found);
  dbfreequery(&res);
  EXPECT_EQ(res, nullptr);

  // No rows: a result all the same.
  ASSERT_EQ(dbquery(conn, "SELECT 1 WHERE 0", &res), 0);
  EXPECT_EQ(res->nrows, 0);
  EXPECT_EQ(res->rows, nullptr);
  dbfreequery(&res);
  releaseConn(&conn);
}

TEST_F(DbQuery, FailuresGiveTheirCodesAndTexts) {
  dbconn* conn = getConn(access_, bus_, 1);
  ASSERT_NE(conn, nullptr) << log_.text();
  dbresult* res = nullptr;
  // The failed select leaves the result null, and the database's own message is passed on in the
  // log.
  EXPECT_EQ(dbquery(conn, "SELECT * FROM tillmind.NoSuchTable", &res), SE_DBSELECT);
  EXPECT_EQ(res, nullptr);
  EXPECT_TRUE(log_.contains("ERROR", "in apr_dbd_select. Message: ")) << log_.text();
  EXPECT_TRUE(log_.contains("no such table")) << log_.text();
  EXPECT_TRUE(log_.contains("dbquery_test.cpp")) << "logged under the caller's file";

  // A null connection is refused with a code of its own and logged, not dereferenced.
  EXPECT_EQ(dbquery(nullptr, "SELECT 1", &res), SE_BADPTR);
  EXPECT_TRUE(log_.contains("ERROR", "invalid structure or magic number"));

  // A refused statement changes nothing in the connection: the next runs.
  service().refuse(1);
  EXPECT_EQ(dbquery(conn, "SELECT 1", &res), SE_DBSELECT);
  EXPECT_EQ(dbquery(conn, "SELECT 1", &res), 0);
  dbfreequery(&res);
  releaseConn(&conn);

  // A record without its signature is neither used nor freed.
  dbinstance forged{1234, nullptr, nullptr};
  // The first field is the signature, here a wrong number, and it is checked before the record is
  // used.
  EXPECT_EQ(getConn(&forged, bus_, 1), nullptr);
  EXPECT_TRUE(log_.contains("ERROR", "Invalid database instance"));
  // The record lives on the stack, so freeing it would be an error. finishdb must leave it alone
  // yet still clear the caller's pointer, which is why a separate pointer is passed.
  dbinstance* ref = &forged;
  finishdb(&ref);
  EXPECT_EQ(ref, nullptr);
  EXPECT_TRUE(log_.contains("WARN", "invalid structure signature for pointer")) << log_.text();
  EXPECT_TRUE(log_.contains("sign: 1234"));

  // No persistence service: no connection.
  service().refuse(1);
  EXPECT_EQ(getConn(access_, bus_, 1), nullptr);
  EXPECT_TRUE(log_.contains("ERROR", "apr_dbd_open failure: "));
}

TEST_F(DbQuery, ThePosIdNamesTheDatabaseInstance) {
  // Instances 1 and 2 are mapped; a negative id names "0", which no
  // instance answers to, and POS 9 is outside the map: both keep the
  // service's routing and still run statements.
  for (const int posid : {1, 2, 9, -1}) {
    SCOPED_TRACE(posid);
    log_.clear();
    service().forget_pinned();
    // Taken before getConn, so that its instance lookup is the first of the two requests examined
    // below.
    const size_t before = service().requests().size();
    dbconn* conn = getConn(access_, bus_, posid);
    ASSERT_NE(conn, nullptr) << log_.text();
    dbresult* res = nullptr;
    EXPECT_EQ(dbquery(conn, "SELECT 1", &res), 0);
    dbfreequery(&res);
    const std::vector<quenzo_test::Request> got = service().requests();
    // Two requests in all: the lookup made by getConn, then the statement, whose INSTANCE element
    // shows what the lookup found.
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].token, TK_PERSIST_GETINSTNBR);
    const std::string instance = element(got[before + 1].payload, "INSTANCE");
    const bool mapped = posid == 1 || posid == 2;
    // The instance number is the position in the map: POS 1 goes to "0" and POS 2 to "1". For 9
    // and -1 the element is empty, which leaves the routing to the service.
    EXPECT_EQ(instance, mapped ? std::to_string(posid - 1) : "");
    const std::string name = posid < 0 ? "0" : std::to_string(posid);
    // The space after the name ends it, so that a longer name beginning with the same digits would
    // not match. A failed lookup is a debug line, not a warning, as the connection still works.
    EXPECT_EQ(log_.contains("DEBUG", "no database instance named " + name + " "), !mapped) << log_.text();
    EXPECT_FALSE(log_.contains("WARN", "")) << log_.text();
    releaseConn(&conn);
  }
}

TEST_F(DbQuery, LiteralsKeepTheirTextVerbatim) {
  dbconn* conn = getConn(access_, bus_, 1);
  ASSERT_NE(conn, nullptr) << log_.text();
  // Pasted in as it stands, this text would end the literal at its first quote and turn the rest
  // into a second statement.
  const char* hostile = "O'Brien'); DELETE FROM PosState; --";
  std::string sql = "INSERT INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES(7,";
  // The literal is appended to the statement with its quotes, so the caller adds only commas and
  // brackets. A null text is appended as NULL without quotes, which the stored row confirms.
  ASSERT_TRUE(sql_literal(conn, hostile, &sql));
  sql += ",";
  ASSERT_TRUE(sql_literal(conn, nullptr, &sql));
  sql += ")";
  dbresult* res = nullptr;
  ASSERT_EQ(dbquery(conn, sql, &res), 0) << sql;
  dbfreequery(&res);
  EXPECT_EQ(stored("SELECT PropName,PropValue FROM tillmind.CustomModel WHERE PosId=7"),
            std::vector<std::string>{std::string(hostile) + "|<null>"});
  // The three sample POS are still there, so the DELETE inside the text was stored and not run.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM tillmind.PosState"), std::vector<std::string>{"3"});
  releaseConn(&conn);
}

}  // namespace
}  // namespace tillmind_test
