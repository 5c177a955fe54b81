// Whole-order operations on the sample deployment's single order database:
// the order list (time masks, limit, order, custom properties, tenders),
// store, reopen with and without restore, the last modified line, the
// recall onto a POS of the same database, and the merge of stored orders;
// then the tokens' reply codes through the component with the test
// persistence service.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "order_ops_fixture.h"
#include "orderlists.h"

namespace tabulon_test {
namespace {

// The order ids of a list, in their order.
std::vector<std::string> listed(const std::string& list) {
  static const std::regex order("<Order orderId=\"([0-9]+)\"");
  std::vector<std::string> out;
  for (std::sregex_iterator i(list.begin(), list.end(), order), end; i != end; ++i) out.push_back((*i)[1]);
  return out;
}

class TabulonOrderLists : public OrderOpsTest {
 protected:
  std::string list(const OrderListQuery& query, int expected = 0) {
    const char* body = nullptr;
    EXPECT_EQ(ordermgr_pos_listOrders(pool_, &context_, s_, query, &body), expected)
        << (s_->last_error ? s_->last_error : "");
    return body ? compact(body) : "";
  }
  std::string state(const char* order) {
    return one(std::string("SELECT StateId FROM orderdb.Orders WHERE OrderId = ") + order);
  }
  std::string current(const char* pos) {
    return one(std::string("SELECT CurrentOrder FROM orderdb.POS WHERE POSId = ") + pos);
  }
};

TEST_F(TabulonOrderLists, TheOrderList) {
  OrderSeed seed(pool_, s_);
  seed.all();
  ASSERT_FALSE(HasFailure());
  OrderListQuery query;
  const std::string all = list(query);
  EXPECT_EQ(listed(all), (std::vector<std::string>{"101", "102", "103", "104", "105", "106", "107"}));
  // Custom properties under their orders only; tenders only when asked.
  EXPECT_NE(all.find("<CustomOrderProperties><OrderProperty key=\"table\" value=\"12\"/></CustomOrderProperties>"),
            std::string::npos)
      << all;
  const size_t second = all.find("<Order orderId=\"102\"");
  EXPECT_EQ(all.substr(second, all.find("<Order orderId=\"103\"") - second).find("CustomOrderProperties"),
            std::string::npos);
  EXPECT_EQ(all.find("TenderHistory"), std::string::npos);
  EXPECT_NE(all.find("saleType=\"0\" saleTypeDescr=\""), std::string::npos) << all;
  EXPECT_EQ(all.find("instance="), std::string::npos);

  query.descending = 1;
  query.limit = "2";
  EXPECT_EQ(listed(list(query)), (std::vector<std::string>{"107", "106"}));

  query = OrderListQuery{};
  query.state = "2";
  query.show_tenders = 1;
  const std::string stored = list(query);
  EXPECT_EQ(listed(stored), (std::vector<std::string>{"102", "106"}));
  EXPECT_NE(stored.find("<TenderHistory><Tender tenderId=\"1\""), std::string::npos) << stored;

  // The time masks.
  for (const char* bad : {"2024-05-10", "2024-05-10 12:00:00", "2024-05-10T12:00:00.000", "x"}) {
    query = OrderListQuery{};
    query.since = bad;
    EXPECT_EQ(list(query, 22), "") << bad;
    query = OrderListQuery{};
    query.until = bad;
    EXPECT_EQ(list(query, 22), "") << bad;
  }
  query = OrderListQuery{};
  query.since = "2000-01-01T00:00:00";
  query.until = "2999-01-01T00:00:00";
  EXPECT_EQ(listed(list(query)).size(), 7u);
}

TEST_F(TabulonOrderLists, StoreAndReopen) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "1");
  ASSERT_FALSE(HasFailure());
  // A refused state change leaves the order where it was.
  refuse("ORDER_STATE");
  EXPECT_EQ(ordermgr_pos_store(pool_, &context_, s_, "1"), 100005);
  end_request();
  EXPECT_EQ(state("101"), "1");
  refuse("");
  EXPECT_EQ(ordermgr_pos_store(pool_, &context_, s_, "1"), 0) << (s_->last_error ? s_->last_error : "");
  end_request();
  EXPECT_EQ(state("101"), "2");
  EXPECT_EQ(current("1"), "0");
  std::vector<Published> states = published("ORDER_STATE");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].type, "STORED");
  EXPECT_EQ(ordermgr_pos_store(pool_, &context_, s_, "1"), 17);

  // Reopen: only a totalled order; restore 0 marks it Backup 2, 1 Backup 0.
  seed.order("102", "2", "1001", "1");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ordermgr_pos_reopen(pool_, &context_, s_, "2", 0), 20022);
  end_request();
  for (int restore : {0, 1}) {
    seed.must("totalOrder", {{"orderid", "102"}, {"stateid", "1"}});
    ASSERT_EQ(state("102"), "3");
    EXPECT_EQ(ordermgr_pos_reopen(pool_, &context_, s_, "2", restore), 0) << (s_->last_error ? s_->last_error : "");
    end_request();
    EXPECT_EQ(state("102"), "1");
    EXPECT_EQ(one("SELECT Backup FROM orderdb.Orders WHERE OrderId = 102"), restore ? "0" : "2");
  }
  states = published("ORDER_STATE");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().type, "IN_PROGRESS");
}

