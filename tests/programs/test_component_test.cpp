// test_component run as a child process against the fake hypervisor: the
// start handshake (services and dependencies reported, the start flags
// recorded, subscriptions made), events and requests answered as its
// command line says (by token and data, with each format, late or never)
// and recorded (with monotonic times when asked), TK_CMP_TERM_NOW ending it
// with 0 (also during the handshake, and when the hypervisor process is
// gone), the ignore switch keeping it running until it is killed or its
// time limit ends it, and its failures: a refused subscription, a missing
// environment, bad options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_request.h"
#include "support/child.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Child;
using quenzo_test::Environment;
using quenzo_test::FakeHypervisor;
using quenzo_test::MessagePtr;
using quenzo_test::Reply;
using quenzo_test::ServicePtr;

// Takes exactly size bytes, so NULs inside the data survive: the answer 0, NUL, <Order/> comes
// back as 10 bytes, not cut off after the first. A message without data gives the empty string.
std::string text_of(const MB_Message& m) { return m.data ? std::string(m.data, static_cast<size_t>(m.size)) : ""; }

// The seven values of a delivered event.
std::string event(const std::string& data, const std::string& subject, const std::string& queue = "",
                  const std::string& type = "MODIFIED") {
  // The values go out as text separated by NULs, in the order data, subject, type, true, 7, 60,
  // queue. An empty queue leaves the payload ending with the NUL after 60, which the record shows
  // as a final \0. The component reads only the subject and type to choose its answer.
  return quenzo_test::event_payload({.data = data,
                                     .subject = subject,
                                     .type = type,
                                     .synchronous = true,
                                     .value = 7,
                                     .timeout_s = 60,
                                     .queue = queue},
                                    false);
}

quenzo_test::ChildOptions with_env(const Environment& env) {
  quenzo_test::ChildOptions options;
  options.env = env;
  return options;
}

