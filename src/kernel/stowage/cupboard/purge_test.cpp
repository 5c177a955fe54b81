// Purge: dated archives of moved rows, nothing written when nothing moved,
// pruning to the kept number and a failing script that changes nothing.
#include <algorithm>
#include <cstdlib>
#include <regex>

#include "cupboard_fixture.h"

namespace {

// Runs purgeDatabase on real SQLite files and checks its return code, the change count, the rows
// left behind, the archive folder and the log. A test first fills a live file with three rows,
// then passes a script that reaches that file as onlinedb and the archive as backupdb. All tests
// share one database definition, set up before each test and adjusted by some of them before the
// call. The archive's table comes from the DDL file, so that file has to exist before a purge.
const char* const kDdl = "CREATE TABLE orders(id INTEGER PRIMARY KEY, day INTEGER, total TEXT);";
// The copy has to come before the delete, or the SELECT would find nothing left to move. Of the
// days 1, 5 and 12 that fill() inserts, the first two match and 12 stays.
const char* const kMove =
    "INSERT INTO backupdb.orders SELECT * FROM onlinedb.orders WHERE day < 10;\n"
    "DELETE FROM onlinedb.orders WHERE day < 10;";

class Purge : public CupboardTest {
 protected:
  void SetUp() override {
    CupboardTest::SetUp();
    def_.dbname = "orders";
    // path() and write() return temporary strings, so their text is copied into the pool to
    // outlive the statement.
    def_.dbfile = apr_pstrdup(pool_, path("orders.db").c_str());
    def_.ddlfile = apr_pstrdup(pool_, write("orders.sql", kDdl).c_str());
  }

  // Can run again on a file that was already purged: the table is kept and three more rows are
  // added under fresh ids. The connection is closed before the purge opens the file.
  void fill(const std::string& file) {
    SqlDBConn* c = open(file);
    exec(c, "CREATE TABLE IF NOT EXISTS orders(id INTEGER PRIMARY KEY, day INTEGER, total TEXT);");
    exec(c, "INSERT INTO orders(day, total) VALUES(1, 'a'), (5, 'b'), (12, 'c');");
    sqlDBConnClose(c);
  }

