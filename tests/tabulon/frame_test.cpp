// The order request frame with token rows of the test's own (an operation
// that writes a row and succeeds or fails on demand), watching every
// statement the driver sends to the test persistence service: the request
// transaction and its savepoints in both sync modes, a failing commit, a
// failure after opening, the work acknowledged in sync mode 0 kept whatever
// a later request does, a begin that fails leaving no connection pinned;
// the parsing and parameter checks, the result mapping with a listener's
// veto, blkopnotify and the ORDER_MODIFIED publication after the reply.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame.h"
#include "order_operations.h"
#include "order_seed.h"
#include "order_table.h"
#include "sqlcall.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

// ---- what the component published ----
struct Publication {
  // A null argument is stored as an empty string, so the tests cannot tell the two apart.
  std::string subject, type, data, queue, posid;
};
std::mutex g_lock;
std::vector<Publication> g_published;

// Stands in for the component's event sender. It records the call and returns 0 without touching
// the two output arguments, so no listener answer ever comes from here.
int recording_sender(apr_pool_t*, TabulonContext*, const char* subject, const char* type, int, const char* data,
                     const char* queue, const char* posid, char**, apr_size_t*) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_published.push_back({subject, type, data ? data : "", queue ? queue : "", posid ? posid : ""});
  return 0;
}

// Hands out a copy taken under the lock, so a test can walk it while the component goes on
// publishing.
std::vector<Publication> published() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_published;
}

// ---- the test's operation ----
// posId, row (the SaleType id written), mode: ok, fail (17 after writing),
// commitfail (commit mode set, then 22), veto, vetoquiet, none (opens
// nothing).
int writing_operation(OrderRequest& request) {
  const std::string mode = request.param("mode");
  // Both "none" modes leave before a transaction is opened, so the frame ends a request that has
  // no savepoint and no work of its own.
  if (mode == "none") return 0;
  if (mode == "nonefail") return 17;
  // Opening comes before the first write so that the insert falls inside the request's savepoint
  // and can be undone alone. A failure here goes back to the frame unchanged.
  if (int rc = ordermgr_openTransaction(request.pool, request.session, nullptr)) return rc;
  // A missing or unreadable row becomes id 0, which rows() does not list because it starts at 100.
  const auto row = tabulon::parse_integer(request.param("row"));
  const std::string insert = "INSERT INTO orderdb.SaleType (TypeId, TypeDescr) VALUES (" +
                             std::to_string(row.value_or(0)) + ", 'T" + std::to_string(row.value_or(0)) + "')";
  if (int rc = tabulon::run_statements(request.session, tabulon::statement_list({insert}))) return rc;
  if (mode == "ok") {
    // State 0 asks the frame to commit. The modes that fail without setting it leave the request
    // to be rolled back.
    ordermgr_setTransactionState(request.session, 0);
    return 0;
  }
  if (mode == "commitfail") {
    // Commit is requested and then an error is returned, so the outcome depends on how the token's
    // mapping treats 22: a refusal must override the commit mode, a quiet success keeps it.
    ordermgr_setTransactionState(request.session, 0);
    return 22;
  }
  if (mode == "veto") {
    // The frame takes the text of a veto from this pool key. The quotes and angle brackets are
    // there to check that it is escaped in the reply. The code sent to the caller is the result
    // less 100000, so 100005 is answered as rc 5.
    apr_pool_userdata_set("Drawer \"2\" is <open>", "EvtErrMsg", nullptr, request.pool);
    return 100005;
  }
  if (mode == "vetoquiet") return 100007;
  return 17;
}

// The order matters for requests in parameter format, where values are assigned by position: a
// single value "0" fills blkopnotify and leaves posId missing.
constexpr std::array<const char*, 4> kParameters = {"blkopnotify", "posId", "row", "mode"};
constexpr std::array<const char*, 1> kRequired = {"posId"};