TEST_F(TabulonOrderLists, TheLastModifiedLine) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "1");
  seed.line("101", "5001", "1");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ordermgr_pos_setLastModifiedLine(pool_, s_, "1", "9"), 20022);
  end_request();
  EXPECT_EQ(ordermgr_pos_setLastModifiedLine(pool_, s_, "1", "1"), 0);
  end_request();
  EXPECT_EQ(one("SELECT LastModifiedLine FROM orderdb.Orders WHERE OrderId = 101"), "1");
  EXPECT_EQ(ordermgr_pos_setLastModifiedLine(pool_, s_, "3", "1"), 17);
}

TEST_F(TabulonOrderLists, RecallOnTheSameDatabase) {
  OrderSeed seed(pool_, s_);
  seed.all();
  ASSERT_FALSE(HasFailure());
  // POS 1 has an order.
  EXPECT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "1", "106", nullptr, nullptr, 0), 20022);
  // Silent on a single database: nothing to do.
  EXPECT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "3", "106", nullptr, nullptr, 1), 17);
  EXPECT_EQ(state("106"), "2");
  EXPECT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "3", "106", "S-7", nullptr, 0), 0)
      << (s_->last_error ? s_->last_error : "");
  end_request();
  EXPECT_EQ(current("3"), "106");
  EXPECT_EQ(state("106"), "1");
  const std::vector<Published> states = published("ORDER_STATE");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].type, "IN_PROGRESS");
}

TEST_F(TabulonOrderLists, MergeStoredOrdersIntoTheCurrentOne) {
  OrderSeed seed(pool_, s_);
  seed.all();
  seed.order("108", "3", "1101", "2");
  seed.must("storeOrder", {{"orderid", "108"}});
  ASSERT_FALSE(HasFailure());
  // Nothing to collect.
  EXPECT_EQ(ordermgr_pos_mergeOrders(pool_, &context_, s_, "1", "999"), 20022);
  end_request();
  // Into a totalled order.
  EXPECT_EQ(ordermgr_pos_mergeOrders(pool_, &context_, s_, "7", "102"), 22);
  // No current order.
  EXPECT_EQ(ordermgr_pos_mergeOrders(pool_, &context_, s_, "3", "102"), 17);

  const std::string lines_before = one("SELECT LineCounter FROM orderdb.Orders WHERE OrderId = 101");
  EXPECT_EQ(ordermgr_pos_mergeOrders(pool_, &context_, s_, "1", "102,108"), 0)
      << (s_->last_error ? s_->last_error : "");
  end_request();
  EXPECT_EQ(one("SELECT LineCounter FROM orderdb.Orders WHERE OrderId = 101"),
            std::to_string(std::stoi(lines_before) + 2));
  const std::vector<Published> merged = published("MERGE_ORDER");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].type, "MERGE_ORDER");
  EXPECT_NE(merged[0].data.find("orderIdList=\"102,108\""), std::string::npos) << merged[0].data;
  EXPECT_NE(merged[0].data.find("orderId=\"101\""), std::string::npos) << merged[0].data;
}

// ---- through the component ----

using TabulonOrderTokens = OrderOpsTest;

std::vector<std::string> modified() {
  std::lock_guard<std::mutex> guard(sender_log().lock);
  std::vector<std::string> out;
  for (const Published& p : sender_log().published)
    if (p.subject == "ORDER_MODIFIED") out.push_back(p.type + "@" + p.posid);
  return out;
}

