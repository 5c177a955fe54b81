// The kitchen display controller on a real node (warden in the test's
// private network namespace) from the sample's galley bundle, beside a
// test component standing in for the front end "HttpInterface": listed
// running with its service, answering requests; killed with SIGKILL it is
// started again by the bundle's restart policy and answers again; stopped
// on request (TK_CMP_TERM_NOW from the hypervisor) it leaves with code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "node_harness.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;

class GalleyNode : public quenzo_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    add_bundle("galley", quenzo_test::read_text(SAMPLE_GALLEY_BUNDLE));
    add_bundle("frontend", quenzo_test::bundle_text("frontend", quenzo_test::program("test_component"),
                                                     {"--name", "HttpInterface", "--service",
                                                      "HttpInterface:HttpInterface", "--exit-after", "300"}));
  }

  // A request the controller does not serve, answered TK_SYS_NAK by the
  // running controller at its listed port.
  bool answers(int port) const {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", port, TK_PROD_REFRESHVIEW,
                                                   quenzo_test::params({"GRILL"}, true), FM_PARAM, 10'000'000,
                                                   "KdsController");
    return a.arrived && a.token == TK_SYS_NAK;
  }
};

TEST_F(GalleyNode, RunsFromItsBundleIsRestartedAfterAKillAndStopsOnRequest) {
  start();
  ASSERT_TRUE(node_.wait_for_service("KdsController", 60s)) << node_.output_tail();
  const quenzo_test::Listed first =
      wait_listed("galley", [](const quenzo_test::Listed& l) { return l.status == 1 && l.pid > 0; });
  ASSERT_EQ(first.status, 1) << node_.output_tail();
  const std::string list = client({"--list"}).output;
  EXPECT_NE(list.find(R"(<service name="KdsController" type="KdsController")"), std::string::npos) << list;
  EXPECT_TRUE(log_has("[kds] KDS Controller started with success", 30s)) << node_.output_tail();
  EXPECT_TRUE(answers(first.port));

  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  const quenzo_test::Listed again = wait_listed(
      "galley",
      [&](const quenzo_test::Listed& l) { return l.status == 1 && l.pid > 0 && l.pid != first.pid && l.restartcount >= 1; },
      60s);
  ASSERT_NE(again.pid, first.pid) << node_.output_tail();
  EXPECT_GE(again.restartcount, 1);
  EXPECT_TRUE(quenzo_test::eventually([&] { return answers(again.port); }, 60s, 500ms)) << node_.output_tail();

  EXPECT_EQ(client({"--compstop", "galley"}).status, 0);
  // (The bundle's restart policy may start it again afterwards: the
  // hypervisor restarts a stopped component unless it was killed.)
  EXPECT_TRUE(log_has("[kds] KDS Controller leaving with code: 0", 30s)) << node_.output_tail();
  stop();
}

