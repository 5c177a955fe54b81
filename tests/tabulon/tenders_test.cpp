// Tenders and discounts through the component (test persistence service,
// seeded orders of order_seed.h): the tender figures and the closing of a
// fully tendered order, the tender reset of a paid or stored order with its
// refusals, the discounts listed, applied and removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "order_service_fixture.h"
#include "switchyard/tokens.h"

namespace tabulon_test {
namespace {

// Refusals are compared as whole replies, code and text together, so a changed wording fails these
// tests just as a changed code does.
const std::string kNoOrder = bare_reply(6, "No order opened for the POS");
const std::string kNotCompleted = bare_reply(7, "Operation was not completed");
const std::string kInvalid = bare_reply(10, "Invalid parameter");
const std::string kInsufficient =
    bare_reply(11, "Insufficient tenders to reset order tenders and maintain the order state");

// The tests share the seeded orders but each needs its own start(). Order 104 is the current order
// of POS 7 in state 3 with 1.90 to pay, order 101 is that of POS 1, and POS 2 has none.
class TabulonTenders : public OrderServiceTest {
 protected:
  // The tender reply of an order.
  static std::string tender_reply(const char* posid, const char* orderid, const char* total_tender, const char* due,
                                  const char* change, const char* tip, const char* tender, const char* tip_tendered,
                                  const char* total) {
    // The expected text is compared byte for byte with the compacted body, so the attribute order
    // and the two decimals of each amount are part of what is checked. Amounts are passed as text
    // to keep rounding out of the comparison.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Order posId=\"") + posid + "\" orderId=\"" +
           orderid + "\" totalTender=\"" + total_tender + "\" dueAmount=\"" + due + "\" change=\"" + change +
           "\" tip=\"" + tip + "\" tenderId=\"" + tender + "\" tipAmountTendered=\"" + tip_tendered +
           "\" totalAmount=\"" + total + "\"/>";
  }
  // The state is read from the database and not from a reply, so it shows what was really stored.
  // In these tests 2 is a STORED order, 3 a totalled one and 5 a PAID one.
  std::string state_of(const char* orderid) {
    return one(std::string("SELECT StateId FROM orderdb.Orders WHERE OrderId = ") + orderid);
  }
  // Gives an empty string when no statement was recorded, so a comparison with ROLLBACK
  // TRANSACTION fails plainly instead of reading past the end of an empty list.
  std::string last_statement() const {
    const std::vector<std::string> all = script_statements();
    return all.empty() ? "" : all.back();
  }
};

// The steps build on each other: 0.50 is tendered first, the second tender covers the rest, the
// first is then lowered, both are cleared, and one tender finally pays the order. Moving a step
// changes the figures expected after it.
TEST_F(TabulonTenders, TendersThatLeaveTheOrderUnpaid) {
  start();
  ASSERT_EQ(state_of("104"), "3");
  const std::string total = one("SELECT TotalAmount FROM orderdb.Orders WHERE OrderId = 104");
  // All due amounts below are worked out from this total, so the test stops here if the seeded
  // order has another one.
  ASSERT_EQ(total, "1.90");

  // 0.50 of 1.90 leaves 1.40 due, so the order stays in state 3 although the request does not
  // forbid closing it.
  const Answer partial = order(TK_SLCTRL_OMGR_DOTENDER, "posId=\"7\" tenderId=\"1\" amount=\"0.5\"");
  EXPECT_EQ(partial.token, TK_SYS_ACK) << partial.data;
  EXPECT_EQ(compact(body(partial)), tender_reply("7", "104", "0.50", "1.40", "0.00", "0.00", "1", "0.00", "1.90"));
  // The amount reaches the procedure as the request wrote it, 0.5, while the reply shows it as
  // 0.50. The formatting belongs to the reply and not to the arguments.
  EXPECT_EQ(procedure_arguments("setTenderedAmount"),
            (Arguments{{"orderid", "104"}, {"tenderid", "1"}, {"amount", "0.5"}}));
  EXPECT_EQ(state_of("104"), "3");

  // Fully tendered, but not to be closed.
  const Answer kept = order(TK_SLCTRL_OMGR_DOTENDER,
                            "posId=\"7\" tenderId=\"2\" tipamount=\"0.30\" tenderdetail=\"visa\" donotclose=\"1\"");
  // The request names no amount, and the tender takes what was still due: 0.50 + 1.40 = 1.90. The
  // tip of 0.30 is reported apart and does not count towards the total tendered.
  EXPECT_EQ(compact(body(kept)), tender_reply("7", "104", "1.90", "0.00", "0.00", "0.30", "2", "0.30", "1.90"));
  // Neither a missing amount nor donotclose is handed on, so the procedure itself has to settle
  // the amount. The arguments seen here are those of the latest call, as the same procedure ran
  // before with others.
  EXPECT_EQ(procedure_arguments("setTenderedAmount"),
            (Arguments{{"orderid", "104"}, {"tenderid", "2"}, {"tipamount", "0.30"}, {"tenderdetail", "visa"}}));
  // With nothing left due, donotclose alone keeps the order from being paid.
  EXPECT_EQ(state_of("104"), "3");

  // A changed tender, by its order tender id.
  EXPECT_EQ(compact(body(order(TK_SLCTRL_OMGR_DOTENDER,
                            "posId=\"7\" tenderId=\"1\" amount=\"0.25\" ordertenderid=\"1\" donotclose=\"1\""))),
            tender_reply("7", "104", "1.65", "0.25", "0.00", "0.30", "1", "0.00", "1.90"));
  // An ordertenderid in the request selects updTenderedAmount instead of setTenderedAmount. The
  // first tender drops from 0.50 to 0.25, so 0.25 + 1.40 = 1.65 is tendered and 0.25 is due again.
  // The order keeps its tip of 0.30, while this tender brings 0.00.
  EXPECT_EQ(procedure_arguments("updTenderedAmount"),
            (Arguments{{"orderid", "104"}, {"tenderid", "1"}, {"amount", "0.25"}, {"ordertenderid", "1"}}));

  // A tender procedure without a row: nothing of the request is kept.
  const std::string tenders = one("SELECT COUNT(*) FROM orderdb.OrderTender WHERE OrderId = 104");
  EXPECT_EQ(order(TK_SLCTRL_OMGR_DOTENDER, "posId=\"7\" tenderId=\"99\" amount=\"5\"").data, kNotCompleted);
  EXPECT_EQ(last_statement(), "ROLLBACK TRANSACTION");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orderdb.OrderTender WHERE OrderId = 104"), tenders);

  // Clearing the card tender.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEARTENDERS, "posId=\"7\" tenderId=\"2\"").data, kDone);
  // Clearing by tenderId removes the rows of that tender, and clearing by orderTenderId one row of
  // the order. The second attribute reaches the procedure under the name otenderid.
  EXPECT_EQ(procedure_arguments("clearTenders"), (Arguments{{"orderid", "104"}, {"tenderid", "2"}}));
  EXPECT_EQ(query("SELECT TenderId FROM orderdb.OrderTender WHERE OrderId = 104"), std::vector<std::string>{"1"});
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEARTENDERS, "posId=\"7\" orderTenderId=\"1\"").data, kDone);
  EXPECT_EQ(procedure_arguments("clearTenders"), (Arguments{{"orderid", "104"}, {"otenderid", "1"}}));
  EXPECT_TRUE(query("SELECT TenderId FROM orderdb.OrderTender WHERE OrderId = 104").empty());
  // POS 2 has no current order, and both requests are refused with the same code before any tender
  // matters.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEARTENDERS, "posId=\"2\"").data, kNoOrder);
  EXPECT_EQ(order(TK_SLCTRL_OMGR_DOTENDER, "posId=\"2\" tenderId=\"1\"").data, kNoOrder);

