// Crash durability of the sale control: front ends sell, total and pay on
// POS 1 and POS 2 (through the persistence component) and on POS 9 (in
// process), every request committed on its own (sync mode 1), while a
// killer (killer.h) sends SIGKILL at random moments to the persistence
// component, to one of its agents or to a sale control component (pids
// from the node's component list and, for the agents, from /proc; never by
// name), each time once the POSs of the last kill are served again.
// Afterwards every request answered with code 0 is in the databases (each
// acknowledged line present, each acknowledged payment PAID), no order id
// was given to two orders, every kill was followed by a success on each
// POS it stopped, and every POS is served again. The time from each kill
// to the next success on a POS it stopped is reported by kind of victim.
//
// QUENZO_CRASH_OPERATIONS sets the least number of requests (default 300,
// the CI size; 10000 for the long run) and QUENZO_CRASH_KILLS the least
// number of kills (default 6); the run goes on until both are reached (at
// most 20 minutes). QUENZO_CRASH_SEED changes the killer's random choices
// (12345 by default).
//
// A client of the persistence component that dies inside a transaction
// must not stop the other clients of its database: the sample's own
// persistence configuration (pins idle for 900 s are the only ones its
// monitor releases) serves the sale control while sale control processes
// are killed in their requests, and while a bare client vanishes holding
// a transaction that read or wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "killer.h"
#include "sale_fixture.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sale_test::Acknowledged;

class SaleCrash : public sale_test::SaleNode {
 protected:
  // The POS an agent serves: the order database instance its environment
  // names ("Instance=0" is POS 1's, "Instance=1" POS 2's).
  static std::string pos_of_agent(pid_t pid) {
    for (const std::string& entry : environment_of(pid)) {
      if (entry == "Instance=0") return "1";
      if (entry == "Instance=1") return "2";
    }
    return {};
  }

  // The victims of the kinds named (all when none is).
  std::vector<quenzo_test::Victim> victims(const std::set<std::string>& kinds) const {
    std::vector<quenzo_test::Victim> out;
    for (quenzo_test::Victim& v : victims())
      if (kinds.count(v.kind)) out.push_back(std::move(v));
    return out;
  }

  std::vector<quenzo_test::Victim> victims() const {
    using quenzo_test::KillTarget;
    std::vector<quenzo_test::Victim> out;
    out.push_back({"larder", [this](std::mt19937&) {
                     return KillTarget{quenzo_test::listed(client({"--list"}).output, larder_name()).pid, {"1", "2"}};
                   }});
    out.push_back({"agent", [this](std::mt19937& random) {
                     const std::vector<pid_t> agents = agent_pids();
                     if (agents.empty()) return KillTarget{};
                     const pid_t pid = agents[random() % agents.size()];
                     const std::string pos = pos_of_agent(pid);
                     return pos.empty() ? KillTarget{} : KillTarget{pid, {pos}};
                   }});
    for (const std::string pos : {"1", "2", "9"}) {
      out.push_back({"tabulon" + pos, [this, pos](std::mt19937&) {
                       return KillTarget{quenzo_test::listed(client({"--list"}).output, "tabulon" + pos).pid, {pos}};
                     }});
    }
    return out;
  }

  // Front ends sell, total and pay on the POSs (QUENZO_CRASH_OPERATIONS
  // requests together) while the killer kills among the victims (at least
  // QUENZO_CRASH_KILLS times, for at most 20 minutes); what each front end
  // was acknowledged goes into `acks`. Every kill must be followed by a
  // success on each POS it stopped. The kills sent.
  std::vector<quenzo_test::Kill> sell_while_killing(const std::vector<std::string>& poss,
                                                    std::vector<quenzo_test::Victim> victims,
                                                    std::map<std::string, Acknowledged>& acks) {
    std::atomic<bool> stop{false};
    std::atomic<int> budget{sale_test::env_setting("QUENZO_CRASH_OPERATIONS", 300)};
    const size_t kills_wanted = static_cast<size_t>(sale_test::env_setting("QUENZO_CRASH_KILLS", 6));
    for (const std::string& pos : poss) acks[pos];
    std::vector<std::thread> front_ends;
    for (const std::string& pos : poss)
      front_ends.emplace_back([&, pos] { sell_orders(pos, acks[pos], stop, budget); });

    quenzo_test::KillerSettings settings;
    settings.seed = static_cast<unsigned>(sale_test::env_setting("QUENZO_CRASH_SEED", 12345));
    quenzo_test::Killer killer(
        std::move(victims), [&](const std::string& pos) { return acks.at(pos).served.load(); }, settings);
    const auto deadline = Clock::now() + 20min;
    const std::vector<quenzo_test::Kill> kills =
        killer.run([&](size_t sent) { return (budget > 0 || sent < kills_wanted) && Clock::now() < deadline; });
    stop = true;
    for (std::thread& t : front_ends) t.join();
    EXPECT_GE(kills.size(), kills_wanted);
    for (const quenzo_test::Kill& kill : kills) {
      EXPECT_TRUE(kill.recovered) << "kill of " << kill.kind << " (pid " << kill.pid << "): POS "
                                  << ::testing::PrintToString(kill.touches) << " not served again within a minute"
                                  << node_.output_tail();
    }
    return kills;
  }

