// The capture extension loaded into plain SQLite connections of the test
// process, by its file name, as the persistence library loads it: what each
// commit hands to the callback, and that replaying it rebuilds the database.
#include <apr_xml.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "document.h"
#include "kitbag/cxx/apr.h"
#include "sqltext.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "twinhook/twinhook.h"

namespace {

// One callback call, copied so that it outlives it: the texts handed to the callback are valid
// only during the call, while the tests read them after the committing statement has returned. The
// connection pointer serves for comparison only and may belong to a connection closed since.
struct Captured {
  sqlite3* db;
  uint64_t commit_id;
  std::string databases;
  std::string xml;
};

// The user argument must be the vector that SetUp registered. Building the two strings from the C
// strings makes the copies. No lock is needed, because the callback runs on the committing thread,
// which is the test's own.
void collect(sqlite3* db, uint64_t commit_id, const char* databases, const char* xml, void* usrptr) {
  static_cast<std::vector<Captured>*>(usrptr)->push_back({db, commit_id, databases, xml});
}

// The standard output of a shell command (at most a minute).
std::string run(const std::string& command) {
  // Only the output is returned, not how the command ended, so a command that fails shows up as
  // missing text. Callers therefore look for something they expect in it.
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe_stdout;
  return quenzo_test::run_child({"/bin/sh", "-c", command}, std::chrono::minutes(1), options).output;
}

class TwinhookTest : public ::testing::Test {
 protected:
  // The id 3 becomes the low 16 bits of the commit ids, which a test below checks. The extension
  // keeps a pointer to captured_ until TearDown replaces the registration.
  void SetUp() override { setReplicationCallback(collect, &captured_, 3); }

  // Closes what the test left open, then clears the registration. That registration is
  // process-wide, so without this it would still point at captured_ after the fixture is gone.
  void TearDown() override {
    for (sqlite3* db : open_) sqlite3_close(db);
    setReplicationCallback(nullptr, nullptr, 0);
  }

  std::string path(const std::string& file) const { return scratch_.file(file); }

  sqlite3* open_plain(const std::string& file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path(file).c_str(), &db), SQLITE_OK);
    // Recorded even if the open failed, since SQLite usually hands back a handle then too, and it
    // has to be closed.
    open_.push_back(db);
    return db;
  }

  // Opens a connection with the capture loaded by file name.
  sqlite3* open_captured(const std::string& file) {
    sqlite3* db = open_plain(file);
    // SQLite refuses to load extensions until this is switched on. It is switched off again after
    // the load, and the capture stays installed on the connection.
    sqlite3_enable_load_extension(db, 1);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_load_extension(db, "libtwinhook.so", nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_enable_load_extension(db, 0);
    return db;
  }

  void close(sqlite3* db) {
    // Taken off the list first, so that TearDown does not close the same handle twice. SQLite
    // answers SQLITE_BUSY while a prepared statement is still open, so statements must be
    // finalized before this call.
    std::erase(open_, db);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  }

  // Runs one or more statements and stops at the first that fails. A failed ASSERT leaves only
  // this helper: the failure is recorded, but the calling test goes on.
  static void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
  }

  static std::vector<std::string> statements(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    std::vector<std::string> out;
    // child_value gives the text with its XML escapes already resolved, so each entry is SQL ready
    // to run, in document order.
    for (pugi::xml_node s : doc.child("Transaction").children("Statement")) out.push_back(s.child_value());
    return out;
  }

  // Applies every captured transaction, in order, to the replica.
  void replay(sqlite3* replica) {
    // The replica must be a connection without the capture: otherwise its commits would append to
    // captured_ while this loop walks it. The documents hold no BEGIN, so each statement commits
    // by itself on the replica.
    for (const Captured& c : captured_)
      for (const std::string& sql : statements(c.xml)) exec(replica, sql);
  }

  // A separate sqlite3 process reads the file, so the tests close their own connections first. The
  // path stands between single quotes and must not contain one.
  std::string dump(const std::string& file) { return run("sqlite3 '" + path(file) + "' .dump"); }

  quenzo_test::ScratchDir scratch_{"twinhook"};
  std::vector<sqlite3*> open_;
  std::vector<Captured> captured_;
};

