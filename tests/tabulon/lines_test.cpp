// The sale line tokens on POS 1's component over the test persistence
// service and the sample deployment: the sale (quantities, a POS without
// order, a totalled order, part codes, a quantity placed into an open
// option, a procedure reporting too few rows), quantity changes and their
// consolidation, voids of lines and orders, the total (open options, the
// backup mark, a veto that keeps the taxes), the fiscal line events, sync
// mode 0 with real requests, line splits, line fractions, the order split
// that is not offered, and the detach of a POS's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lines.h"
#include "sale_fixture.h"

namespace tabulon_test {
namespace {

// Tests follow one path: start the component, seed an order, send a token, compare the reply code,
// then wait for settled() before reading events(). The helpers below read the tables directly, so
// a reply code is checked against what was really stored.
class TabulonLines : public SaleTest {
 protected:
  // The result is text: "0" means the POS has no current order. The POS id goes into the statement
  // unquoted, so it has to be numeric.
  std::string orders_of_pos(const char* pos) {
    return value(std::string("SELECT CurrentOrder FROM orderdb.POS WHERE POSId = ") + pos);
  }
  // StateId values met in these tests: 1 in progress, 3 totalled, 4 voided, 8 abandoned.
  std::string state(const std::string& id) { return value("SELECT StateId FROM orderdb.Orders WHERE OrderId = " + id); }
  std::vector<std::string> lines(const std::string& id) {
    return query("SELECT LineNumber || ':' || ItemId || ':' || PartCode || ':' || OrderedQty FROM "
                 "orderdb.CurrentOrderItem WHERE OrderId = " + id + " AND Level = '0' ORDER BY LineNumber");
  }
  // The price list is already supplied here, so callers pass just the remaining attributes.
  Answer sale(const std::string& attributes) { return order(TK_SLCTRL_OMGR_DOSALE, "priceList=\"1\" " + attributes); }
};

// The cases share one order and run in sequence, so line numbers build up: the seeded line is 1
// and the three accepted sales become 2, 3 and 4. Reordering or adding accepted cases changes the
// expected lines after the loop.
TEST_F(TabulonLines, SellingFromOneTable) {
  start();
  seed_order("101");
  seed_line("101", "1001", 1);
  struct Case {
    const char* label;
    const char* attributes;
    int code;
    const char* published;  // the ORDER_MODIFIED type, or none
  };
  const std::vector<Case> cases = {
      {"no qty", "itemId=\"1001\"", 10, nullptr},
      {"qty x", "itemId=\"1001\" qty=\"x\"", 10, nullptr},
      {"qty -2", "itemId=\"1001\" qty=\"-2\"", 0, "DO_SALE"},
      {"an item with its part code", "itemId=\"5001.5003\" qty=\"1\"", 0, "DO_SALE"},
      {"a decimal quantity", "itemId=\"1103\" qty=\"0.5\"", 0, "DO_SALE"},
      {"no price for the part", "itemId=\"1001.2\" qty=\"1\"", 7, nullptr},
  };
  for (const Case& c : cases) {
    // Publications may arrive after the reply. Waiting before the reset keeps a late one from the
    // previous case out of this case's list.
    ASSERT_TRUE(settled());
    Listener::instance().reset();
    const Answer a = sale(c.attributes);
    EXPECT_EQ(code(a), c.code) << c.label << ": " << a.data;
    ASSERT_TRUE(settled());
    // The line events around a sale are left out; only the types of ORDER_MODIFIED are collected.
    std::vector<std::string> modified;
    for (const Publication& p : Listener::instance().published())
      if (p.subject == "ORDER_MODIFIED") modified.push_back(p.type);
    // Comparing whole vectors also catches a second publication, and a null entry in the table
    // demands that there is none.
    EXPECT_EQ(modified, c.published ? std::vector<std::string>{c.published} : std::vector<std::string>{}) << c.label;
    // The label selects the extra checks, so renaming a case in the table would silently skip
    // them. The std::string makes this a comparison of text, not of pointers.
    if (std::string(c.label) == "an item with its part code") {
      // The dotted itemId is divided at the dot: 5001 goes to the procedure as the item and 5003
      // as the part.
      EXPECT_EQ(arguments("newOrderLine").at("itemid"), "5001");
      EXPECT_EQ(arguments("newOrderLine").at("partcode"), "5003");
    }
    if (std::string(c.label) == "a decimal quantity") {
      EXPECT_EQ(arguments("newOrderLine").at("qty"), "0.5");
      EXPECT_EQ(arguments("newOrderLine").at("fractqty"), "1");
      EXPECT_NE(body(a).find("<SaleLine posId=\"1\" orderId=\"101\" itemId=\"1103\" partCode=\"1103\" qty=\"0.5\" "
                             "lineNumber=\"4\"/>"),
                std::string::npos)
          << a.data;
    }
    // The refusal with code 7 comes after the procedure has been called, so its arguments can
    // still be checked.
    if (std::string(c.label) == "no price for the part") {
      EXPECT_EQ(arguments("newOrderLine").at("itemid"), "1001");
      EXPECT_EQ(arguments("newOrderLine").at("partcode"), "2");
    }
  }
  // One seeded line and three accepted sales; the refused cases left no row and used up no line
  // number, as the next sale gets 5.
  EXPECT_EQ(lines("101"), (std::vector<std::string>{"1:1001:1001:1", "2:1001:1001:2", "3:5001:5003:1",
                                                    "4:1103:1103:1"}));
  // An item without a part: its own code is the part code; the events
  // around the new line.
  Listener::instance().reset();
  EXPECT_EQ(code(sale("itemId=\"1001\" qty=\"1\"")), 0);
  EXPECT_EQ(arguments("newOrderLine").at("partcode"), "1001");
  ASSERT_TRUE(settled());
  EXPECT_EQ(events(), (std::vector<std::string>{"PRE_NEW_LINE:PRE_NEW_LINE", "POST_NEW_LINE:POST_NEW_LINE",
                                                "ORDER_MODIFIED:DO_SALE"}));
  // Index 1 is POST_NEW_LINE, the event that can name the new line's number.
  EXPECT_NE(Listener::instance().published()[1].data.find(
                "<SaleLine posId=\"1\" orderId=\"101\" itemId=\"1001\" partCode=\"1001\" qty=\"1\" lineNumber=\"5\"/>"),
            std::string::npos);
}

TEST_F(TabulonLines, AQuantityPlacedIntoAnOpenOption) {
  start();
  seed_order("101");
  seed_line("101", "3001", 3);
  // The side slot: default 1, at most 1 per meal, 3 meals: 5 is cut to 3,
  // all of it placed, nothing left to sell.
  EXPECT_EQ(code(sale("itemId=\"1101\" qty=\"5\"")), 0);
  // Still just the meal line: the fries went into its slot and did not become a line of their own.
  EXPECT_EQ(lines("101").size(), 1u);
  // OrderedQty counts per meal and MultipliedQty over the whole line: 1 per meal times 3 meals
  // gives "1/3".
  EXPECT_EQ(value("SELECT OrderedQty || '/' || MultipliedQty FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND "
                  "ItemType = 'SOLUTION' AND PartCode = 1101"),
            "1/3");
  ASSERT_TRUE(settled());
  // Filling an option is published as DO_OPTION, without the new-line events or DO_SALE.
  EXPECT_EQ(events(), (std::vector<std::string>{"OPTIONS_SOLVED:OPTIONS_SOLVED", "ORDER_MODIFIED:DO_OPTION"}));
  // Without verifyOption the quantity is sold as a line.
  EXPECT_EQ(code(sale("itemId=\"1101\" qty=\"1\" verifyOption=\"0\"")), 0);
  EXPECT_EQ(lines("101").size(), 2u);
}

TEST_F(TabulonLines, TooFewRowsFromTheNewLineProcedure) {
  start();
  seed_order("101");
  // A canned result of two rows stands in for the procedure's own, so the call itself succeeds and
  // the sale has to fail on the row count.
  answer_procedure("newOrderLine", {{"1", "0", "1001", "1001"}, {"1", "0", "1001", "1001"}});
  const Answer a = sale("itemId=\"1001\" qty=\"1\"");
  EXPECT_EQ(code(a), 7) << a.data;
  ASSERT_TRUE(settled());
  // The announcement was already out when the rows were counted; neither POST_NEW_LINE nor
  // ORDER_MODIFIED may follow it.
  EXPECT_EQ(events(), std::vector<std::string>{"PRE_NEW_LINE:PRE_NEW_LINE"});
}

TEST_F(TabulonLines, ChangingQuantities) {
  start();
  seed_order("101");
  seed_line("101", "1001", 3);
  // Level 0: 3 to 5 adds 2 to the increase.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CHANGEQTY, "saleLine=\"1\" newQty=\"5\"")), 0);
  EXPECT_EQ(value("SELECT OrderedQty || '/' || IncQty FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND "
                  "LineNumber = 1 AND Level = '0'"),
            "5/2");
  // Level 1 (the burger of a meal line of 4): 3 to 5 adds 2 x 4.
  seed_line("101", "3001", 4);
  // Sets the burger's starting quantity to 3 without touching IncQty, so the increase measured
  // below comes from the token alone.
  sql("UPDATE orderdb.CurrentOrderItem SET OrderedQty = 3 WHERE OrderId = 101 AND LineNumber = 2 AND Level = '1' AND "
      "PartCode = 1001");
  ASSERT_TRUE(settled());
  Listener::instance().reset();
  // The last segment of the itemId is the part code and the rest is the item path: the event shows
  // itemId 3001.3001 and partCode 1001.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CHANGEQTY, "saleLine=\"2\" newQty=\"5\" itemId=\"3001.3001.1001\"")), 0);
  // Below level 0 the increase is counted over all meals: (5 - 3) x 4 = 8, while OrderedQty stays
  // per meal at 5.
  EXPECT_EQ(value("SELECT OrderedQty || '/' || IncQty FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND "
                  "LineNumber = 2 AND PartCode = 1001"),
            "5/8");
  ASSERT_TRUE(settled());
  const std::vector<Publication> seen = Listener::instance().published();
  ASSERT_EQ(seen.size(), 3u);
  // PRE_LINE_QTY describes the line before the change: qty is still 3 and incQty 0, with the
  // wanted 5 in newQty.
  EXPECT_NE(seen[0].data.find("<SaleLine posId=\"1\" orderId=\"101\" lineNumber=\"2\" level=\"1\" "
                              "itemId=\"3001.3001\" partCode=\"1001\" qty=\"3\" incQty=\"0\" decQty=\"0\" "
                              "newQty=\"5\"/>"),
            std::string::npos)
      << seen[0].data;
  EXPECT_EQ(seen[0].type, "PRE_LINE_QTY");
  EXPECT_EQ(seen[1].type, "POST_LINE_QTY");
  EXPECT_EQ(seen[2].subject + ":" + seen[2].type, "ORDER_MODIFIED:CHANGEQTY");
  EXPECT_EQ(value("SELECT LastModifiedLine FROM orderdb.Orders WHERE OrderId = 101"), "2");
  // A line that does not exist: 7.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CHANGEQTY, "saleLine=\"9\" newQty=\"1\"")), 7);
}

// The new total is dealt out over the lines in order. Each keeps at most what it had, and the last
// one takes any surplus.
TEST_F(TabulonLines, ConsolidatedQuantities) {
  start();
  struct Case {
    const char* pos;
    int total;
    std::vector<std::string> after;
  };
  // The lines start at 2, 3 and 1, six in all. A total of 2 is used up by the first line; 8 leaves
  // 8 - 2 - 3 = 3 for the last; 6 changes nothing. Each case has its own POS and order, so none
  // sees another's quantities.
  for (const Case& c : std::vector<Case>{{"1", 2, {"2", "0", "0"}}, {"2", 8, {"2", "3", "3"}}, {"3", 6, {"2", "3", "1"}}}) {
    const std::string id = std::string("10") + c.pos;
    seed_order(id, c.pos);
    seed_line(id, "1001", 2);
    seed_line(id, "1001", 3);
    seed_line(id, "1001", 1);
    // The line list mixes '|' and '.' as separators, and the result shows that all three lines are
    // taken.
    const Answer a = order(TK_SLCTRL_OMGR_CHANGEQTY, std::string("posId=\"") + c.pos + "\" saleLine=\"1|2.3\" newQty=\"" +
                                                         std::to_string(c.total) + "\" consolidate=\"1\"");
    EXPECT_EQ(code(a), 0) << c.total << ": " << a.data;
    EXPECT_EQ((std::vector<std::string>{line_qty(id, 1), line_qty(id, 2), line_qty(id, 3)}), c.after) << c.total;
    // The last modified line stays.
    EXPECT_EQ(value("SELECT LastModifiedLine FROM orderdb.Orders WHERE OrderId = " + id), "3");
  }
}

TEST_F(TabulonLines, VoidingALineWithItsOptions) {
  start();
  seed_order("101");
  seed_line("101", "1001", 1);
  // Two sauces in the same slot give the void more than one nested row to bring to zero.
  for (const char* sauce : {"6001", "6002"})
    must("solveOption", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1"},
                         {"itemid", std::string("1001.1001.8003.") + sauce}, {"qty", "1"}, {"mulqty", "1"}});
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_VOIDLINE, "saleLines=\"1\"")), 0);
  // Voided rows are kept with quantity 0, not deleted, and the chosen options follow their line.
  EXPECT_EQ(query("SELECT PartCode || ':' || OrderedQty FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND "
                  "(Level = '0' OR ItemType = 'SOLUTION') ORDER BY PartCode"),
            (std::vector<std::string>{"1001:0", "6001:0", "6002:0"}));
  ASSERT_TRUE(settled());
  // One PRE/POST pair for the line; the two sauces zeroed with it cause no events of their own.
  EXPECT_EQ(events(), (std::vector<std::string>{"PRE_LINE_QTY:PRE_LINE_QTY", "POST_LINE_QTY:POST_LINE_QTY",
                                                "ORDER_MODIFIED:VOID_LINE"}));
}

