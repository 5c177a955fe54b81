// A business day across the components of the demo node (demo_node.h):
// the day of scripts/till.sh on POS 1 (the business begin, the operator
// opened and logged in, a sale of two items through the sale control with
// its total and tender, a dialog shown and answered, the logout and the
// business end) reaches the front end's stand-in as the POS controller's
// changes in the order they were made, with the current order followed to
// PAID; the POS controller's database holds the day's history and
// operator rows; the production system's order reaches the grill's
// displays under its own type; the audit log stores the day's state
// changes, which the audit look of scripts/till.sh prints by default; and
// the business end of POS 2 makes POS 2's sale control purge.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "demo_node.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using sale_test::attribute;

class StoreDay : public sale_test::DemoNode {
 protected:
  // scripts/till.sh with its requests sent to this node from the test's
  // namespace.
  quenzo_test::ChildResult till(const std::vector<std::string>& args) {
    quenzo_test::ChildOptions options;
    options.output = quenzo_test::ChildOptions::Output::pipe;
    options.env = {{"TILL_BUS", quenzo_test::program("bus_client") + " --hypervisor " + node_.tcp()},
                   {"TILL_WARDEN", quenzo_test::program("warden") + " --tcp " + node_.tcp()},
                   {"TILL_FRONTEND_RECORD", frontend_record()},
                   {"TILL_AUDIT_RECORD", scratch().file("auditlook.txt")},
                   {"BUILD_DIR", QUENZO_BUILD_DIR},
                   {"SALE_IN_NODE", ""},
                   {"WARDENPORT", std::to_string(node_.port())}};
    std::vector<std::string> argv = {"/bin/bash", TILL_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return quenzo_test::run_child(argv, 300s, options);
  }

  // A state operation on a POS, as a front end sends it.
  quenzo_test::Answer state(int32_t token, const std::vector<std::string>& params) const {
    std::string data;
    for (const std::string& p : params) data += p + '\0';
    return ask_service("POS" + params.front(), token, data, FM_PARAM, 60'000'000);
  }
};

TEST_F(StoreDay, TheScriptsDayOnPosOneReachesTheFrontEndTheDatabaseAndTheKitchen) {
  ASSERT_NO_FATAL_FAILURE(add_demo_bundles());
  // The audit log and the audit look of scripts/till.sh (the manual
  // component `auditlook`, as the run command writes it).
  add_bundle("chronicler", quenzo_test::sample_bundle("chronicler"));
  add_bundle("auditlook", quenzo_test::bundle_text("auditlook", quenzo_test::program("test_component"),
                                                   {"--name", "AuditLook", "--subscribe", "CHRONICLER", "--record",
                                                    scratch().file("auditlook.txt"), "--exit-after", "600"},
                                                   "manual"));
  ASSERT_NO_FATAL_FAILURE(start_demo());
  const quenzo_test::ChildResult day = till({"day"});
  EXPECT_EQ(day.status, 0) << day.output << node_.output_tail();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(day.output, m, std::regex("order id ([0-9]+)"))) << day.output;
  const std::string order = m[1];

  // POS 1's changes, in order: the state change, the operator changes, the
  // current order up to PAID, the dialog open then closed, the operator's
  // logout and the business end.
  std::vector<std::string> steps;
  std::vector<std::string> order_states;
  for (const Change& c : changes("POS1")) {
    if (c.type == "ORDER_MODIFIED") {
      if (attribute(c.data, "id") != order) continue;
      const std::string picture_state = attribute(c.data, "stateId");
      if (order_states.empty() || order_states.back() != picture_state) order_states.push_back(picture_state);
      if (steps.empty() || steps.back() != "ORDER_MODIFIED") steps.push_back("ORDER_MODIFIED");
    } else if (c.type == "DIALOG") {
      steps.push_back(c.data.find("<CloseDialogBox ") != std::string::npos ? "DIALOG closed" : "DIALOG open");
    } else {
      steps.push_back(c.type);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"BUSINESSBEGIN", "OPERATOROPEN", "OPERATORLOGIN", "ORDER_MODIFIED",
                                             "DIALOG open", "DIALOG closed", "OPERATORLOGOUT", "BUSINESSEND"}))
      << quenzo_test::read_text(frontend_record());
  ASSERT_FALSE(order_states.empty());
  EXPECT_EQ(order_states.front(), "1") << "in progress first";
  EXPECT_EQ(order_states.back(), "5") << "PAID last";
  EXPECT_TRUE(std::is_sorted(order_states.begin(), order_states.end())) << testing::PrintToString(order_states);

  // The day in the POS controller's database: a history row per state
  // operation, the operator's opening closed by the logout.
  ASSERT_TRUE(std::regex_search(day.output, m, std::regex("period ([0-9]{8})"))) << day.output;
  const std::string period = m[1];
  EXPECT_EQ(rows("SELECT State || ':' || IFNULL(UserId, '-') FROM tillmind.PosHistory WHERE PosId = 1 "
                 "ORDER BY rowid",
                 ""),
            (std::vector<std::string>{"0:-", "2:1", "2:1", "2:1", "2:1"}))
      << "the POS state before each operation and the operator it concerned";
  EXPECT_EQ(rows("SELECT OperatorId || ':' || OperatorName || ':' || (CloseTime IS NOT NULL) FROM "
                 "tillmind.UserCount WHERE PosId = 1",
                 ""),
            std::vector<std::string>{"1:ann:1"});

  // The kitchen: the order's production order on KDS1 and KDS2, under the
  // type of that order.
  for (const std::string kds : {"KDS1", "KDS2"}) {
    const std::vector<Change> shown = changes(kds);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const Change& c) {
      return c.type == "PROD_ORDER_" + order &&
             c.data.find("<ProductionOrder order_id=\"" + order + "\"") != std::string::npos;
    })) << kds << "\n" << quenzo_test::read_text(frontend_record());
  }
  EXPECT_NE(day.output.find("production order on KDS1\n   <ProductionOrder order_id=\"" + order + "\""),
            std::string::npos)
      << day.output;

  // The audit log stored the day's state changes; the audit look asks for
  // them by default.
  const quenzo_test::ChildResult look = till({"audit", period});
  EXPECT_EQ(look.status, 0) << look.output;
  for (const char* type : {"BUSINESSBEGIN", "OPERATOROPEN", "OPERATORLOGIN", "OPERATORLOGOUT", "BUSINESSEND"})
    EXPECT_NE(look.output.find(std::string("   ") + type + " row "), std::string::npos) << type << "\n" << look.output;

  // POS 2's business end makes its sale control purge (its own log line).
  const pid_t pos2 = quenzo_test::listed(client({"--list"}).output, "tabulon2").pid;
  EXPECT_EQ(state(TK_POS_BUSINESSBEGIN, {"2", period}).token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_EQ(state(TK_POS_BUSINESSEND, {"2"}).token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_TRUE(quenzo_test::eventually(
      [&] {
        for (const std::string& line : log_lines("Persistence component purge executed: "))
          if (line.find(" (" + std::to_string(pos2) + ":") != std::string::npos) return true;
        return false;
      },
      120s, 500ms))
      << node_.output_tail();
}

}  // namespace