  // A card tender with a tip pays the order: the order's tip first.
  const size_t before = procedure_calls().size();
  const Answer paying = order(TK_SLCTRL_OMGR_DOTENDER, "posId=\"7\" tenderId=\"2\" amount=\"1.90\" tipamount=\"0.4\"");
  EXPECT_EQ(paying.token, TK_SYS_ACK) << paying.data;
  // The reply carries tenderId 1 although the request names tender 2, so this attribute must not
  // be read as an echo of the request. The due amount is 0.00 and the tip 0.40 stays outside the
  // 1.90.
  EXPECT_EQ(compact(body(paying)), tender_reply("7", "104", "1.90", "0.00", "0.00", "0.40", "1", "0.40", "1.90"));
  std::vector<std::string> calls = calls_since(before);
  // Only the first four calls are fixed, and what follows the payment is left open. The min
  // matters because resize on a shorter list would pad it with empty names and blur the failure
  // message.
  calls.resize(std::min<size_t>(calls.size(), 4));
  // The tip has to be on the order before paidOrder runs, since the payment closes the order.
  EXPECT_EQ(calls, (std::vector<std::string>{"getCurrentPOSOrder", "setTenderedAmount", "updateOrderTip", "paidOrder"}));
  EXPECT_EQ(state_of("104"), "5");
  EXPECT_EQ(one("SELECT Tip FROM orderdb.Orders WHERE OrderId = 104"), "0.40");

