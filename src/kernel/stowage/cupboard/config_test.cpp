// The configured database list, procedure files and their archive-first
// reading.
#include <stdlib.h>

#include "almanac/almanac.h"
#include "cupboard_fixture.h"

namespace {

// Holds the one configuration a test reads and releases it at the end. A test calls read or load
// once, since a second call would overwrite config_ without releasing the first.
class Config : public CupboardTest {
 protected:
  void TearDown() override {
    // config_ is still null when a test never read a configuration. The release comes before the
    // base class tears down its own part.
    if (config_) almanac_Release(config_);
    CupboardTest::TearDown();
  }

  // Reads a configuration whose top-level groups are the given XML.
  almanac_config* read(const std::string& groups) {
    std::string file = write("component.cfg", "<?xml version=\"1.0\"?>\n<config version=\"1.0\">" + groups + "</config>");
    // Starts at -1 so that the check below also fails if the reader never sets a status.
    int status = -1;
    config_ = almanac_Read(file.c_str(), &status);
    EXPECT_EQ(status, 0);
    return config_;
  }

  // Name and value go into the XML as they are, so a test must not pass characters such as "<" or
  // "&" unescaped.
  static std::string key(const std::string& name, const std::string& value) {
    return "<key name=\"" + name + "\"><string>" + value + "</string></key>";
  }

  // `keys` may also hold nested groups, which is how the backup test adds its Backup group.
  static std::string db(const std::string& name, const std::string& keys) {
    return "<group name=\"" + name + "\">" + keys + "</group>";
  }

  // Runs the loader on the given groups and flattens its linked list into a vector in list order.
  // The records are allocated from pool_, so the pointers stay valid after the local list head is
  // gone. The cast of link.next relies on `link` standing at the start of DBDef.
  std::vector<DBDef*> load(const std::string& databases, int instances = 0, int replication = 0, int* added = nullptr) {
    read("<group name=\"Databases\">" + databases + "</group>");
    DBDef* list = nullptr;
    int n = loadConfiguredDatabaseList(pool_, &list, config_, instances, replication);
    if (added) *added = n;
    std::vector<DBDef*> out;
    for (DBDef* d = list; d; d = reinterpret_cast<DBDef*>(d->link.next)) out.push_back(d);
    return out;
  }

  static std::vector<std::string> names(const std::vector<DBDef*>& defs) {
    std::vector<std::string> out;
    for (DBDef* d : defs) out.emplace_back(d->dbname);
    return out;
  }

  almanac_config* config_ = nullptr;
};

// Three of the six groups survive: NoDdl and NoFile each lack a required key, and BadTemp refers
// to a variable this test does not set. A and B tie at loadprio 5, and B is expected first
// although it is configured second, so ties need not keep configuration order. C has no loadprio
// and comes last with the default of 100.
TEST_F(Config, DatabasesComeInLoadOrderWithInvalidGroupsSkipped) {
  // Must be set before the load, because paths are expanded while the groups are read.
  setenv("CUPBOARD_DATA", "/data", 1);
  int added = 0;
  auto defs = load(db("A", key("dbfile", "a.db") + key("ddlfile", "a.sql") + key("loadprio", "5")) +
                       db("NoDdl", key("dbfile", "n.db")) +
                       db("B", key("dbfile", "{CUPBOARD_DATA}/b.db") + key("ddlfile", "b.sql") + key("loadprio", "5")) +
                       db("BadTemp", key("dbfile", "t.db") + key("ddlfile", "t.sql") + key("tempddl", "{CUPBOARD_NOPE}/t")) +
                       db("C", key("dbfile", "c.db") + key("ddlfile", "c.sql")) +
                       db("NoFile", key("ddlfile", "x.sql")),
                   3, 0, &added);
  EXPECT_EQ(added, 3);
  EXPECT_EQ(names(defs), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_STREQ(defs[0]->dbfile, "/data/b.db");
  EXPECT_EQ(defs[2]->loadprio, 100);
  for (DBDef* d : defs) EXPECT_EQ(d->instances, 3);
}

// Truth values ignore case, as "TRUE", "True" and "true" all count, but "yes" does not, which is
// why multi_instance stays 0. initscript_aftermigration takes effect only because an initscript is
// configured too.
TEST_F(Config, KeysOfOneDatabase) {
  auto defs = load(db("S", key("dbfile", "/x/s.db") + key("ddlfile", "s.sql") + key("tempddl", "t.sql") +
                               key("tempddl_initonly", "TRUE") + key("initscript", "i.sql") +
                               key("initscript_aftermigration", "true") + key("multi_instance", "yes") +
                               key("loadmem", "True") + key("mmap", "268435456") + key("migfile", "m.py") +
                               key("mig_disabled", "true") + key("replication", "TRUE")));
  ASSERT_EQ(defs.size(), 1u);
  DBDef* d = defs[0];
  EXPECT_STREQ(d->tempddl, "t.sql");
  EXPECT_EQ(d->tempddl_initonly, 1);
  EXPECT_STREQ(d->initscript, "i.sql");
  EXPECT_EQ(d->initscript_aftermigration, 1);
  EXPECT_EQ(d->multi_instance, 0);
  EXPECT_EQ(d->loadmem, 1);
  EXPECT_EQ(d->mmap, 268435456);
  EXPECT_STREQ(d->migfile, "m.py");
  EXPECT_EQ(d->mig_disabled, 1);
  EXPECT_EQ(d->replication, 0);  // the caller did not ask for replication
  EXPECT_EQ(d->checkpoint, nullptr);
  // No key sets this field; it is 0 because the record is allocated zeroed.
  EXPECT_EQ(d->status, 0);
}

TEST_F(Config, ReplicatedDatabaseGetsCheckpointsBesideItsFile) {
  auto defs = load(db("Sales", key("dbfile", path("data/orders.db")) + key("ddlfile", "o.sql") +
                                   key("replication", "TRUE")),
                   0, 1);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0]->replication, 1);
  EXPECT_EQ(std::string(defs[0]->checkpoint), path("data/Sales.cp"));
  EXPECT_EQ(std::string(defs[0]->failover_checkpoint), path("data/failover/Sales.cp"));
  EXPECT_TRUE(std::filesystem::is_directory(path("data/failover")));
}

