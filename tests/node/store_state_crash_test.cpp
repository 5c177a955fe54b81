// The POS controller's state operations on the demo node (demo_node.h)
// while processes are killed: front ends of POS 1 and POS 2 (operator 1 on
// POS 1, operator 2 on POS 2, a business day begun on each) send state
// operations in a cycle, while the killer (killer.h) sends SIGKILL to the
// POS controller `tillmind`, or to the persistence component `larder`,
// pids from the component list, at random moments, so that many kills fall
// inside an operation's transaction on the one shared tillmind.db. After
// each kill both POSs are served again (a POS's operations are not held up
// by the transaction the killed controller left open), every operation
// answered TK_SYS_ACK is in the database, and the time from each kill to
// the next success of each POS is reported.
//
// Killed once in the middle of a day (an operator logged in, an order in
// progress, the drawer open), the POS controller is started again by the
// hypervisor and its model and state of POS 1 are what they were, apart
// from what it keeps in memory only.
//
// QUENZO_STATE_KILLS sets the number of kills of a run (default 4).
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "demo_node.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "killer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one front end was answered.
struct StateFrontEnd {
  std::string pos;
  std::string operator_id;
  std::atomic<int> served{0};
  std::vector<Clock::time_point> successes;
  std::map<int32_t, int> acknowledged;  // token -> operations answered TK_SYS_ACK
  std::map<std::string, int> refused;   // answer's data (code, message) -> operations
  int requests = 0;
};

class StateCrash : public sale_test::DemoNode {
 protected:
  quenzo_test::Answer state(const std::string& pos, int32_t token, const std::vector<std::string>& params,
                            int64_t timeout_usec = 20'000'000) const {
    std::string data = pos + '\0';
    for (const std::string& p : params) data += p + '\0';
    return ask_service("POS" + pos, token, data, FM_PARAM, timeout_usec);
  }

  // The day begun on POS 1 and 2, operator 1 opened on POS 1 and 2 on POS 2.
  void begin_days() {
    for (const std::string pos : {"1", "2"}) {
      quenzo_test::Answer a = state(pos, TK_POS_BUSINESSBEGIN, {period_});
      ASSERT_EQ(a.token, TK_SYS_ACK) << pos << " " << a.data << node_.output_tail();
      a = state(pos, TK_POS_USEROPEN, {pos, "50.00", "op" + pos});
      ASSERT_EQ(a.token, TK_SYS_ACK) << pos << " " << a.data << node_.output_tail();
    }
  }

  // A front end until `stop`: the operations of `cycle` one after the other
  // for its operator (a refused one is followed by the next: after a kill
  // the stored state may be one step ahead of what was answered).
  void play(StateFrontEnd& fe, const std::vector<int32_t>& cycle, const std::atomic<bool>& stop) {
    for (size_t i = 0; !stop; ++i) {
      const int32_t token = cycle[i % cycle.size()];
      std::vector<std::string> params;
      if (token == TK_POS_USEROPEN) params = {fe.operator_id, "50.00", "op" + fe.operator_id};
      if (token == TK_POS_USERLOGIN || token == TK_POS_USERLOGOUT) params = {fe.operator_id};
      const quenzo_test::Answer a = state(fe.pos, token, params);
      std::lock_guard<std::mutex> lock(mutex_);
      ++fe.requests;
      if (a.token == TK_SYS_ACK) {
        ++fe.acknowledged[token];
        fe.successes.push_back(Clock::now());
        ++fe.served;
      } else {
        ++fe.refused[a.arrived ? a.data.substr(0, 60) : std::string("no answer")];
        std::this_thread::sleep_for(50ms);  // a POS that refuses at once is not asked again at once
      }
    }
  }

