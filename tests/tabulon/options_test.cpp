// The option tokens on POS 1's component over the test persistence service
// and the sample deployment: the option list and its search flags, the
// solutions of a slot, placing a product into open slots (the partial
// case, a slot's own default solution with "@"), filling several slots by
// part codes over lines that must be split, clearing choices (ambiguous,
// one product, nothing to clear), and product data that would divide by
// zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sale_fixture.h"

namespace tabulon_test {
namespace {

class TabulonOptions : public SaleTest {
 protected:
  // Order 101 at POS 1: line 1 a burger meal (side and drink slots), line
  // 2 a burger (sauce slot, default 0, most 2).
  void seed_meal_and_burger() {
    seed_order("101");
    seed_line("101", "3001", 1);
    seed_line("101", "1001", 1);
  }
  // Chooses a sauce (6001 or 6002) on a burger line.
  void choose_sauce(int line, const char* sauce) {
    must("solveOption", {{"orderid", "101"},
                         {"linenumber", std::to_string(line)},
                         {"level", "1"},
                         {"itemid", std::string("1001.1001.8003.") + sauce},
                         {"qty", "1"},
                         {"mulqty", "1"}});
  }
  std::vector<std::string> sauces(int line) {
    return query("SELECT PartCode FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND LineNumber = " +
                 std::to_string(line) + " AND ItemType = 'SOLUTION' ORDER BY PartCode");
  }
};

TEST_F(TabulonOptions, TheSearchFlagsSelectTheSlots) {
  start();
  seed_meal_and_burger();
  struct Case {
    const char* flags;
    const char* opened;
    const char* closed;
    const char* optional;
  };
  for (const Case& c : std::vector<Case>{{"", "0", "0", "1"}, {"3", "0", "0", "1"}, {"1", "1", "0", "0"},
                                         {"2", "0", "2", "2"}, {"0", "0", "0", "0"}}) {
    const Answer a = order(TK_SLCTRL_OMGR_LISTOPTIONS, std::string("searchFlags=\"") + c.flags + "\"");
    EXPECT_EQ(code(a), 0) << c.flags;
    const auto args = arguments("listOptions");
    EXPECT_EQ(args.at("opened"), c.opened) << c.flags;
    EXPECT_EQ(args.at("closed"), c.closed) << c.flags;
    EXPECT_EQ(args.at("optional"), c.optional) << c.flags;
  }
  // Every optional slot of the order, in line order, with its columns.
  const std::string all = body(order(TK_SLCTRL_OMGR_LISTOPTIONS, ""));
  EXPECT_NE(all.find("<Options posId=\"1\" orderId=\"101\">"), std::string::npos) << all;
  EXPECT_NE(all.find("<SaleLine lineNumber=\"1\" level=\"1\" itemId=\"3001.3001\" partCode=\"8001\" qty=\"1\" "
                     "chosenQty=\"0\" defaultQty=\"1\" minQty=\"1\" maxQty=\"1\" productName=\"Meal Side\" "
                     "jsonArrayTags=\"[]\" includedQty=\"0\"/>"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("partCode=\"8003\""), std::string::npos) << all;
  // The lines of saleLines only, through listOptionsInLines.
  const std::string second = body(order(TK_SLCTRL_OMGR_LISTOPTIONS, "saleLines=\"2;\""));
  EXPECT_EQ(arguments("listOptionsInLines").at("PreparedIntegerTable"), "2");
  EXPECT_EQ(second.find("partCode=\"8001\""), std::string::npos) << second;
  EXPECT_NE(second.find("partCode=\"8003\""), std::string::npos) << second;
  // A POS without order: an empty list, code 0.
  const Answer none = order(TK_SLCTRL_OMGR_LISTOPTIONS, "posId=\"4\"");
  EXPECT_EQ(code(none), 0);
  EXPECT_NE(body(none).find("<Options/>"), std::string::npos) << none.data;
}

TEST_F(TabulonOptions, TheSolutionsOfASlot) {
  start();
  seed_meal_and_burger();
  const Answer a = order(TK_SLCTRL_OMGR_LISTOPTSOLUTIONS, "lineNumber=\"1\" itemId=\"8002\"");
  EXPECT_EQ(code(a), 0) << a.data;
  const std::string list = body(a);
  EXPECT_NE(list.find("<Options posId=\"1\" orderId=\"101\">"), std::string::npos) << list;
  for (const char* drink : {"5001", "5002", "5003"})
    EXPECT_NE(list.find(std::string("partCode=\"") + drink + "\""), std::string::npos) << drink;
  EXPECT_NE(list.find("modifierName=\"Meal Drink\""), std::string::npos) << list;
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_LISTOPTSOLUTIONS, "lineNumber=\"1\"")), 4);
}

