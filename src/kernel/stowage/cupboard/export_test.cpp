// Export documents: the exact document of a fixture database, the round
// trip through an empty file, and the failures of both directions.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "cupboard_fixture.h"

namespace {

// Runs exportDatabase and importDatabase on SQLite files and checks return codes, document text,
// rows read back and logged lines. A test gets its input either by building a source database,
// through make_fixture or SQL of its own, or by writing a document by hand for the importer alone.
// The pool, the log capture and the helpers for files and queries come from CupboardTest, while
// def_ supplies the names written into the document's head. The import's third argument picks the
// parts used: 3 takes schema and rows, 2 only rows into tables that already exist, and 1 is used
// here with a document that has only a schema.
class Export : public CupboardTest {
 protected:
  void SetUp() override {
    CupboardTest::SetUp();
    def_.dbname = "sales";
    // Only the head of the document shows this name. The tests pass the source path themselves,
    // and the export falls back to dbfile only when that path is null, so no sales.db has to
    // exist.
    def_.dbfile = "sales.db";
  }

  // The fixture: a NULL column, text with markup characters and quotes,
  // row ids with gaps, an empty table, a view, an index, schema_version.
  void make_fixture(const std::string& file) {
    SqlDBConn* c = open(file);
    // Row ids 3 and 7 would come back as 1 and 2 if the ids were not carried over. The empty name
    // in row 7 and the NULL note beside it keep the two cases apart: the first must give an empty
    // element, the second none.
    exec(c,
         "CREATE TABLE items(name TEXT, qty INTEGER, note TEXT);"
         "CREATE TABLE empty(a);"
         "CREATE TABLE schema_version(Revision, Author, LastModifiedAt);"
         "CREATE INDEX items_name ON items(name);"
         "CREATE VIEW v AS SELECT name FROM items WHERE qty > 1;"
         "INSERT INTO items(rowid, name, qty, note) VALUES(3, 'a <b> & ''c'' \"d\"', NULL, 'x');"
         "INSERT INTO items(rowid, name, qty, note) VALUES(7, '', 5, NULL);"
         "INSERT INTO schema_version VALUES('$Revision: 1 $', 'me', NULL);"
         "PRAGMA user_version=42;");
    sqlDBConnClose(c);
  }