  // Runs both front ends while the killer kills the victim `wanted` times;
  // the kills, each checked to be followed by a success of both POSs.
  std::vector<quenzo_test::Kill> operate_while_killing(const std::string& victim, const std::vector<int32_t>& cycle,
                                                       std::map<std::string, StateFrontEnd>& front_ends) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& [pos, fe] : front_ends) threads.emplace_back([&, pos = pos] { play(front_ends.at(pos), cycle, stop); });
    std::vector<quenzo_test::Victim> victims = {{victim, [this, victim](std::mt19937&) {
      const std::string name = victim == "larder" ? larder_name() : victim;
      return quenzo_test::KillTarget{quenzo_test::listed(client({"--list"}).output, name).pid, {"1", "2"}};
    }}};
    quenzo_test::KillerSettings settings;
    settings.least_pause = 300ms;
    settings.most_pause = 1500ms;
    settings.recovery_limit = 90s;
    quenzo_test::Killer killer(std::move(victims),
                               [&](const std::string& pos) { return front_ends.at(pos).served.load(); }, settings);
    const size_t wanted = static_cast<size_t>(sale_test::env_setting("QUENZO_STATE_KILLS", 4));
    const std::vector<quenzo_test::Kill> kills = killer.run([&](size_t sent) { return sent < wanted; });
    // Both POSs go on a little after the last recovery.
    std::this_thread::sleep_for(2s);
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kills.size(), wanted);
    for (const quenzo_test::Kill& kill : kills)
      EXPECT_TRUE(kill.recovered) << "kill of " << kill.kind << " (pid " << kill.pid << "): POS "
                                  << testing::PrintToString(kill.touches) << " not served again within 90 s"
                                  << node_.output_tail();
    return kills;
  }

  // What the front ends were answered, and the time from each kill to the
  // next success of each POS.
  void report(const std::vector<quenzo_test::Kill>& kills, const std::map<std::string, StateFrontEnd>& front_ends) {
    std::map<std::string, std::vector<Clock::time_point>> successes;
    for (const auto& [pos, fe] : front_ends) {
      successes[pos] = fe.successes;
      std::printf("POS %s: %d operations", pos.c_str(), fe.requests);
      for (const auto& [token, n] : fe.acknowledged) std::printf(", 0x%08X acknowledged %d", token, n);
      std::printf("\n");
      for (const auto& [why, n] : fe.refused) std::printf("  refused %d: %s\n", n, why.c_str());
    }
    for (const auto& [kind, r] : quenzo_test::recovery_report(kills, successes)) {
      RecordProperty("recovery_median_ms_" + kind, static_cast<int>(r.median()));
      RecordProperty("recovery_max_ms_" + kind, static_cast<int>(r.max()));
    }
    const size_t released = log_lines("ROLLING BACK AND RELEASING IT").size();
    std::printf("%zu pinned connections of ended requesters rolled back and released\n", released);
    RecordProperty("pins_released", static_cast<int>(released));
  }

  // Every acknowledged operation of the front end has its history row, and
  // every acknowledged open and logout its operator row.
  void expect_acknowledged_stored(const StateFrontEnd& fe) const {
    int acknowledged = 0;
    for (const auto& [token, n] : fe.acknowledged) acknowledged += n;
    const std::vector<std::string> history =
        rows("SELECT COUNT(*) FROM tillmind.PosHistory WHERE PosId = " + fe.pos, "");
    ASSERT_EQ(history.size(), 1u);
    // Two operations of the set-up (the business begin and the first open)
    // come before the front end's.
    EXPECT_GE(std::stoi(history[0]), acknowledged + 2) << "POS " << fe.pos;
    const std::vector<std::string> openings = rows(
        "SELECT COUNT(*), COUNT(CloseTime) FROM tillmind.UserCount WHERE PosId = " + fe.pos + " AND OperatorId = " +
            fe.operator_id,
        "");
    ASSERT_EQ(openings.size(), 1u);
    const auto count = [&](int32_t token) {
      const auto found = fe.acknowledged.find(token);
      return found == fe.acknowledged.end() ? 0 : found->second;
    };
    EXPECT_GE(std::stoi(openings[0].substr(0, openings[0].find('|'))), count(TK_POS_USEROPEN) + 1) << fe.pos;
    EXPECT_GE(std::stoi(openings[0].substr(openings[0].find('|') + 1)), count(TK_POS_USERLOGOUT)) << fe.pos;
  }

  // On the demo node with the day begun, the front ends of POS 1
  // (operator 1) and POS 2 (operator 2) play `cycle` while `victim` is
  // killed; then the report, and every acknowledged operation stored.
  void kill_under_two_front_ends(const std::string& victim, const std::vector<int32_t>& cycle) {
    ASSERT_NO_FATAL_FAILURE(add_demo_bundles());
    ASSERT_NO_FATAL_FAILURE(start_demo());
    ASSERT_NO_FATAL_FAILURE(begin_days());
    std::map<std::string, StateFrontEnd> front_ends;
    for (const std::string pos : {"1", "2"}) {
      front_ends[pos].pos = pos;
      front_ends[pos].operator_id = pos;
    }
    const std::vector<quenzo_test::Kill> kills = operate_while_killing(victim, cycle, front_ends);
    report(kills, front_ends);
    for (const auto& [pos, fe] : front_ends) expect_acknowledged_stored(fe);
  }

  // Today's business period (UTC), YYYYMMDD.
  static std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof(text), "%Y%m%d", &utc);
    return text;
  }

  std::mutex mutex_;
  const std::string period_ = today();
};