TEST(TwinhookCommitId, LayoutOfTimeCounterAndId) {
  // Traced: 70000 modulo 65535 is 4465, so the id is 1700000000 * 2^32 + 4465 * 2^16 + 3. A
  // counter cut to 16 bits by masking would give 4464 instead.
  EXPECT_EQ(twinhook_commit_id(1700000000, 70000, 3), 7301444403492618243ull);
  EXPECT_EQ(twinhook_commit_id(1, 65535, 0), 1ull << 32);  // the counter part never reaches 65535
  // The largest counter part, 65534, beside an id of all ones: neither spills into the field above
  // it.
  EXPECT_EQ(twinhook_commit_id(1, 65534, 0xFFFF), (1ull << 32) | (65534ull << 16) | 0xFFFF);
}

TEST(TwinhookLibrary, SonameIsExactlyTheFileName) {
  const std::string out = run("readelf -d " TWINHOOK_FILE);
  // The closing bracket is part of the search, so a versioned name such as libtwinhook.so.1 would
  // not pass.
  EXPECT_NE(out.find("Library soname: [libtwinhook.so]"), std::string::npos) << out;
}

TEST(TwinhookText, LiteralsAndStatements) {
  using twinhook::Value;
  // Fills a Value by position: type code, integer, real, bytes. The literal is built only from the
  // field that the type selects, so the others can hold anything.
  auto v = [](int type, int64_t i, double r, std::string b) { return Value{type, i, r, std::move(b)}; };
  struct Case {
    Value value;
    const char* literal;
  };
  // Strings with a NUL byte need an explicit length, and some literals are split in two so that a
  // following character is not read as part of the hex escape. Printing 3.0 with 17 digits gives
  // "3", hence the added ".0". U+FFFF is well-formed UTF-8 but no XML character, so it takes the
  // hexadecimal form too.
  const Case cases[] = {
      {v(3, 0, 0, "O'Brien"), "'O''Brien'"},
      {v(5, 0, 0, ""), "NULL"},
      {v(1, -9223372036854775807LL - 1, 0, ""), "-9223372036854775808"},
      {v(2, 0, 0.1 + 0.2, ""), "0.30000000000000004"},
      {v(2, 0, 3.0, ""), "3.0"},
      {v(4, 0, 0, std::string("\0\xFF" "A", 3)), "X'00FF41'"},
      {v(4, 0, 0, ""), "X''"},
      {v(3, 0, 0, "a\rb"), "CAST(X'610D62' AS TEXT)"},
      {v(3, 0, 0, "tab\tand\nline"), "'tab\tand\nline'"},
      {v(3, 0, 0, "caf\xC3\xA9"), "'caf\xC3\xA9'"},                            // UTF-8 as it is
      {v(3, 0, 0, "Caf\x84\xE9"), "CAST(X'43616684E9' AS TEXT)"},  // legacy Latin-1: not UTF-8
      {v(3, 0, 0, "gs\x1D" "1"), "CAST(X'67731D31' AS TEXT)"},
      {v(3, 0, 0, "\xEF\xBF\xBF"), "CAST(X'EFBFBF' AS TEXT)"},  // U+FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(twinhook::sql_literal(c.value), c.literal);

  twinhook::Row row{{"id", "name", "pic", "note"}, {v(1, 2, 0, ""), v(3, 0, 0, "x"), v(4, 0, 0, "\x01"), v(5, 0, 0, "")}};
  EXPECT_EQ(twinhook::insert_statement("main", "t", row),
            "INSERT OR REPLACE INTO main.t(id, name, pic, note) VALUES(2, 'x', X'01', NULL)");
  // The two spaces after WHERE are intended: each condition brings its own leading space, and the
  // separator " AND" has none behind it. NULL needs IS NULL, because a comparison with = NULL
  // matches no row.
  EXPECT_EQ(twinhook::delete_statement("main", "t", row),
            "DELETE FROM main.t WHERE  id=2 AND name='x' AND pic=X'01' AND note IS NULL");
  EXPECT_EQ(twinhook::insert_statement("", "t", {{"a"}, {v(1, 1, 0, "")}}), "INSERT OR REPLACE INTO t(a) VALUES(1)");
  auto keyword = [](std::string_view n) { return n == "order" || n == "select"; };
  EXPECT_EQ(twinhook::sql_name("orderdb", keyword), "orderdb");
  EXPECT_EQ(twinhook::sql_name("order", keyword), "\"order\"");
  EXPECT_EQ(twinhook::sql_name("my \"t\"", keyword), "\"my \"\"t\"\"\"");
  EXPECT_EQ(twinhook::sql_name("1st", keyword), "\"1st\"");

  std::string list;
  // "order" is skipped because it is found inside "orderdb", and the second "orderdb" because it
  // is there already. The result depends on the order of calls: with "order" first, both names
  // would be listed.
  for (const char* name : {"orderdb", "order", "main", "orderdb"}) twinhook::add_database(list, name);
  EXPECT_EQ(list, "orderdb|main");
}

// The document byte for byte: tab indentation, no declaration, the five
// special characters escaped, and the commit id unsigned even with bit 63 set
// (commits from 2038 on).
TEST(TwinhookDocument, TextOfTheTransaction) {
  // The upper half is 0x80000000, one second past the signed 32-bit range, followed by counter 1
  // and id 3. In decimal this is 2^63 + 65539 = 9223372036854841347; written as a signed number it
  // would come out negative.
  twinhook::TransactionDocument doc(7, 0x8000000000010003ull);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc.statement("INSERT OR REPLACE INTO main.t(id, v) VALUES(1, '<a & \"b\">''')"));
  EXPECT_TRUE(doc.statement("DELETE FROM main.t WHERE  id=2"));
  // The text belongs to the document, so it is compared while doc still exists, and nothing else
  // is called on doc after this.
  const char* xml = doc.finish("main|orderdb");
  ASSERT_NE(xml, nullptr);
  EXPECT_STREQ(xml,
               "<Transaction id=\"7\" commitId=\"9223372036854841347\">\n"
               "\t<Statement>INSERT OR REPLACE INTO main.t(id, v) VALUES(1, &apos;&lt;a &amp; &quot;b&quot;&gt;"
               "&apos;&apos;&apos;)</Statement>\n"
               "\t<Statement>DELETE FROM main.t WHERE  id=2</Statement>\n"
               "\t<Databases>main|orderdb</Databases>\n"
               "</Transaction>\n");
}

