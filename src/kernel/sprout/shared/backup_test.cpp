// The backup entries of an update run, the loader sync and the marker
// removal, in scratch folders laid out like a node: the working folder
// "work" (the process's working folder during a test), "data" (DataPath
// "../data"), "sproutbkp" and "updates".
#include "sprout/backup.h"

#include <apr_general.h>
#include <apr_hash.h>
#include <apr_strings.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::ScratchDir;

// Keeps the flag and the archive handle from call to call, as one update run does, so several
// backups and a sync land in the same archive.
class Node {
 public:
  // The comma expression makes "work" before the process enters it. Without `backup_folder` there
  // is no "sproutbkp", so an attempt to create the archive fails.
  explicit Node(bool backup_folder = true) : root_("node"), work_((fs::create_directories(root_.file("work")), root_.file("work"))) {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    fs::create_directories(root_.file("data"));
    if (backup_folder) fs::create_directories(root_.file("sproutbkp"));
  }
  // The archive is still open if the test never called archived(). After this body the members go
  // in reverse order, so work_ is destroyed before the scratch folder it lies in.
  ~Node() {
    tgzclose(archive);
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  // A copy would close the archive and destroy the pool a second time.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const ScratchDir& root() const { return root_; }
  apr_pool_t* pool() const { return pool_; }

  // `localpath` is resolved from "work", so loader paths start with "../data/" while `name` is
  // relative to the data folder.
  int backup(const std::string& localpath, const char* section, const std::string& name) {
    return backupfile(&written, &archive, pool_, localpath.c_str(), section, name.c_str());
  }
  apr_status_t sync(const std::set<std::string>& loaders) {
    apr_hash_t* table = apr_hash_make(pool_);
    // An APR hash stores the key's pointer, hence the copy in the pool. The value is an empty
    // string because setting a null value would delete the key.
    for (const std::string& name : loaders) apr_hash_set(table, apr_pstrdup(pool_, name.c_str()), APR_HASH_KEY_STRING, "");
    return syncbundles("../data", table, &written, &archive, pool_);
  }
  // Closes the archive and returns its entries as "f:content" or "l:target".
  std::map<std::string, std::string> archived() {
    // The archive has to be closed before it is read, since closing writes out the rest of it.
    // Cases that never opened one pass null here and still expect 0.
    EXPECT_EQ(tgzclose(archive), 0);
    // Keeps the destructor from closing the same handle again.
    archive = nullptr;
    std::map<std::string, std::string> out;
    // An archive that was never created reads back as an empty map, which is what the cases
    // without entries expect.
    for (const auto& [name, entry] : sprout_test::read_archive(root_.file("sproutbkp/bkp.tgz")))
      out[name] = entry.type == 'l' ? "l:" + entry.link : std::string(1, entry.type) + ":" + entry.content;
    return out;
  }

  // Starts at 0 because backupfile() only ever sets it to 1.
  int written = 0;
  tgz_archive* archive = nullptr;

 private:
  // The order matters: work_ is initialised from root_, so root_ must be declared first.
  ScratchDir root_;
  quenzo_test::WorkingFolder work_;
  apr_pool_t* pool_ = nullptr;
};

struct BackupCall {
  std::string localpath;  // from the working folder
  const char* section;
  std::string name;
};

// One run on a fresh node: the files and links exist first, then come the backups, then the sync
// if there is one.
struct BackupCase {
  const char* label;
  std::map<std::string, std::string> files;  // node-relative path -> content
  std::map<std::string, std::string> links;  // node-relative path -> target
  std::vector<BackupCall> backups;
  // No value means no sync. An empty set is a sync with no loader listed, which removes each
  // loader file it finds.
  std::optional<std::set<std::string>> sync;  // a loader sync with this list
  // Also decides the expected `written`: 0 when this is empty, otherwise 1.
  std::map<std::string, std::string> archive;  // expected entries
  std::vector<std::string> present = {};
  std::vector<std::string> absent = {};
  bool backup_folder = true;
};

// Each case checks both sides of a run: what the archive holds and what is left on disk.
TEST(Backup, EntriesAndLoaderSyncLeaveWhatARollbackNeeds) {
  const std::vector<BackupCase> cases{
      {"a changed program keeps its old content",
       {{"work/warden", "v1"}}, {}, {{"warden", "bin", "warden"}}, {},
       {{"bin/warden", "f:v1"}}, {"work/warden"}},
      {"a program link is kept as a link",
       {}, {{"work/libx.so", "libx.so.1"}}, {{"libx.so", "bin", "libx.so"}}, {},
       {{"bin/libx.so", "l:libx.so.1"}}},
      {"a new loader gets an empty marker entry and its folder",
       {}, {}, {{"../data/bundles/kds/loader_kds.cfg", "data", "bundles/kds/loader_kds.cfg"}}, {},
       {{"data/bundles/kds/loader_kds.cfg.sproutdelete", "f:"}},
       {"data/bundles/kds"},
       {"data/bundles/kds/loader_kds.cfg", "data/bundles/kds/loader_kds.cfg.sproutdelete"}},
      {"a changed loader keeps its old content, no marker",
       {{"data/bundles/pos/loader_pos.cfg", "old"}}, {},
       {{"../data/bundles/pos/loader_pos.cfg", "data", "bundles/pos/loader_pos.cfg"}}, {},
       {{"data/bundles/pos/loader_pos.cfg", "f:old"}}},
      {"a new file that is no loader needs nothing",
       {}, {}, {{"../data/new.db", "data", "new.db"}, {"../data/bundlesx/loader.cfg", "data", "bundlesx/loader.cfg"}}, {},
       {}, {}, {"data/bundlesx"}},
      {"a loader the list no longer holds is archived, deleted and its folder removed",
       {{"data/bundles/old/loader_old.cfg", "old"}, {"data/bundles/pos/loader_pos.cfg", "p"}}, {}, {},
       std::set<std::string>{"bundles/pos/loader_pos.cfg"},
       {{"data/bundles/old/loader_old.cfg", "f:old"}},
       {"data/bundles/pos/loader_pos.cfg"}, {"data/bundles/old"}},
      {"a folder with a listed loader and notes.txt is untouched",
       {{"data/bundles/pos/loader_pos.cfg", "p"}, {"data/bundles/pos/notes.txt", "n"}}, {}, {},
       std::set<std::string>{"bundles/pos/loader_pos.cfg"},
       {}, {"data/bundles/pos/loader_pos.cfg", "data/bundles/pos/notes.txt"}},
      {"loader.cfg and loader_x.cfg match, myloader.cfg and loader.cfg.bak do not",
       {{"data/bundles/m/loader.cfg", "a"}, {"data/bundles/m/loader_x.cfg", "b"},
        {"data/bundles/m/myloader.cfg", "c"}, {"data/bundles/m/loader.cfg.bak", "d"}}, {}, {},
       std::set<std::string>{},
       {{"data/bundles/m/loader.cfg", "f:a"}, {"data/bundles/m/loader_x.cfg", "f:b"}},
       {"data/bundles/m/myloader.cfg", "data/bundles/m/loader.cfg.bak"},
       {"data/bundles/m/loader.cfg", "data/bundles/m/loader_x.cfg"}},
      {"folders emptied by the sync go, bundles itself too",
       {{"data/bundles/a/b/loader_b.cfg", "b"}}, {}, {}, std::set<std::string>{},
       {{"data/bundles/a/b/loader_b.cfg", "f:b"}}, {"data"}, {"data/bundles"}},
      {"an unchanged run writes no archive",
       {{"data/bundles/pos/loader_pos.cfg", "p"}}, {}, {}, std::set<std::string>{"bundles/pos/loader_pos.cfg"},
       {}, {"data/bundles/pos/loader_pos.cfg"}, {"sproutbkp"}, false},
  };

  for (const BackupCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew in each round, so no files, archive or flag pass from one case to the next.
    Node node(c.backup_folder);
    for (const auto& [path, content] : c.files) node.root().write(path, content);
    // The target need not exist: "libx.so.1" is never made, so that case also shows that a
    // dangling link is archived as a link.
    for (const auto& [path, target] : c.links) fs::create_symlink(target, node.root().file(path));

    for (const BackupCall& call : c.backups) EXPECT_EQ(node.backup(call.localpath, call.section, call.name), 0);
    if (c.sync) {
      EXPECT_EQ(node.sync(*c.sync), APR_SUCCESS);
    }
    // symlink_status() looks at the link itself, so a dangling link counts as present.
    for (const std::string& path : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(node.root().file(path)))) << path;
    // `written` is a flag, not a count: two archived loaders still give 1. The case with "new.db"
    // opens an archive but adds nothing, so it stays 0.
    EXPECT_EQ(node.written, c.archive.empty() ? 0 : 1);
    EXPECT_EQ(node.archived(), c.archive);
    // For the unchanged run this includes "sproutbkp" itself, which the node was built without.
    for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(node.root().file(path)))) << path;
  }
}