// The test component with the arguments and the environment changes.
std::unique_ptr<Child> launched(const std::vector<std::string>& arguments, const Environment& env) {
  // The program path becomes the first argument. Nothing else is added here, so a caller that
  // wants a record or a shorter life than the default must pass those options itself.
  std::vector<std::string> args = {TEST_COMPONENT_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return std::make_unique<Child>(args, with_env(env));
}

// Fixture holding both ends of the conversation: the fake hypervisor sends requests through
// endpoint to the port on which the child is told to listen. A test calls launch first, then
// ask_when_listening (directly or through start) until the child answers, and only then plain ask.
// The record file shows what the child took and why it ended.
class TestComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no child is started against a
    // hypervisor without a port.
    ASSERT_NE(hypervisor.port(), 0);
    // Chosen before anything uses it, because endpoint and the child's WARDENCOMPPORT must name
    // the same port.
    component_port = quenzo_test::unused_port();
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the name, and the component appends to its record, so a leftover file would put old
    // lines before the expected ones; hence the removal before and after each test.
    record = ::testing::TempDir() + "test_component_" + std::to_string(::getpid()) + ".record";
    std::remove(record.c_str());
    endpoint.reset(MB_CreateService("127.0.0.1", component_port, nullptr, __FILE__, __LINE__));
  }
  void TearDown() override { std::remove(record.c_str()); }

  // WARDENPID is the test's own process id: the component ends when that process is gone, and this
  // one lives as long as the test does.
  Environment environment() const {
    return {{"WARDENIP", "127.0.0.1"},
            {"WARDENPORT", std::to_string(hypervisor.port())},
            {"WARDENCOMPPORT", std::to_string(component_port)},
            {"WARDENPID", std::to_string(::getpid())}};
  }
  // Starts the component with the record file and a 20 s life unless the
  // arguments give another.
  void launch(std::vector<std::string> arguments, Environment env = {}) {
    // Inserted in front because the component's parser lets a later option overwrite an earlier
    // one: with --exit-after 3 in the test's arguments, the child sees 20 first and then 3, and
    // lives 3 seconds.
    arguments.insert(arguments.begin(), {"--record", record, "--exit-after", "20"});
    Environment all = environment();
    // Changes are applied over the standard environment, so a test names only the variables that
    // differ.
    for (const auto& [name, value] : env) all[name] = value;
    child = launched(arguments, all);
    ASSERT_GT(child->pid(), 0);
  }

  // The timeout is in microseconds: the default is 10 seconds, and 200'000 is 200 ms. A null
  // result means that no reply came; status, when given, then tells of the failure.
  MessagePtr ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM,
                 int64_t timeout = 10'000'000, int* status = nullptr) {
    return MessagePtr(hypervisor.ask(endpoint.get(), token, data, format, timeout, status));
  }
  // The first request, repeated (bounded) until the component listens.
  MessagePtr ask_when_listening(int32_t token) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int status = 0;
      // A short time-out of 2 seconds per try, so that one request lost while the child is still
      // starting doesn't use up the whole 10 seconds.
      MessagePtr reply = ask(token, {}, FM_PARAM, 2'000'000, &status);
      // Gives up at the deadline or as soon as the child has ended, returning null for the caller
      // to assert on. The deadline is looked at only after a try, so a last try may run past it.
      if (reply || std::chrono::steady_clock::now() >= until || !child->running()) return reply;
      // Keeps the loop from spinning when a request fails at once because nobody listens yet.
      std::this_thread::sleep_for(20ms);
    }
  }
  // The whole handshake as the hypervisor drives it; the start is fresh.
  void start() {
    // Only the first request needs the retry; once it has been answered, the child is taking
    // messages and the others can be asked once.
    MessagePtr services = ask_when_listening(TK_CMP_GETSERVICES);
    ASSERT_NE(services, nullptr);
    MessagePtr depends = ask(TK_CMP_GETDEPENDS);
    ASSERT_NE(depends, nullptr);
    // This text is what makes the start flags 1; a start request without data gives 0.
    MessagePtr started = ask(TK_CMP_START, "FRESH_STARTUP");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->token, TK_SYS_ACK);
    // The component writes its start line after the start request has been acknowledged, so the
    // line may not be there yet when the reply arrives and has to be waited for.
    const std::vector<std::string> got = quenzo_test::wait_for_lines(record, 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "start 1");
  }
  // Works in the loop as well as during the handshake. The acknowledgement is sent before the
  // program ends, so the exit code is waited for; after that the record is complete, exit line
  // included.
  void stop() {
    MessagePtr reply = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, TK_SYS_ACK);
    EXPECT_EQ(child->exit_code(10s), 0);
  }
  // Reads the file as it is now, without waiting. Compare the result only once the child has
  // ended, or use wait_for_lines while it is still running.
  std::vector<std::string> lines() const { return quenzo_test::file_lines(record); }

  FakeHypervisor hypervisor;
  int component_port = 0;
  std::string record;
  ServicePtr endpoint;
  // Declared last and therefore destroyed first, while the hypervisor and endpoint still exist.
  std::unique_ptr<Child> child;
};