// A statement that a C string cannot carry whole fails the document instead
// of being cut short, and nothing is handed out.
TEST(TwinhookDocument, StatementWithANulByteFailsTheDocument) {
  twinhook::TransactionDocument doc(1, 1);
  ASSERT_TRUE(doc.ok());
  // The explicit length keeps the bytes after the NUL. Built from the plain literal, the string
  // would end before it, and the shortened statement would be accepted.
  EXPECT_FALSE(doc.statement(std::string("SELECT 'a\0b'", 13)));
  EXPECT_FALSE(doc.ok());
  // A statement that is fine by itself is refused as well, because the earlier failure sticks;
  // finish then returns NULL.
  EXPECT_FALSE(doc.statement("SELECT 1"));
  EXPECT_EQ(doc.finish("main"), nullptr);
}

TEST_F(TwinhookTest, EveryCommitIsHandedOverBeforeTheCommittingCallReturns) {
  sqlite3* db = open_captured("m.db");
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  EXPECT_TRUE(captured_.empty());  // schema changes alone capture nothing

  exec(db, "INSERT INTO t VALUES(1, 'a')");
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].db, db);
  EXPECT_EQ(captured_[0].databases, "main");
  EXPECT_EQ(captured_[0].commit_id & 0xFFFF, 3u);
  EXPECT_EQ(statements(captured_[0].xml), std::vector<std::string>{"INSERT OR REPLACE INTO main.t(id, v) VALUES(1, 'a')"});

  exec(db, "BEGIN; INSERT INTO t VALUES(2, 'b'); INSERT INTO t VALUES(3, 'c')");
  // The transaction is still open, so its two inserts must not have been handed out yet.
  EXPECT_EQ(captured_.size(), 1u);
  exec(db, "COMMIT");
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(statements(captured_[1].xml).size(), 2u);

  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE t SET v = 'z' WHERE id = 1", -1, &stmt, nullptr), SQLITE_OK);
  // The capture count is checked between this step and the finalize, so the document has to arrive
  // from within sqlite3_step, not from a later cleanup.
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  EXPECT_EQ(captured_.size(), 3u);
  sqlite3_finalize(stmt);

  // The document as a whole.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(captured_[1].xml.c_str()));
  pugi::xml_node root = doc.child("Transaction");
  EXPECT_EQ(std::string(root.attribute("commitId").value()), std::to_string(captured_[1].commit_id));
  EXPECT_GT(root.attribute("id").as_int(), 0);
  EXPECT_EQ(std::string(root.child("Databases").child_value()), "main");
  // pugixml drops the text nodes that are only indentation, so the last child is an element.
  EXPECT_EQ(std::string(root.last_child().name()), "Databases");
}

