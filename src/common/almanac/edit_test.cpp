// Editing the tree: the name rule (6004), conflicts (6005), appending at the
// end of the lists, renames, descriptions, values by type, deletions, and
// the release of every text an editing call allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "kitbag/sys_err.h"
#include "support/tracked.h"
#include "test_support.h"

namespace {

// Each test runs on a tree holding one top-level group, SaleController, and ends with a leak
// check: the tracked byte count after the release must equal the count from before the tree was
// made. Every edit in a test is thereby also a test of text ownership, whether the text was
// replaced, cleared or left on a deleted node.
class AlmanacEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before almanac_New, so that anything the tree itself allocates is part of the
    // balance.
    before_ = quenzo_test::tracked_bytes();
    int status = -1;
    config_ = almanac_New(&status);
    ASSERT_NE(config_, nullptr);
    ASSERT_EQ(status, SE_SUCCESS);
    sale_ = add_group(nullptr, "SaleController");
    ASSERT_NE(sale_, nullptr);
  }
  void TearDown() override {
    // The release comes first because the pool's cleanups are what hand the remaining texts back.
    // A test that makes a second tree has to release it itself, or the comparison below fails.
    almanac_Release(config_);
    // Every text set through the editing calls went with the tree.
    EXPECT_EQ(quenzo_test::tracked_bytes(), before_);
  }

  // Passes no description and takes the tree from the fixture; config_ matters only when parent is
  // null.
  almanac_group* add_group(almanac_group* parent, const char* name, int* status = nullptr) {
    return almanac_AddGroup(config_, parent, name, nullptr, status, __FILE__, __LINE__);
  }
  almanac_key* add_key(almanac_group* group, const char* name, int* status = nullptr) {
    return almanac_AddKey(group, name, nullptr, status, __FILE__, __LINE__);
  }
  // Copies the texts into strings, so the result stays valid after a later call replaces the
  // values. It sees at most eight values, so a longer array would be cut short.
  static std::vector<std::string> values(almanac_key* key) {
    const char* slots[8] = {};
    const int n = almanac_GetKeyValues(key, 8, slots);
    return std::vector<std::string>(slots, slots + n);
  }

  int64_t before_ = 0;
  almanac_config* config_ = nullptr;
  almanac_group* sale_ = nullptr;
};

TEST_F(AlmanacEdit, NewTreeIsEmpty) {
  // The starting -1 is a value distinct from success, so a call that forgot to write the status
  // would be noticed.
  int status = -1;
  almanac_config* fresh = almanac_New(&status);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(almanac_GetFirstGroup(fresh), nullptr);
  EXPECT_EQ(almanac_CountLevel1Groups(fresh), 0);
  EXPECT_EQ(fresh->version, nullptr);
  almanac_Release(fresh);
}