  // Value-initialised, so fields that SetUp does not set are zero or null.
  DBDef def_{};
};

// Makes two dumps comparable when they hold the same lines in a different order. Duplicates are
// kept, so a line that occurs twice in one dump and once in the other still shows as a difference.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a line feed counts as a line: "b\na\nc" gives "a\nb\n", and the unfinished
  // "c" is dropped.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The section queries have no ORDER BY, so the tables stand in the order in which sqlite_master
// returns them. Statements are joined with ";\n", which leaves the last one without a semicolon.
// Column positions start at 1 because position 0 of the export's SELECT is the row id; row 3 jumps
// from idx 1 to idx 3 since its qty is NULL.
const char* const kGolden =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<exp dbname=\"sales\" dbfname=\"sales.db\" user_version=\"42\">\n"
    "<structure>\n"
    "<tables>\n"
    "CREATE TABLE items(name TEXT, qty INTEGER, note TEXT);\n"
    "CREATE TABLE empty(a)</tables>\n"
    "<views>\n"
    "CREATE VIEW v AS SELECT name FROM items WHERE qty &gt; 1</views>\n"
    "<indexes>\n"
    "CREATE INDEX items_name ON items(name)</indexes>\n"
    "<triggers/>\n"
    "</structure>\n"
    "<data>\n"
    "<table name=\"items\" columns=\"name, qty, note\">\n"
    "<r id=\"3\">\n"
    "<c idx=\"1\">a &lt;b&gt; &amp; 'c' \"d\"</c>\n"
    "<c idx=\"3\">x</c>\n"
    "</r>\n"
    "<r id=\"7\">\n"
    "<c idx=\"1\"></c>\n"
    "<c idx=\"2\">5</c>\n"
    "</r>\n"
    "</table>\n"
    "<table name=\"empty\"/>\n"
    "</data>\n"
    "</exp>\n";

TEST_F(Export, DocumentMatchesTheGoldenTextAndReimportsTheSameContent) {
  make_fixture(path("src.db"));
  ASSERT_EQ(exportDatabase(pool_, &def_, path("doc.xml").c_str(), path("src.db").c_str(), 1), 0);
  EXPECT_EQ(read_file(path("doc.xml")), kGolden);

  ASSERT_EQ(importDatabase(pool_, path("doc.xml").c_str(), 3, path("copy.db").c_str()), 0);
  // The same content apart from the table left out.
  SqlDBConn* src = open(path("src.db"));
  // Dropped only after the export has run, so the document is not affected and both databases now
  // hold the same tables.
  exec(src, "DROP TABLE schema_version");
  sqlDBConnClose(src);
  // The views are created before the indexes, so the dumps hold the same
  // statements in another order.
  const std::string dump_src = sorted_lines(shell("sqlite3 '" + path("src.db") + "' .dump"));
  const std::string dump_copy = sorted_lines(shell("sqlite3 '" + path("copy.db") + "' .dump"));
  // Two empty dumps would compare equal, for instance if the shell command produced nothing, so
  // this first proves that the dump has rows in it.
  EXPECT_NE(dump_src.find("INSERT INTO items"), std::string::npos) << dump_src;
  EXPECT_EQ(dump_copy, dump_src);
  SqlDBConn* copy = open(path("copy.db"));
  // A plain .dump shows neither row ids nor user_version, so both are checked by query. In the
  // second row the empty name stays empty while the NULL note reads <null>.
  EXPECT_EQ(rows(copy, "SELECT rowid, name, qty, note FROM items ORDER BY rowid"),
            (std::vector<std::string>{"3|a <b> & 'c' \"d\"|<null>|x", "7||5|<null>"}));
  EXPECT_EQ(rows(copy, "PRAGMA user_version"), (std::vector<std::string>{"42"}));
  EXPECT_TRUE(log_.contains("Data for table [items] imported successfully [2 rows]."));
  EXPECT_TRUE(log_.contains("Data for table [empty] imported successfully [0 rows]."));
  EXPECT_TRUE(log_.contains("Tables imported successfully."));
}

TEST_F(Export, SchemaVersionIsKeptUnlessLeftOut) {
  make_fixture(path("src.db"));
  ASSERT_EQ(exportDatabase(pool_, &def_, path("doc.xml").c_str(), path("src.db").c_str(), 0), 0);
  const std::string doc = read_file(path("doc.xml"));
  // The statement and the row come from two separate queries in the export, and the flag has to
  // reach both, hence one check for each.
  EXPECT_NE(doc.find("CREATE TABLE schema_version"), std::string::npos);
  EXPECT_NE(doc.find("<c idx=\"1\">$Revision: 1 $</c>"), std::string::npos);
}

TEST_F(Export, DataOnlyFillsTheTablesOfANewSchema) {
  make_fixture(path("src.db"));
  ASSERT_EQ(exportDatabase(pool_, &def_, path("doc.xml").c_str(), path("src.db").c_str(), 1), 0);
  SqlDBConn* target = open(path("new.db"));
  // The additional column is not in the document's column list, so the imported rows must leave it
  // to its default, 'e'.
  exec(target, "CREATE TABLE items(name TEXT, qty INTEGER, note TEXT, extra DEFAULT 'e'); CREATE TABLE empty(a);");
  sqlDBConnClose(target);
  // The document also holds the CREATE statements, but these tables exist already, so running them
  // would fail; mode 2 has to pass them over.
  ASSERT_EQ(importDatabase(pool_, path("doc.xml").c_str(), 2, path("new.db").c_str()), 0);
  EXPECT_EQ(rows(open(path("new.db")), "SELECT rowid, qty, extra FROM items ORDER BY rowid"),
            (std::vector<std::string>{"3|<null>|e", "7|5|e"}));

  // A column that the new schema lacks fails the whole import.
  SqlDBConn* narrow = open(path("narrow.db"));
  exec(narrow, "CREATE TABLE items(name TEXT, qty INTEGER); CREATE TABLE empty(a);");
  sqlDBConnClose(narrow);
  EXPECT_NE(importDatabase(pool_, path("doc.xml").c_str(), 2, path("narrow.db").c_str()), 0);
  // The file was there before the call, yet a failed import removes it. Callers must not hand over
  // a target they cannot afford to lose.
  EXPECT_FALSE(exists(path("narrow.db")));
}

TEST_F(Export, FailuresLeaveNoDocumentAndNoTarget) {
  SqlDBConn* c = open(path("norowid.db"));
  // A WITHOUT ROWID table has no _ROWID_ to select, so the export fails only at the table's data,
  // after the document has been opened and its schema written. That makes it a check on the
  // removal of a partial document.
  exec(c, "CREATE TABLE k(a PRIMARY KEY, b) WITHOUT ROWID; INSERT INTO k VALUES(1, 2);");
  sqlDBConnClose(c);
  EXPECT_NE(exportDatabase(pool_, &def_, path("doc.xml").c_str(), path("norowid.db").c_str(), 1), 0);
  EXPECT_FALSE(exists(path("doc.xml")));

  // The source is looked for before anything is opened, so neither the database nor the document
  // gets created.
  EXPECT_EQ(exportDatabase(pool_, &def_, path("doc.xml").c_str(), path("absent.db").c_str(), 1), APR_ENOSTAT);
  EXPECT_FALSE(exists(path("absent.db")));
  EXPECT_FALSE(exists(path("doc.xml")));

  write("other.xml", "<?xml version=\"1.0\"?>\n<other/>\n");
  // This is well-formed XML with the wrong root element, which is reported differently from the
  // parser error of the next case.
  EXPECT_EQ(importDatabase(pool_, path("other.xml").c_str(), 3, path("t.db").c_str()), 22);
  EXPECT_FALSE(exists(path("t.db")));
  EXPECT_TRUE(log_.contains("Import failed due to a invalid XML file."));

  write("broken.xml", "<exp><structure>");
  EXPECT_NE(importDatabase(pool_, path("broken.xml").c_str(), 3, path("t.db").c_str()), 0);
  EXPECT_FALSE(exists(path("t.db")));
  EXPECT_TRUE(log_.contains("Import failed due to XML parser error"));

  // The XML is fine here and the failure comes from SQLite, when it runs the CREATE statement.
  write("badsql.xml", "<exp><structure><tables>CREATE TABLE (</tables></structure></exp>");
  EXPECT_NE(importDatabase(pool_, path("badsql.xml").c_str(), 1, path("t.db").c_str()), 0);
  EXPECT_FALSE(exists(path("t.db")));
}

TEST_F(Export, NamesAndRowIdsOfADocumentCannotAddSql) {
  SqlDBConn* c = open(path("target.db"));
  exec(c, "CREATE TABLE keep(a); INSERT INTO keep VALUES(1); CREATE TABLE t(a);");
  sqlDBConnClose(c);
  // One case for each place where document text ends up in an INSERT outside a value: the row id,
  // the table name and the column list.
  const std::string cases[] = {
      "<table name=\"t\" columns=\"a\"><r id=\"1); DROP TABLE keep; --\"><c idx=\"1\">v</c></r></table>",
      "<table name=\"t(a) VALUES(1,1); DROP TABLE keep; --\" columns=\"a\"><r id=\"1\"><c idx=\"1\">v</c></r></table>",
      "<table name=\"t\" columns=\"a) VALUES(1,1); DROP TABLE keep; --\"><r id=\"1\"><c idx=\"1\">v</c></r></table>",
  };
  for (const std::string& table : cases) {
    write("evil.xml", "<exp><data>" + table + "</data></exp>");
    // A failed import may remove its target, so every case starts from a new copy and target.db
    // stays as it is for the last part of the test.
    std::filesystem::copy_file(path("target.db"), path("work.db"), std::filesystem::copy_options::overwrite_existing);
    EXPECT_NE(importDatabase(pool_, path("evil.xml").c_str(), 2, path("work.db").c_str()), 0) << table;
  }
  EXPECT_EQ(rows(open(path("target.db")), "SELECT a FROM keep"), (std::vector<std::string>{"1"}));

  // Quotes inside a value stay a value.
  write("quote.xml", "<exp><data><table name=\"t\" columns=\"a\"><r id=\"5\"><c idx=\"1\">x'); DROP TABLE keep; --</c></r>"
                     "</table></data></exp>");
  ASSERT_EQ(importDatabase(pool_, path("quote.xml").c_str(), 2, path("target.db").c_str()), 0);
  SqlDBConn* after = open(path("target.db"));
  EXPECT_EQ(rows(after, "SELECT rowid, a FROM t"), (std::vector<std::string>{"5|x'); DROP TABLE keep; --"}));
  EXPECT_EQ(rows(after, "SELECT a FROM keep"), (std::vector<std::string>{"1"}));
}

TEST_F(Export, NamesWithMarkupCharactersComeBackThroughTheDocument) {
  SqlDBConn* c = open(path("odd.db"));
  // Doubled quotes stand for one quote inside an SQL identifier: the table is named a"b&<c> and
  // its column x"y&z.
  exec(c, "CREATE TABLE \"a\"\"b&<c>\"(\"x\"\"y&z\" TEXT); INSERT INTO \"a\"\"b&<c>\" VALUES('v');");
  sqlDBConnClose(c);
  DBDef def{};
  def.dbname = "odd&\"name\"";
  def.dbfile = "odd.db";
  ASSERT_EQ(exportDatabase(pool_, &def, path("doc.xml").c_str(), path("odd.db").c_str(), 1), 0);
  const std::string doc = read_file(path("doc.xml"));
  EXPECT_NE(doc.find("<exp dbname=\"odd&amp;&quot;name&quot;\" dbfname=\"odd.db\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("<table name=\"a&quot;b&amp;&lt;c&gt;\" columns=\"x&quot;y&amp;z\">"), std::string::npos) << doc;
  // The names have to pass two layers on the way back: the XML references are resolved, then the
  // quote must be doubled again for SQL.
  ASSERT_EQ(importDatabase(pool_, path("doc.xml").c_str(), 3, path("copy.db").c_str()), 0);
  EXPECT_EQ(rows(open(path("copy.db")), "SELECT \"x\"\"y&z\" FROM \"a\"\"b&<c>\""), (std::vector<std::string>{"v"}));
}

// Values and names of every kind come back from export and import with
// the bytes they had (carriage returns, tabs and line feeds in names
// included), checked through SQLite's hexadecimal text of each value; a
// value XML cannot carry fails the export with 22 and an ERROR line saying
// where, and no document is left.
TEST_F(Export, HostileValuesComeBackByteForByteOrFailTheExport) {
  struct Case {
    const char* what;
    std::string column;
    std::string value;
    bool exported;
  };
  // The GS literal is split because a \x escape takes in every hex digit after it, so "\x1D10"
  // would not be the byte 1D followed by "10". In the Latin-1 case, 84 is a continuation byte with
  // no lead byte before it, so the text is not UTF-8.
  const Case cases[] = {
      {"CR LF", "v", "a\r\nb\r", true},
      {"tab and LF", "v", "\tx\n", true},
      {"markup", "v", "<&>\"' ]]>", true},
      {"UTF-8", "v", "caf\xC3\xA9", true},
      {"a column name with blanks", "c\td\re\nf", "x", true},
      {"GS", "v", "0104\x1D" "10", false},
      {"Latin-1", "v", "Caf\x84\xE9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's index, 0 to 6, keeps the file names apart. The subtraction works only while c is
    // a reference into the array, not a copy.
    const std::string tag = std::to_string(&c - cases);
    const std::string source = path("src" + tag + ".db"), doc = path("doc" + tag + ".xml");
    const std::string column = "\"" + c.column + "\"";
    SqlDBConn* conn = open(source);
    exec(conn, "CREATE TABLE t(" + column + " TEXT)");
    sqlite3_stmt* insert = nullptr;
    // Binding passes the bytes with their length, so no SQL quoting can alter the value before the
    // export sees it.
    ASSERT_EQ(sqlite3_prepare_v2(conn->sqlite, "INSERT INTO t VALUES(?1)", -1, &insert, nullptr), SQLITE_OK);
    sqlite3_bind_text(insert, 1, c.value.data(), static_cast<int>(c.value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    // Both failing cases expect the same message, so a line left from the first would satisfy the
    // second.
    log_.clear();
    const int exported = exportDatabase(pool_, &def_, doc.c_str(), source.c_str(), 1);
    if (!c.exported) {
      EXPECT_EQ(exported, EINVAL);
      EXPECT_FALSE(exists(doc));
      EXPECT_TRUE(log_.contains("ERROR", "Export failed: table [t] row [1] column 1 holds bytes XML cannot carry."))
          << log_.text();
      continue;
    }
    ASSERT_EQ(exported, 0);
    const std::string copy = path("copy" + tag + ".db");
    ASSERT_EQ(importDatabase(pool_, doc.c_str(), 3, copy.c_str()), 0);
    // For "a\r\nb\r" the hex text is 610D0A620D. An XML reader turns unescaped carriage returns
    // into line feeds, which would give 610A620A. The typeof column tells a text from a blob with
    // equal bytes.
    const std::string query = "SELECT rowid, hex(" + column + "), typeof(" + column + ") FROM t";
    EXPECT_EQ(rows(open(copy), query), rows(conn, query));
  }
}

// A value that SQLite has no memory to quote fails the import with 12 and
// an ERROR line; the transaction is rolled back and no target is left.
TEST_F(Export, AValueThatCannotBeQuotedFailsTheImportWithTwelve) {
  // The small first row goes in before the large one fails, so there is something to roll back.
  // The large value has 2 << 20 = 2097152 bytes, twice the allocator's limit of 1 << 20.
  write("doc.xml", "<exp><structure><tables>CREATE TABLE t(a)</tables></structure><data>"
                   "<table name=\"t\" columns=\"a\"><r id=\"1\"><c idx=\"1\">small</c></r>"
                   "<r id=\"2\"><c idx=\"1\">" + std::string(2 << 20, 'x') + "</c></r></table></data></exp>");
  // SQLite's allocator, made to refuse every block of a mebibyte or more:
  // only the quoting of the large value asks for one.
  static sqlite3_mem_methods original;
  // Static, like the saved methods, because SQLite takes plain function pointers: the lambdas can
  // capture nothing and reach both by static storage.
  static std::atomic<bool> refuse_large{false};
  // SQLite accepts a change of allocator only while it is shut down, so the shutdown comes before
  // the configuration and the initialisation after it.
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &original), SQLITE_OK);
  sqlite3_mem_methods limited = original;
  limited.xMalloc = [](int n) { return refuse_large && n >= (1 << 20) ? nullptr : original.xMalloc(n); };
  limited.xRealloc = [](void* p, int n) { return refuse_large && n >= (1 << 20) ? nullptr : original.xRealloc(p, n); };
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &limited), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  refuse_large = true;
  EXPECT_EQ(importDatabase(pool_, path("doc.xml").c_str(), 3, path("t.db").c_str()), ENOMEM);
  // Lifted before the checks, so that nothing but the import runs under the limit.
  refuse_large = false;
  EXPECT_FALSE(exists(path("t.db")));
  EXPECT_TRUE(log_.contains("ERROR", "Import of table [t] failed: no memory to write a row's statement.")) << log_.text();
  // The allocator is global to the process; without this step later tests would keep running on
  // the replaced one.
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &original), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
}

