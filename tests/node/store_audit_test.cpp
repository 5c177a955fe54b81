// The store services across each other on one real node (private network
// namespace): the sample deployment's larder with its agents, the sample
// bundles of the audit log `chronicler` (encoded records, as the sample
// runs it), the back-office component `Bursar` and the store configuration
// service `outletboard`, the update server `sower` on a repository of the
// test's own, the sale control of POS 1, 2 and 9, and a test component
// recording every CHRONICLER event.
// - A punch ends in the punch database and as the audit log's time punch
//   record, and every CHRONICLER event recorded matches its row of a file
//   that verifies.
// - Sales on POS 1, 2 (through larder) and 9 (embedded) are stored as the
//   audit log's order records, with the order id, creation time and
//   session of each order, every CHRONICLER event recorded matches its
//   row, and the audit look of scripts/till.sh prints every record of the
//   day.
// - While POS 1 and 2 sell and the audit log, the persistence component and
//   the sale control are killed, every CHRONICLER event recorded is its
//   row, the files verify, every sale answered 0 is stored, and the order
//   events not stored (sent while the audit log was down) are counted.
//   CI runs it at 200 sales; the environment settings above the test give
//   the on-demand size (10000 sales), its time cap and the kill spacing.
// - "Store.Id" as a component reads it (cfgeasy_GetStoreWideKey) is
//   outletboard's; a SET on it is what the component reads next, is in
//   outletboard's table, and reaches the repository copy through sower.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <apr_general.h>

#include "almanac/cfgeasy.h"
#include "audit_check.h"
#include "killer.h"
#include "kitbag/sys_mem.h"
#include "sale_fixture.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/easy.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using sale_test::attribute;
using sale_test::Reply;

class StoreServices : public sale_test::SaleNode {
 protected:
  void TearDown() override {
    if (bus_) MB_EasyFinalize(bus_);
    bus_ = nullptr;
    SaleNode::TearDown();
  }

  // The sample's audit log, the recorder and the sample deployment's
  // persistence component.
  void add_audit_log() {
    record_ = scratch().file("chronicles.txt");
    add_bundle("chronicler", quenzo_test::read_text(std::string(SAMPLE_STORE_DIR) + "/data/bundles/chronicler/loader.cfg"));
    add_listener("watcher", {"CHRONICLER"}, {}, record_);
    add_deployment_bundle("larder");
  }

  // The node with the sample's audit log, back office and store
  // configuration, sower and the recorder; started and serving.
  void start_node() {
    repo_ = scratch().path() + "/sprout";
    scratch().write("sprout/.sproutversion", "1");
    scratch().write(kCopy, "the copy before the change");
    add_audit_log();
    add_deployment_bundle("bursar");
    add_deployment_bundle("outletboard");
    add_bundle("sower", quenzo_test::sower_bundle(repo_));
    start_store();
    ASSERT_FALSE(HasFailure());
    for (const char* service : {"TimePunch", "StoreWideConfig", "SproutServer"})
      ASSERT_TRUE(node_.wait_for_service(service, 60s)) << service << "\n" << node_.output_tail();
  }

  // The node with the audit log, the sale control of the POSs and the
  // audit look of scripts/till.sh (the manual component `auditlook`, as
  // the run command writes it); started, every POS serving.
  void start_sales(const std::vector<std::string>& poss) {
    add_audit_log();
    for (const std::string& pos : poss) add_deployment_bundle("tabulon" + pos);
    add_bundle("auditlook", quenzo_test::bundle_text("auditlook", quenzo_test::program("test_component"),
                                                     {"--name", "AuditLook", "--subscribe", "CHRONICLER", "--record",
                                                      scratch().file("auditlook.txt"), "--exit-after", "600"},
                                                     "manual"));
    start_store();
    ASSERT_FALSE(HasFailure());
    for (const std::string& pos : poss)
      ASSERT_TRUE(wait_for_orders("ORDERMGR" + pos, pos)) << "POS " << pos << "\n" << node_.output_tail();
    ASSERT_TRUE(file_has("chronicles.txt", "start", 30s));
  }

