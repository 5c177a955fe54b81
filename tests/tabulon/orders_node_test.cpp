// Whole-order operations over the two order database instances of a store
// node (POS 1 in the first, POS 2 in the second), through the sample
// deployment's persistence component, with the component's library driven
// in this process: the order list over both instances (limit, instnbr),
// the recall across instances (every table copied row for row, the source
// RECALLED, the other POSs of the instance left alone), a copy refused
// after the attach (rolled back as a whole), two orders in one request, an
// order that is not stored, and the merge of orders of both instances; then
// the list and a recall through POS 1's component on the node, asked with
// the program's test client.
#include <gtest/gtest.h>

#include <apr_dbd.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "frame.h"
#include "order_operations.h"
#include "order_seed.h"
#include "recording_sender.h"
#include "orderlists.h"
#include "sqlcall.h"
#include "store_node.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "switchyard/easy.h"

namespace {

using tabulon_test::OrderSeed;
using tabulon_test::Published;

// The rows of a table of one order in a database file (from its column
// `first_column` on), each as one text, sorted.
std::vector<std::string> file_rows(const std::string& file, const std::string& table, const std::string& order,
                                   int first_column = 0) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // This is a separate read-only SQLite connection beside the one the persistence component holds,
  // so it sees committed rows only. That lets the tests compare what really reached the file.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file;
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle has to be closed
    // as well.
    sqlite3_close(db);
    return out;
  }
  // The order id is pasted in unquoted, so callers must pass a plain number and a table name that
  // needs no quoting.
  const std::string query = "SELECT * FROM " + table + " WHERE OrderId = " + order;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << ": " << query;
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = first_column; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        // A NULL column reads as "<null>", so it differs from an empty string when rows are
        // compared. A row holding 201, 1 and NULL becomes "201|1|<null>".
        row += (i > first_column ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : std::string("<null>"));
      }
      out.push_back(row);
    }
  }
  // The statement must go before the connection, because sqlite3_close refuses while a statement
  // is open. After a failed prepare the pointer is null, and finalizing null does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // The query has no ORDER BY, so the rows may come in another order from each file. Sorting makes
  // two lists comparable with ==, and duplicates still count.
  std::sort(out.begin(), out.end());
  return out;
}

// Reduces an order list to "id@instance" entries in the order they appear, so a test can check
// both selection and sorting. An Order tag with orderId 11 and instance 1 gives "11@1". The
// pattern cannot run past the closing bracket of a tag, so an order without an instance attribute
// is left out instead of taking the next one's.
std::vector<std::string> listed(const std::string& list) {
  static const std::regex order("<Order orderId=\"([0-9]+)\"[^>]* instance=\"([0-9]+)\"");
  std::vector<std::string> out;
  for (std::sregex_iterator i(list.begin(), list.end(), order), end; i != end; ++i)
    out.push_back((*i)[1].str() + "@" + (*i)[2].str());
  return out;
}