TEST_F(TestComponent, HandshakeReportsServicesAndDependenciesAndSubscribesAfterTheStart) {
  launch({"--name", "ORDERMGR3", "--service", "ORDERMGR3:OrderManager", "--service", "KDS1:KitchenDisplay",
          "--depend", "PRODUCTMGR", "--depend", "STORECONF", "--subscribe", "ORDER_MODIFIED", "--subscribe",
          "POS_STATECHANGED"});
  MessagePtr services = ask_when_listening(TK_CMP_GETSERVICES);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->token, TK_SYS_ACK);
  // The names are joined with a vertical bar, and the reply's format says so.
  EXPECT_EQ(services->format, FM_STR_ARRAY_PIPE);
  EXPECT_EQ(text_of(*services), "ORDERMGR3:OrderManager|KDS1:KitchenDisplay");
  MessagePtr depends = ask(TK_CMP_GETDEPENDS);
  ASSERT_NE(depends, nullptr);
  EXPECT_EQ(depends->token, TK_SYS_ACK);
  EXPECT_EQ(text_of(*depends), "PRODUCTMGR|STORECONF");
  // Subscriptions are made only after the start request, so none may have arrived while the
  // handshake is still open.
  EXPECT_EQ(hypervisor.count(TK_EVT_SUBSCRIBE), 0u);

  // Lower case on purpose: the record below must still say start 1, so the text is matched without
  // regard to case.
  MessagePtr started = ask(TK_CMP_START, "fresh_startup");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->token, TK_SYS_ACK);
  // The subscriptions follow the acknowledgement of the start, so they are waited for before being
  // read and counted.
  ASSERT_TRUE(hypervisor.wait_for(TK_EVT_SUBSCRIBE, 2));
  const std::vector<quenzo_test::Request> subscriptions = hypervisor.requests(TK_EVT_SUBSCRIBE);
  ASSERT_EQ(subscriptions.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Value 0 is the subject, in command line order, and value 2 the component's port as text.
    const std::vector<std::string> texts = subscriptions[i].texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], i == 0 ? "ORDER_MODIFIED" : "POS_STATECHANGED");
    EXPECT_EQ(texts[2], std::to_string(component_port));
  }
  stop();
  // The services, depends and start requests leave no lines of their own: they are taken by the
  // handshake, and only the loop records messages.
  EXPECT_EQ(lines(), (std::vector<std::string>{"start 1", "TK_CMP_TERM_NOW 0", "exit 0 stop"}));
}

// With no --service and no --depend the joined lists are empty, and an empty list is answered with
// TK_SYS_NAK. The component can still be started.
TEST_F(TestComponent, ComponentWithoutServicesOrDependenciesIsRefusedBoth) {
  launch({});
  MessagePtr services = ask_when_listening(TK_CMP_GETSERVICES);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->token, TK_SYS_NAK);
  MessagePtr depends = ask(TK_CMP_GETDEPENDS);
  ASSERT_NE(depends, nullptr);
  EXPECT_EQ(depends->token, TK_SYS_NAK);
  MessagePtr started = ask(TK_CMP_START);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(quenzo_test::wait_for_lines(record, 1), std::vector<std::string>{"start 0"});
  stop();
}

