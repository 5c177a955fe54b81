// The whole order token table: every token refuses a request that lacks
// any of its required parameters (code 4) and the tokens without a row
// answer code 1; each row maps each kind of result to the reply code its
// token documents; and in sync mode 0 every token that always ends the
// request transaction ends it on a parse failure too.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "order_operations.h"
#include "order_table.h"
#include "recording_sender.h"
#include "switchyard/tokens.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

// The NUL is appended as a separate character because a std::string built from a literal stops at
// the first NUL, while the reply data compared with this constant includes its terminator.
const std::string kMissing = std::string("<TabulonRSP rc=\"4\" msg=\"Invalid number of parameters\"/>") + '\0';

// Each pair brings its own leading space, so callers write "<Request" without one and an empty map
// still gives a well-formed "<Request/>". Values go in unescaped, so they must not hold quotes or
// markup characters.
std::string attributes(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, value] : values) out += " " + name + "=\"" + value + "\"";
  return out;
}

// What each order token requires, written down apart from the component's
// table: the names a request must give, whether it needs posId or orderId,
// and whether a line number needs itemId, level and partCode with it.
struct Required {
  int32_t token;
  std::vector<const char*> names;
  // A row that sets this must leave posId and orderId out of names: lacking() sends the names
  // alone as the request without either id, and listing one of them there would make that request
  // valid on this point.
  bool pos_or_order;
  // Adds three requests, each giving a line number but leaving out one of itemId, level and
  // partCode.
  bool line_needs_item;
};
// The table is built on the first call and lives until the program ends, so the reference can be
// kept. A token added to the component's table needs a row here as well, or the size comparison in
// the test fails.
const std::vector<Required>& required_parameters() {
  static const std::vector<Required> table = {
    {TK_SLCTRL_OMGR_DOSALE, {"posId", "itemId", "priceList"}, false, false},
    {TK_SLCTRL_OMGR_ORDERPICT, {}, true, false},
    {TK_SLCTRL_OMGR_VOIDLINE, {"posId", "saleLines"}, false, false},
    {TK_SLCTRL_OMGR_VOIDORDER, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_LISTOPTIONS, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_ORDERTOTAL, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_CLEAROPTION, {"posId", "saleLines"}, false, false},
    {TK_SLCTRL_OMGR_SPLITORDER, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_SPLITORDERLINE, {"posId", "saleLine", "newQty"}, false, false},
    {TK_SLCTRL_OMGR_DOOPTION, {"posId", "itemId", "qty"}, false, false},
    {TK_SLCTRL_OMGR_STOREORDER, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_RECALLORDER, {"posId", "orderId"}, false, false},
    {TK_SLCTRL_OMGR_LISTORDERS, {}, false, false},
    {TK_SLCTRL_OMGR_CHANGEQTY, {"posId", "saleLine", "newQty"}, false, false},
    {TK_SLCTRL_OMGR_ORDERREOPEN, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_DOTENDER, {"posId", "tenderId"}, false, false},
    {TK_SLCTRL_OMGR_CLEARTENDERS, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_LISTMODIFIERS, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_CHANGEMODIFIER, {"posId", "lineNumber", "itemId", "level", "partCode", "newQty"}, false, false},
    {TK_SLCTRL_OMGR_CHANGEDIMENSION, {"posId", "lineNumber", "operation"}, false, false},
    {TK_SLCTRL_OMGR_RESETCURRORDER, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_SETLSTSALELINE, {"posId", "lineNumber"}, false, false},
    {TK_SLCTRL_OMGR_UPDPROPERTIES, {}, true, false},
    {TK_SLCTRL_OMGR_CREATEORDER, {"posId", "priceList"}, false, false},
    {TK_SLCTRL_OMGR_CHANGEMODIFIERS, {"posId", "xmlModifiers"}, false, false},
    {TK_SLCTRL_OMGR_VOIDHISTORY, {}, true, false},
    {TK_SLCTRL_OMGR_PRICEOVERWRITE, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_LISTOPTSOLUTIONS, {"posId", "lineNumber", "itemId"}, false, false},
    {TK_SLCTRL_OMGR_SETCUSTOMPROPERTY, {"key", "value"}, true, true},
    {TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, {"posId", "orderId"}, false, false},
    {TK_SLCTRL_OMGR_LIST_DISCOUNTS, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_APPLY_DISCOUNT, {"posId", "discountId", "discountAmount"}, false, false},
    {TK_SLCTRL_OMGR_CLEAR_DISCOUNT, {"posId"}, false, true},
    {TK_SLCTRL_OMGR_MERGE_ORDERS, {"posId", "orderIds"}, false, false},
    {TK_SLCTRL_OMGR_EXTRAMODIFIERS, {"posId"}, false, false},
    {TK_SLCTRL_OMGR_DOMULTIOPTIONS, {"posId", "itemId", "qty", "saleLines", "partCodes"}, false, false},
    {TK_SLCTRL_OMGR_ADDCOMMENT, {"posId", "lineNumbers", "itemId", "level", "partCode", "comment"}, false, false},
    {TK_SLCTRL_OMGR_DELCOMMENT, {"posId", "commentId"}, false, false},
    {TK_SLCTRL_OMGR_UPDCOMMENT, {"posId", "commentId", "comment"}, false, false},
    {TK_SLCTRL_OMGR_SETCUSTOMPROPERTIES, {"xmlProperties"}, true, true},
    {TK_SLCTRL_OMGR_FRACTIONATELINE, {"posId", "lineNumber", "fractionQty"}, false, false},
    {TK_SLCTRL_OMGR_REVERTLINEFRACTION, {"posId", "lineNumber"}, false, false},
    {TK_SLCTRL_OMGR_RESETORDERTENDER, {"posId", "orderId", "orderTenders"}, false, false},
  };
  return table;
}