TEST_F(AlmanacEdit, NameRuleAndConflictsGiveTheirCodes) {
  // The first five names lack a character from '!' to '~'. SaleController clashes with the group
  // from SetUp, and " x " is accepted because of its single letter.
  struct Case {
    const char* name;
    int status;
  } cases[] = {{nullptr, SE_CFGBADNAME},          {"", SE_CFGBADNAME},  {"   ", SE_CFGBADNAME},
               {"\t\n", SE_CFGBADNAME},           {"\x7f", SE_CFGBADNAME}, {"SaleController", SE_CFGCONFLICT},
               {" x ", SE_SUCCESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    int status = -1;
    almanac_group* g = add_group(nullptr, c.name, &status);
    EXPECT_EQ(status, c.status);
    // A node is returned exactly when the status is success, so callers may test either one.
    EXPECT_EQ(g != nullptr, c.status == SE_SUCCESS);
  }
  // SaleController and " x " are the two; none of the refused names left a group behind.
  EXPECT_EQ(almanac_CountLevel1Groups(config_), 2);

  add_key(sale_, "Port");
  int status = -1;
  EXPECT_EQ(add_key(sale_, "Port", &status), nullptr);
  EXPECT_EQ(status, SE_CFGCONFLICT);
  EXPECT_EQ(add_key(sale_, " ", &status), nullptr);
  EXPECT_EQ(status, SE_CFGBADNAME);
  // The name is valid here, so the error can come only from the null group.
  EXPECT_EQ(add_key(nullptr, "x", &status), nullptr);
  EXPECT_EQ(status, SE_BADPTR);
  // Null is wrong for config only because parent is null too; with a parent the tree would come
  // from there.
  EXPECT_EQ(almanac_AddGroup(nullptr, nullptr, "x", nullptr, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPTR);
}

TEST_F(AlmanacEdit, AddedNodesComeLastAndStartEmpty) {
  almanac_group* db = add_group(nullptr, "Database");
  almanac_group* a = add_group(sale_, "A");
  almanac_group* b = add_group(sale_, "B");
  // Database was added after SaleController, so it follows it in the top-level list, while A and B
  // form a separate list under sale_.
  EXPECT_EQ(almanac_GetNextGroup(sale_), db);
  EXPECT_EQ(almanac_GetFirstChildGroup(sale_), a);
  EXPECT_EQ(almanac_GetNextGroup(a), b);
  EXPECT_EQ(almanac_GetGroupByName(sale_, "B"), b);
  EXPECT_EQ(b->parent, sale_);
  // A child group's name does not clash with a top-level one.
  EXPECT_NE(add_group(sale_, "Database"), nullptr);

  int status = -1;
  almanac_key* k1 = almanac_AddKey(sale_, "K1", "first", &status, __FILE__, __LINE__);
  ASSERT_EQ(status, SE_SUCCESS);
  almanac_key* k2 = add_key(sale_, "K2");
  EXPECT_EQ(almanac_GetFirstKey(sale_), k1);
  EXPECT_EQ(almanac_GetNextKey(k1), k2);
  EXPECT_EQ(almanac_GetKeyType(k1), static_cast<uint32_t>(ALMANAC_TYPE_STRING));
  EXPECT_STREQ(almanac_GetKeyDescr(k1), "first");
  // A null array asks for the stored count, which is 0 because a new key has no values array yet.
  EXPECT_EQ(almanac_GetKeyValues(k1, 0, nullptr), 0);
  EXPECT_EQ(almanac_GetKeyValue(k1), nullptr);
}

TEST_F(AlmanacEdit, RenamesMoveTheNodeInItsTable) {
  almanac_key* port = add_key(sale_, "Port");
  add_key(sale_, "Host");
  // The next three calls fail and the fourth names the current name, so the key must still be
  // called Port at the end of them.
  EXPECT_EQ(almanac_SetKeyName(port, "Host", __FILE__, __LINE__), SE_CFGCONFLICT);
  EXPECT_EQ(almanac_SetKeyName(port, "  ", __FILE__, __LINE__), SE_CFGBADNAME);
  EXPECT_EQ(almanac_SetKeyName(port, nullptr, __FILE__, __LINE__), SE_CFGBADNAME);
  // Port is in the table already, but as this key's own entry, so it counts as success and not as
  // a conflict.
  EXPECT_EQ(almanac_SetKeyName(port, "Port", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_STREQ(almanac_GetKeyName(port), "Port");

  // Texts that a natural comparison calls equal are still different names.
  EXPECT_EQ(almanac_SetKeyName(port, "Po rt", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_STREQ(almanac_GetKeyName(port), "Po rt");
  // Checks that the old entry left the table. The table holds a pointer to the released name, so a
  // stale entry would be more than a wrong lookup result.
  EXPECT_EQ(almanac_GetKeyByName(sale_, "Port"), nullptr);
  EXPECT_EQ(almanac_GetKeyByName(sale_, "Po rt"), port);
  EXPECT_EQ(almanac_SetKeyName(port, "Port2", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(almanac_GetKeyByName(sale_, "Po rt"), nullptr);
  EXPECT_EQ(almanac_GetFirstKey(sale_), port);  // its place in the list is kept

  almanac_group* db = add_group(nullptr, "Database");
  // A refused rename must leave Database in place, which the following rename to Db depends on.
  EXPECT_EQ(almanac_SetGroupName(db, "SaleController", __FILE__, __LINE__), SE_CFGCONFLICT);
  EXPECT_EQ(almanac_SetGroupName(db, "Db", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(almanac_GetGroupLevel1ByName(config_, "Db"), db);
  EXPECT_EQ(almanac_GetGroupLevel1ByName(config_, "Database"), nullptr);
  EXPECT_EQ(almanac_SetGroupName(nullptr, "x", __FILE__, __LINE__), SE_BADPTR);
  EXPECT_EQ(almanac_SetKeyName(nullptr, "x", __FILE__, __LINE__), SE_BADPTR);
}

TEST_F(AlmanacEdit, DescriptionsAreSetAndCleared) {
  almanac_key* key = add_key(sale_, "Port");
  EXPECT_EQ(almanac_SetKeyDescr(key, "tcp port", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_STREQ(almanac_GetKeyDescr(key), "tcp port");
  // The two texts differ by one space. Descriptions are compared byte by byte, so the old one is
  // replaced.
  EXPECT_EQ(almanac_SetKeyDescr(key, "tcp  port", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_STREQ(almanac_GetKeyDescr(key), "tcp  port");
  // Null clears the description and releases the tracked text at once; the getter then returns
  // null rather than an empty string.
  EXPECT_EQ(almanac_SetKeyDescr(key, nullptr, __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(almanac_GetKeyDescr(key), nullptr);
  EXPECT_EQ(almanac_SetGroupDescr(sale_, "sales", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_STREQ(almanac_GetGroupDescr(sale_), "sales");
  EXPECT_EQ(almanac_SetGroupDescr(nullptr, "x", __FILE__, __LINE__), SE_BADPTR);
  EXPECT_EQ(almanac_SetKeyDescr(nullptr, "x", __FILE__, __LINE__), SE_BADPTR);
}

TEST_F(AlmanacEdit, SetKeyValueFollowsTheKeyType) {
  almanac_key* key = add_key(sale_, "Hosts");
  // Three one-letter texts start at offsets 0, 2 and 4. For an array, lengths 3 and 4 both admit
  // the first two starts, and length 6 admits all three.
  const char buffer[] = {'a', '\0', 'b', '\0', 'c', '\0'};
  struct Case {
    uint32_t type;
    int length;
    std::vector<std::string> expected;
  } cases[] = {
      {ALMANAC_TYPE_ARRAY, 4, {"a", "b"}},
      {ALMANAC_TYPE_ARRAY, 3, {"a", "b"}},
      {ALMANAC_TYPE_ARRAY, 6, {"a", "b", "c"}},
      {ALMANAC_TYPE_ARRAY, 0, {}},
      {ALMANAC_TYPE_STRING, 6, {"a"}},
      {ALMANAC_TYPE_BOOLEAN, 0, {"a"}},
      {ALMANAC_TYPE_NONE, 6, {}},
      {ALMANAC_TYPE_STRING | ALMANAC_TYPE_DATA, 6, {}},
  };
  // The cases share one key, so each call must also drop the values of the one before. That is how
  // the NONE case, coming after "a" was stored, shows that an unsupported type leaves the key
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " length " << c.length);
    EXPECT_EQ(almanac_SetKeyType(key, c.type), key);
    // The same buffer serves single-value types, which stop at the first NUL and ignore the
    // length: STRING with 6 and BOOLEAN with 0 both store "a".
    EXPECT_EQ(almanac_SetKeyValue(key, buffer, c.length, __FILE__, __LINE__), SE_SUCCESS);
    EXPECT_EQ(values(key), c.expected);
    EXPECT_EQ(almanac_GetKeyValues(key, 0, nullptr), static_cast<int>(c.expected.size()));
  }
  almanac_SetKeyType(key, ALMANAC_TYPE_STRING);
  // A null text is a valid way to clear the values and is not reported as an error.
  EXPECT_EQ(almanac_SetKeyValue(key, nullptr, 0, __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(almanac_GetKeyValue(key), nullptr);
  EXPECT_EQ(almanac_SetKeyValue(nullptr, "x", 1, __FILE__, __LINE__), SE_BADPTR);
  // Changing the type keeps the values.
  almanac_SetKeyValue(key, "v", 0, __FILE__, __LINE__);
  almanac_SetKeyType(key, ALMANAC_TYPE_INTEGER);
  EXPECT_STREQ(almanac_GetKeyValue(key), "v");
}

// The tree is built so that deletions hit a middle key, a first child with a subgroup and keys
// below it, and finally a whole top-level group.
TEST_F(AlmanacEdit, DeleteTakesNodesOutOfTablesAndLists) {
  almanac_group* pos = add_group(sale_, "POS");
  almanac_group* printer = add_group(pos, "Printer");
  add_key(printer, "Model");
  add_key(pos, "syncmode");
  almanac_group* devices = add_group(sale_, "Devices");
  almanac_key* a = add_key(sale_, "A");
  almanac_key* b = add_key(sale_, "B");
  almanac_key* c = add_key(sale_, "C");

  // B stands between A and C, so the link from A has to be moved on to C.
  EXPECT_EQ(almanac_DeleteKey(b), SE_SUCCESS);
  EXPECT_EQ(almanac_GetNextKey(a), c);
  EXPECT_EQ(almanac_GetKeyByName(sale_, "B"), nullptr);
  EXPECT_NE(add_key(sale_, "B"), nullptr);  // the name is free again

  EXPECT_EQ(almanac_DeleteGroup(pos), SE_SUCCESS);
  // POS was the first child, so the parent's head pointer itself must now lead to Devices.
  EXPECT_EQ(almanac_GetFirstChildGroup(sale_), devices);
  EXPECT_EQ(almanac_GetGroupByName(sale_, "POS"), nullptr);
  // Reading pos after its deletion is allowed because the node stays allocated until the tree is
  // released.
  EXPECT_EQ(almanac_GetFirstKey(pos), nullptr);
  EXPECT_EQ(almanac_GetFirstChildGroup(pos), nullptr);

  // sale_ still holds Devices and several keys, so this also covers deleting a group that is not
  // empty. TearDown needs only config_.
  EXPECT_EQ(almanac_DeleteGroup(sale_), SE_SUCCESS);
  EXPECT_EQ(almanac_GetFirstGroup(config_), nullptr);
  EXPECT_EQ(almanac_CountLevel1Groups(config_), 0);
  EXPECT_EQ(almanac_DeleteGroup(nullptr), SE_BADPTR);
  EXPECT_EQ(almanac_DeleteKey(nullptr), SE_BADPTR);
}

// Covers the mix of two kinds of text in one tree: those from the document, which the pool owns,
// and those from editing calls, which are tracked. Releasing one as the other would break the byte
// balance or the allocator.
TEST_F(AlmanacEdit, EditsOfATreeReadFromAFileAreReleasedWithIt) {
  int status = -1;
  almanac_config* read = almanac_Read(almanac_test::fixture_path().c_str(), &status);
  ASSERT_NE(read, nullptr);
  almanac_group* sale = almanac_GetGroupLevel1ByName(read, "SaleController");
  almanac_key* hosts = almanac_GetKeyByName(sale, "Hosts");
  // As an array this gives two values, since the texts start at 0 and 2, both below 3. The next
  // call then has to release tracked values, whereas this one replaces what came from the file.
  EXPECT_EQ(almanac_SetKeyValue(hosts, "x\0y", 3, __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(almanac_SetKeyValue(hosts, "z", 1, __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(values(hosts), std::vector<std::string>{"z"});
  // The first rename drops a name owned by the pool, the second releases the tracked copy made by
  // the first.
  EXPECT_EQ(almanac_SetKeyName(hosts, "Servers", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(almanac_SetKeyName(hosts, "Hosts2", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_EQ(almanac_SetGroupDescr(sale, "edited", __FILE__, __LINE__), SE_SUCCESS);
  EXPECT_GT(quenzo_test::tracked_bytes(), before_);
  // Must come before TearDown, whose byte comparison also covers the texts set in this second
  // tree.
  almanac_Release(read);
}

}  // namespace