TEST_F(TestComponent, EventsAreAnsweredAsConfiguredAndRecordedInOrder) {
  launch({"--service", "ORDERMGR3:OrderManager", "--subscribe", "ORDER_MODIFIED", "--answer", "ORDER_MODIFIED=NAK",
          "--answer", "POS_STATECHANGED=ACK:taken by ORDERMGR3", "--answer", "ORDER_TOTAL=ACK"});
  start();

  struct Case {
    std::string subject;
    int32_t token;
    std::string data;
  };
  // Requests go straight to the component's port, so an event reaches it whether or not its
  // subject was subscribed. NOT_LISTED has no --answer and gets the plain acknowledgement.
  const Case cases[] = {{"ORDER_MODIFIED", TK_SYS_NAK, ""},
                        {"POS_STATECHANGED", TK_SYS_ACK, "taken by ORDERMGR3"},
                        {"ORDER_TOTAL", TK_SYS_ACK, ""},
                        {"NOT_LISTED", TK_SYS_ACK, ""}};
  for (const Case& c : cases) {
    MessagePtr reply = ask(TK_EVT_EVENT, event("<Event subject=\"" + c.subject + "\"/>", c.subject, "Q1"));
    ASSERT_NE(reply, nullptr) << c.subject;
    EXPECT_EQ(reply->token, c.token) << c.subject;
    EXPECT_EQ(text_of(*reply), c.data) << c.subject;
    // An answer without data is sent as an empty reply, whose format isn't part of what is tested
    // here.
    if (!c.data.empty()) {
      EXPECT_EQ(reply->format, FM_STRING);
    }
  }
  // Control bytes are escaped so that one message stays one line; an event
  // without a subject and a request the component does not serve are
  // refused.
  MessagePtr odd = ask(TK_EVT_EVENT, event("a\\b\n\tc\x01", "ORDER_TOTAL"));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->token, TK_SYS_ACK);
  // No NUL in the data means there is no second value, hence no subject to look up.
  MessagePtr bare = ask(TK_EVT_EVENT, "only data", FM_STRING);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->token, TK_SYS_NAK);
  MessagePtr sale = ask(TK_SLCTRL_OMGR_DOSALE, "x", FM_STRING);
  ASSERT_NE(sale, nullptr);
  EXPECT_EQ(sale->token, TK_SYS_NAK);
  EXPECT_EQ(sale->size, 0);
  stop();

  // In these raw strings \0 stands for one NUL, so \07\060 reads as NUL, 7, NUL, 60 and not as
  // octal escapes. The event without a queue ends in \0.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "start 1",
                R"(TK_EVT_EVENT 2 <Event subject="ORDER_MODIFIED"/>\0ORDER_MODIFIED\0MODIFIED\0true\07\060\0Q1)",
                R"(TK_EVT_EVENT 2 <Event subject="POS_STATECHANGED"/>\0POS_STATECHANGED\0MODIFIED\0true\07\060\0Q1)",
                R"(TK_EVT_EVENT 2 <Event subject="ORDER_TOTAL"/>\0ORDER_TOTAL\0MODIFIED\0true\07\060\0Q1)",
                R"(TK_EVT_EVENT 2 <Event subject="NOT_LISTED"/>\0NOT_LISTED\0MODIFIED\0true\07\060\0Q1)",
                R"(TK_EVT_EVENT 2 a\\b\n\tc\x01\0ORDER_TOTAL\0MODIFIED\0true\07\060\0)",
                "TK_EVT_EVENT 6 only data",
                "TK_SLCTRL_OMGR_DOSALE 6 x",
                "TK_CMP_TERM_NOW 0",
                "exit 0 stop",
            }));
}

TEST_F(TestComponent, DelayedAnswerIsRecordedAtOnceAndTheLoopGoesOn) {
  launch({"--delay", "1000"});
  start();
  int status = 0;
  // The requester gives up after 200 ms while the component is still sleeping its 1000 ms.
  MessagePtr late = ask(TK_EVT_EVENT, event("<Event/>", "ORDER_MODIFIED"), FM_PARAM, 200'000, &status);
  EXPECT_EQ(late, nullptr);
  EXPECT_NE(status, 0);
  // Two lines, the start and the event, can be there before any answer because a message is
  // recorded before the delay begins.
  EXPECT_EQ(quenzo_test::wait_for_lines(record, 2).size(), 2u);
  // This event first waits out the rest of the earlier sleep and then its own, about 1.8 seconds
  // together, well inside the default 10.
  MessagePtr next = ask(TK_EVT_EVENT, event("<Event/>", "ORDER_MODIFIED"));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->token, TK_SYS_ACK);
  stop();
}

TEST_F(TestComponent, TermNowDuringTheHandshakeEndsIt) {
  launch({"--service", "ORDERMGR3:OrderManager"});
  MessagePtr services = ask_when_listening(TK_CMP_GETSERVICES);
  ASSERT_NE(services, nullptr);
  stop();
  // Neither a start line nor a TK_CMP_TERM_NOW line: the handshake ended without a start, so the
  // loop that records messages was never entered.
  EXPECT_EQ(lines(), std::vector<std::string>{"exit 0 stop"});
}

