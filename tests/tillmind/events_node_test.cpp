// The POS controller's events on a real store node: `warden` in a private
// network namespace, the sample deployment's `larder`, `outletboard`, sale
// controls `tabulon1`, `tabulon2` and `tabulon9`, the sample node's
// stand-ins of I18N and of the front end (which records every "POS%d"
// event it takes), and `tillmind`. A sale on POS 1 reaches the front end as
// an ORDER_MODIFIED change holding the order, and the order in progress
// refuses an operator logout; once the order is voided by its id (whose
// picture names no POS) the POS has no order in progress and the logout
// passes.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "controller_node.h"
#include "support/scratch_dir.h"

namespace tillmind_test {
namespace {

const std::string kPeriod = "20261218";

class TillmindEventsNode : public ControllerNodeTest {
 protected:
  void SetUp() override {
    ControllerNodeTest::SetUp();
    add_bundle("i18n", quenzo_test::sample_bundle("i18n"));
    add_bundle("httpinterface", quenzo_test::sample_bundle("httpinterface"));
  }
  // One XML request to the POS's order service.
  sale_test::Reply order(int pos, int32_t token, const std::string& attributes,
                         int64_t timeout = 120'000'000) const {
    const std::string service = "ORDERMGR" + std::to_string(pos);
    const Answer found = ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
    const std::vector<std::string> at = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || at.size() < 2) return {};
    return sale_test::parse_reply(quenzo_test::ask(at[0], std::atoi(at[1].c_str()), token,
                                                   "<Request " + attributes + "/>", FM_XML, timeout, service.c_str()));
  }
  // The POS's day begun and its operator 17 opened and logged in, once its
  // order service answers.
  void open_pos(int pos) {
    const std::string posid = std::to_string(pos);
    ASSERT_TRUE(eventually([&] { return order(pos, TK_SLCTRL_OMGR_ORDERPICT, "posId=\"" + posid + "\"",
                                              5'000'000).arrived; }, 90s, 200ms))
        << node_.output_tail();
    ASSERT_EQ(ask_pos(pos, TK_POS_BUSINESSBEGIN, params({posid, kPeriod})).token, TK_SYS_ACK) << node_.output_tail();
    ASSERT_EQ(ask_pos(pos, TK_POS_USEROPEN, params({posid, "17", "100", "Alice"})).token, TK_SYS_ACK);
    ASSERT_EQ(ask_pos(pos, TK_POS_USERLOGIN, params({posid, "17", "Alice"})).token, TK_SYS_ACK);
  }
  // The front end's recorded lines holding every text.
  std::vector<std::string> front_end(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const std::string& line : quenzo_test::file_lines(workdir() + "/httpinterface.txt")) {
      bool all = true;
      for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
};

TEST_F(TillmindEventsNode, ASaleReachesTheFrontEndAndAVoidByOrderIdEndsTheOrderInProgress) {
  ASSERT_NO_FATAL_FAILURE(start_sample());
  ASSERT_NO_FATAL_FAILURE(open_pos(1));

  const sale_test::Reply sold = order(1, TK_SLCTRL_OMGR_DOSALE, R"(posId="1" itemId="1001" qty="1" priceList="1")");
  ASSERT_EQ(sold.code, 0) << sold.raw;
  const std::string order_id = sale_test::attribute(sold.body, "orderId");
  ASSERT_FALSE(order_id.empty()) << sold.raw;

  // The front end takes the change of POS 1 with the order and its line.
  const std::string current = "<CurrentOrder id=\"" + order_id + "\">";
  EXPECT_TRUE(eventually([&] { return !front_end({"POS1", "ORDER_MODIFIED", current, "<SaleLine"}).empty(); }, 60s))
      << quenzo_test::read_text(workdir() + "/httpinterface.txt");
  EXPECT_NE(model(1).find(current), std::string::npos) << model(1);

  // The order in progress refuses the logout.
  const Answer refused = ask_pos(1, TK_POS_USERLOGOUT, params({"1", "17"}));
  EXPECT_EQ(refused.token, TK_SYS_NAK);
  EXPECT_EQ(refused.data.substr(0, 5), std::string("5006\0", 5));

  // Voided by its id: the list picture names no POS, the event's POS id
  // tells the controller whose order it was.
  const sale_test::Reply voided = order(1, TK_SLCTRL_OMGR_VOIDORDER, "posId=\"1\" orderId=\"" + order_id + "\"");
  ASSERT_EQ(voided.code, 0) << voided.raw;
  EXPECT_TRUE(eventually([&] { return ask_pos(1, TK_POS_USERLOGOUT, params({"1", "17"})).token == TK_SYS_ACK; }, 60s))
      << model(1) << node_.output_tail();
  stop();
}

// POS 9's sale control runs embedded: a sale, its total and the tender that
// pays it reach the front end as POS 9's changes of that order in the order
// they were made, ending paid; the logout refused while the order was in
// progress passes once it is paid.
TEST_F(TillmindEventsNode, ASaleTotalledAndPaidOnTheEmbeddedPosEndsItsOrderInProgress) {
  ASSERT_NO_FATAL_FAILURE(start_sample());
  ASSERT_NO_FATAL_FAILURE(open_pos(9));
  const std::string posid = R"(posId="9")";

  const sale_test::Reply sold = order(9, TK_SLCTRL_OMGR_DOSALE, posid + R"( itemId="1001" qty="1" priceList="1")");
  ASSERT_EQ(sold.code, 0) << sold.raw;
  const std::string order_id = sale_test::attribute(sold.body, "orderId");
  ASSERT_FALSE(order_id.empty()) << sold.raw;
  const std::string current = "<CurrentOrder id=\"" + order_id + "\">";
  ASSERT_TRUE(eventually([&] { return !front_end({"POS9", "ORDER_MODIFIED", current, "<SaleLine"}).empty(); }, 60s))
      << quenzo_test::read_text(workdir() + "/httpinterface.txt");
  const Answer refused = ask_pos(9, TK_POS_USERLOGOUT, params({"9", "17"}));
  EXPECT_EQ(refused.token, TK_SYS_NAK);
  EXPECT_EQ(refused.data.substr(0, 5), std::string("5006\0", 5));

  const sale_test::Reply total = order(9, TK_SLCTRL_OMGR_ORDERTOTAL, posid);
  ASSERT_EQ(total.code, 0) << total.raw;
  const std::string amount = sale_test::attribute(total.body, "totalAmount");
  ASSERT_FALSE(amount.empty()) << total.raw;
  const sale_test::Reply paid =
      order(9, TK_SLCTRL_OMGR_DOTENDER, posid + R"( tenderId="1" amount=")" + amount + "\"");
  ASSERT_EQ(paid.code, 0) << paid.raw;

  // The order's states as the front end took them: in progress first, paid
  // last, never back.
  std::vector<int> states;
  const auto taken = [&] {
    states.clear();
    for (const std::string& line : front_end({"POS9", "ORDER_MODIFIED", current})) {
      const std::string state = sale_test::attribute(line.substr(line.find(current)), "stateId");
      if (state.empty()) continue;
      if (states.empty() || states.back() != std::atoi(state.c_str())) states.push_back(std::atoi(state.c_str()));
    }
    return !states.empty() && states.back() == 5;
  };
  EXPECT_TRUE(eventually(taken, 60s)) << quenzo_test::read_text(workdir() + "/httpinterface.txt");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), 1) << testing::PrintToString(states);
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end())) << testing::PrintToString(states);

  EXPECT_TRUE(eventually([&] { return ask_pos(9, TK_POS_USERLOGOUT, params({"9", "17"})).token == TK_SYS_ACK; }, 60s))
      << model(9) << node_.output_tail();
  stop();
}

}  // namespace
}  // namespace tillmind_test