// Fixture with one persistence record, s_, that serves both order database instances. The record
// works on the instance of the POS named last with select(), and the reading helpers also call
// select(). A test must therefore select again before it seeds if a helper or stored_order() ran
// in between.
class TabulonOrdersNode : public quenzo_test::StoreNodeTest {
 protected:
  void SetUp() override {
    StoreNodeTest::SetUp();
    // APR has to be up before a pool can be made, and the database layer is initialized in that
    // pool.
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
    {
      // The sender log lives outside the fixture, so events and a refusal from an earlier test in
      // the same process would carry over. Tests that expect exactly one event depend on this
      // reset.
      std::lock_guard<std::mutex> guard(tabulon_test::sender_log().lock);
      tabulon_test::sender_log().published.clear();
      tabulon_test::sender_log().refuse.clear();
    }
    add_deployment_bundle("larder");
    bundles();
    start_store();
    // An ASSERT inside a helper such as bundles() only leaves that helper. This check turns such a
    // failure into the end of SetUp.
    ASSERT_FALSE(HasFailure());
    // The environment is set before the bus is initialized below, so this process finds the node
    // on the local port kPort and uses a free port for itself.
    setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(kPort).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("TABULON", &status, __FILE__, __LINE__);
    ASSERT_NE(bus_, nullptr) << status;
    ASSERT_EQ(initPersistenceLayer(pool_, bus_, &s_, nullptr, nullptr, nullptr), 0);
    context_.pool = pool_;
    context_.instances_addressable = 1;
    // Events of the operations go to the recording sender instead of the bus, which lets a test
    // read them with published() or have a subject turned down with refuse().
    context_.send_notification = tabulon_test::recording_sender;
    context_.rounding_mode = 4;
    context_.rounding_scale = 2;
  }
  // GoogleTest runs this even when SetUp stopped at an ASSERT, hence the null checks. The pool
  // goes first because closing the record may still need the bus, and APR ends only after its pool
  // is gone.
  void TearDown() override {
    if (pool_) apr_pool_destroy(pool_);  // closes the record
    if (bus_) MB_EasyFinalize(bus_);
    apr_terminate();
    StoreNodeTest::TearDown();
  }

  // Further bundles of the node, added before it starts.
  virtual void bundles() {}

  // The database name given to the driver is the POS number, which picks the instance. It stays in
  // force until the next call.
  void select(const char* pos) { apr_dbd_set_dbname(s_->driver, pool_, s_->handle, pos); }
  // Returns the first column of each row, in the order of the query. The cells are copied into
  // strings, so the result does not depend on the row set. The record is left on the instance of
  // `pos`.
  std::vector<std::string> values(const char* pos, const std::string& query) {
    select(pos);
    apr_dbd_results_t* rows = nullptr;
    EXPECT_EQ(tabulon::run_select(pool_, s_, query, &rows), 0) << query << ": " << (s_->last_error ? s_->last_error : "");
    std::vector<std::string> out;
    for (apr_dbd_row_t* row : tabulon::read_rows(pool_, s_, rows).rows) out.push_back(tabulon::cell_text(s_, row, 0));
    return out;
  }
  std::string one(const char* pos, const std::string& query) {
    const std::vector<std::string> all = values(pos, query);
    return all.empty() ? "<none>" : all.front();
  }
  // The order database file of the POS's instance.
  std::string file_of(const char* pos) {
    // SQLite's database_list has the columns sequence number, name and file, so cell 1 is matched
    // and cell 2 returned. If nothing is attached as orderdb the result is empty.
    select(pos);
    apr_dbd_results_t* rows = nullptr;
    EXPECT_EQ(tabulon::run_select(pool_, s_, "PRAGMA database_list;", &rows), 0);
    for (apr_dbd_row_t* row : tabulon::read_rows(pool_, s_, rows).rows)
      if (std::string(tabulon::cell_text(s_, row, 1)) == "orderdb") return tabulon::cell_text(s_, row, 2);
    return {};
  }
  // An attached database belongs to a single SQLite connection, so one look proves little if
  // queries can land on different connections. The question is repeated twelve times, and one
  // sighting of srcorderdb is enough.
  bool attached_anywhere(const char* pos) {
    for (int i = 0; i < 12; ++i)
      for (const std::string& name : values(pos, "PRAGMA database_list;"))
        if (name == "srcorderdb") return true;
    return false;
  }
  // A recall or merge called directly can leave its transaction open for the request around it to
  // close. The tests stand in for that request here.
  void end_request() { EXPECT_EQ(ordermgr_closeTransaction(pool_, s_, 1), 0); }
  // One subject is held at a time, so a later call replaces the earlier one.
  void refuse(const char* subject) {
    std::lock_guard<std::mutex> guard(tabulon_test::sender_log().lock);
    tabulon_test::sender_log().refuse = subject;
  }
  // Hands out copies made under the lock, in the order of publishing, so the caller can inspect
  // them without holding it.
  std::vector<Published> published(const std::string& subject) {
    std::lock_guard<std::mutex> guard(tabulon_test::sender_log().lock);
    std::vector<Published> out;
    for (const Published& p : tabulon_test::sender_log().published)
      if (p.subject == subject) out.push_back(p);
    return out;
  }

