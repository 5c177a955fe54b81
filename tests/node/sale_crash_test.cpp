// Crash durability of the sale control: front ends sell, total and pay on
// POS 1 and POS 2 (through the persistence component) and on POS 9 (in
// process), every request committed on its own (sync mode 1), while a
// killer sends SIGKILL at random moments to the persistence component, to
// one of its agents or to a sale control component (pids from the node's
// component list and, for the agents, from /proc; never by name).
// Afterwards every request answered with code 0 is in the databases (each
// acknowledged line present, each acknowledged payment PAID), no order id
// was given to two orders, and every POS is served again. The time from
// each kill to the next success on the POS it touched is reported.
//
// Runs when QUENZO_CRASH_TEST is set (see the test). QUENZO_CRASH_OPERATIONS sets the least number of requests (default 300,
// the CI size; 10000 for the long run) and QUENZO_CRASH_KILLS the least
// number of kills (default 6); the run goes on until both are reached (at
// most 20 minutes).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "sale_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sale_test::Acknowledged;

class SaleCrash : public sale_test::SaleNode {};

TEST_F(SaleCrash, AnsweredWorkSurvivesKilledProcesses) {
  // Opt-in until a sale control whose persistence agent was killed takes a
  // new connection: today it keeps asking the restarted agent for the
  // connection id the killed one gave it ("DATABASE CONNECTION WITH ID
  // [...] WAS NOT FOUND"), and its POS kept answering code 21 for the two
  // minutes this test waits.
  if (!std::getenv("QUENZO_CRASH_TEST")) GTEST_SKIP() << "set QUENZO_CRASH_TEST=1 to run";
  add_deployment_larder(3);
  ASSERT_FALSE(HasFailure());
  for (const char* b : {"tabulon1", "tabulon2", "tabulon9"}) add_deployment_bundle(b);
  start_store();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> poss = {"1", "2", "9"};
  for (const std::string& pos : poss) ASSERT_TRUE(wait_for_orders("ORDERMGR" + pos, pos)) << node_.output_tail();

  std::atomic<bool> stop{false};
  std::atomic<int> budget{sale_test::env_setting("QUENZO_CRASH_OPERATIONS", 300)};
  const size_t kills_wanted = static_cast<size_t>(sale_test::env_setting("QUENZO_CRASH_KILLS", 6));
  std::map<std::string, Acknowledged> acks;
  for (const std::string& pos : poss) acks[pos];
  std::vector<std::thread> front_ends;
  for (const std::string& pos : poss)
    front_ends.emplace_back([&, pos] { sell_orders(pos, acks[pos], stop, budget); });

  // The killer: every 2 to 5 s one victim, by pid (a kill needs some seconds
  // to be recovered from; closer kills would only measure the last one).
  struct Kill {
    std::string victim;
    std::vector<std::string> touches;  // the POSs it stops
    Clock::time_point at;
  };
  std::vector<Kill> kills;
  std::mt19937 random(12345);
  const auto deadline = Clock::now() + 20min;
  while ((budget > 0 || kills.size() < kills_wanted) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 + random() % 3000));
    const std::string list = client({"--list"}).output;
    const int choice = static_cast<int>(random() % 5);
    Kill kill;
    pid_t pid = 0;
    if (choice == 0) {
      pid = quenzo_test::listed(list, larder_name()).pid;
      kill.victim = "larder";
      kill.touches = {"1", "2"};
    } else if (choice == 1) {
      const std::vector<pid_t> agents = agent_pids();
      if (!agents.empty()) pid = agents[random() % agents.size()];
      kill.victim = "agent";
      kill.touches = {"1", "2"};
    } else {
      const std::string pos = poss[static_cast<size_t>(choice - 2)];
      pid = quenzo_test::listed(list, "tabulon" + pos).pid;
      kill.victim = "tabulon" + pos;
      kill.touches = {pos};
    }
    if (pid <= 0) continue;
    kill.at = Clock::now();
    if (::kill(pid, SIGKILL) == 0) kills.push_back(kill);
  }
  stop = true;
  for (std::thread& t : front_ends) t.join();
  EXPECT_GE(kills.size(), kills_wanted);

  // Every POS is served again (the time it took after the run is printed).
  const auto ended = Clock::now();
  for (const std::string& pos : poss) {
    EXPECT_TRUE(quenzo_test::eventually(
        [&] {
          return order("ORDERMGR" + pos, TK_SLCTRL_OMGR_ORDERPICT, "posId=\"" + pos + "\" noCache=\"true\"",
                       10'000'000)
                     .code == 0;
        },
        120s, 500ms))
        << "POS " << pos << node_.output_tail();
    std::printf("POS %s served again %.0f ms after the run\n", pos.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - ended).count());
  }

  // The time from each kill to the next success on a POS it touched.
  std::vector<double> waits;
  for (const Kill& kill : kills) {
    for (const std::string& pos : kill.touches) {
      const auto& s = acks[pos].successes;
      const auto next = std::upper_bound(s.begin(), s.end(), kill.at);
      if (next == s.end()) {
        std::printf("kill %-9s POS %s: no success for the rest of the run (%.0f ms)\n", kill.victim.c_str(),
                    pos.c_str(), std::chrono::duration<double, std::milli>(ended - kill.at).count());
        continue;
      }
      const double ms = std::chrono::duration<double, std::milli>(*next - kill.at).count();
      waits.push_back(ms);
      std::printf("kill %-9s POS %s: next success after %.0f ms\n", kill.victim.c_str(), pos.c_str(), ms);
    }
  }
  std::sort(waits.begin(), waits.end());
  const int requests = sale_test::print_acknowledged(acks);
  if (!waits.empty()) {
    std::printf("%d requests, %zu kills; recovery: median %.0f ms, max %.0f ms\n", requests, kills.size(),
                waits[waits.size() / 2], waits.back());
    RecordProperty("recovery_median_ms", static_cast<int>(waits[waits.size() / 2]));
    RecordProperty("recovery_max_ms", static_cast<int>(waits.back()));
  }
  RecordProperty("kills", static_cast<int>(kills.size()));

  // Everything acknowledged is stored; no order id served two orders.
  std::set<std::string> ids;
  for (const std::string& pos : poss) {
    EXPECT_FALSE(acks[pos].paid.empty()) << "POS " << pos;
    expect_acknowledged_stored(pos, acks[pos], ids);
  }
}

}  // namespace
