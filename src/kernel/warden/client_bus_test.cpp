// Each client command against a bus endpoint that answers TK_SYS_ACK or
// TK_SYS_NAK: the request it sends and the exit status it returns. Runs in
// a private network namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "support/fake_hypervisor.h"
#include "support/fake_service.h"
#include "support/netns_guard.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

struct CommandRun {
  int status;
  std::string output;
};

// Runs warden_main inside the test process, so the full status comes back, not its value modulo
// 256. Only standard output is captured; the tests find the log lines there as well.
CommandRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "warden");
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, so args must not change after this loop. The
  // closing NULL is not part of the count passed on, which is args.size() with the program name
  // included.
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const int status = warden_main(static_cast<int>(args.size()), argv.data());
  return CommandRun{status, testing::internal::GetCapturedStdout()};
}

// One command line with the request it must cause and the status it must return when refused.
struct Command {
  std::vector<std::string> args;
  int32_t token;
  int32_t format;
  // Compared byte for byte, a closing NUL included: std::string("1234", 5) holds the four digits
  // and the NUL, while plain "tabulon" stands for a payload sent without one.
  std::string payload;
  int failure;
  std::string result;  // the result line's command text
};

// Spells out the expectations separately from kCommands in client.cpp, so a changed token, format,
// payload form or failure status there has to be repeated here.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {{"--stop"}, TK_CMP_TERM_NOW, 0, "", 1002, "warden --stop"},
      {{"--list"}, TK_WARDEN_COMPLIST, 0, "", 1003, "warden --list"},
      {{"--listwardens"}, TK_WARDEN_LISTWARDENS, 0, "", 1003, "warden --listwardens"},
      {{"--restart"}, TK_WARDEN_RESTART, 0, "", 1003, "warden --restart"},
      {{"--swrestart"}, TK_WARDEN_GLOBALRESTART, 0, "", 1003, "warden --swrestart"},
      {{"--compstart", "tabulon"}, TK_WARDEN_COMPSTART, FM_STRING, "tabulon", 1004, "warden --compstart"},
      {{"--compstop", "1234"}, TK_WARDEN_COMPSTOP, FM_STRING, std::string("1234", 5), 1005, "warden --compstop"},
      {{"--compkill", "galley"}, TK_WARDEN_COMPKILL, FM_STRING, std::string("galley", 7), 1006,
       "warden --compkill"},
      {{"--setstate", "1"}, TK_WARDEN_SETSTATE, FM_PARAM, "1", 1006, "warden --setstate"},
      {{"--loglevel", "12"}, TK_WARDEN_LOGLEVEL, FM_STRING, std::string("12", 3), 14, "warden --loglevel"},
  };
  return table;
}

class ClientCommands : public testing::Test {
 protected:
  void SetUp() override { QUENZO_REQUIRE_PRIVATE_NETNS(); }
  // Puts the address of the fake in front of the command, so the request goes to its port and not
  // to the default 14000.
  std::vector<std::string> with_tcp(const quenzo_test::FakeHypervisor& fake, std::vector<std::string> args) {
    args.insert(args.begin(), {"--tcp", "127.0.0.1:" + std::to_string(fake.port())});
    return args;
  }
};

// One reply serves all the commands: its data is what lets --list and --listwardens succeed, and
// the others ignore it.
TEST_F(ClientCommands, AcknowledgedCommandsExitWithZero) {
  quenzo_test::FakeHypervisor fake;
  fake.script([](const quenzo_test::Request&) {
    return std::optional<quenzo_test::Reply>(quenzo_test::Reply{TK_SYS_ACK, FM_XML, "<compList/>"});
  });
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.result);
    // The fake lives through the whole loop, so each round compares with the count taken before
    // it.
    const size_t before = fake.count(c.token);
    const CommandRun r = run(with_tcp(fake, c.args));
    EXPECT_EQ(r.status, 0) << r.output;
    // An assertion that stops the test, because back() on the next line needs at least one
    // recorded request.
    ASSERT_EQ(fake.count(c.token), before + 1);
    const quenzo_test::Request request = fake.requests(c.token).back();
    EXPECT_EQ(request.format, c.format);
    EXPECT_EQ(request.payload, c.payload);
    ASSERT_TRUE(request.service.has_value());
    EXPECT_EQ(*request.service, "hypervisor");
    EXPECT_NE(r.output.find("main: " + c.result + " returned code: 0\n\n"), std::string::npos) << r.output;
  }
}

// A refusal is still a reply, so the five retries must not be used: the count may grow by exactly
// one, and the exit status is the command's own.
TEST_F(ClientCommands, RefusedCommandsExitWithTheirStatusWithoutRetrying) {
  quenzo_test::FakeHypervisor fake;
  fake.script([](const quenzo_test::Request&) {
    return std::optional<quenzo_test::Reply>(quenzo_test::Reply{TK_SYS_NAK, 0, ""});
  });
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.result);
    const size_t before = fake.count(c.token);
    const CommandRun r = run(with_tcp(fake, c.args));
    EXPECT_EQ(r.status, c.failure) << r.output;
    EXPECT_EQ(fake.count(c.token), before + 1) << "a refusal ends the retries";
    EXPECT_NE(r.output.find("main: " + c.result + " returned code: " + std::to_string(c.failure) + "\n\n"),
              std::string::npos)
        << r.output;
    // The two restart commands have no action text and so write no INFO line. Comparing the search
    // result with this flag checks both sides: the line must be there for the other commands and
    // absent for these two.
    const bool logs = c.token != TK_WARDEN_RESTART && c.token != TK_WARDEN_GLOBALRESTART;
    EXPECT_EQ(r.output.find("SendMessage returned status: 0, errcode: " + std::to_string(c.failure)) !=
                  std::string::npos,
              logs)
        << r.output;
  }
}

TEST_F(ClientCommands, ListPrintsTheDocumentAndNeedsData) {
  quenzo_test::FakeHypervisor fake;
  std::string answer = "<compList hypervisor=\"Hypervisor\"/>";
  // The script holds a reference to answer, so clearing the string further down changes the next
  // reply without a new script.
  fake.script([&answer](const quenzo_test::Request&) {
    return std::optional<quenzo_test::Reply>(quenzo_test::Reply{TK_SYS_ACK, FM_XML, answer});
  });
  CommandRun r = run(with_tcp(fake, {"--list"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find(": <compList hypervisor=\"Hypervisor\"/>\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("errcode: 0 listing the services"), std::string::npos) << r.output;
  // From here the acknowledgement carries an empty document. The token is still TK_SYS_ACK, so
  // only the needs_data rule can turn the status into 1003.
  answer.clear();
  r = run(with_tcp(fake, {"--listwardens"}));
  EXPECT_EQ(r.status, 1003) << "an acknowledgement without data is a failure";
  EXPECT_NE(r.output.find("errcode: 1003 listing hypervisors"), std::string::npos) << r.output;
}

}  // namespace
