// The main road of a store on a real node (store_node.h): the sample
// deployment's persistence component and discount component, the sale
// control of POS 1 (through the persistence component) and of POS 9 (in
// process), a test component as the bus-side tax calculator, and the bus
// client and tabulon's test client as front ends. A sale on POS 1's order,
// its total with the discount component's and the tax listener's answers
// written into the order, its void; on POS 9 a sale that creates the order
// and its total with the calculators in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_stand_in.h"
#include "kitbag/cxx/xml.h"
#include "store_node.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using persistence_test::RequestDocument;

// The tax calculator's answer for order 11 of POS 1: one line tax and the
// order's total tax.
const char* const kTaxAnswer =
    "LEVIER/LEVIER=PARAM:0\\0<Order posId=\"1\" orderId=\"11\">"
    "<TaxItem lineNumber=\"1\" level=\"0\" itemId=\"1001\" partCode=\"1001\" taxIndex=\"A\" taxAmountBD=\"2.08\" "
    "taxAmountAD=\"2.08\" baseAmountBD=\"10.92\" baseAmountAD=\"10.92\" taxRuleId=\"1\" taxIncluded=\"1\" "
    "taxRate=\"19.00\" taxAmount=\"2.08\"/>"
    "<TaxItem lineNumber=\"0\" level=\"0\" taxAmountBD=\"2.08\" taxAmountAD=\"2.08\" taxIncluded=\"1\"/></Order>";

class TabulonSaleNode : public quenzo_test::StoreNodeTest {
 protected:
  void start_node() {
    add_deployment_bundle("larder");
    add_deployment_bundle("rebater");
    add_deployment_bundle("tabulon1");
    add_deployment_bundle("tabulon9");
    // (The configuration file carries the answer's markup escaped.)
    add_bundle("taxer", quenzo_test::bundle_text("taxer", quenzo_test::program("test_component"),
                                                 {"--name", "Taxer", "--subscribe", "LEVIER", "--answer", kitbag::xml_escaped(kTaxAnswer),
                                                  "--exit-after", "600"}));
    start_store();
  }
  // A query on POS 1's order database instance; its rows.
  std::vector<std::string> rows(const std::string& statement) const {
    RequestDocument doc;
    doc.stmt(statement).element("INSTANCE", "0").component("tester.(1:0x1)");
    const quenzo_test::Answer a = ask_service("Persistence", TK_PERSIST_QUERYEXEC, doc, FM_XML, 60'000'000);
    return persistence_test::response_rows(a.data);
  }
  // One order request to POS 1's order service, located through the
  // hypervisor.
  quenzo_test::Answer order(int32_t token, const std::string& attributes) const {
    const quenzo_test::Answer found = ask(TK_WARDEN_FIND_SERVICE, "ORDERMGR1", FM_STRING, 5'000'000);
    const std::vector<std::string> at = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || at.size() < 2) return {};
    return quenzo_test::ask(at[0], std::atoi(at[1].c_str()), token, "<Request posId=\"1\" " + attributes + "/>",
                            FM_XML, 120'000'000, "ORDERMGR1");
  }
  // One order request with the bus client (XML attributes).
  quenzo_test::ChildResult bus_client(const char* service, const char* token, const std::string& attributes) const {
    return quenzo_test::run_child({quenzo_test::program("bus_client"), "--hypervisor", node_.tcp(), "--service",
                                   service, "--token", token, "--format", "1", "--data",
                                   "<Request " + attributes + "/>", "--timeout", "60000"},
                                  70s);
  }
  // One order request with tabulon's test client (positional values).
  quenzo_test::ChildResult test_client(const char* token, const char* service, const std::string& params) const {
    quenzo_test::ChildOptions options;
    options.output = quenzo_test::ChildOptions::Output::pipe;
    options.workdir = workdir();
    options.env["WARDENIP"] = "127.0.0.1";
    options.env["WARDENPORT"] = std::to_string(kPort);
    options.env["LD_LIBRARY_PATH"] = quenzo_test::libraries_folder();
    return quenzo_test::run_child(
        {quenzo_test::program("tabulon"), "--test", token, "--service", service, "--params", params}, 60s, options);
  }
};

