// Reading entries of zip archives and instance file names.
#include "cupboard_fixture.h"

namespace {

using Archive = CupboardTest;

// The stored name differs from the wanted one in case only. The length of 18 counts the text
// without its terminator, which comes from the extra zeroed byte the reader allocates.
TEST_F(Archive, EntryIsFoundIgnoringCaseAndZeroTerminated) {
  write_zip(path("a.zip"), {{"ddl/other.sql", "x"}, {"ddl/Orders.SQL", "CREATE TABLE o(a);"}});
  char* data = nullptr;
  unsigned int length = 0;
  ASSERT_EQ(readFileFromCompressed(pool_, path("a.zip").c_str(), "ddl/orders.sql", &data, &length), 0);
  EXPECT_EQ(length, 18u);
  EXPECT_STREQ(data, "CREATE TABLE o(a);");
}

// The expected 17 and 13 are the Linux values of EEXIST, for no such entry or an empty archive,
// and EACCES, for a file that cannot be opened as an archive.
TEST_F(Archive, FailuresLeaveNoData) {
  write_zip(path("a.zip"), {{"one", "1"}});
  write_zip(path("empty.zip"), {});
  write("notzip.zip", "this is not an archive");
  struct Case {
    std::string archive, entry;
    int status;
  } cases[] = {
      {path("a.zip"), "two", 17},
      {path("empty.zip"), "one", 17},
      {path("missing.zip"), "one", 13},
      {path("notzip.zip"), "one", 13},
  };
  for (const Case& c : cases) {
    // Both outputs start with junk values, so the checks prove that a failing call resets them.
    char* data = reinterpret_cast<char*>(1);
    unsigned int length = 9;
    EXPECT_EQ(readFileFromCompressed(pool_, c.archive.c_str(), c.entry.c_str(), &data, &length), c.status) << c.archive;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
  }
  EXPECT_TRUE(log_.contains("Failed to open compressed file [" + path("missing.zip") + "]"));
  // A missing entry is an ordinary result and must not log a warning.
  EXPECT_FALSE(log_.contains(path("a.zip")));
}

// The instance number follows the whole file name, extension included, and instance 0 gets its
// digit too. Without multi_instance the number is ignored.
TEST_F(Archive, InstanceFileNames) {
  DBDef def{};
  def.dbfile = "orders.db";
  EXPECT_STREQ(getDatabaseFullName(pool_, &def, 2), "orders.db");
  def.multi_instance = 1;
  EXPECT_STREQ(getDatabaseFullName(pool_, &def, 2), "orders.db2");
  EXPECT_STREQ(getDatabaseFullName(pool_, &def, 0), "orders.db0");
}

}  // namespace
