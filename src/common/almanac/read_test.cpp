// Reading configuration files: document order of the walkers, duplicates,
// the top level ending at a non-group element, every value type, and every
// failure with its status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/tracked.h"
#include "test_support.h"

namespace {

using quenzo_test::LogCapture;
using quenzo_test::ScratchDir;

// Owns one tree for the length of a test: it releases the tree at scope end even when an ASSERT
// leaves the test early. A failed read leaves config NULL, which almanac_Release accepts. Copying
// is deleted because two copies would release the same tree twice. The status starts at -1, so a
// later SE_SUCCESS proves that almanac_Read wrote it.
struct Tree {
  almanac_config* config = nullptr;
  int status = -1;
  explicit Tree(const std::string& path) { config = almanac_Read(path.c_str(), &status); }
  ~Tree() { almanac_Release(config); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

// Starts at the given group and follows its next siblings, so the caller passes the first group of
// a level; NULL gives an empty list. The names are copied, since the tree's texts end with the
// tree.
std::vector<std::string> group_names(almanac_group* g) {
  std::vector<std::string> names;
  for (; g != nullptr; g = almanac_GetNextGroup(g)) names.emplace_back(almanac_GetGroupName(g));
  return names;
}

// Unlike group_names, takes the owning group rather than the first node of the list.
std::vector<std::string> key_names(almanac_group* g) {
  std::vector<std::string> names;
  for (almanac_key* k = almanac_GetFirstKey(g); k != nullptr; k = almanac_GetNextKey(k)) {
    names.emplace_back(almanac_GetKeyName(k));
  }
  return names;
}

// Reads up to eight values; the returned count, not a NULL slot, marks the end. The longest list
// compared here has four.
std::vector<std::string> values(almanac_key* key) {
  const char* slots[8] = {};
  const int n = almanac_GetKeyValues(key, 8, slots);
  return std::vector<std::string>(slots, slots + n);
}

// load_top stops at the first root child that is not a group, so a group standing after it enters
// neither the sibling list nor the name table. Both are checked here, as the walkers use the list
// and the lookup by name uses the table.
TEST(AlmanacRead, TopLevelEndsAtFirstNonGroupElement) {
  Tree t(almanac_test::fixture_path());
  ASSERT_NE(t.config, nullptr);
  EXPECT_EQ(t.status, SE_SUCCESS);
  EXPECT_EQ(group_names(almanac_GetFirstGroup(t.config)), (std::vector<std::string>{"SaleController", "Database"}));
  EXPECT_EQ(almanac_CountLevel1Groups(t.config), 2);
  EXPECT_EQ(almanac_GetGroupLevel1ByName(t.config, "NeverRead"), nullptr);
  EXPECT_STREQ(t.config->version, "2.3");
}

// A later sibling replaces the earlier one in the hash table, and link_groups and link_keys then
// drop each node the table no longer returns. Lookup and walk therefore agree on the surviving
// node.
TEST(AlmanacRead, WalkersFollowDocumentOrderAndLaterDuplicateWins) {
  Tree t(almanac_test::fixture_path());
  ASSERT_NE(t.config, nullptr);
  almanac_group* sale = almanac_GetGroupLevel1ByName(t.config, "SaleController");
  ASSERT_NE(sale, nullptr);
  EXPECT_STREQ(almanac_GetGroupDescr(sale), "Sale control");
  // The first POS group (with its Printer) is replaced by the later one,
  // which stands at its own place after Devices.
  EXPECT_EQ(group_names(almanac_GetFirstChildGroup(sale)), (std::vector<std::string>{"Devices", "POS"}));
  EXPECT_EQ(key_names(sale), (std::vector<std::string>{"RoundingModeId", "Empty", "Blank", "Hosts", "Port", "Ratio",
                                                       "Opened", "Untyped", "Nothing"}));
  almanac_group* pos = almanac_GetGroupByName(sale, "POS");
  ASSERT_NE(pos, nullptr);
  EXPECT_STREQ(almanac_GetGroupDescr(pos), "second POS wins");
  // Duplicates are replaced whole, not merged: the child group of the earlier POS does not pass to
  // the later one.
  EXPECT_EQ(almanac_GetFirstChildGroup(pos), nullptr);
  EXPECT_STREQ(almanac_GetKeyValueByName(pos, "syncmode"), "0");
  EXPECT_EQ(almanac_GetGroupByName(pos, "Printer"), nullptr);

  // Description and value both come from the later Port, and the key list above names Port only
  // once.
  almanac_key* port = almanac_GetKeyByName(sale, "Port");
  EXPECT_STREQ(almanac_GetKeyDescr(port), "later");
  EXPECT_STREQ(almanac_GetKeyValue(port), "2000");
}

// The type comes from the name of the key's first child element, and the text is kept as written:
// "0042" keeps its zeros and "Blank" its spaces, while entities are decoded. An empty string
// element gives no value at all, but an empty array item counts as "", hence the fourth entry of
// Hosts.
TEST(AlmanacRead, EveryValueElementGivesItsTypeAndText) {
  Tree t(almanac_test::fixture_path());
  ASSERT_NE(t.config, nullptr);
  almanac_group* sale = almanac_GetGroupLevel1ByName(t.config, "SaleController");
  struct Case {
    almanac_group* group;
    const char* key;
    uint32_t type;
    std::vector<std::string> values;
  } cases[] = {
      {sale, "RoundingModeId", ALMANAC_TYPE_INTEGER, {"0042"}},
      {sale, "Empty", ALMANAC_TYPE_STRING, {}},
      {sale, "Blank", ALMANAC_TYPE_STRING, {"  two  blanks  "}},
      {sale, "Hosts", ALMANAC_TYPE_ARRAY, {"alpha", "beta", "gamma", ""}},
      {sale, "Ratio", ALMANAC_TYPE_REAL, {"0.5"}},
      {sale, "Opened", ALMANAC_TYPE_DATE, {"2024-03-05T14:07:09"}},
      {sale, "Untyped", ALMANAC_TYPE_NONE, {}},
      {sale, "Nothing", ALMANAC_TYPE_NONE, {}},
      {almanac_GetGroupByName(sale, "POS"), "syncmode", ALMANAC_TYPE_BOOLEAN, {"0"}},
      {almanac_GetGroupByName(sale, "Devices"), "First", ALMANAC_TYPE_DATA, {"QUJD"}},
      {almanac_GetGroupLevel1ByName(t.config, "Database"), "Vendor", ALMANAC_TYPE_STRING, {"TM & Co <1>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    almanac_key* key = almanac_GetKeyByName(c.group, c.key);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(almanac_GetKeyType(key), c.type);
    EXPECT_EQ(values(key), c.values);
    // A maximum of 0 with a NULL array asks for the number of values without copying any.
    EXPECT_EQ(almanac_GetKeyValues(key, 0, nullptr), static_cast<int>(c.values.size()));
    // No value reads as NULL, which callers can tell from a stored empty text.
    if (c.values.empty()) {
      EXPECT_EQ(almanac_GetKeyValue(key), nullptr);
    }
  }
}

// Hosts has four values, so a maximum of 2 cuts the list and returns the number copied. With an
// array given, a maximum of 0 copies nothing and returns 0; the full count needs the NULL array.
TEST(AlmanacRead, GetKeyValuesCopiesAtMostMaximum) {
  Tree t(almanac_test::fixture_path());
  almanac_key* hosts = almanac_GetKeyByName(almanac_GetGroupLevel1ByName(t.config, "SaleController"), "Hosts");
  const char* slots[2] = {};
  EXPECT_EQ(almanac_GetKeyValues(hosts, 2, slots), 2);
  EXPECT_STREQ(slots[1], "beta");
  EXPECT_EQ(almanac_GetKeyValues(hosts, 0, slots), 0);
  EXPECT_STREQ(almanac_GetKeyValue(hosts), "alpha");
}

// Lookups can be nested without a check at each step, because a missing group simply makes the
// next call return nothing.
TEST(AlmanacRead, NullArgumentsGiveNothing) {
  EXPECT_EQ(almanac_GetFirstGroup(nullptr), nullptr);
  EXPECT_EQ(almanac_GetNextGroup(nullptr), nullptr);
  EXPECT_EQ(almanac_GetFirstChildGroup(nullptr), nullptr);
  EXPECT_EQ(almanac_GetFirstKey(nullptr), nullptr);
  EXPECT_EQ(almanac_GetNextKey(nullptr), nullptr);
  EXPECT_EQ(almanac_GetKeyByName(nullptr, "x"), nullptr);
  EXPECT_EQ(almanac_GetKeyValue(nullptr), nullptr);
  EXPECT_EQ(almanac_GetKeyValues(nullptr, 1, nullptr), 0);
  EXPECT_EQ(almanac_CountLevel1Groups(nullptr), 0);
  EXPECT_EQ(almanac_GetKeyType(nullptr), 0u);
  almanac_Release(nullptr);
}

// One failing input with the status and a part of the log line it must give. The texts are plain
// pointers, so they must outlive the test run.
struct BadFile {
  const char* name;
  const char* text;  // nullptr: the file does not exist
  int status;
  const char* log;
};

// Found by argument-dependent lookup, so it must stay in BadFile's namespace; without it
// googletest would print the struct's raw bytes.
void PrintTo(const BadFile& file, std::ostream* out) { *out << file.name; }

class AlmanacReadFailure : public ::testing::TestWithParam<BadFile> {};

TEST_P(AlmanacReadFailure, GivesItsStatusAndNoTree) {
  const BadFile& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("bad.cfg");
  if (c.text != nullptr) quenzo_test::write_text(path, c.text);
  LogCapture log;
  // Taken just before the read, so that the comparison at the end shows the failed read released
  // its partly built tree.
  const int64_t before = quenzo_test::tracked_bytes();
  int status = -1;
  almanac_config* config = almanac_Read(path.c_str(), &status);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(status, c.status);
  EXPECT_TRUE(log.contains(c.log)) << c.log;
  EXPECT_EQ(quenzo_test::tracked_bytes(), before);
}

// Depth 2 gives a config holding a group g that holds another g. Each is an only child, so the
// duplicate rule plays no part.
std::string nested(int depth) {
  std::string text = "<config>";
  for (int i = 0; i < depth; ++i) text += "<group name=\"g\">";
  for (int i = 0; i < depth; ++i) text += "</group>";
  return text + "</config>";
}
// Kept at namespace scope because BadFile stores only its c_str(). A depth of 5000 is far beyond
// the parser's limit of 256, so the document is refused before load_group could recurse into it.
const std::string kTooDeep = nested(5000);

// The cases fail at successive stages: opening, parsing, then the check of the root name, which
// WrongRoot reaches because it is well-formed. The names become part of the test names, so they
// must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, AlmanacReadFailure,
    ::testing::Values(BadFile{"Missing", nullptr, SE_APR_FILEOPEN, "Failed to open cofiguration file ["},
                      BadFile{"Empty", "", SE_APR_PARSEERROR, "Parser failure while parsing ["},
                      BadFile{"Malformed", "<config><group name=\"a\"></config>", SE_APR_PARSEERROR,
                              "Parser failure while parsing ["},
                      BadFile{"Binary", "\x01\x02\xff\xfe<", SE_APR_PARSEERROR, "Parser failure while parsing ["},
                      BadFile{"EntityDeclaration",
                              "<!DOCTYPE config [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                              "<config><group name=\"g\"><key name=\"k\"><string>&b;</string></key></group></config>",
                              SE_APR_PARSEERROR, "Parser failure while parsing ["},
                      BadFile{"WrongRoot", "<configuration><group name=\"a\"/></configuration>", SE_BADXML,
                              "Invalid config XML document"},
                      BadFile{"TooDeep", kTooDeep.c_str(), SE_APR_PARSEERROR, "Parser failure while parsing ["}),
    [](const ::testing::TestParamInfo<BadFile>& param) { return std::string(param.param.name); });

// Stands apart from the file cases because the path is refused before a tree is made or anything
// is logged.
TEST(AlmanacRead, NullPathIsRefused) {
  int status = -1;
  EXPECT_EQ(almanac_Read(nullptr, &status), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
}

// A missing name is no failure. The nameless group is dropped with its content, so key "a" is
// never visited, while a nameless key costs only itself and its sibling "b" is still read.
TEST(AlmanacRead, NamelessGroupsAndKeysAreSkippedWithAWarning) {
  ScratchDir dir;
  const std::string path = dir.file("nameless.cfg");
  quenzo_test::write_text(path,
                           "<config><group><key name=\"a\"><string>1</string></key></group>"
                           "<group name=\"g\"><key><string>2</string></key><key name=\"b\"><string>3</string></key>"
                           "</group></config>");
  LogCapture log;
  Tree t(path);
  ASSERT_NE(t.config, nullptr);
  EXPECT_EQ(group_names(almanac_GetFirstGroup(t.config)), std::vector<std::string>{"g"});
  EXPECT_EQ(key_names(almanac_GetFirstGroup(t.config)), std::vector<std::string>{"b"});
  EXPECT_TRUE(log.contains("without a name"));
}

// Having no groups is a success, so callers must tell an empty tree from a NULL one. An absent
// version attribute stays NULL rather than becoming an empty text.
TEST(AlmanacRead, ARootWithoutGroupsGivesAnEmptyTree) {
  ScratchDir dir;
  const std::string path = dir.file("empty.cfg");
  quenzo_test::write_text(path, "<config/>");
  Tree t(path);
  ASSERT_NE(t.config, nullptr);
  EXPECT_EQ(almanac_GetFirstGroup(t.config), nullptr);
  EXPECT_EQ(t.config->version, nullptr);
}

}  // namespace
