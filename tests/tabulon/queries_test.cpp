// The order queries on the sample deployment, in process (stowlocal) and
// over the test persistence service (stowage, whose requests show the
// procedure arguments): the current order with its defaults, the instance
// search, the option queries' arguments, custom properties in their three
// forms, the modifier statements and the rule that values enter the
// statements tabulon writes as numbers or escaped literals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "queries.h"
#include "sqlcall.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

using tabulon::ProcArgs;

// Tests pick their session through embedded(), which runs the procedures in this process on defs_
// and procs_, or remote(), which sends them over the bus to persistence_, where a test can script
// replies and read back arguments. Both start what they need on first use and then reuse it, so
// one test may hold both kinds. The helpers must(), sql() and seed_order() take the session as a
// parameter and work through whichever one they are given.
class TabulonQueries : public TabulonTest {
 protected:
  void SetUp() override {
    TabulonTest::SetUp();
    // APR's database layer has to be initialised before a driver is used. A fatal failure here
    // makes gtest skip the test body, though TearDown still runs.
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
  }
  void TearDown() override {
    // Only remote() sets bus_, so it is null in tests that stay in process. The context is
    // finalised before the base fixture takes down its own parts.
    if (bus_) MB_EasyFinalize(bus_);
    TabulonTest::TearDown();
  }

  // A record in process over the larder bundle's databases (instance 0).
  TabulonDbSession* embedded() {
    // A set defs_ means the larder is already running, so a second call gets a new session over
    // the same databases. The checks here are EXPECT because gtest's ASSERT macros need a function
    // returning void.
    if (!defs_) {
      EXPECT_EQ(start_larder(), 0);
    }
    TabulonDbSession* session = nullptr;
    EXPECT_EQ(initPersistenceLayer(pool_, nullptr, &session, defs_, procs_, nullptr), 0) << log_.text();
    return session;
  }
  // A record over the test persistence service (instances 1 and 2).
  TabulonDbSession* remote() {
    if (!persistence_) start_persistence();
    int status = 0;
    if (!bus_) bus_ = MB_EasyInitialize("TABULON", &status, __FILE__, __LINE__);
    TabulonDbSession* session = nullptr;
    EXPECT_EQ(initPersistenceLayer(pool_, bus_, &session, nullptr, nullptr, nullptr), 0) << log_.text();
    return session;
  }
  // The map hands the arguments over sorted by name, not in the order the caller wrote them. A
  // failed ASSERT returns from this helper only; the calling test continues with the failure
  // recorded.
  void must(TabulonDbSession* s, const char* procedure, const std::map<std::string, std::string>& args) {
    ProcArgs list;
    for (const auto& [name, value] : args) list.add(name, value);
    int changed = 0;
    ASSERT_EQ(tabulon::call_execute(pool_, s, procedure, list, &changed), 0) << procedure << ": " << s->last_error;
  }
  void sql(TabulonDbSession* s, const std::string& statement) {
    ASSERT_EQ(tabulon::run_statements(s, tabulon::statement_list({statement})), 0) << statement << ": " << s->last_error;
  }
  // Order 101 in progress at POS 1 with a burger line.
  void seed_order(TabulonDbSession* s) {
    must(s, "createOrder", {{"orderid", "101"}, {"stateid", "2"}, {"ordertype", "0"}, {"saletype", "0"}, {"fiscal", "0"},
                            {"busper", "20240510"}, {"plist1", "1"}});
    must(s, "recallOrder", {{"posid", "1"}, {"orderid", "101"}, {"rmodeid", "4"}, {"rscale", "2"}, {"stateid", "1"}});
    must(s, "newOrderLine", {{"orderid", "101"}, {"itemid", "1001"}, {"partcode", "1001"}, {"qty", "1"},
                             {"fractqty", "0"}});
  }
  MB_EasyContext* bus_ = nullptr;
};

