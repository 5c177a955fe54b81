// The screens and the message line of the POS controller, the controller in
// this process against the test persistence service over the sample
// databases: the back stack as one script of requests, the main screen
// (stored only with the persist flag, nothing changed when storing fails),
// and the information message under a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/lock.h"
#include "sample_persistence.h"
#include "support/params.h"

namespace tillmind_test {
namespace {

// The controller's clock in these tests: microseconds the test sets.
std::atomic<apr_time_t> clock_usec{0};
apr_time_t screens_clock() { return clock_usec.load(); }

constexpr int kDefaultMainScreen = 7;

class Screens : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    db_ = std::make_unique<SamplePersistence>(hypervisor_);
    clock_usec = apr_time_from_sec(1'800'000'000);
    configure({Key{"defaultMainScreen", {std::to_string(kDefaultMainScreen)}}},
              {pos_group("POS1", {Key{"mainScreen", {"1"}}}), pos_group("POS2")});
    ASSERT_EQ(start([](controller_ctx* ctl) { ctl->now = screens_clock; }), 0) << log_.text();
  }
  void TearDown() override {
    stop();
    db_.reset();
    ControllerTest::TearDown();
  }

  // Sends the request and returns the change it published, as "type:data"
  // ("" when none came; a change not `expected` is waited for only a short
  // while after the answer).
  std::string change_of(int32_t token, const std::vector<std::string>& values, int32_t* answer, bool expected = true) {
    const size_t before = hypervisor_.count(TK_EVT_EVENT);
    *answer = ask_pos(1, token, quenzo_test::params(values)).token;
    if (!hypervisor_.wait_for(TK_EVT_EVENT, before + 1, std::chrono::milliseconds(expected ? 10'000 : 300))) return "";
    const std::vector<quenzo_test::Request> all = hypervisor_.requests(TK_EVT_EVENT);
    EXPECT_EQ(all.size(), before + 1) << "one change per request";
    const std::vector<std::string> e = quenzo_test::split_params(all[before].payload);
    EXPECT_EQ(e.at(1), "POS1");
    return e.at(2) + ":" + e.at(0);
  }

  // The screen part's current and main screen and stacked ids, as
  // "current main | s1 s2 ...".
  static std::string screen_of(const std::string& part) {
    std::smatch m;
    if (!std::regex_search(part, m, std::regex(R"re(<Screen id="(-?\d+)" mainId="(-?\d+)")re"))) return "<no screen>";
    std::string out = m[1].str() + " " + m[2].str() + " |";
    const std::regex stacked(R"re(<Stacked id="(-?\d+)")re");
    for (auto i = std::sregex_iterator(part.begin(), part.end(), stacked); i != std::sregex_iterator(); ++i)
      out += " " + (*i)[1].str();
    return out;
  }

  std::string model_of(int pos) { return ask_pos(pos, TK_POS_GETMODEL, std::to_string(pos), FM_STRING).data; }

  std::unique_ptr<SamplePersistence> db_;
};

TEST_F(Screens, TheBackStackFollowsEachRequest) {
  struct Step {
    const char* label;
    std::vector<std::string> values;  // after the POS id
    std::string screen;               // "current main | stacked..." as published
  };
  const Step steps[] = {
      {"forward", {"10"}, "10 1 | 1"},
      {"forward again", {"20"}, "20 1 | 1 10"},
      {"and again", {"30"}, "30 1 | 1 10 20"},
      {"back two", {"-2"}, "10 1 | 1"},
      {"the main screen by name", {"MAIN"}, "1 1 |"},
      {"forward from the main screen", {"10"}, "10 1 | 1"},
      {"the current screen again pushes nothing", {"10"}, "10 1 | 1"},
      {"with a push id, stacked in place of the current", {"20", "99"}, "20 1 | 1 99"},
      {"back further than the stack goes", {"-5"}, "1 1 |"},
      {"the main screen by its id empties the stack", {"30"}, "30 1 | 1"},
      {"", {"1"}, "1 1 |"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    std::vector<std::string> values{"1"};
    values.insert(values.end(), s.values.begin(), s.values.end());
    int32_t answer = 0;
    const std::string change = change_of(TK_POS_SETSCREEN, values, &answer);
    EXPECT_EQ(answer, TK_SYS_ACK);
    ASSERT_EQ(change.rfind("SCREEN:", 0), 0u) << change;
    EXPECT_EQ(screen_of(change), s.screen) << change;
  }
}

TEST_F(Screens, APushOntoAFullStackDropsItsOldestEntry) {
  {
    posctx* ctx = context(1);
    kitbag::AprLockGuard guard(ctx->mutex);
    for (int i = 0; i < TILLMIND_SCREEN_STACK; ++i) ctx->model->screen_stack[i] = 100 + i;
    ctx->model->screen_depth = TILLMIND_SCREEN_STACK;
    ctx->model->current_screen = 500;
  }
  int32_t answer = 0;
  const std::string change = change_of(TK_POS_SETSCREEN, {"1", "600"}, &answer);
  EXPECT_EQ(answer, TK_SYS_ACK);
  std::string expected = "600 1 |";
  for (int i = 1; i < TILLMIND_SCREEN_STACK; ++i) expected += " " + std::to_string(100 + i);
  EXPECT_EQ(screen_of(change), expected + " 500");
}

TEST_F(Screens, TheMainScreenIsStoredOnlyWhenAskedAndOnlyIfTheStatementWorks) {
  const std::string kStored = "SELECT MainScreenId FROM tillmind.PosState WHERE PosId=1";
  int32_t answer = 0;
  ASSERT_EQ(screen_of(change_of(TK_POS_SETSCREEN, {"1", "40"}, &answer)), "40 1 | 1");
  struct Case {
    const char* label;
    std::vector<std::string> values;  // after the POS id
    bool refused_by_service;
    int32_t answer;
    std::string screen;  // the published screen part, "" when nothing is published
    std::string stored;
    bool statement;  // a statement reached the persistence service
  };
  const Case cases[] = {
      {"0 is the controller's default, not the POS group's", {"0"}, false, TK_SYS_ACK, "40 7 | 1", "<null>", false},
      {"stored with the flag in any case", {"5", "TRUE"}, false, TK_SYS_ACK, "40 5 | 1", "5", true},
      {"the same main screen publishes nothing", {"5"}, false, TK_SYS_ACK, "", "5", false},
      {"a statement the service refuses", {"6", "true"}, true, TK_SYS_NAK, "", "5", true},
      {"an id that is not a number is never stored", {"6 OR 1=1", "true"}, false, TK_SYS_NAK, "", "5", false},
      {"0 stored as NULL", {"0", "true"}, false, TK_SYS_ACK, "40 7 | 1", "<null>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.refused_by_service) db_->service().fail_next(TK_PERSIST_QUERYEXEC, 5, "database is locked");
    const size_t statements = db_->service().count(TK_PERSIST_QUERYEXEC);
    std::vector<std::string> values{"1"};
    values.insert(values.end(), c.values.begin(), c.values.end());
    const std::string change = change_of(TK_POS_SETMAINSCREEN, values, &answer, !c.screen.empty());
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(c.screen.empty() ? change : screen_of(change), c.screen) << change;
    EXPECT_EQ(db_->stored(kStored), std::vector<std::string>{c.stored});
    EXPECT_EQ(db_->service().count(TK_PERSIST_QUERYEXEC) > statements, c.statement);
  }
  EXPECT_TRUE(log_.contains("WARN", "Error code 3005 executing database query: [UPDATE tillmind.PosState SET "
                                    "MainScreenId=6 WHERE PosId=1]"))
      << log_.text();
  EXPECT_TRUE(log_.contains("WARN", "TK_POS_SETMAINSCREEN - not a screen id: [6 OR 1=1]")) << log_.text();
}

TEST_F(Screens, TheInfoMessageLastsItsTimeoutOnTheClock) {
  const apr_time_t start = clock_usec.load();
  int32_t answer = 0;
  const std::string change = change_of(TK_POS_SETINFOMSG, {"1", "hello", "5000", "warn"}, &answer);
  EXPECT_EQ(answer, TK_SYS_ACK);
  EXPECT_NE(change.find(R"(INFO_MESSAGE:<Event subject="POS1" type="INFO_MESSAGE">)"), std::string::npos) << change;
  const std::string kShown = R"(<InfoMessage msg="hello" type="warn" timeout="5000")";
  EXPECT_NE(change.find(kShown), std::string::npos) << change;
  EXPECT_NE(model_of(1).find(kShown), std::string::npos);
  clock_usec = start + apr_time_from_sec(4) + 999'999;
  EXPECT_NE(model_of(1).find(kShown), std::string::npos);
  clock_usec = start + apr_time_from_sec(5);
  std::string model = model_of(1);
  EXPECT_NE(model.find("<InfoMessage"), std::string::npos) << model;
  EXPECT_EQ(model.find("hello"), std::string::npos) << model;

  // A negative timeout never expires; the type is optional.
  EXPECT_NE(change_of(TK_POS_SETINFOMSG, {"1", "stay", "-20"}, &answer).find(R"(<InfoMessage msg="stay" timeout="0")"),
            std::string::npos);
  clock_usec = start + apr_time_from_sec(86'400);
  EXPECT_NE(model_of(1).find(R"(<InfoMessage msg="stay" timeout="0")"), std::string::npos);

  // An empty text clears the line at once.
  const std::string cleared = change_of(TK_POS_SETINFOMSG, {"1", "", "5000", "warn"}, &answer);
  EXPECT_EQ(answer, TK_SYS_ACK);
  EXPECT_NE(cleared.find("<InfoMessage"), std::string::npos) << cleared;
  EXPECT_EQ(cleared.find("msg="), std::string::npos) << cleared;
  model = model_of(1);
  EXPECT_EQ(model.find("stay"), std::string::npos) << model;
  // The other POS's line was never touched.
  EXPECT_EQ(model_of(2).find("msg="), std::string::npos);
}

}  // namespace
}  // namespace tillmind_test