TEST_F(TwinhookTest, FurtherWritesOnTheSameConnectionGoOn) {
  sqlite3* db = open_captured("m.db");
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
  for (int i = 0; i < 50; ++i) exec(db, "INSERT INTO t(v) VALUES(" + std::to_string(i) + ")");
  ASSERT_EQ(captured_.size(), 50u);
  // Starts at 0, so the first id must be positive. The ids have to grow with each commit but need
  // not be consecutive.
  int previous_id = 0;
  for (const Captured& c : captured_) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.xml.c_str()));
    const int id = doc.child("Transaction").attribute("id").as_int();
    EXPECT_GT(id, previous_id);
    previous_id = id;
  }
  // Both commits can fall within the same second, in which case only the counter part tells them
  // apart.
  EXPECT_NE(captured_[0].commit_id, captured_[1].commit_id);
}

TEST_F(TwinhookTest, ReplayIntoAnEmptyCopyGivesAnIdenticalDatabase) {
  const char* schema =
      "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, price REAL, data BLOB, note);"
      "CREATE TABLE loose(name TEXT, qty INTEGER);"
      "CREATE TABLE \"order\"(id INTEGER PRIMARY KEY, \"select\" TEXT);"
      "CREATE TABLE kv(k TEXT PRIMARY KEY, v);";
  // The schema is created on both sides through plain connections, since schema changes are not
  // captured and a replay alone could not create the tables. The master is then reopened with the
  // capture.
  sqlite3* master = open_plain("m.db");
  exec(master, schema);
  close(master);
  sqlite3* replica = open_plain("r.db");
  exec(replica, schema);
  master = open_captured("m.db");

  // Mixes values that take different literal forms: 1e300 lies beyond 1e250 and is written as
  // exact arithmetic, the text with char(13) and char(1) goes through CAST, and the empty blob and
  // empty text must stay distinct from NULL.
  exec(master,
       "INSERT INTO item VALUES(1, 'O''Brien', 0.1 + 0.2, X'00FF0041', NULL);"
       "INSERT INTO item VALUES(2, 'two', 1e300, X'', '');"
       "INSERT INTO item VALUES(3, 'line' || char(13) || char(10) || 'feed' || char(1), -2.5, zeroblob(3), 42);"
       "INSERT INTO item VALUES(4, 'four', 4.0, NULL, -9223372036854775808);");
  exec(master, "BEGIN; INSERT INTO loose VALUES('a', 1); INSERT INTO loose VALUES('a', 1);"
               "INSERT INTO loose VALUES('b', 2); INSERT INTO kv VALUES('x', 1), ('y', X'0102'), ('z', NULL);"
               "INSERT INTO \"order\" VALUES(1, 'first'); COMMIT");
  exec(master, "UPDATE item SET price = price * 3 WHERE id IN (1, 2, 3)");
  exec(master, "DELETE FROM item WHERE data = X'00FF0041'");             // a blob takes part in the condition
  exec(master, "UPDATE loose SET qty = 5 WHERE rowid = 1");              // no primary key: no second row
  exec(master, "DELETE FROM loose WHERE rowid = 2");                      // one of two equal rows
  exec(master, "DELETE FROM kv");                                        // no WHERE
  exec(master, "BEGIN; UPDATE item SET name = 'changed' WHERE id = 4; DELETE FROM item WHERE id = 4;"
               "UPDATE \"order\" SET \"select\" = 'it''s' WHERE id = 1; COMMIT");
  // The same key is deleted and inserted again in one transaction, and the replica must end up
  // with the new row.
  exec(master, "BEGIN; DELETE FROM item WHERE id = 3; INSERT INTO item VALUES(3, 'again', 1, X'AB', NULL); COMMIT");
  exec(master, "UPDATE item SET id = 10 WHERE id = 2");                   // the row id moves
  ASSERT_FALSE(captured_.empty());

  replay(replica);
  close(master);
  close(replica);
  const std::string expected = dump("m.db");
  // Also guards the comparison below: if the sqlite3 command failed, both dumps would be empty and
  // equal.
  EXPECT_NE(expected.find("INSERT INTO item VALUES(3,'again'"), std::string::npos) << expected;
  EXPECT_EQ(expected.find("'changed'"), std::string::npos) << expected;
  EXPECT_EQ(dump("r.db"), expected);
}