// The kitchen of the sample bundle (its buzzer Bell renamed BZ1 and its
// bump bar KitchenBar BB1, probe devices of a peripherals host), the front
// end recording the changes of displays 1, 2, 3 and 5, and the production system stand-in turning every
// order in progress into a production order of GRILL.
class GalleyKitchen : public quenzo_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    std::string galley = quenzo_test::read_text(SAMPLE_GALLEY_BUNDLE);
    const std::string bell = "<group name=\"Bell\">";
    ASSERT_NE(galley.find(bell), std::string::npos);
    galley.replace(galley.find(bell), bell.size(), "<group name=\"BZ1\">");
    const std::string bar = "<group name=\"KitchenBar\">";
    ASSERT_NE(galley.find(bar), std::string::npos);
    galley.replace(galley.find(bar), bar.size(), "<group name=\"BB1\">");
    add_bundle("galley", galley);
    frontend_ = scratch().file("frontend.txt");
    production_ = scratch().file("production.txt");
    probe_ = scratch().file("probe.txt");
    add_bundle("frontend", quenzo_test::bundle_text("frontend", quenzo_test::program("test_component"),
                                                     {"--name", "HttpInterface", "--service", "HttpInterface:HttpInterface",
                                                      "--subscribe", "KDS1", "--subscribe", "KDS2", "--subscribe", "KDS3", "--subscribe", "KDS5",
                                                      "--record", frontend_, "--exit-after", "300"}));
    add_bundle("production", quenzo_test::bundle_text("production", quenzo_test::program("production_system"),
                                                       {"--view", "GRILL", "--record", production_, "--exit-after", "300"}));
    add_bundle("peripherals", quenzo_test::peripherals_bundle(
                                  {quenzo_test::probe_device("BZ1", "buzzer"), quenzo_test::probe_device("BB1", "bumpbar")}));
    // The host finds the driver and the interface library in its working folder.
    const std::filesystem::path work = scratch().file("work");
    std::filesystem::create_directories(work);
    for (const char* library : {"libdrvprobe.so", "libbuzzer.so", "libbumpbar.so"})
      std::filesystem::create_symlink(std::filesystem::path(quenzo_test::libraries_folder()) / library, work / library);
    node_.set_workdir(work.string());
    start({{"DRVPROBE_RECORD", probe_}});
    for (const char* service : {"KdsController", "HttpInterface", "ProductionSystem"})
      ASSERT_TRUE(node_.wait_for_service(service, 60s)) << service << "\n" << node_.output_tail();
    // The buzzer is a service the host registers once its device started.
    ASSERT_TRUE(quenzo_test::eventually(
        [&] { return ask_node(TK_WARDEN_QUERY_BY_TYPE, std::string("buzzer\0" "1", 8), FM_PARAM).data == "BZ1"; }, 60s))
        << node_.output_tail();
    ASSERT_TRUE(log_has("[kds] KDS Controller started with success", 30s)) << node_.output_tail();
    ASSERT_TRUE(quenzo_test::eventually([&] { return !lines_with(production_, "start").empty(); }, 30s));
    port_ = quenzo_test::listed(client({"--list"}).output, "galley").port;
    ASSERT_GT(port_, 0);
  }

  static std::vector<std::string> lines_with(const std::string& file, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : quenzo_test::file_lines(file))
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  quenzo_test::Answer ask_node(int32_t token, const std::string& data, int32_t format) const {
    return NodeTest::ask(token, data, format);
  }
  quenzo_test::Answer ask(int32_t token, const std::string& data, int32_t format = FM_PARAM) const {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, 30'000'000, "KdsController");
  }

  // ORDER_MODIFIED as the sale control publishes it; the production
  // system stand-in answers it with a production order of GRILL.
  void sell(int order, int state) {
    const std::string picture = "<Order posId=\"1\" orderId=\"" + std::to_string(order) + "\" stateId=\"" +
                                std::to_string(state) + "\"><Item itemId=\"2001\" qty=\"1\"/></Order>";
    const quenzo_test::ChildResult sent = quenzo_test::run_child(
        {quenzo_test::program("bus_client"), "--address", node_.tcp(), "--token", "TK_EVT_EVENT", "--param",
         "<Event subject=\"ORDER_MODIFIED\" type=\"OPERATION\" persistence=\"Persistence\">" + picture + "</Event>",
         "--param", "ORDER_MODIFIED", "--param", "DO_SALE", "--param", "false", "--param", "1", "--param", "60",
         "--param", "ORDER_MODIFIED_QUEUE", "--timeout", "30000"},
        40s);
    ASSERT_EQ(sent.status, 0) << sent.output;
    ASSERT_TRUE(quenzo_test::eventually(
        [&] { return !lines_with(production_, "sent " + std::to_string(order) + " ").empty(); }, 30s))
        << quenzo_test::read_text(production_);
  }

  // The front end's records of changes of the type to the display.
  std::vector<std::string> changes(const std::string& kds, const std::string& type) const {
    return lines_with(frontend_, "\\0" + kds + "\\0" + type + "\\0");
  }

  std::string frontend_;
  std::string production_;
  std::string probe_;
  int port_ = 0;
};

