// The POS controller on a real store node with the sample deployment's
// persistence component: a start that finds no POS rows stores them; the
// settings stored on POS 1 and on the embedded POS 9 survive a restart of
// the controller; and settings sent while the persistence agents are
// killed are either stored and acknowledged or refused, the POS answering
// again once the agents are back.
#include <signal.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller_node.h"

namespace tillmind_test {
namespace {

using TillmindSettingsNode = ControllerNodeTest;

TEST_F(TillmindSettingsNode, StoresItsPosAndKeepsTheirSettingsOverARestart) {
  // A first start that finds no POS rows stores one empty row per POS.
  start_sample([&] { ASSERT_EQ(run_sql("DELETE FROM tillmind.PosState"), 0); });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(stored("SELECT PosId,State,BusinessPeriod,OperatorId,OperatorName,OpState,PodType,PosFunction,"
                   "UserControlType FROM PosState ORDER BY PosId"),
            (std::vector<std::string>{"1|0|0|<null>|<null>|0|FC||1", "2|0|0|<null>|<null>|0|FC||1",
                                      "9|0|0|<null>|<null>|0|FC||1"}));
  for (const char* pos : {"1", "2", "9"})
    EXPECT_FALSE(log_lines(std::string("Current state not found for POS id: ") + pos + ".").empty()) << pos;

  const std::string hostile = "O'Brien'); DELETE FROM PosState; --";
  for (const int pos : {1, 9}) {
    SCOPED_TRACE(pos);
    const std::string id = std::to_string(pos);
    EXPECT_EQ(ask_pos(pos, TK_POS_SETLANG, params({id, "fr" + id})).token, TK_SYS_ACK);
    EXPECT_EQ(ask_pos(pos, TK_POS_SETPOD, params({id, "DT"})).token, TK_SYS_ACK);
    EXPECT_EQ(ask_pos(pos, TK_POS_MODELSETCUSTOM, params({id, "note", hostile})).token, TK_SYS_ACK);
  }
  restart_controller();
  ASSERT_FALSE(HasFatalFailure());
  for (const int pos : {1, 9}) {
    SCOPED_TRACE(pos);
    const std::string doc = model(pos);
    EXPECT_NE(doc.find("<Language name=\"fr" + std::to_string(pos) + "\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("podType=\"DT\""), std::string::npos) << doc;
    EXPECT_TRUE(std::regex_search(doc, std::regex("<Custom name=\"note\" value=\"O&apos;Brien&apos;\\); DELETE FROM "
                                                  "PosState; --\"")))
        << doc;
  }
  EXPECT_EQ(stored("SELECT PosId,LanguageName,PodType FROM PosState ORDER BY PosId"),
            (std::vector<std::string>{"1|fr1|DT", "2|<null>|FC", "9|fr9|DT"}));
  EXPECT_EQ(stored("SELECT PosId,PropName,PropValue FROM CustomModel ORDER BY PosId"),
            (std::vector<std::string>{"1|note|" + hostile, "9|note|" + hostile}));
  // POS 2 kept the language of its configuration.
  EXPECT_NE(model(2).find("<Language name=\"en\""), std::string::npos);
  stop();
}

TEST_F(TillmindSettingsNode, SettingsDuringAnAgentKillAreStoredWhenAcknowledged) {
  start_sample();
  // Two clients send settings one after another, each value new; the
  // agents are killed while they do.
  struct Client {
    int pos;
    std::map<std::string, int32_t> answers;  // property -> answer token
    std::string last_language;               // of the last acknowledged SETLANG
    int unanswered = 0;
  };
  Client clients[] = {{1, {}, {}, 0}, {2, {}, {}, 0}};
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (Client& c : clients) {
    threads.emplace_back([&, pc = &c] {
      const std::string id = std::to_string(pc->pos);
      for (int i = 0; i < 60 && !done; ++i) {
        const std::string value = "v" + std::to_string(i);
        const Answer lang = ask_pos(pc->pos, TK_POS_SETLANG, params({id, value}));
        if (lang.token == TK_SYS_ACK) pc->last_language = value;
        const Answer custom = ask_pos(pc->pos, TK_POS_MODELSETCUSTOM, params({id, "p" + value, value}));
        pc->answers["p" + value] = custom.token;
        for (const Answer* a : {&lang, &custom})
          if (a->token != TK_SYS_ACK && a->token != TK_SYS_NAK) ++pc->unanswered;
        ++sent;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return sent >= 6; }, 60s));
  const std::vector<pid_t> agents = agent_pids();
  ASSERT_FALSE(agents.empty());
  for (const pid_t pid : agents) kill(pid, SIGKILL);
  for (std::thread& t : threads) t.join();
  done = true;

  // The agents come back; each POS answers a setting again.
  for (Client& c : clients) {
    const std::string id = std::to_string(c.pos);
    ASSERT_TRUE(eventually(
        [&] {
          if (ask_pos(c.pos, TK_POS_SETLANG, params({id, "final"})).token != TK_SYS_ACK) return false;
          c.last_language = "final";
          return true;
        },
        90s, 500ms))
        << node_.output_tail();
  }
  for (const Client& c : clients) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(c.unanswered, 0);
    const std::vector<std::string> rows =
        stored("SELECT PropName FROM CustomModel WHERE PosId=" + std::to_string(c.pos));
    const std::set<std::string> kept(rows.begin(), rows.end());
    size_t acked = 0;
    for (const auto& [name, token] : c.answers) {
      if (token != TK_SYS_ACK) continue;
      ++acked;
      EXPECT_TRUE(kept.count(name)) << name << " was acknowledged but not stored";
    }
    EXPECT_GT(acked, 0u);
    EXPECT_EQ(stored("SELECT LanguageName FROM PosState WHERE PosId=" + std::to_string(c.pos)),
              std::vector<std::string>{c.last_language});
  }
  stop();
}

}  // namespace
}  // namespace tillmind_test