// The rows share one operation and differ in what the frame does around it. In sync mode 0 a
// DOSALE leaves the shared transaction open, while ORDERTOTAL always ends it. CHANGEMODIFIER has
// its own mapping, under which result 22 is answered as a success without a publication.
const TabulonOrderToken kTestRows[] = {
    {TK_SLCTRL_OMGR_DOSALE, kParameters, kRequired, kNoRule, OrderSelectDb::yes, writing_operation, kMapM1, "DO_SALE",
     OrderSync::no},
    {TK_SLCTRL_OMGR_ORDERTOTAL, kParameters, kRequired, kNoRule, OrderSelectDb::yes, writing_operation, kMapM1,
     "TOTALED", OrderSync::always},
    {TK_SLCTRL_OMGR_CHANGEMODIFIER, kParameters, kRequired, kNoRule, OrderSelectDb::yes, writing_operation,
     ResultMapping{6, 7, 0, true, 21, true}, "CHANGE_MODIFIER", OrderSync::no},
    // A row whose operation is not wired yet.
    {0x00a0002f, kParameters, kRequired, kNoRule, OrderSelectDb::no, [](OrderRequest& r) { return not_wired(r); },
     kMapM1, nullptr, OrderSync::no},
};

// Runs the component with the rows above in place of its own. A test calls start() with a sync
// mode, sends requests through sale(), total() or order(), compares statements() with the exact
// SQL expected, and finally calls rows_after_stop() to see what really reached the database. That
// last call stops the component, so no request can follow it.
class TabulonFrame : public TabulonTest {
 protected:
  void start(const char* syncmode) {
    start_persistence();
    configure({sale_controller({}, "1", syncmode)});
    // The overrides and the recording sender are put into the context by the start callback, so
    // they are in place before the first request arrives.
    ASSERT_TRUE(start_component([](TabulonContext* c) {
      c->order_overrides = kTestRows;
      c->order_override_count = std::size(kTestRows);
      c->send_notification = recording_sender;
    })) << why_not_started();
    // Remembers how many statements the start itself sent, so that statements() begins with those
    // of the first request.
    first_ = script_statements().size();
  }

  Answer order(int32_t token, const std::string& attributes) {
    return ask("ORDERMGR1", token, "<Request " + attributes + "/>");
  }
  Answer sale(int row, const char* mode = "ok", const char* block = "") {
    // blkopnotify is always sent, and with the default it is an empty value, which does not block
    // the publication.
    return order(TK_SLCTRL_OMGR_DOSALE, "posId=\"1\" row=\"" + std::to_string(row) + "\" mode=\"" + mode +
                                            "\" blkopnotify=\"" + block + "\"");
  }
  Answer total(int row, const char* mode = "ok") {
    return order(TK_SLCTRL_OMGR_ORDERTOTAL, "posId=\"1\" row=\"" + std::to_string(row) + "\" mode=\"" + mode + "\"");
  }

  // The statements sent since the component started.
  std::vector<std::string> statements() const {
    std::vector<std::string> all = script_statements();
    return std::vector<std::string>(all.begin() + static_cast<long>(first_), all.end());
  }
  // Must stay identical to the text built in writing_operation, since the tests compare whole
  // statements.
  static std::string insert(int row) {
    return "INSERT INTO orderdb.SaleType (TypeId, TypeDescr) VALUES (" + std::to_string(row) + ", 'T" +
           std::to_string(row) + "')";
  }

  // The sale type rows of the test (ids from 100) in the order database.
  std::vector<std::string> rows() {
    // The test service is dropped before the database is opened again in this process, but not
    // while a component that still uses it is running.
    if (persistence_ && ordered_stop_) persistence_.reset();
    for (SqlDBConn* c : conns()) sqlDBConnClose(c);
    conn_list_ = nullptr;
    EXPECT_EQ(start_larder(), 0);
    // Ids below 100 are left out so that sale types which are not the test's do not show up in the
    // result.
    return column(conns()[0], "SELECT TypeId FROM orderdb.SaleType WHERE TypeId >= 100 ORDER BY TypeId");
  }
  std::vector<std::string> rows_after_stop() {
    // Stopping comes first because the stop itself may commit a transaction still open in sync
    // mode 0, and those rows have to be counted.
    stop_component();
    ordered_stop_ = true;
    return rows();
  }

  // Waits until every request received has written its timing line, which
  // follows its publications.
  bool settled() {
    // Tests that expect no publication call this first; otherwise they could look before the
    // component had the chance to publish and pass for the wrong reason.
    return quenzo_test::eventually([&] { return log_.count("] Received") == log_.count("] Replied. [rc:"); });
  }

  size_t first_ = 0;
  bool ordered_stop_ = false;
};