// The requests that lack a required parameter: each required name left
// out in turn, both ids of a "posId or orderId" token, and each of the
// names a line number needs.
std::vector<std::map<std::string, std::string>> lacking(const Required& r) {
  // The value "1" is a filler: these requests are expected to be refused for a name that is
  // absent, before a value matters.
  std::map<std::string, std::string> full;
  for (const char* name : r.names) full[name] = "1";
  std::vector<std::map<std::string, std::string>> out;
  // One request per name, each lacking just that name. The DOSALE row, with three names, gives
  // three requests; the LISTORDERS row, which requires nothing, gives none.
  for (const char* name : r.names) {
    auto missing = full;
    missing.erase(name);
    out.push_back(missing);
  }
  if (r.pos_or_order) out.push_back(full);  // neither posId nor orderId
  if (r.line_needs_item) {
    for (const char* name : {"itemId", "level", "partCode"}) {
      // Starts from the complete set and adds posId, so the erased name is the sole reason for a
      // refusal. The erase has to follow the assignments, which would otherwise put the name back.
      // SETCUSTOMPROPERTY thus gives six requests in total: two for its names, one without ids and
      // three here.
      auto line = full;
      line["posId"] = "1";
      line["lineNumber"] = "1";
      line["itemId"] = "1001";
      line["level"] = "0";
      line["partCode"] = "1001";
      line.erase(name);
      out.push_back(line);
    }
  }
  return out;
}

using TabulonOrderTable = TabulonTest;

