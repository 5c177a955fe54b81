// Database life cycle: create, current, update (with export and import, an
// SQL migration or the Python package), disable, checkpoints, sequencer
// seeding and the system connections.
#include <stdlib.h>
#include <sys/stat.h>

#include "almanac/almanac.h"
#include <regex>

#include "cupboard_fixture.h"

namespace {

// Builds a small schema whose mark reads, for ddl(12), "$Revision: 12 $". The extra text lands
// inside the column list right after qty, so it must bring its own leading comma, as in ", tag
// TEXT".
std::string ddl(int revision, const std::string& extra = "") {
  return "CREATE TABLE items(name TEXT, qty INTEGER" + extra +
         ");\nCREATE TABLE schema_version(Revision, Author, LastModifiedAt);\n"
         "INSERT INTO schema_version VALUES('$Revision: " +
         std::to_string(revision) + " $', 'me', NULL);\n";
}

class Lifecycle : public CupboardTest {
 protected:
  // Connections collected by init(true) join open_ and the configuration is released before the
  // base TearDown runs, while the fixture is still whole.
  void TearDown() override {
    for (SqlDBConn* c = conns_; c; c = reinterpret_cast<SqlDBConn*>(c->link.next)) open_.push_back(c);
    if (config_) almanac_Release(config_);
    CupboardTest::TearDown();
  }

  // The record comes zeroed from the pool, so fields not set here, such as migfile or
  // mig_disabled, start as null or 0 and a test sets them on the returned pointer. That pointer is
  // the one in defs_, so the next init() sees the change. Only the path of the DDL is kept:
  // writing ddl/<name>.sql again changes the schema.
  DBDef* add(const std::string& name, const std::string& file, const std::string& ddl_text) {
    auto* def = static_cast<DBDef*>(apr_pcalloc(pool_, sizeof(DBDef)));
    def->dbname = apr_pstrdup(pool_, name.c_str());
    def->dbfile = apr_pstrdup(pool_, path(file).c_str());
    def->ddlfile = apr_pstrdup(pool_, write("ddl/" + name + ".sql", ddl_text).c_str());
    def->loadprio = 100;
    ll_insert(&defs_, nullptr, def);
    return def;
  }

  // Runs the initialization; returns the files it created or updated.
  std::vector<std::string> init(bool connections = false, int skip = 0, int failover = 0) {
    apr_array_header_t* files = nullptr;
    // The call must return 0 even when a database ends up disabled; tests read that outcome from
    // the record's status instead.
    EXPECT_EQ(initializeConfiguredDatabases(pool_, connections ? &conns_ : nullptr, nullptr, config_, defs_, skip,
                                            failover, &files),
              0);
    std::vector<std::string> out;
    // The array pointer may still be null after the call, which counts as no files.
    for (int i = 0; files && i < files->nelts; ++i) out.emplace_back(APR_ARRAY_IDX(files, i, const char*));
    return out;
  }

  void read_config(const std::string& groups) {
    std::string file = write("component.cfg", "<?xml version=\"1.0\"?>\n<config version=\"1.0\">" + groups + "</config>");
    int status = -1;
    config_ = almanac_Read(file.c_str(), &status);
    // The assertion leaves this helper only, not the test that called it.
    ASSERT_EQ(status, 0);
  }

  // Returns bare names, not paths, of the entries directly in the folder, in whatever order the
  // directory yields them. A missing folder makes the iterator throw.
  std::vector<std::string> files_named(const std::string& folder, const std::string& ending) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      // The length test comes first because the subtraction is unsigned: a name of 1 character
      // less an ending of 4 would wrap to a huge offset.
      if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
        out.push_back(name);
    }
    return out;
  }

  // Heads of two linked lists: the definitions handed to each init(), and the connections, which
  // stay empty unless a test calls init(true).
  DBDef* defs_ = nullptr;
  SqlDBConn* conns_ = nullptr;
  almanac_config* config_ = nullptr;
};

