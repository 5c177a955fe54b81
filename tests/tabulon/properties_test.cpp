// The property, custom property, comment, price overwrite and void history
// requests through the component (test persistence service, seeded orders
// of order_seed.h): the arguments their procedures get, what they change,
// their replies and publications; the price overwrite of an embedded POS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "order_service_fixture.h"
#include "order_table.h"
#include "switchyard/tokens.h"

namespace tabulon_test {
namespace {

// Whole replies, compared for equality, so that both the result code and the message are fixed by
// the tests.
const std::string kNoOrder = bare_reply(6, "No order opened for the POS");
const std::string kNotCompleted = bare_reply(7, "Operation was not completed");
const std::string kCannot = bare_reply(9, "Can't execute the requested operation");
const std::string kMissing = bare_reply(4, "Invalid number of parameters");

using TabulonProperties = OrderServiceTest;

// Follows two comments through adding, updating and deleting, checking the rows after each step
// and the publications at the end.
TEST_F(TabulonProperties, CommentsAddedToTwoLinesUpdatedAndDeleted) {
  start();
  seed_->line("101", "1001", "1");  // line 4: a second burger
  // One request covers two lines: "1|4" reaches the procedure as the integer table "1,4" in a
  // single call, which inserts one comment per line.
  const Answer added = order(TK_SLCTRL_OMGR_ADDCOMMENT,
                             "posId=\"1\" lineNumbers=\"1|4\" itemId=\"1001\" level=\"0\" partCode=\"1001\" "
                             "comment=\"extra napkins\"");
  EXPECT_EQ(added.token, TK_SYS_ACK);
  EXPECT_EQ(added.data, kDone);
  EXPECT_EQ(procedure_arguments("addComment"),
            (Arguments{{"orderid", "101"}, {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"},
                       {"comment", "extra napkins"}, {"PreparedIntegerTable", "1,4"}}));
  const auto ids = query("SELECT CommentId FROM orderdb.OrderComment WHERE Comment = 'extra napkins' ORDER BY LineNumber");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(query("SELECT LineNumber FROM orderdb.OrderComment WHERE Comment = 'extra napkins' ORDER BY LineNumber"),
            (std::vector<std::string>{"1", "4"}));

  EXPECT_EQ(order(TK_SLCTRL_OMGR_UPDCOMMENT, "posId=\"1\" commentId=\"" + ids[0] + "\" comment=\"no napkins\"").data,
            kDone);
  EXPECT_EQ(one("SELECT Comment FROM orderdb.OrderComment WHERE CommentId = " + ids[0]), "no napkins");
  EXPECT_EQ(order(TK_SLCTRL_OMGR_DELCOMMENT, "posId=\"1\" commentId=\"" + ids[1] + "\"").data, kDone);
  EXPECT_TRUE(query("SELECT 1 FROM orderdb.OrderComment WHERE CommentId = " + ids[1]).empty());

  // A delete that changes no row; a comment on a POS without order.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_DELCOMMENT, "posId=\"1\" commentId=\"" + ids[1] + "\"").data, kNotCompleted);
  EXPECT_EQ(order(TK_SLCTRL_OMGR_ADDCOMMENT, "posId=\"2\" lineNumbers=\"1\" itemId=\"1001\" level=\"0\" "
                                             "partCode=\"1001\" comment=\"x\"")
                .data,
            kNoOrder);
  // Three entries for five requests: the repeated delete and the comment on POS 2 changed nothing
  // and so published nothing.
  EXPECT_EQ(types_for("1"), (std::vector<std::string>{"COMMENT_ADDED", "COMMENT_UPDATED", "COMMENT_DELETED"}));
  EXPECT_TRUE(types_for("2").empty());
}

// The same history is asked for by POS and by order, which use different procedures but must give
// the same document.
TEST_F(TabulonProperties, TheVoidHistoryByPosByOrderAndEmpty) {
  start();
  seed_->sql("INSERT INTO orderdb.OrderVoidHistory (OrderId, LineNumber, ItemId, Level, PartCode, POSId, DecQty, "
             "UnitPrice, Timestamp) VALUES (101, 1, '1001', '0', 1001, 1, 1, '3.50', '2024-05-10T12:00:00.000'), "
             "(101, 3, '1101', '0', 1101, 1, 2, '1.25', '2024-05-10T12:01:00.000')");
  const std::string history =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Order orderId=\"101\">"
      "<SaleLine lineNumber=\"1\" itemId=\"1001\" level=\"0\" partCode=\"1001\" timestamp=\"2024-05-10T12:00:00.000\" "
      "decQty=\"1\" decAmt=\"3.50\"/>"
      "<SaleLine lineNumber=\"3\" itemId=\"1101\" level=\"0\" partCode=\"1101\" timestamp=\"2024-05-10T12:01:00.000\" "
      "decQty=\"2\" decAmt=\"2.50\"/>"
      "</Order>";
  // POS 1 has order 101 open, so its number alone is enough to reach the rows seeded above.
  const Answer by_pos = order(TK_SLCTRL_OMGR_VOIDHISTORY, "posId=\"1\"");
  EXPECT_EQ(by_pos.token, TK_SYS_ACK);
  EXPECT_EQ(compact(body(by_pos)), history);
  EXPECT_EQ(procedure_arguments("getVoidHistoryByPOS"), (Arguments{{"posid", "1"}}));
  EXPECT_EQ(compact(body(order(TK_SLCTRL_OMGR_VOIDHISTORY, "orderId=\"101\""))), history);
  // The request by order also hands over the scale and the rounding mode for the amounts, the
  // latter taken from the component's context.
  EXPECT_EQ(procedure_arguments("getVoidHistoryByOrderId"),
            (Arguments{{"orderid", "101"}, {"rscale", "2"}, {"rmode", std::to_string(context_.rounding_mode)}}));
  // An order without voided lines is a success with an empty Order element, not an error. The null
  // byte that ends the reply is appended separately because a literal would lose it.
  const Answer none = order(TK_SLCTRL_OMGR_VOIDHISTORY, "posId=\"5\" orderId=\"102\"");
  EXPECT_EQ(none.data, std::string("<TabulonRSP rc=\"0\" msg=\"Request processed successfully\">"
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order/></TabulonRSP>") +
                           '\0');
  EXPECT_EQ(order(TK_SLCTRL_OMGR_VOIDHISTORY, "").data, kMissing);
  // Reading the history changes nothing, so there is nothing to publish.
  EXPECT_TRUE(types_for("1").empty());
}

// An overwrite counts as done when it changes one row; with any other count met here it is refused
// and leaves no price behind.
TEST_F(TabulonProperties, APriceOverwriteChangesExactlyOneRow) {
  start();
  // A second sold item on line 1: the line's overwrite would change two rows.
  seed_->sql("INSERT INTO orderdb.CurrentOrderItem (OrderId, LineNumber, ItemId, Level, PartCode, OrderedQty) "
             "VALUES (101, 1, '1002', '0', 1002, 1)");
  EXPECT_EQ(order(TK_SLCTRL_OMGR_PRICEOVERWRITE, "posId=\"1\" saleLine=\"1\" unitPrice=\"0.99\"").data, kNotCompleted);
  EXPECT_EQ(query("SELECT OverwrittenUnitPrice FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND "
                  "OverwrittenUnitPrice IS NOT NULL"),
            std::vector<std::string>{});
  EXPECT_EQ(order(TK_SLCTRL_OMGR_PRICEOVERWRITE, "posId=\"1\" saleLine=\"3\" unitPrice=\"0.99\"").data, kDone);
  EXPECT_EQ(procedure_arguments("priceOverwrite"),
            (Arguments{{"orderid", "101"}, {"unitprice", "0.99"}, {"linenumber", "3"}}));
  EXPECT_EQ(order(TK_SLCTRL_OMGR_PRICEOVERWRITE,
                  "posId=\"1\" saleLine=\"1\" unitPrice=\"1.10\" itemId=\"1002\" level=\"0\" partCode=\"1002\"")
                .data,
            kDone);
  EXPECT_EQ(procedure_arguments("priceOverwriteItem"),
            (Arguments{{"orderid", "101"},
                       {"unitprice", "1.10"},
                       {"linenumber", "1"},
                       {"itemid", "1002"},
                       {"level", "0"},
                       {"partcode", "1002"}}));
  EXPECT_EQ(query("SELECT LineNumber || ':' || ItemId || ':' || OverwrittenUnitPrice FROM orderdb.CurrentOrderItem "
                  "WHERE OrderId = 101 AND OverwrittenUnitPrice IS NOT NULL ORDER BY LineNumber"),
            (std::vector<std::string>{"1:1002:1.10", "3:1101:0.99"}));
  EXPECT_EQ(order(TK_SLCTRL_OMGR_PRICEOVERWRITE, "posId=\"2\" saleLine=\"1\" unitPrice=\"0.99\"").data, kNoOrder);
  // Two entries, for the two overwrites that succeeded; the refused one published nothing.
  EXPECT_EQ(types_for("1"), (std::vector<std::string>{"PRICE_OVERWRITTEN", "PRICE_OVERWRITTEN"}));
}

TEST_F(TabulonProperties, APriceOverwriteOnAnEmbeddedPosNeedsNoInstanceSelected) {
  // The in-process driver has no database instances: selecting one answers
  // 20014, which must not end the overwrite.
  std::vector<Group> groups = embedded_databases("{WARDENDATADIR}/pos9");
  // The sale controller's group goes ahead of the database groups, and its POS number 9 matches
  // the pos9 folder.
  groups.insert(groups.begin(), sale_controller({{"EmbeddedDB", {"true"}}}, "9"));
  configure(groups);
  // The sender is replaced while the component starts, so that types_for can later see what was
  // published.
  ASSERT_TRUE(start_component([](TabulonContext* c) { c->send_notification = recording_sender; })) << log_.text();
  // A session of the test's own on the component's databases, used to seed the order and to read
  // the price back.
  TabulonDbSession* pos9 = nullptr;
  ASSERT_EQ(initPersistenceLayer(pool_, nullptr, &pos9, context_.databases, context_.procedures, nullptr), 0);
  OrderSeed seed(pool_, pos9);
  seed.order("107", "9", "1103", "3");
  // The service is named here because this component serves POS 9, as ORDERMGR9.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_PRICEOVERWRITE, "posId=\"9\" saleLine=\"1\" unitPrice=\"2.20\"", "ORDERMGR9").data,
            kDone);
  EXPECT_EQ(column_of(pos9, "SELECT OverwrittenUnitPrice FROM orderdb.CurrentOrderItem WHERE OrderId = 107"),
            std::vector<std::string>{"2.20"});
  EXPECT_EQ(types_for("9"), std::vector<std::string>{"PRICE_OVERWRITTEN"});
}

TEST_F(TabulonProperties, OrderPropertiesAndTheirPriceLists) {
  start();
  // The word is accepted in any mix of case as written here, "Clear", and becomes "clear" for all
  // three price lists.
  const Answer cleared = order(TK_SLCTRL_OMGR_UPDPROPERTIES, "posId=\"1\" priceList=\"Clear\"");
  EXPECT_EQ(cleared.token, TK_SYS_ACK) << cleared.data;
  EXPECT_EQ(procedure_arguments("updateOrderProperties"),
            (Arguments{{"orderid", "101"}, {"pricelistid1", "clear"}, {"pricelistid2", "clear"},
                       {"pricelistid3", "clear"}}));
  // A change of price lists is followed by a refresh of the order's price keys; the request
  // without priceList further down must not cause it.
  EXPECT_EQ(procedure_arguments("updateOrderPriceKeys"), (Arguments{{"orderid", "101"}}));
  // The body is the order's summary picture.
  EXPECT_EQ(body(cleared).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order posId=\"1\" orderId=\"101\"", 0),
            0u)
      << body(cleared);

  // The value is split at the dot: 12 becomes the first list and 15 the second, and no argument is
  // passed for a third.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_UPDPROPERTIES, "posId=\"1\" priceList=\"12.15\"").token, TK_SYS_ACK);
  EXPECT_EQ(procedure_arguments("updateOrderProperties"),
            (Arguments{{"orderid", "101"}, {"pricelistid1", "12"}, {"pricelistid2", "15"}}));
  EXPECT_EQ(one("SELECT PriceList1 || '/' || PriceList2 FROM orderdb.Orders WHERE OrderId = 101"), "12/15");

  // Marks the end of the calls so far. Without it the updateOrderPriceKeys calls of the earlier
  // requests would make the check below fail.
  const size_t calls = procedure_calls().size();
  EXPECT_EQ(order(TK_SLCTRL_OMGR_UPDPROPERTIES,
                  "posId=\"1\" orderType=\"REFUND\" saleType=\"TAKE_OUT\" exemptionCode=\"EXPORT\" podType=\"DT\" "
                  "additionalInfo=\"car 4\" orderSubType=\"late\" tip=\"1.5\"")
                .token,
            TK_SYS_ACK);
  // Just the attributes present in the request are passed on, under the procedure's own names,
  // such as podType as pod and additionalInfo as addinfo.
  EXPECT_EQ(procedure_arguments("updateOrderProperties"),
            (Arguments{{"orderid", "101"},
                       {"ordertype", "REFUND"},
                       {"saletype", "TAKE_OUT"},
                       {"exemptcode", "EXPORT"},
                       {"pod", "DT"},
                       {"addinfo", "car 4"},
                       {"ordersubtype", "late"},
                       {"tip", "1.5"}}));
  EXPECT_FALSE(called(calls_since(calls), "updateOrderPriceKeys"));
  // What is stored differs in form from what was sent: REFUND is kept as type 1, and the tip 1.5
  // as 1.50.
  EXPECT_EQ(one("SELECT TypeId || '/' || AdditionalInfo || '/' || Tip FROM orderdb.Orders WHERE OrderId = 101"),
            "1/car 4/1.50");

  // By order id: a totalled order is not totalled again (its state is not
  // known); a paid order changes nothing.
  const size_t before = procedure_calls().size();
  const Answer by_id = order(TK_SLCTRL_OMGR_UPDPROPERTIES, "orderId=\"104\" additionalInfo=\"by id\"");
  EXPECT_EQ(by_id.token, TK_SYS_ACK) << by_id.data;
  EXPECT_NE(body(by_id).find("orderId=\"104\""), std::string::npos);
  const std::vector<std::string> since = calls_since(before);
  EXPECT_FALSE(called(since, "totalOrder"));
  EXPECT_FALSE(called(since, "resetOrderTax"));
  // Order 103 is paid, so the update matches no row and the reply is code 7, rather than code 6
  // for a POS without an order.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_UPDPROPERTIES, "orderId=\"103\" additionalInfo=\"late\"").data,
            bare_reply(7, "Operation was not completed"));
  EXPECT_EQ(order(TK_SLCTRL_OMGR_UPDPROPERTIES, "posId=\"2\" tip=\"1\"").data, kNoOrder);
  EXPECT_EQ(order(TK_SLCTRL_OMGR_UPDPROPERTIES, "tip=\"1\"").data, kMissing);
  // The three successful requests that named POS 1; the update of order 104 by its id adds nothing
  // here.
  EXPECT_EQ(types_for("1"), (std::vector<std::string>(3, "ORDER_PROPERTIES_CHANGED")));
}

// The cases share one component and run in order, so the checks after the loop see the combined
// effect of all of them.
TEST_F(TabulonProperties, OneCustomProperty) {
  start();
  // `procedure` is the one that must be among the calls the request made; null stands for a
  // request that ends before it sets anything.
  struct Case {
    const char* label;
    std::string attributes;
    std::string reply;
    const char* procedure;  // called last, or none
  };
  const std::vector<Case> cases = {
      {"clear in capitals, on a property the order does not have", "posId=\"1\" key=\"nosuch\" value=\"CLEAR\"", kDone,
       "removeOrderCustomProperty"},
      {"a set", "posId=\"1\" key=\"guest\" value=\"Ann\"", kDone, "setOrderCustomProperty"},
      {"an item's", "posId=\"1\" key=\"cook\" value=\"rare\" lineNumber=\"1\" itemId=\"1001\" level=\"0\" partCode=\"1001\"",
       kDone, "setOrderItemCustomProperties"},
      {"an item the order does not have", "posId=\"1\" key=\"cook\" value=\"rare\" lineNumber=\"9\" itemId=\"1001\" "
       "level=\"0\" partCode=\"1001\"", kNotCompleted, "setOrderItemCustomProperties"},
      {"lineNumber without partCode", "posId=\"1\" key=\"cook\" value=\"rare\" lineNumber=\"1\" itemId=\"1001\" "
       "level=\"0\"", kMissing, nullptr},
      {"a POS without order", "posId=\"2\" key=\"guest\" value=\"Bob\"", kNoOrder, nullptr},
      {"an order on another instance, by id", "posId=\"2\" orderId=\"103\" key=\"guest\" value=\"Eve\"", kDone,
       "setOrderCustomProperty"},
      {"an order no instance holds", "posId=\"2\" orderId=\"999\" key=\"guest\" value=\"Eve\"", kCannot, nullptr},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so that a procedure called by an earlier case cannot satisfy this
    // one.
    const size_t before = procedure_calls().size();
    EXPECT_EQ(order(TK_SLCTRL_OMGR_SETCUSTOMPROPERTY, c.attributes).data, c.reply) << c.label;
    const std::vector<std::string> since = calls_since(before);
    if (c.procedure) {
      EXPECT_TRUE(called(since, c.procedure)) << c.label;
    } else {
      EXPECT_FALSE(called(since, "setOrderCustomProperty")) << c.label;
    }
  }
  EXPECT_EQ(procedure_arguments("setOrderItemCustomProperties"),
            (Arguments{{"orderid", "101"}, {"key", "cook"}, {"linenumber", "9"}, {"itemid", "1001"}, {"level", "0"},
                       {"partcode", "1001"}, {"value", "rare"}}));
  // An order id takes precedence over the POS: Eve was sent with posId 2 but landed on order 103.
  // Bob has no row, as POS 2 has no order of its own.
  EXPECT_EQ(query("SELECT OrderId || ':' || Key || '=' || Value FROM orderdb.OrderCustomProperties WHERE Key = 'guest' "
                  "ORDER BY OrderId"),
            (std::vector<std::string>{"101:guest=Ann", "103:guest=Eve"}));
  EXPECT_EQ(one("SELECT Value FROM orderdb.OrderItemCustomProperties WHERE OrderId = 101 AND Key = 'cook'"), "rare");
  // Published for the POS only when no order id was given.
  EXPECT_EQ(types_for("1"), (std::vector<std::string>(3, "CUSTOM_PROPERTY")));
  EXPECT_TRUE(types_for("2").empty());
}

// The list is an XML document inside an attribute, which is why its tags are escaped in the
// requests.
TEST_F(TabulonProperties, APropertiesList) {
  start();
  // The document is well formed, but its root is Props instead of Properties, so it is refused
  // with code 9 and no property is set.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_SETCUSTOMPROPERTIES,
                  "posId=\"1\" xmlProperties=\"&lt;Props&gt;&lt;P key='a' value='1'/&gt;&lt;/Props&gt;\"")
                .data,
            kCannot);
  // Text that cannot be parsed gets a code of its own, 21, and a negative acknowledgement. The
  // message is left out of the comparison.
  const Answer malformed = order(TK_SLCTRL_OMGR_SETCUSTOMPROPERTIES, "posId=\"1\" xmlProperties=\"&lt;Properties\"");
  EXPECT_EQ(malformed.token, TK_SYS_NAK);
  EXPECT_NE(malformed.data.find("rc=\"21\""), std::string::npos) << malformed.data;
  const size_t before = procedure_calls().size();
  // Five entries give three changes: a and c are set and the seeded table is removed. The entry b
  // without a value and the one without a key are skipped without failing the request.
  const Answer applied = order(TK_SLCTRL_OMGR_SETCUSTOMPROPERTIES,
                               "posId=\"1\" xmlProperties=\"&lt;Properties&gt;&lt;P key='a' value='1'/&gt;"
                               "&lt;P key='b'/&gt;&lt;P value='2'/&gt;&lt;P key='table' value='clear'/&gt;"
                               "&lt;P key='c' value='3'/&gt;&lt;/Properties&gt;\"");
  EXPECT_EQ(applied.data, kDone);
  // The request's calls (the published picture's follow them).
  std::vector<std::string> calls = calls_since(before);
  // Keeps the first four calls. The minimum matters when there are fewer, since resize would
  // otherwise pad the list with empty strings.
  calls.resize(std::min<size_t>(calls.size(), 4));
  EXPECT_EQ(calls, (std::vector<std::string>{"getCurrentPOSOrder", "setOrderCustomProperty",
                                             "removeOrderCustomProperty", "setOrderCustomProperty"}));
  // The removed table and the skipped b are both missing from the result.
  EXPECT_EQ(query("SELECT Key || '=' || Value FROM orderdb.OrderCustomProperties WHERE OrderId = 101 ORDER BY Key"),
            (std::vector<std::string>{"a=1", "c=3"}));
  // A set that changes nothing stops the list, and its earlier sets go too.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_SETCUSTOMPROPERTIES,
                  "posId=\"1\" xmlProperties=\"&lt;Properties&gt;&lt;P key='d' value='4'/&gt;&lt;/Properties&gt;\" "
                  "lineNumber=\"9\" itemId=\"1001\" level=\"0\" partCode=\"1001\"")
                .data,
            kNotCompleted);
  // One entry for the whole list that was applied, not one per property; the three refused
  // requests published nothing.
  EXPECT_EQ(types_for("1"), std::vector<std::string>{"CUSTOM_PROPERTY"});
}

