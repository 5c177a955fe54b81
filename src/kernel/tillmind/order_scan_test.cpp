// find_order_data: the attributes of the first Order element of a picture,
// the caller's values kept for whatever the text does not give.
#include <gtest/gtest.h>

#include <string>

#include "tillmind.h"

namespace {

// One text to scan and the three values the caller's variables must hold afterwards. A case whose
// text lacks an attribute therefore expects the matching default below.
struct ScanCase {
  const char* label;
  std::string xml;
  int posid;
  int64_t order_id;
  int state_id;
};

// The caller's values before the scan.
constexpr int kPos = -7;
// Negative and different from the other two defaults, so a kept value cannot pass for a parsed
// number, a zero or another field's default.
constexpr int64_t kOrder = -8;
constexpr int kState = -9;

// The 64-bit case is 2^33 + 5: an id cut to 32 bits would come out as 5 and fail.
TEST(FindOrderData, TakesTheFirstOrderElementAndKeepsDefaults) {
  const ScanCase cases[] = {
      {"declaration, attributes in any order",
       R"(<?xml version="1.0" encoding="UTF-8"?><Order stateId="3" posId="2" orderId="41"><Line/></Order>)", 2, 41, 3},
      {"a 64-bit id above 2^32", R"(<Order orderId="8589934597" posId="1" stateId="1"/>)", 1, 8589934597LL, 1},
      {"inside another element", R"(<Event subject="ORDER_MODIFIED"><Order orderId="5" posId="9" stateId="1"/></Event>)",
       9, 5, 1},
      {"only the POS id", R"(<Order posId="1"/>)", 1, kOrder, kState},
      {"no Order element", R"(<Picture orderId="5" posId="1" stateId="1"/>)", kPos, kOrder, kState},
      {"a later second Order ignored", R"(<Orders><Order orderId="1" posId="1" stateId="1"/><Order orderId="2" posId="2" stateId="3"/></Orders>)",
       1, 1, 1},
      {"a name that only starts like Order", R"(<OrderLine orderId="6"/>)", kPos, kOrder, kState},
      {"malformed before the element", R"(<a><b></a><Order orderId="5" posId="1" stateId="1"/>)", kPos, kOrder, kState},
      {"malformed after the element", R"(<Order orderId="5" posId="1" stateId="2"></Ordr>)", 1, 5, 2},
      {"empty text", "", kPos, kOrder, kState},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Set anew for each case, so a result of the previous case cannot pass for a kept default.
    int posid = kPos;
    int64_t order_id = kOrder;
    int state_id = kState;
    find_order_data(c.xml.data(), c.xml.size(), &posid, &order_id, &state_id);
    EXPECT_EQ(posid, c.posid);
    EXPECT_EQ(order_id, c.order_id);
    EXPECT_EQ(state_id, c.state_id);
  }
}

}  // namespace