TEST_F(GalleyKitchen, OrdersReachTheDisplaysOfTheirViewAndTheModelMatchesTheBundle) {
  // The model over the bus, read by a strict parser.
  const quenzo_test::Answer model = ask(TK_KDS_GETMODEL, "1", FM_STRING);
  ASSERT_EQ(model.token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_EQ(model.format, FM_XML);
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), model.data);
  ASSERT_TRUE(doc.ok()) << doc.error << "\n" << model.data;
  EXPECT_STREQ(kitbag::xml_attr(doc.root(), "kdsId"), "1");
  EXPECT_STREQ(kitbag::xml_attr(kitbag::xml_child(doc.root(), "Title"), "desc"), "Grill 1");
  EXPECT_NE(model.data.find("<Buzzer name=\"BZ1\">"), std::string::npos) << model.data;
  EXPECT_NE(model.data.find("<Threshold id=\"3\" value=\"240\"/>"), std::string::npos) << model.data;
  EXPECT_NE(model.data.find("<Prefix name=\"SIDE\" value=\"&gt; \"/>"), std::string::npos) << model.data;
  EXPECT_NE(model.data.find("<KDSs>\n\t\t<KDS id=\"5\" desc=\"Expo\"/>\n\t\t<KDS id=\"3\" desc=\"Fryer\"/>\n\t\t"
                            "<KDS id=\"2\" desc=\"Grill 2\"/>\n\t\t<KDS id=\"1\" desc=\"Grill 1\"/>\n\t</KDSs>"),
            std::string::npos)
      << model.data;

  // A totalled order calls the cook: displays 2 then 1, and BZ1 once.
  sell(1001, 3);
  ASSERT_TRUE(quenzo_test::eventually(
      [&] { return !changes("KDS1", "PROD_ORDER_1001").empty() && !changes("KDS2", "PROD_ORDER_1001").empty(); }, 30s))
      << quenzo_test::read_text(frontend_) << node_.output_tail();
  EXPECT_TRUE(changes("KDS3", "PROD_ORDER_1001").empty());
  const std::string change = changes("KDS2", "PROD_ORDER_1001").at(0);
  EXPECT_NE(change.find("TK_EVT_EVENT 2 <Event subject=\"KDS2\" type=\"PROD_ORDER_1001\">\\n\\t<ViewUpdate>"),
            std::string::npos)
      << change;
  EXPECT_NE(change.find("<ProductionOrder order_id=\"1001\" buzz_flag=\"true\""), std::string::npos) << change;
  EXPECT_EQ(change.find("<?xml"), std::string::npos) << change;
  // (the controller's lines reach the node's log through its output pipe)
  ASSERT_TRUE(log_has("[kds] sending order 1001 to KDS1", 30s)) << node_.output_tail();
  const std::string log = node_.log();
  const size_t to2 = log.find("[kds] sending order 1001 to KDS2");
  const size_t to1 = log.find("[kds] sending order 1001 to KDS1");
  ASSERT_NE(to2, std::string::npos);
  EXPECT_LT(to2, to1);
  EXPECT_TRUE(quenzo_test::eventually([&] { return lines_with(probe_, "drv_command name=BZ1").size() >= 2; }, 30s))
      << quenzo_test::read_text(probe_);
  EXPECT_EQ(lines_with(probe_, "drv_command name=BZ1").size(), 2u) << quenzo_test::read_text(probe_);  // begin, end

  // Disabled by their view, the grill's displays get no orders until they
  // are enabled again.
  EXPECT_EQ(ask(TK_KDS_DISABLE_VIEW, quenzo_test::params({"GRILL"}, true)).token, TK_SYS_ACK);
  sell(1002, 1);
  sell(1003, 1);  // the changes of one order come before the next's (one thread serves the stand-in)
  EXPECT_EQ(ask(TK_KDS_ENABLE_VIEW, quenzo_test::params({"GRILL"}, true)).token, TK_SYS_ACK);
  sell(1004, 1);
  EXPECT_TRUE(quenzo_test::eventually([&] { return !changes("KDS1", "PROD_ORDER_1004").empty(); }, 30s))
      << quenzo_test::read_text(frontend_);
  for (const char* order : {"PROD_ORDER_1002", "PROD_ORDER_1003"}) {
    EXPECT_TRUE(changes("KDS1", order).empty()) << order;
    EXPECT_TRUE(changes("KDS2", order).empty()) << order;
  }
  EXPECT_EQ(changes("KDS1", "STATUS").size(), 2u) << quenzo_test::read_text(frontend_);
  stop();
}

TEST_F(GalleyKitchen, CommandsReachTheProductionSystemAndKeysTheFrontEnd) {
  // A command from a front end, byte for byte at the production system.
  EXPECT_EQ(ask(TK_KDS_SET_PROD_STATE, quenzo_test::params({"1", "1005", "SERVED"})).token, TK_SYS_ACK);
  EXPECT_TRUE(quenzo_test::eventually(
      [&] { return !lines_with(production_, "TK_PROD_SETORDERSTATE 2 1005\\0GRILL\\0SERVED").empty(); }, 30s))
      << quenzo_test::read_text(production_);

  // Keys pressed on BB1, published by its interface library: the next zoom
  // level of display 5, then its command Bump.
  for (const char* key : {"key 16", "key 2"}) {
    const quenzo_test::ChildResult pressed = quenzo_test::run_child(
        {quenzo_test::program("bus_client"), "--service", "BB1", "--hypervisor", node_.tcp(), "--token", "TK_DRV_IOCTL",
         "--data", key},
        30s);
    EXPECT_NE(pressed.output.find("token TK_SYS_ACK"), std::string::npos) << pressed.output;
  }
  ASSERT_TRUE(quenzo_test::eventually([&] { return !changes("KDS5", "COMMAND").empty(); }, 30s))
      << quenzo_test::read_text(frontend_) << node_.output_tail();
  ASSERT_EQ(changes("KDS5", "LAYOUT").size(), 1u) << quenzo_test::read_text(frontend_);
  EXPECT_NE(changes("KDS5", "LAYOUT")[0].find(R"(<Layout cols="2" rows="1" hold="-1" total="-1" lines="30")"),
            std::string::npos)
      << changes("KDS5", "LAYOUT")[0];
  EXPECT_NE(changes("KDS5", "COMMAND")[0].find(R"(<Command name="Bump"/>)"), std::string::npos);

  // Without the production system the command is answered TK_SYS_NAK.
  EXPECT_EQ(client({"--compstop", "production"}).status, 0);
  EXPECT_EQ(ask(TK_KDS_SET_PROD_STATE, quenzo_test::params({"1", "1006"})).token, TK_SYS_NAK) << node_.output_tail();
  stop();
}

}  // namespace
