// Writing the tree: write then read back gives the same tree (an array's
// empty items kept in their places), the written text's shape (version,
// value elements, an empty array item as an empty element), and
// the atomic replacement of the file (no temporary left, permissions and
// links kept, a failed replacement leaves the old file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "kitbag/cxx/alloc_failures.h"
#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/tracked.h"
#include "test_support.h"

namespace {

using quenzo_test::ScratchDir;

almanac_config* read_tree(const std::string& path) {
  int status = -1;
  almanac_config* config = almanac_Read(path.c_str(), &status);
  EXPECT_EQ(status, SE_SUCCESS);
  return config;
}

TEST(AlmanacWrite, WriteThenReadGivesTheSameTree) {
  ScratchDir dir;
  const std::string path = dir.file("out.cfg");
  almanac_config* original = read_tree(almanac_test::fixture_path());
  ASSERT_NE(original, nullptr);
  quenzo_test::LogCapture log;
  ASSERT_EQ(almanac_Write(path.c_str(), original), SE_SUCCESS);
  // The key of the unknown value element keeps no value element.
  EXPECT_TRUE(log.contains("Unknown key type is being ignored"));
  almanac_config* copy = read_tree(path);
  ASSERT_NE(copy, nullptr);
  // The fixture's array holds an empty item, and it comes back.
  EXPECT_NE(almanac_test::dump(original), almanac_test::dump(original, true));
  EXPECT_EQ(almanac_test::dump(copy), almanac_test::dump(original));
  EXPECT_STREQ(copy->version, "1.0");
  almanac_Release(copy);
  almanac_Release(original);
}

TEST(AlmanacWrite, TextHasTheDocumentedShape) {
  ScratchDir dir;
  const std::string path = dir.file("out.cfg");
  int status = -1;
  almanac_config* config = almanac_New(&status);
  almanac_group* g = almanac_AddGroup(config, nullptr, "G", "", &status, __FILE__, __LINE__);
  almanac_key* empty = almanac_AddKey(g, "Empty", nullptr, &status, __FILE__, __LINE__);
  almanac_key* list = almanac_AddKey(g, "List", "d & d", &status, __FILE__, __LINE__);
  almanac_SetKeyType(list, ALMANAC_TYPE_ARRAY);
  almanac_SetKeyValue(list, "a\0\0b", 4, __FILE__, __LINE__);
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(almanac_Write(path.c_str(), config), SE_SUCCESS);
  const std::string text = quenzo_test::read_text(path);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("<config version=\"1.0\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<group name=\"G\">"), std::string::npos) << text;  // no empty descr
  EXPECT_NE(text.find("<string/>"), std::string::npos) << text;
  EXPECT_NE(text.find("descr=\"d &amp; d\""), std::string::npos) << text;
  // The array's items in order, the empty one as an empty element.
  const size_t a = text.find("<string>a</string>");
  const size_t b = text.find("<string>b</string>");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  const size_t empty_item = text.find("<string/>", a);
  EXPECT_LT(empty_item, b) << text;
  EXPECT_EQ(text.find("<string></string>"), std::string::npos) << text;
  almanac_Release(config);
}

// What a file held, a rewrite of it holds: an array's empty items stay,
// wherever they stand, and the items after them keep their places.
TEST(AlmanacWrite, ArrayItemsReadBackInTheirPlacesWithTheEmptyOnes) {
  const std::vector<std::vector<std::string>> cases = {
      {"a", "", "c"}, {"", "b"}, {"a", ""}, {""}, {"", ""}, {"a", "", "", "d", ""}, {"a", "b"}, {},
  };
  ScratchDir dir;
  const std::string path = dir.file("out.cfg");
  for (const std::vector<std::string>& items : cases) {
    std::string bytes;
    for (const std::string& item : items) bytes += item + '\0';
    SCOPED_TRACE(testing::PrintToString(items));
    // Read from a file, as a component has it, then written again.
    std::string file = "<config version=\"1.0\"><group name=\"G\"><key name=\"List\"><array>";
    for (const std::string& item : items) {
      if (item.empty()) file += "<string/>";
      else file.append("<string>").append(item).append("</string>");
    }
    file += "</array></key><key name=\"Other\"><string>x</string></key></group></config>";
    quenzo_test::write_text(path, file);
    for (int round = 0; round < 2; ++round) {
      almanac_config* config = read_tree(path);
      ASSERT_NE(config, nullptr);
      almanac_key* list = almanac_GetKeyByName(almanac_GetFirstGroup(config), "List");
      ASSERT_NE(list, nullptr);
      const int count = almanac_GetKeyValues(list, 0, nullptr);
      std::vector<const char*> values(static_cast<size_t>(std::max(count, 0)), nullptr);
      if (count > 0) {
        ASSERT_EQ(almanac_GetKeyValues(list, count, values.data()), count);
      }
      EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), items) << "round " << round;
      // A change of another key rewrites the whole file.
      almanac_key* other = almanac_GetKeyByName(almanac_GetFirstGroup(config), "Other");
      ASSERT_NE(other, nullptr);
      ASSERT_EQ(almanac_SetKeyValue(other, "y", 0, __FILE__, __LINE__), SE_SUCCESS);
      ASSERT_EQ(almanac_Write(path.c_str(), config), SE_SUCCESS);
      almanac_Release(config);
    }
  }
}