TEST_F(TabulonOrderTokens, ReplyCodesAndPublications) {
  OrderSeed seed(pool_, s_);
  seed.all();
  ASSERT_FALSE(HasFailure());
  start_service();
  struct Case {
    int32_t token;
    const char* attributes;
    const char* code;
  };
  const Case cases[] = {
      {TK_SLCTRL_OMGR_LISTORDERS, "tsSince=\"2024-05-10\"", "21"},
      {TK_SLCTRL_OMGR_SETLSTSALELINE, "posId=\"1\" lineNumber=\"9\"", "7"},
      {TK_SLCTRL_OMGR_RECALLORDER, "posId=\"1\" orderId=\"106\"", "7"},   // POS 1 has an order
      {TK_SLCTRL_OMGR_RECALLORDER, "posId=\"3\" orderId=\"105\"", "21"},  // not stored
      {TK_SLCTRL_OMGR_MERGE_ORDERS, "posId=\"7\" orderIds=\"102\"", "9"},  // totalled
      {TK_SLCTRL_OMGR_MERGE_ORDERS, "posId=\"1\" orderIds=\"999\"", "7"},  // nothing collected
      {TK_SLCTRL_OMGR_ORDERREOPEN, "posId=\"1\"", "7"},                    // not totalled
      {TK_SLCTRL_OMGR_STOREORDER, "posId=\"3\"", "6"},                     // no order
  };
  for (const Case& c : cases) EXPECT_EQ(code(order(c.token, c.attributes)), c.code) << c.attributes;
  ASSERT_TRUE(settled());
  EXPECT_TRUE(modified().empty());

  // (The test persistence service serves both instances from one database.)
  const Answer listing = order(TK_SLCTRL_OMGR_LISTORDERS, "state=\"2\" showTenders=\"1\" instnbr=\"1\"");
  EXPECT_EQ(listing.token, TK_SYS_ACK) << listing.data;
  EXPECT_EQ(listed(listing.data), (std::vector<std::string>{"102", "106"}));
  EXPECT_NE(listing.data.find("instance=\"1\""), std::string::npos) << listing.data;
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_STOREORDER, "posId=\"1\"")), "0");
  // Silent onto the POS's own database: nothing to do (17, code 6).
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_RECALLORDER, "posId=\"1\" orderId=\"101\" silent=\"1\"")), "6");
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_RECALLORDER, "posId=\"1\" orderId=\"101\"")), "0");
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_RESETCURRORDER, "posId=\"1\"")), "0");
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_SETLSTSALELINE, "posId=\"8\" lineNumber=\"1\"")), "0");
  ASSERT_TRUE(settled());
  EXPECT_EQ(modified(), (std::vector<std::string>{"STORED@1", "RECALLED@1", "RESET_CURRENT_ORDER@1",
                                                  "LAST_MODIFIED_LINE@8"}));
}

// A reply's error text names the failure of its own request, never one an
// earlier request left behind.
TEST_F(TabulonOrderTokens, AFailuresTextIsItsOwnNeverAnEarlierRequests) {
  OrderSeed seed(pool_, s_);
  seed.all();
  ASSERT_FALSE(HasFailure());
  start_service();
  const auto message = [&](const Answer& a) { return between(a.data, "msg=\"", "\""); };
  // A sale whose item id is not UTF-8 (a parameter list carries the bytes
  // as they are): the driver refuses the value.
  const std::string bytes = std::string("\0", 1) + "1" + '\0' + "\xFF\xFE" + '\0' + "1" + '\0' + "1" + '\0';
  const Answer sale = ask("ORDERMGR1", TK_SLCTRL_OMGR_DOSALE, bytes, FM_PARAM);
  const std::vector<std::string> texts = quenzo_test::split_params(sale.data);
  ASSERT_GE(texts.size(), 2u) << sale.data;
  EXPECT_EQ(texts[0], "21");
  EXPECT_NE(texts[1].find("holds byte 0xFF"), std::string::npos) << texts[1];
  // A list with a malformed date fails before any statement: its own
  // status's text, not the sale's.
  const Answer listed = order(TK_SLCTRL_OMGR_LISTORDERS, "tsSince=\"2024-05-10\"");
  EXPECT_EQ(code(listed), "21");
  EXPECT_EQ(message(listed), "Database operation failure (22): Invalid argument") << listed.data;
}

}  // namespace
}  // namespace tabulon_test
