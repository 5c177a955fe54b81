// tabulon on a real store node (store_node.h): the sample deployment's
// persistence component and the bundle of POS 1, started on request once
// the test has written its rows. Its services are found through the
// hypervisor, its start-up clean-up runs through the persistence service,
// a message for the product service in another case reaches it and another
// service name is refused, the program's test client works against the
// node, and the stop ends it without a leak report; and the pictures of
// seeded orders through the persistence service over its two order
// database instances.
#include <gtest/gtest.h>

#include <apr_dbd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agent_stand_in.h"
#include "frame.h"
#include "order_seed.h"
#include "picture.h"
#include "store_node.h"
#include "tabulon_program.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

std::string golden(const char* name) { return std::string(PICTURE_GOLDEN_DIR) + "/" + name; }

using namespace std::chrono_literals;
using persistence_test::RequestDocument;

class TabulonNode : public quenzo_test::StoreNodeTest {
 protected:
  // A statement list (or one query) on the order database instance of
  // POS 1 (instance 0); the Response document.
  std::string sql(const std::string& statement) const {
    RequestDocument doc;
    doc.stmt(statement).element("INSTANCE", "0").component("tester.(1:0x1)");
    const quenzo_test::Answer a = ask_service("Persistence", TK_PERSIST_QUERYEXEC, doc, FM_XML, 60'000'000);
    return a.token == TK_PERSIST_QUERYEXEC ? a.data : std::string();
  }
  // Where the hypervisor finds the service: address and port.
  std::vector<std::string> where(const std::string& service) const {
    const quenzo_test::Answer found = ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
    if (found.token != TK_SYS_ACK) return {};
    return quenzo_test::split_params(found.data);
  }
  // A request to the service (located through the hypervisor) that names
  // the service as `as`.
  quenzo_test::Answer ask_as(const std::string& service, const char* as, int32_t token, const std::string& data,
                             int32_t format = FM_XML) const {
    const std::vector<std::string> at = where(service);
    if (at.size() < 2) return {};
    return quenzo_test::ask(at[0], std::atoi(at[1].c_str()), token, data, format, 30'000'000, as);
  }
  // The program with the node's address in its environment.
  quenzo_test::ChildResult tabulon(const std::vector<std::string>& args) const {
    return tabulon_test::run_tabulon(workdir(), kPort, args);
  }
};