TEST_F(Export, RowsAndPositionsFollowTheDocument) {
  // A row without id keeps the one before it; skipped positions become
  // NULL, a position not above the last one filled is ignored, missing
  // trailing columns become NULL, an empty element is an empty text.
  write("doc.xml",
        "<exp user_version=\"9\"><structure><tables>CREATE TABLE t(a, b, c, d)</tables></structure><data>"
        "<table name=\"t\" columns=\"a, b, c, d\">"
        "<r id=\"4\"><c idx=\"2\">two</c><c idx=\"1\">ignored</c><c idx=\"3\"/></r>"
        "<r><c idx=\"4\">replaced</c></r>"
        "</table></data></exp>");
  ASSERT_EQ(importDatabase(pool_, path("doc.xml").c_str(), 3, path("t.db").c_str()), 0);
  SqlDBConn* c = open(path("t.db"));
  // The second row has no id and so takes 4 again, replacing the first row instead of adding one.
  // Its only element is at position 4, which leaves a, b and c NULL.
  EXPECT_EQ(rows(c, "SELECT rowid, a, b, c, d FROM t"),
            (std::vector<std::string>{"4|<null>|<null>|<null>|replaced"}));
  EXPECT_EQ(rows(c, "PRAGMA user_version"), (std::vector<std::string>{"9"}));
}