TEST(Backup, TheEmptyMarkerIsNeverMadeBesideTheLiveLoaderFile) {
  Node node;
  // Made before the watch is set, since a watch needs an existing folder. The backup call then
  // finds the folder in place.
  fs::create_directories(node.root().file("data/bundles/kds"));
  // Non-blocking, so that the read below returns at once when nothing has happened.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Covers both ways a marker could appear: created in the folder, or made elsewhere and renamed
  // into it.
  ASSERT_GE(inotify_add_watch(watch, node.root().file("data/bundles/kds").c_str(), IN_CREATE | IN_MOVED_TO), 0);

  EXPECT_EQ(node.backup("../data/bundles/kds/loader_kds.cfg", "data", "bundles/kds/loader_kds.cfg"), 0);

  // A marker made there, even for a moment, is one that a crash can leave
  // for the next rollback to apply to a loader file installed later.
  char events[4096];
  // With no events queued the read fails. A marker created and deleted again would still have left
  // its event, which a look at the folder afterwards would miss.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "something was created in the loader's folder";
  ::close(watch);
  EXPECT_EQ(node.archived(), (std::map<std::string, std::string>{{"data/bundles/kds/loader_kds.cfg.sproutdelete", "f:"}}));
  EXPECT_TRUE(fs::is_empty(node.root().file("data/bundles/kds")));
}

