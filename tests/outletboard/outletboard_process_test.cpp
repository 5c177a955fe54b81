// The store configuration service `outletboard` as a process against the
// fake hypervisor of the test support and the test persistence service,
// which runs its statements on the sample deployment's databases: the
// published table after start, the requests and their answers, a change
// whose file cannot be written, environment overrides, the DATAFILE_MODIFIED
// event, the client call other components use, and the start failures.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "component_process.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "persistence/fake_persistence.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/private_mount.h"
#include "support/scratch_dir.h"
#include "switchyard/easy.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::Group;
using quenzo_test::Key;
using Rows = std::vector<std::pair<std::string, std::string>>;

std::string nuls(std::initializer_list<std::string> texts) { return quenzo_test::params(texts, false); }

// The published group of most cases: a key without a value, a key name and
// a value with an apostrophe, a subgroup with a key of three values.
std::vector<Group> sample_groups() {
  return {
      {"StoreWideConfig", {{"PersistenceService", {"Persistence"}}}, {}},
      {"PublishedConfiguration",
       {{"Name", {"Sample store"}}, {"Empty", {}}, {"Owner's", {"It's ours"}}},
       {{"Store", {{"Id", {"42"}}, {"Languages", {"en", "fr", "de"}, true}}, {}}}},
  };
}

class OutletboardProcess : public deployment_test::ComponentProcessTest {
 protected:
  void SetUp() override {
    ComponentProcessTest::SetUp();
    std::filesystem::create_directories(dir_ + "/conf");
    config_ = dir_ + "/conf/outletboard.cfg";
  }

  void launch(const std::vector<Group>& groups, const quenzo_test::Environment& changes = {},
              const std::vector<std::string>& unset = {}) {
    quenzo_test::Environment environment = {{"CURNODEID", "node7"}};
    for (const auto& [name, value] : changes) environment[name] = value;
    launch_component(OUTLETBOARD_PROGRAM, "outletboard", groups, environment, unset);
  }

  // The start handshake as the hypervisor drives it; returns once the
  // group is published and requests are served.
  void start(const std::vector<Group>& groups = sample_groups(), const quenzo_test::Environment& changes = {}) {
    launch(groups, changes);
    handshake();
  }

  // Stops the service and starts it again over its file as it stands.
  void restart() {
    EXPECT_EQ(stop(), 0);
    spawn_component(OUTLETBOARD_PROGRAM, "outletboard", {{"CURNODEID", "node7"}});
    handshake();
  }

  void handshake() {
    const Answer answer = services();
    EXPECT_EQ(answer.token, TK_SYS_ACK) << output();
    EXPECT_EQ(answer.data.c_str(), std::string("StoreWideConfig:StoreWideConfig"));
    // No start dependencies: the bus library refuses the question.
    const Answer depends = ask(TK_CMP_GETDEPENDS);
    EXPECT_EQ(depends.token, TK_SYS_NAK);
    EXPECT_EQ(depends.data, "");
    EXPECT_EQ(ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14)).token, TK_SYS_ACK);
    ASSERT_TRUE(quenzo_test::eventually([&] { return logged("Waiting for incoming requests ..."); }, 30s)) << output();
  }

  // The published table as the database file holds it, in insertion order.
  Rows table() const {
    Rows rows;
    sqlite3* db = nullptr;
    const std::string file = dir_ + "/data/outletboard.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT KeyPath, KeyValue FROM Configuration ORDER BY rowid", -1, &stmt, nullptr) ==
          SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
          const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
          rows.emplace_back(path ? path : "<null>", value ? value : "<null>");
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
  }

  // The DATAFILE_MODIFIED events the fake hypervisor received.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) out.push_back(r.payload);
    return out;
  }

  std::string modified_event() const {
    const std::string data = "<Event subject=\"DATAFILE_MODIFIED\" type=\"DATAFILE_MODIFIED\"><DataFile node=\"node7\" name=\"" +
                             config_ + "\"/></Event>";
    quenzo_test::EventFields fields;
    fields.data = data;
    fields.subject = "DATAFILE_MODIFIED";
    fields.type = "DATAFILE_MODIFIED";
    fields.timeout_s = -1;  // none
    return quenzo_test::event_payload(fields, false);
  }

};