TEST_F(TabulonOptions, ClearingChoices) {
  start();
  seed_meal_and_burger();
  seed_line("101", "1001", 1);
  choose_sauce(2, "6001");
  choose_sauce(2, "6002");
  choose_sauce(3, "6002");

  // Two products on line 2 and no itemId: the list, nothing changed.
  const Answer ambiguous = order(TK_SLCTRL_OMGR_CLEAROPTION, "saleLines=\"2\"");
  EXPECT_EQ(code(ambiguous), 0) << ambiguous.data;
  const std::string list = body(ambiguous);
  EXPECT_NE(list.find("<Options posId=\"1\" orderId=\"101\" lineNumbers=\"2\">"), std::string::npos) << list;
  EXPECT_NE(list.find("<Option itemId=\"1001.1001.8003\" partCode=\"6001\" productName=\"Ketchup\"/>"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("partCode=\"6002\""), std::string::npos) << list;
  EXPECT_EQ(sauces(2), (std::vector<std::string>{"6001", "6002"}));

  // qty 0: nothing, code 0; a qty that is not whole: 10.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CLEAROPTION, "saleLines=\"3\" qty=\"0\"")), 0);
  EXPECT_EQ(sauces(3), std::vector<std::string>{"6002"});
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CLEAROPTION, "saleLines=\"3\" qty=\"1.5\"")), 10);

  // One product: cleared, CLEAR_OPTION published.
  ASSERT_TRUE(settled());
  Listener::instance().reset();
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CLEAROPTION, "saleLines=\"3\"")), 0);
  EXPECT_TRUE(sauces(3).empty());
  // A named product on line 2.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CLEAROPTION, "saleLines=\"2\" itemId=\"6001\"")), 0);
  EXPECT_EQ(sauces(2), std::vector<std::string>{"6002"});
  ASSERT_TRUE(settled());
  EXPECT_EQ(events(), (std::vector<std::string>{"ORDER_MODIFIED:CLEAR_OPTION", "ORDER_MODIFIED:CLEAR_OPTION"}));
  // Every product of the slot ("X.*").
  choose_sauce(2, "6001");
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CLEAROPTION, "saleLines=\"2\" itemId=\"8003.*\"")), 0);
  EXPECT_TRUE(sauces(2).empty());
}

TEST_F(TabulonOptions, PlacingAProductIntoOpenSlots) {
  start();
  seed_meal_and_burger();
  // The sauce slot of the burger: default 0, most 2 on a line of 1, A = 1:
  // x = min(2 - 0, 1) = 1 placed.
  const Answer a = order(TK_SLCTRL_OMGR_DOOPTION, "itemId=\"6001\" qty=\"1\" saleLines=\"2\"");
  EXPECT_EQ(code(a), 0) << a.data;
  EXPECT_NE(body(a).find("<SaleLine lineNumber=\"2\" level=\"1\" itemId=\"1001.1001\" partCode=\"8003\" "
                         "orderedQty=\"0\" optionItemId=\"6001\" chosenQty=\"1\" availQty=\"0\" "
                         "productName=\"House Burger\"/>"),
            std::string::npos)
      << a.data;
  EXPECT_EQ(sauces(2), std::vector<std::string>{"6001"});
  ASSERT_TRUE(settled());
  EXPECT_EQ(events(), (std::vector<std::string>{"OPTIONS_SOLVED:OPTIONS_SOLVED", "ORDER_MODIFIED:DO_OPTION"}));
  EXPECT_EQ(value("SELECT LastModifiedLine FROM orderdb.Orders WHERE OrderId = 101"), "2");

  // A product that fills nothing: no body, nothing published.
  Listener::instance().reset();
  const Answer none = order(TK_SLCTRL_OMGR_DOOPTION, "itemId=\"5001\" qty=\"1\" saleLines=\"2\"");
  EXPECT_EQ(code(none), 0);
  EXPECT_EQ(body(none), "");
  ASSERT_TRUE(settled());
  EXPECT_TRUE(events().empty());

  // "@": the slot named by its product, its own default solution first.
  const Answer own = order(TK_SLCTRL_OMGR_DOOPTION, "itemId=\"8001\" qty=\"1\" dimension=\"@\"");
  EXPECT_EQ(code(own), 0) << own.data;
  EXPECT_EQ(arguments("listOptions").at("optionid"), "8001");
  EXPECT_EQ(value("SELECT PartCode FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND LineNumber = 1 AND "
                  "ItemType = 'SOLUTION'"),
            "1101");
  EXPECT_EQ(arguments("checkOptionSolution").at("chk_itemid"), "1101");

  // A POS without order: 6; a quantity that is not whole: 10.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_DOOPTION, "posId=\"4\" itemId=\"6001\" qty=\"1\"")), 6);
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_DOOPTION, "itemId=\"6001\" qty=\"1.5\"")), 10);
}