// Reals reach the replica bit for bit across the whole range: the rounding
// boundaries of decimal text, the subnormals, the largest values, in a REAL
// column and in one without affinity, inserted and then found again by the
// conditions of a DELETE.
TEST_F(TwinhookTest, RealsReplayBitForBit) {
  std::vector<double> values = {0x1.b42p-1008, 4.526e-306, 0.1 + 0.2, 1e300, -2.5, 0.0,
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  // Takes the doubles just below and just above each edge. 1e-250 and 1e250 are where append_real
  // changes between 17 digits and exact arithmetic, so both forms are tried right at the switch.
  // For 1e308 the doubled target is infinity, yet nextafter still gives the next finite value.
  for (const double edge : {1e-250, 1e250, 1e-290, 1e-300, 1e-307, 1e-308, 1e300, 1e308}) {
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 2 * edge));
  }
  // Every few binary exponents, a mantissa of all ones and one of a single
  // low bit, each side of zero.
  for (int exponent = -1074; exponent <= 1023; exponent += 13) {
    const double all_ones = std::ldexp(std::ldexp(1.0, 53) - 1, exponent - 52);
    const double low_bit = std::ldexp(std::ldexp(1.0, 52) + 1, exponent - 52);
    for (const double v : {all_ones, low_bit}) {
      if (std::isfinite(v) && v != 0) {
        values.push_back(v);
        values.push_back(-v);
      }
    }
  }
  const char* schema = "CREATE TABLE r(id INTEGER PRIMARY KEY, v REAL, w)";
  sqlite3* replica = open_plain("r.db");
  exec(replica, schema);
  exec(replica, "PRAGMA synchronous = OFF");  // hundreds of one-statement replays
  sqlite3* master = open_captured("m.db");
  exec(master, schema);
  exec(master, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  // ?2 is used twice, so one bound double goes into v, with REAL affinity, and into w, with none.
  // Binding avoids decimal text on the way into the master.
  ASSERT_EQ(sqlite3_prepare_v2(master, "INSERT INTO r VALUES(?1, ?2, ?2)", -1, &insert, nullptr), SQLITE_OK);
  for (size_t i = 0; i < values.size(); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_double(insert, 2, values[i]);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(master, "COMMIT");
  // The replayed DELETE compares v and w with literals. One that came back a single unit off would
  // match nothing, and the row would stay in the replica.
  exec(master, "DELETE FROM r WHERE id % 3 = 0");

  replay(replica);
  auto bits = [](sqlite3* db) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, v, w FROM r ORDER BY id", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      char text[96];
      // %a prints the binary digits exactly, so equal strings mean equal doubles.
      std::snprintf(text, sizeof text, "%lld %a %a", static_cast<long long>(sqlite3_column_int64(stmt, 0)),
                    sqlite3_column_double(stmt, 1), sqlite3_column_double(stmt, 2));
      out.push_back(text);
    }
    sqlite3_finalize(stmt);
    return out;
  };
  const std::vector<std::string> expected = bits(master);
  // The ids start at 0, so the deleted multiples of 3 are a third rounded up: of 10 rows, ids 0,
  // 3, 6 and 9 go, and (10 + 2) / 3 = 4.
  EXPECT_EQ(expected.size(), values.size() - (values.size() + 2) / 3);
  EXPECT_EQ(bits(replica), expected);
}