  // One entry stands for each request that succeeded; the failed tender and the requests of POS 2
  // leave none. The tender that pays is announced as PAID and not also as DO_TENDER.
  EXPECT_EQ(types_for("7"), (std::vector<std::string>{"DO_TENDER", "DO_TENDER", "DO_TENDER", "CLEAR_TENDERS",
                                                      "CLEAR_TENDERS", "PAID"}));
}

// The 1.00 on tender 2 and the 0.90 on tender 1 add up to 1.90, so the second request pays the
// order. Its tip comes with the cash tender and is to end up on the other one.
TEST_F(TabulonTenders, ACashTipIsSharedOutBeforeThePayment) {
  start();
  const size_t before = procedure_calls().size();
  EXPECT_EQ(order(TK_SLCTRL_OMGR_DOTENDER, "posId=\"7\" tenderId=\"2\" amount=\"1.00\"").token, TK_SYS_ACK);
  const Answer paying = order(TK_SLCTRL_OMGR_DOTENDER, "posId=\"7\" tenderId=\"1\" amount=\"0.90\" tipamount=\"0.20\"");
  EXPECT_EQ(paying.token, TK_SYS_ACK) << paying.data;
  const std::vector<std::string> calls = calls_since(before);
  const auto share = std::find(calls.begin(), calls.end(), "distributeTipBetweenTenders");
  ASSERT_NE(share, calls.end());
  // The payment must be the very next call after the sharing, with nothing in between that could
  // still see the tip on the cash tender.
  EXPECT_EQ(*(share + 1), "paidOrder");
  // The two ways of handling a tip exclude each other: a tip given with tender 2 goes through
  // updateOrderTip, as the test before shows, and one given with cash through the sharing.
  EXPECT_FALSE(called(calls, "updateOrderTip"));
  // The tip of 0.20 came with tender 1 but is stored on tender 2, and the cash row is left with
  // 0.00.
  EXPECT_EQ(query("SELECT TenderId || ':' || Tip FROM orderdb.OrderTender WHERE OrderId = 104 ORDER BY TenderId"),
            (std::vector<std::string>{"1:0.00", "2:0.20"}));
  EXPECT_EQ(state_of("104"), "5");
}