TEST_F(TabulonLines, VoidingOrders) {
  start();
  seed_order("101");
  seed_line("101", "1001", 1);
  // Abandoned: stored as ABANDONED, the state change published as VOIDED.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_VOIDORDER, "abandon=\"1\"")), 0);
  EXPECT_EQ(state("101"), "8");
  ASSERT_TRUE(settled());
  std::vector<std::string> seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "ORDER_MODIFIED:VOID_ORDER");
  // The published type is VOIDED although the stored state is the abandoned one, so a listener
  // cannot tell the two apart by it.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "ORDER_STATE:VOIDED"), seen.end());

  // A POS without order: code 6, VOID_ORDER published before the reply,
  // the POS's order detached.
  Listener::instance().reset();
  // The void above left POS 1 without an order, which is the situation needed here.
  const Answer none = order(TK_SLCTRL_OMGR_VOIDORDER, "");
  EXPECT_EQ(code(none), 6);
  // There is deliberately no settled() before this check: the publication has to be there once the
  // reply has arrived.
  EXPECT_EQ(events(), std::vector<std::string>{"ORDER_MODIFIED:VOID_ORDER"});
  EXPECT_EQ(orders_of_pos("1"), "0");

  // An order named by id, with blkopnotify 1: its own publication stays.
  seed_order("102", "2");
  seed_line("102", "5001", 1);
  ASSERT_TRUE(settled());
  Listener::instance().reset();
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_VOIDORDER, "orderId=\"102\" blkopnotify=\"1\"")), 0);
  EXPECT_EQ(state("102"), "4");
  // Polls until the closing publication is the last one seen, since it may come after the reply.
  EXPECT_TRUE(quenzo_test::eventually([&] {
    const std::vector<std::string> now = events();
    return !now.empty() && now.back() == "ORDER_MODIFIED:VOID_ORDER";
  }));
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_VOIDORDER, "orderId=\"999\"")), 6);
}

