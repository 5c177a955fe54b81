// Path lookups (the separators, runs of them, a key name alone, group paths
// of several levels), the one rule for typed values, and reading the file
// named by LOADERCFG.
#include "almanac/cfgeasy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

// RoundingModeId stands in two groups with different values, 2 and 5, so a lookup that lost its
// group would return the wrong number. NoValue exists but holds no text, Hosts holds two values,
// and Model lies three groups deep.
constexpr const char* kConfig =
    "<config>"
    "<group name=\"SaleController\">"
    "  <key name=\"RoundingModeId\"><integer>2</integer></key>"
    "  <key name=\"NoValue\"><string/></key>"
    "  <key name=\"Hosts\"><array><string>a</string><string>b</string></array></key>"
    "  <group name=\"POS\"><group name=\"Printer\"><key name=\"Model\"><string>TM</string></key></group></group>"
    "</group>"
    "<group name=\"Other\"><key name=\"RoundingModeId\"><integer>5</integer></key></group>"
    "</config>";

// Each test parses its own copy of the tree from a scratch file, so a test may overwrite path_
// without touching another one. The tree in config_ is already in memory by then and stays usable
// until TearDown releases it. TearDown also runs when the assertion in SetUp fails, and config_ is
// then null.
class CfgEasy : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("loader.cfg");
    quenzo_test::write_text(path_, kConfig);
    int status = -1;
    config_ = almanac_Read(path_.c_str(), &status);
    ASSERT_NE(config_, nullptr);
  }
  void TearDown() override { almanac_Release(config_); }

  quenzo_test::ScratchDir dir_;
  std::string path_;
  almanac_config* config_ = nullptr;
};

// The key found step by step through the tree calls is the reference, and each spelling must give
// that same pointer. The path is cut at its last separator: ".|SaleController/.RoundingModeId"
// leaves the group path ".|SaleController/", whose empty parts are dropped, and the name
// "RoundingModeId".
TEST_F(CfgEasy, KeyPathSpellingsFindTheSameKey) {
  almanac_key* key = almanac_GetKeyByName(almanac_GetGroupLevel1ByName(config_, "SaleController"), "RoundingModeId");
  ASSERT_NE(key, nullptr);
  for (const char* path : {"SaleController.RoundingModeId", "SaleController/RoundingModeId",
                           "SaleController..RoundingModeId", "SaleController|RoundingModeId",
                           "SaleController\\RoundingModeId", "/SaleController.RoundingModeId",
                           ".|SaleController/.RoundingModeId"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cfgeasy_GetKey(config_, path), key);
    EXPECT_STREQ(cfgeasy_GetKeyValue(config_, path, "dflt"), "2");
  }
}

// A key needs a group before its last separator: "RoundingModeId" has no separator, and
// ".RoundingModeId" has its only one at position 0. ".." passes that check but leaves "." as the
// group path, which has no parts. "SaleController." ends in an empty key name, and
// "SaleController.POS" names a group, not a key.
TEST_F(CfgEasy, KeyPathsThatFindNothing) {
  for (const char* path : {"RoundingModeId", "", ".RoundingModeId", "SaleController.", "SaleController.Missing",
                           "Missing.RoundingModeId", "SaleController.POS", "..", "."}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cfgeasy_GetKey(config_, path), nullptr);
    EXPECT_STREQ(cfgeasy_GetKeyValue(config_, path, "dflt"), "dflt");
  }
  EXPECT_EQ(cfgeasy_GetKey(config_, nullptr), nullptr);
  EXPECT_EQ(cfgeasy_GetKey(nullptr, "SaleController.RoundingModeId"), nullptr);
  EXPECT_EQ(cfgeasy_GetKeyValue(nullptr, "a.b", nullptr), nullptr);
}

TEST_F(CfgEasy, GroupPathsWalkEveryLevel) {
  almanac_group* printer = cfgeasy_GetGroup(config_, "SaleController.POS.Printer");
  ASSERT_NE(printer, nullptr);
  EXPECT_STREQ(almanac_GetGroupName(printer), "Printer");
  // A separator at the end is harmless in a group path, whereas in a key path it leaves the key
  // name empty.
  EXPECT_EQ(cfgeasy_GetGroup(config_, "/SaleController//POS/Printer/"), printer);
  EXPECT_STREQ(cfgeasy_GetKeyValue(config_, "SaleController.POS.Printer.Model", nullptr), "TM");
  // The first part is looked up among the top-level groups only and each later part directly below
  // the group before it, so neither "POS" alone nor "SaleController.Printer" skips a level.
  for (const char* path : {"SaleController.RoundingModeId", "POS", "SaleController.Printer", "", "./|\\", "Other.X"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cfgeasy_GetGroup(config_, path), nullptr);
  }
  EXPECT_EQ(cfgeasy_GetGroup(config_, nullptr), nullptr);
}

