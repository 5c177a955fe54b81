// The monitor as a program, started as the hypervisor starts it (its
// bundle file and the bus environment), against the fake hypervisor: it
// ends with exit status 0 when TK_CMP_TERM_NOW comes after the start or in
// place of TK_CMP_START, and when its configuration cannot be read.
#include <QTest>
#include <thread>

#include "monitor_fixture.h"
#include "support/child.h"
#include "support/desktop.h"
#include "switchyard/tokens.h"

namespace lookout_test {
namespace {

using namespace std::chrono_literals;

class Program : public MonitorTest {
 protected:
  // Starts the program with the bundle file `config` (written unless it
  // is to be missing).
  std::unique_ptr<quenzo_test::Child> launch(bool config_readable) {
    const std::string config =
        config_readable ? scratch_.write("loader.cfg", quenzo_test::config_text({quenzo_test::Group{
                                                           "HypervisorMonitor", {{"ShowSplash", {"false"}}}, {}}}))
                        : scratch_.file("missing/loader.cfg");
    quenzo_test::ChildOptions options;
    for (const auto& [name, value] : quenzo_test::desktop_environment(display())) options.env[name] = value;
    options.env["QT_QPA_PLATFORM"] = "xcb";
    options.env["LOADERCFG"] = config;
    options.env["WARDENIP"] = "127.0.0.1";
    options.env["WARDENPORT"] = std::to_string(hypervisor_.port());
    options.env["WARDENCOMPPORT"] = std::to_string(port_.port());
    options.output = quenzo_test::ChildOptions::Output::pipe;
    options.no_core_files = true;
    return std::make_unique<quenzo_test::Child>(std::vector<std::string>{LOOKOUT_PROGRAM}, options);
  }
  // A request to the program, repeated (bounded) until it listens.
  int32_t ask_when_listening(quenzo_test::Child& program, int32_t token) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      switchyard::MessagePtr reply = ask(token, {}, FM_UNDEFINED);
      if (reply) return reply->token;
      if (std::chrono::steady_clock::now() >= until || !program.running()) return 0;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(Program, EndsWithZeroOnTermNowAfterOrInPlaceOfTheStart) {
  for (const bool started : {true, false}) {
    std::unique_ptr<quenzo_test::Child> program = launch(true);
    ASSERT_GT(program->pid(), 0);
    EXPECT_EQ(ask_when_listening(*program, TK_CMP_GETSERVICES), TK_SYS_NAK);
    if (started) {
      EXPECT_EQ(ask(TK_CMP_GETDEPENDS)->token, TK_SYS_NAK);
      EXPECT_EQ(ask(TK_CMP_START, "FRESH_STARTUP")->token, TK_SYS_ACK);
      EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_SUBSCRIBE, 1, 30s));
    }
    switchyard::MessagePtr reply = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, TK_SYS_ACK);
    EXPECT_EQ(program->exit_code(30s), 0) << (started ? "after the start" : "in the handshake") << "\n"
                                          << program->read_output(true, 5s);
  }
}

TEST_F(Program, AConfigurationThatCannotBeReadEndsItWithZero) {
  std::unique_ptr<quenzo_test::Child> program = launch(false);
  ASSERT_GT(program->pid(), 0);
  EXPECT_EQ(program->exit_code(30s), 0);
  const std::string output = program->read_output(true, 5s);
  EXPECT_NE(output.find("Failed to load configuration file. err: "), std::string::npos) << output;
  EXPECT_NE(output.find("Error reading configuration: "), std::string::npos) << output;
  EXPECT_EQ(hypervisor_.count(), 0u) << "it never joined the bus";
}

}  // namespace
}  // namespace lookout_test