TEST_F(TabulonLines, FiscalLineEvents) {
  start();
  seed_order("101", "1", "1");
  // The scripted answer to the LEVIER event; its content has to turn up in the fiscal line event
  // that follows.
  Listener::instance().answer("LEVIER/PRODTXIDX", {0, "<Order replaced=\"yes\"/>"});
  EXPECT_EQ(code(sale("itemId=\"1001\" qty=\"2\"")), 0);
  ASSERT_TRUE(settled());
  std::vector<Publication> seen = Listener::instance().published();
  std::vector<std::string> names = events();
  auto at = std::find(names.begin(), names.end(), "FISCAL_ORDER_LINE:FISCAL_ORDER_LINE");
  ASSERT_NE(at, names.end());
  // Guards the step back to the preceding event in the next check.
  ASSERT_NE(at, names.begin());
  EXPECT_EQ(*(at - 1), "LEVIER:PRODTXIDX");
  // Both lists describe the same publications in the same order, so a position in names is valid
  // in seen.
  EXPECT_NE(seen[static_cast<size_t>(at - names.begin())].data.find("replaced=\"yes\""), std::string::npos);

  // A quantity change: FISCAL_ORDER_QTY with the change.
  Listener::instance().reset();
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CHANGEQTY, "saleLine=\"1\" newQty=\"5\"")), 0);
  ASSERT_TRUE(settled());
  seen = Listener::instance().published();
  names = events();
  at = std::find(names.begin(), names.end(), "FISCAL_ORDER_LINE:FISCAL_ORDER_QTY");
  ASSERT_NE(at, names.end());
  // The change is carried by the publication just before FISCAL_ORDER_QTY: 5 - 2 = 3.
  EXPECT_NE(seen[static_cast<size_t>(at - names.begin() - 1)].data.find("changedQty=\"3\""), std::string::npos)
      << seen[static_cast<size_t>(at - names.begin() - 1)].data;
}