const Rows kPublished = {{"Name", "Sample store"}, {"Owner's", "It's ours"}, {"Store.Id", "42"}, {"Store.Languages", "en"}};

TEST_F(OutletboardProcess, PublishesTheGroupAndServesReadsAndChanges) {
  start();
  // Keys with a value before the subgroups; the apostrophe kept as it is.
  EXPECT_EQ(table(), kPublished);
  const std::string original = quenzo_test::read_text(config_);
  const Answer full = ask(TK_OUTLETBOARD_GETFULL, {}, FM_UNDEFINED);
  EXPECT_EQ(full.token, TK_SYS_ACK);
  EXPECT_EQ(full.format, FM_XML);
  EXPECT_EQ(full.data, original);

  struct Case {
    const char* label;
    int32_t token;
    std::string data;
    int32_t format;
    int32_t answer;
    std::string answer_data;  // FM_PARAM for an acknowledgement
  };
  const std::vector<Case> cases = {
      {"GET by dotted path", TK_OUTLETBOARD_GET, "Store.Id", FM_PARAM, TK_SYS_ACK, "42"},
      {"GET with a slash", TK_OUTLETBOARD_GET, "Store/Id", FM_PARAM, TK_SYS_ACK, "42"},
      {"GET, second value ignored", TK_OUTLETBOARD_GET, nuls({"Name", "x"}), FM_PARAM, TK_SYS_ACK, "Sample store"},
      {"GET of three values", TK_OUTLETBOARD_GET, "Store.Languages", FM_PARAM, TK_SYS_ACK, nuls({"en", "fr", "de"})},
      {"GET of an unknown path", TK_OUTLETBOARD_GET, "Store.Nothing", FM_PARAM, TK_SYS_NAK, ""},
      {"GET of a key without value", TK_OUTLETBOARD_GET, "Empty", FM_PARAM, TK_SYS_NAK, ""},
      {"GET of a group", TK_OUTLETBOARD_GET, "Store", FM_PARAM, TK_SYS_NAK, ""},
      {"GET without text", TK_OUTLETBOARD_GET, "", FM_PARAM, TK_SYS_NAK, ""},
      {"GET in FM_XML", TK_OUTLETBOARD_GET, "Store.Id", FM_XML, TK_SYS_NAK, ""},
      {"SET with one value", TK_OUTLETBOARD_SET, "Name", FM_PARAM, TK_SYS_NAK, ""},
      {"SET in FM_XML", TK_OUTLETBOARD_SET, nuls({"Name", "v"}), FM_XML, TK_SYS_NAK, ""},
      {"SET of an unknown path", TK_OUTLETBOARD_SET, nuls({"Store.Nothing", "v"}), FM_PARAM, TK_SYS_NAK, ""},
      // The table holds dotted paths: the key is found, no row is.
      {"SET with a slash", TK_OUTLETBOARD_SET, nuls({"Store/Id", "7"}), FM_PARAM, TK_SYS_NAK, ""},
      {"a foreign token", TK_PERSIST_GETINSTNBR, "", FM_PARAM, TK_SYS_NAK, ""},
      {"SET with three values", TK_OUTLETBOARD_SET, nuls({"Name", "New name", "ignored"}), FM_PARAM, TK_SYS_ACK,
       nuls({"Name", "New name", "ignored"})},
      {"SET of an apostrophe", TK_OUTLETBOARD_SET, nuls({"Owner's", "Bob's"}), FM_PARAM, TK_SYS_ACK,
       nuls({"Owner's", "Bob's"})},
      {"SET of a key of three values", TK_OUTLETBOARD_SET, nuls({"Store.Languages", "nl"}), FM_PARAM, TK_SYS_ACK,
       nuls({"Store.Languages", "nl"})},
      {"GET after a SET", TK_OUTLETBOARD_GET, "Name", FM_PARAM, TK_SYS_ACK, "New name"},
      {"GET of the one value left", TK_OUTLETBOARD_GET, "Store.Languages", FM_PARAM, TK_SYS_ACK, "nl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = ask(c.token, c.data, c.format);
    EXPECT_EQ(a.token, c.answer);
    EXPECT_EQ(a.data, c.answer_data);
    if (c.answer == TK_SYS_ACK) {
      EXPECT_EQ(a.format, FM_PARAM);
    }
  }

  EXPECT_EQ(table(), (Rows{{"Name", "New name"}, {"Owner's", "Bob's"}, {"Store.Id", "42"}, {"Store.Languages", "nl"}}));
  // Memory and file changed together: the file read back has the values.
  int status = 0;
  almanac_config* saved = almanac_Read(config_.c_str(), &status);
  ASSERT_NE(saved, nullptr) << status;
  EXPECT_STREQ(cfgeasy_GetKeyValue(saved, "PublishedConfiguration.Name", ""), "New name");
  EXPECT_STREQ(cfgeasy_GetKeyValue(saved, "PublishedConfiguration.Owner's", ""), "Bob's");
  const char* languages[4] = {};
  EXPECT_EQ(almanac_GetKeyValues(cfgeasy_GetKey(saved, "PublishedConfiguration.Store.Languages"), 4, languages), 1);
  almanac_Release(saved);

  const Answer changed = ask(TK_OUTLETBOARD_GETFULL, {}, FM_UNDEFINED);
  EXPECT_EQ(changed.token, TK_SYS_ACK);
  EXPECT_EQ(changed.data, quenzo_test::read_text(config_));
  EXPECT_NE(changed.data.find("New name"), std::string::npos);

  // One event per acknowledged change, byte for byte.
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 3, 20s));
  EXPECT_EQ(events(), std::vector<std::string>(3, modified_event()));
  EXPECT_EQ(stop(), 0);
}

