// Modifiers and sizes on the sample deployment: the modifier changes of a
// Modifiers document (the line split at level 0, the walk over lines that
// lack the modifier, the move of a partly changed modifier to the next
// sub-level), refused documents and a listener's veto changing nothing, a
// quote in the request's values; the modifier list and the extra-modifier
// sets; the size steps that have no target. Then through the component
// with the test persistence service: the reply codes of the tokens and
// the procedures chosen by ExtendedModifiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modifiers.h"
#include "order_ops_fixture.h"

namespace tabulon_test {
namespace {

class TabulonModifiers : public OrderOpsTest {
 protected:
  // "line:qty" of the order's level-0 items.
  std::vector<std::string> lines() {
    return values("SELECT LineNumber || ':' || OrderedQty FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND "
                  "Level = '0' ORDER BY LineNumber");
  }
  // "line:level:qty" of the order's rows of one modifier.
  std::vector<std::string> modifier(int part) {
    return values("SELECT LineNumber || ':' || Level || ':' || OrderedQty FROM orderdb.CurrentOrderItem WHERE "
                  "OrderId = 101 AND PartCode = " + std::to_string(part) + " ORDER BY LineNumber, Level");
  }
  int change(const std::string& document) {
    const int rc = ordermgr_pos_changeModifiers(pool_, &context_, s_, "1", document.c_str());
    end_request();
    return rc;
  }
  static std::string bacon(int qty) {
    return "<Modifier itemId=\"1001.1001\" level=\"1\" partCode=\"2003\" newQty=\"" + std::to_string(qty) + "\"/>";
  }
  static std::string cheese(int qty) {
    return "<Modifier itemId=\"1001.1001\" level=\"1\" partCode=\"2001\" newQty=\"" + std::to_string(qty) + "\"/>";
  }
};

TEST_F(TabulonModifiers, AChangeAtLevelZeroSplitsOffTheUnitsItDoesNotCover) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "3");
  ASSERT_FALSE(HasFailure());
  const std::string document = "<Modifiers lineNumbers=\"1\" qty=\"2\">" + bacon(1) + "</Modifiers>";
  EXPECT_EQ(change(document), 0) << (s_->last_error ? s_->last_error : "");
  // The line keeps 2 units with bacon; a new line has the third unit with
  // the old modifiers.
  EXPECT_EQ(lines(), (std::vector<std::string>{"1:2", "2:1"}));
  EXPECT_EQ(modifier(2003), std::vector<std::string>{"1:1:1"});
  EXPECT_EQ(one("SELECT LineCounter || ':' || LastModifiedLine FROM orderdb.Orders WHERE OrderId = 101"), "2:1");
  const std::vector<Published> events = published("PRE_CHANGE_MODIFIER");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "PRE_CHANGE_MODIFIER");
  EXPECT_NE(events[0].data.find("partCode=\"2003\""), std::string::npos) << events[0].data;
}

TEST_F(TabulonModifiers, AModifierLevelWalksEveryListedLineThatLacksTheModifier) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "3");
  seed.line("101", "1001", "3");
  ASSERT_FALSE(HasFailure());
  const std::string document =
      "<Modifiers lineNumbers=\"1|2\" qty=\"2\" level=\"1\" itemId=\"1001.1001\" partCode=\"2003\">" + bacon(1) +
      "</Modifiers>";
  EXPECT_EQ(change(document), 0) << (s_->last_error ? s_->last_error : "");
  // Each line is split into 1 and 2 units, the change on the single unit,
  // and the walk goes on with the same quantity.
  EXPECT_EQ(lines(), (std::vector<std::string>{"1:1", "2:1", "3:2", "4:2"}));
  EXPECT_EQ(modifier(2003), (std::vector<std::string>{"1:1:1", "2:1:1"}));
}

