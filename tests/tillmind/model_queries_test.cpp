// The model and the queries of the POS controller running in this process
// (its real start, loop and stop) against the fake hypervisor and scripted
// outside services: what the start-up reload found (store id, drawers,
// current order) is in the PosModel of GETMODEL; a store id that cannot be
// read shows as -1; the POS list comes from the hypervisor's services of
// type POS; the configuration file comes back whole; nothing is published
// to the front end before a part changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_read.h"
#include "support/params.h"

namespace tillmind_test {
namespace {

class ModelQueries : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    drawer_.on(TK_CDRAWER_GETSTATUS, [](const quenzo_test::Request&) { return Reply{TK_SYS_ACK, FM_STRING, "OPENED"}; });
    hypervisor_.locate("CD1", "127.0.0.1", drawer_.port());
    configure({{"defaultLanguage", {"en"}}},
              {pos_group("POS1", {}, {Group{"UsedServices", {{"cashdrawer", {"CD1"}}}, {}}}), pos_group("POS2"),
               pos_group("POS9")});
  }
  // The PosModel of the POS, parsed (a failed test when it does not read).
  kitbag::XmlDocument model(int pos) {
    const Answer a = ask_pos(pos, TK_POS_GETMODEL, std::to_string(pos) + std::string(1, '\0'));
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.format, FM_XML);
    text_ = a.data;
    kitbag::XmlDocument doc = kitbag::xml_parse(pool_.get(), a.data);
    EXPECT_TRUE(doc.ok()) << doc.error << "\n" << a.data;
    return doc;
  }
  std::string model_text() const { return text_; }
  // Starts the controller with its contexts taken as loaded: no
  // persistence service runs here, and the model is what the start found.
  int start_loaded() {
    return start([](controller_ctx* ctl) {
      for (posctx* ctx : kitbag::ll_items<posctx>(ctl->contexts)) {
        kitbag::AprLockGuard guard(ctx->mutex);
        ctx->loaded = 1;
      }
    });
  }

  FakeHypervisor drawer_;  // the drawer service "CD1"
  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
  std::string text_;
};

TEST_F(ModelQueries, TheModelShowsWhatTheStartFound) {
  store_.on(TK_OUTLETBOARD_GET, [](const quenzo_test::Request&) { return Reply{TK_SYS_ACK, FM_PARAM, "1234"}; });
  const std::string picture = "<Order posId=\"9\" orderId=\"77\" stateId=\"1\"><SaleLine itemCode=\"1\"/></Order>";
  orders_.on(TK_SLCTRL_OMGR_ORDERPICT, [picture](const quenzo_test::Request& r) {
    if (r.texts().empty() || r.texts()[0] != "9") return no_current_order();
    return Reply{TK_SYS_ACK, FM_PARAM,
                 quenzo_test::params({"0", "Request processed successfully",
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + picture}, true)};
  });
  ASSERT_EQ(start_loaded(), 0) << log_.text();

  const kitbag::XmlDocument nine = model(9);
  ASSERT_TRUE(nine.ok());
  EXPECT_STREQ(kitbag::xml_attr(kitbag::xml_child(nine.root(), "PosState"), "storeId"), "1234");
  EXPECT_STREQ(kitbag::xml_attr(kitbag::xml_child(nine.root(), "PosState"), "version"), "7.1.0");
  const apr_xml_elem* order = kitbag::xml_child(nine.root(), "CurrentOrder");
  ASSERT_NE(order, nullptr);
  EXPECT_STREQ(kitbag::xml_attr(order, "id"), "77");
  EXPECT_NE(model_text().find(picture + "</CurrentOrder>"), std::string::npos) << model_text();
  EXPECT_EQ(model_text().find("<?xml", 1), std::string::npos);

  const kitbag::XmlDocument one = model(1);
  ASSERT_TRUE(one.ok());
  const apr_xml_elem* drawer = kitbag::xml_child(one.root(), "CashDrawer");
  ASSERT_NE(drawer, nullptr);
  EXPECT_STREQ(kitbag::xml_attr(drawer, "name"), "CD1");
  EXPECT_STREQ(kitbag::xml_attr(drawer, "status"), "OPENED");
  EXPECT_EQ(kitbag::xml_text(kitbag::xml_child(one.root(), "CashDrawerStatus")), "OPENED");
  EXPECT_EQ(kitbag::xml_child(one.root(), "CurrentOrder")->first_child, nullptr);

  // Nothing was published to the front end: no part has changed.
  for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) {
    EXPECT_EQ(r.texts().at(1).rfind("POS", 0), std::string::npos) << r.texts().at(1);
  }
}

TEST_F(ModelQueries, AStoreIdThatCannotBeReadShowsAsMinusOne) {
  store_.on(TK_OUTLETBOARD_GET, [](const quenzo_test::Request&) { return Reply::nak(); });
  ASSERT_EQ(start_loaded(), 0) << log_.text();
  for (int pos : {1, 2, 9}) {
    const kitbag::XmlDocument doc = model(pos);
    ASSERT_TRUE(doc.ok());
    EXPECT_STREQ(kitbag::xml_attr(kitbag::xml_child(doc.root(), "PosState"), "storeId"), "-1") << pos;
  }
}

TEST_F(ModelQueries, ThePosListAndTheConfigurationFile) {
  hypervisor_.script([](const quenzo_test::Request& r) -> std::optional<Reply> {
    if (r.token != TK_WARDEN_QUERY_BY_TYPE) return std::nullopt;
    return Reply{TK_WARDEN_QUERY_BY_TYPE, FM_PARAM, quenzo_test::params({"POS1", "POS2", "POS9"})};
  });
  ASSERT_EQ(start_loaded(), 0) << log_.text();
  const Answer list = ask_pos(2, TK_POS_GETPOSLIST, {}, FM_STRING);
  EXPECT_EQ(list.token, TK_SYS_ACK);
  EXPECT_EQ(list.data, std::string("1\0" "2\0" "9", 5));

  const Answer config = ask_pos(1, TK_POS_GETCONFIG, {}, FM_STRING);
  EXPECT_EQ(config.token, TK_SYS_ACK);
  EXPECT_EQ(config.format, FM_XML);
  EXPECT_EQ(config.data, quenzo_test::read_text(getenv("LOADERCFG")));
}

}  // namespace
}  // namespace tillmind_test