TEST_F(OutletboardProcess, AChangeTheFileCannotHoldIsRefusedAndLeavesEverythingAsItWas) {
  quenzo_test::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << mounts.why();
  start();
  const std::string before = quenzo_test::read_text(config_);
  ASSERT_TRUE(mounts.bind_read_only(dir_ + "/conf"));

  const Answer refused = ask(TK_OUTLETBOARD_SET, nuls({"Store.Id", "99"}));
  EXPECT_EQ(refused.token, TK_SYS_NAK);
  EXPECT_EQ(refused.data, "");
  EXPECT_TRUE(logged("Unable to write the configuration file")) << output();
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Id").data, "42");
  EXPECT_EQ(table(), kPublished);
  EXPECT_EQ(quenzo_test::read_text(config_), before);
  EXPECT_TRUE(hypervisor_.requests(TK_EVT_EVENT).empty());

  // Writable again: the same change is taken.
  ASSERT_TRUE(mounts.unmount(dir_ + "/conf"));
  EXPECT_EQ(ask(TK_OUTLETBOARD_SET, nuls({"Store.Id", "99"})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Id").data, "99");
  EXPECT_EQ(table()[2], (std::pair<std::string, std::string>{"Store.Id", "99"}));
  EXPECT_EQ(stop(), 0);
}

// The node id and the file name go into the change event as attribute
// values: a '&', '<' or '"' in them is escaped, so the event reads back.
TEST_F(OutletboardProcess, TheChangeEventCarriesANodeAndAFileNameWithMarkup) {
  config_ = dir_ + "/conf/a&b<c\"d'.cfg";
  start(sample_groups(), {{"CURNODEID", "node&<\"7"}});
  EXPECT_EQ(ask(TK_OUTLETBOARD_SET, nuls({"Store.Id", "99"})).token, TK_SYS_ACK);
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 1, 20s));
  const std::string payload = events().at(0);
  const std::string data = payload.substr(0, payload.find('\0'));
  ASSERT_EQ(kitbag::ensure_apr(), APR_SUCCESS);
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  ASSERT_TRUE(pool);
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool.get(), data);
  ASSERT_TRUE(parsed.ok()) << parsed.error << "\n" << data;
  const apr_xml_elem* file = kitbag::xml_child(parsed.root(), "DataFile");
  ASSERT_NE(file, nullptr) << data;
  EXPECT_STREQ(kitbag::xml_attr(file, "node"), "node&<\"7");
  EXPECT_STREQ(kitbag::xml_attr(file, "name"), config_.c_str());
  EXPECT_EQ(stop(), 0);
}