TEST(AlmanacWrite, ReplacesTheFileWithoutLeavingATemporary) {
  ScratchDir dir;
  const std::string path = dir.file("loader.cfg");
  quenzo_test::write_text(path, "old content");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  almanac_config* config = read_tree(almanac_test::fixture_path());
  ASSERT_EQ(almanac_Write(path.c_str(), config), SE_SUCCESS);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"loader.cfg"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(quenzo_test::read_text(path).find("SaleController"), std::string::npos);
  almanac_Release(config);
}

TEST(AlmanacWrite, ALinkKeepsPointingAtTheReplacedFile) {
  ScratchDir dir;
  const std::string real = dir.file("real.cfg");
  const std::string link = dir.file("link.cfg");
  quenzo_test::write_text(real, "old");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  almanac_config* config = read_tree(almanac_test::fixture_path());
  ASSERT_EQ(almanac_Write(link.c_str(), config), SE_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(quenzo_test::read_text(real).find("SaleController"), std::string::npos);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.cfg", "real.cfg"}));
  almanac_Release(config);
}

TEST(AlmanacWrite, FailuresGiveTheirStatusAndKeepTheOldFile) {
  ScratchDir dir;
  almanac_config* config = read_tree(almanac_test::fixture_path());
  quenzo_test::LogCapture log;
  EXPECT_EQ(almanac_Write(dir.file("missing/dir/x.cfg").c_str(), config), SE_APR_FILEOPEN);

  // A directory in the file's place cannot be replaced: the rename fails,
  // the directory and its content stay and no temporary is left.
  const std::string blocked = dir.file("blocked.cfg");
  std::filesystem::create_directory(blocked);
  quenzo_test::write_text(blocked + "/inside", "keep");
  EXPECT_EQ(almanac_Write(blocked.c_str(), config), SE_APR_FILEWRITE);
  EXPECT_TRUE(log.contains("Failed to write configuration file"));
  EXPECT_EQ(quenzo_test::read_text(blocked + "/inside"), "keep");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"blocked.cfg"});

  EXPECT_EQ(almanac_Write(nullptr, config), SE_BADPARAM);
  EXPECT_EQ(almanac_Write(blocked.c_str(), nullptr), SE_BADPARAM);
  almanac_Release(config);
}

// Values, names and descriptions read back from the written file with the
// bytes they had (carriage returns included, in texts and attributes); a
// tree holding bytes XML cannot carry is not written, and the old file
// stays as it was.
TEST(AlmanacWrite, HostileValuesReadBackByteForByteOrAreNotWritten) {
  struct Case {
    const char* what;
    std::string value;
    bool written;
  };
  const Case cases[] = {
      {"CR LF", "line1\r\nline2", true},
      {"CR alone", "a\rb\r", true},
      {"tab, LF and blanks", " \tx\n y ", true},
      {"markup", "<&>\"'", true},
      {"UTF-8", "caf\xc3\xa9", true},
      {"control byte", "a\x01" "b", false},
      {"Latin-1", "caf\xe9", false},
  };
  ScratchDir dir;
  const std::string path = dir.file("out.cfg");
  quenzo_test::write_text(path, "old");
  quenzo_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    almanac_config* config = almanac_New(&status);
    almanac_group* g = almanac_AddGroup(config, nullptr, "G", c.value.c_str(), &status, __FILE__, __LINE__);
    almanac_key* text = almanac_AddKey(g, "Text", c.value.c_str(), &status, __FILE__, __LINE__);
    almanac_key* list = almanac_AddKey(g, "List", nullptr, &status, __FILE__, __LINE__);
    ASSERT_TRUE(g && text && list);
    almanac_SetKeyValue(text, c.value.c_str(), 0, __FILE__, __LINE__);
    almanac_SetKeyType(list, ALMANAC_TYPE_ARRAY);
    const std::string items = c.value + '\0' + "second" + '\0';
    almanac_SetKeyValue(list, items.data(), static_cast<int>(items.size()), __FILE__, __LINE__);
    log.clear();
    const int written = almanac_Write(path.c_str(), config);
    almanac_Release(config);
    if (!c.written) {
      EXPECT_EQ(written, SE_BADPARAM);
      EXPECT_TRUE(log.contains("ERROR", "holds bytes XML cannot carry")) << log.text();
      EXPECT_EQ(quenzo_test::read_text(path), "old");
      continue;
    }
    ASSERT_EQ(written, SE_SUCCESS);
    almanac_config* back = read_tree(path);
    ASSERT_NE(back, nullptr);
    almanac_group* read = almanac_GetFirstGroup(back);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(almanac_GetGroupDescr(read)), c.value);
    almanac_key* key = almanac_GetKeyByName(read, "Text");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(almanac_GetKeyValue(key)), c.value);
    EXPECT_EQ(std::string(almanac_GetKeyDescr(key)), c.value);
    const char* values[2] = {};
    ASSERT_EQ(almanac_GetKeyValues(almanac_GetKeyByName(read, "List"), 2, values), 2);
    EXPECT_EQ(std::string(values[0]), c.value);
    almanac_Release(back);
    quenzo_test::write_text(path, "old");
  }
}