TEST_F(TestComponent, HypervisorProcessGoneEndsItLikeTermNow) {
  // A process that has ended and been reaped: its pid names nobody.
  Child gone({"/bin/true"});
  ASSERT_EQ(gone.exit_code(10s), 0);
  // No request is sent in this test; the vanished process alone must end the handshake, by the
  // same path as a TK_CMP_TERM_NOW.
  launch({}, {{"WARDENPID", std::to_string(gone.pid())}});
  EXPECT_EQ(child->exit_code(10s), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"exit 0 stop"});
}

TEST_F(TestComponent, IgnoredTermNowKeepsItRunningUntilItIsKilled) {
  launch({"--ignore-term"});
  start();
  MessagePtr refused = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->token, TK_SYS_NAK);
  // Still taking messages after it.
  MessagePtr reply = ask(TK_EVT_EVENT, event("<Event/>", "ORDER_MODIFIED"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SYS_ACK);
  EXPECT_TRUE(child->running());
  // Killed from outside, the program can't write its exit line, so the record stays at three
  // lines: the start, the refused TK_CMP_TERM_NOW and the event.
  ASSERT_TRUE(child->signal(SIGKILL));
  const std::optional<int> ended = child->wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "TK_CMP_TERM_NOW 0");
}

TEST_F(TestComponent, IgnoredTermNowEndsAtTheTimeLimitWithItsStatus) {
  // The 3 seconds count from the start of the program, so the handshake and the refused request
  // must fit into them.
  launch({"--ignore-term", "--exit-after", "3", "--exit-status", "7"});
  start();
  MessagePtr refused = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->token, TK_SYS_NAK);
  EXPECT_EQ(child->exit_code(15s), 7);
  EXPECT_EQ(lines(), (std::vector<std::string>{"start 1", "TK_CMP_TERM_NOW 0", "exit 7 time"}));
}

// When the time limit shuts the bus down, the handshake wait returns too. The component checks the
// limit before that result, so this ends as time with the default status 3, not as a stop with 0.
TEST_F(TestComponent, TimeLimitEndsAComponentThatIsNeverStarted) {
  launch({"--exit-after", "1"});
  EXPECT_EQ(child->exit_code(15s), 3);
  EXPECT_EQ(lines(), std::vector<std::string>{"exit 3 time"});
}

TEST_F(TestComponent, RefusedSubscriptionEndsItWithOne) {
  // Set before the launch, so that the refusal is in place when the first subscription arrives.
  hypervisor.answer_subscriptions(Reply{TK_SYS_NAK, FM_STRING, "1000"});
  launch({"--subscribe", "ORDER_MODIFIED"});
  // The start still succeeds: it is acknowledged and recorded before the component tries to
  // subscribe.
  start();
  EXPECT_EQ(child->exit_code(15s), 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"start 1", "exit 1 error"}));
}

TEST_F(TestComponent, MissingEnvironmentAndUnwritableRecordExitWithOne) {
  // With a null value the variable is missing from the child's environment, and the bus handle
  // can't be opened.
  launch({}, {{"WARDENCOMPPORT", std::nullopt}});
  EXPECT_EQ(child->exit_code(15s), 1);
  Child unwritable({TEST_COMPONENT_PATH, "--record", ::testing::TempDir() + "no/such/dir/record"},
                   with_env(environment()));
  EXPECT_EQ(unwritable.exit_code(15s), 1);
}