// Runs the initialization three times over one file: it is created, then found current, then taken
// from revision 12 to 13.
TEST_F(Lifecycle, CreatedThenCurrentThenUpdatedKeepingRowsAndABackup) {
  DBDef* sales = add("sales", "data/sales.db", ddl(12));
  // The script adds one seed row at creation. The row list after the update expects it once, so a
  // second run of the script during the update would show up there.
  sales->initscript = apr_pstrdup(pool_, write("init.sql", "INSERT INTO items VALUES('seed', 1);").c_str());
  EXPECT_EQ(init(), (std::vector<std::string>{path("data/sales.db")}));
  EXPECT_EQ(sales->status, 0);
  EXPECT_TRUE(log_.contains("The database file [" + path("data/sales.db") + "] was not found. The database [sales] will be created."));
  EXPECT_TRUE(log_.contains("Creating database [sales:0] file name [" + path("data/sales.db") + "] ..."));
  SqlDBConn* c = open(path("data/sales.db"));
  exec(c, "INSERT INTO items VALUES('kept', 7)");
  sqlDBConnClose(c);

  // With the DDL unchanged nothing is created or updated, so the list must be empty.
  EXPECT_TRUE(init().empty());
  EXPECT_TRUE(log_.contains("Database [sales:0] file name [" + path("data/sales.db") + "] is updated."));

  // The imported rows come from a table without price, so the column default supplies the '0'
  // expected in both of them.
  write("ddl/sales.sql", ddl(13, ", price TEXT DEFAULT '0'"));
  EXPECT_EQ(init(), (std::vector<std::string>{path("data/sales.db")}));
  EXPECT_EQ(sales->status, 0);
  EXPECT_TRUE(log_.contains("is out of date (DDL Revision:$Revision: 13 $ - DB Revision:$Revision: 12 $)"));
  SqlDBConn* after = open(path("data/sales.db"));
  EXPECT_EQ(rows(after, "SELECT name, qty, price FROM items ORDER BY rowid"),
            (std::vector<std::string>{"seed|1|0", "kept|7|0"}));
  // Exactly one row may remain: the revision row of the old file must not be carried over beside
  // the one from the new DDL.
  EXPECT_EQ(rows(after, "SELECT Revision FROM schema_version"), (std::vector<std::string>{"$Revision: 13 $"}));
  // The export text stays next to the database, while the working files ending in .upd and .new
  // must be gone after a successful update.
  EXPECT_TRUE(exists(path("data/sales.db.exp")));
  EXPECT_FALSE(exists(path("data/sales.db.upd")));
  EXPECT_FALSE(exists(path("data/sales.db.new")));
  const auto backups = files_named(path("data"), ".bkp");
  ASSERT_EQ(backups.size(), 1u);
  // The name is the database file name, an underscore, eight digits, a T, four digits and .bkp.
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(sales\.db_\d{8}T\d{4}\.bkp)"))) << backups[0];
  // Both the seed row and the later one are in the backup, so it holds the data as it stood before
  // the update.
  EXPECT_EQ(rows(open(path("data/" + backups[0])), "SELECT count(*) FROM items"), (std::vector<std::string>{"2"}));
}

TEST_F(Lifecycle, CaseOfTheMarkDoesNotMatter) {
  add("sales", "sales.db", ddl(12));
  init();
  std::string upper = ddl(12);
  // "$Revision" is 9 characters long with its dollar sign. The column named Revision has no dollar
  // sign, so find() lands on the mark, which becomes "$REVISION: 12 $".
  upper.replace(upper.find("$Revision"), 9, "$REVISION");
  write("ddl/sales.sql", upper);
  EXPECT_TRUE(init().empty());
  EXPECT_FALSE(log_.contains("out of date"));
}

// Two ways for a DDL to give no revision to compare with: it has no schema_version, or the file is
// gone. Both end in status 1, each with its own message.
TEST_F(Lifecycle, DisabledWhenTheDdlCannotEnableIt) {
  DBDef* sales = add("sales", "sales.db", ddl(1));
  init();
  write("ddl/sales.sql", "CREATE TABLE items(a);");
  EXPECT_TRUE(init().empty());
  EXPECT_EQ(sales->status, 1);
  EXPECT_TRUE(log_.contains("The DDL file [" + path("ddl/sales.sql") + "] has no schema_version defined. Unable to enable the database [sales]."));
  EXPECT_TRUE(log_.contains("Database [sales:0] file name [" + path("sales.db") + "] is disabled."));

  std::filesystem::remove(path("ddl/sales.sql"));
  init();
  EXPECT_EQ(sales->status, 1);
  EXPECT_TRUE(log_.contains("The DDL file [" + path("ddl/sales.sql") + "] was not found. Unable to enable the database [sales]."));
}