  std::string audit_folder() const { return datadir() + "/audit_data"; }

  // Every recorded CHRONICLER event is its file's row (same type, text and
  // encoding), and every file verifies.
  void expect_recorded_rows_match() const {
    std::map<std::string, std::vector<audit_test::StoredRow>> files;
    for (const audit_test::Chronicle& c : audit_test::recorded_chronicles(record_)) {
      auto it = files.find(c.period);
      if (it == files.end())
        it = files.emplace(c.period, audit_test::read_rows(audit_folder() + "/quenzo_audit_" + c.period + ".log")).first;
      ASSERT_GE(it->second.size(), static_cast<size_t>(c.rowid)) << c.period << " row " << c.rowid;
      const audit_test::StoredRow& row = it->second[static_cast<size_t>(c.rowid - 1)];
      EXPECT_EQ(row.type, c.type) << c.period << " row " << c.rowid;
      EXPECT_EQ(row.data, c.content) << c.period << " row " << c.rowid;
      EXPECT_EQ(std::to_string(row.encoded), c.encoded);
    }
    for (const std::string& f : audit_test::audit_files(audit_folder())) {
      const audit_test::ChainReport report = audit_test::check_audit_file(f);
      EXPECT_TRUE(report.intact) << f << ": " << report.reason;
    }
  }

  // A bus handle of a component of the test's own on the node.
  MB_EasyContext* bus() {
    if (bus_) return bus_;
    EXPECT_EQ(apr_initialize(), APR_SUCCESS);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(kPort).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("StoreReader", &status, __FILE__, __LINE__);
    EXPECT_NE(bus_, nullptr) << status;
    return bus_;
  }

  // "Store.Id" as a component reads it: its values, or the status text.
  std::vector<std::string> store_id() {
    int count = 0;
    char** values = nullptr;
    const int rc = cfgeasy_GetStoreWideKey(bus(), "Store.Id", nullptr, &count, &values, __FILE__, __LINE__);
    if (rc != 0) return {"status " + std::to_string(rc)};
    std::vector<std::string> out(values, values + count);
    sys_memrelease(values, nullptr, __FILE__, __LINE__);
    return out;
  }

  static constexpr const char* kCopy = "sprout/data/store1/bundles/outletboard/loader.cfg";
  std::string record_;
  std::string repo_;
  MB_EasyContext* bus_ = nullptr;
};