// The persistence service fails a change, which it may have stored before
// it failed (here the row is changed behind its back): the change is
// refused and the table is published again from memory before the next
// request is served.
TEST_F(OutletboardProcess, AChangeThePersistenceServiceFailsIsPublishedAgainFromMemory) {
  start();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/data/outletboard.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE Configuration SET KeyValue='99' WHERE KeyPath='Store.Id'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  persistence_->fail_next(TK_PERSIST_SCRIPTEXEC, 5, "database is locked");

  EXPECT_EQ(ask(TK_OUTLETBOARD_SET, nuls({"Store.Id", "99"})).token, TK_SYS_NAK);
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Id").data, "42");
  EXPECT_EQ(table(), kPublished);
  EXPECT_TRUE(logged("Configuration published again after a failed change.")) << output();
  // A change refused for its path alone publishes nothing again.
  const size_t scripts = persistence_->count(TK_PERSIST_SCRIPTEXEC);
  EXPECT_EQ(ask(TK_OUTLETBOARD_SET, nuls({"Store/Id", "7"})).token, TK_SYS_NAK);
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Id").data, "42");
  EXPECT_EQ(persistence_->count(TK_PERSIST_SCRIPTEXEC), scripts + 1);
  EXPECT_EQ(stop(), 0);
}

// An active environment override answers its one value, whatever the
// number of stored values.
TEST_F(OutletboardProcess, AnOverriddenKeyAnswersTheOverride) {
  const std::string prefix = "bundle_outletboard_PublishedConfiguration_";
  start(sample_groups(), {{"CFGOVERRIDE", "yes"},
                          {"BUNDLEDIR", dir_ + "/bundle"},
                          {prefix + "Store_Languages", "it"},
                          {prefix + "Empty", "filled"}});
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Languages").data, "it");
  const Answer empty = ask(TK_OUTLETBOARD_GET, "Empty");
  EXPECT_EQ(empty.token, TK_SYS_ACK);
  EXPECT_EQ(empty.data, "filled");
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Id").data, "42");
  // The table mirrors the file's values.
  EXPECT_EQ(table(), kPublished);
  EXPECT_EQ(stop(), 0);
}

// An acknowledged change survives a restart: a change the file cannot keep
// as it is (an empty value reads back as none) is refused with its reason
// and leaves the key, the table and the file as they were.
TEST_F(OutletboardProcess, AnEmptyValueIsRefusedAndTheKeyKeepsItsValueAcrossARestart) {
  start();
  const std::string before = quenzo_test::read_text(config_);
  const Answer refused = ask(TK_OUTLETBOARD_SET, quenzo_test::params({"Name", ""}, true));
  EXPECT_EQ(refused.token, TK_SYS_NAK);
  EXPECT_EQ(refused.data, "");
  EXPECT_TRUE(logged("[StoreWideConfig] An empty value cannot be stored for the published key [Name].")) << output();
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Name").data, "Sample store");
  EXPECT_EQ(table(), kPublished);
  EXPECT_EQ(quenzo_test::read_text(config_), before);
  EXPECT_TRUE(hypervisor_.requests(TK_EVT_EVENT).empty());

  ASSERT_EQ(ask(TK_OUTLETBOARD_SET, nuls({"Name", " "})).token, TK_SYS_ACK);
  restart();
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Name").data, " ");
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Id").data, "42");
  EXPECT_EQ(table()[0], (std::pair<std::string, std::string>{"Name", " "}));
  EXPECT_EQ(stop(), 0);
}

