// Every stored procedure of the sample deployment against its contract: it
// prepares on the persistence component's system connections (every
// parameter named, no procedure missing), and on a seeded order database it
// gives the columns and the row counts that the sale control component and
// the calculators read. Each case runs inside a savepoint that is rolled
// back, so the cases do not see each other. A procedure's work on one order
// does not grow with the other orders the database holds.
#include <sqlite3.h>

#include <functional>
#include <set>
#include <tuple>

#include "deployment_fixture.h"
#include "support/order_copies.h"

namespace deployment_test {
namespace {

// The rule for judging a call's reported count against Contract::count. AtLeast and AtMost often
// come in pairs whose ranges do not touch, so that a refused call can be told from one that did
// its work: paidOrder on a totaled order must report 2 or more, and on an order still in progress
// 1 or less. AtLeast with 0 puts no real demand on the count, which leaves the return code as the
// check.
enum class Cmp { Exact, AtLeast, AtMost };

// One procedure call by name with its named parameters. A case may leave out parameters: mainMenu
// runs once with none and once with menuid. The name is kept as a plain pointer, so it has to
// outlive the table; the string literals used here do.
struct Call {
  const char* proc;
  Params params;
};

// One case of the table: setup, the call under test, and what it must give. The rows are written
// as positional aggregates, so the order of the fields is part of the table's format; a new field
// belongs at the end with a default, or the existing rows shift. A row that needs a later field
// but not an earlier one writes {} in its place, as the tax cases do for cells and before.
struct Contract {
  // Tells apart several cases of the same procedure in the failure trace, where it is printed in
  // brackets after the procedure's name.
  const char* label;
  Call call;
  // A lower bound, not an exact width: a result with further columns on the right still passes.
  // Any value above 0 also demands that at least one row came back.
  int min_cols;  // 0: no row expected to check
  Cmp cmp;
  // Compared with the count the call reports, under the rule in cmp. It is not the number of cells
  // or rows inspected: "total" expects a count of 3 but looks at row 0 alone.
  int count;
  std::vector<std::tuple<int, int, const char*>> cells = {};  // row, column, text ("<null>" for NULL)
  // Calls made inside the case's savepoint, in this order, before the call under test. They bring
  // the seeded order into the state the case needs, such as totalOrder before setTenderedAmount.
  // Only their return codes are checked, not their counts.
  std::vector<Call> before = {};
  // SQL run ahead of the calls in before, for rows that the case places in a table directly. Null
  // means there is none.
  const char* before_sql = nullptr;
  int rows = -1;  // rows delivered, -1: not checked
};

const char* const kFillDiscountItems =
    "DELETE FROM temp.OrderDiscountItem;"
    "INSERT INTO temp.OrderDiscountItem VALUES (1,'0','1001',1001,'902',2,2,'13.00','1.00');"
    "INSERT INTO temp.OrderDiscountItem VALUES (1,'0','1001',1001,NULL,2,2,tdsub('13.00','1.00',4,5),NULL);"
    "INSERT INTO temp.OrderDiscountItem VALUES (3,'0','1101',1101,NULL,1,1,tdsub('1.90','0',4,5),NULL);";
const char* const kFillTaxItems =
    "DELETE FROM temp.OrderTaxItem;"
    "INSERT INTO temp.OrderTaxItem VALUES (0,'0',NULL,NULL,NULL,NULL,'15.20','15.20');"
    "INSERT INTO temp.OrderTaxItem VALUES (1,'0','1001.1001','1001.1001',1001,'1001','13.00','13.00');"
    "INSERT INTO temp.OrderTaxItem VALUES (2,'0','5001.5001','5001.5001',5001,'5001','2.20','2.20');";

// The seeded database (instance 0): order 101 in progress at POS 1 with a
// burger of 2 (line 1), a meal with its default side and drink (line 2)
// and small fries (line 3), a comment and a custom property; order 102
// stored with one line; order 103 paid at POS 6 in cash.
const std::vector<Contract>& contracts() {
  // Built once, on the first call, and never changed after, so an index means the same case in
  // every pass; the work comparison at the end of the file pairs its two runs that way. The
  // expected values hang together through the seed. Order 101 totals 23.80, so a tender of 30.00
  // gives 6.20 change, and lowering it to 10.00 leaves 13.80 due. The seed gives that order three
  // lines, so a line added by a case is number 4. A change to the seed therefore reaches many rows
  // here.
  static const std::vector<Contract> table = {
      // order life
      {"create", {"createOrder", {{"orderid", "201"}, {"stateid", "2"}, {"ordertype", "0"}, {"saletype", "0"}, {"fiscal", "0"}}},
       0, Cmp::AtLeast, 2},
      {"recall stored", {"recallOrder", {{"posid", "7"}, {"orderid", "102"}, {"rmodeid", "4"}, {"rscale", "2"}, {"stateid", "1"}}},
       0, Cmp::Exact, 3},
      {"recall in progress", {"recallOrder", {{"posid", "1"}, {"orderid", "101"}, {"rmodeid", "4"}, {"rscale", "2"}, {"stateid", "1"}}},
       0, Cmp::AtMost, 2},
      {"reset taxes", {"resetOrderTax", {{"orderid", "101"}}}, 0, Cmp::AtLeast, 1},
      {"total", {"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}}, 4, Cmp::Exact, 3,
       {{0, 0, "23.80"}, {0, 1, "0"}, {0, 2, "23.80"}, {0, 3, "0.00"}}},
      {"total totaled", {"totalOrder", {{"orderid", "101"}, {"stateid", "3"}}}, 4, Cmp::Exact, 2, {{0, 0, "23.80"}},
       {{"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}}}},
      {"total paid", {"totalOrder", {{"orderid", "103"}, {"stateid", "5"}}}, 0, Cmp::Exact, 0},
      {"paid", {"paidOrder", {{"orderid", "101"}}}, 0, Cmp::AtLeast, 2, {}, {{"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}}}},
      {"paid in progress", {"paidOrder", {{"orderid", "101"}}}, 0, Cmp::AtMost, 1},
      {"default options", {"applyDefaultOptions", {{"orderid", "101"}, {"linenumber", "4"}, {"level", "0"}}}, 1, Cmp::AtLeast, 1,
       {{0, 0, "2"}}, {{"newOrderLine", {{"orderid", "101"}, {"itemid", "3001"}, {"partcode", "3001"}, {"qty", "1"}, {"fractqty", "0"}}}}},
      {"default options none left", {"applyDefaultOptions", {{"orderid", "101"}, {"linenumber", "2"}, {"level", "1"}}}, 1, Cmp::AtLeast, 1,
       {{0, 0, "0"}}},
      {"current order", {"getCurrentPOSOrder", {{"posid", "1"}, {"inclpaid", "0"}}}, 5, Cmp::Exact, 1,
       {{0, 0, "101"}, {0, 1, "0"}, {0, 2, "1"}, {0, 4, "1"}}},
      {"current order paid", {"getCurrentPOSOrder", {{"posid", "6"}, {"inclpaid", "1"}}}, 5, Cmp::Exact, 1, {{0, 0, "103"}, {0, 2, "5"}}},
      {"current order paid excluded", {"getCurrentPOSOrder", {{"posid", "6"}, {"inclpaid", "0"}}}, 0, Cmp::Exact, 0},
      {"current order voided", {"getCurrentPOSOrder", {{"posid", "1"}, {"inclpaid", "1"}}}, 0, Cmp::Exact, 0, {},
       {{"cancelOrder", {{"orderid", "101"}, {"orderstatus", "VOIDED"}}}}},
      {"current order abandoned", {"getCurrentPOSOrder", {{"posid", "1"}, {"inclpaid", "1"}}}, 0, Cmp::Exact, 0, {},
       {{"cancelOrder", {{"orderid", "101"}, {"orderstatus", "ABANDONED"}}}}},
      {"last modified line", {"setLastModifiedLine", {{"orderid", "101"}, {"linenumber", "1"}}}, 0, Cmp::Exact, 1},
      {"last modified unknown line", {"setLastModifiedLine", {{"orderid", "101"}, {"linenumber", "99"}}}, 0, Cmp::Exact, 0},
      {"order state", {"getOrderState", {{"orderid", "102"}}}, 1, Cmp::Exact, 1, {{0, 0, "2"}}},
      {"cancel", {"cancelOrder", {{"orderid", "101"}, {"orderstatus", "VOIDED"}}}, 0, Cmp::AtLeast, 2},
      {"cancel paid", {"cancelOrder", {{"orderid", "103"}, {"orderstatus", "VOIDED"}}}, 0, Cmp::AtLeast, 2},
      {"cancel twice", {"cancelOrder", {{"orderid", "101"}, {"orderstatus", "ABANDONED"}}}, 0, Cmp::AtMost, 1, {},
       {{"cancelOrder", {{"orderid", "101"}, {"orderstatus", "VOIDED"}}}}},
      {"store", {"storeOrder", {{"orderid", "101"}}}, 0, Cmp::Exact, 2},
      {"store stored", {"storeOrder", {{"orderid", "102"}}}, 0, Cmp::Exact, 0},
      {"reopen", {"reopenOrder", {{"orderid", "101"}}}, 0, Cmp::AtLeast, 2, {}, {{"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}}}},
      {"reopen in progress", {"reopenOrder", {{"orderid", "101"}}}, 0, Cmp::AtMost, 1},
      {"detach", {"resetCurrentPOSOrder", {{"posid", "1"}}}, 0, Cmp::Exact, 1},
      // pictures
      {"picture", {"orderPicture", {{"multiorder", "0"}, {"posid", "1"}}}, 73, Cmp::Exact, 9,
       {{0, 0, "1"}, {0, 1, "101"}, {0, 3, "IN_PROGRESS"}, {0, 15, "23.80"}, {0, 21, "1"}, {0, 32, "EAT_IN"}, {0, 38, "1"},
        {0, 40, "1001"}, {0, 42, "House Burger"}, {0, 45, "2"}, {0, 48, "13.00"}, {1, 55, "OPTION"}, {1, 56, "0"}}},
      {"picture of an order without lines", {"orderPicture", {{"multiorder", "0"}, {"posid", "8"}}}, 73, Cmp::Exact, 1,
       {{0, 1, "301"}, {0, 38, "<null>"}, {0, 72, "<null>"}},
       {{"createOrder", {{"orderid", "301"}, {"stateid", "2"}, {"fiscal", "0"}}},
        {"recallOrder", {{"posid", "8"}, {"orderid", "301"}, {"stateid", "1"}}}}},
      {"list picture", {"orderPicture", {{"multiorder", "1"}, {"PreparedIntegerTable", "102,101"}, {"noinst", "0"}}}, 73,
       Cmp::Exact, 10, {{0, 0, "0"}, {0, 1, "101"}, {9, 1, "102"}, {9, 2, "2"}, {9, 48, "2.20"}}},
      {"state history", {"getOrderStateHistory", {{"orderid", "101"}}}, 4, Cmp::Exact, 2, {{0, 1, "STORED"}, {1, 1, "IN_PROGRESS"}}},
      {"comments", {"orderComments", {{"orderid", "101"}}}, 6, Cmp::Exact, 1, {{0, 1, "1"}, {0, 5, "well done"}}},
      {"taxes", {"orderTax", {{"orderid", "101"}}}, 13, Cmp::Exact, 1, {{0, 0, "1"}, {0, 8, "1.18"}, {0, 12, "1.18"}}, {},
       "INSERT INTO orderdb.OrderTax VALUES (101,1,'0','1001',1001,1,'13.00','13.00','1.18','1.18','A',1,'10.00','1.18');"},
      {"summary", {"orderSummary", {{"orderid", "103"}}}, 38, Cmp::Exact, 1, {{0, 0, "6"}, {0, 1, "103"}, {0, 18, "5.00"}, {0, 19, "2.80"}}},
      {"fiscal line", {"orderFiscalPicture", {{"orderid", "101"}, {"linenumber", "1"}, {"onlypriced", "0"}}}, 15, Cmp::Exact, 2,
       {{0, 0, "1"}, {0, 1, "20240510"}, {0, 7, "House Burger"}, {0, 8, "2"}, {0, 10, "13.00"}, {0, 12, "0"}}},
      {"fiscal line priced", {"orderFiscalPicture", {{"orderid", "101"}, {"linenumber", "1"}, {"onlypriced", "1"}}}, 15, Cmp::Exact, 1},
      {"tender history", {"getOrderTenderHistory", {{"orderid", "103"}}}, 10, Cmp::Exact, 1,
       {{0, 0, "1"}, {0, 2, "Cash"}, {0, 5, "5.00"}, {0, 8, "2.80"}}},
      {"order properties", {"getOrderCustomProperties", {{"orderid", "101"}}}, 3, Cmp::Exact, 1, {{0, 1, "table"}, {0, 2, "12"}}},
      {"item properties", {"getOrderItemCustomProperties", {{"orderid", "101"}, {"linenumber", "1"}}}, 3, Cmp::Exact, 1,
       {{0, 1, "side"}, {0, 2, "left"}},
       {{"setOrderItemCustomProperties", {{"orderid", "101"}, {"key", "side"}, {"value", "left"}, {"linenumber", "1"},
                                          {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}}}},
      {"properties of orders", {"getMultiOrderCustomProperties", {{"PreparedIntegerTable", "101,102"}}}, 3, Cmp::Exact, 1,
       {{0, 0, "101"}}},
      // catalogue
      {"menu", {"mainMenu", {}}, 4, Cmp::Exact, 8, {{0, 0, "House Burger"}, {0, 1, "Burgers"}, {0, 2, "1001"}, {0, 3, "1001"}}},
      {"drinks menu", {"mainMenu", {{"menuid", "2"}}}, 4, Cmp::Exact, 3},
      {"custom parameters", {"getProductsCustomParams", {{"PreparedIntegerTable", "1001,5001"}}}, 5, Cmp::Exact, 3,
       {{0, 0, "1001"}, {0, 2, "calories"}, {0, 3, "640"}, {0, 4, "[\"burger\",\"beef\"]"}}},
      {"one custom parameter", {"getProductsCustomParams", {{"PreparedIntegerTable", "1001,5001"}, {"paramid", "kitchen"}}}, 5,
       Cmp::Exact, 2},
      {"custom parameters by tags", {"getProductsCustomParamsByTags", {{"PreparedStringTable", "juice,side"}}}, 5, Cmp::Exact, 2,
       {{0, 0, "1101"}, {1, 0, "5002"}}},
      {"dimensions", {"getProductsDimensions", {{"PreparedIntegerTable", "1101"}}}, 3, Cmp::Exact, 3,
       {{0, 0, "1101"}, {0, 1, "S"}, {2, 2, "Large"}}},
      {"dimension", {"getDimension", {{"itemid", "1101"}, {"dimchar", "L"}}}, 1, Cmp::Exact, 1, {{0, 0, "1103"}}},
      {"product type", {"getProductType", {{"itemid", "3001"}}}, 1, Cmp::Exact, 1, {{0, 0, "TYPE_COMBO"}}},
      {"extra modifier set", {"getExtraModifierSet", {{"posid", "1"}, {"itemid", "1001"}}}, 3, Cmp::Exact, 1, {{0, 0, "1"}}},
      {"extra modifier set of a line", {"getExtraModifierSet", {{"posid", "1"}, {"linenumber", "2"}}}, 3, Cmp::Exact, 1, {{0, 0, "2"}}},
      {"extra modifier groups", {"getExtraModifierGroups", {{"modifiersetid", "1"}}}, 5, Cmp::Exact, 2, {{0, 1, "ADD"}}},
      {"extra modifier items", {"getExtraModifierItems", {{"modifiergroupid", "20"}, {"itemid", "3001"}}}, 3, Cmp::Exact, 1},
      {"extra modifier combo items", {"getExtraModifierComboItems", {{"modifiergroupid", "20"}, {"itemid", "3001"}}}, 3, Cmp::Exact, 2},
      {"variations", {"getExtraModifierItemVariations", {{"itemid", "2001"}}}, 3, Cmp::Exact, 2, {{0, 1, "2001"}}},
      // sale lines
      {"new line", {"newOrderLine", {{"orderid", "101"}, {"itemid", "5002"}, {"partcode", "5002"}, {"qty", "1"}, {"fractqty", "0"}}},
       2, Cmp::AtLeast, 3, {{0, 0, "4"}, {0, 1, "0"}}},
      {"new line fractional", {"newOrderLine", {{"orderid", "101"}, {"itemid", "1101"}, {"partcode", "1101"}, {"qty", "0.5"}, {"fractqty", "1"}}},
       2, Cmp::AtLeast, 3, {{0, 0, "4"}}},
      {"new line unknown product", {"newOrderLine", {{"orderid", "101"}, {"itemid", "9999"}, {"partcode", "9999"}, {"qty", "1"}, {"fractqty", "0"}}},
       0, Cmp::AtMost, 2},
      {"new line on a paid order", {"newOrderLine", {{"orderid", "103"}, {"itemid", "5001"}, {"partcode", "5001"}, {"qty", "1"}, {"fractqty", "0"}}},
       0, Cmp::AtMost, 2},
      {"new line after total", {"newOrderLine", {{"orderid", "101"}, {"itemid", "5001"}, {"partcode", "5001"}, {"stateid", "3"}, {"qty", "1"}, {"fractqty", "0"}}},
       2, Cmp::AtLeast, 3, {}, {{"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}}}},
      {"line quantity", {"checkLineQty", {{"orderid", "101"}, {"linenumber", "1"}, {"qty", "1"}}}, 3, Cmp::Exact, 1, {{0, 2, "2"}}},
      {"line quantity too big", {"checkLineQty", {{"orderid", "101"}, {"linenumber", "1"}, {"qty", "2"}}}, 0, Cmp::Exact, 0},
      {"split", {"splitOrderLine", {{"orderid", "101"}, {"linenumber", "1"}, {"newqty", "1"}, {"actualqty", "2"}}}, 1, Cmp::AtLeast, 1,
       {{0, 0, "4"}}},
      {"quantity fields", {"getItemQuantityFields", {{"orderid", "101"}, {"linenumber", "1"}}}, 10, Cmp::Exact, 1,
       {{0, 0, "0"}, {0, 1, "1001"}, {0, 2, "1001"}, {0, 3, "2"}, {0, 7, "2"}, {0, 8, "1"}, {0, 9, "0"}}},
      {"quantity fields of a new solution", {"getItemQuantityFields", {{"orderid", "101"}, {"linenumber", "1"}, {"itemid", "1001.1001.8003.6001"}}},
       10, Cmp::Exact, 1, {{0, 0, "2"}, {0, 1, "1001.1001.8003"}, {0, 2, "6001"}, {0, 3, "0"}}},
      {"modify quantity", {"modifyItemQuantityFields", {{"ordqty", "3"}, {"incqty", "1"}, {"decqty", "0"}, {"orderid", "101"},
                                                        {"linenumber", "1"}, {"level", "0"}, {"itemid", "1001"}, {"partcode", "1001"}}},
       0, Cmp::AtLeast, 1},
      {"modify unknown item", {"modifyItemQuantityFields", {{"ordqty", "3"}, {"incqty", "1"}, {"decqty", "0"}, {"orderid", "101"},
                                                            {"linenumber", "9"}, {"level", "0"}, {"itemid", "1001"}, {"partcode", "1001"}}},
       0, Cmp::Exact, 0},
      {"lines quantities", {"getLinesQuantities", {{"orderid", "101"}, {"PreparedIntegerTable", "1,3"}}}, 5, Cmp::Exact, 2,
       {{0, 4, "2"}, {1, 4, "1"}}},
      {"fraction", {"fractionateOrderLine", {{"posid", "1"}, {"linenumber", "1"}, {"fractionqty", "1.5"}}}, 1, Cmp::AtLeast, 1, {{0, 0, "1"}}},
      {"fraction too big", {"fractionateOrderLine", {{"posid", "1"}, {"linenumber", "1"}, {"fractionqty", "2.5"}}}, 1, Cmp::AtLeast, 1,
       {{0, 0, "0"}}},
      {"revert fraction", {"revertFractionatedOrderLine", {{"posid", "1"}, {"linenumber", "1"}}}, 1, Cmp::AtLeast, 1, {{0, 0, "1"}},
       {{"fractionateOrderLine", {{"posid", "1"}, {"linenumber", "1"}, {"fractionqty", "1.5"}}}}},
      // options
      {"options", {"listOptions", {{"orderid", "101"}, {"opened", "0"}, {"closed", "0"}, {"optional", "1"}}}, 17, Cmp::Exact, 3,
       {{0, 1, "1"}, {0, 4, "8003"}, {0, 6, "0"}, {0, 11, "4"}, {1, 3, "3001.3001"}, {1, 4, "8001"}, {1, 6, "1"}, {1, 11, "1"},
        {1, 12, "1101"}}},
      {"open mandatory options", {"listOptions", {{"orderid", "101"}, {"opened", "1"}, {"closed", "0"}, {"optional", "0"}}}, 17,
       Cmp::Exact, 2, {{0, 1, "4"}},
       {{"newOrderLine", {{"orderid", "101"}, {"itemid", "3001"}, {"partcode", "3001"}, {"qty", "1"}, {"fractqty", "0"}}}}},
      {"options a product fills", {"listOptions", {{"orderid", "101"}, {"opened", "1"}, {"closed", "0"}, {"optional", "1"}, {"seloptionid", "6002"}}},
       17, Cmp::Exact, 1, {{0, 4, "8003"}, {0, 16, "1"}}},
      {"options in lines", {"listOptionsInLines", {{"orderid", "101"}, {"opened", "0"}, {"closed", "0"}, {"optional", "1"}, {"PreparedIntegerTable", "2"}}},
       17, Cmp::Exact, 2},
      {"options made", {"listOptionsMade", {{"orderid", "101"}, {"PreparedIntegerTable", "2"}}}, 15, Cmp::Exact, 2,
       {{0, 2, "2"}, {0, 4, "3001.3001.8001"}, {0, 5, "1"}, {0, 7, "1"}, {0, 8, "1"}, {0, 9, "1101"}, {0, 12, "1"}, {0, 13, "8001"},
        {0, 14, "1"}}},
      {"options made of a product", {"listOptionsMade", {{"orderid", "101"}, {"PreparedIntegerTable", "2"}, {"itemid", "5001"}}}, 15,
       Cmp::Exact, 1},
      {"options made of a slot", {"listOptionsMade", {{"orderid", "101"}, {"PreparedIntegerTable", "2"}, {"itemid", "8002.*"}, {"getall", "1"}}},
       15, Cmp::Exact, 1, {{0, 9, "5001"}}},
      {"solution check", {"checkOptionSolution", {{"orderid", "101"}, {"linenumber", "2"}, {"level", "1"}, {"opt_itemid", "3001.3001"},
                                                  {"opt_partcode", "8002"}, {"chk_itemid", "5002"}, {"hashcontext", "0"}}},
       2, Cmp::Exact, 1, {{0, 0, "0"}, {0, 1, "3001.3001.8002.5002"}}},
      {"solution check chosen", {"checkOptionSolution", {{"orderid", "101"}, {"linenumber", "2"}, {"level", "1"}, {"opt_itemid", "3001.3001"},
                                                         {"opt_partcode", "8002"}, {"chk_itemid", "x.5001"}, {"hashcontext", "1"}}},
       2, Cmp::Exact, 1, {{0, 0, "1"}}},
      {"solution check no solution", {"checkOptionSolution", {{"orderid", "101"}, {"linenumber", "2"}, {"level", "1"}, {"opt_itemid", "3001.3001"},
                                                              {"opt_partcode", "8002"}, {"chk_itemid", "1001"}, {"hashcontext", "0"}}},
       0, Cmp::Exact, 0},
      {"solutions", {"listOptionSolutions", {{"orderid", "101"}, {"linenumber", "2"}, {"optitemid", "8002"}}}, 16, Cmp::Exact, 3,
       {{0, 4, "5001"}, {0, 10, "1"}, {1, 4, "5002"}, {1, 10, "0"}}},
      {"solve", {"solveOption", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1"}, {"itemid", "1001.1001.8003.6001"}, {"qty", "1"}, {"mulqty", "2"}}},
       0, Cmp::Exact, 1},
      {"solve with a product that fills nothing", {"solveOption", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1"},
                                                                   {"itemid", "1001.1001.8003.5001"}, {"qty", "1"}, {"mulqty", "2"}}},
       0, Cmp::Exact, 0},
      {"clear option", {"clearOption", {{"orderid", "101"}, {"linenumber", "2"}, {"optionlevel", "1"}, {"optionid", "3001.3001.8002"},
                                        {"prodcode", "5001"}, {"newqty", "0"}, {"decqty", "1"}}},
       0, Cmp::AtLeast, 1},
      // modifiers and sizes
      {"modifiers", {"listModifiers", {{"orderid", "101"}, {"linenumber", "1"}}}, 19, Cmp::Exact, 3,
       {{0, 2, "1"}, {0, 3, "1001.1001"}, {0, 4, "1"}, {0, 5, "2001"}, {0, 6, "1"}, {0, 9, "1"}, {0, 17, "0.50"}, {0, 18, "1"}}},
      {"modifiers of the order", {"listModifiers", {{"orderid", "101"}}}, 19, Cmp::Exact, 6},
      {"modifiers extended", {"listModifiersExtended", {{"orderid", "101"}, {"linenumber", "1"}}}, 19, Cmp::Exact, 4, {{3, 4, "1.001"}},
       {{"applyModifiersExtended", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1.001"}, {"itemid", "1001.1001"},
                                    {"partcode", "2003"}, {"newqty", "1"}}}}},
      {"apply modifier", {"applyModifiers", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1"}, {"itemid", "1001.1001"},
                                             {"partcode", "2003"}, {"newqty", "2"}}},
       0, Cmp::Exact, 1},
      {"apply modifier out of range", {"applyModifiers", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1"}, {"itemid", "1001.1001"},
                                                          {"partcode", "2003"}, {"newqty", "5"}}},
       0, Cmp::Exact, 0},
      {"apply modifier extended", {"applyModifiersExtended", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1.001"},
                                                              {"itemid", "1001.1001"}, {"partcode", "2001"}, {"newqty", "2"}}},
       0, Cmp::Exact, 1},
      {"sizes", {"getSizableItems", {{"orderid", "101"}, {"linenumber", "3"}}}, 12, Cmp::Exact, 3,
       {{0, 3, "0"}, {0, 4, "1101"}, {0, 6, "1101"}, {0, 8, "S"}, {0, 10, "1"}, {0, 11, "1"}, {2, 6, "1103"}, {2, 10, "0"}}},
      {"sizes of a meal's side", {"getSizableItems", {{"orderid", "101"}, {"linenumber", "2"}}}, 12, Cmp::Exact, 3,
       {{0, 3, "2"}, {0, 4, "3001.3001.8001"}}},
      {"substitute", {"substituteOrderLine", {{"orderid", "101"}, {"linenumber", "3"}, {"new_itemid", "1103"}, {"new_partcode", "1103"}}},
       0, Cmp::AtLeast, 1},
      {"substitute unknown line", {"substituteOrderLine", {{"orderid", "101"}, {"linenumber", "9"}, {"new_itemid", "1103"}, {"new_partcode", "1103"}}},
       0, Cmp::Exact, 0},
      {"saved modifier", {"updateSavedModifier", {{"orderid", "101"}, {"linenumber", "1"}, {"newcode", "1103"}, {"oldcode", "1101"}}},
       0, Cmp::AtLeast, 0},
      {"restore modifiers", {"restoreModifiers", {{"orderid", "101"}}}, 0, Cmp::AtLeast, 2, {},
       {{"applyModifiers", {{"orderid", "101"}, {"linenumber", "1"}, {"level", "1"}, {"itemid", "1001.1001"}, {"partcode", "2003"}, {"newqty", "1"}}},
        {"substituteOrderLine", {{"orderid", "101"}, {"linenumber", "1"}, {"new_itemid", "1001"}, {"new_partcode", "1001"}}}}},
      // lists and merges
      {"orders ascending", {"listOrdersAscending", {{"limit", "-1"}}}, 22, Cmp::Exact, 3, {{0, 0, "101"}, {0, 2, "IN_PROGRESS"}, {0, 21, "EAT_IN"}}},
      {"paid orders", {"listOrdersAscending", {{"state", "5"}, {"limit", "-1"}}}, 22, Cmp::Exact, 1, {{0, 0, "103"}, {0, 18, "2.20"}}},
      {"orders with a property", {"listOrdersAscending", {{"inclkey", "table"}, {"keyvalue", "12"}, {"limit", "-1"}}}, 22, Cmp::Exact, 1},
      {"orders descending", {"listOrdersDescending", {{"limit", "1"}}}, 22, Cmp::Exact, 1, {{0, 0, "103"}}},
      {"clear merge cache", {"clearMergedOrdersCache", {}}, 0, Cmp::AtLeast, 0},
      {"cache merged orders", {"cacheMergedOrders", {{"PreparedIntegerTable", "102"}}}, 0, Cmp::Exact, 2},
      {"merge", {"mergeOrders", {{"PreparedIntegerTable", "102"}, {"mergeIntoOID", "101"}}}, 1, Cmp::AtLeast, 1, {{0, 0, "102"}},
       {{"cacheMergedOrders", {{"PreparedIntegerTable", "102"}}}}},
      {"merge nothing", {"mergeOrders", {{"PreparedIntegerTable", "102"}, {"mergeIntoOID", "101"}}}, 1, Cmp::AtLeast, 1, {{0, 0, ""}}},
      // tenders
      {"tender", {"setTenderedAmount", {{"orderid", "101"}, {"tenderid", "1"}, {"amount", "30.00"}}}, 11, Cmp::AtLeast, 1,
       {{0, 1, "30.00"}, {0, 2, "0.00"}, {0, 3, "1"}, {0, 4, "6.20"}, {0, 6, "1"}, {0, 8, "23.80"}},
       {{"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}}}},
      {"tender before total", {"setTenderedAmount", {{"orderid", "101"}, {"tenderid", "1"}, {"amount", "30.00"}}}, 0, Cmp::Exact, 0},
      {"tender update", {"updTenderedAmount", {{"orderid", "101"}, {"tenderid", "2"}, {"amount", "10.00"}, {"tipamount", "1.00"},
                                               {"ordertenderid", "1"}}},
       11, Cmp::AtLeast, 1, {{0, 1, "10.00"}, {0, 2, "13.80"}, {0, 3, "0"}, {0, 5, "1.00"}, {0, 9, "1"}},
       {{"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}},
        {"setTenderedAmount", {{"orderid", "101"}, {"tenderid", "1"}, {"amount", "30.00"}}}}},
      {"order tip", {"updateOrderTip", {{"orderid", "103"}}}, 0, Cmp::Exact, 1},
      {"distribute tips", {"distributeTipBetweenTenders", {{"orderid", "103"}}}, 0, Cmp::AtLeast, 1},
      {"clear tenders", {"clearTenders", {{"orderid", "101"}}}, 0, Cmp::AtLeast, 2, {},
       {{"totalOrder", {{"orderid", "101"}, {"stateid", "1"}}},
        {"setTenderedAmount", {{"orderid", "101"}, {"tenderid", "1"}, {"amount", "5.00"}}}}},
      {"reset tenders", {"resetOrderTender", {{"orderid", "103"}, {"PreparedStringTable", "json:[{\"tenderId\":2,\"amount\":\"2.20\",\"tip\":\"0.30\"}]"}}},
       11, Cmp::AtLeast, 1, {{0, 1, "2.20"}, {0, 3, "1"}, {0, 4, "0.00"}, {0, 5, "0.30"}}},
      {"reset tenders of an order in progress", {"resetOrderTender", {{"orderid", "101"}, {"PreparedStringTable", "json:[{\"tenderId\":2,\"amount\":\"2.20\"}]"}}},
       0, Cmp::Exact, 0},
      // discounts and taxes
      {"applicable discounts", {"getApplicableOrderDiscounts", {{"orderid", "101"}}}, 4, Cmp::Exact, 3, {{0, 0, "901"}, {0, 1, "Staff meal"}}},
      {"discounts", {"getOrderDiscounts", {{"orderid", "101"}}}, 8, Cmp::Exact, 1, {{0, 0, "1"}, {0, 4, "902"}, {0, 5, "1.00"}},
       {{"applyOrderItemDiscount", {{"orderid", "101"}, {"discountid", "902"}, {"discountamt", "1"}, {"linenumber", "1"},
                                    {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}}}},
      {"order discount", {"applyOrderDiscount", {{"orderid", "101"}, {"discountid", "902"}, {"discountamt", "1.00"}}}, 0, Cmp::AtLeast, 2},
      {"unknown discount", {"applyOrderDiscount", {{"orderid", "101"}, {"discountid", "999"}, {"discountamt", "1.00"}}}, 0, Cmp::Exact, 0},
      {"item discount", {"applyOrderItemDiscount", {{"orderid", "101"}, {"discountid", "902"}, {"discountamt", "1.00"}, {"linenumber", "1"},
                                                    {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}},
       0, Cmp::AtLeast, 2},
      {"discount by item", {"applyOrderDiscountByItem", {{"orderid", "101"}, {"discountid", "902"}, {"discountamt", "0.50"}}}, 0,
       Cmp::AtLeast, 2},
      {"clear discounts", {"clearOrderDiscounts", {{"orderid", "101"}, {"PreparedIntegerTable", "902"}}}, 0, Cmp::AtLeast, 2, {},
       {{"applyOrderItemDiscount", {{"orderid", "101"}, {"discountid", "902"}, {"discountamt", "1.00"}, {"linenumber", "1"},
                                    {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}}}},
      {"calculate discounts", {"getCalculateDiscounts", {{"period", "2024-05-10"}}}, 7, Cmp::Exact, 2,
       {{0, 0, "1"}, {0, 4, "1.00"}, {0, 5, "902:1.00"}, {0, 6, "12.00"}, {1, 4, "0.00"}, {1, 5, "<null>"}, {1, 6, "1.90"}}, {}, kFillDiscountItems},
      {"discount totals", {"getDiscountTotals", {{"totalamt", "14.90"}, {"posid", "1"}, {"otherdiscounts", "0.40"}}}, 2, Cmp::Exact, 1,
       {{0, 0, "1.40"}, {0, 1, "13.50"}}, {}, kFillDiscountItems},
      {"taxes calculated", {"getOrderTaxes", {{"period", "2024-05-10"}}}, 15, Cmp::Exact, 4,
       {{0, 0, "1"}, {0, 1, "A"}, {0, 2, "1"}, {0, 4, "1"}, {0, 5, "0"}, {0, 7, "1001"}, {0, 8, "1001"}, {0, 9, "13.00"},
        {0, 10, "1.18"}, {0, 12, "1.18"}, {0, 13, "10.00"}, {0, 14, "1.18"}, {1, 0, "2"}, {1, 12, "0.37"},
        {2, 4, "0"}, {2, 5, "0"}, {2, 8, "<null>"}, {2, 12, "1.18"}, {3, 12, "0.37"}},
       {}, kFillTaxItems},
      // 1.52 off the order: 1.30 off the food's 13.00 and 0.22 off the drink's 2.20.
      {"taxes with an order discount", {"getOrderTaxes", {{"period", "2024-05-10"}, {"discOnTotal", "1.52"}}}, 15,
       Cmp::Exact, 4,
       {{0, 9, "13.00"}, {0, 10, "1.18"}, {0, 11, "11.70"}, {0, 12, "1.06"}, {0, 14, "1.06"}, {1, 9, "2.20"},
        {1, 10, "0.37"}, {1, 11, "1.98"}, {1, 12, "0.33"}, {2, 11, "11.70"}, {2, 12, "1.06"}, {3, 11, "1.98"},
        {3, 12, "0.33"}},
       {}, kFillTaxItems},
      {"taxes exempted", {"getOrderTaxes", {{"period", "2024-05-10"}, {"exemptcode", "EXPORT"}}}, 0, Cmp::Exact, 0, {}, {}, kFillTaxItems},
      // properties, comments, prices, void history
      {"properties", {"updateOrderProperties", {{"orderid", "101"}, {"saletype", "TAKE_OUT"}, {"pricelistid1", "2"}}}, 0, Cmp::Exact, 1},
      {"properties of an unknown order", {"updateOrderProperties", {{"orderid", "999"}, {"saletype", "TAKE_OUT"}}}, 0, Cmp::Exact, 0},
      {"price keys", {"updateOrderPriceKeys", {{"orderid", "101"}}}, 0, Cmp::AtLeast, 1},
      {"add comment", {"addComment", {{"orderid", "101"}, {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}, {"comment", "no salt"},
                                      {"PreparedIntegerTable", "1,3"}}},
       0, Cmp::Exact, 1},
      {"delete comment", {"deleteComment", {{"orderid", "101"}, {"commentid", "1"}}}, 0, Cmp::Exact, 1},
      {"update comment", {"updateComment", {{"orderid", "101"}, {"commentid", "1"}, {"comment", "medium"}}}, 0, Cmp::Exact, 1},
      {"update unknown comment", {"updateComment", {{"orderid", "101"}, {"commentid", "9"}, {"comment", "medium"}}}, 0, Cmp::Exact, 0},
      {"price overwrite", {"priceOverwrite", {{"orderid", "101"}, {"unitprice", "5.00"}, {"linenumber", "1"}}}, 0, Cmp::Exact, 1},
      {"price overwrite of the last line", {"priceOverwrite", {{"orderid", "101"}, {"unitprice", "5.00"}}}, 0, Cmp::Exact, 1},
      {"price overwrite of an item", {"priceOverwriteItem", {{"orderid", "101"}, {"unitprice", "0.50"}, {"linenumber", "2"},
                                                             {"itemid", "3001.3001.8002"}, {"level", "2"}, {"partcode", "5001"}}},
       0, Cmp::Exact, 1},
      {"void history of a POS", {"getVoidHistoryByPOS", {{"posid", "1"}}}, 8, Cmp::Exact, 1,
       {{0, 0, "101"}, {0, 1, "1"}, {0, 6, "1"}, {0, 7, "6.50"}},
       {{"modifyItemQuantityFields", {{"ordqty", "1"}, {"incqty", "0"}, {"decqty", "1"}, {"orderid", "101"}, {"linenumber", "1"},
                                      {"level", "0"}, {"itemid", "1001"}, {"partcode", "1001"}}}}},
      {"void history of an order", {"getVoidHistoryByOrderId", {{"orderid", "101"}, {"rscale", "1"}, {"rmode", "4"}}}, 8, Cmp::Exact, 1,
       {{0, 7, "6.5"}},
       {{"modifyItemQuantityFields", {{"ordqty", "1"}, {"incqty", "0"}, {"decqty", "1"}, {"orderid", "101"}, {"linenumber", "1"},
                                      {"level", "0"}, {"itemid", "1001"}, {"partcode", "1001"}}}}},
      {"set property", {"setOrderCustomProperty", {{"orderid", "101"}, {"key", "table"}, {"value", "14"}}}, 0, Cmp::Exact, 1},
      {"set property of an unknown order", {"setOrderCustomProperty", {{"orderid", "999"}, {"key", "table"}, {"value", "14"}}}, 0, Cmp::Exact, 0},
      {"remove property", {"removeOrderCustomProperty", {{"orderid", "101"}, {"key", "table"}}}, 0, Cmp::Exact, 1},
      {"set item property", {"setOrderItemCustomProperties", {{"orderid", "101"}, {"key", "k"}, {"value", "v"}, {"linenumber", "1"},
                                                              {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}},
       0, Cmp::Exact, 1},
      {"remove item property", {"removeOrderItemCustomProperties", {{"orderid", "101"}, {"key", "k"}, {"linenumber", "1"},
                                                                    {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}},
       0, Cmp::Exact, 1, {},
       {{"setOrderItemCustomProperties", {{"orderid", "101"}, {"key", "k"}, {"value", "v"}, {"linenumber", "1"},
                                          {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}}}}},
  };
  // Returned by reference to the static object, so callers can keep references to single cases for
  // as long as the program runs.
  return table;
}

// Puts the sample deployment and its three seeded orders in place for the tests below. GoogleTest
// builds a new fixture object for each test and runs SetUp on it, so neither test relies on what
// the other did.
class Contracts : public DeploymentTest {
 protected:
  // The steps depend on each other: the base class first, then the installation, then the start,
  // and only then the connections. An ASSERT that fails here leaves SetUp at once, and GoogleTest
  // does not run the test body after a fatal failure in SetUp.
  void SetUp() override {
    DeploymentTest::SetUp();
    install_plain();
    ASSERT_EQ(start_larder(), 0);
    // Checked before conns() is indexed, so that a start which did not open the expected
    // connections ends in a plain failure and not in a read past the end.
    ASSERT_EQ(conns().size(), 2u);
    db_ = conns()[0];
    // Runs outside any savepoint. The tests open theirs later, so rolling back a case returns to
    // the seeded orders and not to an empty database.
    seed();
  }

  // Runs one seeding step that has to succeed. A failed ASSERT returns from this function alone,
  // so seed() carries on with its remaining calls and may report follow-up errors; the first one
  // reported is the one to look at. The failure is still fatal for the test, whose body is then
  // not run.
  void must(const std::string& proc, const Params& params, int at_least = 0) {
    Result r = call(db_, proc, params);
    ASSERT_EQ(r.rc, 0) << proc << ": " << sqlDBGetError(db_, r.rc);
    // Catches a procedure that returns success without having done its work. The bounds passed by
    // seed() are mostly those of the matching contract cases, such as 3 for a recall and 2 for
    // storing or paying an order.
    ASSERT_GE(r.count, at_least) << proc;
  }

  // Takes each order through the procedures under test and not through direct inserts, so the rows
  // look as the procedures leave them. The order of the calls is part of the data: line numbers
  // follow from the sequence of newOrderLine calls, and the state history from createOrder
  // followed by recallOrder. The contract table names these lines, ids and amounts.
  void seed() {
    // The order starts in state 2. The business period given here comes back in the fiscal
    // picture, whose case expects 20240510 in column 1.
    must("createOrder", {{"orderid", "101"}, {"stateid", "2"}, {"ordertype", "0"}, {"saletype", "0"}, {"origid", "POS0001"},
                         {"busper", "20240510"}, {"plist1", "1"}, {"fiscal", "0"}}, 1);
    // Moves the order from state 2 to state 1 and makes it the current order of POS 1. The "state
    // history" case reads this back as STORED and then IN_PROGRESS, and cases that pass a posid
    // and no order id, such as orderPicture for POS 1, find order 101 through it.
    must("recallOrder", {{"posid", "1"}, {"orderid", "101"}, {"rmodeid", "4"}, {"rscale", "2"}, {"stateid", "1"}}, 3);
    must("newOrderLine", {{"orderid", "101"}, {"itemid", "1001"}, {"partcode", "1001"}, {"qty", "2"}, {"fractqty", "0"}}, 3);
    must("newOrderLine", {{"orderid", "101"}, {"itemid", "3001"}, {"partcode", "3001"}, {"qty", "1"}, {"fractqty", "0"}}, 3);
    must("applyDefaultOptions", {{"orderid", "101"}, {"linenumber", "2"}, {"level", "0"}}, 1);
    must("newOrderLine", {{"orderid", "101"}, {"itemid", "1101"}, {"partcode", "1101"}, {"qty", "1"}, {"fractqty", "0"}}, 3);
    // The first comment of the order, so the cases that change or delete a comment address it as
    // commentid 1, and 9 serves as an unknown id.
    must("addComment", {{"orderid", "101"}, {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"}, {"comment", "well done"},
                        {"PreparedIntegerTable", "1"}}, 1);
    // The only custom property in the seed. Filtering the orders by table = 12 must therefore find
    // exactly one order, and asking for the properties of 101 and 102 together must give one row.
    must("setOrderCustomProperty", {{"orderid", "101"}, {"key", "table"}, {"value", "12"}}, 1);
    must("createOrder", {{"orderid", "102"}, {"stateid", "2"}, {"fiscal", "0"}, {"busper", "20240509"}}, 1);
    // An order needs a POS while lines are added; 102 uses POS 5 and 103 uses POS 6, which leaves
    // order 101 as the current order of POS 1.
    must("recallOrder", {{"posid", "5"}, {"orderid", "102"}, {"stateid", "1"}}, 3);
    must("newOrderLine", {{"orderid", "102"}, {"itemid", "5001"}, {"partcode", "5001"}, {"qty", "1"}, {"fractqty", "0"}}, 3);
    // Puts order 102 back into state 2 with its line in place. Cases rely on it being stored: it
    // can be recalled on POS 7 or merged into 101, and storing it again must count 0.
    must("storeOrder", {{"orderid", "102"}}, 2);
    must("createOrder", {{"orderid", "103"}, {"stateid", "2"}, {"fiscal", "0"}, {"busper", "20240510"}}, 1);
    must("recallOrder", {{"posid", "6"}, {"orderid", "103"}, {"stateid", "1"}}, 3);
    must("newOrderLine", {{"orderid", "103"}, {"itemid", "5001"}, {"partcode", "5001"}, {"qty", "1"}, {"fractqty", "0"}}, 3);
    // Must come before the tender: the case "tender before total" shows that setTenderedAmount
    // counts 0 on an order that was not totaled.
    must("totalOrder", {{"orderid", "103"}, {"stateid", "1"}}, 3);
    // Pays 5.00 for an order of 2.20. The change of 2.80 is what the summary and the tender
    // history cases expect.
    must("setTenderedAmount", {{"orderid", "103"}, {"tenderid", "1"}, {"amount", "5.00"}}, 1);
    // Comes last because a paid order takes no more lines, as the case "new line on a paid order"
    // checks. It leaves order 103 in state 5, the state the cases on paid orders filter by.
    must("paidOrder", {{"orderid", "103"}}, 2);
  }

  // The first of the two system connections, set in SetUp and not closed here. Seeding, setup, the
  // calls under test and the savepoints must share it: in SQLite both the temp tables and an open
  // savepoint belong to a single connection.
  SqlDBConn* db_ = nullptr;
};

// Guards the table itself against gaps. Adding a procedure to the deployment without a case, or
// leaving a case behind for a procedure that was removed or renamed, makes this test fail.
TEST_F(Contracts, EveryProcedureIsPreparedAndHasItsContract) {
  std::set<std::string> loaded;
  // Walks the linked list of loaded procedures. The link holds a generic pointer that is cast back
  // to the procedure type, so the cast is right only while next points to the start of an
  // SqlDBProcedure.
  for (SqlDBProcedure* p = procs_; p; p = reinterpret_cast<SqlDBProcedure*>(p->link.next)) loaded.insert(p->name);
  std::set<std::string> covered;
  for (const Contract& c : contracts()) covered.insert(c.call.proc);
  // Compares in both directions: a procedure without a case and a case without a procedure both
  // show up in the printed difference. Several cases of one procedure count once, as the names go
  // into a set.
  EXPECT_EQ(loaded, covered);
  // A name defined twice collapses in the set, so the set becomes smaller than the number of
  // procedures: three definitions with two names give 2 against 3.
  EXPECT_EQ(procedure_count(), static_cast<int>(loaded.size())) << "a procedure is defined twice";
  // Every statement of every procedure is prepared on each connection.
  for (SqlDBConn* c : conns()) {
    int n = 0;
    for (SqlDBStatement* s = c->procedures; s; s = reinterpret_cast<SqlDBStatement*>(s->link.next)) ++n;
    // A lower bound, because a procedure may consist of several statements and each has its own
    // entry in the list. Fewer entries than procedures means that some procedure was not prepared
    // on this connection.
    EXPECT_GE(n, procedure_count());
  }
}

// Runs the whole table on one seeded database. Inside a case, failures are recorded without
// leaving the loop, so one broken procedure does not hide the results of the others; only a
// savepoint that cannot be opened or undone ends the test, since later cases would then start from
// the wrong data.
TEST_F(Contracts, ColumnsAndRowCounts) {
  for (const Contract& c : contracts()) {
    // Adds the procedure and label to each failure reported until the end of this pass of the
    // loop, as the checks below do not say which case they belong to.
    SCOPED_TRACE(std::string(c.call.proc) + " (" + c.label + ")");
    ASSERT_EQ(script(db_, "SAVEPOINT contract;"), 0);
    // Cleared when setup fails. The case then skips its call but still reaches the rollback at the
    // end; an ASSERT in its place would leave the test with the savepoint open and the remaining
    // cases not run.
    bool ready = true;
    if (c.before_sql && script(db_, c.before_sql) != 0) {
      ADD_FAILURE() << "setup SQL failed: " << sqlDBGetError(db_, 1);
      ready = false;
    }
    // Goes on after a failed setup call, so all setup errors of a case are reported together. The
    // case counts as not ready as soon as one of them failed.
    for (const Call& b : c.before) {
      Result r = call(db_, b.proc, b.params);
      if (r.rc != 0) {
        ADD_FAILURE() << "setup " << b.proc << " failed (" << r.rc << "): " << sqlDBGetError(db_, r.rc);
        ready = false;
      }
    }
    if (ready) {
      // The count and the cells are checked even when the return code is not 0, so a failing
      // procedure can report more than one error here.
      Result r = call(db_, c.call.proc, c.call.params);
      EXPECT_EQ(r.rc, 0) << sqlDBGetError(db_, r.rc);
      switch (c.cmp) {
        case Cmp::Exact: EXPECT_EQ(r.count, c.count); break;
        case Cmp::AtLeast: EXPECT_GE(r.count, c.count); break;
        case Cmp::AtMost: EXPECT_LE(r.count, c.count); break;
      }
      if (c.min_cols > 0) {
        EXPECT_FALSE(r.rows.empty()) << "no row";
        // The columns are checked only when there is a row, so that an empty result gives one
        // clear failure, "no row", and not a second one about its width.
        if (!r.rows.empty()) {
          EXPECT_GE(r.ncols, c.min_cols);
        }
      }
      // Looks only at the cells the case lists, with row and column counted from 0. The comparison
      // is on text, so the scale of an amount matters: a discount passed as 1 has to come back as
      // 1.00.
      for (const auto& [row, col, text] : c.cells) EXPECT_EQ(r.cell(row, col), text) << "row " << row << " column " << col;
    }
    // ROLLBACK TO undoes the case's changes but leaves the savepoint open; RELEASE then removes
    // it. Without the RELEASE each case would nest one level deeper in a transaction that never
    // ends.
    ASSERT_EQ(script(db_, "ROLLBACK TO contract; RELEASE contract;"), 0);
  }
}

// The orders of a busy store's week beside the seeded ones: 1,000 orders
// (ids 10001 to 11000), order 10000 + i a copy of order 101, 102 or 103
// (i % 3) with everything that belongs to it. The first ten copies of the
// order in progress are the current orders of POS 100 to 109 (their items
// in the current items table), its other copies are stored; every tenth
// order after them is voided on a POS of its own.
std::string other_orders() {
  // The sequence of the statements matters. All copies in progress are first stored without a POS,
  // and ten get state 1 and a POS back at the end; the other way round they would be stored again.
  // Voiding starts above 10030 to keep clear of those ten, and has to precede the insert that
  // selects by state 4. Example: order 10003 goes to POS 99 + 3 / 3 = 100, and POS 100 points back
  // to 10000 + 3 x 1 = 10003. The ids lie beyond those the cases use, such as 201, 301 and 999.
  return quenzo_test::copied_orders_sql({101, 102, 103}, 10000, 1000) +
         "UPDATE orderdb.Orders SET StateId = 2, POSId = NULL WHERE OrderId > 10000 AND StateId = 1;"
         "UPDATE orderdb.Orders SET StateId = 4, VoidedAt = CreatedAt WHERE OrderId > 10030 AND OrderId % 10 = 0;"
         "INSERT INTO orderdb.OrderVoidHistory (OrderId, LineNumber, ItemId, Level, PartCode, POSId, DecQty, UnitPrice,"
         " Timestamp) SELECT OrderId, 1, '1001', '0', 1001, 200 + OrderId % 7, 1, '6.50', '2024-05-10T12:00:00.000'"
         " FROM orderdb.Orders WHERE StateId = 4 AND OrderId > 10030;"
         "UPDATE orderdb.Orders SET StateId = 1, POSId = 99 + (OrderId - 10000) / 3 WHERE OrderId BETWEEN 10001 AND 10030"
         " AND OrderId % 3 = 1;"
         "UPDATE orderdb.POS SET CurrentOrder = 10000 + 3 * (POSId - 99) WHERE POSId BETWEEN 100 AND 109;";
}

// Progress callback for SQLite; steps points to the caller's counter. It has to return 0, because
// any other value makes SQLite interrupt the running statement.
int count_step(void* steps) {
  ++*static_cast<long*>(steps);
  return 0;
}

// Reuses the seeded orders and the contract table to measure effort where Contracts checks
// results. Running the same cases before and after the database is filled makes the first run the
// yardstick for the second.
class OrdersOnline : public Contracts {
 protected:
  // The measure of one case in one run. The defaults stand for a case that failed, so a result is
  // filled in only after a successful call.
  struct Work {
    long steps = -1;  // -1: the case could not be run
    int count = 0;
  };

  // Every contract case once, each inside a savepoint rolled back: the
  // steps of SQLite's virtual machine its call took and its row count.
  std::vector<Work> run_cases() {
    // Gets one entry per case in table order, failed cases included, so that index i means the
    // same case in both runs and in the table.
    std::vector<Work> out;
    for (const Contract& c : contracts()) {
      Work work;
      // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
      // cannot be used in a function that returns one.
      EXPECT_EQ(script(db_, "SAVEPOINT online;"), 0);
      // A case without setup SQL is ready at once. From the first setup step that fails the &&
      // skips the remaining ones, and nothing is reported here: the steps stay at -1, which the
      // test then turns into a failure.
      bool ready = !c.before_sql || script(db_, c.before_sql) == 0;
      for (const Call& b : c.before) ready = ready && call(db_, b.proc, b.params).rc == 0;
      if (ready) {
        long steps = 0;
        // Installed after the setup, so that only the call under test is counted. The interval of
        // 1 asks for a callback at every instruction of the virtual machine; a larger one would
        // hide small differences.
        sqlite3_progress_handler(db_->sqlite, 1, count_step, &steps);
        const Result r = call(db_, c.call.proc, c.call.params);
        // Must be removed before the block ends: the handler holds the address of the local
        // counter, and the rollback below would otherwise write through a pointer to a variable
        // that is gone.
        sqlite3_progress_handler(db_->sqlite, 0, nullptr, nullptr);
        if (r.rc == 0) work = Work{steps, r.count};
      }
      EXPECT_EQ(script(db_, "ROLLBACK TO online; RELEASE online;"), 0);
      out.push_back(work);
    }
    return out;
  }
};

// Compares steps of the virtual machine and not time, so the result does not depend on how fast or
// busy the computer is. Both runs use the same connection and seed, and since every case is rolled
// back, the first run leaves nothing behind that could alter the second.
TEST_F(OrdersOnline, AProcedureOfOneOrderDoesNoMoreWorkWithAThousandOtherOrders) {
  // The POS of the other orders' current orders exist from the start, so
  // that only the orders differ between the two runs.
  ASSERT_EQ(script(db_, "INSERT INTO orderdb.POS (POSId) VALUES (100), (101), (102), (103), (104), (105), (106), (107),"
                        " (108), (109);"),
            0)
      << sqlDBGetError(db_, 1);
  // Has to run before the other orders are added; this is the baseline.
  const std::vector<Work> alone = run_cases();
  // Run outside a savepoint, so the added orders stay in place while the cases of the second run
  // are rolled back one by one.
  ASSERT_EQ(script(db_, other_orders()), 0) << sqlDBGetError(db_, 1);
  // Makes sure there is something to compare with. If the copies had not arrived, both runs would
  // see the same data and the comparison would pass without proving anything.
  ASSERT_EQ(column(db_, "SELECT COUNT(*) FROM orderdb.Orders WHERE OrderId > 10000"), std::vector<std::string>{"1000"});
  // The current items live in a table of their own, so it needs foreign rows too: the ten copies
  // that are current orders on POS 100 to 109.
  ASSERT_EQ(column(db_, "SELECT COUNT(DISTINCT OrderId) FROM orderdb.CurrentOrderItem WHERE OrderId > 10000"),
            std::vector<std::string>{"10"});
  const std::vector<Work> online = run_cases();

  // A procedure that read the other orders would take at least a step per
  // order; reading only its own order's rows, it takes a few more steps at
  // most where an index range now ends on another order's row. The order
  // lists read every order by design.
  const long slack = 50;
  // Left out of the comparison by procedure name, so all their cases are skipped. Their counts
  // grow with the database as well: listing all orders gives 3 on the seed and more once the
  // copies exist.
  const std::set<std::string> lists = {"listOrdersAscending", "listOrdersDescending"};
  for (size_t i = 0; i < contracts().size(); ++i) {
    const Contract& c = contracts()[i];
    if (lists.count(c.call.proc)) continue;
    SCOPED_TRACE(std::string(c.call.proc) + " (" + c.label + ")");
    // Fatal, because -1 is no measure. The check on the second run matters most: a failed case
    // with -1 steps would pass the upper bound below as if it had been very quick.
    ASSERT_GE(alone[i].steps, 0) << "the case failed on the seeded database";
    ASSERT_GE(online[i].steps, 0) << "the case failed with the other orders online";
    // Fewer steps mean little if the answer changed, so the count must be the same in both runs; a
    // procedure that picked up rows of another order would be likely to show here.
    EXPECT_EQ(online[i].count, alone[i].count);
    // An upper bound only, so a run with fewer steps passes. With a slack of 50, a case that took
    // 400 steps alone may take up to 449; one step more for each of the 1,000 orders would bring
    // it to 1,400, far beyond the limit.
    EXPECT_LT(online[i].steps, alone[i].steps + slack)
        << "steps alone " << alone[i].steps << ", with 1,000 other orders " << online[i].steps;
  }
}

}  // namespace
}  // namespace deployment_test