// The two spaces are part of the statement as it is sent, and the comparisons are exact.
const std::string kBegin = "BEGIN  TRANSACTION";
const std::string kCommit = "COMMIT TRANSACTION";
const std::string kRollback = "ROLLBACK TRANSACTION";

TEST_F(TabulonFrame, SyncModeOneCommitsEveryRequest) {
  start("1");
  const Answer a = sale(100);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  // The reply ends with a NUL that counts as part of the data, so it is appended to the expected
  // text.
  EXPECT_EQ(a.data, std::string("<TabulonRSP rc=\"0\" msg=\"Request processed successfully\"/>") + '\0');
  // The savepoint is not released here, as the commit ends it along with the transaction. Its name
  // is the token's name and a running number.
  EXPECT_EQ(statements(), (std::vector<std::string>{kBegin, "SAVEPOINT TK_SLCTRL_OMGR_DOSALE_1", insert(100), kCommit}));
  EXPECT_EQ(persistence_->pinned(), 0);
  EXPECT_TRUE(log_.contains("DEBUG", "[TK_SLCTRL_OMGR_DOSALE] Received"));
  EXPECT_TRUE(quenzo_test::eventually(
      [&] { return log_.contains("DEBUG", "[TK_SLCTRL_OMGR_DOSALE] Replied. [rc:0] [total time "); }));
  EXPECT_TRUE(log_.contains("DEBUG", "[COMMIT TRANSACTION] [sync:1] [commit time: "));
  EXPECT_EQ(rows_after_stop(), std::vector<std::string>{"100"});
}

TEST_F(TabulonFrame, SyncModeZeroKeepsOneTransactionUntilARequestEndsIt) {
  start("0");
  for (int row : {100, 101, 102}) EXPECT_EQ(sale(row).token, TK_SYS_ACK);
  // The connection stays pinned between requests, because the open transaction lives on it.
  EXPECT_EQ(persistence_->pinned(), 1);
  EXPECT_EQ(total(103).token, TK_SYS_ACK);
  // One BEGIN serves four requests. Each sale releases its savepoint, which folds its row into the
  // outer transaction, and the total commits without releasing savepoint 4. The number goes on
  // across tokens, from DOSALE_3 to ORDERTOTAL_4.
  EXPECT_EQ(statements(),
            (std::vector<std::string>{kBegin, "SAVEPOINT TK_SLCTRL_OMGR_DOSALE_1", insert(100),
                                      "RELEASE SAVEPOINT TK_SLCTRL_OMGR_DOSALE_1", "SAVEPOINT TK_SLCTRL_OMGR_DOSALE_2",
                                      insert(101), "RELEASE SAVEPOINT TK_SLCTRL_OMGR_DOSALE_2",
                                      "SAVEPOINT TK_SLCTRL_OMGR_DOSALE_3", insert(102),
                                      "RELEASE SAVEPOINT TK_SLCTRL_OMGR_DOSALE_3",
                                      "SAVEPOINT TK_SLCTRL_OMGR_ORDERTOTAL_4", insert(103), kCommit}));
  EXPECT_EQ(persistence_->pinned(), 0);
  EXPECT_EQ(rows_after_stop(), (std::vector<std::string>{"100", "101", "102", "103"}));
}