TEST_F(TabulonOptions, FillingSeveralSlotsOverLinesThatAreSplit) {
  start();
  seed_order("101");
  seed_line("101", "3001", 2);
  seed_line("101", "3001", 2);
  // Lines of 2 and 2 cover 3: the second is split into 1 and 1, and the
  // side and drink slots of both covered lines are filled.
  const Answer a = order(TK_SLCTRL_OMGR_DOMULTIOPTIONS,
                         "itemId=\"3001\" qty=\"3\" saleLines=\"1|2\" partCodes=\"1102|5002\"");
  EXPECT_EQ(code(a), 0) << a.data;
  EXPECT_EQ((std::vector<std::string>{line_qty("101", 1), line_qty("101", 2), line_qty("101", 3)}),
            (std::vector<std::string>{"2", "1", "1"}));
  EXPECT_EQ(query("SELECT LineNumber || ':' || PartCode || ':' || OrderedQty FROM orderdb.CurrentOrderItem WHERE "
                  "OrderId = 101 AND ItemType = 'SOLUTION' ORDER BY LineNumber, PartCode"),
            (std::vector<std::string>{"1:1102:1", "1:5002:1", "2:1102:1", "2:5002:1"}));
  EXPECT_NE(body(a).find("optionItemId=\"3001.3001.8002.5002\""), std::string::npos) << a.data;
  ASSERT_TRUE(settled());
  const std::vector<std::string> seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "ORDER_MODIFIED:DO_OPTION");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "OPTIONS_SOLVED:OPTIONS_SOLVED"), 1);
  // A line that does not exist: 21 (the cover step's 22).
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_DOMULTIOPTIONS,
                       "itemId=\"3001\" qty=\"3\" saleLines=\"9\" partCodes=\"1102\"")),
            21);
}

TEST_F(TabulonOptions, PlacingWithNothingToDivideByIsAProductDataFault) {
  start();
  seed_order("101");
  seed_line("101", "1001", 1);
  // A slot whose default is below 0 and whose maximum is 0.
  answer_procedure("listOptionsInLines", {{"101", "1", "1", "1001.1001", "8003", "0", "0", "Sauce", "-1", "0", "0",
                                           "2", "", "[]", "0", "House Burger", ""}});
  const Answer a = order(TK_SLCTRL_OMGR_DOOPTION, "itemId=\"6001\" qty=\"1\" saleLines=\"1\"");
  EXPECT_EQ(code(a), 21) << a.data;
  EXPECT_NE(a.data.find("(22)"), std::string::npos) << a.data;
  EXPECT_TRUE(log_.contains("ERROR", "Incorrect product.db setup: can't have default and max quantities zeroed at "
                                     "the same time."));
}

TEST_F(TabulonOptions, ClearingWithNothingToDivideByIsAProductDataFault) {
  start();
  seed_order("101");
  seed_line("101", "1001", 2);
  // A chosen product whose step and per-unit quantities are both 0 on a
  // line of 2.
  answer_procedure("listOptionsMade", {{"1", "101", "1", "2", "1001.1001.8003", "1", "1001.1001", "0", "2", "6001",
                                        "Ketchup", "0.20", "0", "8003", "2"}});
  const Answer a = order(TK_SLCTRL_OMGR_CLEAROPTION, "saleLines=\"1\" itemId=\"6001\" qty=\"1\"");
  EXPECT_EQ(code(a), 21) << a.data;
  EXPECT_TRUE(log_.contains("ERROR", "Incorrect product.db setup: can't have default and max quantities zeroed at "
                                     "the same time."));
  // The component goes on.
  unscript();
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_LISTOPTIONS, "")), 0);
}

}  // namespace
}  // namespace tabulon_test
