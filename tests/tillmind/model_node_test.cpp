// The POS controller's model and queries on a real store node: `warden` in
// a private network namespace, the sample deployment's `larder` with its
// agents, `outletboard` (its sample bundle, with the store id the test
// sets or leaves out), the sample `tillmind` bundle (POS 1, 2 and 9, POS 1
// with the drawer CD1), started by the test through the hypervisor once
// the node serves, and the sample node's stand-ins of the translation
// service I18N and of the front end HttpInterface, which records every
// "POS%d" event it takes; where the test asks for them, the sample's
// `tabulon9` (POS 9's sale control, embedded) and a peripherals host with
// the probe drawer CD1. The model of each POS carries the store id that
// `outletboard` publishes (-1 when it has none), the drawer opened and the
// order created before the controller started, the POS list is the
// hypervisor's POS services, and the front end is sent nothing while no
// part of the model changes; a drawer opened while the controller runs
// reaches the front end and the subscriber of POS_CASH_DRAWER, and the
// audit log `chronicler`, running beside, stores it as a CASHDRAWER record.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "audit_check.h"
#include "kitbag/cxx/xml_read.h"
#include "larder_node.h"
#include "support/child.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::eventually;

// The text of `text` between the first `open` and the `close` after it
// ("" when either is missing).
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t end = text.find(close, start + open.size());
  return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

class TillmindModelNode : public persistence_test::LarderNodeTest {
 protected:
  // Adds a peripherals host whose drawer CD1 is the probe driver served
  // by the sample drawer library, and POS 9's sale control.
  void add_drawer_and_sale() {
    setenv("DRVPROBE_RECORD", scratch().file("probe.txt").c_str(), 1);
    for (const auto& [file, target] : std::vector<std::pair<std::string, std::string>>{
             {"libdrvprobe.so", DRVPROBE_LIBRARY}, {"libcashdrawer.so", CASHDRAWER_LIBRARY}})
      fs::create_symlink(target, fs::path(workdir()) / file);
    add_bundle("peripherals", quenzo_test::peripherals_bundle({quenzo_test::probe_device("CD1", "cashdrawer")}));
    add_deployment_bundle("tabulon9");
  }
  void TearDown() override {
    unsetenv("DRVPROBE_RECORD");
    LarderNodeTest::TearDown();
  }

  // Starts the node with the store id key's element replaced by `store_id`
  // (an empty text leaves the key out); the controller waits for
  // start_controller.
  void start_node(const std::string& store_id) {
    add_bundle("i18n", quenzo_test::sample_bundle("i18n"));
    add_bundle("httpinterface", quenzo_test::sample_bundle("httpinterface"));
    std::string outletboard = quenzo_test::deployment_bundle("outletboard");
    const std::string key = "<key name=\"Id\"><string>1</string></key>";
    const size_t at = outletboard.find(key);
    ASSERT_NE(at, std::string::npos);
    outletboard.replace(at, key.size(),
                        store_id.empty() ? std::string() : "<key name=\"Id\"><string>" + store_id + "</string></key>");
    add_bundle("outletboard", outletboard);
    std::string tillmind = quenzo_test::deployment_bundle("tillmind");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"<key name=\"InitialState\"><string>automatic</string></key>",
              "<key name=\"InitialState\"><string>manual</string></key>"},
             {"<key name=\"cashdrawer\"><string>Drawer</string></key>",
              "<key name=\"cashdrawer\"><string>CD1</string></key>"}}) {
      const size_t found = tillmind.find(from);
      ASSERT_NE(found, std::string::npos) << from;
      tillmind.replace(found, from.size(), to);
    }
    add_bundle("tillmind", tillmind);
    start_sample();
  }
  void start_controller() {
    ASSERT_EQ(client({"--compstart", "tillmind"}).status, 0) << node_.output_tail();
    ASSERT_TRUE(node_.wait_for_service("POS9", 120s)) << node_.output_tail();
    ASSERT_TRUE(log_has("POS Controller started with success", 120s)) << node_.output_tail();
  }

  // One request with tabulon's test client (positional values) to the
  // service; its output.
  std::string tabulon_test(int32_t token, const std::string& service, const std::string& params) const {
    quenzo_test::ChildOptions options;
    options.output = quenzo_test::ChildOptions::Output::pipe;
    options.workdir = workdir();
    options.env["WARDENIP"] = node_.address();
    options.env["WARDENPORT"] = std::to_string(node_.port());
    options.env["LD_LIBRARY_PATH"] = quenzo_test::libraries_folder();
    return quenzo_test::run_child({quenzo_test::program("tabulon"), "--test", std::to_string(token), "--service",
                                   service, "--params", params},
                                  60s, options)
        .output;
  }

  // One request to the drawer CD1, named in the request (the host serves
  // all its devices at one address).
  Answer ask_drawer(int32_t token) const {
    const Answer found = ask(TK_WARDEN_FIND_SERVICE, "CD1", FM_STRING, 5'000'000);
    const std::vector<std::string> at = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || at.size() < 2) return {};
    return quenzo_test::ask(at[0], std::atoi(at[1].c_str()), token, {}, FM_STRING, 10'000'000, "CD1");
  }

  // The model document of the POS ("" when it is not answered).
  std::string model(int pos) {
    const Answer a = ask_service("POS" + std::to_string(pos), TK_POS_GETMODEL, std::to_string(pos) + '\0', FM_PARAM);
    EXPECT_EQ(a.token, TK_SYS_ACK) << node_.output_tail();
    return a.token == TK_SYS_ACK ? a.data : "";
  }

  // The store id of the POS's model ("" when the model does not read).
  std::string store_id(int pos) {
    const kitbag::XmlDocument doc = kitbag::xml_parse(pool_.get(), model(pos));
    if (!doc.ok()) return "";
    const char* id = kitbag::xml_attr(kitbag::xml_child(doc.root(), "PosState"), "storeId");
    return id ? id : "";
  }

  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
};