TEST_F(TabulonSaleNode, SellTotalAndVoidOnBothKindsOfPos) {
  start_node();
  ASSERT_FALSE(HasFailure());
  // Order 11 is in progress at POS 1.
  ASSERT_EQ(persistence_test::response_rc(
                [&] {
                  RequestDocument doc;
                  doc.stmt("INSERT INTO orderdb.Orders (OrderId, StateId, BusinessPeriod, PriceList1) VALUES (11, 1, "
                           "20240510, '1'); INSERT INTO orderdb.POS (POSId, CurrentOrder) VALUES (1, 11);")
                      .element("INSTANCE", "0")
                      .component("tester.(1:0x1)");
                  return ask_service("Persistence", TK_PERSIST_QUERYEXEC, doc, FM_XML, 60'000'000).data;
                }()),
            0);

  // A sale of two burgers from the bus client.
  quenzo_test::ChildResult sold;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        sold = bus_client("ORDERMGR1", "TK_SLCTRL_OMGR_DOSALE", "posId=\"1\" itemId=\"1001\" qty=\"2\" priceList=\"1\"");
        return sold.status == 0;
      },
      60s, 500ms))
      << sold.output << node_.output_tail();
  EXPECT_NE(sold.output.find("rc=\"0\""), std::string::npos) << sold.output;
  EXPECT_NE(sold.output.find("orderId=\"11\""), std::string::npos) << sold.output;
  EXPECT_EQ(rows("SELECT ItemId || ':' || OrderedQty FROM orderdb.CurrentOrderItem WHERE OrderId = 11 AND Level = '0'"),
            std::vector<std::string>{"1001:2"});

  // The total: the discount component answers REBATER, the test component
  // LEVIER; both answers are written into the order.
  const quenzo_test::Answer total = order(TK_SLCTRL_OMGR_ORDERTOTAL, "backup=\"1\"");
  EXPECT_EQ(total.token, TK_SYS_ACK) << total.data << node_.output_tail();
  EXPECT_NE(total.data.find("<Order posId=\"1\" orderId=\"11\" totalAmount=\""), std::string::npos) << total.data;
  EXPECT_EQ(rows("SELECT TaxAmount FROM orderdb.OrderTax WHERE OrderId = 11"), std::vector<std::string>{"2.08"});
  EXPECT_EQ(rows("SELECT TotalTaxAmountBD || '/' || StateId || '/' || Backup FROM orderdb.Orders WHERE OrderId = 11"),
            std::vector<std::string>{"2.08/3/1"});
  EXPECT_EQ(rows("SELECT DISTINCT DiscountAmount FROM orderdb.CurrentOrderItem WHERE OrderId = 11"),
            std::vector<std::string>{"0.00"});

  // The void: stored VOIDED.
  const quenzo_test::Answer voided = order(TK_SLCTRL_OMGR_VOIDORDER, "");
  EXPECT_EQ(voided.token, TK_SYS_ACK) << voided.data;
  EXPECT_EQ(rows("SELECT StateId FROM orderdb.Orders WHERE OrderId = 11"), std::vector<std::string>{"4"});

  // POS 9, in process: a sale that creates the order, then its total with
  // the calculators of this process, from tabulon's test client.
  quenzo_test::ChildResult sale9;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        sale9 = test_client("0x00a00001", "ORDERMGR9", "|9|5001|1|3");
        return sale9.output.find("param[0000] = [0]") != std::string::npos;
      },
      60s, 500ms))
      << sale9.output << node_.output_tail();
  EXPECT_NE(sale9.output.find("itemId=\"5001\" partCode=\"5001\" qty=\"3\" lineNumber=\"1\""), std::string::npos)
      << sale9.output;
  const quenzo_test::ChildResult total9 = test_client("0x00a00006", "ORDERMGR9", "|9");
  EXPECT_NE(total9.output.find("param[0000] = [0]"), std::string::npos) << total9.output << node_.output_tail();
  EXPECT_NE(total9.output.find("<Order posId=\"9\""), std::string::npos) << total9.output;
  EXPECT_NE(total9.output.find("totTaxAmount=\""), std::string::npos) << total9.output;

  for (const std::string& line : log_lines("<ERROR")) ADD_FAILURE() << line;
}

}  // namespace