// Sends each incomplete request to the running component and checks the refusal, then compares the
// persistence counters with their starting values to show that the refusals came before any
// database work.
TEST_F(TabulonOrderTable, EveryTokenRefusesARequestLackingARequiredParameter) {
  start_persistence();
  configure({sale_controller({})});
  ASSERT_TRUE(start_component([](TabulonContext* c) { c->send_notification = recording_sender; })) << why_not_started();
  // Both counts are taken after the component has started, so whatever start-up itself runs stays
  // out of the comparison at the end.
  const size_t procedures = procedure_calls().size();
  const size_t statements = script_statements().size();
  // The same tokens as the component's table.
  ASSERT_EQ(required_parameters().size(), order_token_table().size());
  // Equal sizes alone would let one token stand in for another; looking up each token as well
  // closes that gap, provided no token is listed twice here.
  for (const Required& r : required_parameters())
    EXPECT_NE(find_order_token(nullptr, r.token), nullptr) << MB_GetTokenName(r.token);
  size_t checked = 0;
  for (const Required& r : required_parameters()) {
    for (const auto& values : lacking(r)) {
      const Answer a = ask("ORDERMGR", r.token, "<Request" + attributes(values) + "/>");
      EXPECT_EQ(a.token, TK_SYS_NAK) << MB_GetTokenName(r.token) << attributes(values);
      EXPECT_EQ(a.data, kMissing) << MB_GetTokenName(r.token) << attributes(values);
      ++checked;
    }
    // By position: no values at all.
    if (!r.names.empty() || r.pos_or_order) {
      // The explicit length keeps the embedded NULs: "4" and its NUL are 2 bytes, the text is 28
      // and its NUL 1, which makes 31. Without it the expected string would end after the "4".
      EXPECT_EQ(ask("ORDERMGR", r.token, "", FM_PARAM).data, std::string("4\0Invalid number of parameters\0", 31))
          << MB_GetTokenName(r.token);
    }
  }
  // A floor that keeps the loop from passing without having sent anything. The present rows yield
  // 99 requests, so it leaves plenty of room for rows to change.
  EXPECT_GE(checked, 43u);
  // These six values have no row. Both ids are given, so the answer has to be code 1 for the
  // unknown token and not code 4 for a missing parameter.
  for (int32_t token = 0x00a0002a; token <= 0x00a0002f; ++token) {
    const Answer a = ask("ORDERMGR", token, "<Request posId=\"1\" orderId=\"1\"/>");
    EXPECT_EQ(a.token, TK_SYS_NAK) << std::hex << token;
    EXPECT_EQ(a.data, std::string("<TabulonRSP rc=\"1\" msg=\"Unknown request\"/>") + '\0') << std::hex << token;
  }
  // Nothing reached an operation: no transaction, no procedure.
  EXPECT_EQ(procedure_calls().size(), procedures);
  EXPECT_EQ(script_statements().size(), statements);
  EXPECT_TRUE(sender_log().published.empty());
}

// The reply codes of the results 17, 20022, 22, 70015, a veto with status
// 5 and a driver code 5, token by token.
struct Codes {
  // The constants below are filled by position, so this order must stay the same as in the comment
  // above; swapping two fields would silently change the meaning of each set.
  int on17, on20022, on22, on70015, veto, other;
};
// Code 21 is the fallback for a result the row does not name. This set names three: 17 gives 6,
// 20022 gives 7 and a veto gives 5.
constexpr Codes kM1{6, 7, 21, 21, 5, 21};
// Like kM1, except that 17 falls back to 21.
constexpr Codes kM2{21, 7, 21, 21, 5, 21};
constexpr Codes kM3{21, 21, 21, 21, 5, 21};
// Without a veto mapping: 100005 is treated like any unnamed result and gives 21.
constexpr Codes kM4{6, 7, 21, 21, 21, 21};
constexpr Codes kM5{6, 21, 9, 21, 21, 21};
// kM4 with 22 mapped to 9 in addition.
constexpr Codes kM6{6, 7, 9, 21, 21, 21};