TEST_F(TabulonQueries, TheCurrentOrderOfAPos) {
  TabulonDbSession* s = embedded();
  seed_order(s);
  // The odd starting values show whether an output was written: POS 2 has no current order, so the
  // call returns 17 and order and state must keep theirs.
  const char* order = "untouched";
  int fiscal = -5, state = -5, column3 = -5, recalc = -5;
  EXPECT_EQ(ordermgr_basicquery_getPOSOrderId(pool_, s, "2", 0, &order, &fiscal, &state, &column3, &recalc), 17);
  EXPECT_STREQ(order, "untouched");
  EXPECT_EQ(state, -5);
  EXPECT_EQ(ordermgr_basicquery_getPOSOrderId(pool_, s, "1", 0, &order, &fiscal, &state, &column3, &recalc), 0);
  EXPECT_STREQ(order, "101");
  EXPECT_EQ(fiscal, 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(column3, 1);  // the last modified line
  EXPECT_EQ(recalc, 1);
  // Each output pointer is optional; passing null for all five still succeeds.
  EXPECT_EQ(ordermgr_basicquery_getPOSOrderId(pool_, s, "1", 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  int changed = -1;
  EXPECT_EQ(ordermgr_basic_setLastModifiedLine(pool_, s, "101", "7", &changed), 0);
  EXPECT_EQ(changed, 0);
}

TEST_F(TabulonQueries, EmptyColumnsOfTheCurrentOrderTakeTheirDefaults) {
  TabulonDbSession* s = remote();
  // Returning nullopt leaves a request to the service's own handling, so only getCurrentPOSOrder
  // gets the canned row. Its columns are read by position: order 42, fiscal 1, state 3, then two
  // empty ones.
  persistence_->script([](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
    if (r.token != TK_PERSIST_PROCEXEC || r.payload.find("getCurrentPOSOrder") == std::string::npos) return std::nullopt;
    return quenzo_test::Reply{
        TK_PERSIST_PROCEXEC, FM_XML,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response rc=\"0\" nRows=\"1\">\n  <Header>\n"
        "    <ColProp nm=\"a\" tp=\"1\"/>\n    <ColProp nm=\"b\" tp=\"1\"/>\n    <ColProp nm=\"c\" tp=\"1\"/>\n"
        "    <ColProp nm=\"d\" tp=\"3\"/>\n    <ColProp nm=\"e\" tp=\"3\"/>\n  </Header>\n  <R>\n    <C>42</C>\n"
        "    <C>1</C>\n    <C>3</C>\n    <C></C>\n    <C></C>\n  </R>\n</Response>"};
  });
  // The starting zeros differ from the expected defaults, -1 for column3 and 1 for recalc, so an
  // output left unwritten for an empty column would fail the test.
  const char* order = nullptr;
  int fiscal = 0, state = 0, column3 = 0, recalc = 0;
  ASSERT_EQ(ordermgr_basicquery_getPOSOrderId(pool_, s, "1", 1, &order, &fiscal, &state, &column3, &recalc), 0);
  EXPECT_STREQ(order, "42");
  EXPECT_EQ(fiscal, 1);
  EXPECT_EQ(state, 3);
  EXPECT_EQ(column3, -1);
  EXPECT_EQ(recalc, 1);
  EXPECT_EQ(arguments("getCurrentPOSOrder"), (std::map<std::string, std::string>{{"inclpaid", "1"}, {"posid", "1"}}));
}

TEST_F(TabulonQueries, TheArgumentsOfTheOptionAndModifierQueries) {
  TabulonDbSession* s = remote();
  apr_dbd_results_t* rows = nullptr;
  struct Case {
    const char* label;
    std::function<int()> call;
    const char* procedure;
    std::map<std::string, std::string> args;
  };
  // Some pairs show how a parameter changes the request: item "12.*" adds getall=1 while the plain
  // code 1101 does not, and naming an option, a solution and lines switches from listOptions to
  // listOptionsInLines. A null item sends no argument at all.
  const std::vector<Case> cases = {
      {"options made of every solution of a slot",
       [&] { return ordermgr_basicquery_listOptionsMade(pool_, s, "101", "1,2", "12.*", &rows); }, "listOptionsMade",
       {{"orderid", "101"}, {"PreparedIntegerTable", "1,2"}, {"itemid", "12.*"}, {"getall", "1"}}},
      {"options made of one product",
       [&] { return ordermgr_basicquery_listOptionsMade(pool_, s, "101", "1", "1101", &rows); }, "listOptionsMade",
       {{"orderid", "101"}, {"PreparedIntegerTable", "1"}, {"itemid", "1101"}}},
      {"open options", [&] { return ordermgr_basicquery_listOptions(pool_, s, "101", 1, 0, 0, nullptr, nullptr, nullptr, &rows); },
       "listOptions", {{"orderid", "101"}, {"opened", "1"}, {"closed", "0"}, {"optional", "0"}}},
      {"options of given lines",
       [&] { return ordermgr_basicquery_listOptions(pool_, s, "101", 0, 1, 1, "8001", "1101", "3", &rows); },
       "listOptionsInLines",
       {{"orderid", "101"}, {"opened", "0"}, {"closed", "1"}, {"optional", "1"}, {"optionid", "8001"},
        {"seloptionid", "1101"}, {"PreparedIntegerTable", "3"}}},
      {"a size", [&] { return ordermgr_basicquery_getDimension(pool_, s, "1102", 'L', &rows); }, "getDimension",
       {{"itemid", "1102"}, {"dimchar", "L"}}},
      {"variations of every item",
       [&] { return ordermgr_basicquery_getExtraModifierItemVariations(pool_, s, nullptr, &rows); },
       "getExtraModifierItemVariations", {}},
      {"tenders", [&] { return ordermgr_basicquery_tenderHistory(pool_, s, "101", &rows); }, "getOrderTenderHistory",
       {{"orderid", "101"}}},
  };
  // Whole maps are compared, so an unexpected extra argument fails as well as a missing one.
  // listOptionsMade occurs twice with different arguments, which is why each case is checked right
  // after its own call. The null test on last_error is needed because streaming a null char
  // pointer is undefined.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.label << ": " << (s->last_error ? s->last_error : "");
    EXPECT_EQ(arguments(c.procedure), c.args) << c.label;
  }
  int quantity = 7;
  const char* solution = "untouched";
  // No order was seeded, so there is no row: the call reports APR_EOF, sets the quantity to -1 and
  // leaves the solution pointer alone.
  EXPECT_EQ(ordermgr_basicquery_checkOptionSolution(pool_, s, "101", "1", "1", "3001", "8001", "3001.1101", &quantity,
                                                    &solution),
            APR_EOF);
  EXPECT_EQ(quantity, -1);
  EXPECT_STREQ(solution, "untouched");
  EXPECT_EQ(arguments("checkOptionSolution")["hashcontext"], "1");
}

TEST_F(TabulonQueries, TheInstanceSearch) {
  TabulonDbSession* s = remote();
  for (SqlDBConn* c : conns()) sqlDBConnClose(c);
  conn_list_ = nullptr;
  sql(s, "INSERT INTO orderdb.Orders (OrderId, StateId, BusinessPeriod) VALUES (201, 2, 20240510), "
         "(202, 6, 20240510)");
  // instance goes in and found comes out of the same variable: 0 asks for a search of all
  // instances, another number for that one only. A failed search leaves the input as it was, 0 or
  // 5 here. A null warning means the log is not checked.
  struct Case {
    const char* label;
    const char* order;
    const char* state;
    int instance;
    int rc;
    int found;
    const char* warning;
  };
  // Order 202 is stored with state 6, so it is found only when the caller passes "6". The last
  // case would match stored rows if its text were pasted into a condition unescaped; it has to end
  // as not found.
  const std::vector<Case> cases = {
      {"stored order", "201", nullptr, 0, 0, 1, nullptr},
      {"only as RECALLED", "202", nullptr, 0, 22, 0, "Unable to find the order id [202] in any of the instances"},
      {"RECALLED asked for", "202", "6", 0, 0, 1, nullptr},
      {"in the given instance", "201", nullptr, 2, 0, 2, nullptr},
      {"an instance not served", "201", nullptr, 5, 22, 5,
       "Unable to find the order id [201] in the instance provided [5]"},
      {"unknown order", "999", nullptr, 0, 22, 0, "Unable to find the order id [999] in any of the instances"},
      {"not a number", "2' OR '1'='1", nullptr, 0, 22, 0, "in any of the instances"},
  };
  for (const Case& c : cases) {
    // Several cases expect the same warning text, so the log is emptied first to keep an earlier
    // case's line from satisfying a later one.
    log_.clear();
    int instance = c.instance;
    EXPECT_EQ(ordermgr_basicquery_searchOrderInInstances(pool_, s, c.order, c.state, &instance), c.rc) << c.label;
    EXPECT_EQ(instance, c.found) << c.label;
    if (c.warning) {
      EXPECT_TRUE(log_.contains("WARN", c.warning)) << c.label;
    }
  }
  // In process there are no instances to search.
  TabulonDbSession* local = embedded();
  int instance = 0;
  EXPECT_EQ(ordermgr_basicquery_searchOrderInInstances(pool_, local, "201", nullptr, &instance), 22);
}

TEST_F(TabulonQueries, CustomPropertiesInTheirThreeForms) {
  TabulonDbSession* s = embedded();
  seed_order(s);
  must(s, "setOrderCustomProperty", {{"orderid", "101"}, {"key", "table"}, {"value", "12"}});
  must(s, "setOrderCustomProperty", {{"orderid", "101"}, {"key", "guests"}, {"value", "3"}});
  must(s, "setOrderItemCustomProperties", {{"orderid", "101"}, {"key", "note"}, {"value", "rare"},
                                           {"linenumber", "1"}, {"itemid", "1001"}, {"level", "0"},
                                           {"partcode", "1001"}});
  apr_hash_t* properties = nullptr;
  ASSERT_EQ(ordermgr_basicquery_getCustomProperties(pool_, s, "101", nullptr, nullptr, nullptr, &properties, nullptr), 0);
  EXPECT_EQ(apr_hash_count(properties), 2u);
  EXPECT_STREQ(static_cast<const char*>(apr_hash_get(properties, "table", APR_HASH_KEY_STRING)), "12");
  ASSERT_EQ(ordermgr_basicquery_getCustomProperties(pool_, s, "101", nullptr, "1", nullptr, &properties, nullptr), 0);
  EXPECT_STREQ(static_cast<const char*>(apr_hash_get(properties, "note", APR_HASH_KEY_STRING)), "rare");
  // Several orders: only the tables still empty are asked for.
  apr_hash_t* orders = apr_hash_make(pool_);
  // An empty table marks an order to be loaded. Order 555 already holds an entry, so it is skipped
  // and must still have exactly one afterwards.
  apr_hash_set(orders, "101", APR_HASH_KEY_STRING, apr_hash_make(pool_));
  apr_hash_t* known = apr_hash_make(pool_);
  apr_hash_set(known, "kept", APR_HASH_KEY_STRING, "yes");
  apr_hash_set(orders, "555", APR_HASH_KEY_STRING, known);
  apr_dbd_results_t* rows = nullptr;
  // The order ids come from the keys of the hash, hence the null order. The "guests" filter leaves
  // out "table", so order 101 receives one entry.
  ASSERT_EQ(ordermgr_basicquery_getCustomProperties(pool_, s, nullptr, "guests", nullptr, orders, nullptr, &rows), 0);
  auto* of101 = static_cast<apr_hash_t*>(apr_hash_get(orders, "101", APR_HASH_KEY_STRING));
  EXPECT_EQ(apr_hash_count(of101), 1u);
  EXPECT_STREQ(static_cast<const char*>(apr_hash_get(of101, "guests", APR_HASH_KEY_STRING)), "3");
  EXPECT_EQ(apr_hash_count(known), 1u);
  // A failure clears the table asked for.
  TabulonDbSession* r = remote();
  persistence_->fail_next(TK_PERSIST_PROCEXEC, 1, "no such table: \"OrderCustomProperties\"");
  // A fresh non-null table is passed in, so the null found afterwards must come from the failed
  // call.
  properties = apr_hash_make(pool_);
  EXPECT_EQ(ordermgr_basicquery_getCustomProperties(pool_, r, "101", nullptr, nullptr, nullptr, &properties, nullptr), 1);
  EXPECT_EQ(properties, nullptr);
  EXPECT_NE(std::string(r->last_error).find("OrderCustomProperties"), std::string::npos);
}

TEST_F(TabulonQueries, ModifierStatementsAndTheLiteralRule) {
  TabulonDbSession* s = embedded();
  seed_order(s);
  const char* document =
      "<Modifiers><Modifier itemId=\"1001.1001\" level=\"1\" partCode=\"2003\" newQty=\"2\"/>"
      "<Modifier itemId=\"1001.1001\" level=\"1\" partCode=\"2001\"/>"
      "<Modifier itemId=\"1001.1001\" level=\"1\" partCode=\"2002\" newQty=\"0\"/></Modifiers>";
  apr_xml_parser* parser = apr_xml_parser_create(pool_);
  apr_xml_doc* doc = nullptr;
  ASSERT_EQ(apr_xml_parser_feed(parser, document, std::strlen(document)), APR_SUCCESS);
  ASSERT_EQ(apr_xml_parser_done(parser, &doc), APR_SUCCESS);
  std::vector<std::string> statements;
  ASSERT_EQ(ordermgr_basic_applyModifiers(pool_, s, statements, doc->root->first_child, "101", "1", nullptr), 0);
  // Two elements carry newQty and each yields two statements. A newQty of "0" counts as given;
  // only a missing attribute skips the element.
  ASSERT_EQ(statements.size(), 4u);  // the element without newQty adds none
  EXPECT_NE(statements[0].find("OIM.Level || ''"), std::string::npos) << statements[0];
  // The order, line and part code are written as bare numbers, the item id and level as quoted
  // literals.
  EXPECT_EQ(statements[1],
            "DELETE FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND LineNumber = 1 AND ItemId = '1001.1001' AND "
            "Level = '1' AND PartCode = 2003 AND OrderedQty < 0");
  ASSERT_EQ(tabulon::run_statements(s, tabulon::statement_list(statements)), 0) << s->last_error;
  // The fields read part, ordered, last ordered, increase and decrease: 2002 went from 1 to 0
  // (decrease 1), 2003 from 0 to 2 (increase 2). The row at 0 survives because the DELETE takes
  // only negative quantities, and 2001 has no row since it produced no statement.
  EXPECT_EQ(column_of(s, "SELECT PartCode || ':' || OrderedQty || ':' || LastOrderedQty || ':' || IncQty || ':' || DecQty "
                         "FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND Level = '1' AND PartCode BETWEEN 2001 AND "
                         "2003 ORDER BY PartCode"),
            (std::vector<std::string>{"2002:0:1:0:1", "2003:2:0:2:0"}));

  std::vector<std::string> later;
  // With "2.5" as the last argument the level suffix becomes '.005', where null gave an empty one.
  // These statements are inspected but not run.
  ASSERT_EQ(ordermgr_basic_applyModifiers(pool_, s, later, doc->root->first_child, "101", "1", "2.5"), 0);
  EXPECT_NE(later[0].find("OIM.Level || '.005'"), std::string::npos) << later[0];
  std::vector<std::string> refused;
  // An order id that is not a number is refused with 22 before any statement is added, so the
  // caller's list stays empty.
  EXPECT_EQ(ordermgr_basic_applyModifiers(pool_, s, refused, doc->root->first_child, "101; DROP TABLE x", "1", nullptr),
            22);
  EXPECT_TRUE(refused.empty());

  // A value holding a quote is written as a literal and stored verbatim.
  const char* value = tabulon::sql_literal(pool_, s, "O'Brien's \"table\"");
  // The literal is inserted without quotes around it because sql_literal supplies them itself.
  sql(s, std::string("INSERT INTO orderdb.OrderCustomProperties (OrderId, Key, Value) VALUES (101, 'who', ") + value + ")");
  EXPECT_EQ(column_of(s, "SELECT Value FROM orderdb.OrderCustomProperties WHERE Key = 'who'"),
            std::vector<std::string>{"O'Brien's \"table\""});
}

}  // namespace
}  // namespace tabulon_test