TEST(Backup, FailuresAreReportedWithTheirStatusAndLine) {
  {
    // Without "sproutbkp" the archive cannot be created, so the call fails before it looks at the
    // file.
    Node node(false);
    node.root().write("work/warden", "v1");
    quenzo_test::LogCapture log;
    EXPECT_EQ(node.backup("warden", "bin", "warden"), SE_APR_FILEOPEN);
    EXPECT_TRUE(log.contains("ERROR", "Failed to create backup tgz file for binaries [../sproutbkp/bkp.tgz]"));
    EXPECT_EQ(node.written, 0);
  }
  {
    Node node;
    // A folder in the "bin" section is neither missing nor a loader, so it goes to the append,
    // which refuses it.
    fs::create_directories(node.root().file("work/plugins"));
    quenzo_test::LogCapture log;
    EXPECT_EQ(node.backup("plugins", "bin", "plugins"), SE_APR_FILEWRITE);
    // The log shows the append's own code, while the caller gets SE_APR_FILEWRITE.
    EXPECT_TRUE(log.contains("ERROR", "Failed to create new file in ../sproutbkp/bkp.tgz file [plugins] [14]"))
        << log.text();
    EXPECT_EQ(node.written, 0);
  }
  {
    Node node;
    quenzo_test::LogCapture log;
    // The missing folder gives a warning but no failure.
    EXPECT_EQ(node.sync({}), APR_SUCCESS);  // no bundles folder at all
    EXPECT_TRUE(log.contains("WARN", "Error opening directory: ")) << log.text();
    // The sync opens an archive only once it has a loader to save, so here there is none.
    EXPECT_EQ(node.archive, nullptr);
  }
}

// Of three unlisted loaders, one lies on a read-only mount and cannot be deleted. The sync must
// report that, and the other two must not be lost.
TEST(Backup, ALoaderThatCannotBeDeletedFailsTheSyncAndNothingGoesWithoutItsBackup) {
  quenzo_test::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << mounts.why();
  Node node;
  for (const char* name : {"a", "ro", "z"})
    node.root().write(std::string("data/bundles/") + name + "/loader_" + name + ".cfg", name);
  // A read-only mount stops the deletion even for root, which permission bits would not.
  ASSERT_TRUE(mounts.bind_read_only(node.root().file("data/bundles/ro"))) << mounts.why();

  quenzo_test::LogCapture log;
  // Only failure is checked, not which status the system gave.
  EXPECT_NE(node.sync({}), APR_SUCCESS);
  EXPECT_TRUE(log.contains("ERROR", "Error deleting file: ")) << log.text();
  EXPECT_EQ(node.root().read("data/bundles/ro/loader_ro.cfg"), "ro");
  // Whatever the folder order made the sync reach before it stopped: each
  // loader file is still there or in the archive.
  const auto archived = node.archived();
  // The file system decides the folder order and the failure in "ro" ends the scan. So "a" may be
  // archived and gone while "z" was never reached, or the other way round.
  for (const char* name : {"a", "z"}) {
    const std::string path = std::string("data/bundles/") + name + "/loader_" + name + ".cfg";
    EXPECT_TRUE(fs::exists(node.root().file(path)) || archived.count(path) == 1) << path;
  }
}