// The order of the parts matters: the refusals need POS 1 to have a current order, which is then
// taken away so that the later resets can get past that check.
TEST_F(TabulonTenders, TenderResetRefusals) {
  start();
  // Order 103 is PAID (cash 5.00) in instance 1; POS 1 has order 101.
  struct Case {
    const char* label;
    std::string attributes;
    std::string reply;
    // A null pointer means that no log line is expected for the case, and the loop then skips the
    // log check instead of searching for it.
    const char* error;  // the ERROR line, or none
  };
  // Each case breaks one condition only. The instance check, for example, needs a POS without a
  // current order, which is why POS 2 asks for order 103 of instance 1.
  const std::vector<Case> cases = {
      {"a JSON object", "posId=\"2\" orderId=\"103\" orderTenders='{\"tenderId\":1,\"amount\":\"9\"}'", kInvalid,
       "Invalid ordertenders parameter"},
      {"the POS has a current order", "posId=\"1\" orderId=\"103\" orderTenders='[{\"tenderId\":1,\"amount\":\"9\"}]'",
       kInvalid, "This operation can't be executed if there's a current open order in the POS instance"},
      {"the order is in another instance", "posId=\"2\" orderId=\"103\" orderTenders='[{\"tenderId\":1}]'", kInvalid,
       "This operation can't be executed because the order id [103] is running on a POS instance different from the "
       "requesting one (request from 2/ order is  in 1)"},
      {"no such order", "posId=\"2\" orderId=\"999\" orderTenders='[]'", kInvalid, nullptr},
      {"no orderTenders", "posId=\"2\" orderId=\"103\"", bare_reply(4, "Invalid number of parameters"), nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order(TK_SLCTRL_OMGR_RESETORDERTENDER, c.attributes).data, c.reply) << c.label;
    if (c.error) {
      EXPECT_TRUE(log_.contains("ERROR", c.error)) << c.label;
    }
  }
  // All five refusals happen before the procedure is reached, so no tender row could have been
  // touched by them.
  EXPECT_FALSE(called(procedure_calls(), "resetOrderTender"));

  // POS 1 without its order: the new tenders would leave paid order 103
  // short, and nothing changes.
  seed_->sql("UPDATE orderdb.POS SET CurrentOrder = 0 WHERE POSId = 1");
  const Answer short_paid = order(TK_SLCTRL_OMGR_RESETORDERTENDER,
                                  "posId=\"1\" orderId=\"103\" orderTenders='[{\"tenderId\":1,\"amount\":\"0.10\"}]'");
  // Order 103 comes to 2.20, so 0.10 leaves 2.10 due. A PAID order may not fall short, hence the
  // NAK.
  EXPECT_EQ(short_paid.token, TK_SYS_NAK);
  // The figures the refused tenders would have given come with the refusal.
  EXPECT_EQ(short_paid.data.rfind(kInsufficient.substr(0, kInsufficient.size() - 3) + "><?xml", 0), 0u)
      << short_paid.data;
  EXPECT_NE(short_paid.data.find("totalTender=\"0.10\" dueAmount=\"2.10\""), std::string::npos);
  EXPECT_TRUE(log_.contains("ERROR", "This operation can't be executed because the new tender setup is not "
                                     "sufficient to keep the orderid [103] in PAID state."));
  // Here the procedure does run, because the figures are known only once the new tenders are in
  // place. The refusal therefore has to undo them, which the rollback and the old 5.00 below
  // confirm.
  EXPECT_EQ(procedure_arguments("resetOrderTender"),
            (Arguments{{"orderid", "103"}, {"PreparedStringTable", "json:[{\"tenderId\":1,\"amount\":\"0.10\"}]"}}));
  EXPECT_EQ(last_statement(), "ROLLBACK TRANSACTION");
  EXPECT_EQ(query("SELECT TenderAmount FROM orderdb.OrderTender WHERE OrderId = 103"),
            std::vector<std::string>{"5.00"});
  EXPECT_EQ(state_of("103"), "5");

  // A stored order without tenders given no valid one: no row.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_RESETORDERTENDER, "posId=\"1\" orderId=\"106\" orderTenders='[{\"tenderId\":99}]'")
                .data,
            kNotCompleted);
  // A PAID order whose new tenders still cover it stays PAID.
  const Answer covered = order(TK_SLCTRL_OMGR_RESETORDERTENDER,
                               "posId=\"1\" orderId=\"103\" orderTenders='[{\"tenderId\":2,\"amount\":\"6.00\"}]'");
  EXPECT_EQ(covered.token, TK_SYS_ACK) << covered.data;
  // The old cash row of 5.00 is gone: a reset replaces the tenders and does not add to them. 6.00
  // covers the 2.20, so the change is kept.
  EXPECT_EQ(query("SELECT TenderId || ':' || TenderAmount FROM orderdb.OrderTender WHERE OrderId = 103"),
            std::vector<std::string>{"2:6.00"});
  EXPECT_EQ(state_of("103"), "5");

  // A STORED order: short, its new tenders stand; covered, it is paid.
  seed_->sql("UPDATE orderdb.Orders SET TotalAmount = '2.20' WHERE OrderId = 102");
  const Answer stored_short = order(TK_SLCTRL_OMGR_RESETORDERTENDER,
                                    "posId=\"1\" orderId=\"102\" orderTenders='[{\"tenderId\":1,\"amount\":\"2\"}]'");
  EXPECT_EQ(compact(body(stored_short)), tender_reply("1", "102", "2.00", "0.20", "0.00", "0.00", "1", "0.00", "2.20"));
  // Unlike a PAID order, a STORED one has no paid state to protect, so the short tenders are
  // accepted and the order simply stays in state 2.
  EXPECT_EQ(state_of("102"), "2");
  const Answer stored_paid = order(
      TK_SLCTRL_OMGR_RESETORDERTENDER,
      "posId=\"1\" orderId=\"102\" orderTenders='[{\"tenderId\":2,\"amount\":\"1.20\",\"tip\":\"0.5\"},"
      "{\"tenderId\":1,\"amount\":\"2\"}]'");
  // 1.20 + 2.00 = 3.20 against 2.20 gives 1.00 change. The tip of 0.50 is shown for the order and
  // does not lower that change.
  EXPECT_EQ(compact(body(stored_paid)), tender_reply("1", "102", "3.20", "0.00", "1.00", "0.50", "2", "0.00", "2.20"));
  EXPECT_EQ(state_of("102"), "5");
  // Neither an accepted nor a refused reset is announced for POS 1, not even the one that paid
  // order 102.
  EXPECT_TRUE(types_for("1").empty());
}

