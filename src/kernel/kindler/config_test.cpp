// readConfig: the ProcessLoader keys with their defaults, policies in any
// letter case, WorkingDir's {NAME} references (an unset one left as
// written), Environment values split at their first '=' (one without it
// ignored with a WARN), and the statuses of a missing file name, an
// unreadable file and a missing program name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "kindler.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "support/config_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

using kindler::ExitPolicy;
using kindler::FoundPolicy;
using kindler::KindlerRecord;
using quenzo_test::Key;

// Each test gives read() its keys, which become a file in the scratch folder that LOADERCFG names,
// and then checks the record readConfig filled. LOADERCFG belongs to the whole process, so
// TearDown removes it and no later test starts with this one's file name.
class ReadConfig : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test hands readConfig a null
  // pool.
  void SetUp() override { ASSERT_TRUE(pool_); }
  void TearDown() override { unsetenv("LOADERCFG"); }

  // Writes a configuration with the ProcessLoader keys and reads it.
  int read(const std::vector<Key>& keys, KindlerRecord* record) {
    const std::string file =
        scratch_.write("loader.cfg", quenzo_test::config_text({quenzo_test::Group{"ProcessLoader", keys, {}}}));
    // setenv copies the text, so the local string may go afterwards; the 1 replaces the value left
    // by an earlier read() in the same test.
    setenv("LOADERCFG", file.c_str(), 1);
    return kindler::readConfig(pool_.get(), record);
  }

  quenzo_test::ScratchDir scratch_{"kindler-config"};
  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
};

TEST_F(ReadConfig, OnlyTheProgramNameGivesTheDefaults) {
  KindlerRecord r;
  ASSERT_EQ(read({{"Executable", {"prog"}}}, &r), 0);
  EXPECT_EQ(r.executable, "prog");
  EXPECT_EQ(r.working_dir, "./");
  // The program path is WorkingDir, a slash and Executable, so the default "./" gives "./" + "/" +
  // "prog". The doubled slash is expected and does not change which file is meant.
  EXPECT_EQ(r.argv, (std::vector<std::string>{".//prog"}));
  EXPECT_TRUE(r.environment.empty());
  EXPECT_EQ(r.instance, 1);
  EXPECT_EQ(r.service(), "ProcessLoader_01:ProcessLoader");
  EXPECT_EQ(r.found_before_start, FoundPolicy::start_another);
  EXPECT_EQ(r.abnormal_exit, ExitPolicy::restart);
  EXPECT_EQ(r.normal_exit, ExitPolicy::shutdown);
  EXPECT_FALSE(r.silent);
}

TEST_F(ReadConfig, PolicyTextsInAnyCase) {
  struct Case {
    const char* found;
    const char* abnormal;
    const char* normal;
    FoundPolicy found_policy;
    ExitPolicy abnormal_policy;
    ExitPolicy normal_policy;
  };
  // The two exit policies fall back differently: "whatever" becomes restart after an abnormal exit
  // but shutdown after a normal one.
  const Case cases[] = {
      {"REUSE", "Ignore", "IGNORE", FoundPolicy::reuse, ExitPolicy::ignore, ExitPolicy::ignore},
      {"Kill", "SHUTDOWN", "restart", FoundPolicy::kill, ExitPolicy::shutdown, ExitPolicy::restart},
      // Anything else: another copy, restart, shutdown.
      {"again", "restart", "shutdown", FoundPolicy::start_another, ExitPolicy::restart, ExitPolicy::shutdown},
      {"", "whatever", "whatever", FoundPolicy::start_another, ExitPolicy::restart, ExitPolicy::shutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.found) + "/" + c.abnormal + "/" + c.normal);
    // A fresh record for each row, so a policy left from the row before cannot satisfy a check.
    KindlerRecord r;
    ASSERT_EQ(read({{"Executable", {"prog"}},
                    {"FoundBeforeStart", {c.found}},
                    {"AbnormalExit", {c.abnormal}},
                    {"NormalExit", {c.normal}}},
                   &r),
              0);
    EXPECT_EQ(r.found_before_start, c.found_policy);
    EXPECT_EQ(r.abnormal_exit, c.abnormal_policy);
    EXPECT_EQ(r.normal_exit, c.normal_policy);
  }
}

TEST_F(ReadConfig, EveryKeyTakenAsWritten) {
  // Both variables are settled before read(), because the references in WorkingDir are replaced
  // while the configuration is read.
  setenv("KINDLER_TEST_BASE", "/opt/store", 1);
  unsetenv("KINDLER_TEST_UNSET");
  const quenzo_test::LogCapture log;
  KindlerRecord r;
  ASSERT_EQ(read({{"Executable", {"prog"}},
                  {"Instance", {"7"}},
                  {"WorkingDir", {"{KINDLER_TEST_BASE}/run"}},
                  {"Arguments", {"-v", "", "two words"}, true},
                  {"Environment", {"A=b=c", "NOEQUALS", "=nameless", "EMPTY="}, true},
                  {"SilentMode", {"TRUE"}}},
                 &r),
            0);
  EXPECT_EQ(r.service(), "ProcessLoader_07:ProcessLoader");
  EXPECT_EQ(r.working_dir, "/opt/store/run");
  // An empty argument keeps its place and "two words" stays one element; nothing is split at
  // spaces or dropped.
  EXPECT_EQ(r.argv, (std::vector<std::string>{"/opt/store/run/prog", "-v", "", "two words"}));
  // "A=b=c" is cut at index 1, leaving "b=c" as the value. "NOEQUALS" has no '=' and "=nameless"
  // has it at index 0, so both are skipped, while "EMPTY=" is kept with an empty value.
  EXPECT_EQ(r.environment, (std::vector<std::pair<std::string, std::string>>{{"A", "b=c"}, {"EMPTY", ""}}));
  EXPECT_TRUE(log.contains("WARN", "[NOEQUALS]"));
  EXPECT_TRUE(log.contains("WARN", "[=nameless]"));
  EXPECT_TRUE(r.silent);

  KindlerRecord unset;
  ASSERT_EQ(read({{"Executable", {"prog"}}, {"WorkingDir", {"{KINDLER_TEST_UNSET}/run"}}}, &unset), 0);
  EXPECT_EQ(unset.working_dir, "{KINDLER_TEST_UNSET}/run");
  unsetenv("KINDLER_TEST_BASE");
}

TEST_F(ReadConfig, FailuresGiveTheirStatus) {
  const quenzo_test::LogCapture log;
  KindlerRecord r;
  // No program name, or an empty one (which would match every process).
  EXPECT_EQ(read({{"Instance", {"2"}}}, &r), SE_CFGKEY);
  EXPECT_EQ(read({{"Executable", {""}}}, &r), SE_CFGKEY);
  // This has to come before the two cases below, which do log errors into the same capture.
  EXPECT_FALSE(log.contains("ERROR", ""));

  // Set directly, since read() would create the file that has to be absent here.
  setenv("LOADERCFG", scratch_.file("missing.cfg").c_str(), 1);
  // The status is passed on from the configuration library, so only its being nonzero is checked.
  EXPECT_NE(kindler::readConfig(pool_.get(), &r), 0);
  EXPECT_TRUE(log.contains("ERROR", "loading config file: " + scratch_.file("missing.cfg")));

  unsetenv("LOADERCFG");
  // Without a file name readConfig returns before it looks at the load status, hence this exact
  // code.
  EXPECT_EQ(kindler::readConfig(pool_.get(), &r), SE_APR_ENVGET);
  EXPECT_TRUE(log.contains("ERROR", "Error getting configuration file name from environment variable"));
}

}  // namespace
