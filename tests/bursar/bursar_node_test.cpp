// The back-office component on a real store node: `warden` in a private
// network namespace, the sample deployment's `larder` with its agents and
// its punch and users databases, `Bursar` from the sample bundle, the audit
// log `chronicler` and a test component that records USER_PUNCH. A punch
// through the bus is stored, published and audited; a report and a password
// check answer as the sample seed says; and while larder is killed during a
// stream of punches, every punch acknowledged is stored exactly once and
// every other one at most once.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audit_check.h"
#include "larder_node.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::Group;

constexpr const char* kPeriod = "20261217";

class BursarNode : public persistence_test::LarderNodeTest {
 protected:
  void start_node() {
    record_ = scratch().file("events.txt");
    add_bundle("chronicler", audit_test::chronicler_bundle(false));
    add_watcher({"USER_PUNCH"}, record_);
    add_deployment_bundle("bursar");
    start_sample();
    ASSERT_TRUE(node_.wait_for_service("TimePunch", 60s)) << node_.output_tail();
  }

  Answer ask(int32_t token, const std::string& data, int64_t timeout = 60'000'000) const {
    return ask_service("TimePunch", token, data, FM_PARAM, timeout);
  }
  Answer punch(const std::string& user, const std::string& tip, int64_t timeout = 60'000'000) const {
    return ask(TK_TIMEPUNCH_OPER, quenzo_test::params({kPeriod, user, "1", "", "", "", "-1", tip}), timeout);
  }

  // Bursar's pid from the component list (0 when it does not run).
  pid_t bursar_pid() const {
    const quenzo_test::Listed entry = quenzo_test::listed(client({"--list"}).output, "Bursar");
    return entry.found && entry.status == 1 ? entry.pid : 0;
  }

  std::string record_;
};