TEST_F(TabulonTenders, DiscountsListedAppliedAndRemoved) {
  start();
  const std::string none = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Order orderId=\"101\"/>";
  // Without the applied attribute the reply does not list what could be applied: it is an empty
  // Order element as long as the order has no discounts.
  EXPECT_EQ(compact(body(order(TK_SLCTRL_OMGR_LIST_DISCOUNTS, "posId=\"1\""))), none);
  const std::string applicable = compact(body(order(TK_SLCTRL_OMGR_LIST_DISCOUNTS, "posId=\"1\" applied=\"0\"")));
  EXPECT_EQ(applicable,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Order orderId=\"101\">"
            "<OrderDiscount discountId=\"901\" discountDescription=\"Staff meal\" discountScript=\"percent\" "
            "extraParameters=\"{&quot;percent&quot;:&quot;50&quot;}\"/>"
            "<OrderDiscount discountId=\"902\" discountDescription=\"Loyalty reward\" discountScript=\"amount\" "
            "extraParameters=\"{&quot;amount&quot;:&quot;1.00&quot;}\"/>"
            "<OrderDiscount discountId=\"903\" discountDescription=\"Manager courtesy\" discountScript=\"amount\" "
            "extraParameters=\"{&quot;amount&quot;:&quot;0.50&quot;}\"/></Order>");

  // An order in progress is not totalled again.
  const size_t before = procedure_calls().size();
  EXPECT_EQ(order(TK_SLCTRL_OMGR_APPLY_DISCOUNT, "posId=\"1\" discountId=\"902\" discountAmount=\"1\"").data, kDone);
  // The shape of the request picks the procedure: no line gives applyOrderDiscount, a line with
  // its item gives applyOrderItemDiscount, and forceByItem gives applyOrderDiscountByItem.
  EXPECT_EQ(procedure_arguments("applyOrderDiscount"),
            (Arguments{{"orderid", "101"}, {"discountid", "902"}, {"discountamt", "1"}}));
  EXPECT_EQ(order(TK_SLCTRL_OMGR_APPLY_DISCOUNT, "posId=\"1\" discountId=\"903\" discountAmount=\"0.5\" "
                                                 "lineNumber=\"1\" itemId=\"1001\" level=\"0\" partCode=\"1001\"")
                .data,
            kDone);
  EXPECT_EQ(procedure_arguments("applyOrderItemDiscount"),
            (Arguments{{"orderid", "101"}, {"discountid", "903"}, {"discountamt", "0.5"}, {"linenumber", "1"},
                       {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}));
  EXPECT_EQ(order(TK_SLCTRL_OMGR_APPLY_DISCOUNT, "posId=\"1\" discountId=\"901\" discountAmount=\"0.1\" "
                                                 "forceByItem=\"1\" lineNumber=\"1\"")
                .data,
            kDone);
  // The lineNumber of the request is dropped here, since the discount by item covers the whole
  // order.
  EXPECT_EQ(procedure_arguments("applyOrderDiscountByItem"),
            (Arguments{{"orderid", "101"}, {"discountid", "901"}, {"discountamt", "0.1"}}));
  const std::vector<std::string> since = calls_since(before);
  // Order 101 is still in progress, so none of the three discounts may set off the tax reset and
  // new total that a totalled order gets.
  EXPECT_FALSE(called(since, "resetOrderTax"));
  EXPECT_FALSE(called(since, "totalOrder"));
  // An unknown discount changes nothing: code 21 with the result.
  const Answer unknown = order(TK_SLCTRL_OMGR_APPLY_DISCOUNT, "posId=\"1\" discountId=\"999\" discountAmount=\"1\"");
  // The text after the colon comes from the database and is left out of the check, so only the
  // code and the fixed part are held to.
  EXPECT_NE(unknown.data.find("rc=\"21\" msg=\"Database operation failure (20022): "), std::string::npos)
      << unknown.data;

  const std::string applied = compact(body(order(TK_SLCTRL_OMGR_LIST_DISCOUNTS, "posId=\"1\" applied=\"1\"")));
  EXPECT_NE(applied.find("<OrderDiscount lineNumber=\"0\" discountId=\"902\" discountAmount=\"1.00\" "
                         "discountDescription=\"Loyalty reward\" discountScript=\"amount\"/>"),
            std::string::npos)
      << applied;
  EXPECT_NE(applied.find("<OrderDiscount lineNumber=\"1\" discountId=\"903\" itemId=\"1001\" level=\"0\" "
                         "partCode=\"1001\" discountAmount=\"0.50\" discountDescription=\"Manager courtesy\" "
                         "discountScript=\"amount\"/>"),
            std::string::npos)
      << applied;

  // Removal: a line without a discount id is refused; one discount goes.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEAR_DISCOUNT, "posId=\"1\" lineNumber=\"1\" itemId=\"1001\" level=\"0\" "
                                                 "partCode=\"1001\"")
                .data,
            kNotCompleted);
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEAR_DISCOUNT, "posId=\"1\" discountId=\"903\" lineNumber=\"1\" itemId=\"1001\" "
                                                 "level=\"0\" partCode=\"1001\"")
                .data,
            kDone);
  // The discount id travels as a PreparedIntegerTable and not as discountid, the name used when
  // applying.
  EXPECT_EQ(procedure_arguments("clearOrderDiscounts"),
            (Arguments{{"orderid", "101"}, {"PreparedIntegerTable", "903"}, {"linenumber", "1"}, {"itemid", "1001"},
                       {"level", "0"}, {"partcode", "1001"}}));
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEAR_DISCOUNT, "posId=\"1\" discountId=\"902\"").data, kDone);
  // What remains is the discount given by item: one row on each sold item.
  EXPECT_EQ(query("SELECT LineNumber || ':' || COALESCE(ItemId, '') || ':' || DiscountId || ':' || DiscountAmount "
                  "FROM orderdb.OrderDiscount WHERE OrderId = 101 ORDER BY LineNumber, DiscountId"),
            (std::vector<std::string>{"1:1001:901:0.10", "2:3001:901:0.10", "3:1101:901:0.10"}));
  EXPECT_EQ(order(TK_SLCTRL_OMGR_LIST_DISCOUNTS, "posId=\"2\"").data, kNoOrder);
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEAR_DISCOUNT, "posId=\"2\"").data, kNoOrder);
  // Three discounts and two removals succeeded; the unknown discount and the removal without an id
  // add no entry.
  EXPECT_EQ(types_for("1"), (std::vector<std::string>{"DISCOUNT_APPLIED", "DISCOUNT_APPLIED", "DISCOUNT_APPLIED",
                                                      "DISCOUNT_REMOVED", "DISCOUNT_REMOVED"}));
}

}  // namespace
}  // namespace tabulon_test

