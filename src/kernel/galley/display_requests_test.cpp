// The display requests of a running controller in the test process: the
// fake hypervisor records the change events, fake services stand in for
// the buzzers. Production orders reach the enabled displays whose current
// view matches, in list order, and sound their buzzers when asked; state
// requests change the displays they are about and answer as their request
// gives; every refusal has its WARN line and its answer; a change that
// cannot be published stops an order's walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using galley_test::Change;
using quenzo_test::Group;
using quenzo_test::Key;

std::string nuls(std::initializer_list<std::string> texts) { return quenzo_test::params(texts, false); }

// "SUBJECT TYPE" of each change, sorted: one-way events may reach the
// hypervisor in another order than they were sent (the order of sending
// is the controller's log).
std::vector<std::string> subjects(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(c.subject + " " + c.type);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The data of the change of the subject and type.
std::string data_of(const std::vector<Change>& changes, const std::string& subject, const std::string& type) {
  for (const Change& c : changes)
    if (c.subject == subject && c.type == type) return c.data;
  return "<none>";
}

// The log lines that hold the text, in order.
std::vector<std::string> lines_with(const quenzo_test::LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.find(text) == std::string::npos) continue;
    const size_t at = line.find(" - ") + 3;  // the text after the time
    out.push_back(line.substr(at, line.find("; [", at) - at));
  }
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
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 1));
  std::vector<Change> seen = changes();
  ASSERT_EQ(seen.size(), 1u);
  // A disabled display showing an enabled one's view reports enabled.
  EXPECT_EQ(seen[0].subject, "KDS3");
  EXPECT_EQ(seen[0].type, "STATUS");
  EXPECT_EQ(seen[0].data, "<Event subject=\"KDS3\" type=\"STATUS\">\n\t<Status enabled=\"true\"/>\n</Event>\n");

  quenzo_test::LogCapture log;
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + order("1234567890123", "TRUE");
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"GRILL", declared})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"FRY", order("5", "false")})).token, TK_SYS_ACK);
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"FRY", "<Nothing/>"})).token, TK_SYS_ACK);
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 7));
  seen = changes();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(subjects({seen.begin() + 1, seen.end()}),
            sorted({"KDS2 PROD_ORDER_1234567890123", "KDS1 PROD_ORDER_1234567890123", "KDS5 PROD_ORDER_5",
                    "KDS4 PROD_ORDER_5", "KDS5 PROD_ORDER_0", "KDS4 PROD_ORDER_0"}));
  // Sent in list order.
  EXPECT_EQ(lines_with(log, "[kds] sending order"),
            (std::vector<std::string>{"[kds] sending order 1234567890123 to KDS2", "[kds] sending order 1234567890123 to KDS1",
                                      "[kds] sending order 5 to KDS5", "[kds] sending order 5 to KDS4",
                                      "[kds] sending order 0 to KDS5", "[kds] sending order 0 to KDS4"}));
  // The order as it came, without its declaration.
  // (what followed the declaration, its line break included)
  EXPECT_EQ(data_of(seen, "KDS2", "PROD_ORDER_1234567890123"), "<Event subject=\"KDS2\" type=\"PROD_ORDER_1234567890123\">\n\t<ViewUpdate>\n\n" +
                              order("1234567890123", "TRUE") + "</ViewUpdate>\n</Event>\n");
  EXPECT_EQ(data_of(seen, "KDS5", "PROD_ORDER_0"),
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
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 13));
  seen = changes();
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(subjects({seen.begin() + 7, seen.end()}),
            sorted({"KDS4 RELOAD", "KDS2 RELOAD", "KDS1 RELOAD", "KDS4 STATUS", "KDS2 STATUS", "KDS1 STATUS"}));
  EXPECT_EQ(lines_with(log, "Reloading KDS"),
            (std::vector<std::string>{"[kds] Reloading KDS with view GRILL", "[kds][4] Reloading KDS",
                                      "[kds][2] Reloading KDS", "[kds][1] Reloading KDS"}));
  EXPECT_EQ(lines_with(log, "] Disabling KDS"),
            (std::vector<std::string>{"[kds] Disabling KDS with view GRILL", "[kds][4] Disabling KDS",
                                      "[kds][2] Disabling KDS", "[kds][1] Disabling KDS"}));
  EXPECT_EQ(data_of(seen, "KDS4", "RELOAD"), "<Event subject=\"KDS4\" type=\"RELOAD\">\n\t<Reload/>\n</Event>\n");
  // Display 4's status comes from display 5, which is enabled.
  EXPECT_NE(data_of(seen, "KDS4", "STATUS").find("<Status enabled=\"true\"/>"), std::string::npos);
  EXPECT_NE(data_of(seen, "KDS2", "STATUS").find("<Status enabled=\"false\"/>"), std::string::npos);
  // No display of GRILL is enabled now: an order goes nowhere.
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"GRILL", order("9", "true")})).token, TK_SYS_ACK);
  EXPECT_EQ(changes().size(), 13u);
  EXPECT_EQ(sounds(0), 1u);
}