TEST_F(TabulonLines, ASaleForAPosWithoutOrderCreatesOne) {
  start({}, "0");
  const Answer a = sale("itemId=\"1001\" qty=\"2\"");
  EXPECT_EQ(code(a), 0) << a.data;
  const std::string id = orders_of_pos("1");
  ASSERT_NE(id, "0");
  // The order is created with defaults: the POS as originator, sale type 0 and order type 0.
  EXPECT_EQ(value("SELECT OriginatorId || '/' || SaleType || '/' || TypeId FROM orderdb.Orders WHERE OrderId = " + id),
            "POS0001/0/0");
  EXPECT_EQ(state(id), "1");
  EXPECT_EQ(lines(id), std::vector<std::string>{"1:1001:1001:2"});
  // The sale that created the order ended the whole transaction (sync
  // mode 0 would otherwise keep it open).
  EXPECT_EQ(script_statements().back(), "COMMIT TRANSACTION");
  // No connection may stay reserved for an open transaction.
  EXPECT_EQ(persistence_->pinned(), 0);
}


TEST_F(TabulonLines, ASaleOnATotalledOrder) {
  start();
  seed_order("101");
  seed_line("101", "1001", 1);
  must("totalOrder", {{"orderid", "101"}, {"stateid", "1"}});
  // Without afterTotal: nothing done, code 0, nothing published.
  const Answer a = sale("itemId=\"5001\" qty=\"1\"");
  // Refusing the sale is not an error to the caller: it gets an acknowledgement with code 0, so
  // only the unchanged order shows that nothing was sold.
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(code(a), 0);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(lines("101").size(), 1u);
  // With it: the line, and the order totalled again.
  EXPECT_EQ(code(sale("itemId=\"5001\" qty=\"1\" afterTotal=\"1\"")), 0);
  EXPECT_EQ(lines("101").size(), 2u);
  EXPECT_EQ(state("101"), "3");
  // 6.50 for item 1001 plus 2.20 for item 5001; the total includes the late line.
  EXPECT_EQ(value("SELECT TotalAmount FROM orderdb.Orders WHERE OrderId = 101"), "8.70");
}