// Calls map_result directly on the rows of the component's table, so neither a component nor the
// persistence service is started. Rows that fit none of the shared sets spell out their own codes.
TEST_F(TabulonOrderTable, EachRowMapsEachResultToItsReplyCode) {
  const std::map<int32_t, Codes> expected = {
      {TK_SLCTRL_OMGR_DOSALE, kM2},
      {TK_SLCTRL_OMGR_ORDERPICT, kM3},
      {TK_SLCTRL_OMGR_VOIDLINE, kM1},
      {TK_SLCTRL_OMGR_VOIDORDER, kM1},
      {TK_SLCTRL_OMGR_LISTOPTIONS, kM3},
      {TK_SLCTRL_OMGR_ORDERTOTAL, kM1},
      {TK_SLCTRL_OMGR_CLEAROPTION, kM3},
      {TK_SLCTRL_OMGR_SPLITORDER, kM3},
      {TK_SLCTRL_OMGR_SPLITORDERLINE, kM2},
      {TK_SLCTRL_OMGR_DOOPTION, kM2},
      {TK_SLCTRL_OMGR_STOREORDER, kM1},
      {TK_SLCTRL_OMGR_RECALLORDER, kM1},
      {TK_SLCTRL_OMGR_LISTORDERS, kM3},
      {TK_SLCTRL_OMGR_CHANGEQTY, kM1},
      {TK_SLCTRL_OMGR_ORDERREOPEN, kM1},
      {TK_SLCTRL_OMGR_DOTENDER, kM1},
      {TK_SLCTRL_OMGR_CLEARTENDERS, kM1},
      {TK_SLCTRL_OMGR_LISTMODIFIERS, kM1},
      {TK_SLCTRL_OMGR_CHANGEMODIFIER, Codes{6, 7, 0, 21, 5, 21}},
      {TK_SLCTRL_OMGR_CHANGEDIMENSION, Codes{6, 7, 9, 21, 5, 21}},
      {TK_SLCTRL_OMGR_RESETCURRORDER, Codes{21, 21, 21, 21, 21, 21}},
      {TK_SLCTRL_OMGR_SETLSTSALELINE, kM4},
      {TK_SLCTRL_OMGR_UPDPROPERTIES, kM4},
      {TK_SLCTRL_OMGR_CREATEORDER, kM3},
      {TK_SLCTRL_OMGR_CHANGEMODIFIERS, Codes{6, 7, 7, 21, 5, 21}},
      {TK_SLCTRL_OMGR_VOIDHISTORY, Codes{6, 21, 21, 21, 21, 21}},
      {TK_SLCTRL_OMGR_PRICEOVERWRITE, kM4},
      {TK_SLCTRL_OMGR_LISTOPTSOLUTIONS, kM3},
      {TK_SLCTRL_OMGR_SETCUSTOMPROPERTY, kM6},
      {TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, kM5},
      {TK_SLCTRL_OMGR_LIST_DISCOUNTS, kM5},
      {TK_SLCTRL_OMGR_APPLY_DISCOUNT, kM5},
      {TK_SLCTRL_OMGR_CLEAR_DISCOUNT, kM6},
      {TK_SLCTRL_OMGR_MERGE_ORDERS, kM6},
      {TK_SLCTRL_OMGR_EXTRAMODIFIERS, kM1},
      {TK_SLCTRL_OMGR_DOMULTIOPTIONS, kM2},
      {TK_SLCTRL_OMGR_ADDCOMMENT, kM4},
      {TK_SLCTRL_OMGR_DELCOMMENT, kM4},
      {TK_SLCTRL_OMGR_UPDCOMMENT, kM4},
      {TK_SLCTRL_OMGR_SETCUSTOMPROPERTIES, kM6},
      {TK_SLCTRL_OMGR_FRACTIONATELINE, kM6},
      {TK_SLCTRL_OMGR_REVERTLINEFRACTION, kM6},
      {TK_SLCTRL_OMGR_RESETORDERTENDER, Codes{6, 11, 10, 7, 5, 21}},
  };
  // Together with the lookup of each row below, this rules out both a row without an expectation
  // and an expectation without a row.
  ASSERT_EQ(expected.size(), order_token_table().size());
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, pool_), APR_SUCCESS);
  // Stands in for the text a vetoing listener leaves in the pool, where the mapping is expected to
  // find it. It stays set for all six results, so the checks also show that a plain driver code 5
  // is not taken for a veto.
  apr_pool_userdata_set("Drawer open", "EvtErrMsg", nullptr, pool);
  for (const TabulonOrderToken& row : order_token_table()) {
    const auto it = expected.find(row.token);
    ASSERT_NE(it, expected.end()) << std::hex << row.token;
    const Codes& codes = it->second;
    const std::array<std::pair<int, int>, 6> cases = {{{17, codes.on17},
                                                       {20022, codes.on20022},
                                                       {22, codes.on22},
                                                       {70015, codes.on70015},
                                                       {100005, codes.veto},
                                                       {5, codes.other}}};
    for (const auto& [result, code] : cases) {
      // A fresh request for each result, so that no reply field set by the previous case can
      // satisfy a check.
      OrderRequest request;
      request.pool = pool;
      request.row = &row;
      // Copied from the row so that the null check below proves something: map_result has to clear
      // it, even where the result maps to code 0.
      request.event_type = row.event_type;
      map_result(request, result);
      EXPECT_EQ(request.reply.code, code) << MB_GetTokenName(row.token) << " result " << result;
      // Both conditions are needed: rows without a veto mapping answer 100005 with 21, and the
      // flag must then stay false.
      EXPECT_EQ(request.reply.listener_message, result == 100005 && code == 5) << MB_GetTokenName(row.token);
      if (code == 5 && result == 100005) {
        EXPECT_STREQ(request.reply.error_text, "Drawer open");
      }
      if (code == 21) {
        // Since 21 covers many results, the reply must also carry the original one.
        EXPECT_EQ(request.reply.error_code, result) << MB_GetTokenName(row.token);
      }
      EXPECT_EQ(request.event_type, nullptr) << MB_GetTokenName(row.token) << " result " << result;
      // A notification may accompany code 0 alone. Of the cases here, just CHANGEMODIFIER with
      // result 22 maps to 0.
      EXPECT_FALSE(request.notify && code != 0);
    }
  }
}