namespace tabulon_test {
namespace {

TEST_F(TabulonTenders, DiscountsOfATotalledOrderTotalItAgain) {
  start();
  ASSERT_EQ(state_of("104"), "3");
  const size_t before = procedure_calls().size();
  EXPECT_EQ(order(TK_SLCTRL_OMGR_APPLY_DISCOUNT, "posId=\"7\" discountId=\"902\" discountAmount=\"0.50\"").data, kDone);
  std::vector<std::string> calls = calls_since(before);
  // The search for the two later calls starts at this position, which proves that they come after
  // the discount and not merely somewhere in the request.
  const auto applied = std::find(calls.begin(), calls.end(), "applyOrderDiscount");
  ASSERT_NE(applied, calls.end());
  EXPECT_NE(std::find(applied, calls.end(), "resetOrderTax"), calls.end());
  EXPECT_NE(std::find(applied, calls.end(), "totalOrder"), calls.end());
  // 1.90 less 0.50 gives 1.40, and the order is back in state 3 after being totalled anew.
  EXPECT_EQ(one("SELECT StateId || ':' || TotalAmount FROM orderdb.Orders WHERE OrderId = 104"), "3:1.40");

  // Removing it totals the order again too; a removal that removes nothing
  // does not.
  const size_t cleared = procedure_calls().size();
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEAR_DISCOUNT, "posId=\"7\" discountId=\"902\"").data, kDone);
  // This assignment replaces the list that the iterator found above points into, so that iterator
  // must not be used from here on.
  calls = calls_since(cleared);
  EXPECT_TRUE(called(calls, "totalOrder"));
  EXPECT_EQ(one("SELECT StateId || ':' || TotalAmount FROM orderdb.Orders WHERE OrderId = 104"), "3:1.90");
  const size_t again = procedure_calls().size();
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CLEAR_DISCOUNT, "posId=\"7\" discountId=\"902\"").data, kDone);
  // A second removal still answers that it is done and is still announced, as the last check
  // shows, but with no row removed there is nothing to total again.
  EXPECT_FALSE(called(calls_since(again), "totalOrder"));
  EXPECT_EQ(types_for("7"), (std::vector<std::string>{"DISCOUNT_APPLIED", "DISCOUNT_REMOVED", "DISCOUNT_REMOVED"}));
}

