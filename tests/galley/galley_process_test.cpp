// The kitchen display controller `galley` as a child process of the test,
// driven by the fake hypervisor through its start handshake. One table of
// starts: the handshake texts in every case, then a controller that runs
// (subscribed to BUMP_BAR, stopped by TK_CMP_TERM_NOW with exit 0 and no
// leak report) or the exit code and lines of the start step that fails.
// Then the dispatch of a running controller: tokens it does not serve and
// events it does not handle, after which it still serves and stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/params.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Group;
using quenzo_test::MessagePtr;
using quenzo_test::ServicePtr;

// The view GRILL is also what the dispatch test sends with TK_PROD_REFRESHVIEW, so the NAK
// expected there cannot be put down to a view the configuration lacks.
const std::vector<Group> kDisplays = {Group{"KDS", {}, {Group{"1", {{"View", {"GRILL"}}}, {}}}}};

// Copies `size` bytes instead of stopping at a zero byte, so a stray terminator or trailing bytes
// in a reply would fail the comparison. Null data gives an empty string.
std::string data_of(const MB_Message& m) { return m.data ? std::string(m.data, static_cast<size_t>(m.size)) : ""; }

class GalleyProcess : public testing::Test {
 protected:
  // Writes the bundle file and starts the program as the component
  // "galley" of the fake hypervisor, in the scratch folder, its output in
  // galley.out; `changes` adjust its environment.
  void launch(const std::vector<Group>& groups, const quenzo_test::Environment& changes = {}) {
    const std::string config = scratch_.write("bundle/loader.cfg", quenzo_test::config_text(groups));
    quenzo_test::ChildOptions options;
    // The two ports point in opposite directions: the controller reaches the fake hypervisor at
    // WARDENPORT, and the test reaches the controller at WARDENCOMPPORT, the same `port_` that
    // `component_` addresses.
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(hypervisor_.port())},
                   {"WARDENCOMPPORT", std::to_string(port_)},
                   {"WARDENPID", std::to_string(getpid())},
                   {"WARDENCOMPNAME", "galley"},
                   {"WARDENLOGMEMLEAK", "1"},
                   {"LOADERCFG", config}};
    // Runs after the defaults are set, so a row's entry replaces one of them. An empty string and
    // std::nullopt are different cases: LOADERCFG set but empty, and LOADERCFG not set.
    for (const auto& [name, value] : changes) options.env[name] = value;
    // Relative names such as missing.cfg resolve here, while the bundle file lies one folder
    // deeper and is found only through LOADERCFG.
    options.workdir = scratch_.path();
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = scratch_.file("galley.out");
    child_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{GALLEY_PROGRAM}, options);
    ASSERT_GT(child_->pid(), 0);
  }

  // Null means that no reply came, so callers check the pointer before they read the token.
  MessagePtr ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM) const {
    return MessagePtr(hypervisor_.ask(component_.get(), token, data, format, 10'000'000));
  }

  // The start handshake as the hypervisor drives it, its texts checked.
  void handshake() {
    MessagePtr services;
    // The new process needs time before it can answer, so the first question is repeated. An early
    // exit also ends the wait, which shows the output at once instead of after 30 seconds.
    ASSERT_TRUE(quenzo_test::eventually([&] {
      services.reset(hypervisor_.ask(component_.get(), TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000));
      return services != nullptr || !child_->running();
    }, 30s));
    // Needed besides the wait above, which also succeeds when the process has ended without
    // answering.
    ASSERT_NE(services, nullptr) << output();
    EXPECT_EQ(services->token, TK_SYS_ACK);
    EXPECT_EQ(data_of(*services), "KdsController:KdsController");
    const MessagePtr depends = ask(TK_CMP_GETDEPENDS);
    ASSERT_NE(depends, nullptr);
    EXPECT_EQ(depends->token, TK_SYS_ACK);
    EXPECT_EQ(data_of(*depends), "HttpInterface");
    // The explicit length keeps the terminating zero in the data: 13 characters plus one. Built
    // from the bare literal, the string would stop before it.
    const MessagePtr start = ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14));
    ASSERT_NE(start, nullptr);
    // The rows with a failing start expect this acknowledgement too, so it says nothing about the
    // outcome; that shows only in the log and the exit code.
    EXPECT_EQ(start->token, TK_SYS_ACK);
  }

  // Polls because the child writes its output while the test runs. The text may stand anywhere in
  // the file, so the order of lines is not checked.
  bool logged(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return quenzo_test::eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }

  // TK_CMP_TERM_NOW answered TK_SYS_ACK, exit 0, and no leak report.
  void stop() {
    const MessagePtr stopped = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->token, TK_SYS_ACK);
    // Waiting for the exit comes before the leak check, since a report written while the process
    // ends would otherwise be missed.
    EXPECT_EQ(child_->exit_code(20s), 0) << output();
    EXPECT_TRUE(logged("[kds] TK_CMP_TERM_NOW received. Stopping.")) << output();
    EXPECT_TRUE(logged("[kds] KDS Controller leaving with code: 0")) << output();
    EXPECT_EQ(scratch_.read("memleak.log"), "");
  }

  std::string output() const { return scratch_.read("galley.out"); }

  // Member order matters: `component_` is built from `port_`, and destruction runs backwards, so
  // the child goes before the hypervisor it talks to and the folder it writes in.
  quenzo_test::ScratchDir scratch_{"galley-process"};
  quenzo_test::FakeHypervisor hypervisor_;
  int port_ = quenzo_test::unused_port();
  ServicePtr component_{MB_CreateService("127.0.0.1", port_, nullptr, __FILE__, __LINE__)};
  std::unique_ptr<quenzo_test::Child> child_;
};

