// The environment override: the variable's name from BUNDLEDIR, LOADERCFG,
// the groups and the key; when it is active; what it replaces; and that
// writing keeps the stored values. Each test case runs in its own process,
// so the tests set the environment freely.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "kitbag/sys_err.h"
#include "support/scratch_dir.h"
#include "test_support.h"

namespace {

class AlmanacOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    config_ = almanac_Read(almanac_test::fixture_path().c_str(), &status);
    ASSERT_NE(config_, nullptr);
    sale_ = almanac_GetGroupLevel1ByName(config_, "SaleController");
    rounding_ = almanac_GetKeyByName(sale_, "RoundingModeId");
    setenv("BUNDLEDIR", "/opt/app/bundles/tabulon/", 1);
    setenv("LOADERCFG", "/opt/app/bundles/tabulon/loader.cfg", 1);
    setenv("CFGOVERRIDE", "YES", 1);
  }
  void TearDown() override { almanac_Release(config_); }

  almanac_config* config_ = nullptr;
  almanac_group* sale_ = nullptr;
  almanac_key* rounding_ = nullptr;
};

TEST_F(AlmanacOverride, ThePartsExampleReplacesTheValue) {
  setenv("tabulon_loader_SaleController_RoundingModeId", "7", 1);
  EXPECT_STREQ(almanac_GetKeyValue(rounding_), "7");
  EXPECT_STREQ(almanac_GetKeyValueByName(sale_, "RoundingModeId"), "7");
  EXPECT_EQ(almanac_IsKeyOverridden(rounding_), 1);
  unsetenv("CFGOVERRIDE");
  EXPECT_STREQ(almanac_GetKeyValue(rounding_), "0042");
  EXPECT_EQ(almanac_IsKeyOverridden(rounding_), 0);
}

TEST_F(AlmanacOverride, EveryConditionMustHold) {
  setenv("tabulon_loader_SaleController_RoundingModeId", "7", 1);
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset
    bool active;
  } cases[] = {
      {"CFGOVERRIDE", "yes", true},     {"CFGOVERRIDE", "Yes", true},    {"CFGOVERRIDE", "no", false},
      {"CFGOVERRIDE", "1", false},      {"CFGOVERRIDE", nullptr, false}, {"BUNDLEDIR", nullptr, false},
      {"LOADERCFG", nullptr, false},    {"LOADERCFG", ".cfg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variable << "=" << (c.value ? c.value : "(unset)"));
    setenv("BUNDLEDIR", "/opt/app/bundles/tabulon/", 1);
    setenv("LOADERCFG", "/opt/app/bundles/tabulon/loader.cfg", 1);
    setenv("CFGOVERRIDE", "YES", 1);
    if (c.value != nullptr) {
      setenv(c.variable, c.value, 1);
    } else {
      unsetenv(c.variable);
    }
    EXPECT_STREQ(almanac_GetKeyValue(rounding_), c.active ? "7" : "0042");
  }
}

TEST_F(AlmanacOverride, NameCoversNestedGroupsAndOtherFiles) {
  almanac_key* syncmode = almanac_GetKeyByName(almanac_GetGroupByName(sale_, "POS"), "syncmode");
  setenv("tabulon_loader_SaleController_POS_syncmode", "1", 1);
  EXPECT_STREQ(almanac_GetKeyValue(syncmode), "1");

  // Trailing slashes of BUNDLEDIR are dropped for its last name; the file
  // part keeps its sub-directory below BUNDLEDIR.
  setenv("BUNDLEDIR", "/opt/app/bundles/tabulon//", 1);
  setenv("LOADERCFG", "/opt/app/bundles/tabulon//conf/site.xml", 1);
  setenv("tabulon_conf/site_SaleController_RoundingModeId", "9", 1);
  EXPECT_STREQ(almanac_GetKeyValue(rounding_), "9");

  // A file outside the bundle directory contributes its file name.
  setenv("LOADERCFG", "/etc/quenzo/store.cfg", 1);
  setenv("tabulon_store_SaleController_RoundingModeId", "11", 1);
  EXPECT_STREQ(almanac_GetKeyValue(rounding_), "11");
}

TEST_F(AlmanacOverride, AnArrayKeyReadsAsTheOneOverrideText) {
  almanac_key* hosts = almanac_GetKeyByName(sale_, "Hosts");
  setenv("tabulon_loader_SaleController_Hosts", "delta", 1);
  const char* slots[4] = {};
  EXPECT_EQ(almanac_GetKeyValues(hosts, 4, slots), 1);
  EXPECT_STREQ(slots[0], "delta");
  EXPECT_EQ(almanac_GetKeyValues(hosts, 0, nullptr), 4);  // stored values are untouched
  // A changed variable is seen at the next read; the same text is reused.
  setenv("tabulon_loader_SaleController_Hosts", "epsilon", 1);
  EXPECT_STREQ(almanac_GetKeyValue(hosts), "epsilon");
  EXPECT_EQ(almanac_GetKeyValue(hosts), almanac_GetKeyValue(hosts));
  // An overridden key without stored values reads the override too.
  almanac_key* empty = almanac_GetKeyByName(sale_, "Empty");
  setenv("tabulon_loader_SaleController_Empty", "", 1);
  EXPECT_STREQ(almanac_GetKeyValue(empty), "");
}

TEST_F(AlmanacOverride, WritingKeepsTheStoredValues) {
  setenv("tabulon_loader_SaleController_RoundingModeId", "7", 1);
  setenv("tabulon_loader_SaleController_Hosts", "delta", 1);
  quenzo_test::ScratchDir dir;
  const std::string path = dir.file("loader.cfg");
  ASSERT_EQ(almanac_Write(path.c_str(), config_), SE_SUCCESS);
  unsetenv("CFGOVERRIDE");
  int status = -1;
  almanac_config* back = almanac_Read(path.c_str(), &status);
  ASSERT_NE(back, nullptr);
  almanac_group* sale = almanac_GetGroupLevel1ByName(back, "SaleController");
  EXPECT_STREQ(almanac_GetKeyValueByName(sale, "RoundingModeId"), "0042");
  const char* slots[5] = {};
  EXPECT_EQ(almanac_GetKeyValues(almanac_GetKeyByName(sale, "Hosts"), 5, slots), 4);
  EXPECT_STREQ(slots[2], "gamma");
  EXPECT_STREQ(slots[3], "");
  almanac_Release(back);
}

}  // namespace
