// The component record's configuration: the SaleController keys with their
// defaults, the service names (the first rule that applies), the start
// handshake texts and the failures of reading the configuration.
#include <apr_general.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/config_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "tabulon.h"

namespace {

using quenzo_test::Group;
using quenzo_test::Key;

// Each test runs on its own fixture object, so the scratch folder, the log capture and the context
// start anew. The process environment does not, which is why SetUp and the tests reset the
// variables they depend on.
class TabulonConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    for (const char* name : {"INSTNUMBER", "SALECTRL_EMBEDDED_ID", "LOADERCFG"}) unsetenv(name);
    // The default purge folder is expected below this directory, as scratch_.path() +
    // "/purged_data".
    setenv("WARDENDATADIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override {
    // The pool has to go before apr_terminate, which tears down APR's whole pool system. It is
    // null when a test fails before its context is initialised.
    if (context_.pool) apr_pool_destroy(context_.pool);
    apr_terminate();
  }

  // Reads a configuration whose SaleController group holds the keys and
  // groups, with the environment given; the status.
  int read(const std::vector<Key>& keys, const std::vector<Group>& groups = {},
           const std::map<std::string, std::string>& env = {}) {
    // Variables set here stay set after the call returns, so a test that reads several times must
    // unset them itself between the reads.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const std::string file =
        scratch_.write("loader.cfg", quenzo_test::config_text({Group{"SaleController", keys, groups}}));
    setenv("LOADERCFG", file.c_str(), 1);
    // A further read in the same test destroys the previous pool, so pointers taken from the
    // earlier context are dead afterwards. Clearing the context then keeps values of the last read
    // from passing for results of this one.
    if (context_.pool) apr_pool_destroy(context_.pool);
    context_ = TabulonContext{};
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function returning int.
    EXPECT_EQ(tabulon_context_init(&context_, nullptr), 0);
    return tabulon_read_configuration(&context_);
  }

  quenzo_test::ScratchDir scratch_{"tabulon-config"};
  quenzo_test::LogCapture log_;
  TabulonContext context_{};
};

Group pos(std::vector<Key> keys) { return Group{"POS", std::move(keys), {}}; }

// The instance number and the embedded store id are joined with an underscore, as in ORDERMGR_2,
// while a POS id is appended directly, as in ORDERMGR7. When one of the first two applies, the POS
// group is passed over: posid stays 0 and sync mode stays 1 even if the group says 0.
TEST_F(TabulonConfiguration, ServiceNamesPosIdAndSyncModeByTheFirstRuleThatApplies) {
  struct Case {
    const char* label;
    std::vector<Key> keys;
    std::vector<Group> groups;
    std::map<std::string, std::string> env;
    const char* order;
    const char* product;
    uint32_t posid;
    int sync;
  };
  const std::vector<Case> cases = {
      {"no suffix", {}, {}, {}, "ORDERMGR", "PRODUCTMGR", 0, 1},
      {"instance number with a POS id configured",
       {},
       {pos({{"posid", {"5"}}, {"syncmode", {"0"}}})},
       {{"INSTNUMBER", "2"}},
       "ORDERMGR_2",
       "PRODUCTMGR_2",
       0,
       1},
      {"POS 7 without sync mode", {}, {pos({{"posid", {"7"}}})}, {}, "ORDERMGR7", "PRODUCTMGR7", 7, 1},
      {"POS 7 with sync mode 0", {}, {pos({{"posid", {"7"}}, {"syncmode", {"0"}}})}, {}, "ORDERMGR7", "PRODUCTMGR7", 7,
       0},
      {"any non-zero sync mode counts as 1", {}, {pos({{"posid", {"7"}}, {"syncmode", {"3"}}})}, {}, "ORDERMGR7",
       "PRODUCTMGR7", 7, 1},
      {"embedded store id over a POS id",
       {},
       {pos({{"posid", {"7"}}})},
       {{"SALECTRL_EMBEDDED_ID", "42"}},
       "ORDERMGR_42",
       "PRODUCTMGR_42",
       0,
       1},
      {"an instance number below 1 is none", {}, {}, {{"INSTNUMBER", "0"}}, "ORDERMGR", "PRODUCTMGR", 0, 1},
      {"prefixes of the configuration",
       {{"OrderServicePrefix", {"OM"}}, {"ProductServicePrefix", {"PM"}}},
       {pos({{"posid", {"3"}}})},
       {},
       "OM3",
       "PM3",
       3,
       1},
  };
  for (const Case& c : cases) {
    // read only adds variables, so without this the instance number 2 of one case would still
    // decide the names of the next.
    for (const char* name : {"INSTNUMBER", "SALECTRL_EMBEDDED_ID"}) unsetenv(name);
    ASSERT_EQ(read(c.keys, c.groups, c.env), 0) << c.label;
    EXPECT_STREQ(context_.order_service, c.order) << c.label;
    EXPECT_STREQ(context_.product_service, c.product) << c.label;
    EXPECT_EQ(context_.posid, c.posid) << c.label;
    EXPECT_EQ(context_.sync_mode, c.sync) << c.label;
  }
  // The capture spans all the cases; this line comes from the one with the embedded store id 42.
  // The wording must match the logged text letter by letter.
  EXPECT_TRUE(log_.contains("INFO", "Store Id specified for his instance: 42"));
}

