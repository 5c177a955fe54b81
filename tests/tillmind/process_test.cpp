// The program `tillmind` as a process against the fake hypervisor: each
// start-up failure ends it with its code and its line, and a started
// controller ends with 0 on TK_CMP_TERM_NOW without a leak report, also
// while requesters of dialogs wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "support/child.h"
#include "support/params.h"

namespace tillmind_test {
namespace {

namespace fs = std::filesystem;

class TillmindProcess : public ControllerTest {
 protected:
  void TearDown() override {
    if (child_ && child_->running()) child_->kill_now();
    child_.reset();
    ControllerTest::TearDown();
  }

  void launch(const quenzo_test::Environment& changes = {}) {
    quenzo_test::ChildOptions options;
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(hypervisor_.port())},
                   {"WARDENCOMPPORT", std::to_string(port_)},
                   {"WARDENDATADIR", dir_.path()},
                   {"BUNDLEDIR", dir_.path()},
                   {"LOADERCFG", dir_.file("tillmind.cfg")},
                   {"QUENZO_VERSION_STRING", "7.1.0"},
                   {"WARDENLOGMEMLEAK", "1"}};
    for (const auto& [name, value] : changes) options.env[name] = value;
    options.workdir = dir_.path();
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = dir_.file("output.txt");
    child_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{TILLMIND_PROGRAM}, options);
    ASSERT_GT(child_->pid(), 0);
  }

  // The start handshake as the hypervisor drives it; false when the
  // program did not answer.
  bool handshake() {
    Answer services;
    quenzo_test::eventually([&] {
      services = ask_port(TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000);
      return services.arrived || !child_->running();
    });
    if (!services.arrived) return false;
    return ask_port(TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM).token == TK_SYS_ACK;
  }

  std::string output() const { return quenzo_test::read_text(dir_.file("output.txt")); }

  std::unique_ptr<quenzo_test::Child> child_;
};

TEST_F(TillmindProcess, StartUpFailuresEndWithTheirCodeAndLine) {
  struct Case {
    const char* label;
    quenzo_test::Environment env;
    std::string config;  // the file's text; empty: a POS group with POS1
    bool refuse_subscriptions;
    int code;  // the process's code, before the exit status cuts it to 8 bits
    std::string line;
  };
  const std::string pos1 = quenzo_test::config_text({Group{"POS", {}, {pos_group("POS1")}}});
  const Case cases[] = {
      // The environment check comes first and finds LOADERCFG missing.
      {"no LOADERCFG", {{"LOADERCFG", std::nullopt}}, pos1, false, 1,
       "Invalid environment variable detected. ABORTING!"},
      {"no version", {{"QUENZO_VERSION_STRING", std::nullopt}}, pos1, false, 100004,
       "Error getting application version from environment variable"},
      {"no POS group", {}, quenzo_test::config_text({Group{"PosController", {}, {}}}), false, 6003,
       "Configuration error, unable to find 'POS' group"},
      {"not well-formed", {}, "<config version=\"1.0\"><group name=\"POS\">", false, 100003,
       "Failed to load configuration file (" + dir_.file("tillmind.cfg") + "). rc: 100003"},
      {"subscription refused", {}, pos1, true, -1, "Error subscribing to events. rc: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.write("tillmind.cfg", c.config);
    fs::remove(dir_.file("output.txt"));
    hypervisor_.answer_subscriptions(c.refuse_subscriptions ? Reply::nak() : Reply{});
    launch(c.env);
    ASSERT_TRUE(handshake()) << output();
    const int status = child_->exit_code(60s);
    if (c.code >= 0) {
      EXPECT_EQ(status, c.code & 0xFF) << output();
    } else {
      EXPECT_GT(status, 0) << output();
    }
    EXPECT_NE(output().find(c.line), std::string::npos) << output();
    EXPECT_NE(output().find("POS Controller leaving with code: "), std::string::npos) << output();
    EXPECT_FALSE(fs::exists(dir_.file("memleak.log"))) << quenzo_test::read_text(dir_.file("memleak.log"));
  }
}

TEST_F(TillmindProcess, EndsWithZeroOnTermNowWithoutLeaks) {
  configure({}, {pos_group("POS1"), pos_group("POS2")});
  launch();
  ASSERT_TRUE(handshake()) << output();
  ASSERT_TRUE(quenzo_test::eventually([&] { return output().find("POS Controller started with success") != std::string::npos; }, 30s))
      << output();
  EXPECT_EQ(ask_port(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
  EXPECT_EQ(child_->exit_code(60s), 0) << output();
  EXPECT_NE(output().find("POS Controller leaving with code: 0"), std::string::npos) << output();
  EXPECT_FALSE(fs::exists(dir_.file("memleak.log"))) << quenzo_test::read_text(dir_.file("memleak.log"));
}

// The program's dialogs: one answered from another client with a response
// holding a NUL, then two left waiting when the program is told to stop:
// their requesters are answered TK_SYS_NAK, and it ends with 0 and no leak.
TEST_F(TillmindProcess, DialogsAreAnsweredAndTheStopAnswersTheWaitingOnes) {
  configure({}, {pos_group("POS1")});
  launch();
  ASSERT_TRUE(handshake()) << output();
  ASSERT_TRUE(quenzo_test::eventually([&] { return output().find("POS Controller started with success") != std::string::npos; }, 30s))
      << output();
  std::vector<Answer> shown(3);
  std::vector<std::thread> requesters;
  const auto show = [&](size_t i) {
    requesters.emplace_back([this, &shown, i] {
      shown[i] = ask_pos(1, TK_POS_SHOWDIALOG, quenzo_test::params({"1", "<Box/>"}), FM_PARAM, 120'000'000);
    });
    // The next one once this one is shown (its change published).
    return hypervisor_.wait_for(TK_EVT_EVENT, i + 1, 30s);
  };
  const std::string response("left\0right", 10);
  const bool first = show(0);
  const Answer answered = ask_pos(1, TK_POS_DIALOGRESP, quenzo_test::params({"1", "10001", response}));
  requesters[0].join();
  EXPECT_TRUE(first);
  EXPECT_EQ(answered.token, TK_SYS_ACK);
  EXPECT_EQ(shown[0].token, TK_SYS_ACK);
  EXPECT_EQ(shown[0].data, response);
  // The first dialog's change, its close, then one change per dialog shown.
  EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 2, 30s));
  EXPECT_TRUE(show(1) && hypervisor_.wait_for(TK_EVT_EVENT, 3, 30s));
  EXPECT_TRUE(show(2) && hypervisor_.wait_for(TK_EVT_EVENT, 4, 30s));

  EXPECT_EQ(ask_port(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
  EXPECT_EQ(child_->exit_code(60s), 0) << output();
  for (size_t i = 1; i < requesters.size(); ++i) requesters[i].join();
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_TRUE(shown[i].arrived) << i;
    EXPECT_EQ(shown[i].token, TK_SYS_NAK) << i;
  }
  EXPECT_FALSE(fs::exists(dir_.file("memleak.log"))) << quenzo_test::read_text(dir_.file("memleak.log"));
}

}  // namespace
}  // namespace tillmind_test