TEST_F(TabulonModifiers, APartialChangeMovesTheModifierToTheNextSubLevel) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "1");
  ASSERT_FALSE(HasFailure());
  const std::string double_cheese = "<Modifiers lineNumbers=\"1\" qty=\"1\">" + cheese(2) + "</Modifiers>";
  const std::string partly =
      "<Modifiers lineNumbers=\"1\" qty=\"1\" level=\"1\" itemId=\"1001.1001\" partCode=\"2001\">" + cheese(2) +
      "</Modifiers>";
  ASSERT_EQ(change(double_cheese), 0) << (s_->last_error ? s_->last_error : "");
  EXPECT_EQ(modifier(2001), std::vector<std::string>{"1:1:2"});
  ASSERT_EQ(change(partly), 0) << (s_->last_error ? s_->last_error : "");
  EXPECT_EQ(values("SELECT Level FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND PartCode = 2001 ORDER BY Level"),
            (std::vector<std::string>{"1", "1.001"}));
  ASSERT_EQ(change(double_cheese), 0);
  ASSERT_EQ(change(partly), 0) << (s_->last_error ? s_->last_error : "");
  EXPECT_EQ(values("SELECT Level FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND PartCode = 2001 ORDER BY Level"),
            (std::vector<std::string>{"1", "1.001", "1.002"}));
  EXPECT_EQ(lines(), std::vector<std::string>{"1:1"});
  // The temporary tables of the move are gone.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_temp_master WHERE name LIKE 'ModifierMove%'"), "0");
}

TEST_F(TabulonModifiers, RefusedDocumentsChangeNothing) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "3");
  ASSERT_FALSE(HasFailure());
  const std::string before = one("SELECT COUNT(*) || ':' || SUM(OrderedQty) FROM orderdb.CurrentOrderItem");
  struct Case {
    const char* document;
    int result;  // -1: the parser's own code
  };
  const Case cases[] = {
      {"<Changes lineNumbers=\"1\" qty=\"1\"/>", 22},
      {"<Modifiers/>", 22},
      {"<Modifiers lineNumbers=\"1\" qty=\"0\"/>", 22},
      {"<Modifiers lineNumbers=\"1\" qty=\"-2\"/>", 22},
      {"<Modifiers lineNumbers=\"1\" qty=", -1},
  };
  for (const Case& c : cases) {
    const int rc = ordermgr_pos_changeModifiers(pool_, &context_, s_, "1", c.document);
    if (c.result < 0) {
      EXPECT_NE(rc, 0) << c.document;
      EXPECT_NE(rc, 22) << c.document;
    } else {
      EXPECT_EQ(rc, c.result) << c.document;
    }
    EXPECT_FALSE(ordermgr_isInTransaction(s_)) << c.document;
  }
  EXPECT_EQ(one("SELECT COUNT(*) || ':' || SUM(OrderedQty) FROM orderdb.CurrentOrderItem"), before);
  EXPECT_TRUE(published("PRE_CHANGE_MODIFIER").empty());
  // No current order.
  EXPECT_EQ(ordermgr_pos_changeModifiers(pool_, &context_, s_, "4", "<Modifiers qty=\"1\"/>"), 17);
}

TEST_F(TabulonModifiers, AListenersVetoChangesNothing) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "3");
  ASSERT_FALSE(HasFailure());
  refuse("PRE_CHANGE_MODIFIER");
  const std::string document = "<Modifiers lineNumbers=\"1\" qty=\"2\">" + bacon(1) + "</Modifiers>";
  EXPECT_EQ(ordermgr_pos_changeModifiers(pool_, &context_, s_, "1", document.c_str()), 100005);
  if (ordermgr_isInTransaction(s_)) end_request();
  EXPECT_EQ(lines(), std::vector<std::string>{"1:3"});
  EXPECT_TRUE(modifier(2003).empty());
}

