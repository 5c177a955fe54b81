// calcDiscount over a fake driver: the table-load script, the procedures'
// arguments, the refusals before any SQL, the merge of the procedures'
// rows into the order, escaping, and the driver's failures passed on.
#include "rebater/discount.h"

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
using ::testing::HasSubstr;
using ::testing::Not;

std::string event(const std::string& order) { return calc_test::event("REBATER", order); }

// Left without its closing bracket so that a test can add attributes and then end it with ">" or
// "/>". Some tests use substr(6), which drops "<Order" to put other attributes in front of posId.
const std::string kHead = R"(<Order posId="3" orderId="77" businessPeriod="20240510" totalAmount="12.40")";

// Takes the bare id and adds the quotes itself, whereas the function of the same name in
// discount.cpp expects a quoted literal.
std::string not_exempt(const std::string& id) {
  return "NOT EXISTS (SELECT 1 FROM rebater.ExemptionDiscounts WHERE DiscountId = '" + id + "')";
}

class Discount : public calc_test::CalcTest {
 protected:
  // The -1 values are ones a successful call does not give, so a test can see that length was
  // never written.
  struct Outcome {
    int rc = -1;
    std::string result;
    int length = -1;
  };
  // The result pointer starts as null and is copied only if it was set, so an empty result string
  // stands for an output that was left alone.
  Outcome run(const std::string& document) {
    Outcome out;
    char* result = nullptr;
    out.rc = calcDiscount(pool_, &conn_, document.c_str(), &result, &out.length);
    if (result) out.result = result;
    return out;
  }
};

TEST_F(Discount, LoadsEveryLineAndItsAppliedDiscountsInOneScript) {
  // The first line has an empty entry between two commas, which must add no statement. The second
  // lacks partCode, itemPrice and discountsApplied, and so shows the NULL, the '0.00' and the sum
  // over the lone '0'.
  const Outcome out = run(event(kHead + R"(>)"
      R"(<SaleLine lineNumber="1" level="0" itemId="1103" partCode="1103" multipliedQty="2" qty="2")"
      R"( itemPrice="5.80" discountsApplied="10:1.00,,11:0.50"/>)"
      R"(<SaleLine lineNumber="2" level="1" itemId="1103.1103" multipliedQty="1" qty="1"/>)"
      R"(</Order>)"));
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(db_.scripts.size(), 1u);
  const std::string discount_columns =
      "INSERT INTO temp.OrderDiscountItem (LineNumber, Level, ItemId, PartCode, DiscountId, MultQty, Qty, ItemPrice, "
      "Discount) SELECT ";
  const std::string line_columns =
      "INSERT INTO temp.OrderDiscountItem (LineNumber, Level, ItemId, PartCode, MultQty, Qty, ItemPrice) SELECT ";
  // The order counts as well as the text: the delete first, then for each line its discount rows
  // followed by its own row. Both exemption conditions appear twice, once on the discount's row
  // and once in the sum.
  EXPECT_THAT(db_.scripts[0],
              ElementsAre("DELETE FROM temp.OrderDiscountItem",
                          discount_columns + "1, 0, '1103', 1103, '10', 2, 2, '5.80', '1.00' WHERE " + not_exempt("10"),
                          discount_columns + "1, 0, '1103', 1103, '11', 2, 2, '5.80', '0.50' WHERE " + not_exempt("11"),
                          line_columns + "1, 0, '1103', 1103, 2, 2, tdsub('5.80', (SELECT tdsum(A, 4, 5) FROM "
                                         "(SELECT '0' AS A UNION ALL SELECT '1.00' WHERE " + not_exempt("10") +
                                         " UNION ALL SELECT '0.50' WHERE " + not_exempt("11") + ")), 4, 5)",
                          line_columns + "2, 1, '1103.1103', NULL, 1, 1, tdsub('0.00', (SELECT tdsum(A, 4, 5) FROM "
                                         "(SELECT '0' AS A)), 4, 5)"));
  // The five match the statements of the script: the delete, three for the first line and one for
  // the second.
  EXPECT_TRUE(log_.contains("DEBUG", "Temporaly table loaded (5 rows)."));
  // The script first, then each procedure prepared and selected once.
  EXPECT_THAT(db_.prepared, ElementsAre("getCalculateDiscounts", "getDiscountTotals"));
}

