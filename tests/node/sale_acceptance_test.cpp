// A store's sale control end to end on a real node: order creation and
// the order id on the embedded POS 9, a listener's refusal rolling back
// the listener's own statements with the order, the serialisation of many
// front ends on one component, the total with the discount component and
// a bus-side tax calculator against the in-process calculators, and the
// purge of old orders at the business end.
#include <gtest/gtest.h>

#include <apr_general.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sale_fixture.h"
#include "cupboard/sqldb_archive.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using sale_test::attribute;
using sale_test::Reply;

// The local MMDDHHMM of a moment, as a number.
long month_day_minute(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return ((local.tm_mon + 1) * 1000000L) + (local.tm_mday * 10000L) + (local.tm_hour * 100L) + local.tm_min;
}

class SaleAcceptance : public sale_test::SaleNode {};

TEST_F(SaleAcceptance, AnOrderOnTheEmbeddedPosHasItsIdAndOneOrderAtATime) {
  add_deployment_bundle("larder");
  add_deployment_bundle("tabulon9");
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_orders("ORDERMGR9", "9")) << node_.output_tail();

  // Read as precisely as the component reads the time (time() follows the
  // system clock a tick late, so `after` could still name the minute before).
  const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const Reply created = order("ORDERMGR9", TK_SLCTRL_OMGR_CREATEORDER, "posId=\"9\" priceList=\"1\"");
  const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_EQ(created.code, 0) << created.raw;
  const std::string id_text = attribute(created.body, "orderId");
  ASSERT_FALSE(id_text.empty()) << created.body;
  const unsigned long long id = std::stoull(id_text);
  EXPECT_EQ(id >> 32, 9u) << id;
  const long minute = static_cast<long>((id >> 8) & 0xFFFFFF);
  EXPECT_TRUE(minute == month_day_minute(before) || minute == month_day_minute(after))
      << minute << " at " << month_day_minute(before);
  EXPECT_EQ(id & 0xFF, 1u) << id;

  const Reply again = order("ORDERMGR9", TK_SLCTRL_OMGR_CREATEORDER, "posId=\"9\" priceList=\"1\"");
  EXPECT_EQ(again.code, 8) << again.raw;
  EXPECT_EQ(again.message, "There is already an order in progress for this POS");

  const Reply sold = order("ORDERMGR9", TK_SLCTRL_OMGR_DOSALE, "posId=\"9\" itemId=\"1001\" qty=\"1\" priceList=\"1\"");
  EXPECT_EQ(sold.code, 0) << sold.raw;
  EXPECT_EQ(attribute(sold.body, "orderId"), id_text);
  // The picture from the cache and built anew are one document.
  const Reply cached = order("ORDERMGR9", TK_SLCTRL_OMGR_ORDERPICT, "posId=\"9\"");
  const Reply fresh = order("ORDERMGR9", TK_SLCTRL_OMGR_ORDERPICT, "posId=\"9\" noCache=\"true\"");
  EXPECT_EQ(cached.code, 0) << cached.raw;
  EXPECT_NE(cached.body.find("itemId=\"1001\""), std::string::npos) << cached.body;
  EXPECT_EQ(cached.body, fresh.body);
  EXPECT_EQ(sale_test::file_rows(pos9_orders(), "SELECT OrderId FROM Orders"), std::vector<std::string>{id_text});
}