TEST_F(DisplayRequests, AChangeThatCannotBePublishedStopsTheOrderAndIsRefused) {
  start(kitchen());
  // The hypervisor goes away: no change can be published any more.
  hypervisor_.on(TK_WARDEN_COMPLIST, [](const quenzo_test::Request&) { return quenzo_test::Reply::vanish(); });
  EXPECT_FALSE(quenzo_test::ask("127.0.0.1", hypervisor_.port(), TK_WARDEN_COMPLIST, {}, FM_PARAM, 5'000'000).arrived);
  quenzo_test::LogCapture log;
  EXPECT_EQ(ask(TK_KDS_UPDATEVIEW, nuls({"GRILL", order("77", "true")})).token, TK_SYS_NAK);
  EXPECT_TRUE(log.contains("WARN", "[kds][4] Could not send event subject 'KDS4' to HttpInterface. rc: ")) << log.text();
  EXPECT_TRUE(log.contains("WARN", "[kds] Error notifying model change to KDS 4 (")) << log.text();
  // The walk stopped at the first display of the view (4, then 2 and 1).
  EXPECT_FALSE(log.contains("KDS2")) << log.text();
  EXPECT_FALSE(log.contains("KDS1")) << log.text();
}

}  // namespace

namespace {

struct StateCase {
  const char* label;
  int32_t token;
  std::string data;
  int32_t format;
  int32_t answer;
  std::pair<std::string, std::string> line;  // a line it logs (level, text), or none
  std::vector<std::string> changes;          // "SUBJECT TYPE" of the changes it sends
  std::string in_first_change;               // a text of the first change's data
};

std::vector<StateCase> state_cases() {
  return {
      {"DISABLE_VIEW of display 9", TK_KDS_DISABLE_VIEW, nuls({"NINE", "ignored"}), FM_PARAM, TK_SYS_ACK,
       {"DEBUG", "[kds] Disabled 1 KDS with view NINE"}, {"KDS9 STATUS"}, "enabled=\"false\""},
      {"CHANGE_VIEW 4 9 with 9 disabled", TK_KDS_CHANGE_VIEW, nuls({"4", "9"}), FM_PARAM, TK_SYS_ACK,
       {"INFO", "[kds] Error changing view of KDS: 4 - replacement view not found"}, {}, ""},
      {"UPDATE_INFO with a title and statistics", TK_KDS_UPDATE_INFO, nuls({"GRILL", "New", "12", "5", "1", "2x"}),
       FM_PARAM, TK_SYS_ACK, {}, {"KDS4 UPDATE_INFO", "KDS2 UPDATE_INFO", "KDS1 UPDATE_INFO"},
       "\t<Title desc=\"New\"/>\n\t<Statistics servedQty=\"12\" servedTimeAverage=\"5\" taggedQty=\"1\" "
       "taggedTimeAverage=\"2\"/>\n"},
      {"UPDATE_INFO with only the view", TK_KDS_UPDATE_INFO, nuls({"GRILL"}), FM_PARAM, TK_SYS_ACK, {},
       {"KDS4 UPDATE_INFO", "KDS2 UPDATE_INFO", "KDS1 UPDATE_INFO"},
       "<Title desc=\"Grill 4\"/>\n\t<Statistics servedQty=\"12\" servedTimeAverage=\"5\""},
      {"UPDATE_INFO with an empty title and servedQty 3", TK_KDS_UPDATE_INFO, nuls({"FRY", "", "3"}), FM_PARAM,
       TK_SYS_ACK, {}, {"KDS5 UPDATE_INFO"}, "<Title desc=\"Fryer\"/>\n\t<Statistics servedQty=\"3\" servedTimeAverage=\"0\""},
      {"ENABLE_VIEW where all are enabled", TK_KDS_ENABLE_VIEW, nuls({"FRY"}), FM_PARAM, TK_SYS_ACK,
       {"DEBUG", "[kds] Enabled 0 KDS with view FRY"}, {}, ""},
      {"RELOAD of two views", TK_KDS_RELOAD, nuls({"FRY", "OTHER"}), FM_PARAM, TK_SYS_ACK,
       {"DEBUG", "[kds] Reloaded 1 KDS with view OTHER"}, {"KDS5 RELOAD", "KDS3 RELOAD"}, "<Reload/>"},
      {"REFRESH_END of GRILL", TK_KDS_REFRESH_END, "GRILL", FM_STRING, TK_SYS_ACK, {},
       {"KDS4 REFRESH_END", "KDS2 REFRESH_END", "KDS1 REFRESH_END"}, "<RefreshEnd updated=\"true\"/>"},
      {"GETMODEL of a disabled display", TK_KDS_GETMODEL, "9", FM_STRING, TK_SYS_NAK,
       {"WARN", "[kds] TK_KDS_GETMODEL - could not find context for kdsid: 9"}, {}, ""},
      {"GETMODEL of 4294967298", TK_KDS_GETMODEL, "4294967298", FM_STRING, TK_SYS_NAK,
       {"WARN", "[kds] TK_KDS_GETMODEL - could not find context for kdsid: 4294967298"}, {}, ""},
      {"GETMODEL of 2", TK_KDS_GETMODEL, "2", FM_STRING, TK_SYS_ACK, {}, {}, ""},
      {"GETMODEL of 2 as a list", TK_KDS_GETMODEL, nuls({"2", "x"}), FM_PARAM, TK_SYS_ACK, {}, {}, ""},
      // The refusals.
      {"GETMODEL in FM_XML", TK_KDS_GETMODEL, "2", FM_XML, TK_SYS_NAK,
       {"WARN", "[kds] Received TK_KDS_GETMODEL with unknown format: 0x00000001."}, {}, ""},
      {"GETMODEL without data", TK_KDS_GETMODEL, "", FM_STRING, TK_SYS_NAK,
       {"WARN", "[kds] TK_KDS_GETMODEL - could not find context for kdsid: "}, {}, ""},
      {"UPDATEVIEW in FM_STRING", TK_KDS_UPDATEVIEW, "GRILL", FM_STRING, TK_SYS_ACK,
       {"WARN", "[kds] Received TK_KDS_UPDATEVIEW with unknown format: 0x00000006."}, {}, ""},
      {"UPDATEVIEW without data", TK_KDS_UPDATEVIEW, "", FM_PARAM, TK_SYS_ACK,
       {"WARN", "[kds] TK_KDS_UPDATEVIEW unexpected size."}, {}, ""},
      {"UPDATEVIEW of one value", TK_KDS_UPDATEVIEW, nuls({"GRILL"}), FM_PARAM, TK_SYS_ACK,
       {"WARN", "[kds] TK_KDS_UPDATEVIEW at least 2 parameters are expected."}, {}, ""},
      {"REFRESH_END in FM_PARAM", TK_KDS_REFRESH_END, nuls({"GRILL"}), FM_PARAM, TK_SYS_ACK,
       {"WARN", "[kds] Received TK_KDS_REFRESH_END with unknown format: 0x00000002."}, {}, ""},
      {"REFRESH_END without data", TK_KDS_REFRESH_END, "", FM_STRING, TK_SYS_ACK,
       {"WARN", "[kds] TK_KDS_REFRESH_END unexpected data size (message should contain the view name)."}, {}, ""},
      {"CHANGE_VIEW in FM_STRING", TK_KDS_CHANGE_VIEW, "4", FM_STRING, TK_SYS_ACK,
       {"WARN", "[kds] Received change view command with unknown format: 0x00000006."}, {}, ""},
      {"CHANGE_VIEW without data", TK_KDS_CHANGE_VIEW, "", FM_PARAM, TK_SYS_ACK,
       {"WARN", "[kds] Change view - unexpected data size"}, {}, ""},
      {"CHANGE_VIEW of one value", TK_KDS_CHANGE_VIEW, nuls({"4"}), FM_PARAM, TK_SYS_ACK,
       {"WARN", "[kds] Change view - invalid quantity of parameters received."}, {}, ""},
      {"DISABLE_VIEW in FM_STRING", TK_KDS_DISABLE_VIEW, "GRILL", FM_STRING, TK_SYS_NAK,
       {"WARN", "[kds] Received command with unknown format: 0x00000006."}, {}, ""},
      {"ENABLE_VIEW in FM_XML", TK_KDS_ENABLE_VIEW, "GRILL", FM_XML, TK_SYS_NAK,
       {"WARN", "[kds] Received command with unknown format: 0x00000001."}, {}, ""},
      {"RELOAD in FM_STRING", TK_KDS_RELOAD, "GRILL", FM_STRING, TK_SYS_NAK,
       {"WARN", "[kds] Received command with unknown format: 0x00000006."}, {}, ""},
      {"UPDATE_INFO in FM_STRING", TK_KDS_UPDATE_INFO, "GRILL", FM_STRING, TK_SYS_NAK,
       {"WARN", "[kds] Received command with unknown format: 0x00000006."}, {}, ""},
      {"DISABLE_VIEW without data", TK_KDS_DISABLE_VIEW, "", FM_PARAM, TK_SYS_NAK,
       {"WARN", "[kds] unexpected data size (message should contain the view name)."}, {}, ""},
      {"ENABLE_VIEW without data", TK_KDS_ENABLE_VIEW, "", FM_PARAM, TK_SYS_NAK,
       {"WARN", "[kds] unexpected data size (message should contain the view name)."}, {}, ""},
      {"RELOAD without data", TK_KDS_RELOAD, "", FM_PARAM, TK_SYS_NAK,
       {"WARN", "[kds] unexpected data size (message should contain the view name)."}, {}, ""},
      {"UPDATE_INFO without data", TK_KDS_UPDATE_INFO, "", FM_PARAM, TK_SYS_NAK,
       {"WARN", "[kds] message data is empty."}, {}, ""},
  };
}

TEST_F(DisplayRequests, StateRequestsChangeTheirDisplaysAndAnswerAsTheirRequestGives) {
  std::vector<Group> displays = kitchen();
  displays.push_back(Group{"9", {{"View", {"NINE"}}}, {}});
  start(displays);
  for (const StateCase& c : state_cases()) {
    SCOPED_TRACE(c.label);
    quenzo_test::LogCapture log;
    const size_t before = hypervisor_.count(TK_EVT_EVENT);
    const quenzo_test::Answer a = ask(c.token, c.data, c.format);
    // Changes are published one-way: they may reach the record after the answer.
    EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before + c.changes.size()));
    ASSERT_TRUE(a.arrived);
    EXPECT_EQ(a.token, c.answer);
    if (!c.line.first.empty()) {
      EXPECT_TRUE(log.contains(c.line.first, c.line.second)) << log.text();
    }
    if (c.line.first != "WARN") {
      EXPECT_FALSE(log.contains("WARN", "")) << log.text();
    }
    const std::vector<Change> all = changes();
    const std::vector<Change> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(subjects(added), sorted(c.changes));
    if (!c.in_first_change.empty() && !c.changes.empty()) {
      const size_t space = c.changes[0].find(' ');
      const std::string data = data_of(added, c.changes[0].substr(0, space), c.changes[0].substr(space + 1));
      EXPECT_NE(data.find(c.in_first_change), std::string::npos) << data;
    }
    if (c.token == TK_KDS_GETMODEL && c.answer == TK_SYS_ACK) {
      EXPECT_EQ(a.format, FM_XML);
      EXPECT_EQ(a.data.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KdsModel kdsId=\"2\">", 0), 0u) << a.data;
      kitbag::PoolPtr pool = kitbag::make_root_pool();
      EXPECT_TRUE(kitbag::xml_parse(pool.get(), a.data).ok()) << a.data;
    }
  }
}

}  // namespace