TEST_F(TestComponent, AnswersOfSeveralValuesBySubjectAndType) {
  using namespace std::string_literals;
  // The doubled backslashes are C++ escapes: the child gets 0\0<Order/> with a real backslash and
  // turns \0 into a NUL itself. LEVIER/PRODTXIDX is looked up before LEVIER alone, so the order of
  // the two options doesn't matter.
  launch({"--answer", "LEVIER/PRODTXIDX=PARAM:<Indexed/>", "--answer", "LEVIER=PARAM:0\\0<Order/>", "--answer",
          "POST_NEW_ORDER=PARAM:5\\0Order \\\\ blocked", "--answer", "REBATER/OTHER=NAK"});
  start();
  struct Case {
    const char* subject;
    const char* type;
    int32_t token;
    std::string data;
  } cases[] = {
      {"LEVIER", "PRODTXIDX", TK_SYS_ACK, "<Indexed/>"},
      {"LEVIER", "LEVIER", TK_SYS_ACK, "0\0<Order/>"s},
      {"POST_NEW_ORDER", "POST_NEW_ORDER", TK_SYS_ACK, "5\0Order \\ blocked"s},
      {"REBATER", "OTHER", TK_SYS_NAK, ""},
      {"REBATER", "REBATER", TK_SYS_ACK, ""},
  };
  // LEVIER of type LEVIER falls back to the subject's answer, while REBATER of type REBATER
  // matches nothing, as only REBATER/OTHER is configured, and gets the plain acknowledgement.
  for (const Case& c : cases) {
    MessagePtr reply = ask(TK_EVT_EVENT, event("<Event/>", c.subject, "", c.type));
    ASSERT_NE(reply, nullptr) << c.subject << "/" << c.type;
    EXPECT_EQ(reply->token, c.token) << c.subject << "/" << c.type;
    EXPECT_EQ(text_of(*reply), c.data) << c.subject << "/" << c.type;
    if (!c.data.empty()) {
      EXPECT_EQ(reply->format, FM_PARAM) << c.subject << "/" << c.type;
    }
  }
  stop();
}

TEST_F(TestComponent, RequestsAreAnsweredByTheirTokenAndData) {
  using namespace std::string_literals;
  // TK_PROD_UNDOSERVE has both a --reply and a later --ack, to show that the --ack doesn't replace
  // the reply. TK_PROD_TOGGLETAGLINE? with nothing after the question mark matches only a request
  // without data.
  launch({"--reply", "TK_OUTLETBOARD_GET?Store.Id=ACK:FM_PARAM:1", "--reply", "TK_OUTLETBOARD_GET=NAK",
          "--reply", "TK_CDRAWER_GETSTATUS=ACK:FM_STRING:OPENED", "--reply",
          "TK_KDS_GETMODEL=ACK:FM_XML:<KdsModel id=\"1\"/>", "--reply",
          "TK_SLCTRL_OMGR_ORDERPICT=ACK:FM_PARAM:0\\0\\0<Order/>", "--reply", "TK_POS_GETSTATE=TK_EVT_EVENT:7:a|b",
          "--reply", "TK_PROD_SETORDERSTATE?1005\\0GRILL\\0a\\=b=ACK", "--reply", "TK_PROD_UNDOSERVE=NAK", "--ack",
          "TK_PROD_UNDOSERVE", "--ack", "TK_PROD_REFRESHVIEW", "--reply", "TK_PROD_TOGGLETAGLINE?=ACK:FM_STRING:empty"});
  start();
  // The s suffix on the literals keeps the bytes after a NUL. Data must match whole: 1005, GRILL
  // and a=b with their two NULs are 14 bytes, and the same request without a=b finds no reply and
  // is refused.
  struct Case {
    const char* label;
    int32_t token;
    std::string data;
    int32_t answer;
    int32_t format;  // checked when the answer has data
    std::string answer_data;
  } cases[] = {
      {"the reply of the data", TK_OUTLETBOARD_GET, "Store.Id", TK_SYS_ACK, FM_PARAM, "1"},
      {"other data: the token's reply", TK_OUTLETBOARD_GET, "Currency.Code", TK_SYS_NAK, 0, ""},
      {"a text", TK_CDRAWER_GETSTATUS, "", TK_SYS_ACK, FM_STRING, "OPENED"},
      {"a document", TK_KDS_GETMODEL, "1", TK_SYS_ACK, FM_XML, "<KdsModel id=\"1\"/>"},
      {"a list with an empty value", TK_SLCTRL_OMGR_ORDERPICT, "1", TK_SYS_ACK, FM_PARAM, "0\0\0<Order/>"s},
      {"another token, a numbered format", TK_POS_GETSTATE, "x", TK_EVT_EVENT, 7, "a|b"},
      {"data with a NUL and an equals sign", TK_PROD_SETORDERSTATE, "1005\0GRILL\0a=b"s, TK_SYS_ACK, 0, ""},
      {"data of no reply", TK_PROD_SETORDERSTATE, "1005\0GRILL\0"s, TK_SYS_NAK, 0, ""},
      {"a reply before an --ack", TK_PROD_UNDOSERVE, "GRILL", TK_SYS_NAK, 0, ""},
      {"an --ack", TK_PROD_REFRESHVIEW, "GRILL", TK_SYS_ACK, 0, ""},
      {"the reply of empty data", TK_PROD_TOGGLETAGLINE, "", TK_SYS_ACK, FM_STRING, "empty"},
      {"only empty data", TK_PROD_TOGGLETAGLINE, "1", TK_SYS_NAK, 0, ""},
      {"an unlisted token", TK_PROD_GLOBAL_SERVE, "1005", TK_SYS_NAK, 0, ""},
  };
  for (const Case& c : cases) {
    MessagePtr reply = ask(c.token, c.data, FM_PARAM);
    ASSERT_NE(reply, nullptr) << c.label;
    EXPECT_EQ(reply->token, c.answer) << c.label;
    EXPECT_EQ(text_of(*reply), c.answer_data) << c.label;
    if (!c.answer_data.empty()) {
      EXPECT_EQ(reply->format, c.format) << c.label;
    }
  }
  // The stop adds its own request and the exit line; with the start line that makes three besides
  // the 13 cases, 16 in all.
  stop();
  // Every request recorded, the answered and the refused alike.
  EXPECT_EQ(lines().size(), std::size(cases) + 3);
}