struct StartCase {
  const char* label;
  std::vector<Group> config;
  quenzo_test::Environment env;
  bool refuse_subscription;
  // Holds the full code as logged, not the exit status. Zero would count as an ending, because the
  // test checks for `code >= 0`.
  int code;  // -1: the controller runs
  std::vector<std::string> lines;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.label; }

std::vector<StartCase> start_cases() {
  // The row with an empty LOADERCFG writes a bundle file without groups. A KDS group is required,
  // as the 6003 row shows, so its success can only come from ./loader.cfg.
  return {
      {"a display", kDisplays, {}, false, -1, {"[kds] KDS Controller started with success"}},
      {"LOADERCFG empty reads ./loader.cfg", {}, {{"LOADERCFG", ""}}, false, -1, {"[kds] KDS Controller started with success"}},
      {"LOADERCFG unset",
       kDisplays,
       {{"LOADERCFG", std::nullopt}},
       false,
       100004,
       {"[kds] Error getting configuration file name from environment variable"}},
      {"LOADERCFG names no file",
       kDisplays,
       {{"LOADERCFG", "missing.cfg"}},
       false,
       100026,
       {"[kds] Failed to load configuration file (missing.cfg) (100026)"}},
      {"no KDS group",
       {Group{"Other", {}, {}}},
       {},
       false,
       6003,
       {"[kds] Configuration error, unable to find 'KDS' group", "[kds] Error executing create_contexts. rc: 6003"}},
      {"the subscription refused", kDisplays, {}, true, 8, {"[kds] Error subscribing to events. rc: "}},
  };
}

class GalleyStart : public GalleyProcess, public testing::WithParamInterface<StartCase> {};

TEST_P(GalleyStart, HandshakeThenRunsOrEndsWithTheStepsCode) {
  const StartCase& c = GetParam();
  // The file ./loader.cfg of the working folder, for an empty LOADERCFG.
  scratch_.write("loader.cfg", quenzo_test::config_text(kDisplays));
  // Must precede the launch, so that the refusal is in place whenever the controller subscribes.
  if (c.refuse_subscription) hypervisor_.answer_subscriptions(quenzo_test::Reply::nak());
  launch(c.config, c.env);
  handshake();
  for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << output();
  if (c.code >= 0) {
    // The process's exit status is the code's low byte.
    EXPECT_EQ(child_->exit_code(20s), c.code & 0xFF) << output();
    // The log line tells apart codes that share a low byte: 100004 exits with 164, 100026 with 186
    // and 6003 with 115.
    EXPECT_TRUE(logged("[kds] KDS Controller leaving with code: " + std::to_string(c.code))) << output();
    return;
  }
  // Guards the index below, which needs at least one recorded request.
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_SUBSCRIBE, 1));
  EXPECT_EQ(hypervisor_.requests(TK_EVT_SUBSCRIBE)[0].texts().at(0), "BUMP_BAR");
  stop();
}

INSTANTIATE_TEST_SUITE_P(Galley, GalleyStart, testing::ValuesIn(start_cases()),
                         [](const testing::TestParamInfo<StartCase>& row) {
                           // Test names allow no spaces or punctuation, so "no KDS group" becomes
                           // "noKDSgroup". Labels must still differ once reduced to letters and
                           // digits.
                           std::string name;
                           for (const char* p = row.param.label; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// The subject goes into both the XML and the event fields while the type stays BUMP_BAR, so rows
// built here differ in subject alone.
std::string event(const std::string& subject) {
  quenzo_test::EventFields fields;
  fields.data = "<Event subject=\"" + subject + "\" type=\"BUMP_BAR\"><BumpBar name=\"BB1\" keycode=\"16\"/></Event>";
  fields.subject = subject;
  fields.type = "BUMP_BAR";
  fields.queue = "BUMP_BAR_QUEUE";
  return quenzo_test::event_payload(fields);
}

TEST_F(GalleyProcess, TokensNotServedAndEventsNotHandledAreAnsweredAndTheControllerGoesOn) {
  launch(kDisplays);
  handshake();
  // The start is acknowledged before its steps are known to succeed, so this wait makes sure the
  // cases meet a running controller.
  ASSERT_TRUE(logged("[kds] KDS Controller started with success")) << output();
  struct Case {
    const char* label;
    int32_t token;
    std::string data;
    int32_t answer;
  };
  // Unserved tokens get a NAK, but an event is answered with its own token even when its values
  // are missing or malformed.
  const std::vector<Case> cases = {
      {"a production token", TK_PROD_REFRESHVIEW, quenzo_test::params({"GRILL"}, true), TK_SYS_NAK},
      {"a hypervisor token", TK_WARDEN_COMPLIST, "", TK_SYS_NAK},
      {"an event whose subject differs in case", TK_EVT_EVENT, event("bump_bar"), TK_EVT_EVENT},
      {"an event of another subject", TK_EVT_EVENT, event("ORDER_MODIFIED"), TK_EVT_EVENT},
      {"an event of two values", TK_EVT_EVENT, quenzo_test::params({"<Event/>", "BUMP_BAR"}, true), TK_EVT_EVENT},
      {"an event without values", TK_EVT_EVENT, "", TK_EVT_EVENT},
  };
  // All cases go to one process in turn, so each reply also shows that it survived the case
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MessagePtr reply = ask(c.token, c.data);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, c.answer);
    EXPECT_EQ(reply->size, 0);
  }
  stop();
}

}  // namespace