namespace {

// Display 7's title is replaced again and again while display 3, showing
// 7's view, is asked for its model: every model reads one title whole.
TEST_F(DisplayRequests, AModelWrittenWhileItsAppearanceChangesReadsEachTitleWhole) {
  start({Group{"7", {{"View", {"FRY"}}, {"Title", {"Fryer"}}}, {}}, Group{"3", {{"View", {"GRILL"}}}, {}}});
  ASSERT_EQ(ask(TK_KDS_CHANGE_VIEW, nuls({"3", "7"})).token, TK_SYS_ACK);
  const std::string titles[] = {std::string(300, 'a'), std::string(20, 'b'), "Fryer"};
  constexpr int kRounds = 150;
  std::future<void> updates = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) ask(TK_KDS_UPDATE_INFO, nuls({"FRY", titles[i % 2], std::to_string(i)}));
  });
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  int whole = 0;
  for (int i = 0; i < kRounds; ++i) {
    const quenzo_test::Answer a = ask(TK_KDS_GETMODEL, "3", FM_STRING);
    ASSERT_EQ(a.token, TK_SYS_ACK);
    const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), a.data);
    ASSERT_TRUE(doc.ok()) << a.data;
    const apr_xml_elem* title = kitbag::xml_child(doc.root(), "Title");
    ASSERT_NE(title, nullptr) << a.data;
    const std::string desc = kitbag::xml_attr(title, "desc") ? kitbag::xml_attr(title, "desc") : "";
    EXPECT_TRUE(desc == titles[0] || desc == titles[1] || desc == titles[2]) << desc;
    ++whole;
  }
  ASSERT_EQ(updates.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(whole, kRounds);
}

}  // namespace