TEST_F(TabulonFrame, AFailingCommitIsAnsweredCode21AndCounted) {
  start("1");
  // Only the commit is intercepted. The begin, savepoint and insert still reach the database, so
  // there is a real row that the rollback has to remove.
  persistence_->script([](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
    if (r.token != TK_PERSIST_SCRIPTEXEC || r.payload.find("<STMT>COMMIT TRANSACTION</STMT>") == std::string::npos)
      return std::nullopt;
    return quenzo_test::Reply{TK_PERSIST_SCRIPTEXEC, FM_XML,
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response rc=\"5\" nRows=\"0\">\n  "
                              "database is \"locked\"\n</Response>"};
  });
  const Answer a = sale(100);
  EXPECT_EQ(a.token, TK_SYS_NAK);
  EXPECT_NE(a.data.find("<TabulonRSP rc=\"21\" msg=\"Database operation failure (5): "), std::string::npos) << a.data;
  // The quotes in the database's message are escaped, since the message travels inside an XML
  // attribute.
  EXPECT_NE(a.data.find("database is &quot;locked&quot;"), std::string::npos) << a.data;
  // The rc=0 in this line is the operation's own result: the request had succeeded until the
  // commit.
  EXPECT_TRUE(log_.contains("ERROR", "FAILED TO COMMIT LAST TRANSACTION: POSId=1 Token=TK_SLCTRL_OMGR_DOSALE rc=0 "
                                     "msgerr="));
  EXPECT_EQ(context_.shared_session->failed_commits, 1);
  EXPECT_TRUE(settled());
  EXPECT_TRUE(published().empty());
  // The frame rolls back after the failed commit; without that, row 100 would stay in an open
  // transaction and the connection would stay pinned.
  EXPECT_EQ(statements().back(), kRollback);
  EXPECT_EQ(persistence_->pinned(), 0);
  // The next request works on a new record.
  persistence_->script({});
  EXPECT_EQ(sale(101).token, TK_SYS_ACK);
  // The counter goes back to 0 with the next successful commit, so it counts failures in a row.
  EXPECT_EQ(context_.shared_session->failed_commits, 0);
  EXPECT_EQ(rows_after_stop(), std::vector<std::string>{"101"});
}

TEST_F(TabulonFrame, AFailureAfterOpeningIsRepliedWithItsCodeAndRolledBack) {
  start("1");
  struct Case {
    const char* label;
    const char* mode;
    int32_t token;
    // An empty reply means that the text is not compared, just the token.
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no order (17)", "fail", TK_SYS_NAK,
       std::string("<TabulonRSP rc=\"6\" msg=\"No order opened for the POS\"/>") + '\0'},
      {"commit mode, then a failure", "commitfail", TK_SYS_NAK, ""},
      {"a veto with a message", "veto", TK_SYS_NAK,
       std::string("<TabulonRSP rc=\"5\" msg=\"Drawer &quot;2&quot; is &lt;open&gt;\"/>") + '\0'},
      {"a veto without a message", "vetoquiet", TK_SYS_NAK,
       std::string("<TabulonRSP rc=\"7\" msg=\"Event listener error\"/>") + '\0'},
  };
  int row = 100;
  for (const Case& c : cases) {
    const Answer a = sale(row++, c.mode);
    EXPECT_EQ(a.token, c.token) << c.label;
    if (!c.reply.empty()) {
      EXPECT_EQ(a.data, c.reply) << c.label;
    }
    // Even the commitfail case ends in a rollback, although its operation had asked for a commit.
    EXPECT_EQ(statements().back(), kRollback) << c.label;
  }
  EXPECT_TRUE(settled());
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(log_.contains("ERROR", "[TK_SLCTRL_OMGR_DOSALE] Replied. [rc:6]"));
  EXPECT_TRUE(rows_after_stop().empty());
}

TEST_F(TabulonFrame, WorkAcknowledgedInSyncModeZeroIsNeverLostByALaterRequest) {
  start("0");
  EXPECT_EQ(sale(100).token, TK_SYS_ACK);
  EXPECT_EQ(sale(101).token, TK_SYS_ACK);
  // A closing request that fails: its own work goes, the rest is committed.
  EXPECT_EQ(total(102, "fail").token, TK_SYS_NAK);
  const std::vector<std::string> sent = statements();
  ASSERT_GE(sent.size(), 2u);
  // The two sales used savepoints 1 and 2, so the failing total has number 3. Rolling back to it
  // removes row 102 alone, and the commit that follows keeps 100 and 101, which had already been
  // acknowledged.
  EXPECT_EQ(sent[sent.size() - 2], "ROLLBACK TRANSACTION TO SAVEPOINT TK_SLCTRL_OMGR_ORDERTOTAL_3");
  EXPECT_EQ(sent.back(), kCommit);
  EXPECT_EQ(persistence_->pinned(), 0);
  // A closing request that opens nothing commits what was acknowledged, also
  // when it fails itself, and also when it cannot even be parsed.
  EXPECT_EQ(sale(103).token, TK_SYS_ACK);
  // This request returns 17 before opening anything, so there is no savepoint to go back to and
  // the commit covers just row 103.
  EXPECT_EQ(total(0, "nonefail").token, TK_SYS_NAK);
  EXPECT_EQ(statements().back(), kCommit);
  EXPECT_EQ(sale(104).token, TK_SYS_ACK);
  // The XML lacks its closing bracket, so the operation never runs. The token's row is enough to
  // know that the transaction must end, and row 104 is committed although the request is refused.
  EXPECT_EQ(ask("ORDERMGR1", TK_SLCTRL_OMGR_ORDERTOTAL, "<Request posId=\"1\"").token, TK_SYS_NAK);
  EXPECT_EQ(statements().back(), kCommit);
  // A stop between requests keeps them too.
  EXPECT_EQ(sale(105).token, TK_SYS_ACK);
  EXPECT_EQ(persistence_->pinned(), 1);
  // Row 102 is the one missing. Row 105 was still uncommitted when the component was told to stop,
  // and is here because the stop committed it.
  EXPECT_EQ(rows_after_stop(), (std::vector<std::string>{"100", "101", "103", "104", "105"}));
  EXPECT_TRUE(log_.contains("INFO", "Committed the open transaction (requests up to savepoint "
                                    "TK_SLCTRL_OMGR_DOSALE_"));
}

