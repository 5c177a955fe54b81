// The sale line tokens on POS 1's component over the test persistence
// service and the sample deployment: line splits, line fractions, the
// order split that is not offered, and the detach of a POS's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines.h"
#include "sale_fixture.h"

namespace tabulon_test {
namespace {

class TabulonLines : public SaleTest {};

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
  EXPECT_EQ(line_qty("101", 1), "2");
  ASSERT_TRUE(settled());
  EXPECT_EQ(events(), (std::vector<std::string>{"ORDER_MODIFIED:ORDER_LINE_FRACTION",
                                                "ORDER_MODIFIED:REVERT_ORDER_LINE_FRACTION"}));
  // An order that is not in progress: 9.
  must("totalOrder", {{"orderid", "101"}, {"stateid", "1"}});
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_FRACTIONATELINE, "lineNumber=\"1\" fractionQty=\"0.5\"")), 9);
}

TEST_F(TabulonLines, DetachingThePosOrder) {
  ASSERT_EQ(start_larder(), 0);
  seed_order("101");
  TabulonDbSession* session = nullptr;
  ASSERT_EQ(initPersistenceLayer(pool_, nullptr, &session, defs_, procs_, nullptr), 0) << log_.text();
  int changed = -1;
  EXPECT_EQ(ordermgr_pos_resetCurrentOrder(pool_, session, "1", &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(value("SELECT CurrentOrder FROM orderdb.POS WHERE POSId = 1"), "0");
  // Nothing left to detach.
  EXPECT_EQ(ordermgr_pos_resetCurrentOrder(pool_, session, "1", &changed), 0);
  EXPECT_EQ(changed, 0);
}

}  // namespace
}  // namespace tabulon_test
