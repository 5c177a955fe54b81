// The business events, the calculator exchange and the order life steps in
// process (stowlocal over the sample deployment, seeded orders), with a
// scripted notification sender standing in for the listeners: the answer
// handling (vetoes, statements, the fiscal flag of a new order), the Event
// element, ORDER_MODIFIED for a POS without order, ORDER_STATE of fiscal
// orders, the calculators' answers written into the order tables (and the
// answers that are refused), both forms of the calculation, order ids
// (sequencer SQL, the embedded formula, unique after a restart) and the
// row thresholds of the steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "business.h"
#include "frame.h"
#include "listener.h"
#include "order_seed.h"
#include "orderlife.h"
#include "picture.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

using namespace std::string_literals;

// Drives the notify_ and ordermgr_ functions directly and checks both what they publish and what
// they leave in the order tables. SetUp seeds the orders and makes Listener::send the context's
// sender, so answer() decides what an event gets back, while published() and subjects() show what
// went out. column() and one() read the result over the same session. Scripted answers and
// recorded events stay until Listener::reset(), so a test resets between steps when old ones would
// blur the check. Order steps leave their transaction open; ordermgr_closeTransaction() ends it
// before the next step.
class TabulonBusiness : public TabulonTest {
 protected:
  // The session must exist before the seed writes through it, and the context is initialised
  // before its sender is replaced. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    TabulonTest::SetUp();
    ASSERT_NE(session_ = in_process_record(), nullptr);
    OrderSeed(pool_, session_).all();
    ASSERT_EQ(tabulon_context_init(&context_, pool_), 0);
    context_.send_notification = Listener::send;
    Listener::instance().reset();
    tabulon_set_sequencer_newmethod(1);
  }
  // Undoes the settings that are not part of the fixture object: a fixed clock, the SQL sequencer
  // and FISCALMODE would otherwise reach the next test run in this process.
  void TearDown() override {
    tabulon_set_local_time(nullptr);
    tabulon_set_sequencer_newmethod(1);
    unsetenv("FISCALMODE");
    TabulonTest::TearDown();
  }
  // The key is a subject alone or "subject/type". `rc` is the result of the delivery, while the
  // listener's own status is the first part of `data`, so a delivered refusal has rc 0 and data
  // starting with, say, 5.
  static void answer(const std::string& key, const std::string& data, int rc = 0) {
    Listener::instance().answer(key, {rc, data});
  }
  std::vector<std::string> column(const std::string& sql) { return column_of(session_, sql); }
  // A query without rows gives a marker text, so the comparison fails with a readable message
  // instead of reading the front of an empty vector.
  std::string one(const std::string& sql) {
    const auto values = column(sql);
    return values.empty() ? "<none>" : values.front();
  }
  // The answer document of a calculator for the order 101 of POS 1.
  static std::string order101(const std::string& children, const std::string& root_extra = "") {
    // root_extra lands inside the start tag right after orderId, so it must bring its own leading
    // blank.
    return "<Order posId=\"1\" orderId=\"101\"" + root_extra + ">" + children + "</Order>";
  }

  // Shared by the seed, the calls under test and the checks, which is why a check also sees rows
  // of a transaction that is still open.
  TabulonDbSession* session_ = nullptr;
};

// ---- the event frame ----