  // A folder that was never created counts as empty. Directory order is unspecified, so the names
  // are sorted; with fixed-width stamps that also puts archives of one database in time order.
  std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> out;
    if (!exists(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  DBDef def_{};
};

TEST_F(Purge, MovedRowsLandInADatedArchive) {
  fill(path("orders.db"));
  int changed = -1;
  ASSERT_EQ(purgeDatabase(&def_, 0, kMove, path("out/").c_str(), 0, &changed), 0);
  // The script inserts two rows and deletes two, yet the expected count is 2, not 4.
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(rows(open(path("orders.db")), "SELECT day FROM orders"), (std::vector<std::string>{"12"}));
  const auto files = listing(path("out/orders"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(orders_db_\d{14}\.zip)"))) << files[0];
  const std::string zip = path("out/orders/" + files[0]);
  // Dropping the four characters of ".zip" gives the name the database file must have inside the
  // archive.
  const std::string entry = files[0].substr(0, files[0].size() - 4);
  EXPECT_NE(shell("unzip -l '" + zip + "'").find(entry), std::string::npos);
  ASSERT_EQ(uncompressFile(pool_, zip.c_str(), path("archive.db").c_str()), 0);
  EXPECT_EQ(rows(open(path("archive.db")), "SELECT day, total FROM orders ORDER BY id"),
            (std::vector<std::string>{"1|a", "5|b"}));
  EXPECT_TRUE(log_.contains("Database purge requested: dbname:orders dbinst:0 output:" + path("out/orders") + " nofiles:0"));

  // A second purge in the same second does not overwrite the first archive.
  fill(path("orders.db"));
  ASSERT_EQ(purgeDatabase(&def_, 0, kMove, path("out/").c_str(), 0, &changed), 0);
  EXPECT_EQ(listing(path("out/orders")).size(), 2u);
}

TEST_F(Purge, NothingMovedWritesNoArchive) {
  fill(path("orders.db"));
  int changed = -1;
  // No day is above 100, so the script succeeds without touching a row. The count must still be
  // written, replacing the initial -1 with 0.
  ASSERT_EQ(purgeDatabase(&def_, 0, "DELETE FROM onlinedb.orders WHERE day > 100;", path("out").c_str(), 3, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(listing(path("out/orders")).empty());
  EXPECT_TRUE(log_.contains("No data from database (orders:0) was purged."));
}

TEST_F(Purge, MultiInstanceFilesAndTheDefaultFolder) {
  def_.multi_instance = 1;
  def_.instances = 3;
  // Instance 1 lives in orders.db1, and its number also shows in the folder orders_1 and the
  // archive prefix orders_db1.
  fill(path("orders.db1"));
  setenv("WARDENDATADIR", dir_.c_str(), 1);
  // With a null folder the archive goes to purged_data under WARDENDATADIR; a null change count is
  // accepted.
  ASSERT_EQ(purgeDatabase(&def_, 1, kMove, nullptr, 0, nullptr), 0);
  const auto files = listing(path("purged_data/orders_1"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(orders_db1_\d{14}\.zip)"))) << files[0];
  EXPECT_EQ(rows(open(path("orders.db1")), "SELECT count(*) FROM orders"), (std::vector<std::string>{"1"}));

  unsetenv("WARDENDATADIR");
  // With neither a folder nor the variable there is nowhere to write, and the call returns 22
  // (EINVAL).
  EXPECT_EQ(purgeDatabase(&def_, 1, kMove, nullptr, 0, nullptr), 22);
  EXPECT_TRUE(log_.contains("Failed to build output folder (sys_parsefilepath failed)"));
}

TEST_F(Purge, PruningKeepsTheNewestArchives) {
  std::filesystem::create_directories(path("out/orders"));
  // The stamps are written out of order, so keeping the ones ending in 4 and 5 shows that age is
  // not taken from the order of writing.
  for (const char* stamp : {"20240101000005", "20240101000001", "20240101000004", "20240101000002", "20240101000003"})
    write(std::string("out/orders/orders_db_") + stamp + ".zip", "x");
  write("out/orders/notes.txt", "kept");
  fill(path("orders.db"));
  // Five old archives and the new one make six; keeping three removes those ending in 1, 2 and 3.
  // notes.txt is neither counted nor removed, which leaves four names.
  ASSERT_EQ(purgeDatabase(&def_, 0, kMove, path("out").c_str(), 3, nullptr), 0);
  const auto files = listing(path("out/orders"));
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], "notes.txt");
  EXPECT_EQ(files[1], "orders_db_20240101000004.zip");
  EXPECT_EQ(files[2], "orders_db_20240101000005.zip");
  EXPECT_TRUE(log_.contains("[3] old files were purged"));
  EXPECT_TRUE(log_.contains("File [" + path("out/orders") + "/orders_db_20240101000001.zip] was removed"));

  // A number to keep of 0 keeps everything.
  fill(path("orders.db"));
  ASSERT_EQ(purgeDatabase(&def_, 0, kMove, path("out").c_str(), 0, nullptr), 0);
  EXPECT_EQ(listing(path("out/orders")).size(), 5u);
}

TEST_F(Purge, AFailingScriptChangesNothingAndLeavesNoArchive) {
  fill(path("orders.db"));
  const std::string before = read_file(path("orders.db"));
  // The first script breaks on syntax after a valid delete, the second on a missing table after
  // deleting every row. Both must leave all three rows, which also lets the next pass start from
  // the same file.
  const char* scripts[] = {"DELETE FROM onlinedb.orders WHERE day < 10;\nSELEC broken;",
                           "DELETE FROM onlinedb.orders; INSERT INTO backupdb.nowhere VALUES(1);"};
  for (const char* script : scripts) {
    int changed = -1;
    EXPECT_NE(purgeDatabase(&def_, 0, script, path("out").c_str(), 0, &changed), 0) << script;
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(listing(path("out/orders")).empty()) << script;
    EXPECT_EQ(rows(open(path("orders.db")), "SELECT count(*) FROM orders"), (std::vector<std::string>{"3"}));
  }
  EXPECT_TRUE(log_.contains("Purge script for database orders (instance:0) is invalid."));

  def_.ddlfile = apr_pstrdup(pool_, path("missing.sql").c_str());
  EXPECT_NE(purgeDatabase(&def_, 0, kMove, path("out").c_str(), 0, nullptr), 0);
  EXPECT_TRUE(log_.contains("Failed to create backup database ("));
}

}  // namespace
