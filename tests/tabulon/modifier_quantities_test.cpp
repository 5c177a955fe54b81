// The modifier and size changes that go through the sale lines' quantity
// change, on the sample deployment: one modifier of a line (a change, and
// a modifier the product does not have), the size steps without a target,
// a size step that substitutes the sold product, and one that places the
// line's chosen option again in the new size; then the tokens through the
// component with the test persistence service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modifiers.h"
#include "order_ops_fixture.h"

namespace tabulon_test {
namespace {

class TabulonModifierQuantities : public OrderOpsTest {
 protected:
  std::vector<std::string> items(const char* line) {
    return values(std::string("SELECT Level || ':' || ItemId || ':' || PartCode || ':' || OrderedQty FROM "
                              "orderdb.CurrentOrderItem WHERE OrderId = 101 AND LineNumber = ") +
                  line + " AND ItemType <> 'OPTION' ORDER BY Level, ItemId, PartCode");
  }
  int size(const char* line, int operation, const char* dimension = nullptr, const char* qty = nullptr) {
    const int rc = ordermgr_pos_changeDimension(pool_, &context_, s_, "1", line, operation, dimension, qty, nullptr,
                                                nullptr, nullptr);
    end_request();
    return rc;
  }
};

TEST_F(TabulonModifierQuantities, OneModifierOfALine) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1001", "1");
  seed.line("101", "5001", "1");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ordermgr_pos_changeModifier(pool_, &context_, s_, "1", "1", "1001.1001", "1", "2001", "2"), 0)
      << (s_->last_error ? s_->last_error : "");
  end_request();
  EXPECT_EQ(one("SELECT OrderedQty FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND PartCode = 2001"), "2");
  // The drink has no such modifier: the procedure changes no row.
  EXPECT_EQ(ordermgr_pos_changeModifier(pool_, &context_, s_, "1", "2", "5001.5001", "1", "2003", "1"), 22);
  end_request();
  EXPECT_EQ(ordermgr_pos_changeModifier(pool_, &context_, s_, "4", "1", "1001.1001", "1", "2001", "2"), 17);
}

TEST_F(TabulonModifierQuantities, SizeStepsWithoutATargetChangeNothing) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1101", "1");  // small fries
  seed.line("101", "1103", "1");        // large fries
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* line;
    int operation;
    const char* dimension;
  };
  const Case cases[] = {{"1", 0, nullptr}, {"2", 1, nullptr}, {"1", 2, "X"}, {"1", 2, nullptr}};
  for (const Case& c : cases) EXPECT_EQ(size(c.line, c.operation, c.dimension), 22) << c.line << " " << c.operation;
  EXPECT_EQ(values("SELECT PartCode FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND Level = '0' ORDER BY "
                   "LineNumber"),
            (std::vector<std::string>{"1101", "1103"}));
  // A line that is not sized: nothing to do.
  EXPECT_EQ(size("7", 1), 0);
}

TEST_F(TabulonModifierQuantities, ASizeStepSubstitutesTheSoldProduct) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1101", "3");
  ASSERT_FALSE(HasFailure());
  // Two of the three units one size up: the line is split first.
  EXPECT_EQ(size("1", 1, nullptr, "2"), 0) << (s_->last_error ? s_->last_error : "");
  EXPECT_EQ(items("1"), std::vector<std::string>{"0:1102:1102:2"});
  EXPECT_EQ(items("2"), std::vector<std::string>{"0:1101:1101:1"});
  EXPECT_EQ(size("1", 2, "L"), 0);
  EXPECT_EQ(items("1"), std::vector<std::string>{"0:1103:1103:2"});
}

TEST_F(TabulonModifierQuantities, TheChosenOptionIsPlacedAgainInTheNewSize) {
  OrderSeed seed(pool_, s_);
  seed.order("101", "1", "1201", "1");  // six nuggets with a sauce slot
  seed.must("solveOption", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1"}, {"itemid", "1201.1201.8003.6001"},
                            {"qty", "1"}, {"mulqty", "1"}});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(items("1"), (std::vector<std::string>{"0:1201:1201:1", "2:1201.1201.8003:6001:1"}));
  EXPECT_EQ(size("1", 1), 0) << (s_->last_error ? s_->last_error : "");
  EXPECT_EQ(items("1"), (std::vector<std::string>{"0:1202:1202:1", "2:1202.1202.8003:6001:1"}));
}

class TabulonModifierQuantityTokens : public OrderOpsTest {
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
  static constexpr const char* kNoSuchModifier =
      "posId=\"1\" lineNumber=\"2\" itemId=\"5001.5001\" level=\"1\" partCode=\"2003\" newQty=\"1\"";
};

TEST_F(TabulonModifierQuantityTokens, ReplyCodes) {
  start(false);
  // The procedure changes no row: code 0 and nothing published.
  const Answer change = order(TK_SLCTRL_OMGR_CHANGEMODIFIER, kNoSuchModifier);
  EXPECT_EQ(change.token, TK_SYS_ACK) << change.data;
  EXPECT_EQ(code(change), "0");
  EXPECT_TRUE(called("applyModifiers"));
  EXPECT_FALSE(called("applyModifiersExtended"));
  // Sizes without a target: code 9.
  const Answer size = order(TK_SLCTRL_OMGR_CHANGEDIMENSION, "posId=\"1\" lineNumber=\"3\" operation=\"2\" dimension=\"X\"");
  EXPECT_EQ(code(size), "9") << size.data;
  ASSERT_TRUE(settled());
  EXPECT_TRUE(published("ORDER_MODIFIED").empty());
  // A size step, published as CHANGE_DIMENSION.
  const Answer up = order(TK_SLCTRL_OMGR_CHANGEDIMENSION, "posId=\"1\" lineNumber=\"3\" operation=\"1\"");
  EXPECT_EQ(code(up), "0") << up.data;
  ASSERT_TRUE(settled());
  const std::vector<Published> modified = published("ORDER_MODIFIED");
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0].type, "CHANGE_DIMENSION");
}

TEST_F(TabulonModifierQuantityTokens, ExtendedModifiersChoosesTheExtendedProcedure) {
  start(true);
  EXPECT_EQ(code(order(TK_SLCTRL_OMGR_CHANGEMODIFIER, kNoSuchModifier)), "0");
  EXPECT_TRUE(called("applyModifiersExtended"));
  EXPECT_FALSE(called("applyModifiers"));
}

}  // namespace
}  // namespace tabulon_test