TEST_F(TabulonBusiness, TheEventElementDropsALeadingDeclarationOnly) {
  // The line break after a dropped declaration belongs to the data and stays, as the first row
  // shows. A declaration further in and empty data pass unchanged.
  struct Case {
    const char* data;
    const char* content;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order/>", "\n<Order/>"},
      {"<Order/>", "<Order/>"},
      {"<A/><?xml version=\"1.0\"?>", "<A/><?xml version=\"1.0\"?>"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tabulon_event_element(&context_, "S", "T", c.data),
              "<Event subject=\"S\" type=\"T\" persistence=\"Persistence\">"s + c.content + "</Event>")
        << c.data;
  // This name has 69 characters and must come out whole: a shortened attribute would make the
  // search fail.
  context_.persistence_service = "PersistenceOfAStoreWithAVeryLongNameThatNoFixedBufferWouldHaveRoomFor";
  EXPECT_NE(tabulon_event_element(&context_, "S", "T", "<A/>").find(context_.persistence_service), std::string::npos);
}

// An answer has three effects: the return code, the listener's status and a message kept on the
// request's pool. No answer or status 0 returns 0; any other status here returns 4, so "5\0Order
// blocked" gives 4 with 5 in `status`.
TEST_F(TabulonBusiness, ListenerAnswersVetoOrAddStatements) {
  struct Case {
    const char* name;
    // The parts of an answer are separated by zero bytes, so the literals need the s suffix: as a
    // C string "5\0Order blocked" would end after the 5. A digit from 0 to 7 directly after \0
    // would be read as part of the octal escape.
    std::string answer;
    int rc;             // of the event function
    int status;         // the refusing listener's
    const char* message;  // EvtErrMsg, or none
  } cases[] = {
      {"nobody answers", "", 0, 0, nullptr},
      {"accepted without statements", "0"s, 0, 0, nullptr},
      {"refused with a message", "5\0Order blocked"s, 4, 5, "Order blocked"},
      {"refused without a message", "7"s, 4, 7, nullptr},
      {"refused with an empty message", "7\0\0"s, 4, 7, nullptr},
      {"statements run", "0\0UPDATE orderdb.Orders SET Major='M1' WHERE OrderId=106"s, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    Listener::instance().reset();
    // An empty text leaves the event unscripted, which is how a case says that nobody answers.
    if (!c.answer.empty()) answer("PRE_NEW_LINE", c.answer);
    // Each case gets its own pool because the message is stored as that pool's user data; on a
    // shared pool the refusal of an earlier case would still be found by the later ones.
    apr_pool_t* request = nullptr;
    ASSERT_EQ(apr_pool_create(&request, pool_), APR_SUCCESS);
    int status = 0;
    EXPECT_EQ(notify_preNewOrderLine(request, &context_, session_, "1", "101", "1001", "1001", 2, nullptr, &status),
              c.rc)
        << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    // The key is absent when no message was given, and an empty one ("7\0\0") is treated the same
    // way.
    void* message = nullptr;
    apr_pool_userdata_get(&message, TABULON_EVENT_MESSAGE_KEY, request);
    EXPECT_EQ(message ? std::string(static_cast<const char*>(message)) : "<unset>",
              c.message ? c.message : "<unset>")
        << c.name;
    apr_pool_destroy(request);
  }
  // The statement names order 106 while the event is about order 101, so this shows that the
  // listener's SQL runs as it was sent.
  EXPECT_EQ(one("SELECT Major FROM orderdb.Orders WHERE OrderId=106"), "M1");
  // The loop resets the listener for each case, so this is the event of the last one. The null
  // argument after the quantity adds no attribute. The event is synchronous since its answer can
  // still stop the line.
  const Heard sent = Listener::instance().published().back();
  EXPECT_EQ(sent.data, "<SaleLine posId=\"1\" orderId=\"101\" itemId=\"1001\" partCode=\"1001\" qty=\"2\"/>");
  EXPECT_EQ(sent.synchronous, 1);
}

// The middle statement names a table that does not exist. The change before it stays, since
// nothing here undoes it, and the one after it is not reached: Major becomes A and Minor stays
// NULL.
TEST_F(TabulonBusiness, AFailingStatementStopsTheRestAndIsReturned) {
  answer("POST_LINE_QTY", "0\0UPDATE orderdb.Orders SET Major='A' WHERE OrderId=106\0UPDATE NoSuchTable SET x=1\0"
                          "UPDATE orderdb.Orders SET Minor='C' WHERE OrderId=106"s);
  int status = 0;
  EXPECT_NE(notify_postLineQtyChange(pool_, &context_, session_, "1", "101", "1", 0, "1001", "1001", 2, 1, 0, &status),
            0);
  EXPECT_EQ(one("SELECT Major FROM orderdb.Orders WHERE OrderId=106"), "A");
  EXPECT_EQ(one("SELECT COALESCE(Minor, 'none') FROM orderdb.Orders WHERE OrderId=106"), "none");
  EXPECT_EQ(Listener::instance().published().back().data,
            "<SaleLine posId=\"1\" orderId=\"101\" lineNumber=\"1\" level=\"0\" itemId=\"1001\" partCode=\"1001\" "
            "qty=\"2\" incQty=\"1\" decQty=\"0\"/>");
}

// The return code and the flag are separate results. An event that is not delivered (20014) still
// returns 0, so the creation may go on, but the order is then not fiscal; only the two cases that
// end normally give 1.
TEST_F(TabulonBusiness, ANewOrderIsFiscalOnlyWhenItsFirstExchangeEndedNormally) {
  setenv("FISCALMODE", "1", 1);
  struct Case {
    const char* name;
    ListenerAnswer reply;
    int rc;
    int fiscal;
  } cases[] = {
      {"nobody answers", {0, ""}, 0, 1},
      {"accepted with a statement", {0, "0\0UPDATE orderdb.Orders SET Major='F' WHERE OrderId=106"s}, 0, 1},
      {"not delivered", {20014, ""}, 0, 0},
      {"a failing statement", {0, "0\0UPDATE NoSuchTable SET x=1"s}, -1, 0},
      {"refused", {0, "3\0No"s}, 4, 0},
  };
  for (const Case& c : cases) {
    Listener::instance().reset();
    Listener::instance().answer("PRE_NEW_ORDER", c.reply);
    // Starts at a value no case expects, so a path that forgets to set the flag fails the test.
    int fiscal = -1;
    int status = 0;
    const int rc = notify_preNewOrder(pool_, &context_, session_, "1", "POS0001", "17", &fiscal, &status);
    // A negative rc in the table means any nonzero code, since the database error's value is not
    // part of what is checked.
    if (c.rc >= 0) {
      EXPECT_EQ(rc, c.rc) << c.name;
    } else {
      EXPECT_NE(rc, 0) << c.name;
    }
    EXPECT_EQ(fiscal, c.fiscal) << c.name;
  }
  // The data are two sibling elements without a root of their own; tabulon_event_element() puts
  // such content inside one Event element.
  EXPECT_EQ(Listener::instance().published().back().data, "<OriginatorId id=\"POS0001\"/><OriginatorNumber id=\"17\"/>");
}

// A fiscal line makes two events in a row. The first asks for an indexed picture and its answer,
// when there is one, becomes the data of the second, which is the one a listener can refuse.
TEST_F(TabulonBusiness, AFiscalLineGoesThroughTheProductTaxIndexFirst) {
  int status = 0;
  // Nobody indexes it: the line picture itself.
  ASSERT_EQ(notify_fiscalOrderLine(pool_, &context_, session_, "1", "FISCAL_ORDER_QTY", "<SaleLine a=\"1\"/>", &status), 0);
  // The caller's argument becomes the type of the second event, while its subject stays
  // FISCAL_ORDER_LINE.
  EXPECT_EQ(Listener::instance().subjects(),
            (std::vector<std::string>{"LEVIER/PRODTXIDX", "FISCAL_ORDER_LINE/FISCAL_ORDER_QTY"}));
  EXPECT_EQ(Listener::instance().published().back().data, "<SaleLine a=\"1\"/>");
  // The index's answer replaces it, and the listener may still refuse.
  Listener::instance().reset();
  // This answer is bare XML with no status in front, unlike the listener's answer below, which
  // starts with 9.
  answer("LEVIER/PRODTXIDX", "<SaleLine a=\"1\" taxIndex=\"B\"/>");
  answer("FISCAL_ORDER_LINE", "9\0Printer offline"s);
  EXPECT_EQ(notify_fiscalOrderLine(pool_, &context_, session_, "1", "FISCAL_ORDER_LINE", "<SaleLine a=\"1\"/>", &status),
            4);
  EXPECT_EQ(status, 9);
  EXPECT_EQ(Listener::instance().published().back().data, "<SaleLine a=\"1\" taxIndex=\"B\"/>");
  // A failed send of the listener event is logged and returned.
  answer("OPTIONS_SOLVED", "", 12);
  // Here the delivery code 12 comes back to the caller, whereas notify_preNewOrder() returns 0 for
  // an event that is not delivered.
  EXPECT_EQ(notify_optionsSolved(pool_, &context_, session_, "1", "<Options/>", &status), 12);
  EXPECT_TRUE(log_.contains("ERROR", "Notify [OPTIONS_SOLVED] POSId:1 failure. notifySystem rc: 12"));
}

// POS 2 has no current order, POS 6 a paid one. The first still gets an event and a cache entry,
// with an Order element that holds only the POS id; for the second the caller's TEST_TYPE gives
// way to PAID.
TEST_F(TabulonBusiness, OrderModifiedForAPosWithoutOrderPublishesAndCachesTheEmptyOrder) {
  EXPECT_EQ(notify_orderModified(pool_, &context_, session_, "TEST_TYPE", "2", nullptr), 0);
  const Heard sent = Listener::instance().published().back();
  EXPECT_EQ(sent.subject, "ORDER_MODIFIED");
  EXPECT_EQ(sent.type, "TEST_TYPE");
  EXPECT_EQ(sent.data, "<Order posId=\"2\"/>");
  EXPECT_EQ(sent.queue, "ORDER_MODIFIED_QUEUE");
  // The event goes to a named queue and waits for no answer, so a listener cannot veto it.
  EXPECT_EQ(sent.synchronous, 0);
  // The cache is keyed by the POS id as a string, not by the order id.
  auto* cached = static_cast<TabulonCachedPicture*>(apr_hash_get(context_.picture_cache, "2", APR_HASH_KEY_STRING));
  ASSERT_NE(cached, nullptr);
  EXPECT_STREQ(cached->picture, "<Order posId=\"2\"/>");
  // A paid order is published as PAID.
  EXPECT_EQ(notify_orderModified(pool_, &context_, session_, "TEST_TYPE", "6", nullptr), 0);
  EXPECT_EQ(Listener::instance().published().back().type, "PAID");
}

// Quotes, angle brackets and ampersands from the arguments must not break the attributes. The
// semicolon that separates the ids needs no escape and stays.
TEST_F(TabulonBusiness, MergeOrderDataIsEscaped) {
  EXPECT_EQ(notify_orderMerged(pool_, &context_, "1\"<x>", "101", "101;102&103"), 0);
  const Heard sent = Listener::instance().published().back();
  EXPECT_EQ(sent.subject + "/" + sent.type, "MERGE_ORDER/MERGE_ORDER");
  EXPECT_EQ(sent.data, "<Order posId=\"1&quot;&lt;x&gt;\" orderId=\"101\" orderIdList=\"101;102&amp;103\"/>");
  EXPECT_EQ(sent.queue, "");
}

// The three shapes depend on the fiscal flag, the argument before `status`, and on whether the
// order is the current one of the POS. The state names come from the ids: 1 gives IN_PROGRESS and
// 3 gives TOTALED.
TEST_F(TabulonBusiness, OrderStateCarriesTheRequestsPosAndTheFullPictureOnlyOfThatPosCurrentOrder) {
  int status = 0;
  // Not fiscal: the Order and State elements.
  ASSERT_EQ(notify_orderStatusChanged(pool_, &context_, session_, "1", "101", 1, 3, 0, &status), 0);
  Heard sent = Listener::instance().published().back();
  EXPECT_EQ(sent.subject + "/" + sent.type, "ORDER_STATE/TOTALED");
  EXPECT_EQ(sent.posid, "1");
  EXPECT_EQ(sent.data, "<Order orderId=\"101\" stateId=\"3\">\n<State fromStateId=\"1\" fromState=\"IN_PROGRESS\" "
                       "toStateId=\"3\" toState=\"TOTALED\"/></Order>");
  // Fiscal and the POS's current order: its picture (through PRODTXIDX)
  // with the State element as last child.
  Listener::instance().reset();
  ASSERT_EQ(notify_orderStatusChanged(pool_, &context_, session_, "1", "101", 1, 3, 1, &status), 0);
  EXPECT_EQ(Listener::instance().subjects(), (std::vector<std::string>{"LEVIER/PRODTXIDX", "ORDER_STATE/TOTALED"}));
  sent = Listener::instance().published().back();
  EXPECT_NE(sent.data.find("orderId=\"101\""), std::string::npos);
  const size_t state = sent.data.find(
      "<State fromStateId=\"1\" fromState=\"IN_PROGRESS\" toStateId=\"3\" toState=\"TOTALED\"/>");
  ASSERT_NE(state, std::string::npos) << sent.data;
  // Two checks together prove the place of the State element: it follows the last SaleLine, and
  // the next tag after it is the end of the Order.
  EXPECT_GT(state, sent.data.rfind("<SaleLine "));
  EXPECT_EQ(sent.data.find("<", state + 1), sent.data.find("</Order>", state)) << sent.data;
  // The PRODTXIDX answer replaces it.
  answer("LEVIER/PRODTXIDX", "<Indexed/>");
  ASSERT_EQ(notify_orderStatusChanged(pool_, &context_, session_, "1", "101", 1, 3, 1, &status), 0);
  // The expected text has no State element, so nothing is added once the index has answered.
  EXPECT_EQ(Listener::instance().published().back().data, "<Indexed/>");
  // Fiscal, but POS 1's current order is another one: the State alone.
  Listener::instance().reset();
  // Order 104 is not the current order of POS 1. There is no picture to index, so the PRODTXIDX
  // event is left out as well.
  ASSERT_EQ(notify_orderStatusChanged(pool_, &context_, session_, "1", "104", 1, 3, 1, &status), 0);
  EXPECT_EQ(Listener::instance().subjects(), std::vector<std::string>{"ORDER_STATE/TOTALED"});
  EXPECT_EQ(Listener::instance().published().back().data,
            "<State fromStateId=\"1\" fromState=\"IN_PROGRESS\" toStateId=\"3\" toState=\"TOTALED\"/>");
}

// ---- the calculators ----

TEST_F(TabulonBusiness, TaxAnswersFromOneTable) {
  struct Case {
    const char* name;
    std::string items;
    std::string query;
    std::vector<std::string> expected;
    const char* warn;
  } cases[] = {
      {"two order totals add up exactly",
       "<TaxItem lineNumber=\"0\" level=\"0\" taxAmountBD=\"0.10\" taxAmountAD=\"0.10\" taxIncluded=\"1\"/>"
       "<TaxItem lineNumber=\"0\" level=\"0\" taxAmountBD=\"0.20\" taxAmountAD=\"0.20\" taxIncluded=\"1\"/>",
       "SELECT TotalTaxAmountBD || '|' || TotalTaxAmountAD || '|' || TotalTaxIncluded || '|' || "
       "(SELECT COUNT(*) FROM orderdb.OrderTax WHERE OrderId=101) FROM orderdb.Orders WHERE OrderId=101",
       {"0.30|0.30|1|0"},
       nullptr},
      {"an item id makes a line row whatever its line",
       "<TaxItem lineNumber=\"0\" level=\"0\" itemId=\"1001\" partCode=\"1001\" taxRuleId=\"4\" taxIndex=\"B\" "
       "baseAmountBD=\"1.00\" taxAmountBD=\"0.19\" TAXAMOUNTAD=\"0.18\" taxRate=\"19.00\"/>",
       "SELECT LineNumber || '|' || Level || '|' || ItemId || '|' || PartCode || '|' || TaxRuleId || '|' || "
       "TaxFiscalIndex || '|' || BaseAmountBD || '|' || COALESCE(BaseAmountAD, 'NULL') || '|' || TaxAmountBD || "
       "'|' || TaxAmountAD || '|' || TaxRate FROM orderdb.OrderTax WHERE OrderId=101",
       {"0|0|1001|1001|4|B|1.00|NULL|0.19|0.18|19.00"},
       nullptr},
      {"a line tax without item is skipped",
       "<TaxItem lineNumber=\"3\" level=\"2\" taxAmountBD=\"0.10\"/>",
       "SELECT COUNT(*) FROM orderdb.OrderTax WHERE OrderId=101",
       {"0"},
       "The TaxItem: lineNumber [3] level [2] itemId [NULL] partCode [NULL] may be invalid."},
      {"an item without amounts is skipped",
       "<TaxItem lineNumber=\"1\" level=\"0\" itemId=\"1001\"/>",
       "SELECT COUNT(*) FROM orderdb.OrderTax WHERE OrderId=101",
       {"0"},
       "The TaxItem: lineNumber [1] level [0] itemId [1001] partCode [NULL] may be invalid."},
      {"a quoted item id is stored verbatim",
       "<TaxItem lineNumber=\"1\" level=\"0\" itemId=\"1001&apos;); DROP TABLE Orders;--\" taxAmountBD=\"0.10\"/>",
       "SELECT ItemId || '|' || TaxFiscalIndex || '|' || (SELECT COUNT(*) FROM orderdb.Orders) FROM "
       "orderdb.OrderTax WHERE OrderId=101",
       {"1001'); DROP TABLE Orders;--||7"},
       nullptr},
      {"an attribute one item lacks is absent, not the one before",
       "<TaxItem lineNumber=\"1\" level=\"0\" itemId=\"1001\" taxAmountBD=\"0.10\" taxRate=\"19.00\"/>"
       "<TaxItem lineNumber=\"2\" level=\"0\" itemId=\"3001\" taxAmountBD=\"0.20\"/>",
       "SELECT LineNumber || '|' || COALESCE(TaxRate, 'NULL') FROM orderdb.OrderTax WHERE OrderId=101 "
       "ORDER BY LineNumber",
       {"1|19.00", "2|NULL"},
       nullptr},
  };
  // The cases share order 101 without a reset: each calculation replaces the tax rows of the one
  // before. The third case relies on this, as it expects no rows right after the second wrote one.
  for (const Case& c : cases) {
    answer("LEVIER/LEVIER", "0\0"s + order101(c.items));
    // Cleared for each case, so that a warning from an earlier one cannot satisfy the check.
    log_.clear();
    EXPECT_EQ(notify_levierCalculation(pool_, &context_, session_, "1", nullptr), 0) << c.name << log_.text();
    // Amounts are compared as text, so 0.30 must keep its last zero. A skipped item is only a
    // warning: the call above still returns 0.
    EXPECT_EQ(column(c.query), c.expected) << c.name;
    if (c.warn) {
      EXPECT_TRUE(log_.contains("WARN", c.warn)) << c.name << log_.text();
    }
  }
  // The order picture went out as the event's data.
  const Heard sent = Listener::instance().published().back();
  EXPECT_EQ(sent.subject + "/" + sent.type, "LEVIER/LEVIER");
  EXPECT_NE(sent.data.find("<Order posId=\"1\""), std::string::npos);
}

// A discount the answer lists gets its amount (one row, updated or added);
// one it does not list (an exempt one, or one of a line it does not
// price) stays as it was.
TEST_F(TabulonBusiness, DiscountAnswersRewriteTheLineDiscounts) {
  // Each row has its part: discount 7 is listed in the answer and changes from 0.99 to 0.30, while
  // 50, 51 and 903 are not listed and must survive. The 9.99 on all lines of the order makes a
  // reset to 0.00 visible.
  ASSERT_EQ(tabulon::run_statements(session_, tabulon::statement_list(
                                                  {"INSERT INTO orderdb.OrderDiscount (OrderId, LineNumber, DiscountId, "
                                                   "DiscountAmount) VALUES (101, 0, 50, '1.00'), (101, 3, 51, '0.10')",
                                                   "INSERT INTO orderdb.OrderDiscount (OrderId, LineNumber, ItemId, "
                                                   "Level, PartCode, DiscountId, DiscountAmount, Forced) VALUES "
                                                   "(101, 1, '1001', '0', 1001, 7, '0.99', 1), "
                                                   "(101, 1, '1001', '0', 1001, 903, '0.50', 0)",
                                                   "UPDATE orderdb.CurrentOrderItem SET DiscountAmount='9.99' WHERE "
                                                   "OrderId=101"})),
            0);
  const std::string document = order101(
      "<SaleLine lineNumber=\"1\" level=\"0\" itemId=\"1001\" partCode=\"1001\" itemDiscount=\"0.50\" "
      "discountsApplied=\"7:0.30,8:0.20,9\"/>"
      "<SaleLine lineNumber=\"3\" level=\"0\" itemId=\"1101\" partCode=\"1101\"/>");
  answer("REBATER/REBATER", "0\0"s + document);
  // Receives the answer document without the status in front of it, so the caller can use it
  // directly.
  const char* handed = nullptr;
  ASSERT_EQ(notify_rebaterCalculation(pool_, &context_, session_, "1", nullptr, &handed), 0) << log_.text();
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(std::string(handed), document);
  EXPECT_EQ(column("SELECT LineNumber || ':' || DiscountAmount FROM orderdb.CurrentOrderItem WHERE OrderId=101 AND "
                   "Level='0' ORDER BY LineNumber"),
            (std::vector<std::string>{"1:0.50", "2:0.00", "3:0.00"}));
  // The four rows from before plus discount 8, which is added with Forced 0. Discount 7 keeps its
  // Forced 1 although its amount is rewritten.
  EXPECT_EQ(column("SELECT LineNumber || '|' || COALESCE(ItemId, '') || '|' || DiscountId || '|' || DiscountAmount "
                   "|| '|' || Forced FROM orderdb.OrderDiscount WHERE OrderId=101 ORDER BY LineNumber, DiscountId"),
            (std::vector<std::string>{"0||50|1.00|0", "1|1001|7|0.30|1", "1|1001|8|0.20|0", "1|1001|903|0.50|0",
                                      "3||51|0.10|0"}));
  EXPECT_TRUE(log_.contains("WARN", "The discount entry [9] of line [1] has no amount; it is skipped."));
}

// Here a positive status is not a refusal as it is for the other events: it says that the lines
// are to be replaced. The same lines are sent with 0 and with 2 to show that the number alone
// decides.
TEST_F(TabulonBusiness, PromotionAnswersReplaceTheLinesOnlyWithAPositiveStatus) {
  const std::string lines = order101(
      "<SaleLine lineNumber=\"1\" level=\"0\" itemId=\"1001\" partCode=\"1001\" qty=\"3\" lastOrderedQty=\"2\" "
      "unitPrice=\"2.50\" priceKey=\"1\" multipliedQty=\"3\" itemPrice=\"7.50\"/>"
      "<SaleLine lineNumber=\"4\" level=\"0\" itemId=\"5001\" partCode=\"5001\" qty=\"1\"/>",
      " lineCounter=\"4\"");
  const auto before = column("SELECT LineNumber FROM orderdb.CurrentOrderItem WHERE OrderId=101 ORDER BY 1");
  answer("PROMOTION_ENGINE/PROMOTE", "0\0"s + lines);
  EXPECT_EQ(notify_promoCalculation(pool_, &context_, session_, "1", nullptr), 0);
  EXPECT_EQ(column("SELECT LineNumber FROM orderdb.CurrentOrderItem WHERE OrderId=101 ORDER BY 1"), before);
  answer("PROMOTION_ENGINE/PROMOTE", "2\0"s + lines);
  // The 11 tells the caller that the lines were replaced; the run with status 0 returned 0.
  EXPECT_EQ(notify_promoCalculation(pool_, &context_, session_, "1", nullptr), 11) << log_.text();
  EXPECT_EQ(column("SELECT LineNumber || '|' || ItemId || '|' || OrderedQty || '|' || COALESCE(LastOrderedQty, 'N') "
                   "|| '|' || IncQty || '|' || DecQty || '|' || COALESCE(PriceKey, 'N') || '|' || "
                   "COALESCE(OverwrittenUnitPrice, 'N') FROM orderdb.CurrentOrderItem WHERE OrderId=101 ORDER BY 1"),
            (std::vector<std::string>{"1|1001|3|2|0|0|1|2.50", "4|5001|1|N|0|0|N|N"}));
  // Both numbers are 4, which is the lineCounter of the answer and also its highest line number.
  EXPECT_EQ(one("SELECT LineCounter || '|' || LastModifiedLine || '|' || (LastNewLineAt IS NOT NULL) FROM "
                "orderdb.Orders WHERE OrderId=101"),
            "4|4|1");
}

// The root element must name the order that was sent, POS 1 and order 101, before anything is
// written. A wrong or incomplete root gives 20014; a nonzero status gives 4 even with the right
// root.
TEST_F(TabulonBusiness, AnswersThatAreNotAboutTheOrderSentAreRefusedWithNothingWritten) {
  // A complete tax item that would become a row if its answer were accepted, so an unchanged count
  // really means a refusal.
  const std::string item = "<TaxItem lineNumber=\"1\" level=\"0\" itemId=\"1001\" taxAmountBD=\"0.10\"/>";
  struct Case {
    const char* name;
    std::string answer;
    int rc;
  } cases[] = {
      {"another root", "0\0<Orders posId=\"1\" orderId=\"101\">"s + item + "</Orders>", 20014},
      {"a root without attributes", "0\0<Order>"s + item + "</Order>", 20014},
      {"without orderId", "0\0<Order posId=\"1\">"s + item + "</Order>", 20014},
      {"another order", "0\0<Order posId=\"1\" orderId=\"105\">"s + item + "</Order>", 20014},
      {"another POS", "0\0<Order posId=\"8\" orderId=\"101\">"s + item + "</Order>", 20014},
      {"a nonzero status", "3\0"s + order101(item), 4},
  };
  const std::string taxes = "SELECT COUNT(*) FROM orderdb.OrderTax";
  // Counts the taxes of all orders, so a row written to order 105 by mistake is noticed too.
  const auto before = column(taxes);
  for (const Case& c : cases) {
    answer("LEVIER/LEVIER", c.answer);
    EXPECT_EQ(notify_levierCalculation(pool_, &context_, session_, "1", nullptr), c.rc) << c.name;
    EXPECT_EQ(column(taxes), before) << c.name;
  }
  answer("LEVIER/LEVIER", "0\0<Order posId=\"1\""s);
  // The document breaks off inside its start tag. Only a nonzero code is required here; the log
  // line below names the event and the POS.
  EXPECT_NE(notify_levierCalculation(pool_, &context_, session_, "1", nullptr), 0);
  EXPECT_TRUE(log_.contains("ERROR", "Notify:'LEVIER' POS:'1' parser error")) << log_.text();
  // Nobody answers, or the event is not delivered: nothing to do.
  Listener::instance().reset();
  EXPECT_EQ(notify_levierCalculation(pool_, &context_, session_, "1", nullptr), 0);
  // The 20014 that a wrong answer returns to the caller is turned into 0 when it comes from the
  // delivery itself, since the order can go on without this calculator.
  answer("LEVIER/LEVIER", "", 20014);
  EXPECT_EQ(notify_levierCalculation(pool_, &context_, session_, "1", nullptr), 0);
  EXPECT_EQ(column(taxes), before);
}

// The entry is a plain function pointer without a context argument, so the count has to be global.
int g_entry_calls = 0;
int counting_entry(apr_pool_t*, const apr_dbd_driver_t*, apr_dbd_t*, const char*, char**, int32_t*) {
  ++g_entry_calls;
  // A failure code that is easy to recognise when it comes back through the order step.
  return 22;
}

// The `embedded` switch alone chooses the form of the calculation. Loaded libraries and then set
// entry points are both tried with the switch off, and both times the same three events must go
// over the bus.
TEST_F(TabulonBusiness, WithoutEmbeddedModeBothCalculationsGoOverTheBus) {
  // The libraries loaded: still the bus (nothing written, since nobody
  // answers).
  ASSERT_EQ(tabulon_load_calculators(&context_), 0) << log_.text();
  EXPECT_EQ(ordermgr_basic_quickOrderTotal(pool_, &context_, session_, "1", "101"), 0) << log_.text();
  EXPECT_EQ(Listener::instance().subjects(),
            (std::vector<std::string>{"REBATER/REBATER", "LEVIER/LEVIER", "ORDER_STATE/TOTALED"}));
  // With the loaded libraries in use there would be tax rows; none here confirms that the bus form
  // ran.
  EXPECT_EQ(one("SELECT COUNT(*) FROM orderdb.OrderTax WHERE OrderId=101"), "0");
  // Ends the transaction of the first run, so that the second totals the same order from the
  // start.
  EXPECT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  // Entry points that count their calls: none either.
  Listener::instance().reset();
  context_.embedded_levier = counting_entry;
  context_.embedded_rebater = counting_entry;
  g_entry_calls = 0;
  EXPECT_EQ(ordermgr_basic_quickOrderTotal(pool_, &context_, session_, "1", "101"), 0) << log_.text();
  EXPECT_EQ(g_entry_calls, 0);
  EXPECT_EQ(Listener::instance().subjects(),
            (std::vector<std::string>{"REBATER/REBATER", "LEVIER/LEVIER", "ORDER_STATE/TOTALED"}));
  // With it on, the entry points are called instead (and their failure
  // logged and returned).
  context_.embedded = 1;
  Listener::instance().reset();
  EXPECT_EQ(ordermgr_basic_quickOrderTotal(pool_, &context_, session_, "1", "101"), 22);
  // Both entry points share one counter, so a single call shows that the failure of the first
  // calculation ends the step: the second one and the ORDER_STATE event are not reached.
  EXPECT_EQ(g_entry_calls, 1);
  EXPECT_TRUE(Listener::instance().published().empty());
  EXPECT_TRUE(log_.contains("ERROR", "Notification 'REBATER' for POS '1' failed. notifySystem rc: 22"));
}

// The libraries write their rows over the request's own session. A veto that comes after the
// calculation must therefore take the tax rows back together with the new state.
TEST_F(TabulonBusiness, EmbeddedCalculationsBelongToTheRequestTransaction) {
  ASSERT_EQ(tabulon_load_calculators(&context_), 0) << log_.text();
  context_.embedded = 1;
  const std::string taxes = "SELECT COUNT(*) FROM orderdb.OrderTax WHERE OrderId=101";
  ASSERT_EQ(one(taxes), "0");
  answer("ORDER_STATE", "5\0Total blocked"s);
  ASSERT_EQ(ordermgr_openTransaction(pool_, session_, nullptr), 0);
  // The listener's status is added to 100000, so its 5 comes back as 100005.
  EXPECT_EQ(ordermgr_basic_quickOrderTotal(pool_, &context_, session_, "1", "101"), 100005) << log_.text();
  EXPECT_NE(one(taxes), "0");  // written by the calculation, inside the transaction
  // The same call that keeps the order made in the sequencer test drops the rows of this refused
  // step.
  EXPECT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  EXPECT_EQ(one(taxes), "0");
  EXPECT_EQ(one("SELECT StateId FROM orderdb.Orders WHERE OrderId=101"), "1");
}

// ---- order life ----

apr_status_t december_15th(apr_time_exp_t* t) {
  *t = apr_time_exp_t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 15 December 2026, 02:07. The fixed
  // minute makes the ids below predictable.
  t->tm_year = 126;
  t->tm_mon = 11;
  t->tm_mday = 15;
  t->tm_hour = 2;
  t->tm_min = 7;
  return APR_SUCCESS;
}
// counter() hands out the current value and then moves on, so a test that sets 300 gets 300 first.
// always_one() does not move, which makes each try produce the same id.
uint32_t g_counter = 0;
uint32_t counter() { return g_counter++; }
uint32_t always_one() { return 1; }

TEST_F(TabulonBusiness, EmbeddedIdsFollowTheFormulaAndAreNeverTakenTwice) {
  apr_time_exp_t time{};
  december_15th(&time);
  // The id adds up as 3 * 2^32 + 12150207 * 256 + 45: the POS, then month, day, hour and minute
  // written as one number, then the counter 300 modulo 255.
  EXPECT_EQ(tabulon_embedded_order_id(3, time, 300), 15995354925ULL);
  // The counter part wraps at 255, so 255 gives the same id as 0. Within one minute a POS
  // therefore has 255 different ids.
  EXPECT_EQ(tabulon_embedded_order_id(3, time, 255), tabulon_embedded_order_id(3, time, 0));

  context_.embedded = 1;
  tabulon_set_local_time(december_15th);
  context_.next_id = counter;
  g_counter = 300;
  EXPECT_EQ(ordermgr_getNextOrderId(pool_, &context_, session_, "3"), 15995354925ULL);
  // Before a restart the process made an order with the first counter
  // value; the new process starts counting at 1 again within the minute.
  OrderSeed seed(pool_, session_);
  // The id that counter value 1 gives for this minute is put into the order table, as if an
  // earlier process had used it.
  const std::string first = std::to_string(tabulon_embedded_order_id(3, time, 1));
  seed.must("createOrder", {{"orderid", first}, {"stateid", "2"}, {"ordertype", "0"}, {"saletype", "0"},
                            {"fiscal", "0"}});
  g_counter = 1;
  // Value 1 leads to the id already in the table, so the function tries again and takes the one
  // for value 2.
  EXPECT_EQ(ordermgr_getNextOrderId(pool_, &context_, session_, "3"), tabulon_embedded_order_id(3, time, 2));
  // A counter that only finds used ids gives up.
  context_.next_id = always_one;
  // Each try meets the order created above. The search is bounded and ends with 0, which callers
  // must read as "no id".
  EXPECT_EQ(ordermgr_getNextOrderId(pool_, &context_, session_, "3"), 0u);
  EXPECT_TRUE(log_.contains("ERROR", "FAILED TO GENERATE A NEW ORDERID"));
}

// Both passes must fail alike: the null handle before any request, the real one after its search
// for the service. The order is not created, and the failure must not change how later ids are
// made.
TEST_F(TabulonBusiness, AnUnreachableSequencerFailsTheCreationAndKeepsAskingIt) {
  // Without a bus handle, and with one whose hypervisor knows no
  // persistence service: the request cannot be sent.
  for (const bool with_bus : {false, true}) {
    log_.clear();
    Listener::instance().reset();
    int status = 0;
    if (with_bus) {
      context_.bus = MB_EasyInitialize("BusinessTest", &status, __FILE__, __LINE__);
      ASSERT_NE(context_.bus, nullptr) << status;
    }
    const char* orderid = nullptr;
    int fiscal = 0;
    EXPECT_EQ(ordermgr_basic_newOrder(pool_, &context_, session_, 0, nullptr, 0, "1", "POS0001", "1", nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, &orderid, &fiscal),
              20014)
        << with_bus;
    EXPECT_EQ(orderid, nullptr);
    // Still 1: a failed request does not switch the process over to the SQL sequencer.
    EXPECT_EQ(tabulon_sequencer_newmethod(), 1);
    EXPECT_TRUE(log_.contains("ERROR", "FAILED TO GENERATE A NEW ORDERID")) << with_bus;
    // The listeners are asked before the id is fetched, so they hear of an order that is then not
    // made. No event follows to say so.
    EXPECT_EQ(Listener::instance().subjects(), std::vector<std::string>{"PRE_NEW_ORDER/PRE_NEW_ORDER"});
    EXPECT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
    // The handle belongs to this pass. The context outlives it, so the pointer is cleared after it
    // is finalized.
    if (context_.bus) MB_EasyFinalize(context_.bus);
    context_.bus = nullptr;
  }
  // The pass with a handle did get as far as the hypervisor, so its failure comes from the search
  // and not from the handle.
  EXPECT_GE(hypervisor_.count(TK_WARDEN_FIND_SERVICE), 1u);
}

// With the new method off, the id comes from the Sequencer table in the database: the row starts
// at 40, is raised by one and gives 41. No bus handle is needed.
TEST_F(TabulonBusiness, TheSqlSequencerAndThePriceLists) {
  tabulon_set_sequencer_newmethod(0);
  OrderSeed seed(pool_, session_);
  seed.sql("CREATE TABLE IF NOT EXISTS Sequencer (SeqNm VARCHAR(16) PRIMARY KEY, SeqNo INTEGER NOT NULL DEFAULT 0)");
  seed.sql("INSERT OR REPLACE INTO Sequencer VALUES ('OrderIdGen', 40)");
  const char* orderid = nullptr;
  int fiscal = -1;
  // The price lists may be separated by a bar, a semicolon or a comma. Four are passed, but the
  // row has three columns, so "1|2;3,4" is stored as 1, 2 and 3.
  ASSERT_EQ(ordermgr_basic_newOrder(pool_, &context_, session_, 1, "sub", 0, "4", "POS0004", "1|2;3,4", "9",
                                    "20240511", nullptr, "s1", "info", nullptr, &orderid, &fiscal),
            0)
      << log_.text();
  ASSERT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  ASSERT_NE(orderid, nullptr);
  EXPECT_EQ(std::string(orderid), "41");
  // FISCALMODE is not set in this test, so the order is not fiscal although nobody objected to it.
  EXPECT_EQ(fiscal, 0);
  EXPECT_EQ(one("SELECT StateId || '|' || TypeId || '|' || SubType || '|' || PriceList1 || PriceList2 || PriceList3 "
                "|| '|' || OriginatorId || '|' || OriginatorNumber || '|' || AdditionalInfo FROM orderdb.Orders "
                "WHERE OrderId=" + std::string(orderid)),
            "2|1|sub|123|POS0004|9|info");
  EXPECT_EQ(Listener::instance().published().back().data,
            "<Order posId=\"4\" originatorId=\"POS0004\" orderId=\"" + std::string(orderid) +
                "\" originatorNumber=\"9\" typeId=\"1\" subType=\"sub\">\n\t<AdditionalInfo>info</AdditionalInfo>\n</Order>");
}

// A step counts the rows it changed and returns 20022 when there are too few, which is how an
// order in the wrong state is noticed. The state event is published only after that count is
// right.
TEST_F(TabulonBusiness, StepsNeedTheirRowsAndPublishTheirStateChanges) {
  // An order already TOTALED needs two rows and is published 1 -> 3.
  const char* total = nullptr;
  ASSERT_EQ(ordermgr_basic_totalOrder(pool_, &context_, session_, "7", 3, "104", &total, nullptr, nullptr), 0)
      << log_.text();
  ASSERT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  EXPECT_NE(total, nullptr);
  Heard sent = Listener::instance().published().back();
  EXPECT_EQ(sent.subject + "/" + sent.type + "/" + sent.posid, "ORDER_STATE/TOTALED/7");
  // A STORED order cannot be totalled: 20022, nothing published.
  Listener::instance().reset();
  // A value other than null, so the check below shows that the failed step clears the caller's
  // pointer.
  total = "x";
  EXPECT_EQ(ordermgr_basic_totalOrder(pool_, &context_, session_, "1", 1, "106", &total, nullptr, nullptr), 20022);
  EXPECT_EQ(total, nullptr);
  ASSERT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  // paidOrder changing one row only: 20022 and no event.
  OrderSeed(pool_, session_).sql("UPDATE orderdb.Orders SET StateId=5 WHERE OrderId=105");
  // The order was just set to 5, the state that paying leads to, so the step finds too little left
  // to change.
  EXPECT_EQ(ordermgr_basic_paidOrder(pool_, &context_, session_, "8", "105", 0), 20022);
  ASSERT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  // Recalling an order that is not STORED: 20022.
  EXPECT_EQ(ordermgr_basic_recallOrder(pool_, &context_, session_, "101", "3", 0, nullptr), 20022);
  ASSERT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  // Covers all three failed steps above, since the listener was last reset before the first of
  // them.
  EXPECT_TRUE(Listener::instance().published().empty());
  // Paying a TOTALED order: 3 -> 5, vetoed here.
  answer("ORDER_STATE/PAID", "6\0Drawer closed"s);
  // The veto arrives as 100000 plus the listener's 6. It comes after the rows were changed, so the
  // check below makes sure that the order is back in state 3.
  EXPECT_EQ(ordermgr_basic_paidOrder(pool_, &context_, session_, "7", "104", 0), 100006);
  ASSERT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  EXPECT_EQ(one("SELECT StateId FROM orderdb.Orders WHERE OrderId=104"), "3");
  // Resetting the taxes of no order succeeds and changes nothing.
  EXPECT_EQ(ordermgr_basic_resetOrderTax(pool_, session_, nullptr), 0);
  ASSERT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
  // A missing order id must not be taken as "all orders": the three seeded tax rows are still
  // there.
  EXPECT_EQ(one("SELECT COUNT(*) FROM orderdb.OrderTax"), "3");
}

}  // namespace
}  // namespace tabulon_test
