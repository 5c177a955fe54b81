// chronicler on a real node (each case in a private network namespace):
// started first from its bundle, it stores the node's own start-up and the
// events that publishers send through the hypervisor, and every stored
// record reaches a subscriber (test_component --record) as a CHRONICLER
// event. Killed at random moments while events keep coming, it loses no
// record it has published; a resync republishes while live events wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit_check.h"
#include "node/node_harness.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Group;
using quenzo_test::Key;

using audit_test::Chronicle;

using audit_test::utc_period;

class ChroniclerNodeTest : public quenzo_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (IsSkipped()) return;
    record_ = scratch().path() + "/record.txt";
    add_bundle("chronicler", audit_test::chronicler_bundle(true));
    add_bundle("recorder", quenzo_test::bundle_text("recorder", quenzo_test::program("test_component"),
                                                    {"--name", "Recorder", "--subscribe", "CHRONICLER", "--record",
                                                     record_, "--exit-after", "3600"}));
  }

  // Starts the node and waits until chronicler runs its loop and the
  // recorder listens.
  void start_node() {
    start();
    ASSERT_TRUE(quenzo_test::eventually([&] {
      return !quenzo_test::file_lines(record_).empty() && chronicler().status == 1 &&
             node_.log().find("[CHRONICLER] Waiting for incoming events/requests ...") != std::string::npos;
    }, 30s)) << node_.log();
  }

  quenzo_test::Listed chronicler() const { return quenzo_test::listed(client({"--list"}).output, "chronicler"); }

  std::string folder() const { return datadir() + "/audit_data"; }
  std::string file(const std::string& period) const { return folder() + "/quenzo_audit_" + period + ".log"; }

  // Publishes through the hypervisor; whether it took the event.
  bool publish(const std::string& data, const std::string& subject, const std::string& type, int value = 1,
               const std::string& queue = {}) {
    quenzo_test::EventFields event;
    event.data = data;
    event.subject = subject;
    event.type = type;
    event.value = value;
    event.timeout_s = 60;
    event.queue = queue;
    const quenzo_test::Answer a = ask(TK_EVT_EVENT, quenzo_test::event_payload(event), FM_PARAM);
    return a.arrived;
  }

  // Every CHRONICLER event the recorder has received so far.
  std::vector<Chronicle> recorded() const { return audit_test::recorded_chronicles(record_); }


  size_t recorded_of_type(const std::string& type) const {
    const std::vector<Chronicle> all = recorded();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Chronicle& c) { return c.type == type; }));
  }

  // Every recorded event is in its file with the same text, and every file
  // verifies (once what a killed chronicler left half-done is rolled back,
  // as its next open of the file does).
  void expect_recorded_in_files(const std::vector<Chronicle>& events) {
    for (const std::string& f : audit_test::audit_files(folder())) EXPECT_EQ(audit_test::recover(f), "") << f;
    std::map<std::string, std::vector<audit_test::StoredRow>> files;
    for (const Chronicle& c : events) {
      auto it = files.find(c.period);
      if (it == files.end()) it = files.emplace(c.period, audit_test::read_rows(file(c.period))).first;
      ASSERT_GE(it->second.size(), static_cast<size_t>(c.rowid)) << c.period << " row " << c.rowid;
      const audit_test::StoredRow& row = it->second[static_cast<size_t>(c.rowid - 1)];
      EXPECT_EQ(row.rowid, c.rowid);
      EXPECT_EQ(row.data, c.content) << c.period << " row " << c.rowid;
      EXPECT_EQ(std::to_string(row.encoded), c.encoded);
      EXPECT_EQ(row.type, c.type);
    }
    for (const std::string& f : audit_test::audit_files(folder())) {
      const audit_test::ChainReport report = audit_test::check_audit_file(f);
      EXPECT_TRUE(report.intact) << f << ": " << report.reason;
    }
  }

  std::string record_;
};

TEST_F(ChroniclerNodeTest, NodeStartUpIsAuditedAndComponentStateChangesAreNot) {
  const std::string before = utc_period();
  start_node();
  std::vector<audit_test::StoredRow> rows;
  std::string period = before;
  ASSERT_TRUE(quenzo_test::eventually([&] {
    for (const std::string& p : {before, utc_period()}) {
      rows = audit_test::read_rows(file(p));
      period = p;
      if (!rows.empty()) return true;
    }
    return false;
  }, 20s));
  ASSERT_EQ(rows[0].type, "WARDENSTARTUP");
  EXPECT_EQ(rows[0].period, period);
  EXPECT_EQ(rows[0].encoded, 1);
  EXPECT_EQ(rows[0].decoded.rfind("<Hypervisor period=\"" + period + "\"", 0), 0u) << rows[0].decoded;
  EXPECT_EQ(rows[0].decoded.find("</Event>"), std::string::npos);
  // The recorder and chronicler changed state while the node started; a
  // stop of the recorder is one more change. None of them is stored.
  EXPECT_EQ(client({"--compstop", "recorder"}).status, 0);
  ASSERT_TRUE(publish("<Event><CustomEvent period=\"" + period + "\"/></Event>", "CUSTOM_EVENT", "MARK"));
  ASSERT_TRUE(quenzo_test::eventually([&] { return audit_test::read_rows(file(period)).size() >= 2; }, 20s));
  for (const audit_test::StoredRow& row : audit_test::read_rows(file(period))) EXPECT_NE(row.type, "WARDENCOMPSTATE");
  EXPECT_TRUE(audit_test::check_audit_file(file(period)).intact);
}

