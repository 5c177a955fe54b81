// Tenders, tender resets and custom properties on a real store node: the
// sample deployment's persistence component with its two order database
// instances (POS 1 in the first, POS 2 in the second), the sale control
// components of POS 1 and POS 2 through it, and a listener of
// ORDER_MODIFIED (the test component program). The orders are written in
// this process through a record of the persistence service.
#include <gtest/gtest.h>

#include <apr_dbd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "order_seed.h"
#include "sqlcall.h"
#include "store_node.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/easy.h"
#include "switchyard/tokens.h"
#include "tabulon.h"

namespace {

using namespace std::chrono_literals;

class TabulonPaymentsNode : public quenzo_test::StoreNodeTest {
 protected:
  void SetUp() override {
    StoreNodeTest::SetUp();
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
    record_ = scratch().path() + "/listener.txt";
    add_deployment_bundle("larder");
    // The sale control components start once the persistence service is up.
    for (const char* name : {"tabulon1", "tabulon2"}) {
      std::string text = quenzo_test::deployment_bundle(name);
      const std::string automatic = "<key name=\"InitialState\"><string>automatic</string></key>";
      ASSERT_NE(text.find(automatic), std::string::npos) << name;
      text.replace(text.find(automatic), automatic.size(), "<key name=\"InitialState\"><string>manual</string></key>");
      add_bundle(name, text);
    }
    add_bundle("listener", quenzo_test::bundle_text("listener", quenzo_test::program("test_component"),
                                                    {"--name", "Listener", "--subscribe", "ORDER_MODIFIED", "--record",
                                                     record_, "--exit-after", "600"}));
    start_store();
    ASSERT_FALSE(HasFailure());
    for (const char* name : {"tabulon1", "tabulon2"}) ASSERT_EQ(client({"--compstart", name}).status, 0) << name;
    setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(kPort).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("TABULON", &status, __FILE__, __LINE__);
    ASSERT_NE(bus_, nullptr) << status;
    ASSERT_EQ(initPersistenceLayer(pool_, bus_, &s_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    if (pool_) apr_pool_destroy(pool_);
    if (bus_) MB_EasyFinalize(bus_);
    apr_terminate();
    StoreNodeTest::TearDown();
  }

  void select(const char* pos) { apr_dbd_set_dbname(s_->driver, pool_, s_->handle, pos); }
  std::string one(const char* pos, const std::string& query) {
    select(pos);
    apr_dbd_results_t* rows = nullptr;
    EXPECT_EQ(tabulon::run_select(pool_, s_, query, &rows), 0) << query;
    const tabulon::Rows read = tabulon::read_rows(pool_, s_, rows);
    return read.empty() ? "<none>" : tabulon::cell_text(s_, read.rows[0], 0);
  }
  // An order request to the component of the POS, located through the
  // hypervisor (retried while the component is not up yet).
  quenzo_test::Answer order(const char* pos, int32_t token, const std::string& attributes) {
    const std::string service = std::string("ORDERMGR") + pos;
    quenzo_test::Answer a;
    quenzo_test::eventually(
        [&] {
          const quenzo_test::Answer found = ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
          const std::vector<std::string> at = quenzo_test::split_params(found.data);
          if (found.token != TK_SYS_ACK || at.size() < 2) return false;
          a = quenzo_test::ask(at[0], std::atoi(at[1].c_str()), token, "<Request " + attributes + "/>", FM_XML,
                               30'000'000, service.c_str());
          return a.arrived;
        },
        60s, 200ms);
    return a;
  }
  static std::string code(const quenzo_test::Answer& a) {
    const size_t at = a.data.find("rc=\"");
    return at == std::string::npos ? "" : a.data.substr(at + 4, a.data.find('"', at + 4) - at - 4);
  }

  apr_pool_t* pool_ = nullptr;
  MB_EasyContext* bus_ = nullptr;
  TabulonDbSession* s_ = nullptr;
  std::string record_;
};

TEST_F(TabulonPaymentsNode, TendersAndPropertiesAcrossBothInstances) {
  tabulon_test::OrderSeed seed(pool_, s_);
  // 301: POS 1's current order, totalled; 401: paid at POS 2, in POS 2's
  // instance.
  select("1");
  seed.order("301", "1", "1101", "1");
  seed.must("totalOrder", {{"orderid", "301"}, {"stateid", "1"}});
  seed.must("setOrderCustomProperty", {{"orderid", "301"}, {"key", "table"}, {"value", "4"}});
  select("2");
  seed.order("401", "2", "5001", "1");
  seed.must("totalOrder", {{"orderid", "401"}, {"stateid", "1"}});
  seed.must("setTenderedAmount", {{"orderid", "401"}, {"tenderid", "1"}, {"amount", "5.00"}});
  seed.must("paidOrder", {{"orderid", "401"}});
  seed.must("setOrderCustomProperty", {{"orderid", "401"}, {"key", "table"}, {"value", "9"}});
  ASSERT_FALSE(HasFailure());

  // A cash tender of what is due pays POS 1's order; the listener hears it.
  const quenzo_test::Answer paid = order("1", TK_SLCTRL_OMGR_DOTENDER, "posId=\"1\" tenderId=\"1\"");
  EXPECT_EQ(paid.token, TK_SYS_ACK) << paid.data << node_.output_tail();
  EXPECT_NE(paid.data.find("orderId=\"301\" totalTender=\"1.90\" dueAmount=\"0.00\""), std::string::npos)
      << paid.data;
  EXPECT_EQ(one("1", "SELECT StateId FROM orderdb.Orders WHERE OrderId = 301"), "5");
  EXPECT_TRUE(quenzo_test::eventually(
      [&] {
        for (const std::string& line : quenzo_test::file_lines(record_))
          if (line.find("TK_EVT_EVENT") == 0 && line.find("ORDER_MODIFIED\\0PAID\\0") != std::string::npos)
            return true;
        return false;
      },
      30s))
      << node_.log();

  // The paid order of POS 2 is not POS 1's to reset.
  const quenzo_test::Answer elsewhere =
      order("1", TK_SLCTRL_OMGR_RESETORDERTENDER, "posId=\"1\" orderId=\"401\" orderTenders='[{\"tenderId\":1}]'");
  EXPECT_EQ(code(elsewhere), "10") << elsewhere.data;
  EXPECT_TRUE(quenzo_test::eventually([&] {
    return !log_lines("order id [401] is running on a POS instance different from the requesting one (request "
                      "from 1/ order is  in 2)")
                .empty();
  }));
  // POS 2: tenders that leave it short are refused, covering ones replace
  // the old ones.
  const quenzo_test::Answer short_paid = order(
      "2", TK_SLCTRL_OMGR_RESETORDERTENDER, "posId=\"2\" orderId=\"401\" orderTenders='[{\"tenderId\":1,\"amount\":\"1\"}]'");
  EXPECT_EQ(code(short_paid), "11") << short_paid.data;
  EXPECT_EQ(one("2", "SELECT TenderAmount FROM orderdb.OrderTender WHERE OrderId = 401"), "5.00");
  const quenzo_test::Answer covered = order(
      "2", TK_SLCTRL_OMGR_RESETORDERTENDER, "posId=\"2\" orderId=\"401\" orderTenders='[{\"tenderId\":2,\"amount\":\"3\"}]'");
  EXPECT_EQ(code(covered), "0") << covered.data;
  EXPECT_EQ(one("2", "SELECT TenderId || ':' || TenderAmount FROM orderdb.OrderTender WHERE OrderId = 401"), "2:3.00");

  // Custom properties of both instances' orders, from POS 1.
  const quenzo_test::Answer both =
      order("1", TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, "posId=\"1\" orderId=\"301,401\" key=\"table\"");
  EXPECT_EQ(code(both), "0");
  EXPECT_NE(both.data.find("<Order orderId=\"301\">"), std::string::npos) << both.data;
  EXPECT_NE(both.data.find("<OrderProperty key=\"table\" value=\"4\"/>"), std::string::npos) << both.data;
  EXPECT_NE(both.data.find("<Order orderId=\"401\">"), std::string::npos) << both.data;
  EXPECT_NE(both.data.find("<OrderProperty key=\"table\" value=\"9\"/>"), std::string::npos) << both.data;
  const quenzo_test::Answer one_order =
      order("1", TK_SLCTRL_OMGR_GETCUSTOMPROPERTY, "posId=\"1\" orderId=\"401\"");
  EXPECT_NE(one_order.data.find("<Order orderId=\"401\" instance=\"2\">"), std::string::npos) << one_order.data;
  // A custom property set through the order's id in the other instance.
  EXPECT_EQ(code(order("1", TK_SLCTRL_OMGR_SETCUSTOMPROPERTY, "posId=\"1\" orderId=\"401\" key=\"guest\" value=\"Ann\"")),
            "0");
  EXPECT_EQ(one("2", "SELECT Value FROM orderdb.OrderCustomProperties WHERE OrderId = 401 AND Key = 'guest'"), "Ann");
}

}  // namespace
