// kindler as a child process of the test, driven by the fake hypervisor
// through its start handshake, runs the test program as its configuration
// says. One table: the defaults (argument 0 is the default folder, a slash
// and the name: two slashes), arguments, an environment value holding '=',
// an environment value without '=' (a WARN), another instance number (the
// service name), a missing program name (exit 0 after the FATAL line) and a
// relative WorkingDir (a copy that runs already is never found). After
// TK_CMP_TERM_NOW kindler ends its copy and exits with 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kindler/program_copies.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/scratch_dir.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using kindler_test::Recorded;
using kindler_test::TestProgram;
using quenzo_test::Key;
using quenzo_test::MessagePtr;
using quenzo_test::ServicePtr;

struct StartCase {
  const char* label;
  std::vector<Key> keys;  // ProcessLoader keys besides Executable
  bool with_executable;
  std::string service;            // what TK_CMP_GETSERVICES answers
  std::string argv0;              // "NAME" stands for the program's name
  std::vector<std::string> args;  // after argument 0
  std::vector<std::string> env;   // entries the program must see
  std::string output;             // a text kindler writes
  bool copy_runs_before;          // the test starts a copy first
};

// Test names and failure messages show the row by its label.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.label; }

const std::string kService = "ProcessLoader_01:ProcessLoader";

std::vector<StartCase> start_cases() {
  return {
      {"only Executable",
       {},
       true,
       kService,
       ".//NAME",
       {},
       {},
       "[ProcessLoader] Waiting for incoming requests ...",
       false},
      {"two arguments",
       {{"Arguments", {"first", "second"}, true}},
       true,
       kService,
       ".//NAME",
       {"first", "second"},
       {},
       "",
       false},
      {"value with '='", {{"Environment", {"A=b=c"}, true}}, true, kService, ".//NAME", {}, {"A=b=c"}, "", false},
      {"value without '='",
       {{"Environment", {"NOEQUALS", "B=1"}, true}},
       true,
       kService,
       ".//NAME",
       {},
       {"B=1"},
       "[ProcessLoader] Environment value [NOEQUALS] is not NAME=value: ignored.",
       false},
      {"instance 7", {{"Instance", {"7"}}}, true, "ProcessLoader_07:ProcessLoader", ".//NAME", {}, {}, "", false},
      {"missing Executable",
       {{"Instance", {"2"}}},
       false,
       "",
       "",
       {},
       {},
       "[ProcessLoader] Invalid configuration file (6002)",
       false},
      {"relative WorkingDir",
       {{"WorkingDir", {"."}}, {"FoundBeforeStart", {"reuse"}}},
       true,
       kService,
       "./NAME",
       {},
       {},
       "",
       true},
  };
}

std::string replaced(std::string text, const std::string& name) {
  const size_t at = text.find("NAME");
  if (at != std::string::npos) text.replace(at, 4, name);
  return text;
}

class KindlerStart : public ::testing::TestWithParam<StartCase> {
 protected:
  // Writes the configuration and starts kindler in the program's folder,
  // its output in kindler.out.
  void launch(const StartCase& c) {
    std::vector<Key> keys = c.keys;
    if (c.with_executable) keys.insert(keys.begin(), Key{"Executable", {program_.name()}});
    const std::string config =
        scratch_.write("bundle/loader.cfg", quenzo_test::config_text({quenzo_test::Group{"ProcessLoader", keys, {}}}));
    quenzo_test::ChildOptions options;
    options.env = kindler_test::kindler_environment(hypervisor_.port(), port_, config, program_.records());
    options.workdir = program_.folder();
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = scratch_.file("kindler.out");
    kindler_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{KINDLER_PROGRAM}, options);
    ASSERT_GT(kindler_->pid(), 0);
  }
  std::string output() const { return scratch_.read("kindler.out"); }
  bool output_has(const std::string& text) const {
    return quenzo_test::eventually([&] { return output().find(text) != std::string::npos; }, 10s);
  }
  MessagePtr ask(int32_t token, const std::string& data = {}) const {
    return MessagePtr(hypervisor_.ask(component_.get(), token, data, FM_PARAM, 2'000'000));
  }

  quenzo_test::ScratchDir scratch_{"kindler-start"};
  TestProgram program_{scratch_};
  quenzo_test::FakeHypervisor hypervisor_;
  int port_ = quenzo_test::unused_port();
  ServicePtr component_{MB_CreateService("127.0.0.1", port_, nullptr, __FILE__, __LINE__)};
  std::unique_ptr<quenzo_test::Child> kindler_;
};

TEST_P(KindlerStart, ConfigurationAndStart) {
  const StartCase& c = GetParam();
  std::unique_ptr<quenzo_test::Child> copy_before;
  if (c.copy_runs_before) {
    quenzo_test::ChildOptions options;
    options.env = {{"KINDLER_TEST_RECORD", program_.records()}};
    copy_before = std::make_unique<quenzo_test::Child>(std::vector<std::string>{program_.path()}, options);
    ASSERT_EQ(program_.wait_started(1).size(), 1u);
  }
  launch(c);

  if (c.service.empty()) {
    EXPECT_EQ(kindler_->exit_code(15s), 0);
    EXPECT_TRUE(output_has("<FATAL>")) << output();
    EXPECT_TRUE(output_has(c.output)) << output();
    EXPECT_TRUE(program_.started().empty());
    return;
  }

  // The handshake: its service, no dependencies, then the start.
  MessagePtr services;
  quenzo_test::eventually([&] { return (services = ask(TK_CMP_GETSERVICES)) != nullptr; });
  ASSERT_TRUE(services) << output();
  EXPECT_EQ(services->token, TK_SYS_ACK);
  EXPECT_EQ(std::string(services->data ? services->data : ""), c.service);
  const MessagePtr depends = ask(TK_CMP_GETDEPENDS);
  ASSERT_TRUE(depends);
  EXPECT_EQ(depends->token, TK_SYS_NAK);
  const MessagePtr started = ask(TK_CMP_START, "FRESH_STARTUP");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->token, TK_SYS_ACK);

  const size_t before = c.copy_runs_before ? 1 : 0;
  const std::vector<Recorded> copies = program_.wait_started(before + 1);
  ASSERT_EQ(copies.size(), before + 1) << output();
  const Recorded& own = copies.back();
  EXPECT_EQ(own.ppid, kindler_->pid());
  std::vector<std::string> argv = {replaced(c.argv0, program_.name())};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  EXPECT_EQ(own.args, argv);
  EXPECT_EQ(own.cwd, program_.folder());
  for (const std::string& entry : c.env) {
    EXPECT_TRUE(own.has_env(entry)) << entry;
  }
  if (!c.output.empty()) {
    EXPECT_TRUE(output_has(c.output)) << output();
  }

  const MessagePtr stopped = ask(TK_CMP_TERM_NOW);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->token, TK_SYS_ACK);
  EXPECT_EQ(kindler_->exit_code(15s), 0);
  EXPECT_TRUE(output_has("[ProcessLoader] finalized successfully."));
  // kindler's copy is gone; a copy it could not recognise still runs.
  EXPECT_TRUE(program_.wait_running(before));
  if (copy_before) {
    EXPECT_TRUE(copy_before->running());
  }
  EXPECT_EQ(output().find("<ERROR>"), std::string::npos) << output();
}

std::string case_name(const ::testing::TestParamInfo<StartCase>& param) {
  std::string name;
  for (const char* c = param.param.label; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, KindlerStart, ::testing::ValuesIn(start_cases()), case_name);

}  // namespace
