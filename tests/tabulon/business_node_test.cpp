// The business events of tabulon on a real store node (store_node.h): the
// sample deployment's persistence component (order ids from its sequencer,
// the purge), the bundle of POS 1 started on request, and test components
// as listeners answering from their command lines. A listener refusing
// POST_NEW_ORDER stops the creation with its status and message; without
// it the order is created with the sequencer's id and a subscriber gets
// ORDER_MODIFIED on its queue; a business end published with the bus
// client starts the purge through the persistence component.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_stand_in.h"
#include "store_node.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using persistence_test::RequestDocument;

class TabulonBusinessNode : public quenzo_test::StoreNodeTest {
 protected:
  // The larder and POS 1's tabulon (started by the test; purge wait 1 s),
  // a listener refusing POST_NEW_ORDER and a subscriber recording
  // ORDER_MODIFIED (both started by the test).
  void start_node() {
    add_deployment_bundle("larder");
    std::string pos1 = quenzo_test::deployment_bundle("tabulon1");
    replace(pos1, "<key name=\"InitialState\"><string>automatic</string></key>",
            "<key name=\"InitialState\"><string>manual</string></key>");
    replace(pos1, "<key name=\"Enabled\"><string>true</string></key>",
            "<key name=\"Enabled\"><string>true</string></key>"
            "<key name=\"WaitTimeBeforeTrigger\"><string>1</string></key>");
    add_bundle("tabulon1", pos1);
    add_bundle("refuser", quenzo_test::bundle_text("refuser", quenzo_test::program("test_component"),
                                                   {"--name", "Refuser", "--subscribe", "POST_NEW_ORDER", "--answer",
                                                    "POST_NEW_ORDER=PARAM:5\\0Order blocked", "--exit-after", "600"},
                                                   "manual"));
    add_bundle("watcher", quenzo_test::bundle_text("watcher", quenzo_test::program("test_component"),
                                                   {"--name", "Watcher", "--subscribe", "ORDER_MODIFIED", "--record",
                                                    record(), "--exit-after", "600"},
                                                   "manual"));
    start_store();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(client({"--compstart", "tabulon1"}).status, 0);
  }
  static void replace(std::string& text, const std::string& what, const std::string& with) {
    const size_t at = text.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    text.replace(at, what.size(), with);
  }
  std::string record() const { return workdir() + "/watcher.record"; }
  // A query on an order database instance (POS 1's unless named); its rows.
  std::vector<std::string> rows(const std::string& statement, const std::string& instance = "0") const {
    RequestDocument doc;
    doc.stmt(statement).element("INSTANCE", instance).component("tester.(1:0x1)");
    const quenzo_test::Answer a = ask_service("Persistence", TK_PERSIST_QUERYEXEC, doc, FM_XML, 60'000'000);
    return persistence_test::response_rows(a.data);
  }
  // The orders matching the condition on both order database instances, or
  // -1 when a count cannot be read. The test's POS ids are mapped to no
  // instance: their orders go to the instances in turn.
  int orders(const std::string& where) const {
    int total = 0;
    for (const char* instance : {"0", "1"}) {
      const std::vector<std::string> count = rows("SELECT COUNT(*) FROM orderdb.Orders WHERE " + where, instance);
      if (count.size() != 1) return -1;
      total += std::atoi(count[0].c_str());
    }
    return total;
  }
  // CREATEORDER to POS 1's order service (the request names it).
  quenzo_test::Answer create(const std::string& attributes) const {
    const quenzo_test::Answer found = ask(TK_WARDEN_FIND_SERVICE, "ORDERMGR1", FM_STRING, 5'000'000);
    const std::vector<std::string> at = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || at.size() < 2) return {};
    return quenzo_test::ask(at[0], std::atoi(at[1].c_str()), TK_SLCTRL_OMGR_CREATEORDER,
                            "<Request priceList=\"1\" " + attributes + "/>", FM_XML, 60'000'000, "ORDERMGR1");
  }
  // Publishes a synchronous event through the hypervisor with the bus
  // client, as the POS controller does.
  quenzo_test::ChildResult publish(const std::string& subject, const std::string& type, const std::string& value) {
    return quenzo_test::run_child({quenzo_test::program("bus_client"), "--address", node_.tcp(), "--token",
                                   "TK_EVT_EVENT", "--param", "<Event subject=\"" + subject + "\" type=\"" + type +
                                   "\"><POSState posid=\"" + value + "\"/></Event>",
                                   "--param", subject, "--param", type, "--param", "true", "--param", value, "--param",
                                   "1200", "--param", "", "--timeout", "60000"},
                                  70s);
  }
};

TEST_F(TabulonBusinessNode, ListenersRefuseOrFollowTheCreationAndTheBusinessEndPurges) {
  start_node();
  ASSERT_FALSE(HasFailure());

  // A subscriber gets ORDER_MODIFIED on its queue once an order is made
  // with the sequencer's id (a new POS each try, until the subscription
  // is in place).
  EXPECT_EQ(client({"--compstart", "watcher"}).status, 0);
  int pos = 30;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        const quenzo_test::Answer made = create("posId=\"" + std::to_string(++pos) + "\"");
        if (made.data.find("rc=\"0\"") == std::string::npos) return false;
        return quenzo_test::eventually(
            [&] {
              return quenzo_test::read_text(record()).find("\\0ORDER_MODIFIED\\0CREATE_ORDER\\0false\\0" +
                                                           std::to_string(pos) + "\\060\\0ORDER_MODIFIED_QUEUE") !=
                     std::string::npos;
            },
            2s);
      },
      90s, 200ms))
      << quenzo_test::read_text(record()) << node_.output_tail();
  EXPECT_EQ(orders("POSId=" + std::to_string(pos)), 1) << "POS " << pos;

  // A listener refuses: status 5 and its message, no order left.
  EXPECT_EQ(client({"--compstart", "refuser"}).status, 0);
  quenzo_test::Answer refused;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        refused = create("posId=\"" + std::to_string(++pos) + "\"");
        return refused.data.find("rc=\"5\"") != std::string::npos;
      },
      60s, 200ms))
      << refused.data << node_.output_tail();
  EXPECT_NE(refused.data.find("msg=\"Order blocked\""), std::string::npos) << refused.data;
  EXPECT_EQ(orders("OriginatorId='POS00" + std::to_string(pos) + "'"), 0) << "POS " << pos;

  // The business end of POS 1, published as the POS controller does:
  // tabulon does not take it, and purges through the persistence
  // component.
  const quenzo_test::ChildResult published = publish("POS_STATECHANGED", "BUSINESSEND", "1");
  EXPECT_EQ(published.status, 0) << published.output;
  EXPECT_TRUE(log_has("Persistence component purge executed: ", 60s)) << node_.output_tail();
  // The only ERROR is the refused request's timing line.
  for (const std::string& line : log_lines("<ERROR"))
    EXPECT_NE(line.find("[TK_SLCTRL_OMGR_CREATEORDER] Replied. [rc:5]"), std::string::npos) << line;
}

}  // namespace