// Before the controller starts, CD1 is opened and an order is created on
// POS 9; the controller's first models carry both, with the store id.
TEST_F(TillmindModelNode, TheModelCarriesWhatTheNodeHeldAtTheStartAndThePosListIsTheHypervisors) {
  add_drawer_and_sale();
  ASSERT_NO_FATAL_FAILURE(start_node("1234"));
  Answer opened;
  ASSERT_TRUE(eventually([&] {
    opened = ask_drawer(TK_CDRAWER_OPEN);
    return opened.token == TK_SYS_ACK;
  }, 60s)) << opened.token << " " << opened.data << node_.output_tail();
  EXPECT_EQ(ask_drawer(TK_CDRAWER_GETSTATUS).data.c_str(), std::string("OPENED"));
  ASSERT_TRUE(eventually([&] {
    return tabulon_test(TK_SLCTRL_OMGR_ORDERPICT, "ORDERMGR9", "9").find("Response parameters:") != std::string::npos;
  }, 120s, 500ms)) << node_.output_tail();
  const std::string created = tabulon_test(TK_SLCTRL_OMGR_CREATEORDER, "ORDERMGR9", "|9|1");
  ASSERT_NE(created.find("param[0000] = [0]"), std::string::npos) << created << node_.output_tail();
  const std::string order_id = between(created, " orderId=\"", "\"");
  ASSERT_FALSE(order_id.empty()) << created;
  const std::string pictured = tabulon_test(TK_SLCTRL_OMGR_ORDERPICT, "ORDERMGR9", "9");
  std::string picture = between(pictured, "param[0002] = [", "]\n");
  ASSERT_NE(picture.find("<?xml "), std::string::npos) << pictured;
  picture.erase(0, picture.find("?>") + 2);
  ASSERT_NE(picture.find(" orderId=\"" + order_id + "\""), std::string::npos) << pictured;

  ASSERT_NO_FATAL_FAILURE(start_controller());
  for (int pos : {1, 2, 9}) EXPECT_EQ(store_id(pos), "1234") << pos;

  // POS 9's current order is the order, its picture without the declaration
  // (after the line break that ends the element's start tag).
  const std::string pos9 = model(9);
  EXPECT_EQ(between(pos9, "<CurrentOrder id=\"" + order_id + "\">", "</CurrentOrder>"), "\n" + picture) << pos9;
  // POS 1's drawer is open.
  const kitbag::XmlDocument pos1 = kitbag::xml_parse(pool_.get(), model(1));
  ASSERT_TRUE(pos1.ok());
  const apr_xml_elem* drawer = kitbag::xml_child(pos1.root(), "CashDrawer");
  ASSERT_NE(drawer, nullptr);
  EXPECT_STREQ(kitbag::xml_attr(drawer, "name"), "CD1");
  EXPECT_STREQ(kitbag::xml_attr(drawer, "status"), "OPENED");
  EXPECT_EQ(kitbag::xml_text(kitbag::xml_child(pos1.root(), "CashDrawerStatus")), "OPENED");

  const Answer list = ask_service("POS1", TK_POS_GETPOSLIST, {}, FM_STRING);
  EXPECT_EQ(list.token, TK_SYS_ACK);
  EXPECT_EQ(list.data, std::string("1\0" "2\0" "9", 5));

  // The front end's stand-in started and has taken no event: no part of
  // any model has changed.
  const std::vector<std::string> lines = quenzo_test::file_lines(workdir() + "/httpinterface.txt");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find(" start ") != std::string::npos; }));
  for (const std::string& line : lines) EXPECT_EQ(line.find("TK_EVT_EVENT"), std::string::npos) << line;
}

