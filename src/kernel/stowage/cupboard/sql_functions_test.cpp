// The decimal SQL functions: results checked against true_decimal as exact
// texts, the failures that must stop a statement, and their presence on
// every kind of connection cupboard opens.
#include <string>
#include <variant>

#include "cupboard_fixture.h"

namespace {

// One SQL expression and what it gives: the result text, NULL, or an error
// whose text starts with the given prefix.
struct Case {
  // The text is placed after SELECT, so a row holds one call with its arguments.
  const char* expr;
  const char* result;  // nullptr: SQL NULL
  // A row with an error text is judged by that prefix alone; its result field is then not looked
  // at, so nullptr there does not mean NULL. Rows that succeed leave this field out.
  const char* error = nullptr;
};

class SqlFunctions : public CupboardTest {
 protected:
  // Runs SELECT expr on the connection; "ERR:" and the error text on failure.
  std::string eval(sqlite3* db, const std::string& expr) {
    sqlite3_stmt* stmt = nullptr;
    // Whatever follows the expression stays part of the statement, so a caller can add FROM, WHERE
    // or GROUP BY, as the tdsum checks do.
    std::string sql = "SELECT " + expr;
    // Unknown functions and wrong argument counts already fail here. SQLite leaves the statement
    // null in that case, so there is nothing to finalize.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      return std::string("ERR:") + sqlite3_errmsg(db);
    std::string out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      // The text belongs to the statement and is valid only until the next step, so it is copied
      // before the second sqlite3_step. A null pointer stands for SQL NULL.
      out = text ? text : "<null>";
      // The statement has to end after one row. A second row leaves rc at SQLITE_ROW and comes
      // back as an "ERR:" text, so queries here must yield at most one.
      rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) out = std::string("ERR:") + sqlite3_errmsg(db);
    // The message is read before this call because sqlite3_errmsg reports on the most recent call
    // made on the connection.
    sqlite3_finalize(stmt);
    return out;
  }
};

// The optional third argument is the number of decimals, the fourth the rounding mode. For example
// 10.00 - 1.23455 is 8.76545, a tie at four decimals: mode 4 gives 8.7655 and mode 5 gives 8.7654.
// With 1.23456 the difference 8.76544 is no tie and mode 5 simply gives 8.7654. Mode 6 goes to the
// even digit, so 1.015 and 1.025 both give 1.02.
const Case kCases[] = {
    // exact sums and differences keep the larger scale
    {"tdadd('0.10', '0.20')", "0.30"},
    {"tdadd('1.5', 2)", "3.5"},
    {"tdsub('10.00', '0.01')", "9.99"},
    {"tdsub('0', '2.50')", "-2.50"},
    {"tdadd(NULL, '1.25')", "1.25"},
    {"tdadd('', '')", "0"},
    {"tdsub(NULL, NULL)", "0"},
    {"tdmul('2.50', 3)", "7.50"},
    {"tdmul('0.333', '3')", "0.999"},
    // a scale rounds by the mode; half up without one
    {"tdadd('1.005', '0', 2)", "1.01"},
    {"tdadd('1.005', '0', 2, 5)", "1.00"},
    {"tdadd('1.015', '0', 2, 6)", "1.02"},
    {"tdadd('1.025', '0', 2, 6)", "1.02"},
    {"tdadd('1.001', '0', 2, 0)", "1.01"},
    {"tdadd('1.009', '0', 2, 1)", "1.00"},
    {"tdadd('-1.001', '0', 2, 2)", "-1.00"},
    {"tdadd('-1.001', '0', 2, 3)", "-1.01"},
    {"tdadd('2', '0', 4)", "2.0000"},
    {"tdsub('10.00', '1.23456', 4, 5)", "8.7654"},
    {"tdsub('10.00', '1.23455', 4, 5)", "8.7654"},
    {"tdsub('10.00', '1.23455', 4, 4)", "8.7655"},
    {"tdmul('19.99', '0.07', 2)", "1.40"},
    {"tddiv('10', '3', 2)", "3.33"},
    {"tddiv('2', '3', 2, 1)", "0.66"},
    {"tdround('2.675', 2)", "2.68"},
    {"tdround('2.675', 2, 5)", "2.67"},
    {"tdcmp('1.50', '1.5')", "0"},
    {"tdcmp('1.49', '1.5')", "-1"},
    {"tdcmp(NULL, '-0.01')", "1"},
    {"fill_left(3, 1)", "001"},
    {"fill_left(3, 1234)", "1234"},
    {"fill_left(3, '7')", "007"},
    {"fill_left(4, -5)", "-005"},
    {"fill_left(0, 12)", "12"},
    {"fill_left(3, NULL)", nullptr},
    {"fill_left(NULL, 3)", nullptr},
    // failures name the function and stop the statement
    {"tdadd('abc', '1')", nullptr, "tdadd: 'abc' is not a decimal number"},
    {"tdsub('1', '1x')", nullptr, "tdsub: '1x' is not a decimal number"},
    {"tdadd(0.1, '1')", nullptr, "tdadd: binary floating-point operand"},
    {"tdadd('1', '1', 2, 7)", nullptr, "tdadd: rounding mode 7 is outside 0-6"},
    {"tdadd('1', '1', 2, -1)", nullptr, "tdadd: rounding mode -1 is outside 0-6"},
    {"tdadd('1', '1', 100)", nullptr, "tdadd: scale 100 is outside 0-99"},
    {"tdadd('1', '1', 'two')", nullptr, "tdadd: scale is not an integer"},
    {"tdmul('9999999999', '9999999999')", nullptr, "tdmul: true decimal:"},
    {"tdadd('9999999999999999999', '1')", nullptr, "tdadd: true decimal:"},
    // each operand fits in 19 digits but not at the common scale of 10
    {"tdadd('123456789012', '0.0000000001')", nullptr, "tdadd: true decimal:"},
    {"tddiv('1', '0', 2)", nullptr, "tddiv: true decimal:"},
    {"tddiv('1', '3')", nullptr, "wrong number of arguments"},
    {"fill_left(1000, 1)", nullptr, "fill_left: width 1000 is outside 0-64"},
    {"fill_left(3, 'x')", nullptr, "fill_left: the number is not an integer"},
};