TEST_F(BursarNode, APunchIsStoredPublishedAndAuditedAndUsersAreChecked) {
  start_node();
  const Answer a = punch("1", "2.50");
  ASSERT_EQ(a.token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_EQ(a.data, "0");
  EXPECT_EQ(persistence_test::response_rows(query("SELECT UserId, Period, DepartmentCode, TipAmt FROM punch.TimePunch")),
            (std::vector<std::string>{std::string("1|") + kPeriod + "|-1|2.50"}));

  // The recorder took the event; the audit log stored it (its kind is the
  // time punch, the row's type the event's) in its period's file.
  const std::string punch_element = std::string("<TimePunch operatorId=\"1\" operatorName=\"Ann Manager\" businessPeriod=\"") +
                                    kPeriod + "\" type=\"1\" breakPenalty=\"-1\" dateTime=\"";
  EXPECT_TRUE(quenzo_test::eventually(
      [&] { return quenzo_test::read_text(record_).find(punch_element) != std::string::npos; }, 30s))
      << quenzo_test::read_text(record_);
  const std::string file = datadir() + "/audit_data/quenzo_audit_" + kPeriod + ".log";
  std::vector<audit_test::StoredRow> rows;
  EXPECT_TRUE(quenzo_test::eventually([&] {
    rows = audit_test::read_rows(file);
    for (const audit_test::StoredRow& row : rows)
      if (row.type == "USER_PUNCH") return true;
    return false;
  }, 30s)) << node_.output_tail();
  for (const audit_test::StoredRow& row : rows) {
    if (row.type != "USER_PUNCH") continue;
    EXPECT_EQ(row.period, kPeriod);
    EXPECT_NE(row.decoded.find(punch_element), std::string::npos) << row.decoded;
  }

  const Answer report = ask(TK_TIMEPUNCH_REPORT, quenzo_test::params({kPeriod, kPeriod}));
  EXPECT_EQ(report.token, TK_SYS_ACK);
  EXPECT_TRUE(std::regex_search(report.data, std::regex("<entry Id=\"1\" Period=\"20261217\" UserId=\"1\" "
                                                        "LongName=\"Ann Manager\" ManagerId=\"0\" ReasonCode=\"0\" "
                                                        "Type=\"1\" BreakPenalty=\"-1\" TipAmt=\"2.50\" "
                                                        "Datetime=\"[0-9T:-]{19}\"/>\n</TimePunchReport>\n$")))
      << report.data;
  const Answer user = ask_service("UserControl", TK_USERCTRL_AUTHENTICATE, quenzo_test::params({"1", "1234"}), FM_PARAM);
  EXPECT_EQ(user.token, TK_SYS_ACK);
  EXPECT_EQ(user.data, quenzo_test::params({"3", "ann", "Ann Manager"}, true));
  EXPECT_EQ(ask_service("UserControl", TK_USERCTRL_AUTHENTICATE, quenzo_test::params({"1", "4321"}), FM_PARAM).data,
            "15");

  // Bursar's own code logged no warning and no error (the refused password
  // above is its one WARN line).
  const std::regex own(R"re(^<(WARN|ERROR|FATAL)>.*\[Bursar - \w+ - (main|database|punch|users)\.cpp:)re");
  for (const std::string& line : log_lines("[Bursar - ")) {
    if (line.find("invalid user or password") != std::string::npos) continue;
    EXPECT_FALSE(std::regex_search(line, own)) << line;
  }
}

// larder is killed with SIGKILL at random moments during a stream of
// punches. A punch answered "0" is stored exactly once. One answered
// otherwise, or not at all, may have been stored before larder went (its
// agent committed the insert, the answer was lost with larder), so it is
// stored at most once. However the kills fall, Bursar answers again once
// larder is back: a punch after the stream is acknowledged. The stream ends
// after 60 punches or when its time is up (a loaded machine may answer
// slowly), whichever comes first.
TEST_F(BursarNode, AcknowledgedPunchesSurviveThePersistenceComponentBeingKilled) {
  start_node();
  constexpr int kPunches = 60;
  const auto stream_end = std::chrono::steady_clock::now() + 90s;
  std::atomic<bool> done{false};
  std::atomic<int> acks_since_kill{0};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    std::mt19937 random(4711);
    std::uniform_int_distribution<int> pause(0, 400);
    while (!done) {
      if (acks_since_kill < 3) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      if (done) break;
      if (const pid_t pid = larder_pid(); pid > 0 && ::kill(pid, SIGKILL) == 0) {
        ++kills;
        acks_since_kill = 0;
      }
    }
  });
  std::map<std::string, std::string> answers;  // tip marker -> answer ("0", a status, or "none")
  for (int i = 0; i < kPunches && std::chrono::steady_clock::now() < stream_end; ++i) {
    const std::string marker = "m" + std::to_string(i);
    const Answer a = punch("4", marker, 30'000'000);
    answers[marker] = a.arrived ? a.data : "none";
    if (a.arrived && a.token == TK_SYS_ACK) {
      ++acks_since_kill;
    } else {
      std::this_thread::sleep_for(200ms);  // larder is being restarted
    }
  }
  done = true;
  killer.join();
  EXPECT_GT(kills.load(), 0);

  // Bursar answers again: a request during larder's restart fails in bounded
  // time, so a later punch reaches the restarted larder and is acknowledged.
  std::string after;
  EXPECT_TRUE(quenzo_test::eventually([&] {
    const std::string marker = "after" + std::to_string(answers.size());
    const Answer a = punch("4", marker, 30'000'000);
    answers[marker] = a.arrived ? a.data : "none";
    after = answers[marker];
    return a.arrived && a.token == TK_SYS_ACK && a.data == "0";
  }, 90s, 500ms)) << "last answer: " << after << "\n" << node_.output_tail();

  ASSERT_TRUE(wait_for_persistence());
  std::map<std::string, int> stored;
  std::string rows;
  ASSERT_TRUE(quenzo_test::eventually([&] {
    rows = query("SELECT TipAmt FROM punch.TimePunch WHERE UserId = 4");
    return !rows.empty();
  }, 60s));
  const std::vector<std::string> tips = persistence_test::response_rows(rows);
  for (const std::string& tip : tips) ++stored[tip];
  int acknowledged = 0;
  int refused_but_stored = 0;
  for (const auto& [marker, answer] : answers) {
    SCOPED_TRACE(marker + " answered " + answer);
    if (answer == "0") {
      ++acknowledged;
      EXPECT_EQ(stored[marker], 1);
    } else {
      EXPECT_LE(stored[marker], 1);
      refused_but_stored += stored[marker];
    }
  }
  EXPECT_GT(acknowledged, 0);
  std::printf("punches: %d, acknowledged: %d, stored: %zu (not acknowledged but stored: %d), larder kills: %d\n",
              kPunches, acknowledged, tips.size(), refused_but_stored, kills.load());
}

}  // namespace