// An unknown rounding name gives -1 instead of the default 5, so a misspelt key can be told from
// an absent one. Case does not matter for the rounding name or for "TRUE", but "yes" does not
// switch a flag on.
TEST_F(TabulonConfiguration, KeysWithTheirDefaults) {
  struct Case {
    const char* label;
    std::vector<Key> keys;
    int rounding;
    int scale;
    int force_total;
    int extended;
    int embedded;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, 5, 2, 0, 0, 0},
      {"ROUND_HALF_EVEN", {{"RoundingModeId", {"ROUND_HALF_EVEN"}}}, 6, 2, 0, 0, 0},
      {"a name without its prefix", {{"RoundingModeId", {"HALF_EVEN"}}}, -1, 2, 0, 0, 0},
      {"ROUND_UP in any case", {{"RoundingModeId", {"round_up"}}}, 0, 2, 0, 0, 0},
      {"scale, force total, flags",
       {{"RoundingScale", {"3"}},
        {"ForceTotal", {"1"}},
        {"ExtendedModifiers", {"TRUE"}},
        {"EmbeddedDB", {"yes"}}},
       5,
       3,
       1,
       1,
       0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(read(c.keys), 0) << c.label;
    EXPECT_EQ(context_.rounding_mode, c.rounding) << c.label;
    EXPECT_EQ(context_.rounding_scale, c.scale) << c.label;
    EXPECT_EQ(context_.force_total, c.force_total) << c.label;
    EXPECT_EQ(context_.extended_modifiers, c.extended) << c.label;
    EXPECT_EQ(context_.embedded, c.embedded) << c.label;
    // No case sets these two, so they must keep their defaults whatever the other keys hold.
    EXPECT_EQ(context_.default_sale_type, 0) << c.label;
    EXPECT_EQ(context_.purge_enabled, 0) << c.label;
  }
}

TEST_F(TabulonConfiguration, HandshakeTextsNameBothServicesAndThePersistenceService) {
  ASSERT_EQ(read({}, {pos({{"posid", {"1"}}})}), 0);
  apr_pool_t* pool = context_.pool;
  EXPECT_STREQ(tabulon_services_text(pool, &context_), "ORDERMGR1:SALECTRL|PRODUCTMGR1:SALECTRL");
  EXPECT_STREQ(tabulon_dependencies_text(pool, &context_), "Persistence");
  // This second read replaces the pool, so the local pool variable must not be used below; the
  // next check takes context_.pool again.
  ASSERT_EQ(read({{"PersistenceService", {"StorePersistence"}}}), 0);
  EXPECT_STREQ(tabulon_dependencies_text(context_.pool, &context_), "Persistence|StorePersistence");
  EXPECT_STREQ(context_.persistence_service, "StorePersistence");
}