// A change of one key rewrites the whole file: every other value of it,
// an array's empty items among them, is there as it was after a restart.
TEST_F(OutletboardProcess, AChangeKeepsTheEmptyItemsOfAnotherKeysArrayAcrossARestart) {
  std::vector<Group> groups = sample_groups();
  groups[1].groups[0].keys.push_back(Key{"Stations", {"A", "", "C", ""}, true});
  groups.push_back(Group{"Devices", {Key{"Printers", {"", "P2"}, true}}, {}});
  start(groups);
  const std::string stations = nuls({"A", "", "C", ""});
  ASSERT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Stations").data, stations);
  ASSERT_EQ(ask(TK_OUTLETBOARD_SET, nuls({"Name", "Renamed"})).token, TK_SYS_ACK);
  restart();
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Name").data, "Renamed");
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Stations").data, stations);
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Store.Languages").data, nuls({"en", "fr", "de"}));
  EXPECT_EQ(stop(), 0);
  // The unpublished group too.
  int status = -1;
  almanac_config* file = almanac_Read(config_.c_str(), &status);
  ASSERT_NE(file, nullptr) << status;
  const char* printers[3] = {};
  EXPECT_EQ(almanac_GetKeyValues(almanac_GetKeyByName(almanac_GetGroupLevel1ByName(file, "Devices"), "Printers"), 3,
                                 printers),
            2);
  EXPECT_STREQ(printers[0], "");
  EXPECT_STREQ(printers[1], "P2");
  almanac_Release(file);
}

// A name that holds one of the lookup's separators cannot be reached by
// its path (nor can a key of a group so named): each is warned about at
// start, and a request for such a path is refused with the reason, even
// where another key's path reads the same.
TEST_F(OutletboardProcess, NamesHoldingSeparatorsAreWarnedAboutAndRefusedWithTheReason) {
  std::vector<Group> groups = sample_groups();
  groups[1].keys.push_back({"Tax.Rate", {"20"}});
  groups[1].keys.push_back({"Path/Name", {"p"}});
  groups[1].groups.push_back({"Till|2", {{"Id", {"2"}}}, {}});
  groups[1].groups.push_back({"Shop", {{"Back\\Office", {"b"}}, {"Open", {"yes"}}}, {}});
  start(groups);
  for (const char* line :
       {"[StoreWideConfig] The published key [Tax.Rate] holds '.', '|', '/' or '\\' in its name: GET and SET cannot "
        "reach it.",
        "[StoreWideConfig] The published key [Path/Name] holds",
        "[StoreWideConfig] The published group [Till|2] holds '.', '|', '/' or '\\' in its name: GET and SET cannot "
        "reach its keys.",
        "[StoreWideConfig] The published key [Shop.Back\\Office] holds"})
    EXPECT_TRUE(logged(line)) << line << "\n" << output();
  EXPECT_FALSE(logged("[Shop] holds")) << output();

  for (const char* path : {"Tax.Rate", "Path/Name", "Till|2.Id", "Shop.Back\\Office"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ask(TK_OUTLETBOARD_GET, path).token, TK_SYS_NAK);
    EXPECT_EQ(ask(TK_OUTLETBOARD_SET, nuls({path, "9"})).token, TK_SYS_NAK);
    EXPECT_TRUE(logged(std::string("[StoreWideConfig] The published key [") + path +
                       "] cannot be reached: a name on its path is empty or holds '.', '|', '/' or '\\'."))
        << output();
  }
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Shop.Open").data, "yes");
  const Rows rows = table();
  EXPECT_NE(std::find(rows.begin(), rows.end(), std::pair<std::string, std::string>{"Tax.Rate", "20"}), rows.end());
  EXPECT_TRUE(hypervisor_.requests(TK_EVT_EVENT).empty());
  EXPECT_EQ(stop(), 0);
}

