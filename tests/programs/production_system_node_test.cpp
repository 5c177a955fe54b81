// The production system stand-in on a real node: the sale control's
// ORDER_MODIFIED (published with the bus client in the sale control's
// shape) of an order in progress becomes a production order for the
// kitchen display controller (a test component named KdsController), with
// the picture's bytes inside; a closed order, a POS without an order, a
// list picture and a broken document send nothing and are recorded as
// skipped. The controller's commands are recorded byte for byte and
// answered as the command line chose; bad command lines exit with 2.
#include <string>
#include <vector>

#include "node_harness.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::ChildResult;
using quenzo_test::eventually;

// The bytes as pairs of hexadecimal digits (bus_client --hex).
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The lines of the record that begin with the text.
std::vector<std::string> lines_with(const std::string& record, const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& line : quenzo_test::file_lines(record))
    if (line.rfind(start, 0) == 0) out.push_back(line);
  return out;
}

class ProductionSystemNode : public quenzo_test::NodeTest {
 protected:
  // The stand-in (with the options) and a test component KdsController
  // that acknowledges production orders; both recorded.
  void start_node(std::vector<std::string> options) {
    production_ = scratch().file("production.txt");
    kds_ = scratch().file("kds.txt");
    add_bundle("kds", quenzo_test::bundle_text("kds", quenzo_test::program("test_component"),
                                               {"--name", "KdsController", "--service", "KdsController:KdsController",
                                                "--ack", "TK_KDS_UPDATEVIEW", "--record", kds_, "--exit-after",
                                                "300"}));
    options.insert(options.end(), {"--record", production_, "--exit-after", "300"});
    add_bundle("production",
               quenzo_test::bundle_text("production", quenzo_test::program("production_system"), options));
    start();
    ASSERT_TRUE(node_.wait_for_service("ProductionSystem", 60s)) << node_.output_tail();
    ASSERT_TRUE(node_.wait_for_service("KdsController", 60s)) << node_.output_tail();
    ASSERT_TRUE(eventually([&] { return !lines_with(production_, "start ").empty(); }, 30s)) << node_.output_tail();
  }

  // ORDER_MODIFIED as the sale control publishes it: the picture inside an
  // Event element, the operation as type, the POS id as integer,
  // asynchronous on its queue.
  void publish_order(const std::string& picture, const std::string& type, int pos) {
    const std::string data =
        "<Event subject=\"ORDER_MODIFIED\" type=\"OPERATION\" persistence=\"Persistence\">" + picture + "</Event>";
    publish(data, type, pos);
  }
  void publish(const std::string& data, const std::string& type, int pos) {
    const ChildResult sent = quenzo_test::run_child(
        {quenzo_test::program("bus_client"), "--address", node_.tcp(), "--token", "TK_EVT_EVENT", "--param", data,
         "--param", "ORDER_MODIFIED", "--param", type, "--param", "false", "--param", std::to_string(pos), "--param",
         "60", "--param", "ORDER_MODIFIED_QUEUE", "--timeout", "30000"},
        40s);
    EXPECT_EQ(sent.status, 0) << sent.output;
  }

  // One command to the production system as the controller sends it; the
  // reply's token line of the bus client.
  std::string command(const std::string& token, const std::string& bytes) {
    const ChildResult r = quenzo_test::run_child(
        {quenzo_test::program("bus_client"), "--service", "ProductionSystem", "--hypervisor", node_.tcp(), "--token",
         token, "--format", "2", "--hex", hex(bytes), "--timeout", "30000"},
        40s);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.substr(0, r.output.find('\n'));
  }

  std::string production_;
  std::string kds_;
};