TEST_F(TestComponent, LateAndMissingAnswersAndATimedRecord) {
  const auto launched_at = std::chrono::steady_clock::now();
  launch({"--timed", "--delay", "300", "--reply", "TK_PROD_GLOBAL_SERVE=NONE", "--reply",
          "TK_CDRAWER_GETSTATUS=ACK:FM_STRING:CLOSED", "--answer", "POS_QUERYCHANGESTATE=NONE", "--answer",
          "POS_ACTION/print=XML:<Printed copies=\"2\"/>", "--answer", "POS_ACTION=PARAM:0\\0"});
  // The handshake is done by hand because start expects the first line to be exactly start 1, and
  // here a time stands before it.
  MessagePtr services = ask_when_listening(TK_CMP_GETSERVICES);
  ASSERT_NE(services, nullptr);
  MessagePtr started = ask(TK_CMP_START, "FRESH_STARTUP");
  ASSERT_NE(started, nullptr);

  // Never answered: the requester's own time-out ends the wait.
  int status = 0;
  // The time-out of 1 second is well above the 300 ms delay, so a null reply means silence and not
  // just a late answer.
  EXPECT_EQ(ask(TK_PROD_GLOBAL_SERVE, "1005", FM_PARAM, 1'000'000, &status), nullptr);
  EXPECT_NE(status, 0);
  EXPECT_EQ(ask(TK_EVT_EVENT, event("<Event/>", "POS_QUERYCHANGESTATE", "", "OPERATORLOGIN"), FM_PARAM, 1'000'000,
                &status),
            nullptr);
  EXPECT_NE(status, 0);

  // Answered after the delay, and the loop goes on after a silence.
  const auto asked = std::chrono::steady_clock::now();
  MessagePtr drawer = ask(TK_CDRAWER_GETSTATUS, "", FM_STRING);
  ASSERT_NE(drawer, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(text_of(*drawer), "CLOSED");
  MessagePtr action = ask(TK_EVT_EVENT, event("<Event/>", "POS_ACTION", "", "print"));
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->token, TK_SYS_ACK);
  EXPECT_EQ(action->format, FM_XML);
  EXPECT_EQ(text_of(*action), "<Printed copies=\"2\"/>");
  MessagePtr other = ask(TK_EVT_EVENT, event("<Event/>", "POS_ACTION", "", "open"));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->format, FM_PARAM);
  // The length is given because a plain literal would end at the NUL; the answer is two bytes, the
  // value 0 and an empty second value.
  EXPECT_EQ(text_of(*other), std::string("0\0", 2));
  stop();
  const auto ended_at = std::chrono::steady_clock::now();

  // Every line begins with the monotonic clock's microseconds, increasing,
  // within the test's own readings of that clock.
  const auto micros = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  const std::regex timed(R"((\d+) (.*))");
  const std::vector<std::string> got = lines();
  std::vector<std::string> texts;
  // Starts at the reading taken before the launch, so the first line is checked against that and
  // each later one against the line before it.
  long long last = micros(launched_at);
  for (const std::string& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, timed)) << line;
    const long long at = std::stoll(m[1]);
    EXPECT_GT(at, last) << line;
    last = at;
    texts.push_back(m[2]);
  }
  EXPECT_LE(last, micros(ended_at));
  // The start, five requests, TK_CMP_TERM_NOW and the exit. Both unanswered requests are among
  // them, since recording comes before answering.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "start 1");
  EXPECT_EQ(texts[1], "TK_PROD_GLOBAL_SERVE 2 1005");
  // Without data the line ends after the format, with no trailing space.
  EXPECT_EQ(texts[3], "TK_CDRAWER_GETSTATUS 6");
  EXPECT_EQ(texts[7], "exit 0 stop");
}

