// The start-up reading in process: the mode decision and the keys of
// PersistenceComponent, from one table of environments, files and
// arguments.
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "kitbag/cxx/apr.h"
#include "larder.h"
#include "support/config_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace larder {
namespace {

using quenzo_test::Group;
using quenzo_test::Key;

// Runs read_config in process against a real configuration file and the process environment, then
// compares the status, the record and the log lines. Most readings go through the fixture's read,
// which resets the environment, writes the case's keys to a file, points LOADERCFG at it and
// builds the argument list. Environment changes outlast a test, so a test sets or clears what it
// depends on before reading. After a successful reading the configuration tree belongs to the
// test, which must release it.
struct ConfigCase {
  const char* label;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  std::vector<Key> keys;                                  // of PersistenceComponent
  std::vector<std::string> args;                          // after the program name
  int status;
  int replica;  // when the status is 0
  // A part of a log line that must appear; empty means the log is not checked.
  std::string logged;
};

// The smallest set that reads without an error while replication is off: these two keys have no
// default. Extra keys are appended, not merged, so use with() to change one of the two.
std::vector<Key> keys(std::vector<Key> extra = {}) {
  std::vector<Key> out = {{"instances", {"2"}}, {"maindbfile", {"/data/stowagedb"}}};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<Key> without(const std::string& name, std::vector<Key> from) {
  std::erase_if(from, [&](const Key& k) { return k.name == name; });
  return from;
}

// Removes the key before adding it, so it occurs once with the new value. Calls nest to change
// several keys, as in the case that sets replication to true and the timeout to -3.
std::vector<Key> with(const std::string& name, const std::string& value, std::vector<Key> from = keys()) {
  from = without(name, std::move(from));
  from.push_back({name, {value}});
  return from;
}

class ReadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = kitbag::make_root_pool();
    ASSERT_TRUE(pool_);
  }