TEST_F(TillmindModelNode, WithoutAStoreIdEveryPosShowsMinusOne) {
  ASSERT_NO_FATAL_FAILURE(start_node(""));
  ASSERT_NO_FATAL_FAILURE(start_controller());
  for (int pos : {1, 2, 9}) EXPECT_EQ(store_id(pos), "-1") << pos;
}

// A drawer opened while the controller runs: the drawer's interface library
// publishes CASH_DRAWER, and the controller sends POS 1's drawers part to
// the front end and POS_CASH_DRAWER to its subscriber, which the audit log
// stores.
TEST_F(TillmindModelNode, ADrawerOpenedReachesTheFrontEndAndTheDrawerSubscriber) {
  add_drawer_and_sale();
  add_bundle("chronicler", quenzo_test::sample_bundle("chronicler"));
  add_bundle("drawerwatcher",
             quenzo_test::bundle_text("DrawerWatcher", quenzo_test::program("test_component"),
                                      {"--name", "DrawerWatcher", "--subscribe", "POS_CASH_DRAWER", "--record",
                                       "drawerwatcher.txt", "--exit-after", "600"}));
  ASSERT_NO_FATAL_FAILURE(start_node("1"));
  ASSERT_NO_FATAL_FAILURE(start_controller());
  const std::string watcher = workdir() + "/drawerwatcher.txt";
  auto watcher_has = [&](const std::string& text) {
    return eventually([&] { return quenzo_test::read_text(watcher).find(text) != std::string::npos; }, 60s);
  };
  ASSERT_TRUE(watcher_has("start")) << node_.output_tail();
  ASSERT_TRUE(eventually([&] { return ask_drawer(TK_CDRAWER_OPEN).token == TK_SYS_ACK; }, 60s)) << node_.output_tail();

  const std::string front_end = workdir() + "/httpinterface.txt";
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : quenzo_test::file_lines(front_end))
      if (line.find("POS1") != std::string::npos && line.find("CASH_DRAWER") != std::string::npos &&
          line.find("<CashDrawerStatus>OPENED</CashDrawerStatus>") != std::string::npos)
        return true;
    return false;
  }, 60s)) << quenzo_test::read_text(front_end);
  EXPECT_TRUE(watcher_has(R"(<POSCashDrawer posid="1" period="0" drawer="CD1" status="OPENED"/>)"))
      << quenzo_test::read_text(watcher);
  EXPECT_NE(model(1).find(R"(<CashDrawer name="CD1" status="OPENED"/>)"), std::string::npos) << model(1);

  // The audit record of the drawer (a CASHDRAWER record, stored under the
  // event's type), in the file of the event's period.
  const std::string audit = datadir() + "/audit_data/quenzo_audit_0.log";
  std::vector<audit_test::StoredRow> drawers;
  EXPECT_TRUE(eventually([&] {
    drawers.clear();
    for (const audit_test::StoredRow& row : audit_test::read_rows(audit))
      if (row.type == "CASH_DRAWER") drawers.push_back(row);
    return !drawers.empty();
  }, 60s)) << node_.output_tail();
  ASSERT_EQ(drawers.size(), 1u);
  EXPECT_EQ(drawers[0].pos_id, "1");
  EXPECT_EQ(drawers[0].period, "0");
  EXPECT_NE(drawers[0].decoded.find(R"(<POSCashDrawer posid="1" period="0" drawer="CD1" status="OPENED"/>)"),
            std::string::npos)
      << drawers[0].decoded;
}

}  // namespace