TEST_F(StoreServices, APunchIsStoredAndAuditedAndEveryChroniclerEventIsItsRow) {
  start_node();
  ASSERT_FALSE(HasFailure());
  const std::string period = audit_test::utc_period();
  const Answer a = ask_service("TimePunch", TK_TIMEPUNCH_OPER, quenzo_test::params({period, "4", "1"}), FM_PARAM,
                               60'000'000);
  ASSERT_EQ(a.token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_EQ(a.data, "0");
  EXPECT_EQ(rows("SELECT UserId, Period, Type FROM punch.TimePunch", ""),
            (std::vector<std::string>{"4|" + period + "|1"}));

  // The punch's record: the time punch kind keeps no order, creation time
  // or session; its text is the event's element.
  std::vector<audit_test::Chronicle> got;
  ASSERT_TRUE(quenzo_test::eventually([&] {
    got = audit_test::recorded_chronicles(record_);
    for (const audit_test::Chronicle& c : got)
      if (c.type == "USER_PUNCH") return true;
    return false;
  }, 30s)) << node_.output_tail();
  const std::vector<audit_test::StoredRow> rows =
      audit_test::read_rows(audit_folder() + "/quenzo_audit_" + period + ".log");
  int punches = 0;
  for (const audit_test::StoredRow& row : rows) {
    if (row.type != "USER_PUNCH") continue;
    ++punches;
    EXPECT_EQ(row.encoded, 1);
    EXPECT_FALSE(row.order_id || row.created_at || row.session_id);
    EXPECT_NE(row.decoded.find("<TimePunch operatorId=\"4\" operatorName=\"Dee Cashier\" businessPeriod=\"" + period + "\""),
              std::string::npos)
        << row.decoded;
  }
  EXPECT_EQ(punches, 1);
  // The node's own start-up was recorded too.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const audit_test::Chronicle& c) { return c.type == "WARDENSTARTUP"; }));
  expect_recorded_rows_match();
}

TEST_F(StoreServices, SalesOnThreePosAreAuditedWithTheirOrderCreationAndSessionAndTheAuditLookPrintsThem) {
  const std::vector<std::string> poss = {"1", "2", "9"};
  start_sales(poss);
  ASSERT_FALSE(HasFailure());

  // On each POS an order made in a session of its own, sold, totalled and
  // paid.
  struct Sold {
    std::string pos, id, created, period, session;
  };
  std::vector<Sold> sold;
  for (const std::string& pos : poss) {
    SCOPED_TRACE("POS " + pos);
    const std::string service = "ORDERMGR" + pos;
    const std::string posid = "posId=\"" + pos + "\"";
    Sold s{pos, "", "", "", "till-session-" + pos};
    const Reply created =
        order(service, TK_SLCTRL_OMGR_CREATEORDER, posid + " priceList=\"1\" sessionId=\"" + s.session + "\"");
    ASSERT_EQ(created.code, 0) << created.raw;
    s.id = attribute(created.body, "orderId");
    const Reply picture = order(service, TK_SLCTRL_OMGR_ORDERPICT, posid);
    ASSERT_EQ(attribute(picture.body, "orderId"), s.id) << picture.raw;
    s.created = attribute(picture.body, "createdAtGMT");
    s.period = attribute(picture.body, "businessPeriod");
    ASSERT_FALSE(s.id.empty() || s.created.empty() || s.period.empty()) << picture.body;
    EXPECT_EQ(order(service, TK_SLCTRL_OMGR_DOSALE, posid + " itemId=\"1001\" qty=\"1\" priceList=\"1\"").code, 0);
    const Reply total = order(service, TK_SLCTRL_OMGR_ORDERTOTAL, posid);
    ASSERT_EQ(total.code, 0) << total.raw;
    const Reply paid = order(service, TK_SLCTRL_OMGR_DOTENDER,
                             posid + " tenderId=\"1\" amount=\"" + attribute(total.body, "totalAmount") + "\"");
    ASSERT_EQ(paid.code, 0) << paid.raw;
    sold.push_back(s);
  }

  // Each order's last record (PAID) has been published.
  const auto paid_recorded = [&](const Sold& s) {
    for (const audit_test::Chronicle& c : audit_test::recorded_chronicles(record_))
      if (c.type == "PAID" && c.order_id == s.id) return true;
    return false;
  };
  for (const Sold& s : sold)
    ASSERT_TRUE(quenzo_test::eventually([&] { return paid_recorded(s); }, 60s)) << "POS " << s.pos << "\n"
                                                                                << node_.output_tail();

  // The records of each order: one per operation, in order, with the
  // order's POS, id, creation time and session, the text its element.
  for (const Sold& s : sold) {
    SCOPED_TRACE("POS " + s.pos + " order " + s.id);
    std::vector<std::string> types;
    for (const audit_test::StoredRow& row : audit_test::read_rows(audit_folder() + "/quenzo_audit_" + s.period + ".log")) {
      if (row.order_id != s.id) continue;
      types.push_back(row.type);
      EXPECT_EQ(row.pos_id, s.pos);
      EXPECT_EQ(row.created_at, s.created);
      EXPECT_EQ(row.session_id, s.session);
      EXPECT_EQ(row.encoded, 1);
      EXPECT_EQ(row.decoded.rfind("<Order ", 0), 0u) << row.decoded;
      EXPECT_TRUE(row.decoded.ends_with("</Order>")) << row.decoded;
      EXPECT_NE(row.decoded.find(" orderId=\"" + s.id + "\""), std::string::npos) << row.decoded;
      EXPECT_NE(row.decoded.find(" sessionId=\"" + s.session + "\""), std::string::npos) << row.decoded;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"CREATE_ORDER", "DO_SALE", "TOTALED", "PAID"}));
  }
  expect_recorded_rows_match();

  // The audit look of scripts/till.sh, on this node, prints every record
  // of the day (its default types cover what the node stores).
  const std::string period = sold.front().period;
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe;
  options.env = {{"TILL_BUS", quenzo_test::program("bus_client") + " --hypervisor 127.0.0.1:" + std::to_string(kPort)},
                 {"TILL_WARDEN", quenzo_test::program("warden")},
                 {"TILL_AUDIT_RECORD", scratch().file("auditlook.txt")}};
  const quenzo_test::ChildResult look = quenzo_test::run_child(
      {"/bin/bash", TILL_SCRIPT, "audit", period}, 120s, options);
  EXPECT_EQ(look.status, 0) << look.output;
  const std::vector<audit_test::StoredRow> stored =
      audit_test::read_rows(audit_folder() + "/quenzo_audit_" + period + ".log");
  EXPECT_NE(look.output.find("== " + std::to_string(stored.size()) + " records republished"), std::string::npos)
      << look.output;
  for (const audit_test::StoredRow& row : stored) {
    const std::string line = row.type + " row " + std::to_string(row.rowid) + " (period " + period + "): " +
                             row.decoded.substr(0, row.decoded.find(' ', row.decoded.find(" posId=") + 1));
    EXPECT_NE(look.output.find(line), std::string::npos) << line << "\n" << look.output;
  }
}