TEST_F(TabulonFrame, ARequestThatFailsNeverCommitsItsOwnChanges) {
  start("1");
  // Under this token 22 is an error, so the frame replaces the commit mode set by the operation
  // with a rollback.
  EXPECT_EQ(sale(100, "commitfail").token, TK_SYS_NAK);
  EXPECT_EQ(statements().back(), kRollback);
  // A quiet result (22 mapped to 0 without publication) keeps the mode the
  // operation left.
  EXPECT_EQ(order(TK_SLCTRL_OMGR_CHANGEMODIFIER, "posId=\"1\" row=\"101\" mode=\"commitfail\"").token, TK_SYS_ACK);
  EXPECT_EQ(statements().back(), kCommit);
  EXPECT_TRUE(settled());
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(rows_after_stop(), std::vector<std::string>{"101"});
}

TEST_F(TabulonFrame, ABeginThatFailsLeavesNoConnectionPinned) {
  start("1");
  // One failure is enough: the begin is the first statement of the request, so nothing has been
  // written when it arrives.
  persistence_->fail_next(TK_PERSIST_SCRIPTEXEC, 1, "cannot start a transaction within a transaction");
  const Answer a = sale(100);
  EXPECT_EQ(a.token, TK_SYS_NAK);
  EXPECT_NE(a.data.find("rc=\"21\" msg=\"Database operation failure (1): "), std::string::npos) << a.data;
  EXPECT_NE(a.data.find("cannot start a transaction within a transaction"), std::string::npos) << a.data;
  EXPECT_EQ(persistence_->pinned(), 0);
  // Every connection that was allocated has been released, including the one on which the begin
  // failed.
  EXPECT_EQ(persistence_->count(TK_PERSIST_CONNALLOC), persistence_->count(TK_PERSIST_CONNRELEASE));
  EXPECT_EQ(sale(101).token, TK_SYS_ACK);
  EXPECT_EQ(rows_after_stop(), std::vector<std::string>{"101"});
}

TEST_F(TabulonFrame, TheOrderModifiedPublicationFollowsTheReplyUnlessBlocked) {
  start("1");
  struct Case {
    const char* block;
    bool published;
  };
  int row = 100;
  size_t replied = 0;
  // A value that reads as a number other than 0 blocks the publication, so "1" and "2" do. An
  // empty value and "abc" do not read as numbers and publish just as "0" does.
  for (const Case& c : {Case{"1", false}, Case{"0", true}, Case{"", true}, Case{"abc", true}, Case{"2", false}}) {
    const size_t before = published().size();
    EXPECT_EQ(sale(row++, "ok", c.block).token, TK_SYS_ACK) << c.block;
    // The timing line follows the publication.
    ++replied;
    // Waits for this request's own timing line by its count; a plain search would find the line of
    // an earlier case and compare the publications too early.
    EXPECT_TRUE(quenzo_test::eventually([&] { return log_.count("[TK_SLCTRL_OMGR_DOSALE] Replied.") == replied; }));
    EXPECT_EQ(published().size(), before + (c.published ? 1 : 0)) << c.block;
  }
  const std::vector<Publication> all = published();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].subject, "ORDER_MODIFIED");
  EXPECT_EQ(all[0].type, "DO_SALE");
  EXPECT_EQ(all[0].queue, "ORDER_MODIFIED_QUEUE");
  EXPECT_EQ(all[0].posid, "1");
  EXPECT_EQ(all[0].data, "<Order posId=\"1\"/>");  // POS 1 has no current order
}