TEST_F(SaleAcceptance, AListenersRefusalRollsBackItsOwnStatementsWithTheOrder) {
  add_deployment_bundle("larder");
  add_deployment_bundle("tabulon1");
  add_listener("vetoer", {"POST_NEW_ORDER", "PRE_NEW_LINE"},
               {"POST_NEW_ORDER=PARAM:0\\0INSERT INTO orderdb.Probe (Note) VALUES ('new order')",
                "PRE_NEW_LINE=PARAM:5\\0Item blocked"},
               scratch().file("vetoer.rec"));
  add_listener("watcher", {"ORDER_MODIFIED"}, {}, scratch().file("watcher.rec"));
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(run_sql("CREATE TABLE IF NOT EXISTS orderdb.Probe (Note TEXT)"), 0);
  ASSERT_TRUE(wait_for_orders("ORDERMGR1", "1")) << node_.output_tail();
  // Both listeners have ended their handshake (they subscribe right after).
  ASSERT_TRUE(file_has("vetoer.rec", "start", 30s));
  ASSERT_TRUE(file_has("watcher.rec", "start", 30s));

  // The sale would create the order: POST_NEW_ORDER's statement runs, then
  // PRE_NEW_LINE refuses the line, and all of it rolls back.
  const Reply sold = order("ORDERMGR1", TK_SLCTRL_OMGR_DOSALE, "posId=\"1\" itemId=\"1001\" qty=\"1\" priceList=\"1\"");
  EXPECT_EQ(sold.code, 5) << sold.raw;
  EXPECT_EQ(sold.message, "Item blocked") << sold.raw;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM orderdb.Orders"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM orderdb.POS WHERE CurrentOrder IS NOT NULL"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM orderdb.Probe"), std::vector<std::string>{"0"});
  EXPECT_EQ(order("ORDERMGR1", TK_SLCTRL_OMGR_ORDERPICT, "posId=\"1\"").body.find("<SaleLine"), std::string::npos);

  // An order made without a line keeps the statement, and the watcher
  // hears of it: its first ORDER_MODIFIED is this order's, so the refused
  // sale published none.
  const Reply created = order("ORDERMGR1", TK_SLCTRL_OMGR_CREATEORDER, "posId=\"1\" priceList=\"1\"");
  ASSERT_EQ(created.code, 0) << created.raw;
  EXPECT_EQ(rows("SELECT Note FROM orderdb.Probe"), std::vector<std::string>{"new order"});
  EXPECT_TRUE(file_has("watcher.rec", "ORDER_MODIFIED", 30s)) << scratch().read("watcher.rec");
  std::istringstream lines(scratch().read("watcher.rec"));
  std::string first_event;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("TK_EVT_EVENT", 0) == 0) {
      first_event = line;
      break;
    }
  EXPECT_NE(first_event.find("orderId=\"" + attribute(created.body, "orderId") + "\""), std::string::npos)
      << first_event;
  EXPECT_EQ(first_event.find("SaleLine"), std::string::npos) << first_event;
}

// The tax calculator's answer for the first order of the node (id 1 from
// the persistence component's sequencer): two order-level taxes.
const char* const kTwoTaxes =
    "LEVIER/LEVIER=PARAM:0\\0<Order posId=\"1\" orderId=\"1\">"
    "<TaxItem lineNumber=\"0\" level=\"0\" taxIndex=\"A\" taxAmountBD=\"0.10\" taxAmountAD=\"0.10\" taxIncluded=\"1\"/>"
    "<TaxItem lineNumber=\"0\" level=\"0\" taxIndex=\"B\" taxAmountBD=\"0.20\" taxAmountAD=\"0.20\" taxIncluded=\"1\"/>"
    "</Order>";