// Without sale lines the script shrinks to the delete, which still has to run so that the
// procedures do not meet rows of an earlier order.
TEST_F(Discount, AnOrderWithoutLinesStillRunsBothProcedures) {
  db_.rows["getDiscountTotals"] = Rows{{"0.00", "12.40"}};
  const Outcome out = run(event(kHead + R"(><Comment>keep &amp; carry</Comment></Order>)"));
  ASSERT_EQ(out.rc, 0);
  EXPECT_THAT(db_.scripts, ElementsAre(ElementsAre("DELETE FROM temp.OrderDiscountItem")));
  EXPECT_EQ(db_.selected.size(), 2u);
  // The Comment child is no sale line and comes back as it was, its ampersand escaped once. The
  // event around the order is not part of the answer.
  EXPECT_EQ(out.result, kHead + R"( discountTotal="0.00" totalAmountAD="12.40"><Comment>keep &amp; carry</Comment></Order>)");
  // The reported length is one more than the text because it counts the terminating zero.
  EXPECT_EQ(out.length, static_cast<int>(out.result.size()) + 1);
}

// xml:lang, which the parser keeps apart from the attributes, comes back
// where it changes; a declaration no name uses is not kept.
TEST_F(Discount, XmlLangComesBackWhereItChanges) {
  db_.rows["getDiscountTotals"] = Rows{{"0.00", "12.40"}};
  // The first Comment repeats the "fr" it inherits from the order and so loses its attribute in
  // the expected text, while "en" differs and stays. The third value holds an ampersand and a tab,
  // which must be escaped again on the way out.
  const Outcome out = run(event(R"(<Order xmlns:unused="urn:u" xml:lang="fr")" + kHead.substr(6) +
                                R"(><Comment xml:lang="fr">a</Comment><Comment xml:lang="en">b</Comment>)"
                                R"(<Comment xml:lang="x&amp;&#9;y">c</Comment></Order>)"));
  ASSERT_EQ(out.rc, 0);
  EXPECT_EQ(out.result, R"(<Order xml:lang="fr")" + kHead.substr(6) +
                            R"( discountTotal="0.00" totalAmountAD="12.40"><Comment>a</Comment>)"
                            R"(<Comment xml:lang="en">b</Comment><Comment xml:lang="x&amp;&#9;y">c</Comment></Order>)");
}

// The two optional values are treated differently when absent: exemptcode is sent as "null", while
// otherdiscounts is left out of the call.
TEST_F(Discount, ProcedureArgumentsFollowTheOrdersOptionalValues) {
  struct Case {
    const char* label;
    std::string extra;
    std::vector<std::string> calculate;
    std::vector<std::string> totals;
  };
  const std::vector<Case> cases = {
      {"neither", "", {"exemptcode=null", "period=2024-05-10"}, {"totalamt=12.40", "posid=3"}},
      {"both", R"( exemptionCode="DIPL" orderDiscountAmount="1.50")", {"exemptcode=DIPL", "period=2024-05-10"},
       {"totalamt=12.40", "posid=3", "otherdiscounts=1.50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The fake keeps its record of calls across the loop; without this the second case would find
    // four calls instead of two.
    db_.selected.clear();
    ASSERT_EQ(run(event(kHead + c.extra + "/>")).rc, 0);
    // An ASSERT rather than an EXPECT, since the lines below index both entries.
    ASSERT_EQ(db_.selected.size(), 2u);
    EXPECT_EQ(db_.selected[0].procedure, "getCalculateDiscounts");
    EXPECT_EQ(db_.selected[0].args, c.calculate);
    EXPECT_EQ(db_.selected[1].procedure, "getDiscountTotals");
    EXPECT_EQ(db_.selected[1].args, c.totals);
  }
}

// Covers refusals by the parser, by the checks on the order and by the checks on its lines. In the
// last group the load has already started collecting statements, so these cases show that none of
// them is sent.
TEST_F(Discount, RefusedDocumentsSendNoSql) {
  struct Case {
    const char* label;
    std::string document;
    int rc;
    // The null cases are those refused inside a sale line, where calcDiscount returns 22 without
    // logging an error.
    const char* message;  // ERROR line, or nullptr for none
  };
  // A valid line left open, so that a case can append one bad attribute and be refused for that
  // alone.
  const std::string line = R"(<SaleLine lineNumber="1" level="0" itemId="5" partCode="5" multipliedQty="1" qty="1")";
  // The two malformed periods come without posId on purpose: the expected message is the one about
  // the period, which fixes the order of the checks. In "second line bad" the first line is valid,
  // so a refusal must also discard statements that were already collected.
  const std::vector<Case> cases = {
      {"not well-formed", "<Event><Order></Event>", 20014, "Parser error (20014): "},
      {"empty", "", 20014, "Parser error (20014): "},
      {"root is the order", kHead + "/>", 22, "Invalid Order XML received (tag Order)"},
      {"first child not an order", event("<Header/>" + kHead + "/>"), 22, "Invalid Order XML received (tag Order)"},
      {"seven-digit period, no posId", event(R"(<Order orderId="7" businessPeriod="2024051" totalAmount="1"/>)"), 22,
       "The business period format is not valid."},
      {"dashed period, no posId", event(R"(<Order orderId="7" businessPeriod="2024-05-10" totalAmount="1"/>)"), 22,
       "The business period format is not valid."},
      {"no period", event(R"(<Order posId="3" orderId="7" totalAmount="1"/>)"), 22,
       "The business period format is not valid."},
      {"no posId", event(R"(<Order orderId="7" businessPeriod="20240510" totalAmount="1"/>)"), 22,
       "Invalid Order XML received (tag Order attributes)"},
      {"no orderId", event(R"(<Order posId="3" businessPeriod="20240510" totalAmount="1"/>)"), 22,
       "Invalid Order XML received (tag Order attributes)"},
      {"no totalAmount", event(R"(<Order posId="3" orderId="7" businessPeriod="20240510"/>)"), 22,
       "Invalid Order XML received (tag Order attributes)"},
      {"posid in other case", event(R"(<Order posid="3" orderId="7" businessPeriod="20240510" totalAmount="1"/>)"),
       22, "Invalid Order XML received (tag Order attributes)"},
      {"qty not numeric", event(kHead + R"(><SaleLine lineNumber="1" level="0" itemId="5" partCode="5")"
                                        R"( multipliedQty="1" qty="1); DROP TABLE x; --"/></Order>)"), 22, nullptr},
      {"no lineNumber", event(kHead + R"(><SaleLine level="0" multipliedQty="1" qty="1"/></Order>)"), 22, nullptr},
      {"level with two points", event(kHead + R"(><SaleLine lineNumber="1" level="1.2.3" multipliedQty="1")"
                                              R"( qty="1"/></Order>)"), 22, nullptr},
      {"partCode not numeric", event(kHead + R"(><SaleLine lineNumber="1" level="0" partCode="5 OR 1=1")"
                                             R"( multipliedQty="1" qty="1"/></Order>)"), 22, nullptr},
      {"second line bad", event(kHead + ">" + line + "/>" + R"(<SaleLine lineNumber="x" level="0")"
                                                             R"( multipliedQty="1" qty="1"/></Order>)"), 22, nullptr},
      {"discount id not numeric", event(kHead + ">" + line + R"( discountsApplied="1':1.00"/></Order>)"), 22,
       nullptr},
      {"entry without colon", event(kHead + ">" + line + R"( discountsApplied="10:1.00,11"/></Order>)"), 22, nullptr},
      {"entry without amount", event(kHead + ">" + line + R"( discountsApplied="10:"/></Order>)"), 22, nullptr},
      // The parser keeps no prefix: "x:qty" would come back as a second qty.
      {"prefixed attribute", event(R"(<Order xmlns:x="urn:x")" + kHead.substr(6) + ">" + line + R"( x:qty="2"/></Order>)"),
       22, "The order document uses XML namespaces, which are not supported (qty)"},
      {"default namespace", event(R"(<Order xmlns="urn:x")" + kHead.substr(6) + "/>"), 22,
       "The order document uses XML namespaces, which are not supported (Order)"},
      {"prefixed element", R"(<e:Event xmlns:e="urn:e">)" + kHead + "/></e:Event>", 22,
       "The order document uses XML namespaces, which are not supported (Event)"},
      // An empty prefix is dropped by the parser: a second qty, or xml:lang.
      {"empty prefix", event(kHead + ">" + line + R"( :qty="2"/></Order>)"), 22,
       "The order document has a name the parser reads as another (qty)"},
      {"empty prefix on xml:lang", event(kHead + R"( :xml:lang="fr"/>)"), 22,
       "The order document has a name the parser reads as another (xml:lang)"},
      {"empty prefix before a prefix", event(kHead + R"( :a:b="1"/>)"), 22,
       "The order document has a name the parser reads as another (a:b)"},
      {"empty prefix before a digit", event(kHead + R"( :1a="1"/>)"), 22,
       "The order document has a name the parser reads as another (1a)"},
      // Read from Latin-1, these letters make a name that XML in UTF-8 refuses.
      {"name with a letter only Latin-1 allows",
       R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + event(kHead + " note\xBA=\"1\"/>"), 22,
       "The order document has a name the parser reads as another (note\xC2\xBA)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so that a message logged by an earlier one cannot satisfy the check.
    log_.clear();
    const Outcome out = run(c.document);
    EXPECT_EQ(out.rc, c.rc);
    // Together with the length of -1 this shows that a refused call leaves both outputs untouched.
    EXPECT_EQ(out.result, "");
    EXPECT_EQ(out.length, -1);
    expect_refused_before_sql(c.message);
  }
}

// The period check looks at the form, not at the calendar: 20241310 has eight digits and goes to
// the procedure as 2024-13-10.
TEST_F(Discount, MonthThirteenIsPassedOnAsItStands) {
  ASSERT_EQ(run(event(R"(<Order posId="3" orderId="7" businessPeriod="20241310" totalAmount="1"/>)")).rc, 0);
  // Guards the index below; the period is the second argument of the first procedure, after
  // exemptcode.
  ASSERT_FALSE(db_.selected.empty());
  EXPECT_EQ(db_.selected[0].args[1], "period=2024-13-10");
}

TEST_F(Discount, MergesTheFirstMatchingRowIntoEachLine) {
  // Seven columns a row, in the order merge_lines reads them: four keys, item discount, applied
  // list, price after discount. A nullopt stands for a database null.
  db_.rows["getCalculateDiscounts"] = Rows{
      {"1", "0", "1103", "1103", "1.00", "10:1.00", "4.80"},
      {"1", "0", "1103", "1103", "9.99", "99:9.99", "0.00"},  // a second row for line 1: not used
      {"2", "1", "ABC", "7", "0.00", std::nullopt, "0.50"},   // no discount left on line 2
      {"3", "0", "9", "9", "0.20", "12:0.20", "1.00"},
      {"4", "0", "8", "8", std::nullopt, "13:0.10", "1.00"},    // no item discount: line 4 stays
      {std::nullopt, "0", "6", "6", "0.30", "14:0.30", "1.00"},  // no line number: matches nothing
  };
  const Outcome out = run(event(kHead + ">"
      R"(<SaleLine lineNumber="1" level="0" itemId="1103" partCode="1103" multipliedQty="1" qty="1" itemPrice="5.80")"
      R"( itemDiscount="0.00" discountsApplied="10:1.00"/>)"
      R"(<SaleLine lineNumber="2" level="01" itemId="abc" partCode="7" multipliedQty="1" qty="1" itemPrice="0.50")"
      R"( discountsApplied="903:0.20"/>)"
      R"(<SaleLine lineNumber="3" level="0" itemId="9" multipliedQty="1" qty="1" itemPrice="1.20"/>)"
      R"(<SaleLine lineNumber="4" level="0" itemId="8" partCode="8" multipliedQty="1" qty="1" itemPrice="1.10")"
      R"( itemDiscount="0.05"/>)"
      R"(<SaleLine lineNumber="0" level="0" itemId="6" partCode="6" multipliedQty="1" qty="1" itemPrice="1.30"/>)"
      "</Order>"));
  ASSERT_EQ(out.rc, 0);
  // The whole text is compared, so the place of each attribute counts too: replaced ones keep
  // their position and new ones go to the end.
  EXPECT_EQ(out.result,
            kHead + ">"
            // replaced in place, itemPriceAD added after
            R"(<SaleLine lineNumber="1" level="0" itemId="1103" partCode="1103" multipliedQty="1" qty="1")"
            R"( itemPrice="5.80" itemDiscount="1.00" discountsApplied="10:1.00" itemPriceAD="4.80"/>)"
            // level 01 against 1, abc against ABC; no discount left: discountsApplied goes
            R"(<SaleLine lineNumber="2" level="01" itemId="abc" partCode="7" multipliedQty="1" qty="1")"
            R"( itemPrice="0.50" itemDiscount="0.00" itemPriceAD="0.50"/>)"
            // without partCode a line is not merged
            R"(<SaleLine lineNumber="3" level="0" itemId="9" multipliedQty="1" qty="1" itemPrice="1.20"/>)"
            R"(<SaleLine lineNumber="4" level="0" itemId="8" partCode="8" multipliedQty="1" qty="1")"
            R"( itemPrice="1.10" itemDiscount="0.05"/>)"
            R"(<SaleLine lineNumber="0" level="0" itemId="6" partCode="6" multipliedQty="1" qty="1")"
            R"( itemPrice="1.30"/>)"
            "</Order>");
  EXPECT_TRUE(log_.contains("WARN", "The discount of line 4 (level 0, item 8, part 8) has no item discount"));
  EXPECT_EQ(db_.selected[0].random, 1);  // rows are read by index
}

TEST_F(Discount, TotalsAreAddedOnlyWhenTheProcedureGivesARow) {
  struct Case {
    const char* label;
    Rows rows;
    std::string attributes;
  };
  // In "a row" a second row is present and must be ignored. With null columns the discount becomes
  // 0.00 and the total after discount is the order's own 12.40; with no row neither attribute is
  // added.
  const std::vector<Case> cases = {
      {"no row", {}, ""},
      {"a row", {{"1.50", "10.90"}, {"9", "9"}}, R"( discountTotal="1.50" totalAmountAD="10.90")"},
      {"empty columns", {{std::nullopt, std::nullopt}}, R"( discountTotal="0.00" totalAmountAD="12.40")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Assigned anew on each turn, so the rows of one case do not reach the next.
    db_.rows["getDiscountTotals"] = c.rows;
    const Outcome out = run(event(kHead + "/>"));
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.result, kHead + c.attributes + "/>");
  }
}

TEST_F(Discount, ValuesAreQuotedForSqlAndEscapedOnceInTheResult) {
  // The row holds the plain text, as the parser also delivers it from the document; the match
  // works only if the line's itemId is compared unescaped.
  db_.rows["getCalculateDiscounts"] = Rows{{"1", "0", "it's & co", "5", "0.00", std::nullopt, "1.00"}};
  const Outcome out = run(event(kHead + R"(><SaleLine lineNumber="1" level="0" itemId="it&apos;s &amp; co")"
                                        R"( partCode="5" multipliedQty="1" qty="1" itemPrice="1.00"/></Order>)"));
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(db_.scripts.size(), 1u);
  // Index 1 because the delete comes first. In SQL the apostrophe is doubled and the ampersand
  // stays plain; the XML escapes belong to the answer alone.
  EXPECT_THAT(db_.scripts[0][1], HasSubstr("SELECT 1, 0, 'it''s & co', 5, 1, 1, tdsub('1.00'"));
  EXPECT_THAT(out.result, HasSubstr(R"(itemId="it&apos;s &amp; co")"));
  EXPECT_THAT(out.result, Not(HasSubstr("&amp;amp;")));
  // This attribute exists only after a merge, so it proves that the row matched in spite of the
  // apostrophe and the ampersand.
  EXPECT_THAT(out.result, HasSubstr(R"(itemDiscount="0.00")"));
}

// Fails one database step at a time and checks that the status comes back unchanged, that the
// step's own message is logged and that no later procedure is prepared.
TEST_F(Discount, DriverFailuresArePassedOnAndStopTheCalculation) {
  struct Case {
    const char* label;
    int query = 0;
    const char* prepare = nullptr;
    const char* select = nullptr;
    const char* message;
    size_t prepared;  // procedures prepared before the failure ended it
  };
  // A procedure counts as prepared even when its preparation is the step that fails, hence 1 for
  // "prepare lines" and 2 for "prepare totals". A failing script ends the run before the first
  // one.
  const std::vector<Case> cases = {
      {"script", 1, nullptr, nullptr, "Failed to create/populate temporaly table.", 0},
      {"prepare lines", 0, "getCalculateDiscounts", nullptr, "Failed to calculate the discount table (apr_dbd_prepare).",
       1},
      {"select lines", 0, nullptr, "getCalculateDiscounts", "Failed to calculate the discount table (apr_dbd_pvselect).",
       1},
      {"prepare totals", 0, "getDiscountTotals", nullptr, "Failed to calculate the discount total (apr_dbd_prepare).",
       2},
      {"select totals", 0, nullptr, "getDiscountTotals", "Failed to calculate the discount total (apr_dbd_pvselect).",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fake for each case keeps the failure settings and the list of prepared procedures from
    // carrying over.
    FakeDb db;
    use(db);
    db.query_status = c.query ? 20014 : 0;
    if (c.prepare) db.prepare_status[c.prepare] = 20014;
    // Selection fails with 1 and the other steps with 20014, so a status replaced by a fixed code
    // would show up in the check of rc.
    if (c.select) db.select_status[c.select] = 1;
    log_.clear();
    const Outcome out = run(event(kHead + "/>"));
    EXPECT_EQ(out.rc, c.select ? 1 : 20014);
    EXPECT_EQ(out.result, "");
    EXPECT_EQ(db.prepared.size(), c.prepared);
    EXPECT_TRUE(log_.contains("ERROR", c.message)) << log_.text();
    // calcDiscount neither starts nor ends a transaction, whether it fails or not; that stays with
    // its caller.
    EXPECT_EQ(db.transaction_calls, 0);
  }
  // The fakes of the loop are gone by now, so the connection is pointed back at the fixture's own
  // before the test ends.
  use(db_);
}

TEST_F(Discount, AnUnquotableTextSendsNoSql) {
  // With escaping refused, no literal can be built for the line's text. read_line then gives 12,
  // and load_table reports it as a failed script before any query is made.
  db_.escape_fails = true;
  const Outcome out = run(event(kHead + R"(><SaleLine lineNumber="1" level="0" itemId="5" partCode="5")"
                                        R"( multipliedQty="1" qty="1"/></Order>)"));
  EXPECT_EQ(out.rc, 12);
  EXPECT_TRUE(db_.scripts.empty());
  EXPECT_TRUE(log_.contains("ERROR", "Failed to create SQL script for the temporaly table."));
}

}  // namespace