  // A stored order of POS 2's instance with a row in every order table.
  void stored_order(OrderSeed& seed, const std::string& id) {
    // The record stays on POS 2's instance afterwards, so callers that go on with POS 1 have to
    // select it again.
    select("2");
    seed.order(id, "2", "1001", "2", "by the window");
    seed.line(id, "5001", "1");
    // The apostrophe makes this a text that must survive quoting when it is written and when it is
    // copied.
    seed.must("addComment", {{"orderid", id}, {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"},
                             {"comment", "it's well done"}, {"PreparedIntegerTable", "1"}});
    seed.must("setOrderCustomProperty", {{"orderid", id}, {"key", "table"}, {"value", "7"}});
    seed.tax(id, "1001");
    seed.sql("INSERT INTO orderdb.OrderDiscount (OrderId, LineNumber, ItemId, Level, PartCode, DiscountId, "
             "DiscountAmount) VALUES (" + id + ", 1, '1001', '0', 1001, 902, '1.00')");
    seed.sql("INSERT INTO orderdb.OrderTender (OrderId, OrderTenderId, TenderId, TenderAmount, Timestamp, "
             "TimestampGMT) VALUES (" + id + ", 1, 1, '1.00', '2024-05-10T12:00:00.000', '2024-05-10T10:00:00.000')");
    seed.sql("INSERT INTO orderdb.OrderVoidHistory (OrderId, LineNumber, ItemId, Level, PartCode, POSId, DecQty, "
             "UnitPrice, Timestamp) VALUES (" + id + ", 1, '1001', '0', 1001, 2, 1, '4.50', '2024-05-10T12:00:00.000')");
    seed.sql("INSERT INTO orderdb.OrderItemCustomProperties (OrderId, LineNumber, ItemId, Level, PartCode, Key, "
             "Value) VALUES (" + id + ", 1, '1001', '0', 1001, 'grill', 'rare')");
    // Storing comes last, so the rows above are added while the order is still in progress.
    // Afterwards it has state 2 and its lines are found in OrderItem.
    seed.must("storeOrder", {{"orderid", id}});
  }

  apr_pool_t* pool_ = nullptr;
  MB_EasyContext* bus_ = nullptr;
  TabulonDbSession* s_ = nullptr;
  TabulonContext context_{};
};

TEST_F(TabulonOrdersNode, TheListOverBothInstances) {
  OrderSeed seed(pool_, s_);
  select("1");
  for (const char* id : {"11", "12", "13"}) seed.order(id, nullptr, nullptr, nullptr);
  select("2");
  for (const char* id : {"21", "22", "23", "24"}) seed.order(id, nullptr, nullptr, nullptr);
  ASSERT_FALSE(HasFailure());
  OrderListQuery query;
  // The limit holds for each pass, not for the sum. The first instance gives 3 orders, which is
  // below 5, so the second is asked for up to 5 and gives its 4, which makes 7.
  query.limit = "5";
  const char* body = nullptr;
  ASSERT_EQ(ordermgr_pos_listOrders(pool_, &context_, s_, query, &body), 0);
  // The first pass stays below the limit, the second is asked for 5.
  EXPECT_EQ(listed(body), (std::vector<std::string>{"11@1", "12@1", "13@1", "21@2", "22@2", "23@2", "24@2"}));
  // Now the first instance reaches the limit alone, so nothing from the second appears.
  query.limit = "2";
  ASSERT_EQ(ordermgr_pos_listOrders(pool_, &context_, s_, query, &body), 0);
  EXPECT_EQ(listed(body), (std::vector<std::string>{"11@1", "12@1"}));
  // A fresh query drops the limit of 2, which would otherwise cut the four orders expected here.
  query = OrderListQuery{};
  query.instance = "2";
  query.descending = 1;
  ASSERT_EQ(ordermgr_pos_listOrders(pool_, &context_, s_, query, &body), 0);
  EXPECT_EQ(listed(body), (std::vector<std::string>{"24@2", "23@2", "22@2", "21@2"}));
}

TEST_F(TabulonOrdersNode, ARecallAcrossInstancesCopiesEveryTableOfTheOrder) {
  OrderSeed seed(pool_, s_);
  stored_order(seed, "201");
  select("1");
  seed.order("150", "5", "5002", "1");  // POS 5's current order, in POS 1's instance
  ASSERT_FALSE(HasFailure());
  const std::string source = file_of("2");
  // Asked after the source so that the record ends on POS 1's instance. The comment added to order
  // 150 below has to land there.
  const std::string target = file_of("1");
  // With one shared file the comparisons below would hold a table against itself and prove
  // nothing.
  ASSERT_NE(source, target);
  const std::vector<std::string> items = file_rows(source, "OrderItem", "201");
  ASSERT_GE(items.size(), 2u);
  std::map<std::string, std::vector<std::string>> before;
  // The comment ids of the target are taken already.
  seed.must("addComment", {{"orderid", "150"}, {"itemid", "5002"}, {"level", "0"}, {"partcode", "5002"},
                           {"comment", "no ice"}, {"PreparedIntegerTable", "1"}});
  // Column 0, the comment id, is skipped. Order 150 already has a comment in the target, so the
  // copy cannot be expected to keep its id.
  const std::vector<std::string> comments = file_rows(source, "OrderComment", "201", 1);
  ASSERT_EQ(comments.size(), 1u);
  for (const char* table : {"OrderTax", "OrderDiscount", "OrderTender", "OrderVoidHistory",
                            "OrderCustomProperties", "OrderItemCustomProperties", "OrderPrice"}) {
    before[table] = file_rows(source, table, "201");
    // Two empty lists compare equal, so an unfilled table would pass the copy check without
    // testing it.
    EXPECT_FALSE(before[table].empty()) << table;
  }
  // Taken before the recall, which adds a history row of its own. The target is therefore checked
  // for containing these rows, not for being equal.
  const std::vector<std::string> history = file_rows(source, "OrderStateHistory", "201");

  ASSERT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "1", "201", "S-9", "2", 0), 0)
      << (s_->last_error ? s_->last_error : "");
  // The source keeps its rows, marked RECALLED.
  EXPECT_EQ(one("2", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 201"), "6");
  EXPECT_EQ(file_rows(source, "OrderItem", "201"), items);
  // The copy: every table row for row, the lines now current at POS 1.
  for (const auto& [table, rows] : before) EXPECT_EQ(file_rows(target, table, "201"), rows) << table;
  EXPECT_EQ(file_rows(target, "OrderComment", "201", 1), comments);
  EXPECT_EQ(one("1", "SELECT Comment FROM orderdb.OrderComment WHERE OrderId = 150"), "no ice");
  // The lines change tables on the way: OrderItem in the source, CurrentOrderItem in the target.
  // OrderItem of the target must stay empty, or the order would have its lines twice.
  EXPECT_EQ(file_rows(target, "CurrentOrderItem", "201"), items);
  EXPECT_TRUE(file_rows(target, "OrderItem", "201").empty());
  const std::vector<std::string> copied_history = file_rows(target, "OrderStateHistory", "201");
  for (const std::string& row : history)
    EXPECT_NE(std::find(copied_history.begin(), copied_history.end(), row), copied_history.end()) << row;
  // State, POS and session are joined into one value, so a single query checks all three. State 1
  // is in progress, and S-9 is the session passed to the recall.
  EXPECT_EQ(one("1", "SELECT StateId || ':' || POSId || ':' || SessionId FROM orderdb.Orders WHERE OrderId = 201"),
            "1:1:S-9");
  // The highest rowid is the row written last, so this is the recall's own entry and not a copied
  // one.
  EXPECT_EQ(one("1", "SELECT StateId FROM orderdb.OrderStateHistory WHERE OrderId = 201 ORDER BY rowid DESC LIMIT 1"),
            "1");
  EXPECT_EQ(one("1", "SELECT CurrentOrder FROM orderdb.POS WHERE POSId = 1"), "201");
  EXPECT_EQ(one("1", "SELECT CurrentOrder FROM orderdb.POS WHERE POSId = 5"), "150");
  EXPECT_EQ(one("1", "SELECT COUNT(*) FROM orderdb.CurrentOrderItem WHERE OrderId = 150"), "1");
  // SQLite refuses to attach a second database under a name in use on the same connection, so a
  // leftover would block the next recall there.
  EXPECT_FALSE(attached_anywhere("1"));
  const std::vector<Published> states = published("ORDER_STATE");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].type, "IN_PROGRESS");

  // Onto a POS that has an order; an order that is not stored.
  EXPECT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "1", "201", nullptr, nullptr, 0), 20022);
  select("2");
  seed.order("202", "2", "5001", "1");  // in progress at POS 2
  ASSERT_FALSE(HasFailure());
  // No order was seeded for POS 3, so the refusal comes from the state of order 202 and not from
  // an occupied POS.
  EXPECT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "3", "202", nullptr, nullptr, 0), 22);
}

