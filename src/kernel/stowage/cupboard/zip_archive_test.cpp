// One-entry zip archives, database copies and replica versions.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "cupboard_fixture.h"

namespace {

using ZipArchive = CupboardTest;
using DatabaseCopy = CupboardTest;

// Checks the return status of the archive, copy and version calls together with what they leave on
// disk. Both suite names are aliases of one fixture, which supplies the pool, the captured log and
// the helpers for files and connections. Archive tests compare bytes, file presence and log text
// after a call; database tests keep connections open across it, to see whether existing readers
// notice the change.
std::string binary_content() {
  std::string text;
  // 7919 is odd, so the products modulo 256 run through all 256 byte values, NUL included, before
  // repeating. The largest, 69999 * 7919 = 554322081, still fits an int.
  for (int i = 0; i < 70000; ++i) text.push_back(static_cast<char>((i * 7919) % 256));
  return text;
}

TEST_F(ZipArchive, RoundTripReplacesTheFileAndBackByteForByte) {
  const std::string content = binary_content();
  const std::string file = write("cp/Sales.cp", content);
  // A null destination means in place: the archive takes the name of the source file, so `file`
  // itself is a zip afterwards and no ".zip" neighbour remains.
  ASSERT_EQ(compressFile(pool_, file.c_str(), nullptr), 0);
  EXPECT_FALSE(exists(file + ".zip"));
  const std::string listing = shell("unzip -l '" + file + "'");
  EXPECT_NE(listing.find("Sales.cp"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1 file"), std::string::npos) << listing;
  EXPECT_EQ(shell("unzip -p '" + file + "'"), content);
  EXPECT_NE(read_file(file), content);

  ASSERT_EQ(uncompressFile(pool_, file.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(file), content);
}

TEST_F(ZipArchive, DestinationsAndAnEmptyFile) {
  const std::string file = write("data.txt", "hello");
  ASSERT_EQ(compressFile(pool_, file.c_str(), path("data.zip").c_str()), 0);
  EXPECT_EQ(read_file(file), "hello");
  ASSERT_EQ(uncompressFile(pool_, path("data.zip").c_str(), path("back.txt").c_str()), 0);
  EXPECT_EQ(read_file(path("back.txt")), "hello");
  EXPECT_TRUE(exists(path("data.zip")));

  const std::string empty = write("empty", "");
  ASSERT_EQ(compressFile(pool_, empty.c_str(), nullptr), 0);
  ASSERT_EQ(uncompressFile(pool_, empty.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(empty), "");
}

TEST_F(ZipArchive, CompressFailureLeavesNothingBehind) {
  EXPECT_NE(compressFile(pool_, path("missing").c_str(), nullptr), 0);
  EXPECT_FALSE(exists(path("missing.zip")));
  EXPECT_TRUE(log_.contains("Failed to compress file [" + path("missing") + "]"));

  // The temporary archive cannot be created: a folder holds its name.
  const std::string file = write("blocked", "x");
  std::filesystem::create_directory(path("blocked.zip"));
  EXPECT_EQ(compressFile(pool_, file.c_str(), nullptr), 13);
  EXPECT_EQ(read_file(file), "x");
  EXPECT_TRUE(log_.contains("Failed to create temp zip file [" + file + ".zip]"));
}

TEST_F(ZipArchive, ArchivesThatAreRefusedStayUnchanged) {
  write_zip(path("two.zip"), {{"a", "1"}, {"b", "2"}});
  write_zip(path("none.zip"), {});
  write("plain.zip", "not an archive");
  const std::string before = read_file(path("two.zip"));
  struct Case {
    std::string archive;
    int status;
  } cases[] = {{path("two.zip"), 22}, {path("none.zip"), 13}, {path("plain.zip"), 13}, {path("absent.zip"), 13}};
  // Two entries give 22, while an empty, unreadable or absent archive gives 13. The four cases
  // share the destination "out", so the single check after the loop covers them together.
  for (const Case& c : cases) {
    EXPECT_EQ(uncompressFile(pool_, c.archive.c_str(), path("out").c_str()), c.status) << c.archive;
    EXPECT_TRUE(log_.contains("Failed to uncompress file [" + c.archive + "]")) << c.archive;
  }
  EXPECT_EQ(read_file(path("two.zip")), before);
  EXPECT_TRUE(log_.contains("Zip file [" + path("two.zip") + "] contains [2] files."));
  EXPECT_FALSE(exists(path("out")));
}

TEST_F(ZipArchive, StoredFoldersNeverLeadOutOfTheTemporaryFolder) {
  // Measured from tmp/inner, "../escaped.txt" would land in tmp, and
  // "deep/er/../../../../escaped2.txt", two levels down and four up, in the folder above tmp. The
  // nesting keeps both places where the test can look.
  std::filesystem::create_directories(path("tmp/inner"));
  setenv("TMPDIR", path("tmp/inner").c_str(), 1);
  const std::string names[] = {"../escaped.txt", "deep/er/../../../../escaped2.txt", "/abs/escaped3.txt"};
  for (const std::string& name : names) {
    write_zip(path("evil.zip"), {{name, "payload"}});
    ASSERT_EQ(uncompressFile(pool_, path("evil.zip").c_str(), path("got.txt").c_str()), 0) << name;
    EXPECT_EQ(read_file(path("got.txt")), "payload");
  }
  EXPECT_TRUE(std::filesystem::is_empty(path("tmp/inner")));
  EXPECT_FALSE(exists(path("tmp/escaped.txt")));
  EXPECT_FALSE(exists(path("escaped2.txt")));

  // The last component is "..", which names no file to extract, so the status is 22.
  write_zip(path("dir.zip"), {{"folder/..", "x"}});
  EXPECT_EQ(uncompressFile(pool_, path("dir.zip").c_str(), path("x").c_str()), 22);
}

TEST_F(ZipArchive, DamagedContentIsRefused) {
  write_zip(path("ok.zip"), {{"a.txt", std::string(4000, 'a')}});
  // The name "a.txt" has 5 bytes, so the data begins at offset 35 and the flipped byte, at 37, is
  // the third one of the data.
  std::string bytes = read_file(path("ok.zip"));
  // Flip a byte of the compressed data (after the 30-byte header and name).
  bytes[30 + 5 + 2] ^= 0x55;
  write("bad.zip", bytes);
  EXPECT_NE(uncompressFile(pool_, path("bad.zip").c_str(), path("out.txt").c_str()), 0);
  EXPECT_EQ(read_file(path("bad.zip")), bytes);
}

TEST_F(DatabaseCopy, CopyReplacesContentInPlaceAndAttachedConnectionsSeeIt) {
  SqlDBConn* src = open(path("src.db"));
  exec(src, "CREATE TABLE t(a); INSERT INTO t VALUES('new');");
  SqlDBConn* dst = open(path("dst.db"));
  exec(dst, "CREATE TABLE old(b); INSERT INTO old VALUES(1);");
  SqlDBConn* viewer = open(path("main.db"));
  exec(viewer, "ATTACH DATABASE '" + path("dst.db") + "' AS d");
  // The inode number tells an overwrite from a replacement: a copy renamed over dst.db would have
  // a new inode, and `viewer`, attached earlier, would go on reading the old file.
  struct stat before{};
  ASSERT_EQ(stat(path("dst.db").c_str(), &before), 0);

  ASSERT_EQ(sqlDBBackupDatabase(path("src.db").c_str(), path("dst.db").c_str()), 0);
  struct stat after{};
  ASSERT_EQ(stat(path("dst.db").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(rows(viewer, "SELECT a FROM d.t"), (std::vector<std::string>{"new"}));
  EXPECT_EQ(rows(viewer, "SELECT count(*) FROM d.sqlite_master WHERE name='old'"), (std::vector<std::string>{"0"}));

  ASSERT_EQ(sqlDBBackupDatabase(path("src.db").c_str(), path("fresh.db").c_str()), 0);
  EXPECT_EQ(rows(open(path("fresh.db")), "SELECT a FROM t"), (std::vector<std::string>{"new"}));
}

TEST_F(DatabaseCopy, MissingSourceFailsAndLeavesTheDestination) {
  SqlDBConn* dst = open(path("dst.db"));
  exec(dst, "CREATE TABLE keep(a); INSERT INTO keep VALUES(7);");
  EXPECT_EQ(sqlDBBackupDatabase(path("absent.db").c_str(), path("dst.db").c_str()), 20014);
  // SQLite by default creates a missing file on open, so the source must be opened without leaving
  // an empty absent.db behind.
  EXPECT_FALSE(exists(path("absent.db")));
  EXPECT_EQ(rows(dst, "SELECT a FROM keep"), (std::vector<std::string>{"7"}));
  EXPECT_EQ(sqlDBBackupDatabase(path("dst.db").c_str(), path("no/such/folder.db").c_str()), 20014);
}

TEST_F(DatabaseCopy, ReplicaVersions) {
  EXPECT_EQ(getReplicaVersionByFullName(pool_, path("missing.db").c_str()), 0);
  // Zero here means that nothing was stamped; a stamped file gives 1 below, whereas
  // setReplicaVersion answers 0 on success.
  EXPECT_EQ(setReplicaVersionByFullName(pool_, path("missing.db").c_str()), 0);
  EXPECT_FALSE(exists(path("missing.db")));
  EXPECT_TRUE(log_.contains("file=" + path("missing.db") + " not exist"));

  SqlDBConn* conn = open(path("r.db"));
  EXPECT_EQ(getReplicaVersion(pool_, conn), 0);
  EXPECT_EQ(setReplicaVersion(pool_, conn, 1234), 0);
  EXPECT_EQ(getReplicaVersion(pool_, conn), 1234);
  EXPECT_EQ(getReplicaVersionByFullName(pool_, path("r.db").c_str()), 1234);

  // This form takes no number and stamps the current time. `now`, read before the call, is the
  // lower bound; 5 seconds allow for a slow run.
  const int now = static_cast<int>(time(nullptr));
  EXPECT_EQ(setReplicaVersionByFullName(pool_, path("r.db").c_str()), 1);
  const int stamped = getReplicaVersion(pool_, conn);
  EXPECT_GE(stamped, now);
  EXPECT_LE(stamped, now + 5);

  write("text.db", "this is not a database file at all, just some text to fill a page");
  EXPECT_EQ(getReplicaVersionByFullName(pool_, path("text.db").c_str()), 0);
}

TEST_F(DatabaseCopy, ListStampsEveryFileOfReplicatedDatabases) {
  // apr_pcalloc leaves the other fields zero. The path is a temporary string and is copied into
  // the pool; `name` is stored as a bare pointer and must outlive the list.
  auto make = [&](const char* name, const std::string& file, int replicated, int multi) {
    auto* def = static_cast<DBDef*>(apr_pcalloc(pool_, sizeof(DBDef)));
    def->dbname = name;
    def->dbfile = apr_pstrdup(pool_, path(file).c_str());
    def->replication = replicated;
    def->multi_instance = multi;
    def->instances = 2;
    return def;
  };
  DBDef* list = nullptr;
  // Two instances make the files orders.db0 and orders.db1. "single" also has instances set to 2,
  // but without multi_instance its file name gets no number.
  ll_insert(&list, nullptr, make("orders", "orders.db", 1, 1));
  ll_insert(&list, nullptr, make("plain", "plain.db", 0, 0));
  ll_insert(&list, nullptr, make("single", "single.db", 1, 0));
  for (const char* f : {"orders.db0", "orders.db1", "plain.db", "single.db"}) exec(open(path(f)), "CREATE TABLE t(a)");
  ASSERT_EQ(setReplicaVersionByList(list), 0);
  EXPECT_NE(getReplicaVersionByFullName(pool_, path("orders.db0").c_str()), 0);
  EXPECT_NE(getReplicaVersionByFullName(pool_, path("orders.db1").c_str()), 0);
  EXPECT_NE(getReplicaVersionByFullName(pool_, path("single.db").c_str()), 0);
  EXPECT_EQ(getReplicaVersionByFullName(pool_, path("plain.db").c_str()), 0);
  // Instance numbers end at instances - 1, so no third file may appear.
  EXPECT_FALSE(exists(path("orders.db2")));
}

}  // namespace