// Goes through a whole cycle: back up, sync, unpack, move the marker into place and apply it.
TEST(Backup, WhatItArchivesIsRestoredByUntgzAndTheMarkersApplied) {
  Node node;
  node.root().write("work/warden", "v1");
  node.root().write("data/bundles/old/loader_old.cfg", "old");
  EXPECT_EQ(node.backup("warden", "bin", "warden"), 0);
  EXPECT_EQ(node.backup("../data/bundles/kds/loader_kds.cfg", "data", "bundles/kds/loader_kds.cfg"), 0);
  // The old loader is not listed, so it is archived and deleted. The sync also removes the empty
  // kds folder that the marker call made.
  EXPECT_EQ(node.sync({"bundles/kds/loader_kds.cfg"}), APR_SUCCESS);
  // untgz() reads the file from disk, so the archive has to be complete first.
  ASSERT_EQ(tgzclose(node.archive), 0);
  node.archive = nullptr;

  // Entries unpack below "../updates" under their section, so "bin/warden" becomes
  // "updates/bin/warden".
  ASSERT_EQ(untgz("../sproutbkp/bkp.tgz", "../updates", 0, 0), 0);
  EXPECT_EQ(node.root().read("updates/bin/warden"), "v1");
  EXPECT_EQ(node.root().read("updates/data/bundles/old/loader_old.cfg"), "old");
  EXPECT_TRUE(fs::exists(node.root().file("updates/data/bundles/kds/loader_kds.cfg.sproutdelete")));

  // The update installed the new loader; the rollback's markers remove it.
  node.root().write("data/bundles/kds/loader_kds.cfg", "new");
  // Does by hand the rollback's step of moving a restored entry to its place beside the live file.
  fs::rename(node.root().file("updates/data/bundles/kds/loader_kds.cfg.sproutdelete"),
             node.root().file("data/bundles/kds/loader_kds.cfg.sproutdelete"));
  // Finds the marker two folders down and deletes it together with the loader it names.
  remove_sproutdelete("../data", node.pool());
  EXPECT_FALSE(fs::exists(node.root().file("data/bundles/kds/loader_kds.cfg")));
  EXPECT_FALSE(fs::exists(node.root().file("data/bundles/kds/loader_kds.cfg.sproutdelete")));
}

// Puts one marker at the top and one in a nested folder, so both the scan and its recursion are
// covered.
TEST(Backup, MarkerRemovalDeletesEachMarkerAndTheFileItNames) {
  Node node;
  node.root().write("data/a.cfg", "a");
  node.root().write("data/a.cfg.sproutdelete", "");
  node.root().write("data/bundles/x/loader_x.cfg", "x");
  node.root().write("data/bundles/x/loader_x.cfg.sproutdelete", "");
  node.root().write("data/b.cfg", "b");
  // Differs from a marker only in case, so b.cfg must survive.
  node.root().write("data/b.cfg.SPROUTDELETE", "");

  quenzo_test::LogCapture log;
  remove_sproutdelete("../data", node.pool());
  for (const char* gone : {"data/a.cfg", "data/a.cfg.sproutdelete", "data/bundles/x/loader_x.cfg",
                           "data/bundles/x/loader_x.cfg.sproutdelete"})
    EXPECT_FALSE(fs::exists(node.root().file(gone))) << gone;
  EXPECT_TRUE(fs::exists(node.root().file("data/b.cfg")));  // the suffix is compared with case
  // The logged path starts with the folder as it was passed in, not with an absolute path.
  EXPECT_TRUE(log.contains("INFO", "Recovery bundle re-synchronization. Deleting flag file: ../data/a.cfg.sproutdelete"));
  EXPECT_TRUE(log.contains("INFO", "Recovery bundle re-synchronization. Deleting file: ../data/a.cfg"));
}

}  // namespace