TEST_F(TestComponent, BadCommandLineExitsWithTwo) {
  // Each of these is refused while the arguments are parsed, before the bus or a record is opened.
  // In TK_PROD_UNDOSERVE?GRILL\=ACK the escaped equals sign belongs to the data, so no = is left
  // to separate the reply; FM_STRING without a second colon lacks its data part.
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option"},
      {"--service"},
      {"--service", "ORDERMGR3"},
      {"--service", ":OrderManager"},
      {"--service", "A:B|C:D"},
      {"--depend", ""},
      {"--answer", "ORDER_MODIFIED"},
      {"--answer", "ORDER_MODIFIED=MAYBE"},
      {"--answer", "=ACK"},
      {"--answer", "LEVIER=PARAM:0\\n"},
      {"--answer", "LEVIER=PARAM:0\\"},
      {"--exit-after", "0"},
      {"--exit-after", "5s"},
      {"--exit-status", "256"},
      {"--delay", "-1"},
      {"--record", ""},
      {"--answer", "POS_ACTION=NONE:x"},
      {"--reply", "TK_NO_SUCH_TOKEN=ACK"},
      {"--reply", "TK_PROD_UNDOSERVE"},
      {"--reply", "TK_PROD_UNDOSERVE=MAYBE"},
      {"--reply", "TK_PROD_UNDOSERVE=ACK:FM_STRING"},
      {"--reply", "TK_PROD_UNDOSERVE=ACK:FM_TEXT:x"},
      {"--reply", "TK_PROD_UNDOSERVE=ACK:FM_PARAM:0\\n"},
      {"--reply", "TK_PROD_UNDOSERVE?GRILL\\=ACK"},
      {"--reply", "TK_PROD_UNDOSERVE?a\\x=ACK"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::unique_ptr<Child> bad = launched(arguments, environment());
    // The guard is needed because some cases have a single argument and so no second one to print.
    EXPECT_EQ(bad->exit_code(15s), 2) << arguments[0] << (arguments.size() > 1 ? " " + arguments[1] : "");
  }
}

}  // namespace