// The shape of the reply depends on how many orders are asked for: one gives an Order root with
// its instance, several give an Orders root whose children carry no instance.
TEST_F(TabulonProperties, CustomPropertiesOfOneOrOfSeveralOrders) {
  start();
  // Gives order 101 a second property beside its seeded table, so that replies with and without a
  // key can be told apart.
  seed_->must("setOrderCustomProperty", {{"orderid", "101"}, {"key", "guest"}, {"value", "Ann"}});
  // Unlike the requests that change properties, this one does not fall back on the current order
  // of the POS; an order id is required.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, "posId=\"1\"").data, kMissing);
  EXPECT_EQ(compact(body(order(TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, "posId=\"1\" orderId=\"101\""))),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Order orderId=\"101\" instance=\"1\">"
            "<OrderProperty key=\"guest\" value=\"Ann\"/><OrderProperty key=\"table\" value=\"12\"/></Order>");
  EXPECT_EQ(compact(body(order(TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, "posId=\"1\" orderId=\"101\" key=\"table\""))),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Order orderId=\"101\" instance=\"1\">"
            "<OrderProperty key=\"table\" value=\"12\"/></Order>");
  // Both separators are accepted in one list, and 103, though named twice, appears once in the
  // reply.
  EXPECT_EQ(compact(body(order(TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, "posId=\"1\" orderId=\"103|101,103\" key=\"table\""))),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Orders>"
            "<Order orderId=\"103\"><OrderProperty key=\"table\" value=\"3\"/></Order>"
            "<Order orderId=\"101\"><OrderProperty key=\"table\" value=\"12\"/></Order></Orders>");
  // Repeated ids are dropped before the call, so two remain of the three sent. Either order is
  // accepted because the procedure receives them as a set of numbers.
  const Arguments multi = procedure_arguments("getMultiOrderCustomProperties");
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[0].first, "PreparedIntegerTable");
  EXPECT_TRUE(multi[0].second == "101,103" || multi[0].second == "103,101") << multi[0].second;
  EXPECT_EQ(multi[1], (std::pair<std::string, std::string>{"key", "table"}));
  // An order that cannot be found is refused with code 9 instead of giving an empty document.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, "posId=\"1\" orderId=\"999\"").data, kCannot);
}

}  // namespace
}  // namespace tabulon_test