TEST_F(TabulonModifiers, TheWalkSeesTheLinesAListenerChoseInTheTemporaryTables) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "1");
  seed.line("101", "1001", "1");
  ASSERT_FALSE(HasFailure());
  // The listener narrows the order view to line 2; the change has no line
  // list of its own.
  accept_with("PRE_CHANGE_MODIFIER", {"INSERT INTO temp.OrderViewParameters (OrderId, LineNumber) VALUES (101, 2)",
                                      "INSERT INTO temp.OIMTemp (POSId, OrderId, LineNumber) VALUES (1, 101, 2)"});
  const std::string document = "<Modifiers qty=\"1\">" + bacon(1) + "</Modifiers>";
  EXPECT_EQ(change(document), 0) << (s_->last_error ? s_->last_error : "");
  EXPECT_EQ(modifier(2003), std::vector<std::string>{"2:1:1"});
  EXPECT_EQ(lines(), (std::vector<std::string>{"1:1", "2:1"}));
  // The collected statements emptied the temporary tables and refilled
  // OIMTemp from the order's modifiers.
  EXPECT_EQ(one("SELECT COUNT(*) FROM temp.OrderViewParameters"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM temp.OIMTemp WHERE ItemId IS NULL"), "0");
}

TEST_F(TabulonModifiers, QuotesInTheRequestsValuesStayValues) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "3");
  ASSERT_FALSE(HasFailure());
  const std::string document =
      "<Modifiers lineNumbers=\"1\" qty=\"1\" level=\"1\" itemId=\"1001.1001'); DROP TABLE orderdb.Orders;--\" "
      "partCode=\"2003\">" + bacon(2) + "</Modifiers>";
  EXPECT_EQ(change(document), 0) << (s_->last_error ? s_->last_error : "");
  // No line holds a modifier of that id: the line is split to one unit,
  // which gets the change.
  EXPECT_EQ(lines(), (std::vector<std::string>{"1:1", "2:2"}));
  EXPECT_EQ(modifier(2003), std::vector<std::string>{"1:1:2"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM orderdb.Orders"), "1");
  // A line number that is not one is refused before anything runs.
  EXPECT_EQ(ordermgr_pos_changeModifiers(pool_, &context_, s_, "1", "<Modifiers lineNumbers=\"1 or 1=1\" qty=\"1\"/>"),
            22);
}

TEST_F(TabulonModifiers, TheModifierListOfALine) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "1");
  seed.line("101", "5001", "1");
  ASSERT_FALSE(HasFailure());
  const char* body = "untouched";
  EXPECT_EQ(ordermgr_pos_listModifiers(pool_, &context_, s_, "1", "2", nullptr, &body), 0);
  EXPECT_EQ(body, nullptr);  // the drink has none
  EXPECT_EQ(ordermgr_pos_listModifiers(pool_, &context_, s_, "1", "1", nullptr, &body), 0);
  ASSERT_NE(body, nullptr);
  const std::string list = body;
  EXPECT_NE(list.find("<Order posId=\"1\" orderId=\"101\">"), std::string::npos) << list;
  EXPECT_NE(list.find("<SaleLine lineNumber=\"1\" itemId=\"1001.1001\" level=\"1\" partCode=\"2001\" defaultQty=\"1\" "
                      "minQty=\"0\" maxQty=\"2\" orderedQty=\"1\" modifierName=\"Cheese\""),
            std::string::npos)
      << list;
  EXPECT_EQ(ordermgr_pos_listModifiers(pool_, &context_, s_, "4", nullptr, nullptr, &body), 17);
}