TEST_F(SaleAcceptance, TheTotalTakesTheBusSideTaxesOrComputesThemInProcess) {
  add_deployment_bundle("larder");
  add_deployment_bundle("rebater");
  add_deployment_bundle("tabulon1");
  add_deployment_bundle("tabulon9");
  add_listener("taxer", {"LEVIER"}, {kTwoTaxes});
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_orders("ORDERMGR1", "1")) << node_.output_tail();
  ASSERT_TRUE(wait_for_orders("ORDERMGR9", "9")) << node_.output_tail();

  // The same order on both: a burger (food, 10 % included) and a lemon
  // soda (drink, 20 % included).
  for (const char* pos : {"1", "9"}) {
    const std::string service = std::string("ORDERMGR") + pos;
    const std::string posid = std::string("posId=\"") + pos + "\"";
    for (const char* item : {"1001", "5001"}) {
      const Reply sold = order(service, TK_SLCTRL_OMGR_DOSALE, posid + " itemId=\"" + item + "\" qty=\"1\" priceList=\"1\"");
      EXPECT_EQ(sold.code, 0) << pos << " " << item << ": " << sold.raw;
    }
  }
  const Reply total1 = order("ORDERMGR1", TK_SLCTRL_OMGR_ORDERTOTAL, "posId=\"1\"");
  ASSERT_EQ(total1.code, 0) << total1.raw << node_.output_tail();
  EXPECT_EQ(attribute(total1.body, "totalAmount"), "8.70") << total1.body;
  const std::string id1 = attribute(total1.body, "orderId");
  ASSERT_EQ(id1, "1");
  EXPECT_EQ(rows("SELECT TotalTaxAmountBD FROM orderdb.Orders WHERE OrderId = " + id1),
            std::vector<std::string>{"0.30"});

  const Reply total9 = order("ORDERMGR9", TK_SLCTRL_OMGR_ORDERTOTAL, "posId=\"9\"");
  ASSERT_EQ(total9.code, 0) << total9.raw;
  EXPECT_EQ(attribute(total9.body, "totalAmount"), "8.70") << total9.body;
  // 6.50 * 10/110 = 0.59 and 2.20 * 20/120 = 0.37, each rounded half up.
  EXPECT_EQ(attribute(total9.body, "totTaxAmount"), "0.96") << total9.body;
  const std::string id9 = attribute(total9.body, "orderId");
  EXPECT_EQ(sale_test::file_rows(pos9_orders(), "SELECT TaxRuleId || ':' || TaxAmount FROM OrderTax WHERE OrderId = " +
                                                    id9 + " AND LineNumber > 0 ORDER BY TaxRuleId"),
            (std::vector<std::string>{"1:0.59", "2:0.37"}));
}

TEST_F(SaleAcceptance, AnExemptDiscountStaysOnItsLineThroughTheTotal) {
  add_deployment_bundle("larder");
  add_deployment_bundle("rebater");
  add_deployment_bundle("tabulon1");
  add_deployment_bundle("tabulon9");
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_orders("ORDERMGR1", "1")) << node_.output_tail();
  ASSERT_TRUE(wait_for_orders("ORDERMGR9", "9")) << node_.output_tail();

  // 902 lowers the price; 903 is listed as exempt by the sample discount
  // database: recorded on the line, it lowers nothing. POS 1 totals with
  // the discount component over the bus, POS 9 in process.
  for (const char* pos : {"1", "9"}) {
    SCOPED_TRACE(std::string("POS ") + pos);
    const std::string service = std::string("ORDERMGR") + pos;
    const std::string posid = std::string("posId=\"") + pos + "\"";
    const Reply sold = order(service, TK_SLCTRL_OMGR_DOSALE, posid + " itemId=\"1001\" qty=\"1\" priceList=\"1\"");
    ASSERT_EQ(sold.code, 0) << sold.raw;
    const std::string id = attribute(sold.body, "orderId");
    for (const char* discount : {"902", "903"}) {
      const Reply applied = order(service, TK_SLCTRL_OMGR_APPLY_DISCOUNT,
                                  posid + " discountId=\"" + discount +
                                      "\" discountAmount=\"0.50\" lineNumber=\"1\" itemId=\"1001\" level=\"0\" "
                                      "partCode=\"1001\"");
      ASSERT_EQ(applied.code, 0) << applied.raw;
    }
    const auto discounts = [&] {
      const std::string sql = std::string("SELECT LineNumber || ':' || DiscountId || ':' || DiscountAmount FROM ") +
                              (pos == std::string("9") ? "" : "orderdb.") + "OrderDiscount WHERE OrderId = " + id +
                              " ORDER BY LineNumber, DiscountId";
      return pos == std::string("9") ? sale_test::file_rows(pos9_orders(), sql) : rows(sql, "0");
    };
    const std::vector<std::string> both = {"1:902:0.50", "1:903:0.50"};
    ASSERT_EQ(discounts(), both);
    const Reply total = order(service, TK_SLCTRL_OMGR_ORDERTOTAL, posid);
    ASSERT_EQ(total.code, 0) << total.raw << node_.output_tail();
    EXPECT_EQ(discounts(), both);
    // Only the discount that is not exempt lowers the line.
    const std::string line = std::string("SELECT DiscountAmount FROM ") + (pos == std::string("9") ? "" : "orderdb.") +
                             "CurrentOrderItem WHERE OrderId = " + id + " AND LineNumber = 1 AND Level = '0'";
    EXPECT_EQ(pos == std::string("9") ? sale_test::file_rows(pos9_orders(), line) : rows(line, "0"),
              std::vector<std::string>{"0.50"});
  }
}