TEST_F(CfgEasy, ValueFallsBackToTheDefaultAndTakesTheFirstValue) {
  // A key that is present without a value is treated like a missing one: the caller's default
  // comes back, even when that is null.
  EXPECT_STREQ(cfgeasy_GetKeyValue(config_, "SaleController.NoValue", "dflt"), "dflt");
  EXPECT_EQ(cfgeasy_GetKeyValue(config_, "SaleController.NoValue", nullptr), nullptr);
  EXPECT_STREQ(cfgeasy_GetKeyValue(config_, "SaleController.Hosts", "dflt"), "a");
  EXPECT_STREQ(cfgeasy_GetKeyValue(config_, "Other.RoundingModeId", "dflt"), "5");
}

// Every text goes through all three rules, so each row also shows what the other two make of a
// text meant for one of them.
TEST(CfgEasyRule, BooleansNumbersAndEnumerations) {
  struct Case {
    const char* text;
    int truth;
    int64_t number;
    int position;  // among "ignore", "abort", "restart"; -1 none
  };
  const Case cases[] = {
      {"true", 1, 0, -1},
      {"TRUE", 1, 0, -1},
      {" True\n", 1, 0, -1},
      {"yes", 0, 0, -1},
      {"1", 0, 1, -1},
      {"truest", 0, 0, -1},
      {"", 0, 0, -1},
      {"42", 0, 42, -1},
      {" -7 ", 0, -7, -1},
      {"010", 0, 10, -1},  // decimal: a leading zero is not octal
      {"0x1F", 0, 0, -1},
      {"12abc", 0, 12, -1},
      {"99999999999999999999", 0, INT64_MAX, -1},
      {"abort", 0, 0, 1},
      {"\tRESTART ", 0, 0, 2},
      {"aborted", 0, 0, -1},
  };
  const char* const names[] = {"ignore", "abort", "restart"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cfgeasy_IsTrue(c.text), c.truth);
    // The fallback 100 is for a null text only. A text without leading digits converts to 0, as
    // "yes" does, and "12abc" gives the 12 before the first letter.
    EXPECT_EQ(cfgeasy_ToNumber(c.text, 100), c.number);
    // The result is the index in names: "\tRESTART " is trimmed, matched without regard to case
    // and gives 2. "aborted" matches nothing because the lengths must agree.
    EXPECT_EQ(cfgeasy_ToEnum(c.text, names, 3, -1), c.position);
  }
  EXPECT_EQ(cfgeasy_IsTrue(nullptr), 0);
  EXPECT_EQ(cfgeasy_ToNumber(nullptr, 100), 100);
  EXPECT_EQ(cfgeasy_ToEnum(nullptr, names, 3, 7), 7);
  EXPECT_EQ(cfgeasy_ToEnum("abort", nullptr, 3, 7), 7);
}

TEST_F(CfgEasy, TypedGettersFallBackOnlyForAMissingValue) {
  const char* const names[] = {"zero", "one", "two"};
  EXPECT_EQ(cfgeasy_GetKeyNumber(config_, "SaleController.RoundingModeId", 9), 2);
  EXPECT_EQ(cfgeasy_GetKeyNumber(config_, "SaleController.NoValue", 9), 9);
  EXPECT_EQ(cfgeasy_GetKeyNumber(config_, "SaleController.Missing", 9), 9);
  EXPECT_EQ(cfgeasy_GetKeyBool(config_, "SaleController.Missing", 1), 1);
  EXPECT_EQ(cfgeasy_GetKeyBool(config_, "SaleController.RoundingModeId", 1), 0);  // present, not "true"
  // "TM" is present but matches none of the names, so an enumeration takes the fallback here too,
  // unlike a boolean, which turns any other present text into 0.
  EXPECT_EQ(cfgeasy_GetKeyEnum(config_, "SaleController.POS.Printer.Model", names, 3, 1), 1);
  EXPECT_EQ(cfgeasy_GetKeyEnum(config_, "SaleController.Missing", names, 3, 2), 2);
}