TEST_F(TabulonOrdersNode, ARecallOnThePosOwnInstanceIsNoCopy) {
  OrderSeed seed(pool_, s_);
  select("1");
  seed.order("102", "1", "5001", "1");
  seed.must("storeOrder", {{"orderid", "102"}});
  ASSERT_FALSE(HasFailure());
  // Order 102 already lies in the instance of POS 1, so the recall changes it in place and the
  // other instance must not gain a row.
  ASSERT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "1", "102", nullptr, nullptr, 0), 0)
      << (s_->last_error ? s_->last_error : "");
  end_request();
  EXPECT_EQ(one("1", "SELECT CurrentOrder FROM orderdb.POS WHERE POSId = 1"), "102");
  EXPECT_EQ(one("1", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 102"), "1");
  EXPECT_EQ(one("2", "SELECT COUNT(*) FROM orderdb.Orders WHERE OrderId = 102"), "0");
}

TEST_F(TabulonOrdersNode, ACopyRefusedAfterTheAttachIsRolledBackWhole) {
  OrderSeed seed(pool_, s_);
  stored_order(seed, "201");
  ASSERT_FALSE(HasFailure());
  const std::string target = file_of("1");
  // ORDER_STATE is the event a recall publishes, so turning it down makes the recall fail late,
  // with rows already copied.
  refuse("ORDER_STATE");
  EXPECT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "1", "201", nullptr, nullptr, 0), 100005);
  // State 2 is what storeOrder left, so the RECALLED mark in the source was undone together with
  // the copy.
  EXPECT_EQ(one("2", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 201"), "2");
  for (const char* table : {"Orders", "OrderItem", "CurrentOrderItem", "OrderStateHistory", "OrderPrice"})
    EXPECT_TRUE(file_rows(target, table, "201").empty()) << table;
  // Counting rows with a non-zero order accepts both a missing POS row and one that holds 0 or
  // NULL.
  EXPECT_EQ(one("1", "SELECT COUNT(*) FROM orderdb.POS WHERE POSId = 1 AND CurrentOrder <> 0"), "0");
  EXPECT_FALSE(attached_anywhere("1"));
  // Once the listener agrees, the same order is recalled.
  refuse("");
  // Success here also shows that the failed attempt left neither rows nor an attached database in
  // the way.
  EXPECT_EQ(ordermgr_pos_recall(pool_, &context_, s_, "1", "201", nullptr, nullptr, 0), 0)
      << (s_->last_error ? s_->last_error : "");
}

TEST_F(TabulonOrdersNode, TwoOrdersInOneRequest) {
  OrderSeed seed(pool_, s_);
  stored_order(seed, "201");
  stored_order(seed, "202");
  ASSERT_FALSE(HasFailure());
  // The request's frame, as the order service runs it.
  OrderRequest request;
  request.pool = pool_;
  request.context = &context_;
  request.session = s_;
  request.params = apr_hash_make(pool_);
  apr_hash_set(request.params, "posId", APR_HASH_KEY_STRING, "1");
  // The ids are separated by a semicolon here, while the merge takes its list with commas.
  apr_hash_set(request.params, "orderId", APR_HASH_KEY_STRING, "201;202");
  apr_hash_set(request.params, "silent", APR_HASH_KEY_STRING, "0");
  ASSERT_EQ(token_recallOrder(request), 0) << (s_->last_error ? s_->last_error : "");
  // The frame may already have closed the transaction, so it is ended only when one is still open.
  if (ordermgr_isInTransaction(s_)) end_request();
  EXPECT_EQ(one("1", "SELECT CurrentOrder FROM orderdb.POS WHERE POSId = 1"), "201");
  EXPECT_EQ(one("1", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 201"), "1");
  // The second is copied silently: stored in POS 1's instance.
  EXPECT_EQ(one("1", "SELECT StateId || ':' || COALESCE(POSId, '-') FROM orderdb.Orders WHERE OrderId = 202"), "2:-");
  // A stored order keeps its lines in OrderItem, so the silent copy must have as many there as its
  // source.
  EXPECT_EQ(one("1", "SELECT COUNT(*) FROM orderdb.OrderItem WHERE OrderId = 202"),
            one("2", "SELECT COUNT(*) FROM orderdb.OrderItem WHERE OrderId = 202"));
  EXPECT_EQ(values("2", "SELECT StateId FROM orderdb.Orders WHERE OrderId IN (201, 202) ORDER BY OrderId"),
            (std::vector<std::string>{"6", "6"}));
}

TEST_F(TabulonOrdersNode, AMergeCollectsTheOrdersOfBothInstances) {
  OrderSeed seed(pool_, s_);
  select("1");
  seed.order("101", "1", "1001", "1");
  seed.order("102", "3", "5001", "2");
  seed.must("storeOrder", {{"orderid", "102"}});
  select("2");
  seed.order("202", "2", "1101", "1");
  seed.must("storeOrder", {{"orderid", "202"}});
  ASSERT_FALSE(HasFailure());
  // The call names no target order: 102 and 202 go into 101, the current order of POS 1. One comes
  // from the same instance and the other from POS 2's.
  ASSERT_EQ(ordermgr_pos_mergeOrders(pool_, &context_, s_, "1", "102,202"), 0)
      << (s_->last_error ? s_->last_error : "");
  end_request();
  // Level 0 leaves only the top items. The order's own line comes first, then those of 102 and 202
  // as listed in the call. The quantity of 2 on item 5001 remains one line.
  EXPECT_EQ(values("1", "SELECT PartCode FROM orderdb.CurrentOrderItem WHERE OrderId = 101 AND Level = '0' ORDER BY "
                        "LineNumber"),
            (std::vector<std::string>{"1001", "5001", "1101"}));
  const std::vector<Published> merged = published("MERGE_ORDER");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_NE(merged[0].data.find("posId=\"1\""), std::string::npos) << merged[0].data;
  EXPECT_NE(merged[0].data.find("orderId=\"101\""), std::string::npos) << merged[0].data;
  EXPECT_NE(merged[0].data.find("orderIdList=\"102,202\""), std::string::npos) << merged[0].data;
  // Merged orders are gone from the stored ones.
  EXPECT_EQ(one("1", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 102"), "7");
  // Merged orders end in state 7 in their own instance, unlike the 6 of a recalled one.
  EXPECT_EQ(one("2", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 202"), "7");
}

// POS 1's component on the node (started by the test once its rows are
// written), asked through the program's test client.
class TabulonOrdersNodeService : public TabulonOrdersNode {
 protected:
  void bundles() override {
    std::string pos1 = quenzo_test::deployment_bundle("tabulon1");
    const std::string automatic = "<key name=\"InitialState\"><string>automatic</string></key>";
    // If the text is not found this leaves only bundles(). SetUp then stops at its failure check,
    // after the store has been started.
    ASSERT_NE(pos1.find(automatic), std::string::npos);
    // With a manual initial state the node does not start the component by itself, so the test can
    // write its rows first and then start it.
    pos1.replace(pos1.find(automatic), automatic.size(), "<key name=\"InitialState\"><string>manual</string></key>");
    add_bundle("tabulon1", pos1);
  }
  // `tabulon --test TOKEN -s ORDERMGR1 -p PARAMS`: its output.
  std::string ask_pos1(const char* token, const std::string& params) const {
    quenzo_test::ChildOptions options;
    options.output = quenzo_test::ChildOptions::Output::pipe;
    options.workdir = workdir();
    options.env["WARDENIP"] = "127.0.0.1";
    options.env["WARDENPORT"] = std::to_string(kPort);
    options.env["LD_LIBRARY_PATH"] = quenzo_test::libraries_folder();
    return quenzo_test::run_child({quenzo_test::program("tabulon"), "--test", token, "-s", "ORDERMGR1", "-p", params},
                                  std::chrono::seconds(30), options)
        .output;
  }
};

TEST_F(TabulonOrdersNodeService, ListAndRecallThroughTheOrderService) {
  OrderSeed seed(pool_, s_);
  select("1");
  seed.order("11", nullptr, nullptr, nullptr);
  seed.order("12", nullptr, nullptr, nullptr);
  stored_order(seed, "201");
  ASSERT_FALSE(HasFailure());
  // The start command can return before the component takes requests, which is why the test polls
  // for an answer next.
  EXPECT_EQ(client({"--compstart", "tabulon1"}).status, 0);
  // The service answers (the picture of POS 1, which has no order yet).
  std::string picture;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        // The last answer is kept outside the lambda, so a timeout can print it.
        picture = ask_pos1("0x00a00002", "1||true");
        return picture.find("param[0000] = [0]") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << picture << node_.output_tail();
  // Every list parameter positional: limit 5 (the 8th), showTenders 0 (the 15th).
  const std::string list_params = "|||||||5|||||||0";
  const std::string listing = ask_pos1("0x00a0000d", list_params);
  EXPECT_NE(listing.find("param[0000] = [0]"), std::string::npos) << listing;
  EXPECT_NE(listing.find("orderId=\"11\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("instance=\"1\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("orderId=\"201\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("instance=\"2\""), std::string::npos) << listing;
  // Order 201 of POS 2's instance recalled onto POS 1: copied.
  const std::string recall = ask_pos1("0x00a0000c", "0|1|201|||0");
  EXPECT_NE(recall.find("param[0000] = [0]"), std::string::npos) << recall;
  // The result is read through this process's own record, so it does not rest on the client's
  // answer alone.
  EXPECT_EQ(one("1", "SELECT CurrentOrder FROM orderdb.POS WHERE POSId = 1"), "201");
  EXPECT_EQ(one("2", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 201"), "6");
  EXPECT_EQ(client({"--compstop", "tabulon1"}).status, 0);
  // Waiting for this log line shows that the component ended by itself before TearDown takes the
  // node away.
  EXPECT_TRUE(log_has("[TABULON] finalized successfully.", std::chrono::seconds(30))) << node_.output_tail();
}

}  // namespace
