// Reading loader.cfg, the loader plug-in and the bundle folders into the
// process table.
#include "config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "peers.h"
#include "support/config_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::config_text;
using quenzo_test::Group;
using quenzo_test::Key;
using quenzo_test::LogCapture;
using quenzo_test::ScratchDir;
using warden_test::StateGuard;

// A data directory with a loader.cfg; the state reads it.
class NodeConfig : public testing::Test {
 protected:
  // Only the path is set here and no file is written, so a test that never calls write_node finds
  // no loader.cfg.
  void SetUp() override {
    datadir_ = scratch_.path() + "/data";
    ASSERT_EQ(warden_set_text(&state_->datadir, datadir_.c_str()), 0);
  }
  // The file is always the same one, so a second call within a test replaces the configuration for
  // the next load.
  void write_node(const std::vector<Group>& groups) {
    scratch_.write("data/bundles/loader.cfg", config_text(groups));
  }
  // Gives the calls the test plug-in has logged, one line for each call in the order they were
  // made. The file is read anew each time, so a later result also contains the earlier calls.
  std::vector<std::string> loader_calls() const {
    std::vector<std::string> lines;
    std::istringstream in(scratch_.read("loader.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The plug-in learns the log's path from the environment, so this has to run before the
  // configuration that loads it is read.
  void record_loader_calls() { setenv("WARDEN_TEST_LOADER_LOG", (scratch_.path() + "/loader.log").c_str(), 1); }

  // The smallest group that load_hypervisor_conf accepts, since NodeId is its only required key.
  static Group identification(const std::string& node) { return Group{"Identification", {{"NodeId", {node}}}, {}}; }

  // Members are destroyed in reverse order, so the state goes before the directory its files and
  // log lie in.
  ScratchDir scratch_;
  std::string datadir_;
  StateGuard state_;
};

// A null data directory selects the default, which itself ends in a slash and so causes the first
// double slash. The second comes from the extra "/" before the file name and is missing from the
// folder path.
TEST_F(NodeConfig, PathKeepsItsDoubleSlashes) {
  char* path = warden_loadercfg_path(nullptr);
  EXPECT_STREQ(path, "../data//./bundles//loader.cfg");
  sys_free(path);
  char* folder = warden_bundles_path(nullptr);
  EXPECT_STREQ(folder, "../data//./bundles/");
  sys_free(folder);
}

// Pins the default of each optional key. There is no Nodes group, so the load succeeds early, and
// the fiscal flag and the plug-in handle checked at the end are those of the fresh state.
TEST_F(NodeConfig, OnlyNodeIdGivesEveryDefault) {
  write_node({identification("store1")});
  LogCapture log;
  ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
  EXPECT_STREQ(state_->nodeid, "store1");
  EXPECT_STREQ(state_->curnodeid, "store1");
  EXPECT_EQ(state_->pool_initial, 20);
  EXPECT_EQ(state_->pool_max, 120);
  EXPECT_EQ(state_->pool_idle, 40);
  EXPECT_EQ(state_->checkdup, 0);
  EXPECT_EQ(state_->ondup, 0);
  EXPECT_STREQ(state_->mcgroup, "225.0.0.1");
  EXPECT_EQ(state_->services_tcp, 0);
  EXPECT_EQ(state_->mcport, 7777);
  EXPECT_EQ(state_->announcefreq, 10);
  EXPECT_EQ(state_->hbfreq, 5);
  EXPECT_EQ(state_->bindall, 1);
  EXPECT_STREQ(state_->address, "127.0.0.1");
  // The bind address has no key of its own here and follows the address.
  EXPECT_STREQ(state_->bindaddr, "127.0.0.1");
  EXPECT_EQ(state_->port, 14000);
  EXPECT_EQ(state_->fiscal, 0);
  EXPECT_EQ(state_->ldr_library, nullptr);
  EXPECT_TRUE(log.contains("WARN", "hypervisors group 'Nodes' not found"));
}

// Except for OnDupSetSlave, each optional value differs from its default, so a key that was not
// read would show. The mixed spellings TRUE, True and true all have to count as true.
TEST_F(NodeConfig, EveryKeyIsRead) {
  write_node({
      Group{"Identification",
            {{"NodeId", {"store2"}},
             {"CheckDupNodes", {"TRUE"}},
             {"OnDupSetSlave", {"yes"}},
             {"IP", {"10.1.2.3"}},
             {"Port", {"14100"}}},
            {}},
      Group{"Threadpool", {{"InitialThreadCount", {"3"}}, {"MaxThreadCount", {"9"}}, {"IdleThreadCount", {"2"}}}, {}},
      Group{"Multicast",
            {{"Group", {"239.1.1.1"}}, {"Port", {"7001"}}, {"Frequency", {"0"}}, {"HBFrequency", {"7"}},
             {"BindAll", {"false"}}},
            {}},
      Group{"Services", {{"tcp", {"True"}}}, {}},
      Group{"Nodes", {}, {}},
      Group{"FiscalEnvironment", {{"FiscalEnabled", {"true"}}}, {}},
  });
  ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
  EXPECT_EQ(state_->checkdup, 1);
  EXPECT_EQ(state_->ondup, 0) << "only \"true\" is true";
  EXPECT_EQ(state_->pool_initial, 3);
  EXPECT_EQ(state_->pool_max, 9);
  EXPECT_EQ(state_->pool_idle, 2);
  EXPECT_STREQ(state_->mcgroup, "239.1.1.1");
  EXPECT_EQ(state_->mcport, 7001);
  // A configured zero is a value like any other and must not be replaced by the default of 10.
  EXPECT_EQ(state_->announcefreq, 0);
  EXPECT_EQ(state_->hbfreq, 7);
  EXPECT_EQ(state_->bindall, 0);
  EXPECT_EQ(state_->services_tcp, 1);
  EXPECT_STREQ(state_->address, "10.1.2.3");
  EXPECT_EQ(state_->port, 14100);
  EXPECT_EQ(state_->fiscal, 1) << "an empty group Nodes is enough";
}

TEST_F(NodeConfig, SlaveCarriesTheSlaveSuffix) {
  write_node({identification("store1")});
  // The flag has to be set before the load, because the suffix is added while the node id is read.
  state_->slave = 1;
  ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
  EXPECT_STREQ(state_->nodeid, "store1");
  EXPECT_STREQ(state_->curnodeid, "store1_slave");
}

// The file gives another address and port, which must both lose. The state's address is still
// unset at this point, which is the condition for the --tcp text to be parsed.
TEST_F(NodeConfig, TcpOptionWinsOverTheConfiguredAddress) {
  write_node({Group{"Identification", {{"NodeId", {"n"}}, {"IP", {"10.9.9.9"}}, {"Port", {"1"}}}, {}}});
  ASSERT_EQ(warden_set_text(&state_->tcp, "127.0.0.1:14200"), 0);
  ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
  EXPECT_STREQ(state_->address, "127.0.0.1");
  EXPECT_EQ(state_->port, 14200);
}

// An Identification group without NodeId must fail with SE_CFGKEY, and the log line must name the
// full dotted path.
TEST_F(NodeConfig, MissingNodeIdStopsWithItsName) {
  write_node({Group{"Identification", {{"IP", {"127.0.0.1"}}}, {}}});
  LogCapture log;
  EXPECT_EQ(load_hypervisor_conf(state_.state), SE_CFGKEY);
  EXPECT_TRUE(log.contains("ERROR", "Configuration error, 'Identification.NodeId' not defined"));
}

// Two different failures on one state: first the file does not exist, then it exists but breaks
// off in the middle of a tag. Each must come back as its own read status, and neither gets far
// enough to change the state.
TEST_F(NodeConfig, UnreadableFileGivesTheReadStatus) {
  LogCapture log;
  EXPECT_EQ(load_hypervisor_conf(state_.state), SE_APR_FILEOPEN);
  EXPECT_TRUE(log.contains("WARN", "Failed to load configuration file (" + datadir_ + "/./bundles//loader.cfg) (100026)"));
  scratch_.write("data/bundles/loader.cfg", "<config><group");
  EXPECT_EQ(load_hypervisor_conf(state_.state), SE_APR_PARSEERROR);
}

// Both the fiscal key and a working plug-in are configured, so only the missing Nodes group can
// explain that neither takes effect. The empty call log shows that the plug-in was not even
// initialised.
TEST_F(NodeConfig, WithoutNodesNeitherFiscalModeNorPlugInIsRead) {
  record_loader_calls();
  write_node({identification("n"), Group{"FiscalEnvironment", {{"FiscalEnabled", {"true"}}}, {}},
              Group{"Loader", {{"Library", {WARDEN_TEST_LOADER}}}, {}}});
  ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
  EXPECT_EQ(state_->fiscal, 0);
  EXPECT_EQ(state_->ldr_library, nullptr);
  EXPECT_TRUE(loader_calls().empty());
}

// The node is "Store1" and its own group "store1", so the skip has to ignore case. store3 lacks
// the Hypervisor group, store4 the IP and store5 the Port. store6 comes after them to show that a
// broken group does not end the walk.
TEST_F(NodeConfig, NodesBecomePeersExceptThisNodeAndBrokenGroups) {
  write_node({identification("Store1"),
              Group{"Nodes",
                    {},
                    {
                        Group{"store1", {}, {Group{"Hypervisor", {{"IP", {"10.0.0.1"}}, {"Port", {"14000"}}}, {}}}},
                        Group{"store2", {}, {Group{"Hypervisor", {{"IP", {"10.0.0.2"}}, {"Port", {"14001"}}}, {}}}},
                        Group{"store3", {}, {Group{"Other", {}, {}}}},
                        Group{"store4", {}, {Group{"Hypervisor", {{"Port", {"14003"}}}, {}}}},
                        Group{"store5", {}, {Group{"Hypervisor", {{"IP", {"10.0.0.5"}}}, {}}}},
                        Group{"store6", {}, {Group{"Hypervisor", {{"IP", {"10.0.0.6"}}, {"Port", {"14006"}}}, {}}}},
                    }}});
  LogCapture log;
  ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
  std::vector<std::string> peers;
  // The cast from the link to the peer holds only as long as links is the first member of
  // WardenPeer.
  for (WardenPeer* p = state_->peers; p; p = reinterpret_cast<WardenPeer*>(p->links.next)) {
    peers.push_back(std::string(p->name) + "@" + p->address + ":" + std::to_string(p->port));
  }
  EXPECT_EQ(peers, (std::vector<std::string>{"store2@10.0.0.2:14001", "store6@10.0.0.6:14006"}));
  EXPECT_TRUE(log.contains("WARN", "Configuration error, group 'Hypervisor' not found"));
  EXPECT_TRUE(log.contains("WARN", "Configuration error, tag 'IP' not defined in group 'store4', skipping group"));
  EXPECT_TRUE(log.contains("WARN", "Configuration error, tag 'Port' not defined in group 'store5', skipping group"));
  // A missing Loader group is only a warning, and the load still returns 0.
  EXPECT_TRUE(log.contains("WARN", "No loader group defined"));
}

// The keys are placed so that Library stands between two others. This shows that initialize comes
// before the first setparam, that keys follow the file order and that Library itself is handed
// over too.
TEST_F(NodeConfig, PlugInIsInitialisedThenGivenEveryKeyInOrder) {
  record_loader_calls();
  write_node({identification("n"), Group{"Nodes", {}, {}},
              Group{"Loader", {{"Mode", {"pair"}}, {"Library", {WARDEN_TEST_LOADER}}, {"Partner", {"10.0.0.2"}}},
                    {}}});
  ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
  ASSERT_NE(state_->ldr_library, nullptr);
  ASSERT_NE(state_->ldr_handle, nullptr);
  EXPECT_EQ(loader_calls(), (std::vector<std::string>{"initialize 0", "setparam Mode=pair",
                                                      std::string("setparam Library=") + WARDEN_TEST_LOADER,
                                                      "setparam Partner=10.0.0.2"}));
  // Every entry point is wired to the plug-in.
  int active = -1;
  // The out value starts at -1, so the 1 checked next must have been written by the plug-in.
  EXPECT_EQ(state_->ldr_start(state_->ldr_handle, &active), 0);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(state_->ldr_setstate(state_->ldr_handle, 0), 0);
  char data[512] = {};
  EXPECT_EQ(state_->ldr_ioctl(state_->ldr_handle, data, 512), 0);
  int current = 0;
  EXPECT_EQ(state_->ldr_getstate(state_->ldr_handle, &current), 0);
  // Finalize takes the address of the handle, and the next check expects it to have been cleared.
  EXPECT_EQ(state_->ldr_finalize(&state_->ldr_handle), 0);
  EXPECT_EQ(state_->ldr_handle, nullptr);
  const std::vector<std::string> calls = loader_calls();
  // The first four lines are the initialize and the three setparam calls of the load, already
  // checked above. The rest must be the direct calls made here, in their order.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            (std::vector<std::string>{"start", "setstate 0", "ioctl 512", "getstate", "finalize"}));
}

// Runs the load against plug-ins that fail at different stages: not found, not loadable, an entry
// point missing, and initialisation reporting a status or giving no handle. Each stage has its own
// status and log text.
TEST_F(NodeConfig, PlugInStatusAndFailures) {
  struct Case {
    const char* library;
    // Null leaves the environment variable as it is. The cases that set it come last and each sets
    // its own value, so none picks up the status of the one before.
    const char* status_env;
    bool nohandle;
    int expected;
    // Level and message go together, and an empty message means that the log is not checked.
    const char* level;
    std::string message;
  };
  // An existing file with the wrong content separates SE_LOADLIBRARY from SE_NOTFOUND. The table
  // below keeps a pointer into this string, so it must live as long as the cases.
  const std::string notalib = scratch_.write("notalib.so", "not a shared object");
  // A status of 5 with a handle is simply passed on. Without a handle an ERROR line is expected as
  // well, even for status 0, where the load still returns 0.
  const std::vector<Case> cases = {
      {"/nonexistent/libmissing.so", nullptr, false, SE_NOTFOUND, "ERROR",
       "error finding /nonexistent/libmissing.so library"},
      {notalib.c_str(), nullptr, false, SE_LOADLIBRARY, "ERROR", "error loading " + notalib + " library. rc: "},
      {WARDEN_TEST_LOADER_NOIOCTL, nullptr, false, SE_GETPROCADDRESS, "ERROR",
       "error getting address from ldr_ioctl function"},
      {WARDEN_TEST_LOADER, "5", false, 5, "", ""},
      {WARDEN_TEST_LOADER, "0", true, 0, "ERROR", std::string(sys_errget(0)) + " - executing ldr_initialize"},
      {WARDEN_TEST_LOADER, "4", true, 4, "ERROR", std::string(sys_errget(4)) + " - executing ldr_initialize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library + std::string(" status ") + (c.status_env ? c.status_env : "-"));
    // Each case gets a fresh state, so a library or handle from the case before cannot influence
    // the result.
    StateGuard state;
    ASSERT_EQ(warden_set_text(&state->datadir, datadir_.c_str()), 0);
    // The variables have to be set before the load, because initialisation runs inside it.
    if (c.status_env) setenv("WARDEN_TEST_LOADER_STATUS", c.status_env, 1);
    if (c.nohandle) setenv("WARDEN_TEST_LOADER_NOHANDLE", "1", 1);
    else unsetenv("WARDEN_TEST_LOADER_NOHANDLE");
    write_node({identification("n"), Group{"Nodes", {}, {}}, Group{"Loader", {{"Library", {c.library}}}, {}}});
    LogCapture log;
    EXPECT_EQ(load_hypervisor_conf(state.state), c.expected);
    if (!c.message.empty()) {
      EXPECT_TRUE(log.contains(c.level, c.message)) << testing::PrintToString(log.lines());
    }
    if (c.nohandle) {
      EXPECT_EQ(state->ldr_handle, nullptr);
    }
  }
}

// A Loader group that names no Library is valid: a warning is logged, the result is 0 and its
// other keys go nowhere.
TEST_F(NodeConfig, LoaderGroupWithoutLibraryLoadsNothing) {
  write_node({identification("n"), Group{"Nodes", {}, {}}, Group{"Loader", {{"Mode", {"x"}}}, {}}});
  LogCapture log;
  EXPECT_EQ(load_hypervisor_conf(state_.state), 0);
  EXPECT_TRUE(log.contains("WARN", "No Library defined in loader group"));
  EXPECT_EQ(state_->ldr_library, nullptr);
}

// ---- bundles ----

Group bundle(const std::string& module, std::vector<Key> process = {}) {
  // The module goes in front, and the keys a test passes follow in their order.
  process.insert(process.begin(), Key{"ExecutableModule", {module}});
  return Group{"Process", std::move(process), {}};
}

// Gives the text of a complete bundle with both required keys. Tests add only the Process keys
// they are about.
std::string bundle_text(const std::string& component, const std::string& module, std::vector<Key> process = {}) {
  return config_text({Group{"Identification", {{"ComponentName", {component}}}, {}},
                      bundle(module, std::move(process))});
}

class Bundles : public NodeConfig {
 protected:
  // Has to match warden_bundles_path for a data directory without a trailing slash, since log
  // lines and locations are compared as exact texts.
  std::string bundles() const { return datadir_ + "/./bundles/"; }
  // The additional slash after the bundles folder is the one the loader puts before each folder
  // name.
  std::string location(const std::string& dir, const std::string& file = "loader.cfg") const {
    return bundles() + "/" + dir + "/" + file;
  }
};

// Covers which files are read, how many entries each gives and where they go in the table. The
// folders come in whatever order the file system lists them, so the expected table is computed
// from a listing and not written down.
TEST_F(Bundles, ReadsEveryBundleInListingOrderWithLookoutAndChroniclerFirst) {
  scratch_.write("data/bundles/alpha/loader.cfg", bundle_text("alpha", "sh", {{"Instances", {"3"}}}));
  scratch_.write("data/bundles/alpha/loader_backup.cfg", bundle_text("alphaback", "sh"));
  scratch_.write("data/bundles/alpha/other.cfg", bundle_text("other", "sh"));
  // A negative count here and a zero for chronicler must both give a single entry without a
  // suffix.
  scratch_.write("data/bundles/beta/loader.cfg", bundle_text("beta", "sh", {{"Instances", {"-1"}}}));
  scratch_.write("data/bundles/lookout/loader.cfg", bundle_text("lookout", "sh", {{"Instances", {"2"}}}));
  scratch_.write("data/bundles/chronicler/loader.cfg", bundle_text("chronicler", "sh", {{"Instances", {"0"}}}));
  // The next three must leave no trace: a folder with a leading underscore, one with a leading
  // dot, and a matching file that lies directly in the bundles folder.
  scratch_.write("data/bundles/_old/loader.cfg", bundle_text("old", "sh"));
  scratch_.write("data/bundles/.svn/loader.cfg", bundle_text("svn", "sh"));
  scratch_.write("data/bundles/loader_top.cfg", bundle_text("top", "sh"));

  // The entries each bundle file gives, in creation order.
  const std::map<std::string, std::vector<std::string>> made = {
      {"alpha/loader.cfg", {"alpha_03", "alpha_02", "alpha_01"}},
      {"alpha/loader_backup.cfg", {"alphaback"}},
      {"beta/loader.cfg", {"beta"}},
      {"lookout/loader.cfg", {"lookout_02", "lookout_01"}},
      {"chronicler/loader.cfg", {"chronicler"}},
  };
  // The expected table, built from the listing order of the folders.
  std::vector<std::string> front, back;
  // This assumes that the iterator and the loader see the folders and files in the same order, as
  // both list the same unchanged directories.
  for (const auto& dir : fs::directory_iterator(bundles())) {
    if (!dir.is_directory()) continue;
    const std::string name = dir.path().filename().string();
    if (name[0] == '_' || name[0] == '.') continue;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      const std::string fname = file.path().filename().string();
      if (fnmatch("loader*.cfg", fname.c_str(), 0) != 0) continue;
      // at() throws for a file that is not in the table above, so a wrongly matched file cannot
      // pass unnoticed.
      const std::vector<std::string>& entries = made.at(name + "/" + fname);
      const bool first = name == "lookout" || name == "chronicler";
      // Walks backwards because the loader moves the last created entry first. For alpha this
      // appends _01, _02, _03. For lookout _01 goes to the front and then _02 before it.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (first) front.insert(front.begin(), *it);
        else back.push_back(*it);
      }
    }
  }
  std::vector<std::string> expected = front;
  expected.insert(expected.end(), back.begin(), back.end());

  ASSERT_EQ(load_component_bundles(state_.state), 0);
  EXPECT_EQ(warden_test::names(state_.state), expected);

  // Instances of an ordinary bundle stand in increasing number, of lookout
  // in decreasing number; creation numbers follow the creation order.
  std::map<std::string, ProcessEntry*> by_name;
  for (ProcessEntry* e : warden_test::table(state_.state)) by_name[e->name] = e;
  // alpha_03 is created first although it stands last of the three in the table, so creation
  // numbers and table order run opposite ways.
  EXPECT_LT(by_name["alpha_03"]->creation, by_name["alpha_02"]->creation);
  EXPECT_LT(by_name["alpha_02"]->creation, by_name["alpha_01"]->creation);
  EXPECT_STREQ(by_name["alpha_01"]->location, location("alpha").c_str());
  EXPECT_STREQ(by_name["alphaback"]->location, location("alpha", "loader_backup.cfg").c_str());
  EXPECT_STREQ(by_name["lookout_01"]->location, location("lookout").c_str());
  std::vector<int32_t> creations;
  for (ProcessEntry* e : warden_test::table(state_.state)) creations.push_back(e->creation);
  std::sort(creations.begin(), creations.end());
  // The numbers must run from 0 without a gap, here 0 to 7 for eight entries. The skipped files
  // therefore used none up.
  for (size_t i = 0; i < creations.size(); ++i) EXPECT_EQ(creations[i], static_cast<int32_t>(i));
}

// Three kinds of damage lie beside one good bundle: text that breaks off, no Process group at all,
// and a ComponentName key without a value. The load must return 0 with only the good entry in the
// table.
TEST_F(Bundles, BrokenBundlesAreSkippedWithTheirReason) {
  scratch_.write("data/bundles/good/loader.cfg", bundle_text("good", "sh"));
  scratch_.write("data/bundles/broken/loader.cfg", "<config><group name=\"Identification\">");
  scratch_.write("data/bundles/nomodule/loader.cfg",
                 config_text({Group{"Identification", {{"ComponentName", {"nomodule"}}}, {}}}));
  scratch_.write("data/bundles/noname/loader.cfg",
                 config_text({Group{"Identification", {{"ComponentName", {}}}, {}}, bundle("sh")}));
  LogCapture log;
  ASSERT_EQ(load_component_bundles(state_.state), 0);
  EXPECT_EQ(warden_test::names(state_.state), std::vector<std::string>{"good"});
  EXPECT_TRUE(log.contains("ERROR", "[Process.ExecutableModule] key not found"));
  // A key that exists without a value is reported differently from the missing key above, though
  // both give 6002.
  EXPECT_TRUE(log.contains("ERROR", "[Identification.ComponentName] key undefined value"));
  // A broken file is logged twice, first by the reader with its location and then by the folder
  // scan with the bundle file.
  EXPECT_TRUE(log.contains("ERROR", "Failed to load configuration file (" + bundles() + "/broken/loader.cfg) (100003)"));
  EXPECT_TRUE(log.contains("ERROR", "Failed to load bundle configuration file [" + bundles() + "/broken/loader.cfg] (100003)"));
  EXPECT_TRUE(log.contains("ERROR", "Failed to load bundle configuration file [" + bundles() + "/nomodule/loader.cfg] (6002)"));
  EXPECT_TRUE(log.contains("ERROR", "Failed to load bundle configuration file [" + bundles() + "/noname/loader.cfg] (6002)"));
}

// Nothing has been written, so the data directory has no bundles folder. This is an error status,
// unlike a folder that is merely empty of usable bundles.
TEST_F(Bundles, MissingBundlesFolder) {
  LogCapture log;
  EXPECT_EQ(load_component_bundles(state_.state), SE_APR_DIR);
  EXPECT_TRUE(log.contains("WARN", "Error opening bundles folder: '" + bundles() + "' - apr_dir_open error: "));
}

// Follows one bundle through to the finished entry: enumerations in any case, placeholders in
// arguments, the resolved executable and the complete environment list in its order.
TEST_F(Bundles, KeysBecomeTheEntry) {
  setenv("WARDEN_TEST_ROOT", "/srv/app", 1);
  unsetenv("INSTNUMBER");
  // The two placeholders differ in one point: the first names a variable that is set, the second
  // one that is expected to be unset. The set one is replaced inside its argument, the other stays
  // as written.
  scratch_.write("data/bundles/comp/loader.cfg",
                 bundle_text("comp", "sh",
                             {{"Enviroment", {"A=1", "B=two"}, true},
                              {"Arguments", {"-c", "{WARDEN_TEST_ROOT}/run", "{WARDEN_TEST_UNSET}"}, true},
                              {"InitialState", {"ONDEMAND"}},
                              {"OnAbnormalTermination", {"Restart"}},
                              {"OnLoadFailure", {"abort"}},
                              {"Instances", {"2"}}}));
  // load_hypervisor_conf does not run in this test, so the address and node id that go into the
  // entry and its environment are set by hand.
  ASSERT_EQ(warden_set_text(&state_->address, "127.0.0.1"), 0);
  ASSERT_EQ(warden_set_text(&state_->curnodeid, "node7"), 0);
  ASSERT_EQ(load_component_bundles(state_.state), 0);
  ASSERT_EQ(warden_test::names(state_.state), (std::vector<std::string>{"comp_01", "comp_02"}));
  // The head of the table is comp_01, because comp_02 was created first and the order turns around
  // on appending. The checks for instance 1 below depend on this.
  ProcessEntry* e = state_->processes;
  EXPECT_EQ(e->initialstate, INITSTATE_ONDEMAND);
  EXPECT_EQ(e->onabnormal, POLICY_RESTART);
  EXPECT_EQ(e->onloadfailure, POLICY_ABORT);
  EXPECT_EQ(e->status, PROCESS_NEW);
  EXPECT_EQ(e->restartcount, 0);
  EXPECT_STREQ(e->address, "127.0.0.1");
  EXPECT_NE(std::string(e->exepath).find("/sh"), std::string::npos) << e->exepath;
  std::vector<std::string> argv;
  for (char** a = e->argv; *a; ++a) argv.emplace_back(*a);
  // The first argument is the module name as configured, while exepath holds the resolved path.
  EXPECT_EQ(argv, (std::vector<std::string>{"sh", "-c", "/srv/app/run", "{WARDEN_TEST_UNSET}"}));
  std::vector<std::string> env;
  for (char** v = e->env; *v; ++v) env.emplace_back(*v);
  const std::string dir = bundles() + "/comp/";
  const char* path = std::getenv("PATH");
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  // The whole list is compared, so the order counts too: the hypervisor's own variables first,
  // then the bundle's A and B. PATH is the inherited one with the bundle folder appended.
  EXPECT_EQ(env, (std::vector<std::string>{
                     "WARDENIP=127.0.0.1", "WARDENPORT=14000", "WARDENCOMPPORT=" + std::to_string(e->port),
                     "CURNODEID=node7", "LOADERCFG=" + dir + "loader.cfg", "WARDENPID=" + std::to_string(getpid()),
                     "FISCALMODE=0", "BUNDLEDIR=" + dir, "WARDENCOMPNAME=comp_01", "WARDENTYPE=master",
                     "INSTNUMBER=1", path ? std::string("PATH=") + path + ":" + dir : std::string("PATH="),
                     std::string("LD_LIBRARY_PATH=") + (ld ? ld : ""), "A=1", "B=two"}));
}

// Unknown names must give the default without failing the bundle. OnLoadFailure gets "restart", a
// name that only OnAbnormalTermination knows, so it has to end as ignore.
TEST_F(Bundles, EnumerationsFallBackToTheirDefaults) {
  struct Case {
    std::vector<Key> keys;
    int initial, abnormal, loadfailure;
  };
  const std::vector<Case> cases = {
      {{}, INITSTATE_AUTOMATIC, POLICY_IGNORE, POLICY_IGNORE},
      {{{"InitialState", {"sometimes"}}, {"OnAbnormalTermination", {"explode"}}, {"OnLoadFailure", {"restart"}}},
       INITSTATE_AUTOMATIC, POLICY_IGNORE, POLICY_IGNORE},
      {{{"InitialState", {"Disabled"}}, {"OnAbnormalTermination", {"ABORT"}}}, INITSTATE_DISABLED, POLICY_ABORT,
       POLICY_IGNORE},
      {{{"InitialState", {"slave"}}}, INITSTATE_SLAVE, POLICY_IGNORE, POLICY_IGNORE},
      {{{"InitialState", {"Always"}}}, INITSTATE_ALWAYS, POLICY_IGNORE, POLICY_IGNORE},
  };
  for (const Case& c : cases) {
    // The file lies outside the bundles folder and is read directly with load_bundle. Each case
    // overwrites it.
    scratch_.write("b/loader.cfg", bundle_text("x", "sh", c.keys));
    ProcessEntry* list = nullptr;
    ASSERT_EQ(load_bundle(state_.state, (scratch_.path() + "/b/").c_str(), "loader.cfg", &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->initialstate, c.initial);
    EXPECT_EQ(list->onabnormal, c.abnormal);
    EXPECT_EQ(list->onloadfailure, c.loadfailure);
    // The list holds a single entry, as no case sets Instances. It never joined the process table,
    // so the test has to release it.
    releaseprocess(&list);
  }
}

// An executable that cannot be found does not fail the bundle. The entry is created with the
// configured name, and only a warning tells of it.
TEST_F(Bundles, UnresolvedExecutableKeepsItsConfiguredName) {
  scratch_.write("b/loader.cfg", bundle_text("x", "no-such-program-here"));
  LogCapture log;
  ProcessEntry* list = nullptr;
  ASSERT_EQ(load_bundle(state_.state, (scratch_.path() + "/b/").c_str(), "loader.cfg", &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->exepath, "no-such-program-here");
  EXPECT_TRUE(log.contains("WARN", "coult not find path of executable 'no-such-program-here'. Hypervisor will attempt "
                              "to start it with the original name"));
  releaseprocess(&list);
}

TEST_F(Bundles, NoUsablePortFailsTheComponentAndItsLoadFailurePolicyApplies) {
  // The first candidate, hypervisor port + 1000, already lies beyond 65535.
  state_->port = 64600;
  // This bundle has no OnLoadFailure key, so the default of ignore applies: the failure is logged,
  // the table stays empty and the load returns 0.
  scratch_.write("data/bundles/ignored/loader.cfg", bundle_text("ignored", "sh"));
  LogCapture log;
  EXPECT_EQ(load_component_bundles(state_.state), 0);
  EXPECT_TRUE(state_->processes == nullptr);
  EXPECT_TRUE(log.contains("ERROR", "no component port left for process ignored"));
  EXPECT_TRUE(log.contains("ERROR", "Failed to load bundle configuration file [" + bundles() + "/ignored/loader.cfg] (2010)"));

  // The second load reads both folders. The ignored one fails again without effect, and the vital
  // one ends the load with its creation status, in whichever order they are listed.
  scratch_.write("data/bundles/vital/loader.cfg", bundle_text("vital", "sh", {{"OnLoadFailure", {"abort"}}}));
  EXPECT_EQ(load_component_bundles(state_.state), SE_MB_BADPORT);
  EXPECT_TRUE(log.contains("FATAL", "Hypervisor is ABORTING because it could not start process"));
}

// Checks the two value readers directly on a tree, without a state. The list has an empty text in
// the middle to show that it is kept as a value and does not end the array.
TEST(ConfigValues, KeyValueAndValues) {
  ScratchDir scratch;
  const std::string path = scratch.write(
      "c.cfg", config_text({Group{"G", {{"One", {"1"}}, {"Empty", {}}, {"List", {"a", "", "c"}, true}}, {}}}));
  int status = -1;
  almanac_config* config = almanac_Read(path.c_str(), &status);
  ASSERT_NE(config, nullptr) << status;
  EXPECT_STREQ(cfggetkeyvalue(config, "G.One"), "1");
  EXPECT_EQ(cfggetkeyvalue(config, "G.Missing"), nullptr);
  // For a key with several values the single-value reader gives the first.
  EXPECT_STREQ(cfggetkeyvalue(config, "G.List"), "a");
  // Starts at -1 so that the count must have been written by the call.
  int32_t count = -1;
  const char** values = cfggetkeyvalues(config, "G.List", &count);
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(values[0], "a");
  EXPECT_STREQ(values[1], "");
  EXPECT_STREQ(values[2], "c");
  // The slot after the last value is null and is not part of the count.
  EXPECT_EQ(values[3], nullptr);
  // Only the array is freed, before the tree that owns its texts is released below.
  sys_free(values);
  EXPECT_EQ(cfggetkeyvalues(config, "G.Missing", &count), nullptr);
  // The count still held 3 from the call before, so a missing key must reset it and not just
  // return null.
  EXPECT_EQ(count, 0);
  almanac_Release(config);
}

}  // namespace