TEST_F(TabulonNode, ThePosOneComponentServesThroughThePersistenceService) {
  add_deployment_bundle("larder");
  std::string pos1 = quenzo_test::deployment_bundle("tabulon1");
  const std::string automatic = "<key name=\"InitialState\"><string>automatic</string></key>";
  ASSERT_NE(pos1.find(automatic), std::string::npos);
  pos1.replace(pos1.find(automatic), automatic.size(), "<key name=\"InitialState\"><string>manual</string></key>");
  add_bundle("tabulon1", pos1);
  start_store();
  ASSERT_FALSE(HasFailure());

  // Order 11 is POS 1's current order; order 12 is nobody's, its line a
  // stray one.
  ASSERT_EQ(persistence_test::response_rc(
                sql("INSERT INTO orderdb.Orders (OrderId, StateId, BusinessPeriod) VALUES (11, 2, 20240510), "
                    "(12, 2, 20240510);"
                    "INSERT INTO orderdb.POS (POSId, CurrentOrder) VALUES (1, 11);"
                    "INSERT INTO orderdb.CurrentOrderItem (OrderId, LineNumber, ItemId, Level, PartCode, OrderedQty) "
                    "VALUES (11, 1, '1001', '0', 1001, 1), (12, 1, '1101', '0', 1101, 2);")),
            0);
  EXPECT_EQ(client({"--compstart", "tabulon1"}).status, 0);
  // Both services found through the hypervisor: the picture of POS 1's
  // current order, and the menu, also when the message names the product
  // service in lower case; another name is refused without data.
  quenzo_test::Answer picture;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        picture = ask_as("ORDERMGR1", "ORDERMGR1", TK_SLCTRL_OMGR_ORDERPICT, "<Request posId=\"1\"/>");
        return picture.arrived;
      },
      60s, 200ms))
      << node_.output_tail();
  EXPECT_EQ(picture.token, TK_SYS_ACK) << picture.data;
  EXPECT_NE(picture.data.find("orderId=\"11\""), std::string::npos) << picture.data;
  EXPECT_EQ(persistence_test::response_rows(sql("SELECT OrderId FROM orderdb.CurrentOrderItem ORDER BY OrderId")),
            std::vector<std::string>{"11"});
  const quenzo_test::Answer menu = ask_as("PRODUCTMGR1", "productmgr1", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>");
  EXPECT_EQ(menu.token, TK_SYS_ACK) << menu.data;
  EXPECT_NE(menu.data.find("<Item productName="), std::string::npos) << menu.data;
  const quenzo_test::Answer other = ask_as("PRODUCTMGR1", "KITCHEN1", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>");
  EXPECT_EQ(other.token, TK_SYS_NAK);
  EXPECT_TRUE(other.data.empty());

  // The test client against the node.
  const quenzo_test::ChildResult asked = tabulon({"--test", "0x00900001", "-s", "PRODUCTMGR1", "-p", "1"});
  EXPECT_EQ(asked.status, 0);
  EXPECT_NE(asked.output.find("Response parameters:"), std::string::npos) << asked.output;
  EXPECT_NE(asked.output.find("\tparam[0000] = [0]"), std::string::npos) << asked.output;
  EXPECT_NE(asked.output.find("<Menu>"), std::string::npos) << asked.output;

  // The stop ends it cleanly: its finalising line, no leak report, and
  // no ERROR of its own.
  EXPECT_EQ(client({"--compstop", "tabulon1"}).status, 0);
  EXPECT_TRUE(log_has("[TABULON] finalized successfully.", 30s)) << node_.output_tail();
  EXPECT_FALSE(std::filesystem::exists(workdir() + "/memleak.log"));
  std::vector<std::string> alarms = log_lines("<ERROR");
  for (const std::string& line : log_lines("<FATAL")) alarms.push_back(line);
  EXPECT_EQ(alarms, std::vector<std::string>{});
}

// Pictures of the seeded orders through the persistence service, over its
// two order database instances, against the golden documents of the
// in-process pictures (the instance attribute, which only addressable
// instances have, is checked apart).
class TabulonNodePicture : public TabulonNode {
 protected:
  void SetUp() override {
    TabulonNode::SetUp();
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
  }
  void TearDown() override {
    if (pool_) apr_pool_destroy(pool_);  // closes the record
    if (bus_) MB_EasyFinalize(bus_);
    apr_terminate();
    TabulonNode::TearDown();
  }
  // A record through the node's persistence service.
  void open_record() {
    // The database drivers are loaded by name from the library path.
    setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(kPort).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("TABULON", &status, __FILE__, __LINE__);
    ASSERT_NE(bus_, nullptr) << status;
    ASSERT_EQ(initPersistenceLayer(pool_, bus_, &session_, nullptr, nullptr, nullptr), 0);
    context_.instances_addressable = 1;
  }
  void select(const char* posid) { apr_dbd_set_dbname(session_->driver, pool_, session_->handle, posid); }
  std::string picture(int list, const char* posid, const char* orders, int* rc = nullptr, const char** instance = nullptr) {
    const char* text = nullptr;
    const int result = ordermgr_pos_orderPicture(pool_, list ? &context_ : nullptr, session_, list, posid, orders, 1, 1,
                                                 0, nullptr, nullptr, &text, instance);
    if (rc)
      *rc = result;
    else
      EXPECT_EQ(result, 0) << (session_->last_error ? session_->last_error : "");
    return text ? text : "";
  }

  apr_pool_t* pool_ = nullptr;
  MB_EasyContext* bus_ = nullptr;
  TabulonDbSession* session_ = nullptr;
  TabulonContext context_{};
};

std::string without_instances(const std::string& text) {
  static const std::regex instance(" instance=\"[^\"]*\"");
  return std::regex_replace(text, instance, "");
}

TEST_F(TabulonNodePicture, PicturesThroughThePersistenceServiceMatchTheInProcessOnes) {
  add_deployment_bundle("larder");
  start_store();
  ASSERT_FALSE(HasFailure());
  open_record();
  ASSERT_FALSE(HasFailure());
  // The seeded orders in the instance of POS 1; order 201 in POS 2's.
  select("1");
  tabulon_test::OrderSeed seed(pool_, session_);
  seed.all();
  select("2");
  seed.order("201", "2", "5002", "1");
  ASSERT_FALSE(HasFailure());

  select("1");
  EXPECT_EQ(tabulon_test::normalised(picture(0, "1", nullptr)), quenzo_test::read_text(golden("single.xml")));
  EXPECT_EQ(tabulon_test::normalised(picture(0, "6", nullptr)), quenzo_test::read_text(golden("single_paid.xml")));
  // Each POS's order from its own instance; POS 3 has none.
  EXPECT_NE(picture(0, "2", nullptr).find("orderId=\"201\""), std::string::npos);
  EXPECT_EQ(picture(0, "3", nullptr), "");

  // The list over both instances, in ascending order, its temporary POS
  // rows gone afterwards.
  const char* instance = nullptr;
  const std::string list = picture(1, nullptr, "201; 103|102,101", nullptr, &instance);
  EXPECT_LT(list.find("orderId=\"101\""), list.find("orderId=\"102\""));
  EXPECT_LT(list.find("orderId=\"103\""), list.find("orderId=\"201\""));
  EXPECT_NE(list.find("instance=\"2\""), std::string::npos) << list;
  EXPECT_NE(list.find("instance=\"1\""), std::string::npos) << list;
  EXPECT_EQ(tabulon_test::normalised(without_instances(picture(1, nullptr, "103; 101|102"))),
            quenzo_test::read_text(golden("list.xml")));
  for (const char* pos : {"1", "2"}) {
    select(pos);
    apr_dbd_results_t* rows = nullptr;
    ASSERT_EQ(tabulon::run_select(pool_, session_, "SELECT COUNT(*) FROM temp.TempPOS", &rows), 0);
    const auto read = tabulon::read_rows(pool_, session_, rows);
    ASSERT_EQ(read.rows.size(), 1u);
    EXPECT_STREQ(tabulon::cell_text(session_, read.rows[0], 0), "0") << pos;
  }
  // Refused while a transaction is open.
  ASSERT_EQ(ordermgr_openTransaction(pool_, session_, nullptr), 0);
  int rc = 0;
  EXPECT_EQ(picture(1, nullptr, "101", &rc), "");
  EXPECT_EQ(rc, 20014);
  EXPECT_EQ(ordermgr_closeTransaction(pool_, session_, 1), 0);
}

}  // namespace