TEST_F(TabulonFrame, ParsingAndParameterFailuresAndRowsNotWiredYet) {
  start("1");
  struct Case {
    const char* label;
    int32_t token;
    int32_t format;
    std::string data;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"unknown token", 0x00a0002b, FM_XML, "<R posId=\"1\"/>",
       std::string("<TabulonRSP rc=\"1\" msg=\"Unknown request\"/>") + '\0'},
      {"another format", TK_SLCTRL_OMGR_DOSALE, FM_STRING, "1", ""},
      {"fewer values than names, a required one missing", TK_SLCTRL_OMGR_DOSALE, FM_PARAM, "0",
       std::string("4\0Invalid number of parameters\0", 31)},
      {"malformed XML", TK_SLCTRL_OMGR_DOSALE, FM_XML, "<R posId=\"1\"",
       "<TabulonRSP rc=\"20\" msg=\"Failed to parse input XML file (0): XML parser error code: "},
      {"a row not wired yet", 0x00a0002f, FM_XML, "<R posId=\"1\"/>",
       std::string("<TabulonRSP rc=\"5\" msg=\"Transaction not yet implemented\"/>") + '\0'},
      {"a split with lines", TK_SLCTRL_OMGR_SPLITORDER, FM_XML, "<R posId=\"1\" saleLines=\"1|2\"/>",
       std::string("<TabulonRSP rc=\"5\" msg=\"Transaction not yet implemented\"/>") + '\0'},
      {"a split without lines", TK_SLCTRL_OMGR_SPLITORDER, FM_XML, "<R posId=\"1\"/>",
       std::string("<TabulonRSP rc=\"4\" msg=\"Invalid number of parameters\"/>") + '\0'},
      {"posId or orderId", TK_SLCTRL_OMGR_ORDERPICT, FM_XML, "<R noCache=\"true\"/>",
       std::string("<TabulonRSP rc=\"4\" msg=\"Invalid number of parameters\"/>") + '\0'},
      {"with lineNumber also itemId, level and partCode", TK_SLCTRL_OMGR_SETCUSTOMPROPERTY, FM_XML,
       "<R posId=\"1\" key=\"k\" value=\"v\" lineNumber=\"1\" itemId=\"1001\" level=\"0\"/>",
       std::string("<TabulonRSP rc=\"4\" msg=\"Invalid number of parameters\"/>") + '\0'},
  };
  for (const Case& c : cases) {
    const Answer a = ask("ORDERMGR1", c.token, c.data, c.format);
    // Tokens that the test's table does not override, such as the split and the picture, are
    // checked here against the component's own rows.
    EXPECT_EQ(a.token, TK_SYS_NAK) << c.label;
    // Comparing the beginning alone lets the malformed case leave out the parser's own error text.
    // An empty expectation would match anything this way, so it is checked separately below.
    EXPECT_EQ(a.data.substr(0, c.reply.size()), c.reply) << c.label;
    if (c.reply.empty()) {
      EXPECT_TRUE(a.data.empty()) << c.label;
    }
  }
  // All these requests are refused before a transaction is opened, so not even a begin was sent.
  EXPECT_TRUE(statements().empty());
  EXPECT_TRUE(settled());
  EXPECT_TRUE(published().empty());
}