TEST_F(Lifecycle, AnExistingFileThatCannotBeReadIsLeftAlone) {
  DBDef* sales = add("sales", "sales.db", ddl(1));
  // A directory under the database's name plays the existing file that cannot be read. The file
  // inside it shows whether anything was deleted along the way.
  std::filesystem::create_directory(path("sales.db"));
  write("sales.db/inside", "x");
  EXPECT_TRUE(init().empty());
  EXPECT_EQ(sales->status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(path("sales.db")));
  EXPECT_TRUE(exists(path("sales.db/inside")));
  EXPECT_TRUE(log_.contains("The database file [" + path("sales.db") + "] cannot be read"));

  // An empty file is created anew.
  std::filesystem::remove_all(path("sales.db"));
  // A file of zero bytes counts as absent. The single schema_version row shows that the DDL ran
  // once.
  write("sales.db", "");
  init();
  EXPECT_EQ(sales->status, 0);
  EXPECT_EQ(rows(open(path("sales.db")), "SELECT count(*) FROM schema_version"), (std::vector<std::string>{"1"}));
}

TEST_F(Lifecycle, AFileThatIsNotADatabaseIsNotReplaced) {
  DBDef* sales = add("sales", "sales.db", ddl(1));
  // Plain text has no SQLite header, so the file exists and has a size but cannot be read as a
  // database. Comparing the whole content proves that not a byte was changed.
  const std::string text(5000, 'z');
  write("sales.db", text);
  init();
  EXPECT_EQ(sales->status, 1);
  EXPECT_EQ(read_file(path("sales.db")), text);
  EXPECT_FALSE(exists(path("sales.db.upd")));
}