// ---- sync mode 0 ----

// Opens the request transaction and succeeds.
int opening_operation(OrderRequest& request) {
  // Leaves the transaction open on return, which gives the test below something for the next
  // request to end.
  if (int rc = ordermgr_openTransaction(request.pool, request.session, nullptr)) return rc;
  ordermgr_setTransactionState(request.session, 0);
  return 0;
}
constexpr std::array<const char*, 1> kPosOnly = {"posId"};
// Replaces the DOSALE row, which requires itemId and priceList too, so that a request with posId
// alone reaches opening_operation. With OrderSync::no the transaction outlasts the request.
const TabulonOrderToken kOpeningRow[] = {{TK_SLCTRL_OMGR_DOSALE, kPosOnly, kPosOnly, kNoRule, OrderSelectDb::no,
                                          opening_operation, kMapM1, nullptr, OrderSync::no}};

TEST_F(TabulonOrderTable, InSyncModeZeroATokenThatAlwaysEndsTheTransactionEndsItOnAParseFailureToo) {
  start_persistence();
  configure({sale_controller({}, "1", "0")});
  ASSERT_TRUE(start_component([](TabulonContext* c) {
    c->order_overrides = kOpeningRow;
    c->order_override_count = 1;
    c->send_notification = recording_sender;
  })) << why_not_started();
  size_t always = 0;
  for (const TabulonOrderToken& row : order_token_table()) {
    if (row.sync != OrderSync::always) continue;
    ++always;
    // Opens a new transaction in each round, because the previous round's failing request has
    // ended its own. The pinned count of 1 confirms that it is still open after the reply.
    EXPECT_EQ(ask("ORDERMGR1", TK_SLCTRL_OMGR_DOSALE, "<Request posId=\"1\"/>").token, TK_SYS_ACK);
    EXPECT_EQ(persistence_->pinned(), 1) << MB_GetTokenName(row.token);
    // The missing "/>" makes the parse fail, so the component has just the token to tell it that
    // the transaction must end.
    const Answer a = ask("ORDERMGR1", row.token, "<Request posId=\"1\"");
    EXPECT_NE(a.data.find("rc=\"20\""), std::string::npos) << MB_GetTokenName(row.token) << a.data;
    // Read after the reply, so the last entry shows how the failed request ended. The emptiness
    // check has to stop the test, as back() on an empty vector is undefined.
    const std::vector<std::string> statements = script_statements();
    ASSERT_FALSE(statements.empty());
    EXPECT_EQ(statements.back(), "COMMIT TRANSACTION") << MB_GetTokenName(row.token);
    EXPECT_EQ(persistence_->pinned(), 0) << MB_GetTokenName(row.token);
  }
  // Keeps the loop from passing on no rows and makes a changed sync setting in the component's
  // table show up here.
  EXPECT_EQ(always, 11u);
}

}  // namespace
}  // namespace tabulon_test
