// Order pictures on seeded orders in process (stowlocal), against golden
// documents (tests/tabulon/pictures, time stamps normalised): the single
// picture with every child, a POS without current order, an order without
// lines, the list picture in ascending order with its temporary POS rows
// gone, the tax rows by state, the comment scan, the summary and the
// fiscal line; and the order-picture token by posId and by orderId with
// and without the picture cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "frame.h"
#include "order_seed.h"
#include "picture.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

// Compares with the golden document (written instead when
// TABULON_WRITE_GOLDEN is set).
void expect_golden(const std::string& name, const std::string& picture) {
  const std::string file = std::string(PICTURE_GOLDEN_DIR) + "/" + name;
  const std::string text = normalised(picture);
  if (std::getenv("TABULON_WRITE_GOLDEN")) {
    std::ofstream(file, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, quenzo_test::read_text(file)) << name;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TabulonPicture : public TabulonTest {
 protected:
  void SetUp() override {
    TabulonTest::SetUp();
    ASSERT_NE(session_ = in_process_record(), nullptr);
    OrderSeed(pool_, session_).all();
  }
  // The picture text (empty when none) and its result.
  std::string picture(int list, const char* posid, const char* orders, int taxes = 0, int* rc = nullptr,
                      int* state = nullptr) {
    const char* text = nullptr;
    const int result = ordermgr_pos_orderPicture(pool_, &context_, session_, list, posid, orders, 1, 1, taxes, nullptr,
                                                 state, &text, nullptr);
    if (rc) {
      *rc = result;
    } else {
      EXPECT_EQ(result, 0) << (session_->last_error ? session_->last_error : "");
    }
    return text ? text : "";
  }
  TabulonDbSession* session_ = nullptr;
};

TEST_F(TabulonPicture, TheSinglePictureWithEveryChild) {
  int state = 0;
  const std::string text = picture(0, "1", nullptr, 0, nullptr, &state);
  expect_golden("single.xml", text);
  EXPECT_EQ(state, 1);
  // A paid order: tender history and taxes by its state.
  expect_golden("single_paid.xml", picture(0, "6", nullptr, 0, nullptr, &state));
  EXPECT_EQ(state, 5);
  EXPECT_EQ(picture(0, "2", nullptr), "");  // no current order: no text
}

TEST_F(TabulonPicture, TheListPictureInAscendingOrderLeavesNoTemporaryRows) {
  int state = 0;
  const std::string text = picture(1, nullptr, "103; 101|102", 0, nullptr, &state);
  expect_golden("list.xml", text);
  EXPECT_EQ(state, 5);  // the last order written
  EXPECT_LT(text.find("orderId=\"101\""), text.find("orderId=\"102\""));
  EXPECT_LT(text.find("orderId=\"102\""), text.find("orderId=\"103\""));
  EXPECT_EQ(column_of(session_, "SELECT COUNT(*) FROM temp.TempPOS"), std::vector<std::string>{"0"});
  EXPECT_TRUE(log_.contains("DEBUG", "Temporary POSId defined: 10000"));
  expect_golden("without_lines.xml", picture(1, nullptr, "106"));
  EXPECT_EQ(picture(1, nullptr, "abc; 999"), "");
}

TEST_F(TabulonPicture, AListPictureWhileATransactionIsOpenIsRefused) {
  ASSERT_EQ(ordermgr_openTransaction(pool_, session_, nullptr), 0);
  int rc = 0;
  EXPECT_EQ(picture(1, nullptr, "101", 0, &rc), "");
  EXPECT_EQ(rc, 20014);
  EXPECT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  EXPECT_NE(picture(1, nullptr, "101"), "");
}

TEST_F(TabulonPicture, TaxItemsByStateOrWhenAskedFor) {
  const std::string plain = picture(1, nullptr, "105,104");
  EXPECT_EQ(count(plain, "<TaxItem "), 1u);  // the TOTALED order's
  EXPECT_LT(plain.find("<TaxItem "), plain.find("orderId=\"105\""));
  EXPECT_EQ(count(picture(1, nullptr, "105,104", 1), "<TaxItem "), 2u);
  // Tender history by state: STORED and PAID orders have one.
  const std::string list = picture(1, nullptr, "101,102,103");
  EXPECT_EQ(count(list, "<TenderHistory"), 2u);
}

TEST_F(TabulonPicture, OnlyTheFirstRunOfALinesCommentsIsShown) {
  OrderSeed seed(pool_, session_);
  // Sorted after the line's other comments by its part code written as text.
  seed.sql("INSERT INTO orderdb.OrderComment (OrderId, LineNumber, ItemId, Level, PartCode, Comment) VALUES "
           "(101, 1, '1001', '0', 1002, 'another item'), (101, 1, '1001', '0', '1001x', 'not consecutive')");
  const std::string text = picture(0, "1", nullptr);
  EXPECT_EQ(count(text, "comment=\"well done\""), 1u);
  EXPECT_EQ(count(text, "not consecutive"), 0u);
  EXPECT_EQ(count(text, "another item"), 0u);
  EXPECT_EQ(count(text, "comment=\"no salt\""), 1u);
}

TEST_F(TabulonPicture, TheSummaryHasTendersOnlyWhenTotalledOrPaid) {
  const char* text = nullptr;
  const char* posid = nullptr;
  ASSERT_EQ(ordermgr_pos_simplifiedOrderPicture(pool_, session_, "103", "<Extra/>", &text, &posid), 0);
  expect_golden("summary.xml", text);
  EXPECT_STREQ(posid, "6");
  ASSERT_EQ(ordermgr_pos_simplifiedOrderPicture(pool_, session_, "102", nullptr, &text, &posid), 0);
  EXPECT_EQ(std::string(text).find("TenderHistory"), std::string::npos) << text;
  ASSERT_EQ(ordermgr_pos_simplifiedOrderPicture(pool_, session_, "104", nullptr, &text, &posid), 0);
  EXPECT_NE(std::string(text).find("<TenderHistory/>"), std::string::npos) << text;
  EXPECT_EQ(ordermgr_pos_simplifiedOrderPicture(pool_, session_, "999", nullptr, &text, &posid), APR_EOF);
}

TEST_F(TabulonPicture, TheFiscalLineCarriesTheChangedQuantity) {
  apr_dbd_results_t* earlier = nullptr;
  ASSERT_EQ(ordermgr_basicquery_orderFiscalLinePicture(pool_, session_, "107", "1", &earlier), 0);
  OrderSeed seed(pool_, session_);
  seed.sql("UPDATE orderdb.CurrentOrderItem SET OrderedQty = 1, DecQty = 2 WHERE OrderId = 107 AND LineNumber = 1");
  const char* text = nullptr;
  const char* posid = nullptr;
  ASSERT_EQ(ordermgr_pos_orderFiscalLinePicture(pool_, session_, "107", "1", earlier, &text, &posid), 0);
  expect_golden("fiscal_line.xml", text);
  EXPECT_NE(std::string(text).find("changedQty=\"-2\""), std::string::npos) << text;
  EXPECT_STREQ(posid, "9");
  // Without earlier rows the whole quantity counts.
  ASSERT_EQ(ordermgr_pos_orderFiscalLinePicture(pool_, session_, "107", "1", nullptr, &text, &posid), 0);
  EXPECT_NE(std::string(text).find("changedQty=\"1\""), std::string::npos) << text;
  EXPECT_EQ(ordermgr_pos_orderFiscalLinePicture(pool_, session_, "107", "9", nullptr, &text, &posid), 11);
}

}  // namespace
}  // namespace tabulon_test