TEST_F(Export, ARowThatChangesNothingEndsItsTableWithAWarning) {
  write("doc.xml",
        "<exp><structure><tables>CREATE TABLE t(a)</tables>"
        "<triggers>CREATE TRIGGER skip BEFORE INSERT ON t WHEN NEW.a = 'skip' BEGIN SELECT RAISE(IGNORE); END"
        "</triggers></structure><data>"
        "<table name=\"t\" columns=\"a\">"
        "<r id=\"1\"><c idx=\"1\">one</c></r><r id=\"2\"><c idx=\"1\">skip</c></r>"
        "<r id=\"3\"><c idx=\"1\">three</c></r><r id=\"4\"><c idx=\"1\">four</c></r>"
        "</table></data></exp>");
  // The import succeeds although rows are left out. Row 1 goes in, the trigger ignores row 2, and
  // the table ends there: rows 2, 3 and 4 make up the [3] of the warning, even though the trigger
  // would have let the last two through. The test relies on the trigger being in place before the
  // rows are inserted.
  ASSERT_EQ(importDatabase(pool_, path("doc.xml").c_str(), 3, path("t.db").c_str()), 0);
  EXPECT_EQ(rows(open(path("t.db")), "SELECT a FROM t"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(log_.contains("Import of table [t] stopped at a row that changed nothing: [3] rows not imported."));
  EXPECT_TRUE(log_.contains("Data for table [t] imported successfully [1 rows]."));
}

}  // namespace