TEST_F(SqlFunctions, ResultsAndFailuresOnAPlainConnection) {
  SqlDBConn* conn = open(path("f.db"));
  // All rows share one connection, so this also shows that a failed expression does not spoil the
  // ones after it.
  for (const Case& c : kCases) {
    std::string got = eval(conn->sqlite, c.expr);
    // rfind with position 0 can match only at the start, which makes it a prefix test: SQLite or
    // true_decimal may add any text after the prefix. Results without an error are compared whole,
    // so "3.5" and "3.50" differ.
    if (c.error)
      EXPECT_EQ(got.rfind(std::string("ERR:") + c.error, 0), 0u) << c.expr << " gave " << got;
    else
      EXPECT_EQ(got, c.result ? c.result : "<null>") << c.expr;
  }
}

TEST_F(SqlFunctions, SumCountsNullAndEmptyAsZeroAndGivesZeroOverNoRows) {
  SqlDBConn* conn = open(path("f.db"));
  // Group 1 mixes values with NULL and an empty text, group 2 adds up to 3.005, and group 3 has no
  // rows at all.
  exec(conn, "CREATE TABLE t(g INTEGER, a TEXT); INSERT INTO t VALUES(1,'0.10'),(1,NULL),(1,''),(1,'0.20'),"
             "(2,'1.005'),(2,'2');");
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a) FROM t WHERE g=1"), "0.30");
  // 3.005 is a tie at two decimals: the default rounds it up to 3.01, while mode 5 on the next
  // line takes it down to 3.00.
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a, 2) FROM t WHERE g=2"), "3.01");
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a, 2, 5) FROM t WHERE g=2"), "3.00");
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a) FROM t WHERE g=3"), "0");
  // Over no rows the result is a bare "0" even when a scale of 4 is asked for, unlike tdadd('2',
  // '0', 4), which pads to 2.0000.
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a, 4, 5) FROM t WHERE g=3"), "0");
  // Both groups are summed in one statement, so the total must start afresh for each; a
  // carried-over 0.30 would show in 3.005. LIMIT 1 keeps the single row that eval needs.
  EXPECT_EQ(eval(conn->sqlite, "g || ':' || tdsum(a) FROM t GROUP BY g ORDER BY g DESC LIMIT 1"), "2:3.005");
  // The bad value stands between two good ones, so a good row after it must not hide the failure.
  exec(conn, "INSERT INTO t VALUES(4,'1'),(4,'oops'),(4,'2');");
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a) FROM t WHERE g=4").rfind("ERR:tdsum: 'oops' is not a decimal number", 0), 0u);
  // The first value already fills 19 digits; adding 1 would need a twentieth.
  exec(conn, "INSERT INTO t VALUES(5,'9999999999999999999'),(5,'1');");
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a) FROM t WHERE g=5").rfind("ERR:tdsum: true decimal:", 0), 0u);
  EXPECT_EQ(eval(conn->sqlite, "tdsum(a, 2, 9) FROM t WHERE g=1").rfind("ERR:tdsum: rounding mode 9", 0), 0u);
}

