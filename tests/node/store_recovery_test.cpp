// Recovery of the store's kitchen line on a real node: the sample
// deployment's persistence component and POS 1's sale control, the sample
// node's kitchen display controller `galley`, its production system
// stand-in (every order in progress becomes a production order of GRILL)
// and its front-end stand-in (every "KDS%d" change recorded with its
// monotonic time). A front end sells on POS 1 while the killer
// (killer.h) kills `galley` with SIGKILL, its pid from the component list:
// after each kill the hypervisor starts it again and the next order sold
// reaches the displays of GRILL (KDS1 and KDS2). The time from each kill
// to the first change of an order sold after it is reported per display.
//
// QUENZO_KITCHEN_KILLS sets the number of kills (default 3).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "killer.h"
#include "sale_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sale_test::Reply;

class KitchenRecovery : public sale_test::SaleNode {
 protected:
  void start_kitchen() {
    add_deployment_bundle("larder");
    add_deployment_bundle("tabulon1");
    for (const char* stand_in : {"galley", "production", "httpinterface"})
      add_bundle(stand_in, quenzo_test::sample_bundle(stand_in));
    start_store();
    ASSERT_FALSE(HasFailure());
    for (const char* service : {"KdsController", "HttpInterface", "ProductionSystem"})
      ASSERT_TRUE(node_.wait_for_service(service, 60s)) << service << "\n" << node_.output_tail();
    ASSERT_TRUE(wait_for_orders("ORDERMGR1", "1")) << node_.output_tail();
  }

  // The first change of each order at the display, from the front end's
  // record: order id -> the time it was recorded.
  std::map<std::string, Clock::time_point> orders_shown(const std::string& kds) const {
    static const std::regex change(R"(^(\d+) TK_EVT_EVENT \d+ .*\\0(KDS\d+)\\0PROD_ORDER_(\d+)\\0)");
    std::map<std::string, Clock::time_point> out;
    for (const std::string& line : quenzo_test::file_lines(workdir() + "/httpinterface.txt")) {
      std::smatch m;
      if (!std::regex_search(line, m, change) || m[2] != kds) continue;
      out.emplace(m[3], Clock::time_point(std::chrono::microseconds(std::stoll(m[1]))));
    }
    return out;
  }

  // A front end of POS 1 until `stop`: an order sold (the sale makes it)
  // and voided, one after the other; the moment each order's sale was
  // asked for goes into `sold_at`.
  void sell(const std::atomic<bool>& stop) {
    while (!stop) {
      const Clock::time_point asked = Clock::now();
      const Reply sold =
          order("ORDERMGR1", TK_SLCTRL_OMGR_DOSALE, "posId=\"1\" itemId=\"1001\" qty=\"1\" priceList=\"1\"", 20'000'000);
      const std::string id = sale_test::attribute(sold.body, "orderId");
      if (sold.code == 0 && !id.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        sold_at_.emplace(id, asked);
      }
      order("ORDERMGR1", TK_SLCTRL_OMGR_VOIDORDER, "posId=\"1\"", 20'000'000);
      std::this_thread::sleep_for(100ms);
    }
  }

  // The times at which the display showed an order sold after the last
  // kill before that time (an order in flight at a kill is no proof of
  // recovery), ascending.
  std::vector<Clock::time_point> recoveries(const std::string& kds, const std::vector<Clock::time_point>& kills) {
    std::vector<Clock::time_point> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, shown] : orders_shown(kds)) {
      const auto sold = sold_at_.find(id);
      if (sold == sold_at_.end()) continue;
      const bool spans_a_kill = std::any_of(kills.begin(), kills.end(), [&](Clock::time_point k) {
        return sold->second < k && k <= shown;
      });
      if (!spans_a_kill) out.push_back(shown);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mutex_;
  std::map<std::string, Clock::time_point> sold_at_;
};

TEST_F(KitchenRecovery, AfterTheKitchenDisplayControllerIsKilledTheNextOrderReachesTheDisplays) {
  ASSERT_NO_FATAL_FAILURE(start_kitchen());
  std::atomic<bool> stop{false};
  std::thread front_end([&] { sell(stop); });
  // The line works before any kill.
  EXPECT_TRUE(quenzo_test::eventually([&] { return !recoveries("KDS1", {}).empty(); }, 60s, 200ms))
      << node_.output_tail();

  // A kill counts as recovered once each display showed an order sold
  // after it.
  std::mutex kills_mutex;
  std::vector<Clock::time_point> kill_times;
  const auto since_last_kill = [&](const std::string& kds) {
    std::vector<Clock::time_point> kills;
    {
      std::lock_guard<std::mutex> lock(kills_mutex);
      kills = kill_times;
    }
    const std::vector<Clock::time_point> shown = recoveries(kds, kills);
    return static_cast<int>(
        std::count_if(shown.begin(), shown.end(), [&](Clock::time_point t) { return kills.empty() || t > kills.back(); }));
  };
  std::vector<quenzo_test::Victim> victims = {
      {"galley", [&](std::mt19937&) {
         const pid_t pid = quenzo_test::listed(client({"--list"}).output, "galley").pid;
         if (pid > 0) {
           std::lock_guard<std::mutex> lock(kills_mutex);
           kill_times.push_back(Clock::now());
         }
         return quenzo_test::KillTarget{pid, {"KDS1", "KDS2"}};
       }}};
  quenzo_test::KillerSettings settings;
  settings.least_pause = 1s;
  settings.most_pause = 3s;
  settings.recovery_limit = 90s;
  quenzo_test::Killer killer(std::move(victims), since_last_kill, settings);
  const size_t wanted = static_cast<size_t>(sale_test::env_setting("QUENZO_KITCHEN_KILLS", 3));
  const std::vector<quenzo_test::Kill> kills = killer.run([&](size_t sent) { return sent < wanted; });
  stop = true;
  front_end.join();

  EXPECT_EQ(kills.size(), wanted);
  for (const quenzo_test::Kill& kill : kills)
    EXPECT_TRUE(kill.recovered) << "kill of galley (pid " << kill.pid << "): no order sold after it reached "
                                << ::testing::PrintToString(kill.touches) << node_.output_tail();
  const quenzo_test::Listed galley = quenzo_test::listed(client({"--list"}).output, "galley");
  EXPECT_EQ(galley.status, 1);
  EXPECT_GE(galley.restartcount, static_cast<int>(wanted));

  std::vector<Clock::time_point> kill_moments;
  for (const quenzo_test::Kill& kill : kills) kill_moments.push_back(kill.at);
  std::map<std::string, std::vector<Clock::time_point>> successes;
  for (const std::string kds : {"KDS1", "KDS2"}) successes[kds] = recoveries(kds, kill_moments);
  for (const auto& [kind, r] : quenzo_test::recovery_report(kills, successes)) {
    RecordProperty("recovery_median_ms_" + kind, static_cast<int>(r.median()));
    RecordProperty("recovery_max_ms_" + kind, static_cast<int>(r.max()));
  }
}

}  // namespace