// The stored text of an order event: its Order element.
std::string order_fragment(const std::string& text) {
  const size_t begin = text.find("<Order ");
  if (begin == std::string::npos) return text;
  const size_t end = text.find("</Order>", begin);
  return end == std::string::npos ? text.substr(begin) : text.substr(begin, end + 8 - begin);
}

// Front ends sell on POS 1 and 2 while the audit log, the persistence
// component and the sale control components are killed (SIGKILL, pids from
// the component list) at random moments. Settings (environment):
// - QUENZO_AUDIT_KILL_SALES: the number of sales answered 0 the run goes
//   for (default 200, the CI size; 10000 on demand);
// - QUENZO_AUDIT_KILLS: the least number of kills (default 4);
// - QUENZO_AUDIT_KILL_SECONDS: the longest the selling goes on, whatever
//   was reached (default 45 s + 400 ms a sale; a POS that a kill leaves
//   refusing does not hold it up);
// - QUENZO_AUDIT_KILL_PAUSE_MS: the longest pause between the recovery
//   from one kill and the next kill; the shortest is 15 % of it. Default
//   2000 (0.3-2 s) up to 1000 sales; above, 15000 (2.25-15 s), so that the
//   POSs spend most of a long run selling rather than recovering.
TEST_F(StoreServices, OrdersAreAuditedWhileTheAuditLogPersistenceAndSaleControlAreKilled) {
  const int sales = sale_test::env_setting("QUENZO_AUDIT_KILL_SALES", 200);
  const size_t kills_wanted = static_cast<size_t>(sale_test::env_setting("QUENZO_AUDIT_KILLS", 4));
  const std::chrono::seconds selling{sale_test::env_setting("QUENZO_AUDIT_KILL_SECONDS", 45 + sales * 2 / 5)};
  const std::chrono::milliseconds longest_pause{
      sale_test::env_setting("QUENZO_AUDIT_KILL_PAUSE_MS", sales > 1000 ? 15'000 : 2'000)};
  const int recorder_life = static_cast<int>(selling.count()) + 600;
  add_deployment_larder(3);
  ASSERT_FALSE(HasFailure());
  record_ = scratch().file("chronicles.txt");
  add_bundle("chronicler", quenzo_test::read_text(std::string(SAMPLE_STORE_DIR) + "/data/bundles/chronicler/loader.cfg"));
  add_listener("watcher", {"CHRONICLER"}, {}, record_, recorder_life);
  const std::string published = scratch().file("orders.txt");
  add_listener("orders", {"ORDER_MODIFIED"}, {}, published, recorder_life);
  const std::vector<std::string> poss = {"1", "2"};
  for (const std::string& pos : poss) add_deployment_bundle("tabulon" + pos);
  start_store();
  ASSERT_FALSE(HasFailure());
  for (const std::string& pos : poss) ASSERT_TRUE(wait_for_orders("ORDERMGR" + pos, pos)) << node_.output_tail();
  ASSERT_TRUE(file_has("chronicles.txt", "start", 30s));
  ASSERT_TRUE(file_has("orders.txt", "start", 30s));

  std::atomic<bool> stop{false};
  std::atomic<int> budget{INT_MAX};  // the front ends' requests are not counted
  std::map<std::string, sale_test::Acknowledged> acks;
  std::vector<std::thread> front_ends;
  for (const std::string& pos : poss)
    front_ends.emplace_back([&, pos, &ack = acks[pos]] { sell_orders(pos, ack, stop, budget); });
  const auto sold = [&] {
    int n = 0;
    for (const auto& [pos, ack] : acks) n += ack.sold;
    return n;
  };

  // The killer (killer.h): at random moments a victim of the round, its
  // pid from the component list at that moment; after a kill that stopped
  // a POS it waits (bounded) until that POS is served again.
  const auto running = [this](const std::string& name) {
    const quenzo_test::Listed entry = quenzo_test::listed(client({"--list"}).output, name);
    return entry.status == 1 ? entry.pid : 0;
  };
  using quenzo_test::KillTarget;
  std::vector<quenzo_test::Victim> victims = {
      {"chronicler", [&](std::mt19937&) { return KillTarget{running("chronicler"), {}}; }},
      {"larder", [&](std::mt19937&) { return KillTarget{running(larder_name()), {"1", "2"}}; }},
  };
  for (const std::string& pos : poss)
    victims.push_back({"tabulon" + pos, [&, pos](std::mt19937&) { return KillTarget{running("tabulon" + pos), {pos}}; }});
  quenzo_test::KillerSettings settings;
  settings.recovery_limit = 30s;
  settings.least_pause = longest_pause * 15 / 100;
  settings.most_pause = longest_pause;
  quenzo_test::Killer killer(victims, [&](const std::string& pos) { return acks.at(pos).served.load(); }, settings);
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + selling;
  const std::vector<quenzo_test::Kill> killed = killer.run([&](size_t n) {
    return (sold() < sales || n < kills_wanted) && std::chrono::steady_clock::now() < deadline;
  });
  stop = true;
  for (std::thread& t : front_ends) t.join();
  const double sold_for = quenzo_test::seconds_since(began);
  std::map<std::string, int> kills;
  for (const quenzo_test::Kill& kill : killed) ++kills[kill.kind];
  EXPECT_GE(killed.size(), kills_wanted);
  EXPECT_GT(kills["chronicler"], 0);

  // Once the audit log runs again, a marker sent on the order events' queue
  // after them comes back: what it took before is done. Sent until it
  // comes back (one sent while it was not yet subscribed is lost).
  ASSERT_TRUE(quenzo_test::eventually(
      [&] { return quenzo_test::listed(client({"--list"}).output, "chronicler").status == 1; }, 60s));
  std::string period = audit_test::utc_period();
  for (const audit_test::Chronicle& c : audit_test::recorded_chronicles(record_))
    if (!c.order_id.empty()) period = c.period;
  bool marked = false;
  for (int i = 0; i < 60 && !marked; ++i) {
    quenzo_test::EventFields marker;
    marker.data = "<Event subject=\"ORDER_MODIFIED\" type=\"MARK\"><Order posId=\"0\" orderId=\"0\" businessPeriod=\"" +
                  period + "\"/></Event>";
    marker.subject = "ORDER_MODIFIED";
    marker.type = "MARK";
    marker.timeout_s = 60;
    marker.queue = "ORDER_MODIFIED_QUEUE";
    ask(TK_EVT_EVENT, quenzo_test::event_payload(marker), FM_PARAM);
    marked = quenzo_test::eventually(
        [&] {
          const std::vector<audit_test::Chronicle> got = audit_test::recorded_chronicles(record_);
          return std::any_of(got.begin(), got.end(), [](const audit_test::Chronicle& c) { return c.type == "MARK"; });
        },
        1s);
  }
  ASSERT_TRUE(marked) << node_.output_tail();

  // Every recorded CHRONICLER event is its row, the files verify, and what
  // the front ends had answered 0 is stored.
  expect_recorded_rows_match();
  ASSERT_TRUE(wait_for_persistence().has_value());
  std::set<std::string> ids;
  for (const std::string& pos : poss) expect_acknowledged_stored(pos, acks[pos], ids);

  // The order events published (as the other subscriber received them)
  // against the records stored: none stored that was not published, none
  // twice; those not stored were sent while the audit log was down (not
  // stored, by design: nothing acknowledged them).
  std::map<std::string, int> sent;
  size_t events = 0;
  for (const audit_test::RecordedEvent& e : audit_test::recorded_events(published, "ORDER_MODIFIED")) {
    if (e.type == "MARK") continue;
    ++sent[e.type + " " + order_fragment(e.data)];
    ++events;
  }
  size_t stored = 0;
  for (const std::string& file : audit_test::audit_files(audit_folder())) {
    for (const audit_test::StoredRow& row : audit_test::read_rows(file)) {
      if (row.type == "MARK" || row.decoded.rfind("<Order ", 0) != 0) continue;
      ++stored;
      const int unmatched = --sent[row.type + " " + row.decoded];
      EXPECT_GE(unmatched, 0) << "stored but not published (or twice): " << row.type << " row " << row.rowid << " "
                              << row.decoded.substr(0, 200);
    }
  }
  const int requests = sale_test::print_acknowledged(acks);
  std::map<std::string, std::vector<quenzo_test::KillClock::time_point>> successes;
  for (const auto& [pos, ack] : acks) successes[pos] = ack.successes;
  quenzo_test::recovery_report(killed, successes);
  const size_t lost = events >= stored ? events - stored : 0;
  std::printf("%d requests, %d sales answered 0 in %.0f s (at most %lld s, pauses between kills %lld-%lld ms); "
              "kills: chronicler %d, larder %d, tabulon1 %d, tabulon2 %d; order events published %zu, stored %zu, "
              "published while chronicler was down (not stored) %zu\n",
              requests, sold(), sold_for, static_cast<long long>(selling.count()),
              static_cast<long long>(settings.least_pause.count()), static_cast<long long>(settings.most_pause.count()),
              kills["chronicler"], kills["larder"], kills["tabulon1"], kills["tabulon2"], events, stored, lost);
  RecordProperty("requests", requests);
  RecordProperty("sales", sold());
  RecordProperty("chronicler_kills", kills["chronicler"]);
  RecordProperty("order_events_published", static_cast<int>(events));
  RecordProperty("order_events_stored", static_cast<int>(stored));
  RecordProperty("order_events_not_stored", static_cast<int>(lost));
  EXPECT_GT(stored, 0u);
}