TEST_F(TabulonLines, Totals) {
  start();
  seed_order("101");
  seed_line("101", "3001", 1);
  // The meal's slots are still open: 7.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_ORDERTOTAL, "")), 7);
  EXPECT_EQ(state("101"), "1");
  // Removes the meal with its open slots, which would otherwise refuse the next total too, so the
  // same order can be used again.
  sql("DELETE FROM orderdb.CurrentOrderItem WHERE OrderId = 101");
  seed_line("101", "1001", 2);
  const Answer a = order(TK_SLCTRL_OMGR_ORDERTOTAL, "backup=\"1\"");
  EXPECT_EQ(code(a), 0) << a.data;
  // Two of item 1001 at 6.50 make 13.00. The text stops at totalGross, so the gross value is not
  // pinned.
  EXPECT_NE(body(a).find("<Order posId=\"1\" orderId=\"101\" totalAmount=\"13.00\" totalGross=\""),
            std::string::npos)
      << a.data;
  EXPECT_NE(body(a).find("totTaxAmount=\""), std::string::npos) << a.data;
  EXPECT_EQ(state("101"), "3");
  EXPECT_EQ(value("SELECT Backup FROM orderdb.Orders WHERE OrderId = 101"), "1");
  ASSERT_TRUE(settled());
  const std::vector<std::string> seen = events();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "ORDER_STATE:TOTALED"), seen.end());
  // The state change comes first; ORDER_MODIFIED closes the sequence.
  EXPECT_EQ(seen.back(), "ORDER_MODIFIED:TOTALED");
}