TEST_F(SqlFunctions, FailingFunctionRollsBackNothingButFailsTheStatement) {
  SqlDBConn* conn = open(path("f.db"));
  exec(conn, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('1.00');");
  // The column holds a valid number, so only the operand 'x' can make the update fail.
  EXPECT_NE(sqlDBExecScrt(pool_, conn, "UPDATE t SET a = tdadd(a, 'x');", nullptr), 0);
  EXPECT_EQ(rows(conn, "SELECT a FROM t"), std::vector<std::string>{"1.00"});
}

TEST_F(SqlFunctions, BareHandleGetsTheSameSet) {
  // This handle comes straight from sqlite3_open, not from cupboard's own open, so it starts
  // without the decimal functions.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Checked before registering: otherwise the success below would not show that the registration
  // call brought the functions in.
  EXPECT_EQ(eval(db, "tdadd('1','2')").rfind("ERR:no such function", 0), 0u);
  ASSERT_EQ(sqlDBRegisterDecimalFunctions(db), SQLITE_OK);
  EXPECT_EQ(eval(db, "tdadd('0.10','0.20') || ' ' || fill_left(3, 1)"), "0.30 001");
  sqlite3_close(db);
  EXPECT_EQ(sqlDBRegisterDecimalFunctions(nullptr), SQLITE_MISUSE);
}

TEST_F(SqlFunctions, SystemConnectionAndLifeCycleScriptsSeeThem) {
  // The DDL and the initialization script run on the life cycle's own
  // connection; the temporary DDL and a procedure on the system connection.
  write("t.ddl", "CREATE TABLE t(a TEXT); INSERT INTO t VALUES(tdadd('0.10','0.20'));");
  // With the DDL's 0.30 the table now holds two rows, 0.30 and 004, which the procedure sums
  // further down.
  write("t_init.sql", "INSERT INTO t VALUES(fill_left(3, 4));");
  ASSERT_EQ(createDatabase(pool_, path("t.db").c_str(), path("t.ddl").c_str(), path("t_init.sql").c_str()), 0);
  write("temp.ddl", "CREATE TEMP TABLE s AS SELECT tdsub('1', '0.25') AS v;");
  // Value initialization leaves the other settings zero, so the database is attached as a plain
  // file without a temp DDL script of its own.
  DBDef def{};
  def.dbname = "tdb";
  def.dbfile = apr_pstrdup(pool_, path("t.db").c_str());
  def.ddlfile = apr_pstrdup(pool_, path("t.ddl").c_str());
  SqlDBProcedure proc{};
  proc.name = "sumAll";
  proc.sql = "SELECT tdsum(a) FROM tdb.t WHERE a <> :skip";
  SqlDBConn* conn = nullptr;
  ASSERT_EQ(sqlDBNewSystemConnection(&conn, pool_, ":memory:", path("temp.ddl").c_str(), &def, &proc, 0, 0, 0, 0), 0);
  EXPECT_EQ(rows(conn, "SELECT v FROM temp.s"), std::vector<std::string>{"0.75"});
  std::vector<std::string> got;
  // Every parameter is answered with "none". No row has that text, so the condition a <> :skip
  // keeps both rows.
  auto lookup = [](void*, const char*) -> const char* { return "none"; };
  ASSERT_EQ(sqlDBExecPrepared(pool_, conn, "sumAll", lookup, collect, &got, nullptr), 0);
  EXPECT_EQ(got, std::vector<std::string>{"4.30"});  // 0.30 + 004
  sqlDBConnClose(conn);
}

TEST_F(SqlFunctions, PurgeConnectionSeesThem) {
  DBDef def{};
  def.dbname = "orders";
  def.dbfile = apr_pstrdup(pool_, path("orders.db").c_str());
  def.ddlfile = apr_pstrdup(pool_, write("orders.ddl", "CREATE TABLE o(id INTEGER, total TEXT);").c_str());
  // The online file is filled and closed before the purge opens it.
  SqlDBConn* c = open(path("orders.db"));
  exec(c, "CREATE TABLE o(id INTEGER, total TEXT); INSERT INTO o VALUES(1, '2.50'), (2, '3.00');");
  sqlDBConnClose(c);
  int changed = 0;
  // The script copies row 1 with 2.50 + 0.05 into the backup and then deletes it online. The copy
  // must come first, since the deletion removes its source.
  ASSERT_EQ(purgeDatabase(&def, 0, "INSERT INTO backupdb.o SELECT id, tdadd(total, '0.05') FROM onlinedb.o WHERE id=1;"
                                    "DELETE FROM onlinedb.o WHERE id=1;",
                          path("out").c_str(), 0, &changed),
            0);
  EXPECT_EQ(changed, 1);
  // The archive holds the computed figure.
  std::string zip;
  // The archive's name is not known here, so the folder is searched; the assertion below catches
  // an empty one.
  for (const auto& e : std::filesystem::directory_iterator(path("out/orders"))) zip = e.path().string();
  ASSERT_FALSE(zip.empty());
  ASSERT_EQ(uncompressFile(pool_, zip.c_str(), path("arch.db").c_str()), 0);
  SqlDBConn* a = open(path("arch.db"));
  // Only row 1 may be in the archive, with its new total; row 2 was not selected.
  EXPECT_EQ(rows(a, "SELECT id, total FROM o"), std::vector<std::string>{"1|2.55"});
}

}  // namespace