TEST_F(StoreServices, TheStoreIdAComponentReadsFollowsASetIntoTheTableAndTheRepository) {
  start_node();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(store_id(), (std::vector<std::string>{"1"}));

  // sower subscribes once its start handshake is over: a change made
  // before then does not reach the copy, so the change is made again
  // (bounded) until the copy follows.
  std::string value;
  int round = 0;
  const bool refreshed = quenzo_test::eventually(
      [&] {
        value = std::to_string(1000 + ++round);
        if (ask_service("StoreWideConfig", TK_OUTLETBOARD_SET, quenzo_test::params({"Store.Id", value}, false),
                        FM_PARAM, 30'000'000)
                .token != TK_SYS_ACK)
          return false;
        return quenzo_test::eventually(
            [&] { return scratch().read(kCopy).find("<string>" + value + "</string>") != std::string::npos; }, 5s);
      },
      90s, 500ms);
  ASSERT_TRUE(refreshed) << "last value " << value << "\n" << node_.output_tail();
  EXPECT_EQ(store_id(), (std::vector<std::string>{value}));
  EXPECT_EQ(rows("SELECT KeyValue FROM outletboard.Configuration WHERE KeyPath='Store.Id'", ""),
            (std::vector<std::string>{value}));
  EXPECT_EQ(scratch().read(kCopy), quenzo_test::read_text(datadir() + "/bundles/outletboard/loader.cfg"));
  stop();
}

}  // namespace