// The three reads differ in the switch and the folder: on with defaults, off with a folder that
// cannot be resolved, and on with that same folder.
TEST_F(TabulonConfiguration, PurgeKeysAreReadOnlyWhenThePurgeIsOn) {
  const Group on{"Purge", {{"Enabled", {"True"}}}, {}};
  ASSERT_EQ(read({}, {on}), 0);
  EXPECT_EQ(context_.purge_enabled, 1);
  EXPECT_EQ(context_.purge_wait, 30);
  EXPECT_EQ(context_.purge_days, 7);
  EXPECT_EQ(context_.purge_files, 30);
  EXPECT_EQ(std::string(context_.purge_folder), scratch_.path() + "/purged_data");

  // The folder names an undefined variable, yet the read succeeds and leaves the folder empty,
  // which shows that the key is not evaluated while the purge is off.
  const Group off{"Purge", {{"Enabled", {"false"}}, {"OutputFolder", {"{NOT_SET_ANYWHERE}/x"}}}, {}};
  EXPECT_EQ(read({}, {off}), 0);
  EXPECT_EQ(context_.purge_folder[0], '\0');

  const Group broken{"Purge", {{"Enabled", {"true"}}, {"OutputFolder", {"{NOT_SET_ANYWHERE}/x"}}}, {}};
  EXPECT_EQ(read({}, {broken}), TABULON_SE_PURGE_FOLDER);
  EXPECT_TRUE(log_.contains("ERROR", "Error building purge output folder"));
}

TEST_F(TabulonConfiguration, ReadingFailuresAreLoggedWithTheirStatus) {
  // The context is initialised directly because the read helper would set LOADERCFG, the very
  // variable that has to be absent here.
  EXPECT_EQ(tabulon_context_init(&context_, nullptr), 0);
  unsetenv("LOADERCFG");
  EXPECT_EQ(tabulon_read_configuration(&context_), 100004);
  EXPECT_TRUE(log_.contains("ERROR", "Error getting configuration file name from environment variable"));
  const std::string missing = scratch_.file("missing.cfg");
  setenv("LOADERCFG", missing.c_str(), 1);
  // Only a non-zero status is required, as the exact code for a missing file is left open; the log
  // must still name the path.
  EXPECT_NE(tabulon_read_configuration(&context_), 0);
  EXPECT_TRUE(log_.contains("ERROR", "loading config file: " + missing));
  EXPECT_TRUE(log_.contains("ERROR", "error "));
}

TEST_F(TabulonConfiguration, TheIdCounterStartsAtOneAndTheFiscalModeIsReadAtEachCall) {
  ASSERT_EQ(tabulon_context_init(&context_, nullptr), 0);
  // The context's function and getNextId draw on one counter, so the value 1 taken here makes the
  // next two calls return 2 and 3.
  EXPECT_EQ(context_.next_id(), 1u);
  EXPECT_EQ(getNextId(), 2u);
  EXPECT_EQ(getNextId(), 3u);
  unsetenv("FISCALMODE");
  EXPECT_EQ(ordermgr_getHypervisorMode(context_.pool), 0);
  setenv("FISCALMODE", "2", 1);
  EXPECT_EQ(ordermgr_getHypervisorMode(context_.pool), 2);
  unsetenv("FISCALMODE");
  // Without a table entry the sale type is unknown.
  EXPECT_EQ(salectrl_saletype_fromstr(&context_, "EAT_IN"), -1);
  // APR hashes keep the key and value pointers without copying them; string literals live long
  // enough for that. The lookup is case-sensitive, so "eat_in" stays unknown.
  apr_hash_set(context_.sale_types, "EAT_IN", APR_HASH_KEY_STRING, "1");
  EXPECT_EQ(salectrl_saletype_fromstr(&context_, "EAT_IN"), 1);
  EXPECT_EQ(salectrl_saletype_fromstr(&context_, "eat_in"), -1);
}

}  // namespace