TEST_F(TabulonLines, ForceTotalSkipsTheOpenOptions) {
  // The same open meal is refused with 7 in the Totals test; this key alone makes the difference.
  start({Key{"ForceTotal", {"1"}}});
  seed_order("101");
  seed_line("101", "3001", 1);
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_ORDERTOTAL, "")), 0);
  EXPECT_EQ(state("101"), "3");
}


TEST_F(TabulonLines, AVetoedTotalKeepsTheTaxesAndTheBackupMark) {
  start();
  seed_order("101");
  seed_line("101", "1001", 1);
  // A tax row placed by hand, so that its survival can be counted after the veto.
  sql("INSERT INTO orderdb.OrderTax (OrderId, LineNumber, Level, ItemId, PartCode, TaxRuleId, BaseAmountBD, "
      "BaseAmountAD, TaxAmountBD, TaxAmountAD, TaxFiscalIndex, TaxIncluded, TaxRate, TaxAmount) VALUES (101, 1, '0', "
      "'1001', 1001, 1, '6.50', '6.50', '1.04', '1.04', 'A', 1, '19.00', '1.04')");
  // The answer holds a code and a text separated by a NUL, so the length must be given or the
  // string would end after "5". 1 + 1 + 11 characters plus the closing NUL make 14.
  Listener::instance().answer("ORDER_STATE/TOTALED", {0, std::string("5\0Drawer open", 14)});
  const Answer a = order(TK_SLCTRL_OMGR_ORDERTOTAL, "backup=\"1\"");
  EXPECT_EQ(code(a), 5) << a.data;
  EXPECT_NE(a.data.find("Drawer open"), std::string::npos) << a.data;
  EXPECT_EQ(value("SELECT COUNT(*) FROM orderdb.OrderTax WHERE OrderId = 101"), "1");
  // The request asked for backup 1, so the 0 shows that the mark does not outlast the veto.
  EXPECT_EQ(value("SELECT Backup FROM orderdb.Orders WHERE OrderId = 101"), "0");
  EXPECT_EQ(state("101"), "1");
}