TEST_F(TabulonFrame, EveryOrderTokenHasItsRow) {
  std::vector<int32_t> tokens;
  for (const TabulonOrderToken& row : order_token_table()) tokens.push_back(row.token);
  ASSERT_EQ(tokens.size(), 43u);
  for (int32_t t = TK_SLCTRL_OMGR_DOSALE; t <= TK_SLCTRL_OMGR_RESETORDERTENDER; ++t) {
    // The token range has a gap between these two names, and the tokens inside it must not be
    // found.
    const bool expected = t <= TK_SLCTRL_OMGR_FRACTIONATELINE || t >= TK_SLCTRL_OMGR_REVERTLINEFRACTION;
    EXPECT_EQ(find_order_token(nullptr, t) != nullptr, expected) << std::hex << t;
  }
  // The null first argument looks in the component's own table, without the overrides of this
  // fixture.
  const TabulonOrderToken* sale = find_order_token(nullptr, TK_SLCTRL_OMGR_DOSALE);
  // Asserted rather than expected, because the next line reads index 15.
  ASSERT_EQ(sale->parameters.size(), 16u);
  EXPECT_STREQ(sale->parameters[15], "applyDefOpts");
  EXPECT_EQ(sale->sync, OrderSync::created);
  EXPECT_EQ(find_order_token(nullptr, TK_SLCTRL_OMGR_RESETORDERTENDER)->mapping.on70015, 7);
  EXPECT_EQ(find_order_token(nullptr, TK_SLCTRL_OMGR_VOIDORDER)->sync, OrderSync::always);
}

}  // namespace
}  // namespace tabulon_test

namespace tabulon_test {
namespace {

TEST_F(TabulonFrame, TheOrderPictureTokenByPosIdFromTheCacheAndByOrderId) {
  start("1");
  // The orders, written in process on the database the test service uses.
  TabulonDbSession* seeding = nullptr;
  // A second session opened in this process writes the orders straight to the database, so seeding
  // leaves no trace in the component's cache.
  ASSERT_EQ(initPersistenceLayer(pool_, nullptr, &seeding, defs_, procs_, nullptr), 0);
  OrderSeed seed(pool_, seeding);
  seed.all();

  const Answer fresh = order(TK_SLCTRL_OMGR_ORDERPICT, "posId=\"1\" noCache=\"true\"");
  EXPECT_EQ(fresh.token, TK_SYS_ACK);
  EXPECT_NE(fresh.data.find("<Order posId=\"1\" orderId=\"101\""), std::string::npos) << fresh.data;
  EXPECT_NE(fresh.data.find("instance=\"1\""), std::string::npos);  // instances are addressable here
  // A publication fills the cache with the POS's picture.
  EXPECT_EQ(sale(100).token, TK_SYS_ACK);
  // The cache is filled while publishing, which happens after the reply, so the test waits before
  // it changes the order.
  EXPECT_TRUE(settled());
  ASSERT_EQ(published().size(), 1u);
  // The comment is written behind the component's back. From here on its presence in a picture
  // tells a fresh read from a cached one.
  seed.must("addComment", {{"orderid", "101"}, {"itemid", "1101"}, {"level", "0"}, {"partcode", "1101"},
                           {"comment", "added later"}, {"PreparedIntegerTable", "3"}});
  // The value is compared with its case: "True" is not "true", so the cached picture is used, just
  // as when the attribute is absent.
  const Answer cached = order(TK_SLCTRL_OMGR_ORDERPICT, "posId=\"1\" noCache=\"True\"");
  EXPECT_EQ(cached.token, TK_SYS_ACK);
  EXPECT_NE(cached.data.find("orderId=\"101\""), std::string::npos);
  EXPECT_EQ(cached.data.find("added later"), std::string::npos);
  EXPECT_TRUE(log_.contains("DEBUG", "[TK_SLCTRL_OMGR_ORDERPICT] For POSId: 1 -> using cached information ..."));
  EXPECT_NE(order(TK_SLCTRL_OMGR_ORDERPICT, "posId=\"1\" noCache=\"true\"").data.find("added later"), std::string::npos);
  EXPECT_EQ(order(TK_SLCTRL_OMGR_ORDERPICT, "posId=\"1\"").data, cached.data);

  const Answer by_order = order(TK_SLCTRL_OMGR_ORDERPICT, "orderId=\"102\"");
  EXPECT_EQ(by_order.token, TK_SYS_ACK);
  // A picture asked for by order id is wrapped in an Orders element and does not need a POS.
  EXPECT_NE(by_order.data.find("<Orders>\n\t<Order orderId=\"102\""), std::string::npos) << by_order.data;
  const Answer none = order(TK_SLCTRL_OMGR_ORDERPICT, "posId=\"2\" noCache=\"true\"");
  // When there is no picture for the POS, the reply is the plain success message and not an error.
  EXPECT_EQ(none.data, std::string("<TabulonRSP rc=\"0\" msg=\"Request processed successfully\"/>") + '\0');
}

}  // namespace
}  // namespace tabulon_test