TEST_F(ChroniclerNodeTest, OrderPosStateAndPunchEventsAreStoredAndPublished) {
  start_node();
  struct Published {
    const char* subject;
    const char* type;
    std::string data;
    std::string fragment;
    std::string order;
  };
  const std::string order = "<Order posId=\"1\" orderId=\"501\" businessPeriod=\"20240305\" "
                            "createdAtGMT=\"2024-03-05T10:00:00\" sessionId=\"pos=1\"><SaleLine qty=\"1\"/></Order>";
  const std::vector<Published> events = {
      {"ORDER_MODIFIED", "DOSALE", "<Event subject=\"ORDER_MODIFIED\" type=\"DOSALE\">" + order + "</Event>", order,
       "501"},
      {"POS_STATECHANGED", "BUSINESSBEGIN",
       "<Event subject=\"POS_STATECHANGED\" type=\"BUSINESSBEGIN\"><POSState posId=\"1\" period=\"20240305\"/></Event>",
       "<POSState posId=\"1\" period=\"20240305\"/>", ""},
      {"USER_PUNCH", "PUNCHIN",
       "<Event subject=\"USER_PUNCH\" type=\"PUNCHIN\"><TimePunch period=\"20240305\" userId=\"7\"/></Event>",
       "<TimePunch period=\"20240305\" userId=\"7\"/>", ""},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].subject);
    ASSERT_TRUE(publish(events[i].data, events[i].subject, events[i].type, 1,
                        i == 0 ? "ORDER_MODIFIED_QUEUE" : ""));
    ASSERT_TRUE(quenzo_test::eventually([&] { return recorded_of_type(events[i].type) == 1; }, 20s));
  }
  const std::vector<Chronicle> got = recorded();
  const std::vector<audit_test::StoredRow> rows = audit_test::read_rows(file("20240305"));
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].subject);
    auto it = std::find_if(got.begin(), got.end(), [&](const Chronicle& c) { return c.type == events[i].type; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->rowid, static_cast<int64_t>(i + 1));
    EXPECT_EQ(it->period, "20240305");
    EXPECT_EQ(it->encoded, "1");
    EXPECT_EQ(it->order_id, events[i].order);
    EXPECT_EQ(audit_test::decode_evtdata(it->content), events[i].fragment);
    EXPECT_EQ(rows[i].decoded, events[i].fragment);
    EXPECT_EQ(rows[i].pos_id, "1");
  }
  expect_recorded_in_files(got);
}