// X has a regularity but no folder, and the loader then leaves all three backup fields unset
// instead of filling in half of them. Both groups tie at the default loadprio of 100, so reading X
// as the first record and Y as the second depends on how the sort orders ties.
TEST_F(Config, BackupNeedsRegularityAndFolder) {
  auto defs = load(db("X", key("dbfile", "x.db") + key("ddlfile", "x.sql") +
                               "<group name=\"Backup\">" + key("enabled", "true") + key("regularity", "daily") + "</group>") +
                   db("Y", key("dbfile", "y.db") + key("ddlfile", "y.sql") + "<group name=\"Backup\">" +
                               key("enabled", "true") + key("regularity", "daily") + key("backupfolder", "/bk") + "</group>"));
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0]->backup_enabled, 0);
  EXPECT_EQ(defs[0]->backup_regularity, nullptr);
  EXPECT_EQ(defs[0]->backup_folder, nullptr);
  EXPECT_EQ(defs[1]->backup_enabled, 1);
  EXPECT_STREQ(defs[1]->backup_regularity, "daily");
  EXPECT_STREQ(defs[1]->backup_folder, "/bk");
}

// The loader returns before it reaches the insert and sort steps, so the caller's list head is not
// touched.
TEST_F(Config, NoDatabasesGroupLeavesTheListAlone) {
  read("<group name=\"Other\"/>");
  DBDef* list = nullptr;
  EXPECT_EQ(loadConfiguredDatabaseList(pool_, &list, config_, 0, 0), 0);
  EXPECT_EQ(list, nullptr);
}

// a.xml exists on disk and, under its full path, in the archive with another procedure name, so
// getting "zip_a" shows that the archive copy wins. b.xml is only on disk and is read from there.
// The key sits under PersistenceLayer, which is consulted only when PersistenceComponent has no
// such key.
TEST_F(Config, ProcedureFilesFromTheComponentKeysReadArchiveFirst) {
  setenv("CUPBOARD_PROCS", dir_.c_str(), 1);
  std::string a = write("a.xml", "<Procedures><Procedure name=\"disk_a\">SELECT 1</Procedure></Procedures>");
  write("b.xml", "<Procedures><Procedure name=\"disk_b\">SELECT 2</Procedure></Procedures>");
  write_zip(path("larder.zip"), {{a, "<Procedures><Procedure name=\"zip_a\">SELECT 3</Procedure></Procedures>"}});
  read("<group name=\"PersistenceLayer\"><key name=\"procedures\"><array><string>" + a +
       "</string><string>{CUPBOARD_PROCS}/b.xml</string></array></key></group>");
  const char** files = nullptr;
  int count = 0;
  getConfiguredProcedureFiles(pool_, config_, &files, &count);
  ASSERT_EQ(count, 2);
  // Only a value containing "{" is expanded, so this entry checks the expansion while the first
  // one is passed on as written.
  EXPECT_EQ(std::string(files[1]), path("b.xml"));
  SqlDBProcedure* list = nullptr;
  // The file names found on this route live in a scratch pool destroyed before the call returns,
  // whereas the procedures are loaded into pool_ and can still be walked below.
  getPersistenceProcedures(pool_, config_, &list);
  std::vector<std::string> got;
  for (SqlDBProcedure* p = list; p; p = reinterpret_cast<SqlDBProcedure*>(p->link.next)) got.emplace_back(p->name);
  EXPECT_EQ(got, (std::vector<std::string>{"zip_a", "disk_b"}));
}

// The group exists but has no procedures key. The junk start values show that both outputs are
// reset before the early return.
TEST_F(Config, WithoutProcedureKeyThereAreNoFiles) {
  read("<group name=\"PersistenceComponent\"/>");
  const char** files = reinterpret_cast<const char**>(1);
  int count = 9;
  getConfiguredProcedureFiles(pool_, config_, &files, &count);
  EXPECT_EQ(files, nullptr);
  EXPECT_EQ(count, 0);
}

}  // namespace