TEST_F(TabulonModifiers, TheExtraModifierSetsOfAProduct) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "1");
  ASSERT_FALSE(HasFailure());
  const char* body = nullptr;
  // A combo: its set, the combo items of its group, their variations.
  ASSERT_EQ(ordermgr_pos_listExtraModifiers(pool_, &context_, s_, "1", nullptr, "3001", &body), 0);
  const std::string combo = compact(body);
  EXPECT_NE(combo.find("<Order posId=\"1\" productCode=\"3001\" isCombo=\"1\"><modifierSetId>2</modifierSetId>"
                       "<minQtySet>0</minQtySet><maxQtySet>3</maxQtySet><groups><group><groupId>20</groupId>"),
            std::string::npos)
      << combo;
  EXPECT_NE(combo.find("<productCode>2003</productCode><description>Bacon</description>"), std::string::npos) << combo;
  EXPECT_NE(combo.find("<modifier><type>EXTRA</type><productCode>2001</productCode><description>Extra cheese"),
            std::string::npos)
      << combo;
  // A plain item: the groups of its set, without the combo-only item.
  ASSERT_EQ(ordermgr_pos_listExtraModifiers(pool_, &context_, s_, "1", nullptr, "1001", &body), 0);
  const std::string plain = compact(body);
  EXPECT_NE(plain.find("isCombo=\"0\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("<groupId>10</groupId>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<groupId>11</groupId>"), std::string::npos) << plain;
  // The product of a line of the POS's current order.
  ASSERT_EQ(ordermgr_pos_listExtraModifiers(pool_, &context_, s_, "1", "1", nullptr, &body), 0);
  EXPECT_NE(std::string(body).find("<modifierSetId>1</modifierSetId>"), std::string::npos) << body;
  // No set: only the declaration.
  ASSERT_EQ(ordermgr_pos_listExtraModifiers(pool_, &context_, s_, "1", nullptr, "5001", &body), 0);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(std::string(body).rfind("<?xml", 0), 0u) << body;
  EXPECT_EQ(std::string(body).find("<Order"), std::string::npos) << body;
}

// ---- through the component ----

class TabulonModifierTokens : public OrderOpsTest {
 protected:
  void start(bool extended) {
    OrderSeed seed(pool_, s_);
    seed.order("101", "1", "1001", "1");
    seed.line("101", "5001", "1");
    seed.line("101", "1101", "1");
    ASSERT_FALSE(HasFailure());
    std::vector<quenzo_test::Key> keys;
    if (extended) keys.push_back({"ExtendedModifiers", {"true"}});
    start_service(keys);
  }
};

TEST_F(TabulonModifierTokens, TheStandardProceduresAndTheReplyCodes) {
  start(false);
  // A line without modifiers: success without a body.
  const Answer none = order(TK_SLCTRL_OMGR_LISTMODIFIERS, "posId=\"1\" lineNumber=\"2\"");
  EXPECT_EQ(none.token, TK_SYS_ACK) << none.data;
  EXPECT_EQ(none.data.find("<Order"), std::string::npos) << none.data;
  EXPECT_TRUE(called("listModifiers"));
  EXPECT_FALSE(called("listModifiersExtended"));
  // A document with another root: 22, code 7; nothing published.
  const Answer refused =
      order(TK_SLCTRL_OMGR_CHANGEMODIFIERS, "posId=\"1\" xmlModifiers=\"&lt;Changes qty=&quot;1&quot;/&gt;\"");
  EXPECT_EQ(code(refused), "7") << refused.data;
  // A change published as CHANGE_MODIFIER after the reply.
  const Answer changed = order(TK_SLCTRL_OMGR_CHANGEMODIFIERS,
                               "posId=\"1\" xmlModifiers=\"&lt;Modifiers lineNumbers=&quot;1&quot; qty=&quot;1&quot;&gt;"
                               "&lt;Modifier itemId=&quot;1001.1001&quot; level=&quot;1&quot; partCode=&quot;2003&quot; "
                               "newQty=&quot;1&quot;/&gt;&lt;/Modifiers&gt;\"");
  EXPECT_EQ(code(changed), "0") << changed.data;
  ASSERT_TRUE(settled());
  const std::vector<Published> modified = published("ORDER_MODIFIED");
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0].type, "CHANGE_MODIFIER");
  EXPECT_NE(modified[0].data.find("partCode=\"2003\""), std::string::npos) << modified[0].data;
  // The extra modifiers of a product.
  const Answer extra = order(TK_SLCTRL_OMGR_EXTRAMODIFIERS, "posId=\"1\" itemId=\"1001\"");
  EXPECT_EQ(extra.token, TK_SYS_ACK) << extra.data;
  EXPECT_NE(extra.data.find("<modifierSetId>1</modifierSetId>"), std::string::npos) << extra.data;
}

TEST_F(TabulonModifierTokens, ExtendedModifiersChoosesTheExtendedProcedures) {
  start(true);
  const Answer list = order(TK_SLCTRL_OMGR_LISTMODIFIERS, "posId=\"1\" lineNumber=\"1\"");
  EXPECT_EQ(list.token, TK_SYS_ACK) << list.data;
  EXPECT_NE(list.data.find("modifierName=\"Cheese\""), std::string::npos) << list.data;
  EXPECT_TRUE(called("listModifiersExtended"));
  EXPECT_FALSE(called("listModifiers"));
}

}  // namespace
}  // namespace tabulon_test