// The types of the ORDER_MODIFIED events in a test component's record.
std::vector<std::string> order_modified_types(const std::string& record) {
  std::vector<std::string> types;
  std::istringstream lines(record);
  const std::string mark = "\\0ORDER_MODIFIED\\0";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TK_EVT_EVENT", 0) != 0) continue;
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const size_t from = at + mark.size();
    types.push_back(line.substr(from, line.find("\\0", from) - from));
  }
  return types;
}

TEST_F(SaleAcceptance, ConcurrentFrontEndsAreServedOneRequestAtATime) {
  add_deployment_bundle("larder");
  // One component for every POS: the POS 1 bundle without its POS group.
  std::string shared = sale_test::without_group(quenzo_test::deployment_bundle("tabulon1"), "POS");
  ASSERT_EQ(shared.find("posid"), std::string::npos);
  add_bundle("tabulon", quenzo_test::renamed_bundle(shared, "tabulon"));
  add_listener("watcher", {"ORDER_MODIFIED"}, {}, scratch().file("watcher.rec"));
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_orders("ORDERMGR", "1")) << node_.output_tail();
  ASSERT_TRUE(file_has("watcher.rec", "start", 30s));

  // Eight front ends, four on each POS, 25 sales each, every sale its own
  // client process.
  constexpr int kClients = 8;
  constexpr int kSales = 25;
  std::vector<std::vector<std::string>> outputs(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const std::string pos = c % 2 == 0 ? "1" : "2";
      for (int i = 0; i < kSales; ++i)
        outputs[c].push_back(
            quenzo_test::run_child({quenzo_test::program("bus_client"), "--hypervisor", node_.tcp(), "--service",
                                    "ORDERMGR", "--token", "TK_SLCTRL_OMGR_DOSALE", "--format", "1", "--data",
                                    "<Request posId=\"" + pos + "\" itemId=\"5001\" qty=\"1\" priceList=\"1\"/>",
                                    "--timeout", "120000"},
                                   150s)
                .output);
    });
  for (std::thread& t : clients) t.join();
  int answered = 0;
  for (const auto& client : outputs)
    for (const std::string& out : client) {
      if (out.find("rc=\"0\"") != std::string::npos) ++answered;
      else ADD_FAILURE() << out;
    }
  EXPECT_EQ(answered, kClients * kSales);

  // Each POS's order has lines 1 to 100, each once.
  std::vector<std::string> expected;
  for (int line = 1; line <= kClients / 2 * kSales; ++line) expected.push_back(std::to_string(line));
  for (const char* instance : {"0", "1"})
    EXPECT_EQ(rows("SELECT LineNumber FROM orderdb.CurrentOrderItem WHERE Level = '0' ORDER BY LineNumber",
                   instance),
              expected)
        << "instance " << instance;

  // An event for every sale (besides each order's creation).
  std::vector<std::string> sales;
  EXPECT_TRUE(quenzo_test::eventually(
      [&] {
        sales.clear();
        for (const std::string& type : order_modified_types(scratch().read("watcher.rec")))
          if (type != "CREATE_ORDER") sales.push_back(type);
        return sales.size() >= static_cast<size_t>(kClients * kSales);
      },
      60s, 200ms));
  EXPECT_EQ(sales.size(), static_cast<size_t>(kClients * kSales));

  // The component's log: each request's Replied line right after its own
  // Received line. The last sale's event can reach the watcher before its
  // Replied line has passed the hypervisor's log pipe, so the lines are read
  // until all of them are there.
  std::vector<std::string> steps;
  EXPECT_TRUE(quenzo_test::eventually(
      [&] {
        steps.clear();
        for (const std::string& line : log_lines("[TK_SLCTRL_OMGR_DOSALE] "))
          steps.push_back(line.find("] Received") != std::string::npos ? "Received" : "Replied");
        return steps.size() >= static_cast<size_t>(2 * kClients * kSales);
      },
      30s, 200ms));
  ASSERT_EQ(steps.size(), static_cast<size_t>(2 * kClients * kSales));
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], i % 2 == 0 ? "Received" : "Replied") << i;
}