// The tree was read in SetUp, before these variables were set, so the override has to be looked up
// when the value is asked for.
TEST_F(CfgEasy, ValueSeesTheOverride) {
  setenv("BUNDLEDIR", (dir_.path() + "/").c_str(), 1);
  setenv("LOADERCFG", path_.c_str(), 1);
  setenv("CFGOVERRIDE", "yes", 1);
  // The last component of the scratch path serves as the bundle name: for a path ending in "/abc"
  // the variable set below is "abc_loader_SaleController_POS_Printer_Model", where "loader" is the
  // file name without its extension.
  const std::string bundle = dir_.path().substr(dir_.path().rfind('/') + 1);
  setenv((bundle + "_loader_SaleController_POS_Printer_Model").c_str(), "XP", 1);
  EXPECT_STREQ(cfgeasy_GetKeyValue(config_, "SaleController.POS.Printer.Model", nullptr), "XP");
}

TEST_F(CfgEasy, ReadTakesTheFileOfLoadercfg) {
  setenv("LOADERCFG", path_.c_str(), 1);
  int status = -1;
  // This is a second tree, independent of config_, so the test has to release it itself.
  almanac_config* config = cfgeasy_Read(&status);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(status, SE_SUCCESS);
  EXPECT_STREQ(cfgeasy_GetKeyValue(config, "SaleController.RoundingModeId", nullptr), "2");
  almanac_Release(config);
}

TEST_F(CfgEasy, ReadFailuresGiveTheirStatus) {
  quenzo_test::LogCapture log;
  unsetenv("LOADERCFG");
  int status = -1;
  EXPECT_EQ(cfgeasy_Read(&status), nullptr);
  EXPECT_EQ(status, SE_APR_ENVGET);
  EXPECT_TRUE(log.contains("Error getting configuration file name from environment variable. rc: "));

  setenv("LOADERCFG", dir_.file("absent.cfg").c_str(), 1);
  EXPECT_EQ(cfgeasy_Read(&status), nullptr);
  EXPECT_EQ(status, SE_APR_FILEOPEN);

  // Both elements are left open, so the file can be opened but not parsed, which separates this
  // status from that of the absent file.
  quenzo_test::write_text(path_, "<config><group name=\"x\">");
  setenv("LOADERCFG", path_.c_str(), 1);
  EXPECT_EQ(cfgeasy_Read(&status), nullptr);
  EXPECT_EQ(status, SE_APR_PARSEERROR);
}

// The bundle read for a component that words its own lines: the file's
// name handed out, the statuses of cfgeasy_Read, no line for a missing
// LOADERCFG.
TEST_F(CfgEasy, ReadBundleHandsOutTheFileNameAndLeavesTheWordsToTheCaller) {
  struct Case {
    const char* label;
    std::optional<std::string> loadercfg;  // nothing: unset
    int status;
  };
  const Case cases[] = {
      {"unset", std::nullopt, SE_APR_ENVGET},
      {"absent file", dir_.file("absent.cfg"), SE_APR_FILEOPEN},
      {"the file", path_, SE_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    quenzo_test::LogCapture log;
    if (c.loadercfg)
      setenv("LOADERCFG", c.loadercfg->c_str(), 1);
    else
      unsetenv("LOADERCFG");
    // A start value other than null shows that the call sets the name even when it fails for want
    // of LOADERCFG.
    const char* file = "unchanged";
    int status = -1;
    almanac_config* config = cfgeasy_ReadBundle(&file, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(config != nullptr, c.status == SE_SUCCESS);
    if (c.loadercfg) {
      ASSERT_NE(file, nullptr);
      // The pointer comes straight from getenv, so it is compared as text here, before the next
      // case changes the variable.
      EXPECT_EQ(std::string(file), *c.loadercfg);
      EXPECT_STREQ(cfgeasy_BundleFile(), c.loadercfg->c_str());
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(cfgeasy_BundleFile(), nullptr);
      EXPECT_FALSE(log.contains("environment variable"));
    }
    if (config) {
      EXPECT_STREQ(cfgeasy_GetKeyValue(config, "SaleController.RoundingModeId", nullptr), "2");
    }
    almanac_Release(config);
  }
}

}  // namespace