TEST(AlmanacWrite, UnknownTypeWritesTheKeyWithoutValue) {
  ScratchDir dir;
  const std::string path = dir.file("out.cfg");
  int status = -1;
  almanac_config* config = almanac_New(&status);
  almanac_group* g = almanac_AddGroup(config, nullptr, "G", nullptr, &status, __FILE__, __LINE__);
  almanac_key* k = almanac_AddKey(g, "K", nullptr, &status, __FILE__, __LINE__);
  almanac_SetKeyValue(k, "5", 0, __FILE__, __LINE__);
  almanac_SetKeyType(k, 3);
  quenzo_test::LogCapture log;
  ASSERT_EQ(almanac_Write(path.c_str(), config), SE_SUCCESS);
  EXPECT_TRUE(log.contains("Unknown key type is being ignored during xml write procedure (type: 3 - value: 5)"));
  almanac_config* back = read_tree(path);
  almanac_key* read = almanac_GetKeyByName(almanac_GetFirstGroup(back), "K");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(almanac_GetKeyType(read), 0u);
  EXPECT_EQ(almanac_GetKeyValue(read), nullptr);
  almanac_Release(back);
  almanac_Release(config);
}

#ifdef KITBAG_ALLOC_FAILURES
// One round of a configuration tool: read the file, add a group and a key
// with a value, write the file. Returns the first failing step's status
// (0 when all went) and which step it was.
struct Round {
  int status = 0;
  const char* step = "";
};

Round read_edit_write(const std::string& out) {
  Round r;
  almanac_config* config = almanac_Read(almanac_test::fixture_path().c_str(), &r.status);
  if (!config) return r.step = "read", r;
  almanac_group* group = almanac_AddGroup(config, nullptr, "Added", "a new group", &r.status, __FILE__, __LINE__);
  almanac_key* key = group ? almanac_AddKey(group, "Key", "a new key", &r.status, __FILE__, __LINE__) : nullptr;
  if (!group) {
    r.step = "group";
  } else if (!key) {
    r.step = "key";
  } else if ((r.status = almanac_SetKeyValue(key, "a value", 0, __FILE__, __LINE__)) != SE_SUCCESS) {
    r.step = "value";
  } else if ((r.status = almanac_Write(out.c_str(), config)) != SE_SUCCESS) {
    r.step = "write";
  }
  almanac_Release(config);
  return r;
}

TEST(AlmanacWrite, EveryFailingAllocationOfAnEditRoundGivesItsStepsStatus) {
  ScratchDir dir;
  const std::string out = dir.file("out.cfg");
  const int64_t allocations =
      kitbag::tracked_allocations_of([&] { ASSERT_EQ(read_edit_write(out).status, SE_SUCCESS); });
  ASSERT_GE(allocations, 4);  // names, descriptions, the value, the written text
  for (int64_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    const int64_t before = quenzo_test::tracked_bytes();
    Round r;
    {
      kitbag::FailingAllocation fail(nth);
      r = read_edit_write(out);
    }
    EXPECT_TRUE(r.status == SE_MEMORY || r.status == SE_APR_MEMORY) << r.step << " " << r.status;
    EXPECT_EQ(quenzo_test::tracked_bytes(), before) << r.step;
  }
}
#endif

}  // namespace