TEST_F(StateCrash, ThePosControllerKilledInsideItsStateOperationsHoldsUpNoPos) {
  ASSERT_NO_FATAL_FAILURE(kill_under_two_front_ends("tillmind", {TK_POS_USERLOGIN, TK_POS_USERPAUSE}));
}

TEST_F(StateCrash, OperatorsAcknowledgedWhileThePersistenceComponentIsKilledAreStored) {
  // The set-up opened the operators: the cycle begins with their login.
  ASSERT_NO_FATAL_FAILURE(kill_under_two_front_ends("larder", {TK_POS_USERLOGIN, TK_POS_USERLOGOUT, TK_POS_USEROPEN}));
}

// The parts of a POS model that the POS controller keeps in its database
// or reads again at its start: each part's element as written, by name.
std::map<std::string, std::string> lasting_parts(const std::string& model) {
  std::map<std::string, std::string> parts;
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), model);
  if (!doc.ok()) return {{"unreadable", std::string(doc.error) + "\n" + model}};
  for (const char* name : {"PosState", "Operator", "Operators", "CashDrawer", "CashDrawerStatus", "WorkingMode",
                           "UsedServices"}) {
    const apr_xml_elem* e = kitbag::xml_child(doc.root(), name);
    std::string text = e ? "<" + std::string(name) : "missing";
    for (const apr_xml_attr* a = e ? e->attr : nullptr; a; a = a->next)
      text += std::string(" ") + a->name + "=\"" + a->value + "\"";
    if (e) text += ">" + kitbag::xml_text(e);
    parts[name] = text;
  }
  const apr_xml_elem* order = kitbag::xml_child(doc.root(), "CurrentOrder");
  const char* id = order ? kitbag::xml_attr(order, "id") : nullptr;
  parts["CurrentOrder"] = id ? id : "none";
  return parts;
}