TEST_F(SaleAcceptance, TheBusinessEndArchivesTheOrdersBeforeTheKeptWeek) {
  add_deployment_bundle("larder");
  std::string pos2 = quenzo_test::deployment_bundle("tabulon2");
  const std::string enabled = "<key name=\"Enabled\"><string>true</string></key>";
  ASSERT_NE(pos2.find(enabled), std::string::npos);
  pos2.replace(pos2.find(enabled), enabled.size(),
               enabled + "<key name=\"WaitTimeBeforeTrigger\"><string>1</string></key>");
  add_bundle("tabulon2", pos2);
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_orders("ORDERMGR2", "2")) << node_.output_tail();

  // Orders of 2, 3 and 10 May on POS 2 (its instance is the second).
  ASSERT_EQ(run_sql("INSERT INTO orderdb.Orders (OrderId, StateId, BusinessPeriod, POSId) VALUES "
                    "(502, 5, 20240502, 2), (503, 5, 20240503, 2), (510, 5, 20240510, 2);"
                    "INSERT INTO orderdb.OrderItem (OrderId, LineNumber, ItemId, Level, PartCode, OrderedQty) "
                    "VALUES (502, 1, '1001', '0', 1001, 1), (510, 1, '1001', '0', 1001, 1);",
                    "1"),
            0);

  const quenzo_test::ChildResult published = quenzo_test::run_child(
      {quenzo_test::program("bus_client"), "--address", node_.tcp(), "--token", "TK_EVT_EVENT", "--param",
       "<Event subject=\"POS_STATECHANGED\" type=\"BUSINESSEND\"><POSState posid=\"2\"/></Event>", "--param",
       "POS_STATECHANGED", "--param", "BUSINESSEND", "--param", "true", "--param", "2", "--param", "1200", "--param",
       "", "--timeout", "60000"},
      70s);
  EXPECT_EQ(published.status, 0) << published.output;
  ASSERT_TRUE(log_has("Persistence component purge executed: ", 60s)) << node_.output_tail();

  EXPECT_EQ(rows("SELECT OrderId FROM orderdb.Orders ORDER BY OrderId", "1"), (std::vector<std::string>{"503", "510"}));
  EXPECT_EQ(rows("SELECT OrderId FROM orderdb.OrderItem", "1"), std::vector<std::string>{"510"});
  std::vector<std::string> archives;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(datadir() + "/purged_data", ec))
    if (e.path().extension() == ".zip") archives.push_back(e.path().string());
  ASSERT_EQ(archives.size(), 1u);
  const std::string unpacked = scratch().file("archive.db");
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  EXPECT_EQ(uncompressFile(pool, archives[0].c_str(), unpacked.c_str()), 0);
  apr_pool_destroy(pool);
  EXPECT_EQ(sale_test::file_rows(unpacked, "SELECT OrderId FROM Orders"), std::vector<std::string>{"502"});
  EXPECT_EQ(sale_test::file_rows(unpacked, "SELECT OrderId || ':' || LineNumber FROM OrderItem"),
            std::vector<std::string>{"502:1"});
}

}  // namespace
