// The display requests of a running controller in the test process: the
// fake hypervisor records the change events, fake services stand in for
// the buzzers. Production orders reach the enabled displays whose current
// view matches, in list order, and sound their buzzers when asked; state
// requests change the displays they are about and answer as their request
// gives; every refusal has its WARN line and its answer; a change that
// cannot be published stops an order's walk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/xml_read.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using galley_test::Change;
using quenzo_test::Group;
using quenzo_test::Key;

std::string nuls(std::initializer_list<std::string> texts) { return quenzo_test::params(texts, false); }

std::vector<std::string> subjects(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(c.subject + " " + c.type);
  return out;
}

// Displays 1 and 2 show GRILL (1 with the buzzers BZ1 and BZ2, 2 with BZ3
// but simulating its buzzer), 3 shows OTHER, 4 GRILL and 5 FRY; listed 5,
// 4, 3, 2, 1.
std::vector<Group> kitchen() {
  return {
      Group{"1", {{"View", {"GRILL"}}, {"Title", {"Grill 1"}}}, {Group{"Buzzers", {}, {Group{"BZ1", {}, {}}, Group{"BZ2", {}, {}}}}}},
      Group{"2", {{"View", {"GRILL"}}, {"Title", {"Grill 2"}}, {"SimulateBuzzer", {"true"}}}, {Group{"Buzzers", {}, {Group{"BZ3", {}, {}}}}}},
      Group{"3", {{"View", {"OTHER"}}}, {}},
      Group{"4", {{"View", {"GRILL"}}, {"Title", {"Grill 4"}}}, {}},
      Group{"5", {{"View", {"FRY"}}, {"Title", {"Fryer"}}}, {}},
  };
}

class DisplayRequests : public galley_test::RunningController {
 protected:
  void SetUp() override {
    for (const char* name : {"BZ1", "BZ2", "BZ3"}) {
      buzzers_.push_back(std::make_unique<quenzo_test::FakeHypervisor>());
      hypervisor_.locate(name, "127.0.0.1", buzzers_.back()->port());
    }
  }
  size_t sounds(size_t buzzer) const { return buzzers_[buzzer]->count(TK_BUZZER_SOUND); }

  std::string order(const std::string& id, const std::string& buzz) const {
    return R"(<ProductionOrder order_id=")" + id + R"(" buzz_flag=")" + buzz +
           R"(" state="IN_PROGRESS" prod_state="NORMAL"><Order orderId="7"/></ProductionOrder>)";
  }

  std::vector<std::unique_ptr<quenzo_test::FakeHypervisor>> buzzers_;
};

TEST_F(DisplayRequests, ProductionOrdersReachTheDisplaysShowingTheirView) {
  start(kitchen());
  // Display 3 shows display 1's view and is then disabled by its own view;
  // display 4 shows display 5's view.
  EXPECT_EQ(ask(TK_KDS_CHANGE_VIEW, nuls({"3", "1"})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_KDS_DISABLE_VIEW, nuls({"OTHER"})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_KDS_CHANGE_VIEW, nuls({"4", "5"})).token, TK_SYS_ACK);
  std::vector<Change> seen = changes();
  ASSERT_EQ(seen.size(), 1u);
  // A disabled display showing an enabled one's view reports enabled.
  EXPECT_EQ(seen[0].subject, "KDS3");
  EXPECT_EQ(seen[0].type, "STATUS");
  EXPECT_EQ(seen[0].data, "<Event subject=\"KDS3\" type=\"STATUS\">\n\t<Status enabled=\"true\"/>\n</Event>\n");

  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + order("1234567890123", "TRUE");
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"GRILL", declared})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"FRY", order("5", "false")})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"FRY", "<Nothing/>"})).token, TK_SYS_ACK);
  seen = changes();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(subjects({seen.begin() + 1, seen.end()}),
            (std::vector<std::string>{"KDS2 PROD_ORDER_1234567890123", "KDS1 PROD_ORDER_1234567890123",
                                      "KDS5 PROD_ORDER_5", "KDS4 PROD_ORDER_5", "KDS5 PROD_ORDER_0",
                                      "KDS4 PROD_ORDER_0"}));
  // The order as it came, without its declaration.
  // (what followed the declaration, its line break included)
  EXPECT_EQ(seen[1].data, "<Event subject=\"KDS2\" type=\"PROD_ORDER_1234567890123\">\n\t<ViewUpdate>\n\n" +
                              order("1234567890123", "TRUE") + "</ViewUpdate>\n</Event>\n");
  EXPECT_EQ(seen[5].data,
            "<Event subject=\"KDS5\" type=\"PROD_ORDER_0\">\n\t<ViewUpdate>\n<Nothing/></ViewUpdate>\n</Event>\n");
  // Display 1's buzzers, once each, without data; none of display 2's.
  EXPECT_TRUE(buzzers_[0]->wait_for(TK_BUZZER_SOUND, 1));
  EXPECT_TRUE(buzzers_[1]->wait_for(TK_BUZZER_SOUND, 1));
  EXPECT_EQ(sounds(0), 1u);
  EXPECT_EQ(sounds(1), 1u);
  EXPECT_EQ(sounds(2), 0u);
  const quenzo_test::Request sound = buzzers_[0]->requests(TK_BUZZER_SOUND).at(0);
  EXPECT_EQ(sound.format, FM_STRING);
  EXPECT_EQ(sound.payload, "");

  // Requests about the displays themselves find display 4 by its own view.
  EXPECT_EQ(ask(TK_KDS_RELOAD, nuls({"GRILL"})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_KDS_DISABLE_VIEW, nuls({"GRILL"})).token, TK_SYS_ACK);
  seen = changes();
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(subjects({seen.begin() + 7, seen.end()}),
            (std::vector<std::string>{"KDS4 RELOAD", "KDS2 RELOAD", "KDS1 RELOAD", "KDS4 STATUS", "KDS2 STATUS",
                                      "KDS1 STATUS"}));
  EXPECT_EQ(seen[7].data, "<Event subject=\"KDS4\" type=\"RELOAD\">\n\t<Reload/>\n</Event>\n");
  // Display 4's status comes from display 5, which is enabled.
  EXPECT_NE(seen[10].data.find("<Status enabled=\"true\"/>"), std::string::npos) << seen[10].data;
  EXPECT_NE(seen[11].data.find("<Status enabled=\"false\"/>"), std::string::npos) << seen[11].data;
  // No display of GRILL is enabled now: an order goes nowhere.
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"GRILL", order("9", "true")})).token, TK_SYS_ACK);
  EXPECT_EQ(changes().size(), 13u);
  EXPECT_EQ(sounds(0), 1u);
}

TEST_F(DisplayRequests, AChangeThatCannotBePublishedStopsTheOrderAndIsRefused) {
  start(kitchen());
  quenzo_test::LogCapture log;
  hypervisor_.on(TK_EVT_EVENT, [](const quenzo_test::Request&) { return quenzo_test::Reply::vanish(); });
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"GRILL", order("77", "true")})).token, TK_SYS_NAK);
  EXPECT_TRUE(log.contains("WARN", "[kds] Error notifying model change to KDS 2 (")) << log.text();
  EXPECT_FALSE(log.contains("KDS 1 (")) << log.text();
  EXPECT_TRUE(log.contains("WARN", "[kds][2] Could not send event subject 'KDS2' to HttpInterface. rc: ")) << log.text();
  // The walk stopped before display 1 and its buzzers.
  EXPECT_EQ(sounds(0), 0u);
}

}  // namespace