TEST_F(Lifecycle, MigrationDisabledRecreatesWithoutBackup) {
  DBDef* sales = add("sales", "sales.db", ddl(1));
  sales->mig_disabled = 1;
  init();
  // This row has to be lost: with migration disabled the file is rebuilt from the DDL alone, and
  // the count below must be 0.
  exec(open(path("sales.db")), "INSERT INTO items VALUES('gone', 1)");
  write("ddl/sales.sql", ddl(2));
  EXPECT_EQ(init(), (std::vector<std::string>{path("sales.db")}));
  EXPECT_TRUE(log_.contains("Migration script is disabled for database [sales:0]. Deleting the current version."));
  EXPECT_EQ(rows(open(path("sales.db")), "SELECT count(*) FROM items"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(files_named(dir_, ".bkp").empty());
}

TEST_F(Lifecycle, SqlMigrationAndAFailingOneThatLeavesTheOldFile) {
  DBDef* sales = add("sales", "sales.db", ddl(1));
  // Backups now go to this folder, not beside the database, and the listing below looks for the
  // .bkp file there.
  sales->backup_folder = apr_pstrdup(pool_, path("backups").c_str());
  init();
  exec(open(path("sales.db")), "INSERT INTO items VALUES('a', 2)");
  // The result tells the script from a plain export and import: quantity 2 becomes 2 * 10 = 20 and
  // the tag is 'm'. The old file is reachable as old because migrate_sql attaches it under that
  // name.
  sales->migfile = apr_pstrdup(pool_, write("mig.sql", "INSERT INTO items SELECT name, qty * 10, 'm' FROM old.items;").c_str());
  write("ddl/sales.sql", ddl(2, ", tag TEXT"));
  EXPECT_EQ(init().size(), 1u);
  EXPECT_EQ(rows(open(path("sales.db")), "SELECT name, qty, tag FROM items"), (std::vector<std::string>{"a|20|m"}));
  EXPECT_EQ(files_named(path("backups"), ".bkp").size(), 1u);
  // No export text is left behind when a script moves the data.
  EXPECT_FALSE(exists(path("sales.db.exp")));

  const std::string before = read_file(path("sales.db"));
  // The definition holds only the script's path, so rewriting the file is enough. The new schema
  // has no table nowhere, so the script fails and the old file must stay byte for byte the same.
  write("mig.sql", "INSERT INTO nowhere SELECT * FROM old.items;");
  write("ddl/sales.sql", ddl(3, ", tag TEXT"));
  EXPECT_TRUE(init().empty());
  EXPECT_EQ(sales->status, 1);
  EXPECT_TRUE(log_.contains("Failed to preserve data from database [sales]."));
  EXPECT_EQ(read_file(path("sales.db")), before);
  EXPECT_FALSE(exists(path("sales.db.upd")));
}

class PythonMigration : public Lifecycle {
 protected:
  void SetUp() override {
    Lifecycle::SetUp();
    // getenv returns null for an unset variable, which must not reach std::string; such a PATH is
    // kept as empty text.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override {
    // PATH belongs to the whole process, so without this the tests that follow would still search
    // the stub's folder.
    setenv("PATH", old_path_.c_str(), 1);
    Lifecycle::TearDown();
  }
  // A stub interpreter first on PATH that records its arguments and exits
  // with the code.
  void stub_python(int code) {
    // printf repeats its format for each argument, so args.txt gets one per line, starting with
    // the path the stub was started by.
    const std::string stub = write("bin/python", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + path("args.txt") +
                                                     "'\nexit " + std::to_string(code) + "\n");
    // The search path lookup and the start of the process need the execute permission.
    chmod(stub.c_str(), 0755);
    setenv("PATH", (path("bin") + ":" + old_path_).c_str(), 1);
  }
  std::string old_path_;
};

TEST_F(PythonMigration, TheInterpreterGetsThePackageAndTheFiles) {
  DBDef* sales = add("sales", "sales.db", ddl(1));
  init();
  // This file is never written: the ending alone selects the interpreter, and the stub does not
  // open its arguments.
  sales->migfile = apr_pstrdup(pool_, path("migrate.py").c_str());
  write("ddl/sales.sql", ddl(2));
  stub_python(0);
  EXPECT_EQ(init().size(), 1u);
  EXPECT_EQ(sales->status, 0);
  // The order is the contract with the package: old file, new file (the .upd working file),
  // migration file.
  EXPECT_EQ(read_file(path("args.txt")), path("bin/python") + "\nrunpackage.py\ncommon.pypkg\nmigratedb.pypkg\n--args\n" +
                                             path("sales.db") + "\n" + path("sales.db.upd") + "\n" + path("migrate.py") +
                                             "\n");

  const std::string before = read_file(path("sales.db"));
  write("ddl/sales.sql", ddl(3));
  // Any exit code but 0 fails the migration; 3 must appear in the log and the database must stay
  // as it was.
  stub_python(3);
  EXPECT_TRUE(init().empty());
  EXPECT_EQ(sales->status, 1);
  EXPECT_TRUE(log_.contains("migration script error: 3"));
  EXPECT_EQ(read_file(path("sales.db")), before);
}

TEST_F(PythonMigration, NoInterpreterFailsTheUpdate) {
  DBDef* sales = add("sales", "sales.db", ddl(1));
  init();
  sales->migfile = apr_pstrdup(pool_, path("migrate.py").c_str());
  write("ddl/sales.sql", ddl(2));
  // PATH names a folder that does not exist, so no interpreter can be found.
  setenv("PATH", path("nothing").c_str(), 1);
  init();
  EXPECT_EQ(sales->status, 1);
  EXPECT_TRUE(log_.contains("program python was not found!"));
  EXPECT_EQ(rows(open(path("sales.db")), "SELECT Revision FROM schema_version"),
            (std::vector<std::string>{"$Revision: 1 $"}));

  sales->migfile = "migrate.txt";
  // Called directly from here on. The ending .txt matches neither "*.sql" nor "*.py", which gives
  // APR_EGENERAL, 20014.
  EXPECT_EQ(migrateDatabase(pool_, sales, path("sales.db").c_str(), path("x.db").c_str()), 20014);
  EXPECT_TRUE(log_.contains("extension name of script no match"));
  // An absent old file has no data to move, so the call succeeds before it looks at the ending.
  EXPECT_EQ(migrateDatabase(pool_, sales, path("absent.db").c_str(), path("x.db").c_str()), 0);
}

TEST_F(Lifecycle, MultiInstanceFilesCheckpointsAndConnections) {
  // One sequence name contains a quote, so seeding works only if the name is escaped or bound in
  // the SQL.
  read_config(
      "<group name=\"PersistenceComponent\"><key name=\"maindbfile\"><string>" + path("main/stowagedb") +
      "</string></key><key name=\"sequences\"><array><string>OrderIdGen</string><string>Other'Name</string></array>"
      "</key></group>");
  DBDef* orders = add("orders", "orders.db", ddl(1));
  orders->multi_instance = 1;
  orders->instances = 3;
  orders->replication = 1;
  std::filesystem::create_directories(path("cp/failover"));
  orders->checkpoint = apr_pstrdup(pool_, path("cp/orders.cp").c_str());
  orders->failover_checkpoint = apr_pstrdup(pool_, path("cp/failover/orders.cp").c_str());

  // The instance number is appended to the configured path: orders.db with 3 instances gives
  // orders.db0 to orders.db2.
  EXPECT_EQ(init(true), (std::vector<std::string>{path("orders.db0"), path("orders.db1"), path("orders.db2")}));
  EXPECT_EQ(ll_count(&conns_), 3);
  EXPECT_EQ(orders->replication, 1);
  for (int i = 0; i < 3; ++i) {
    const std::string cp = path("cp/orders.cp" + std::to_string(i));
    // Needs the unzip program on the machine. Each checkpoint is an archive whose entry is listed
    // under the numbered checkpoint name.
    const std::string listing = shell("unzip -l '" + cp + "'");
    EXPECT_NE(listing.find("orders.cp" + std::to_string(i)), std::string::npos) << listing;
    EXPECT_TRUE(log_.contains("for instance [" + std::to_string(i) + "] successfully created."));
  }
  // Failover checkpoints are written only for files that existed.
  EXPECT_FALSE(exists(path("cp/failover/orders.cp0")));
  SqlDBConn* main = open(path("main/stowagedb"));
  EXPECT_EQ(rows(main, "SELECT SeqNm, SeqNo FROM Sequencer ORDER BY SeqNm"),
            (std::vector<std::string>{"OrderIdGen|0", "Other'Name|0"}));
  // A value other than the seed of 0, so that the next run would be caught if it seeded the
  // existing sequence again.
  exec(main, "UPDATE Sequencer SET SeqNo = 41 WHERE SeqNm = 'OrderIdGen'");

  // The instance files exist by now, so this run does write the failover checkpoints.
  init(false, 1, 1);
  EXPECT_TRUE(exists(path("cp/failover/orders.cp1")));
  EXPECT_NE(shell("unzip -l '" + path("cp/failover/orders.cp1") + "'").find("orders.cp1"), std::string::npos);
  EXPECT_EQ(rows(main, "SELECT SeqNo FROM Sequencer WHERE SeqNm = 'OrderIdGen'"), (std::vector<std::string>{"41"}));
}

TEST_F(Lifecycle, RevisionOfAFile) {
  SchemaVersionInfo* info = nullptr;
  // Looking up the revision of a missing file must not create it, as a default SQLite open would.
  EXPECT_EQ(getDatabaseFileVersion(pool_, path("absent.db").c_str(), &info), APR_ENOSTAT);
  EXPECT_FALSE(exists(path("absent.db")));
  exec(open(path("v.db")), "CREATE TABLE schema_version(Revision, Author, LastModifiedAt);");
  ASSERT_EQ(getDatabaseFileVersion(pool_, path("v.db").c_str(), &info), 0);
  ASSERT_NE(info, nullptr);
  // A version table without rows is no error: the record is returned with a null Revision.
  EXPECT_EQ(info->Revision, nullptr);
  exec(open(path("v.db")), "INSERT INTO schema_version VALUES('r1', NULL, 'x'), ('r2', 'b', NULL);");
  ASSERT_EQ(getDatabaseFileVersion(pool_, path("v.db").c_str(), &info), 0);
  // With two rows the one inserted last counts, and its NULL LastModifiedAt comes back as an empty
  // text, not a null pointer.
  EXPECT_STREQ(info->Revision, "r2");
  EXPECT_STREQ(info->Author, "b");
  EXPECT_STREQ(info->LastModifiedAt, "");
}

}  // namespace