TEST_F(StateCrash, KilledInTheMiddleOfADayThePosControllerComesBackWithWhatItHeld) {
  ASSERT_NO_FATAL_FAILURE(add_demo_bundles());
  ASSERT_NO_FATAL_FAILURE(start_demo());
  // The day: begun, operator 1 opened and logged in on POS 1, an order in
  // progress, the drawer opened.
  for (const auto& [token, params] : std::vector<std::pair<int32_t, std::vector<std::string>>>{
           {TK_POS_BUSINESSBEGIN, {period_}}, {TK_POS_USEROPEN, {"1", "50.00", "ann"}}, {TK_POS_USERLOGIN, {"1"}}}) {
    const quenzo_test::Answer a = state("1", token, params);
    ASSERT_EQ(a.token, TK_SYS_ACK) << token << " " << a.data << node_.output_tail();
  }
  const sale_test::Reply sold =
      order("ORDERMGR1", TK_SLCTRL_OMGR_DOSALE, "posId=\"1\" itemId=\"1001\" qty=\"1\" priceList=\"1\"");
  ASSERT_EQ(sold.code, 0) << sold.raw;
  const std::string order_id = sale_test::attribute(sold.body, "orderId");
  EXPECT_EQ(ask_device("Drawer", TK_CDRAWER_OPEN).token, TK_SYS_ACK);
  const auto model_of_pos1 = [&] {
    const quenzo_test::Answer a = ask_service("POS1", TK_POS_GETMODEL, std::string("1\0", 2), FM_PARAM, 5'000'000);
    return a.token == TK_SYS_ACK ? a.data : std::string();
  };
  // The model follows the order and the drawer through their events.
  std::map<std::string, std::string> before;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        before = lasting_parts(model_of_pos1());
        return before["CurrentOrder"] == order_id && before["CashDrawerStatus"] == "<CashDrawerStatus>OPENED";
      },
      30s, 200ms))
      << testing::PrintToString(before);
  // What the POS controller keeps in memory only: the screen, the message
  // line and the front-end data, set before the kill and gone after it.
  for (const auto& [token, params] : std::vector<std::pair<int32_t, std::vector<std::string>>>{
           {TK_POS_SETSCREEN, {"20"}}, {TK_POS_SETINFOMSG, {"Back in five minutes"}},
           {TK_POS_SETRECALLDATA, {"<Recall order=\"7\"/>"}}}) {
    const quenzo_test::Answer a = state("1", token, params);
    EXPECT_EQ(a.token, TK_SYS_ACK) << token;
  }
  const auto state_of_pos1 = [&] {
    return ask_service("POS1", TK_POS_GETSTATE, std::string("1\0", 2), FM_PARAM, 5'000'000);
  };
  const quenzo_test::Answer state_before = state_of_pos1();
  ASSERT_EQ(state_before.token, TK_SYS_ACK);
  EXPECT_EQ(quenzo_test::split_params(state_before.data).at(2), "1") << "the operator";
  const std::string memory_before = model_of_pos1();
  EXPECT_NE(memory_before.find("<Screen id=\"20\""), std::string::npos) << memory_before;
  EXPECT_NE(memory_before.find("Back in five minutes"), std::string::npos) << memory_before;
  EXPECT_NE(memory_before.find("<Recall order=\"7\"/>"), std::string::npos) << memory_before;

  const quenzo_test::Listed running = quenzo_test::listed(client({"--list"}).output, "tillmind");
  ASSERT_GT(running.pid, 0);
  const Clock::time_point killed = Clock::now();
  ASSERT_EQ(::kill(running.pid, SIGKILL), 0);
  std::string after_model;
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        const quenzo_test::Listed now = quenzo_test::listed(client({"--list"}).output, "tillmind");
        return now.pid != running.pid && now.status == 1 && !(after_model = model_of_pos1()).empty();
      },
      120s, 100ms))
      << node_.output_tail();
  const double back_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  std::printf("kill tillmind pid %d: POS 1's model answered again after %.0f ms\n", static_cast<int>(running.pid),
              back_ms);
  RecordProperty("recovery_ms_tillmind_model", static_cast<int>(back_ms));

  // The lasting parts are what they were; the order and the drawer are
  // what their own services say.
  const std::map<std::string, std::string> after = lasting_parts(after_model);
  EXPECT_EQ(after, before);
  const quenzo_test::Answer state_after = state_of_pos1();
  EXPECT_EQ(state_after.token, TK_SYS_ACK);
  EXPECT_EQ(quenzo_test::split_params(state_after.data), quenzo_test::split_params(state_before.data))
      << "period, POS state, operator, its state and count, session";
  const sale_test::Reply picture = order("ORDERMGR1", TK_SLCTRL_OMGR_ORDERPICT, "posId=\"1\"");
  EXPECT_EQ(sale_test::attribute(picture.body, "orderId"), after.at("CurrentOrder")) << picture.raw;
  EXPECT_EQ(ask_device("Drawer", TK_CDRAWER_GETSTATUS).data.c_str(), std::string("OPENED"));
  // The memory-only parts start again from the configuration.
  EXPECT_EQ(after_model.find("<Screen id=\"20\""), std::string::npos) << after_model;
  EXPECT_EQ(after_model.find("Back in five minutes"), std::string::npos) << after_model;
  EXPECT_EQ(after_model.find("<Recall order=\"7\"/>"), std::string::npos) << after_model;
  // Every state operation answered before the kill has its history row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tillmind.PosHistory WHERE PosId = 1", ""), std::vector<std::string>{"3"});
}

}  // namespace