TEST_F(TabulonLines, SyncModeZeroWithRealRequests) {
  start({}, "0");
  seed_order("101");
  // Requests before this index belong to the start and the seeding and are left out of the trace.
  const size_t first = persistence_->requests().size();
  for (const char* item : {"1001", "5001", "1101"})
    EXPECT_EQ(code(sale(std::string("itemId=\"") + item + "\" qty=\"1\"")), 0);
  // The connection stays reserved between the sales; the total is what commits and gives it back.
  EXPECT_EQ(persistence_->pinned(), 1);
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_ORDERTOTAL, "")), 0);
  EXPECT_EQ(persistence_->pinned(), 0);
  std::vector<std::string> transaction;
  std::set<std::string> connections;
  const std::vector<quenzo_test::Request> all = persistence_->requests();
  for (size_t i = first; i < all.size(); ++i) {
    const quenzo_test::Request& r = all[i];
    if (r.token != TK_PERSIST_SCRIPTEXEC && r.token != TK_PERSIST_PROCEXEC) continue;
    const std::string conn = between(r.payload, "<CONNID>", "</CONNID>");
    // Requests without a connection id do not run on the reserved connection and say nothing about
    // the transaction.
    if (conn.empty()) continue;
    connections.insert(conn);
    // One request can carry several statements, so each <STMT> is visited; searching from at + 1
    // moves on to the next one.
    for (size_t at = r.payload.find("<STMT>"); at != std::string::npos; at = r.payload.find("<STMT>", at + 1)) {
      const std::string statement = between(r.payload.substr(at), "<STMT>", "</STMT>");
      if (statement.find("TRANSACTION") != std::string::npos || statement.find("SAVEPOINT") != std::string::npos)
        transaction.push_back(statement);
    }
  }
  // Each sale releases its savepoint and the numbering runs on across requests. The total's
  // savepoint, number 4, has no release because the commit ends it. The comparison is exact, down
  // to the two spaces in BEGIN.
  EXPECT_EQ(transaction, (std::vector<std::string>{"BEGIN  TRANSACTION", "SAVEPOINT TK_SLCTRL_OMGR_DOSALE_1",
                                                   "RELEASE SAVEPOINT TK_SLCTRL_OMGR_DOSALE_1",
                                                   "SAVEPOINT TK_SLCTRL_OMGR_DOSALE_2",
                                                   "RELEASE SAVEPOINT TK_SLCTRL_OMGR_DOSALE_2",
                                                   "SAVEPOINT TK_SLCTRL_OMGR_DOSALE_3",
                                                   "RELEASE SAVEPOINT TK_SLCTRL_OMGR_DOSALE_3",
                                                   "SAVEPOINT TK_SLCTRL_OMGR_ORDERTOTAL_4", "COMMIT TRANSACTION"}));
  // All the requests shared a single connection, without which they could not share a transaction.
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(lines("101").size(), 3u);
  EXPECT_EQ(state("101"), "3");
}


TEST_F(TabulonLines, SplittingAnOrderIsNotOffered) {
  start();
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_SPLITORDER, "saleLines=\"1|2\"")), 5);
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_SPLITORDER, "")), 4);
}