// The statements of a document as APR-util's XML parser (expat) reads them;
// false when the document is not well-formed.
bool expat_statements(const std::string& xml, std::vector<std::string>* out) {
  // The pool owns the parser and the parsed tree and is destroyed on return, so the texts are
  // copied into out.
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  apr_xml_parser* parser = apr_xml_parser_create(pool.get());
  apr_xml_doc* doc = nullptr;
  if (apr_xml_parser_feed(parser, xml.data(), xml.size()) != APR_SUCCESS ||
      apr_xml_parser_done(parser, &doc) != APR_SUCCESS || !doc || !doc->root)
    return false;
  for (const apr_xml_elem* e = doc->root->first_child; e; e = e->next) {
    if (std::string(e->name) != "Statement") continue;
    std::string text;
    // The parser delivers character data in pieces, for example around an escaped character, so
    // the statement is whole only once the list is joined.
    for (const apr_text* t = e->first_cdata.first; t; t = t->next) text += t->text;
    out->push_back(text);
  }
  return true;
}

// Every row of a table, as SQLite's own hexadecimal text of each value and
// its type, in row order.
std::vector<std::string> rows_of(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  // typeof is needed beside hex, because a text and a blob with the same bytes have the same
  // hexadecimal form.
  const std::string sql = "SELECT _ROWID_, hex(v), typeof(v) FROM \"" + table + "\" ORDER BY _ROWID_";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"cannot read " + table};
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.push_back(std::to_string(sqlite3_column_int64(stmt, 0)) + " " +
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + " " +
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Text values and names that legacy data may hold go through the document
// (read by expat) and the replay into SQLite with every byte as it was:
// text that is not UTF-8, or holds carriage returns or control bytes, in
// the hexadecimal form. A table whose name XML cannot carry is not
// captured, and an ERROR line names it: never a document a reader rejects.
TEST_F(TwinhookTest, HostileTextsAndNamesReplayByteForByteOrAreRefusedWithTheirName) {
  // A value that XML cannot carry still has the CAST form to fall back on, but a table name has no
  // such form in SQL. That is why only cases with an unusual name expect captured to be false.
  struct Case {
    const char* what;
    std::string table;
    std::string value;
    bool captured;
  };
  const Case cases[] = {
      {"plain", "plain", "plain text", true},
      {"Latin-1 value", "latin", "Caf\x84\xE9", true},
      {"CR LF value", "crlf", "a\r\nb\r", true},
      {"GS value", "gs1", "0104\x1D" "10", true},
      {"cut UTF-8", "cut", "end \xC3", true},
      {"markup", "markup", "<&>\"' ]]>", true},
      {"CR in a table name", "t\rcr", "x", true},
      {"a control byte in a table name", std::string("t\x01") + "x", "x", false},
      {"Latin-1 table name", "caf\xE9", "x", false},
  };
  quenzo_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The position in the array gives each case its own pair of files.
    const std::string file = "h" + std::to_string(&c - cases) + ".db";
    const std::string schema = "CREATE TABLE \"" + c.table + "\"(id INTEGER PRIMARY KEY, v TEXT)";
    sqlite3* master = open_plain("m" + file);
    exec(master, schema);
    close(master);
    sqlite3* replica = open_plain("r" + file);
    exec(replica, schema);
    master = open_captured("m" + file);
    captured_.clear();
    log.clear();

    // The value is bound, not spliced into the SQL, so its bytes reach the master exactly as
    // given.
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(master, ("INSERT INTO \"" + c.table + "\" VALUES(?1, ?2)").c_str(), -1, &insert,
                                 nullptr),
              SQLITE_OK);
    for (int id = 1; id <= 2; ++id) {
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_text(insert, 2, c.value.data(), static_cast<int>(c.value.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);

    if (!c.captured) {
      // The inserts above still had to return SQLITE_DONE: refusing to replicate a table does not
      // make the write fail.
      EXPECT_TRUE(captured_.empty());
      EXPECT_TRUE(log.contains("ERROR", "cannot be replicated")) << log.text();
      EXPECT_TRUE(log.contains("ERROR", "[main.t\\x01x]") || log.contains("ERROR", "[main.caf\\xE9]")) << log.text();
      continue;
    }
    ASSERT_EQ(captured_.size(), 2u);
    for (const Captured& captured : captured_) {
      std::vector<std::string> sql;
      ASSERT_TRUE(expat_statements(captured.xml, &sql)) << captured.xml;
      for (const std::string& statement : sql) exec(replica, statement);
    }
    EXPECT_EQ(rows_of(replica, c.table), rows_of(master, c.table));
    // Keeps the comparison above from passing on nothing: an unreadable table yields one message
    // row on both sides, and an empty one yields none.
    EXPECT_EQ(rows_of(master, c.table).size(), 2u);
  }
}

TEST_F(TwinhookTest, RollbackAndTemporaryTablesGiveNothing) {
  sqlite3* db = open_captured("m.db");
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE TEMP TABLE scratch(v)");
  exec(db, "BEGIN; INSERT INTO t VALUES(1, 'x'); DELETE FROM t; ROLLBACK");
  exec(db, "INSERT INTO scratch VALUES(1); UPDATE scratch SET v = 2; DELETE FROM scratch");
  exec(db, "BEGIN; INSERT INTO scratch VALUES(3); COMMIT");
  EXPECT_TRUE(captured_.empty());

  // The next transaction is captured with a fresh record.
  exec(db, "INSERT INTO t VALUES(2, 'y'); INSERT INTO scratch VALUES(4)");
  // Two statements committed, but the one on the temporary table gives no document. Row 1 of the
  // rolled-back transaction must not turn up here either.
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(statements(captured_[0].xml), std::vector<std::string>{"INSERT OR REPLACE INTO main.t(id, v) VALUES(2, 'y')"});
}

TEST_F(TwinhookTest, RowValuesOfUpdatesAreTheCommittedOnes) {
  sqlite3* db = open_captured("m.db");
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
  exec(db, "INSERT INTO t VALUES(1, 1), (2, 2), (3, 3)");
  captured_.clear();
  exec(db, "UPDATE t SET v = v * 10");
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(statements(captured_[0].xml),
            (std::vector<std::string>{"INSERT OR REPLACE INTO main.t(id, v) VALUES(1, 10)",
                                      "INSERT OR REPLACE INTO main.t(id, v) VALUES(2, 20)",
                                      "INSERT OR REPLACE INTO main.t(id, v) VALUES(3, 30)"}));
  captured_.clear();
  exec(db, "BEGIN; INSERT INTO t VALUES(4, 4); UPDATE t SET v = 44 WHERE id = 4; DELETE FROM t WHERE id = 1; COMMIT");
  ASSERT_EQ(captured_.size(), 1u);
  // Row 4 was touched twice and is read after the commit both times, so both statements carry 44;
  // REPLACE makes the repetition harmless. The DELETE carries v=10, the value left by the previous
  // transaction.
  EXPECT_EQ(statements(captured_[0].xml),
            (std::vector<std::string>{"INSERT OR REPLACE INTO main.t(id, v) VALUES(4, 44)",
                                      "INSERT OR REPLACE INTO main.t(id, v) VALUES(4, 44)",
                                      "DELETE FROM main.t WHERE  id=1 AND v=10"}));
}

TEST_F(TwinhookTest, DatabaseListKeepsEachNameOnce) {
  sqlite3* db = open_captured("m.db");
  exec(db, "ATTACH '" + path("o1.db") + "' AS orderdb; ATTACH '" + path("o2.db") + "' AS \"order\"");
  exec(db, "CREATE TABLE t(a); CREATE TABLE orderdb.t(a); CREATE TABLE \"order\".t(a)");
  exec(db, "BEGIN; INSERT INTO orderdb.t VALUES(1); INSERT INTO \"order\".t VALUES(2); COMMIT");
  exec(db, "BEGIN; INSERT INTO main.t VALUES(1); INSERT INTO orderdb.t VALUES(2); COMMIT");
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[0].databases, "orderdb");
  EXPECT_EQ(captured_[1].databases, "main|orderdb");
  // This table has no INTEGER PRIMARY KEY, so the row id is written as an explicit first column.
  // Without it a replayed row could get another row id, and replaying it again would add a second
  // row.
  EXPECT_EQ(statements(captured_[0].xml)[1], "INSERT OR REPLACE INTO \"order\".t(_ROWID_, a) VALUES(1, 2)");
}