TEST_F(TabulonTenders, ADiscountOnATotalledEmbeddedOrderRewritesItsTaxes) {
  TabulonDbSession* pos9 = start_embedded_pos9();
  ASSERT_NE(pos9, nullptr);
  // The order is seeded through the session of POS 9, because its data is read and changed there
  // and not through the queries of the other tests.
  OrderSeed seed(pool_, pos9);
  seed.order("107", "9", "1103", "3");
  seed.must("totalOrder", {{"orderid", "107"}, {"stateid", "1"}});
  seed.tax("107", "1103");
  // Seeding problems are recorded as failures without ending the test, so this stops it before
  // wrong data gives misleading results.
  ASSERT_FALSE(HasFailure());
  const std::string total = column_of(pos9, "SELECT TotalAmount FROM orderdb.Orders WHERE OrderId = 107").at(0);
  const std::string tax = "SELECT BaseAmountAD || '/' || TaxAmountAD FROM orderdb.OrderTax WHERE OrderId = 107 AND "
                          "LineNumber = 1";
  const std::vector<std::string> taxes = column_of(pos9, tax);

  EXPECT_EQ(ask("ORDERMGR9", TK_SLCTRL_OMGR_APPLY_DISCOUNT,
                "<Request posId=\"9\" discountId=\"902\" discountAmount=\"1.00\" lineNumber=\"1\" itemId=\"1103\" "
                "level=\"0\" partCode=\"1103\"/>")
                .data,
            kDone);
  const std::string lowered = column_of(pos9, "SELECT TotalAmount FROM orderdb.Orders WHERE OrderId = 107").at(0);
  EXPECT_NE(lowered, total);
  EXPECT_NE(column_of(pos9, tax), taxes);
  // Comparing for a difference would also pass if the tax row had vanished, so this makes sure
  // that it was rewritten and not just deleted.
  EXPECT_FALSE(column_of(pos9, tax).empty());
  EXPECT_EQ(column_of(pos9, "SELECT StateId FROM orderdb.Orders WHERE OrderId = 107"), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace tabulon_test
