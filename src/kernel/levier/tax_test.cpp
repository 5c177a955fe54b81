// The tax calculation over a fake driver: the rows of the tax table, the
// refusals of each step, the procedure's arguments and the TaxItem
// document written from its rows.
#include "levier/tax.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calc_fixture.h"
#include "sample_order.h"

namespace {

using calc_test::FakeDb;
using calc_test::Rows;
using ::testing::ElementsAre;

// The wrapper puts the order inside another element, which the first step needs: a bare order as
// the root is refused, as one of the refusal cases shows.
std::string event(const std::string& order) { return calc_test::event("LEVIER", order); }

// The start tag is left open so that a test can append more attributes, then "/>" for an empty
// order or ">" with lines and "</Order>".
const std::string kHead = R"(<Order posId="3" orderId="77" businessPeriod="20240510" totalAmount="12.40")";
// Ends at the opening parenthesis of VALUES, so each expected row appends its eight values in this
// column order.
const std::string kInsert =
    "INSERT INTO temp.OrderTaxItem (LineNumber, Level, ItemId, MatchItemId, PartCode, Context, BaseAmountBD, "
    "BaseAmountAD) VALUES (";

class Tax : public calc_test::CalcTest {
 protected:
  // Both steps, the second only after the first succeeded.
  struct Outcome {
    // -1 marks a step that did not run, which keeps it apart from success (0) and from a refusal.
    int first = -1;
    int second = -1;
    std::string result;
  };
  // Runs the steps as a caller would: the document parsed by the first step is the input of the
  // second, on the same pool and connection. The result stays empty when the second step hands
  // back no text.
  Outcome run(const std::string& document) {
    Outcome out;
    apr_xml_doc* parsed = nullptr;
    out.first = firstStep(pool_, &conn_, document.c_str(), &parsed);
    if (out.first != 0) return out;
    char* result = nullptr;
    out.second = secondStep(pool_, &conn_, parsed, &result);
    if (result) out.result = result;
    return out;
  }
};

TEST_F(Tax, LoadsTheOrderEveryPricedLineAndTheSuffixesOfItsPath) {
  const Outcome out = run(event(kHead + ">"
      R"(<SaleLine lineNumber="1" level="1" itemId="12.30" partCode="5" itemPrice="2.00" itemPriceAD="1.50"/>)"
      R"(<SaleLine lineNumber="2" level="0" itemId="7.8.9" partCode="4" itemPrice="3.00"/>)"
      R"(<SaleLine lineNumber="3" level="0" itemId="6" partCode="6" qty="1"/>)"
      R"(<SaleLine lineNumber="4" level="2x" itemId="012.a3" partCode="05" itemPrice="0.10"/>)"
      R"(<SaleLine lineNumber="5" level="1" partCode="9" itemPrice="0.20"/>)"
      "</Order>"));
  ASSERT_EQ(out.first, 0);
  // The whole load reaches the driver as one script; the check also guards the index below.
  ASSERT_EQ(db_.scripts.size(), 1u);
  EXPECT_THAT(db_.scripts[0],
              ElementsAre("DELETE FROM temp.OrderTaxItem",
                          kInsert + "0, '0', NULL, NULL, NULL, NULL, '12.40', '12.40')",
                          kInsert + "1, '1', '12.30.5', '12.30.5', 5, '12.30', '2.00', '1.50')",
                          kInsert + "1, '1', '12.30.5', '5', 5, '12.30', '2.00', '1.50')",
                          kInsert + "1, '1', '12.30.5', '30.5', 5, '12.30', '2.00', '1.50')",
                          kInsert + "2, '0', '7.8.9.4', '7.8.9.4', 4, '7.8.9', '3.00', '3.00')",
                          kInsert + "4, '2x', '012.a3.05', '012.a3.05', 05, '012.a3', '0.10', '0.10')",
                          kInsert + "4, '2x', '012.a3.05', '5', 05, '012.a3', '0.10', '0.10')",
                          kInsert + "4, '2x', '012.a3.05', '0.5', 05, '012.a3', '0.10', '0.10')",
                          kInsert + "5, '1', NULL, NULL, 9, NULL, '0.20', '0.20')"));
  // The 10 equals the script's statements: the DELETE and nine inserts.
  EXPECT_TRUE(log_.contains("DEBUG", "Temporaly table created (10 rows)."));
}

// Only the last column changes: BaseAmountBD keeps 12.40 while BaseAmountAD becomes 10.90.
TEST_F(Tax, TheOrderRowTakesTheTotalAfterDiscountWhenThereIsOne) {
  ASSERT_EQ(run(event(kHead + R"( totalAmountAD="10.90"/>)")).first, 0);
  EXPECT_THAT(db_.scripts[0], ElementsAre("DELETE FROM temp.OrderTaxItem",
                                          kInsert + "0, '0', NULL, NULL, NULL, NULL, '12.40', '10.90')"));
}

TEST_F(Tax, RefusalsOfTheFirstStepSendNoSql) {
  struct Case {
    const char* label;
    std::string document;
    int rc;
    // nullptr where the case states no message and the return code is what identifies the refusal.
    const char* message;
  };
  // lineNumber and partCode are written into the inserts without quotes, so text such as "1;" has
  // to be refused before any SQL is built. In the last case substr(6) drops "<Order" from the
  // head, which leaves an element holding both x:posId and a plain posId.
  const std::vector<Case> cases = {
      {"not well-formed", "<Event><Order>", 20014, "Parser error (20014): "},
      {"root is the order", kHead + "/>", 22, "Invalid Order XML received (tag Order)"},
      {"no posId", event(R"(<Order orderId="7" businessPeriod="20240510" totalAmount="1"/>)"), 22,
       "Invalid Order XML received (tag Order attributes)"},
      {"no orderId", event(R"(<Order posId="3" businessPeriod="20240510" totalAmount="1"/>)"), 22,
       "Invalid Order XML received (tag Order attributes)"},
      {"no totalAmount", event(R"(<Order posId="3" orderId="7" businessPeriod="20240510"/>)"), 22,
       "Invalid Order XML received (tag Order attributes)"},
      {"no period", event(R"(<Order posId="3" orderId="7" totalAmount="1"/>)"), 22,
       "Invalid Order XML received (tag Order attributes)"},
      {"lineNumber not numeric", event(kHead + R"(><SaleLine lineNumber="1;" itemPrice="1"/></Order>)"), 22, nullptr},
      {"priced line without lineNumber", event(kHead + R"(><SaleLine level="0" itemPrice="1"/></Order>)"), 22,
       nullptr},
      {"partCode not numeric", event(kHead + R"(><SaleLine lineNumber="1" partCode="x" itemPrice="1"/></Order>)"),
       22, nullptr},
      {"prefixed attribute", event(R"(<Order xmlns:x="urn:x" x:posId="3")" + kHead.substr(6) + "/>"), 22,
       "The order document uses XML namespaces, which are not supported (posId)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Otherwise a message logged by an earlier case could satisfy this one.
    log_.clear();
    const Outcome out = run(c.document);
    EXPECT_EQ(out.first, c.rc);
    expect_refused_before_sql(c.message);
  }
}

// The same lineNumber and partCode would be refused on a line with an itemPrice. The two
// statements left are the DELETE and the order's own row.
TEST_F(Tax, AnUnpricedLineIsSkippedWhateverItHolds) {
  ASSERT_EQ(run(event(kHead + R"(><SaleLine lineNumber="x" partCode="y" level="1"/></Order>)")).first, 0);
  EXPECT_EQ(db_.scripts[0].size(), 2u);
}

// The expected form is eight digits, as in 20240510; the values tried have ten, seven and nine
// characters. The first step accepts them, so the table is already filled when the second step
// refuses, before it prepares the procedure.
TEST_F(Tax, TheSecondStepRefusesABadPeriodAfterTheTableWasLoaded) {
  for (const char* period : {"2024-05-10", "2024051", "202405100"}) {
    SCOPED_TRACE(period);
    // A fresh fake for each value, so that the counts below cover this run alone.
    FakeDb db;
    use(db);
    log_.clear();
    const Outcome out = run(event(std::string(R"(<Order posId="3" orderId="7" totalAmount="1" businessPeriod=")") +
                                  period + "\"/>"));
    EXPECT_EQ(out.first, 0);
    EXPECT_EQ(out.second, 22);
    EXPECT_EQ(db.scripts.size(), 1u);
    EXPECT_TRUE(db.prepared.empty());
    EXPECT_TRUE(log_.contains("ERROR", "The business period format is not valid."));
  }
  // The last local fake is out of scope here, so the fixture goes back to its own.
  use(db_);
}

TEST_F(Tax, ProcedureArgumentsAreSentInOrderWithAbsentOnesAsNull) {
  struct Case {
    const char* label;
    std::string extra;
    std::vector<std::string> args;
  };
  // The period is sent with dashes, 20240510 as 2024-05-10. In the second case priceList reaches
  // no argument, and discountOnTotalPriority stays null although a discount is given.
  const std::vector<Case> cases = {
      {"none", "",
       {"period=2024-05-10", "localeid=null", "saletype=null", "exemptcode=null", "discOnTotal=null",
        "discountOnTotalPriority=null"}},
      {"all", R"( localeId="2" saleType="EAT_IN" exemptionCode="DIPL" orderDiscountAmount="1.00" priceList="1")",
       {"period=2024-05-10", "localeid=2", "saletype=EAT_IN", "exemptcode=DIPL", "discOnTotal=1.00",
        "discountOnTotalPriority=null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both cases share one fake, so the calls recorded by the first must go before the count is
    // checked.
    db_.selected.clear();
    ASSERT_EQ(run(event(kHead + c.extra + "/>")).second, 0);
    ASSERT_EQ(db_.selected.size(), 1u);
    EXPECT_EQ(db_.selected[0].procedure, "getOrderTaxes");
    EXPECT_EQ(db_.selected[0].args, c.args);
    EXPECT_EQ(db_.selected[0].random, 0);  // rows are read one after the other
  }
}

TEST_F(Tax, WritesOneTaxItemPerRowWithTheAttributesInTheirOrder) {
  // Columns are not in attribute order: the third becomes taxIncluded, near the end of the
  // element, and the ninth is itemId, written before partCode from the eighth. The second row
  // shows this, with NULL in the eighth and 1103.1103 in the ninth.
  db_.rows["getOrderTaxes"] = Rows{
      {"7", "1", "1", "VAT", "1", "0", "1103.1103", "1103", "1103", "2.90", "0.46", "2.40", "0.38", "19", "0.38"},
      // no part code, the rule name and matched path not read
      {"8", "2", "0", std::nullopt, "2", "1", std::nullopt, std::nullopt, "1103.1103", "0.50", "0.05", "0.50", "0.05",
       "10", "0.05"},
      // fewer columns than the procedure's: the missing ones give no attribute
      {"9", "3", "1", "x", "0", "0"},
  };
  // The parser turns &amp; into a plain ampersand, so the expected output proves that the value is
  // escaped again on writing.
  const Outcome out = run(event(R"(<Order posId="3&amp;" orderId="77" businessPeriod="20240510" totalAmount="1"/>)"));
  ASSERT_EQ(out.second, 0);
  EXPECT_EQ(out.result,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Order posId=\"3&amp;\" orderId=\"77\">\n"
            "\t<TaxItem lineNumber=\"1\" level=\"0\" itemId=\"1103\" partCode=\"1103\" taxRuleId=\"7\" taxIndex=\"1\""
            " baseAmountBD=\"2.90\" taxAmountBD=\"0.46\" baseAmountAD=\"2.40\" taxAmountAD=\"0.38\" taxIncluded=\"1\""
            " taxRate=\"19\" taxAmount=\"0.38\"/>\n"
            "\t<TaxItem lineNumber=\"2\" level=\"1\" itemId=\"1103.1103\" taxRuleId=\"8\" taxIndex=\"2\""
            " baseAmountBD=\"0.50\" taxAmountBD=\"0.05\" baseAmountAD=\"0.50\" taxAmountAD=\"0.05\" taxIncluded=\"0\""
            " taxRate=\"10\" taxAmount=\"0.05\"/>\n"
            "\t<TaxItem lineNumber=\"0\" level=\"0\" taxRuleId=\"9\" taxIndex=\"3\" taxIncluded=\"1\"/>\n"
            "</Order>\n");
}

// An empty answer from the procedure is a success, not an error.
TEST_F(Tax, NoRowGivesAnOrderWithoutChildren) {
  const Outcome out = run(event(kHead + "/>"));
  ASSERT_EQ(out.second, 0);
  EXPECT_EQ(out.result, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order posId=\"3\" orderId=\"77\"/>\n");
}

TEST_F(Tax, DriverFailuresArePassedOn) {
  struct Case {
    const char* label;
    int query;
    int prepare;
    int select;
    const char* message;
  };
  // One status is non-zero in each case, so the message tells which driver call failed.
  const std::vector<Case> cases = {
      {"script", 20014, 0, 0, "Failed to create/populate temporaly table."},
      {"prepare", 0, 20014, 0, "Failed to prepare statement (getOrderTaxes)."},
      {"select", 0, 0, 20014, "Failed to invoke tax calculation procedure."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDb db;
    use(db);
    db.query_status = c.query;
    if (c.prepare) db.prepare_status["getOrderTaxes"] = c.prepare;
    if (c.select) db.select_status["getOrderTaxes"] = c.select;
    log_.clear();
    const Outcome out = run(event(kHead + "/>"));
    // A script failure ends the first step; prepare and select failures appear in the second.
    EXPECT_EQ(c.query ? out.first : out.second, 20014);
    // A failing first step prepares nothing.
    EXPECT_EQ(db.prepared.size(), c.query ? 0u : 1u);
    EXPECT_TRUE(log_.contains("ERROR", c.message)) << log_.text();
    // Neither step calls the driver's transaction functions, even when a call fails.
    EXPECT_EQ(db.transaction_calls, 0);
  }
  use(db_);
}

TEST_F(Tax, AQuoteInAnItemIdTravelsDoubled) {
  ASSERT_EQ(run(event(kHead + R"(><SaleLine lineNumber="1" level="0" itemId="a'b" partCode="1" itemPrice="1"/>)"
                              "</Order>")).first, 0);
  // Index 2 is the line's row, after the DELETE and the order row. The quote is doubled in all
  // three text columns built from the item.
  EXPECT_EQ(db_.scripts[0][2], kInsert + "1, '0', 'a''b.1', 'a''b.1', 1, 'a''b', '1', '1')");
}

}  // namespace