TEST_F(TwinhookTest, DeleteUndoneByAFailedStatementIsNotReplicated) {
  sqlite3* db = open_captured("m.db");
  // The trigger fires at row 3, after rows 1 and 2 are already deleted. RAISE(ABORT) undoes that
  // statement but leaves the transaction open, so the later COMMIT must not report the two
  // deletes.
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
           "CREATE TRIGGER guard BEFORE DELETE ON t WHEN old.id = 3 BEGIN SELECT RAISE(ABORT, 'kept'); END;"
           "INSERT INTO t VALUES(1, 'a'), (2, 'b'), (3, 'c')");
  captured_.clear();
  exec(db, "BEGIN");
  EXPECT_NE(sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr), SQLITE_OK);  // rows 1 and 2 come back
  exec(db, "INSERT INTO t VALUES(4, 'd'); COMMIT");
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(statements(captured_[0].xml), std::vector<std::string>{"INSERT OR REPLACE INTO main.t(id, v) VALUES(4, 'd')"});
}

TEST_F(TwinhookTest, CaptureWorksOnEveryConnectionOfAProcessLife) {
  {
    sqlite3* db = open_plain("m.db");
    exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
    close(db);
  }
  // Each round loads the extension, commits once and closes, so state that was set up only for the
  // first connection, or spoiled by a close, would show as a missing capture.
  for (int i = 0; i < 25; ++i) {
    sqlite3* db = open_captured("m.db");
    exec(db, "INSERT INTO t(v) VALUES(" + std::to_string(i) + ")");
    close(db);
    ASSERT_EQ(captured_.size(), static_cast<size_t>(i + 1)) << "connection " << i;
  }
}

TEST_F(TwinhookTest, WithoutCallbackCommitsStillSucceed) {
  // Replaces the registration made by SetUp before the connection exists. The exec below checks
  // that the writes succeed with nobody to hand them to.
  setReplicationCallback(nullptr, nullptr, 0);
  sqlite3* db = open_captured("m.db");
  exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1); DELETE FROM t");
  EXPECT_TRUE(captured_.empty());
}

}  // namespace