TEST_F(ProductionSystemNode, OrdersInProgressBecomeProductionOrdersOfTheView) {
  start_node({"--view", "GRILL"});
  const std::string open_order =
      R"(<Order posId="1" orderId="1001" stateId="1" majorNumber="1"><Item itemId="2001" qty="2" name="Fries &amp; dip"/></Order>)";
  const std::string totaled = R"(<Order posId="1" orderId="1001" stateId="3"><Item itemId="2001" qty="2"/></Order>)";
  struct Case {
    const char* label;
    std::string data;  // the event's data
    std::string type;
    std::string outcome;  // the stand-in's line for it
  } cases[] = {
      {"in progress", R"(<Event subject="ORDER_MODIFIED" type="OPERATION" persistence="Persistence">)" + open_order +
                          "</Event>",
       "DO_SALE", "sent 1001 TK_SYS_ACK"},
      {"totalled", R"(<Event subject="ORDER_MODIFIED" type="OPERATION" persistence="Persistence">)" + totaled +
                       "</Event>",
       "TOTALED", "sent 1001 TK_SYS_ACK"},
      {"paid", R"(<Event subject="ORDER_MODIFIED" type="OPERATION"><Order posId="1" orderId="1001" stateId="5"/></Event>)",
       "PAID", "skipped 1001 5"},
      {"no current order", R"(<Event subject="ORDER_MODIFIED" type="OPERATION"><Order posId="2"/></Event>)",
       "DO_SALE", "skipped no order"},
      {"a list picture",
       R"(<Event subject="ORDER_MODIFIED" type="OPERATION"><Orders><Order orderId="1001" stateId="1"/></Orders></Event>)",
       "VOID_ORDER", "skipped list"},
      {"broken", R"(<Event subject="ORDER_MODIFIED" type="OPERATION"><Order orderId="1002" stateId="1">)", "DO_SALE",
       "skipped unreadable "},
  };
  for (const Case& c : cases) publish(c.data, c.type, 1);
  std::vector<std::string> outcomes;
  ASSERT_TRUE(eventually(
      [&] {
        outcomes = lines_with(production_, "s");
        return outcomes.size() >= std::size(cases) + 1;  // with "start 1"
      },
      60s))
      << quenzo_test::read_text(production_);
  ASSERT_EQ(outcomes.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(outcomes[i + 1].rfind(cases[i].outcome, 0), 0u) << cases[i].label << ": " << outcomes[i + 1];

  // Exactly the two production orders, their bytes as the controller reads
  // them: the view, a NUL, the document holding the picture as it came.
  const std::string head = R"(TK_KDS_UPDATEVIEW 2 GRILL\0<?xml version="1.0" encoding="UTF-8"?>)";
  EXPECT_EQ(lines_with(kds_, "TK_KDS_UPDATEVIEW"),
            (std::vector<std::string>{
                head + R"(<ProductionOrder order_id="1001" buzz_flag="false" state="IN_PROGRESS" prod_state="NORMAL">)" +
                    open_order + "</ProductionOrder>",
                head + R"(<ProductionOrder order_id="1001" buzz_flag="true" state="TOTALED" prod_state="NORMAL">)" +
                    totaled + "</ProductionOrder>"}));
  stop();
}

TEST_F(ProductionSystemNode, WithoutAViewNoOrderIsSent) {
  start_node({});
  publish_order(R"(<Order posId="1" orderId="1001" stateId="1"/>)", "DO_SALE", 1);
  // The event is not even delivered (no subscription); a command after it
  // shows the stand-in has taken everything sent to it.
  EXPECT_EQ(command("TK_PROD_REFRESHVIEW", std::string("GRILL\0", 6)).rfind("token TK_SYS_ACK", 0), 0u);
  EXPECT_TRUE(lines_with(production_, "TK_EVT_EVENT").empty());
  EXPECT_TRUE(lines_with(kds_, "TK_KDS_UPDATEVIEW").empty());
  stop();
}

class ProductionCommands : public ProductionSystemNode, public ::testing::WithParamInterface<bool> {};

TEST_P(ProductionCommands, AreRecordedByteForByteAndAnsweredAsChosen) {
  const bool nak = GetParam();
  start_node(nak ? std::vector<std::string>{"--nak"} : std::vector<std::string>{});
  const std::string answer = nak ? "token TK_SYS_NAK" : "token TK_SYS_ACK";
  struct Case {
    const char* token;
    std::string bytes;
    std::string line;  // as recorded
  } cases[] = {
      {"TK_PROD_SETORDERSTATE", std::string("1005\0GRILL\0", 11), R"(TK_PROD_SETORDERSTATE 2 1005\0GRILL\0)"},
      {"TK_PROD_REFRESHVIEW", std::string("FRY\0", 4), R"(TK_PROD_REFRESHVIEW 2 FRY\0)"},
      {"TK_PROD_TOGGLETAGLINE", std::string("1005\0GRILL\0" "3\0x\xC3\xA9", 16),
       R"(TK_PROD_TOGGLETAGLINE 2 1005\0GRILL\03\0x)" "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(command(c.token, c.bytes).rfind(answer, 0), 0u) << c.token;
  // Not a production command: refused whatever was chosen.
  EXPECT_EQ(command("TK_KDS_GETMODEL", "1").rfind("token TK_SYS_NAK", 0), 0u);
  std::vector<std::string> recorded = lines_with(production_, "TK_PROD_");
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(recorded[i], cases[i].line);
  stop();
}

INSTANTIATE_TEST_SUITE_P(AckOrNak, ProductionCommands, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Nak" : "Ack"; });

TEST(ProductionSystemCommandLine, BadOptionsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option"}, {"--view"}, {"--view", ""}, {"--name", ""}, {"--exit-after", "0"}, {"--exit-after", "x"},
      {"--record", ""},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::vector<std::string> args = {quenzo_test::program("production_system")};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const ChildResult r = quenzo_test::run_child(args, 15s);
    EXPECT_EQ(r.status, 2) << arguments[0];
    EXPECT_NE(r.output.find("usage: production_system"), std::string::npos) << r.output;
  }
}

}  // namespace