  int read(const ConfigCase& c, std::unique_ptr<LarderContext>* out) {
    // Clears what an earlier case or test may have set; otherwise a leftover WARDENTYPE would turn
    // a later case into a replica.
    for (const char* name : {"WARDENACTIVE", "WARDENTYPE", "WARDENCOMPNAME", "CURNODEID"}) unsetenv(name);
    setenv("LOADERCFG", dir_.write("larder.cfg", quenzo_test::config_text({Group{"PersistenceComponent", c.keys, {}}}))
                            .c_str(),
           1);
    // Applied after the clearing and after LOADERCFG, so a case's own values win.
    for (const auto& [name, value] : c.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The program name fills argv[0], because the mode decision looks for -r in argv[1]. The
    // pointers refer to the strings of the case, which outlives the call.
    std::vector<const char*> argv = {"larder"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    return read_config(pool_.get(), static_cast<int>(argv.size()), argv.data(), out);
  }

  // The record holds its tree as a plain pointer and does not release it. Only a test that reads
  // into ctx_ is served here; after a failed reading ctx_ is null and there is nothing to release.
  void TearDown() override {
    if (ctx_ && ctx_->config) almanac_Release(ctx_->config);
  }

  // Declared before ctx_, so it is destroyed after the record that keeps a pointer to it.
  kitbag::PoolPtr pool_;
  quenzo_test::ScratchDir dir_{"larder-config"};
  std::unique_ptr<LarderContext> ctx_;
};

TEST_F(ReadConfig, ModeAndKeysFromOneTable) {
  const std::string timeoutMissing = "Configuration key not found: PersistenceComponent.locateReplicaTimeout";
  // Without WARDENTYPE the result is master. With it, only WARDENACTIVE decides, so an active
  // slave is a master, and a first argument of -r in any case overrides both. A number that is
  // invalid is reported like a missing key, with 6002: 0x2 is refused, while 08 is read as decimal
  // 8. The timeout is required only of a master with replication on.
  const ConfigCase cases[] = {
      {"no WARDENTYPE: master whatever WARDENACTIVE says", {{"WARDENACTIVE", "0"}}, keys(), {}, 0, 0,
       "Unable to get WARDENTYPE environment variable. No replication will be activated."},
      {"no WARDENACTIVE: inactive", {{"WARDENTYPE", "master"}}, keys(), {}, 0, 1,
       "Unable to get WARDENACTIVE environment variable. Considering that this is an inactive instance"},
      {"master, inactive: replica", {{"WARDENTYPE", "master"}, {"WARDENACTIVE", "0"}}, keys(), {}, 0, 1,
       "WARDEN replica state: 0 -> WARDEN active state: 0"},
      {"master, active", {{"WARDENTYPE", "master"}, {"WARDENACTIVE", "1"}}, keys(), {}, 0, 0,
       "WARDEN replica state: 0 -> WARDEN active state: 1"},
      {"slave, active: master", {{"WARDENTYPE", "SLAVE"}, {"WARDENACTIVE", "1"}}, keys(), {}, 0, 0,
       "WARDEN replica state: 1 -> WARDEN active state: 1"},
      {"-R forces replica", {{"WARDENTYPE", "master"}, {"WARDENACTIVE", "1"}}, keys(), {"-R"}, 0, 1,
       "LARDER instance running as REPLICA (FORCED)"},
      {"other arguments do not", {}, keys(), {"-x"}, 0, 0, ""},
      {"missing instances", {}, without("instances", keys()), {}, 6002, 0,
       "Configuration key not found: PersistenceComponent.instances"},
      {"negative instances", {}, with("instances", "-1"), {}, 6002, 0,
       "Configuration key not found: PersistenceComponent.instances"},
      {"instances not a decimal", {}, with("instances", "0x2"), {}, 6002, 0,
       "Configuration key not found: PersistenceComponent.instances"},
      {"instances with a leading zero is decimal", {}, with("instances", "08"), {}, 0, 0, ""},
      {"missing maindbfile", {}, without("maindbfile", keys()), {}, 6002, 0,
       "Configuration key not found: PersistenceComponent.maindbfile"},
      {"empty maindbfile", {}, with("maindbfile", ""), {}, 6002, 0,
       "Configuration key not found: PersistenceComponent.maindbfile"},
      {"maindbfile with an unset variable", {{"LARDER_TEST_UNSET", std::nullopt}},
       with("maindbfile", "{LARDER_TEST_UNSET}/db"), {}, 6002, 0, "Unable to expand the configuration key"},
      {"master with replication and no locateReplicaTimeout", {}, with("replication", "TRUE"), {}, 6002, 0,
       timeoutMissing},
      {"master with a negative locateReplicaTimeout", {},
       with("locateReplicaTimeout", "-3", with("replication", "true")), {}, 6002, 0, timeoutMissing},
      {"a replica needs none", {}, with("replication", "true"), {"-r"}, 0, 1, ""},
      {"no replication needs none", {}, with("replication", "false"), {}, 0, 0, ""},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.label);
    quenzo_test::LogCapture log;
    std::unique_ptr<LarderContext> ctx;
    EXPECT_EQ(read(c, &ctx), c.status);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    // A failed reading must leave the output null and log at least one ERROR line; there is no
    // record to look at, so the case ends here.
    if (c.status != 0) {
      EXPECT_EQ(ctx, nullptr);
      EXPECT_TRUE(log.contains("ERROR", "")) << log.text();
      continue;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->replica, c.replica);
    // This record is local to the loop, out of TearDown's reach, so its tree is released by hand.
    almanac_Release(ctx->config);
  }
}

TEST_F(ReadConfig, DefaultsMapExpansionAndTimeout) {
  setenv("LARDER_TEST_DIR", "/var/store", 1);
  // WARDENTYPE stays unset, so this is a master and the timeout of 30 is really needed. Both paths
  // go through the variable set above.
  const ConfigCase c{"full",
                     {{"WARDENCOMPNAME", "larder7"}, {"CURNODEID", "node1"}},
                     with("maindbfile", "{LARDER_TEST_DIR}/stowagedb",
                          keys({{"instancesmap", {"1", "2", "3"}, true},
                                {"replication", {"true"}},
                                {"locateReplicaTimeout", {"30"}},
                                {"tempddl", {"{LARDER_TEST_DIR}/temp.ddl"}},
                                {"requiredServices", {"A|B"}}})),
                     {},
                     0,
                     0,
                     ""};
  quenzo_test::LogCapture log;
  // Stops the test on failure, since the lines below dereference the record.
  ASSERT_EQ(read(c, &ctx_), 0);
  EXPECT_EQ(ctx_->mainDbFile, "/var/store/stowagedb");
  EXPECT_EQ(ctx_->serviceName, "Persistence");
  EXPECT_EQ(ctx_->instances, 2);
  // The map keeps its three names although instances is 2: the reading does not match one against
  // the other.
  EXPECT_EQ(ctx_->instanceNames, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ctx_->replication, 1);
  EXPECT_EQ(ctx_->locateReplicaTimeout, 30);
  EXPECT_EQ(ctx_->tempDdl, "/var/store/temp.ddl");
  EXPECT_EQ(ctx_->requiredServices, "A|B");
  // An optional key that is absent stays without a value, unlike serviceName above, which falls
  // back to a default.
  EXPECT_EQ(ctx_->otherService, std::nullopt);
  EXPECT_EQ(ctx_->componentName, "larder7");
  EXPECT_EQ(ctx_->nodeId, "node1");
  EXPECT_TRUE(log.contains("Instance Mapping Active: "));
  // Map positions are logged from 0, so the third name has index 2.
  EXPECT_TRUE(log.contains("[2] = 3"));
}

TEST_F(ReadConfig, UnreadableOrUnnamedFileFails) {
  std::unique_ptr<LarderContext> ctx;
  // Earlier tests in the same process may have left LOADERCFG set. Without it the reading ends
  // with 100004 before any key is looked at.
  unsetenv("LOADERCFG");
  quenzo_test::LogCapture log;
  const char* argv[] = {"larder"};
  EXPECT_EQ(read_config(pool_.get(), 1, argv, &ctx), 100004);
  EXPECT_TRUE(log.contains("Error getting configuration file name from environment variable"));
  setenv("LOADERCFG", dir_.file("absent.cfg").c_str(), 1);
  // The status for a file that cannot be read comes from the configuration reader, so the test
  // asks only that it is not 0 and that the log names the file.
  EXPECT_NE(read_config(pool_.get(), 1, argv, &ctx), 0);
  EXPECT_TRUE(log.contains("loading config file: " + dir_.file("absent.cfg")));
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
}  // namespace larder