// A dotted or empty name can give a key the path of another: the table holds one
// row per path (its paths are unique, so two rows failed the whole
// publication and the service did not start), the key that GET and SET
// reach keeps the path, and between two that neither reaches the first
// keeps the row.
TEST_F(OutletboardProcess, AKeyWhoseDottedNameIsAnotherKeysPathLeavesThatKeyItsRow) {
  std::vector<Group> groups = sample_groups();
  groups[1].keys.push_back({"Tax.Rate", {"20"}});
  groups[1].groups.push_back({"Tax", {{"Rate", {"5"}}}, {}});
  groups[1].keys.push_back({"Till|2.Id", {"first"}});
  groups[1].groups.push_back({"Till|2", {{"Id", {"second"}}}, {}});
  // The lookup skips an empty name: its keys take the paths of the keys
  // above it.
  groups[1].groups.push_back({"", {{"Name", {"hidden"}}, {"Alone", {"a"}}}, {}});
  start(groups);
  for (const char* path : {"Tax.Rate", "Name"})
    EXPECT_TRUE(logged(std::string("[StoreWideConfig] The published key [") + path +
                       "] shares its path with a key GET and SET cannot reach; the path and the table's row are its "
                       "own."))
        << path << "\n" << output();
  EXPECT_TRUE(logged("[StoreWideConfig] The published group [] has an empty name: GET and SET cannot reach its keys."))
      << output();
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Tax.Rate").data, "5");
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Name").data, "Sample store");
  EXPECT_EQ(ask(TK_OUTLETBOARD_SET, nuls({"Tax.Rate", "6"})).token, TK_SYS_ACK);
  for (const char* path : {"Till|2.Id", "Alone"}) {
    EXPECT_EQ(ask(TK_OUTLETBOARD_GET, path).token, TK_SYS_NAK) << path;
    EXPECT_TRUE(logged(std::string("[StoreWideConfig] The published key [") + path + "] cannot be reached"))
        << path << "\n" << output();
  }
  Rows rows = table();
  std::sort(rows.begin(), rows.end());
  Rows expected = kPublished;
  expected.insert(expected.end(), {{"Tax.Rate", "6"}, {"Till|2.Id", "first"}, {"Alone", "a"}});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
  restart();
  EXPECT_EQ(ask(TK_OUTLETBOARD_GET, "Tax.Rate").data, "6");
  EXPECT_EQ(stop(), 0);
}

// What other components call: the values GET serves.
TEST_F(OutletboardProcess, TheClientCallGetsTheValuesGetServes) {
  start();
  hypervisor_.locate("StoreWideConfig", "127.0.0.1", port_);
  const int own_port = quenzo_test::unused_port();
  setenv("WARDENIP", "127.0.0.1", 1);
  setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
  setenv("WARDENCOMPPORT", std::to_string(own_port).c_str(), 1);
  int status = 0;
  MB_EasyContext* bus = MB_EasyInitialize("StoreWideClient", &status, __FILE__, __LINE__);
  ASSERT_NE(bus, nullptr) << status;
  int count = 0;
  char** values = nullptr;
  ASSERT_EQ(cfgeasy_GetStoreWideKey(bus, "Store.Languages", nullptr, &count, &values, __FILE__, __LINE__), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ((std::vector<std::string>{values[0], values[1], values[2]}),
            (std::vector<std::string>{"en", "fr", "de"}));
  sys_memrelease(values, nullptr, __FILE__, __LINE__);
  values = nullptr;
  EXPECT_EQ(cfgeasy_GetStoreWideKey(bus, "Store.Nothing", nullptr, &count, &values, __FILE__, __LINE__),
            SE_CFGBADNAME);
  MB_EasyFinalize(bus);
  EXPECT_EQ(stop(), 0);
}

TEST_F(OutletboardProcess, AStartWithoutWhatItNeedsEndsWithItsLine) {
  struct Case {
    const char* label;
    std::vector<Group> groups;
    std::vector<std::string> unset;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no LOADERCFG", sample_groups(), {"LOADERCFG"},
       "[StoreWideConfig] Error getting configuration file name from environment variable. rc: "},
      {"no CURNODEID", sample_groups(), {"CURNODEID"},
       "[StoreWideConfig] Error getting node id from environment variable. rc: "},
      {"no published group", {{"StoreWideConfig", {{"PersistenceService", {"Persistence"}}}, {}}}, {},
       "[StoreWideConfig] Unable to local the public part of the configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    launch(c.groups, {}, c.unset);
    EXPECT_EQ(child_->exit_code(20s), 0);
    EXPECT_TRUE(logged(c.line)) << output();
    EXPECT_TRUE(logged("[StoreWideConfig] finalized successfully.")) << output();
    EXPECT_EQ(persistence_->count(TK_PERSIST_SCRIPTEXEC), 0);
  }
}

}  // namespace