  // Prints what the front ends saw and the time from each kill to the next
  // success on a POS it stopped, recorded by kind of victim; the requests.
  int report_recovery(const std::vector<quenzo_test::Kill>& kills, const std::map<std::string, Acknowledged>& acks) {
    const int requests = sale_test::print_acknowledged(acks);
    std::map<std::string, std::vector<Clock::time_point>> successes;
    for (const auto& [pos, ack] : acks) successes[pos] = ack.successes;
    std::printf("%d requests, %zu kills\n", requests, kills.size());
    for (const auto& [kind, r] : quenzo_test::recovery_report(kills, successes)) {
      RecordProperty("recovery_median_ms_" + kind, static_cast<int>(r.median()));
      RecordProperty("recovery_max_ms_" + kind, static_cast<int>(r.max()));
    }
    return requests;
  }
};

TEST_F(SaleCrash, AnsweredWorkSurvivesKilledProcesses) {
  add_deployment_larder(3);
  ASSERT_FALSE(HasFailure());
  for (const char* b : {"tabulon1", "tabulon2", "tabulon9"}) add_deployment_bundle(b);
  start_store();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> poss = {"1", "2", "9"};
  for (const std::string& pos : poss) ASSERT_TRUE(wait_for_orders("ORDERMGR" + pos, pos)) << node_.output_tail();

  std::map<std::string, Acknowledged> acks;
  const std::vector<quenzo_test::Kill> kills = sell_while_killing(poss, victims(), acks);

  // Every POS is served again (the time it took after the run is printed).
  const auto ended = Clock::now();
  for (const std::string& pos : poss) {
    EXPECT_TRUE(quenzo_test::eventually(
        [&] {
          return order("ORDERMGR" + pos, TK_SLCTRL_OMGR_ORDERPICT, "posId=\"" + pos + "\" noCache=\"true\"",
                       10'000'000)
                     .code == 0;
        },
        60s, 500ms))
        << "POS " << pos << node_.output_tail();
    std::printf("POS %s served again %.0f ms after the run\n", pos.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - ended).count());
  }

  const int requests = report_recovery(kills, acks);
  RecordProperty("kills", static_cast<int>(kills.size()));
  RecordProperty("requests", requests);

  // Everything acknowledged is stored; no order id served two orders.
  std::set<std::string> ids;
  for (const std::string& pos : poss) {
    EXPECT_FALSE(acks[pos].paid.empty()) << "POS " << pos;
    expect_acknowledged_stored(pos, acks[pos], ids);
  }
}

TEST_F(SaleCrash, SaleControlsKilledInTheirRequestsLeaveNoTransactionThatStopsTheirPos) {
  add_deployment_bundle("larder");
  for (const char* b : {"tabulon1", "tabulon2"}) add_deployment_bundle(b);
  start_store();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> poss = {"1", "2"};
  for (const std::string& pos : poss) ASSERT_TRUE(wait_for_orders("ORDERMGR" + pos, pos)) << node_.output_tail();

  std::map<std::string, Acknowledged> acks;
  const std::vector<quenzo_test::Kill> kills = sell_while_killing(poss, victims({"tabulon1", "tabulon2"}), acks);
  report_recovery(kills, acks);
  std::set<std::string> ids;
  for (const std::string& pos : poss) expect_acknowledged_stored(pos, acks[pos], ids);
}

TEST_F(SaleCrash, AClientThatVanishesInsideATransactionDoesNotStopThePosOfItsDatabase) {
  add_deployment_bundle("larder");
  add_deployment_bundle("tabulon2");
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_orders("ORDERMGR2", "2")) << node_.output_tail();
  const struct {
    const char* label;
    std::vector<std::string> steps;  // inside the client's transaction on POS 2's instance
  } cases[] = {
      {"it read", {"--script", "BEGIN  TRANSACTION", "--query", "SELECT count(*) FROM orderdb.Orders"}},
      {"it wrote",
       {"--script", "BEGIN  TRANSACTION", "--query", "SELECT count(*) FROM orderdb.Orders", "--script",
        "DELETE FROM orderdb.Orders WHERE OrderId = -1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {quenzo_test::program("persistence_client"), "--hypervisor", "127.0.0.1:14000",
                                     "--dbname", "2", "--begin"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    args.insert(args.end(), {"--hold", "300"});
    quenzo_test::ChildOptions options;
    options.env["LD_LIBRARY_PATH"] = quenzo_test::libraries_folder();
    options.output = quenzo_test::ChildOptions::Output::pipe_stdout;
    quenzo_test::Child client(args, options);
    ASSERT_GT(client.pid(), 0);
    std::string seen;
    const bool holding = quenzo_test::eventually(
        [&] {
          const std::string line = client.line(std::chrono::seconds(5));
          seen += line + "\n";
          return line == "holding" || !client.running();
        },
        60s, 10ms);
    ASSERT_TRUE(holding && seen.find("holding") != std::string::npos) << seen;
    ASSERT_EQ(seen.find("error"), std::string::npos) << seen;
    client.kill_now();  // by its pid, inside its transaction

    const sale_test::Reply created = order("ORDERMGR2", TK_SLCTRL_OMGR_CREATEORDER, "posId=\"2\" priceList=\"1\"");
    EXPECT_EQ(created.code, 0) << created.raw << node_.output_tail();
    const sale_test::Reply sold =
        order("ORDERMGR2", TK_SLCTRL_OMGR_DOSALE, "posId=\"2\" itemId=\"1001\" qty=\"1\" priceList=\"1\"");
    EXPECT_EQ(sold.code, 0) << sold.raw;
    const sale_test::Reply voided = order("ORDERMGR2", TK_SLCTRL_OMGR_VOIDORDER, "posId=\"2\"");
    EXPECT_EQ(voided.code, 0) << voided.raw;
  }
}

}  // namespace