// The size of the durability run: a few hundred events in CI, more on
// demand (CHRONICLER_SOAK_EVENTS).
int soak_events() {
  const char* text = std::getenv("CHRONICLER_SOAK_EVENTS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 400;
}

TEST_F(ChroniclerNodeTest, KilledAtRandomItLosesNoRecordItHasPublished) {
  start_node();
  const int total = soak_events();
  const std::vector<std::string> periods = {"20240401", "20240402", "20240403"};
  auto order_text = [](int seq, const std::string& period) {
    return "<Order posId=\"" + std::to_string(seq % 8 + 1) + "\" orderId=\"" + std::to_string(seq) +
           "\" businessPeriod=\"" + period + "\"><SaleLine qty=\"" + std::to_string(seq % 5 + 1) + "\"/></Order>";
  };

  // Two publishers at a steady rate, each on its own share of the events.
  std::atomic<bool> publishing{true};
  std::atomic<int> refused{0};
  auto publisher = [&](int first) {
    for (int seq = first; seq < total; seq += 2) {
      const std::string period = periods[static_cast<size_t>(seq) % periods.size()];
      if (!publish("<Event subject=\"ORDER_MODIFIED\" type=\"DOSALE\">" + order_text(seq, period) + "</Event>",
                   "ORDER_MODIFIED", "DOSALE", seq % 8 + 1, "ORDER_MODIFIED_QUEUE"))
        ++refused;
      std::this_thread::sleep_for(50ms);
    }
  };
  std::thread first(publisher, 0);
  std::thread second(publisher, 1);
  // The killer: chronicler's pid from the hypervisor's component list,
  // killed at a random moment once it has stored something since its last
  // start (a process killed during its start handshake stores nothing).
  std::atomic<int> kills{0};
  std::thread killer([&] {
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pause_ms(200, 2500);
    size_t seen = recorded_of_type("DOSALE");
    while (publishing) {
      if (recorded_of_type("DOSALE") == seen) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms(random));
      while (publishing && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      const quenzo_test::Listed c = chronicler();
      if (publishing && c.status == 1 && c.pid > 0 && ::kill(c.pid, SIGKILL) == 0) ++kills;
      seen = recorded_of_type("DOSALE");
    }
  });
  first.join();
  second.join();
  publishing = false;
  killer.join();

  // Once it runs again, a marker event that comes back shows that what it
  // took before is done.
  ASSERT_TRUE(quenzo_test::eventually([&] { return chronicler().status == 1; }, 30s));
  bool marked = false;
  for (int i = 0; i < 60 && !marked; ++i) {
    publish("<Event><CustomEvent period=\"20240101\"/></Event>", "CUSTOM_EVENT", "MARK");
    marked = quenzo_test::eventually([&] { return recorded_of_type("MARK") > 0; }, 1s);
  }
  ASSERT_TRUE(marked);

  const std::vector<Chronicle> got = recorded();
  expect_recorded_in_files(got);
  std::map<int, int> stored;  // seq -> times stored
  size_t rows = 0;
  for (const std::string& period : periods) {
    for (const audit_test::StoredRow& row : audit_test::read_rows(file(period))) {
      ++rows;
      ++stored[std::stoi(row.order_id.value_or("-1"))];
    }
  }
  size_t twice = 0;
  for (const auto& [seq, times] : stored) twice += times > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0u);
  std::cout << "[ durability ] " << total << " events published (" << refused << " refused by the hypervisor), "
            << kills << " kills, " << rows << " stored, " << recorded_of_type("DOSALE")
            << " CHRONICLER events received, " << total - static_cast<int>(stored.size())
            << " never stored (sent while chronicler was down: unacknowledged by design)\n";
  EXPECT_GT(kills, 0);
  EXPECT_GT(rows, 0u);
}

TEST_F(ChroniclerNodeTest, ResyncRepublishesWhileLiveEventsWaitBehindIt) {
  start_node();
  constexpr int kRows = 600;
  for (int i = 1; i <= kRows; ++i)
    ASSERT_TRUE(publish("<Event><CustomEvent period=\"20240501\" orderId=\"" + std::to_string(i) + "\"/></Event>",
                        "CUSTOM_EVENT", "FILL", 0, "FILL_QUEUE"));
  ASSERT_TRUE(quenzo_test::eventually([&] { return audit_test::read_rows(file("20240501")).size() == kRows; }, 180s));

  const quenzo_test::Listed c = chronicler();
  const quenzo_test::Answer resync = quenzo_test::ask(
      "127.0.0.1", c.port, TK_AUDITLOG_RESYNC, quenzo_test::params({"20240501", "FILL", "-1"}), FM_PARAM, 10'000'000,
      "Chronicler");
  ASSERT_TRUE(resync.arrived);
  EXPECT_EQ(resync.token, TK_SYS_ACK);
  constexpr int kLive = 20;
  for (int i = 0; i < kLive; ++i)
    ASSERT_TRUE(publish("<Event><CustomEvent period=\"20240501\" orderId=\"live" + std::to_string(i) + "\"/></Event>",
                        "CUSTOM_EVENT", "LIVE", 0, "LIVE_QUEUE"));

  ASSERT_TRUE(quenzo_test::eventually(
      [&] { return recorded_of_type("FILL") == 2 * kRows && recorded_of_type("LIVE") == kLive; }, 180s))
      << recorded_of_type("FILL") << " / " << recorded_of_type("LIVE");
  const std::vector<Chronicle> got = recorded();
  std::map<int64_t, int> fill;
  int64_t first_live = INT64_MAX;
  size_t fill_before_live = 0;
  for (const Chronicle& e : got) {
    if (e.type == "FILL") {
      ++fill[e.rowid];
      if (first_live == INT64_MAX) ++fill_before_live;
    }
    if (e.type == "LIVE") first_live = std::min(first_live, e.rowid);
  }
  // Every row published twice (stored, then republished); the live events,
  // sent right after the request, are stored after the republished rows
  // (the hypervisor delivers events of no queue from several threads, so
  // the subscriber may see neighbours swapped: the order of a resync is
  // checked exactly against the fake hypervisor).
  ASSERT_EQ(fill.size(), static_cast<size_t>(kRows));
  for (const auto& [rowid, times] : fill) EXPECT_EQ(times, 2) << rowid;
  EXPECT_GT(first_live, kRows);
  EXPECT_GE(fill_before_live, static_cast<size_t>(kRows + kRows * 9 / 10));
  expect_recorded_in_files(got);
}

}  // namespace