TEST_F(TabulonLines, SplittingALine) {
  start();
  seed_order("101");
  seed_line("101", "1001", 3);
  const Answer a = order(TK_SLCTRL_OMGR_SPLITORDERLINE, "saleLine=\"1\" newQty=\"1\"");
  EXPECT_EQ(code(a), 0) << a.data;
  EXPECT_EQ(line_qty("101", 1), "1");
  EXPECT_EQ(line_qty("101", 2), "2");
  // A quantity the line cannot keep, a line that does not exist: 21.
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_SPLITORDERLINE, "saleLine=\"1\" newQty=\"1\"")), 21);
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_SPLITORDERLINE, "saleLine=\"9\" newQty=\"1\"")), 21);
  ASSERT_TRUE(settled());
  // Just the successful split is published; the two refused ones add nothing.
  EXPECT_EQ(events(), std::vector<std::string>{"ORDER_MODIFIED:SPLIT_LINE"});
}

TEST_F(TabulonLines, LineFractions) {
  start();
  seed_order("101");
  seed_line("101", "1001", 2);
  struct Case {
    const char* label;
    int32_t token;
    const char* attributes;
    int code;
  };
  // The order of the cases matters: the first revert has to find no fraction, and the second needs
  // the one set just before it. The first case fails because 3.5 exceeds the line's 2.
  const std::vector<Case> cases = {
      {"a fraction above the line's quantity", TK_SLCTRL_OMGR_FRACTIONATELINE, "lineNumber=\"1\" fractionQty=\"3.5\"",
       7},
      {"nothing to revert", TK_SLCTRL_OMGR_REVERTLINEFRACTION, "lineNumber=\"1\"", 7},
      {"a fraction", TK_SLCTRL_OMGR_FRACTIONATELINE, "lineNumber=\"1\" fractionQty=\"0.5\"", 0},
      {"reverted", TK_SLCTRL_OMGR_REVERTLINEFRACTION, "lineNumber=\"1\"", 0},
      {"without fractionQty", TK_SLCTRL_OMGR_FRACTIONATELINE, "lineNumber=\"1\"", 4},
      {"a POS without order", TK_SLCTRL_OMGR_FRACTIONATELINE, "posId=\"4\" lineNumber=\"1\" fractionQty=\"0.5\"", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(code(order(c.token, c.attributes)), c.code) << c.label;
  // Setting and reverting a fraction leaves the ordered quantity as it was.
  EXPECT_EQ(line_qty("101", 1), "2");
  ASSERT_TRUE(settled());
  EXPECT_EQ(events(), (std::vector<std::string>{"ORDER_MODIFIED:ORDER_LINE_FRACTION",
                                                "ORDER_MODIFIED:REVERT_ORDER_LINE_FRACTION"}));
  // An order that is not in progress: 9.
  must("totalOrder", {{"orderid", "101"}, {"stateid", "1"}});
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_FRACTIONATELINE, "lineNumber=\"1\" fractionQty=\"0.5\"")), 9);
}

TEST_F(TabulonLines, DetachingThePosOrder) {
  // This test calls the function directly on its own session, so it uses start_larder() and not
  // start().
  ASSERT_EQ(start_larder(), 0);
  seed_order("101");
  TabulonDbSession* session = nullptr;
  ASSERT_EQ(initPersistenceLayer(pool_, nullptr, &session, defs_, procs_, nullptr), 0) << log_.text();
  // Starts at -1, a value neither call is expected to report, so an output that was not written is
  // noticed.
  int changed = -1;
  EXPECT_EQ(ordermgr_pos_resetCurrentOrder(pool_, session, "1", &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(value("SELECT CurrentOrder FROM orderdb.POS WHERE POSId = 1"), "0");
  // Nothing left to detach.
  EXPECT_EQ(ordermgr_pos_resetCurrentOrder(pool_, session, "1", &changed), 0);
  // Detaching twice is allowed: the second call also returns 0, and only the count tells that
  // nothing was changed.
  EXPECT_EQ(changed, 0);
}

}  // namespace
}  // namespace tabulon_test
