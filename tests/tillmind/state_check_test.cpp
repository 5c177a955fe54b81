// The state check of the POS controller, in this process over the sample
// databases: each operation's rules against the state of the POS, its open
// operators and its order in progress (the code, the message returned with
// it, whether the listeners were asked), the values it refuses, and the
// veto round with the listeners of POS_QUERYCHANGESTATE. The operations'
// handlers are test handlers here that only say they were reached, so that
// what the check let through is seen apart from what the write does.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <vector>

#include "dispatch.h"
#include "kitbag/cxx/xml_read.h"
#include "state.h"
#include "state_fixture.h"
#include "switchyard/cxx/reply.h"

namespace tillmind_test {
namespace {

// Atomic because the handlers run for the controller while the test thread reads the count. It is
// shared by all tests here, so SetUp sets it back to zero.
std::atomic<int> reached{0};

// Counts before it replies, so the count is already right when the requester has its answer. The
// acknowledgement carries no data, which is how refusal() recognises an operation that was let
// through.
void reach(controller_ctx* ctl, MB_Message* request) {
  ++reached;
  switchyard::reply(ctl->bus->context, request, TK_SYS_ACK);
}

// Replaces the controller's own handler table, so none of these operations writes its result. That
// keeps the state a test has set up unchanged from one request to the next.
const pos_handler_row kReached[] = {
    {TK_POS_BUSINESSBEGIN, reach}, {TK_POS_BUSINESSEND, reach}, {TK_POS_USEROPEN, reach},
    {TK_POS_USERLOGIN, reach},     {TK_POS_USERPAUSE, reach},   {TK_POS_USERLOGOUT, reach},
    {TK_POS_EXECUTEACTION, reach},
};

// Fixture for tests that look only at the decision of the check. A test compares refusal() of the
// answer with refused() of the expected code, or with an empty string when the operation is
// allowed.
class StateCheck : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    reached = 0;
    ASSERT_EQ(start_with({Key{"userControlType", {"QSR"}}},
                         [](controller_ctx* ctl) {
                           ctl->handlers = kReached;
                           // The count belongs to the table set on the line above; the two must be
                           // changed together.
                           ctl->handler_count = std::size(kReached);
                         }),
              0)
        << log_.text();
  }
  // The refusal's code and message as the requester reads them; "" when
  // the request reached its handler.
  static std::string refusal(const Answer& a) {
    // An acknowledgement with data is not taken as allowed: it falls through and shows up in the
    // comparison as token and data.
    if (a.token == TK_SYS_ACK && a.data.empty()) return "";
    return std::to_string(a.token) + ":" + a.data;
  }
  // Builds the same form as refusal(): the token, a colon, the code, a zero byte and the message.
  // The zero byte is present even without a message, so refused(5003) ends in it. It is added as a
  // counted string because a plain "\0" literal would append nothing.
  static std::string refused(int code, const std::string& message = "") {
    return std::to_string(TK_SYS_NAK) + ":" + std::to_string(code) + std::string(1, '\0') + message;
  }
};

TEST_F(StateCheck, EachOperationIsCheckedAgainstTheStateOfThePos) {
  // A POS whose day is closed. The statement leaves the operator columns alone, so they keep the
  // empty values of the reset at the head of the loop.
  const std::string closed_day =
      "UPDATE tillmind.PosState SET State=3,BusinessPeriod=" + kPeriodText + " WHERE PosId=1";
  // One POS state, one request and the expected decision. The rows are SQL statements, run in
  // order after the reset, so a case lists everything it needs and does not depend on the cases
  // before it.
  struct Case {
    const char* label;
    std::vector<std::string> rows;  // the POS 1 the case starts from
    int order_state;
    int32_t token;
    std::string data;
    std::string answer;  // "" : allowed
    bool asked;          // the listeners were offered it
  };
  // Three orders of checking show here. Every refused case has asked = false, so the listeners are
  // not bothered with an operation the rules already forbid. A POS id must be a number before it
  // is looked up: "1;" gives 7, while "5" gives 2. An action names its POS in the second value and
  // is allowed without asking the listeners. The name with the control byte is joined from two
  // literals, because "c" and "e" would otherwise be read as further digits of the hex escape.
  const Case cases[] = {
      {"business begin on an OPENED POS",
       {opened_pos(1, 17, 2)},
       0,
       TK_POS_BUSINESSBEGIN,
       values({"1", kPeriodText}),
       refused(5002),
       false},
      {"business begin on a CLOSED POS", {closed_day}, 0, TK_POS_BUSINESSBEGIN, values({"1", "20261219"}), "", true},
      {"business end with one operator open",
       {opened_pos(1, 17, 2), opening(1, 17, "10")},
       0,
       TK_POS_BUSINESSEND,
       values({"1"}),
       refused(5007, "there are still 1 operators opened in the database, close it first"),
       false},
      {"business end on a CLOSED POS", {closed_day}, 0, TK_POS_BUSINESSEND, values({"1"}), refused(5003), false},
      {"business end once every opening is closed",
       {opened_pos(1, 17, 4), opening(1, 17, "10", "2026-12-18 09:00:00.000", 4)},
       0,
       TK_POS_BUSINESSEND,
       values({"1"}),
       "",
       true},
      {"open of an operator already open",
       {opened_pos(1, 17, 2), opening(1, 17, "10")},
       0,
       TK_POS_USEROPEN,
       values({"1", "17", "5"}),
       refused(5007, "this operator is already opened, close it first"),
       false},
      {"open on a CLOSED POS", {closed_day}, 0, TK_POS_USEROPEN, values({"1", "17", "5"}), refused(5003), false},
      {"login of an operator never opened",
       {opened_pos(1, 17, 2), opening(1, 17, "10")},
       0,
       TK_POS_USERLOGIN,
       values({"1", "18"}),
       refused(5007, "this operator is not opened"),
       false},
      {"login of an operator open on another POS",
       {opened_pos(1, 17, 2), opening(2, 18, "10")},
       0,
       TK_POS_USERLOGIN,
       values({"1", "18"}),
       refused(5007, "this operator is not opened"),
       false},
      {"login with an order in progress",
       {opened_pos(1, 17, 1), opening(1, 17, "10")},
       3,
       TK_POS_USERLOGIN,
       values({"1", "17"}),
       refused(5006),
       false},
      {"login of an open operator",
       {opened_pos(1, 17, 1), opening(1, 17, "10")},
       0,
       TK_POS_USERLOGIN,
       values({"1", "17"}),
       "",
       true},
      {"pause when the current operator is PAUSED",
       {opened_pos(1, 17, 3), opening(1, 17, "10", nullptr, 3)},
       0,
       TK_POS_USERPAUSE,
       values({"1"}),
       refused(5005),
       false},
      {"pause with an order in progress",
       {opened_pos(1, 17, 2), opening(1, 17, "10")},
       1,
       TK_POS_USERPAUSE,
       values({"1"}),
       refused(5006),
       false},
      {"logout with an order in progress",
       {opened_pos(1, 17, 2), opening(1, 17, "10")},
       1,
       TK_POS_USERLOGOUT,
       values({"1", "17"}),
       refused(5006),
       false},
      {"logout of an operator not open",
       {opened_pos(1, 17, 2), opening(1, 17, "10")},
       0,
       TK_POS_USERLOGOUT,
       values({"1", "18"}),
       refused(5007, "this operator is not opened"),
       false},
      {"too few values", {}, 0, TK_POS_USEROPEN, values({"1", "17"}), refused(7), false},
      {"an unknown POS", {}, 0, TK_POS_BUSINESSEND, values({"5"}), refused(2), false},
      {"a POS id that is not a number", {}, 0, TK_POS_BUSINESSEND, values({"1;"}), refused(7), false},
      {"an operator id that is not a number",
       {opened_pos(1, 17, 1), opening(1, 17, "10")},
       0,
       TK_POS_USERLOGIN,
       values({"1", "17 OR 1=1"}),
       refused(7),
       false},
      {"a float that is not a decimal",
       {opened_pos(1, 17, 4)},
       0,
       TK_POS_USEROPEN,
       values({"1", "18", "ten"}),
       refused(7),
       false},
      {"a business period that is not a number",
       {closed_day},
       0,
       TK_POS_BUSINESSBEGIN,
       values({"1", "2026-12-19"}),
       refused(7),
       false},
      {"a name holding a control byte",
       {opened_pos(1, 17, 4)},
       0,
       TK_POS_USEROPEN,
       values({"1", "18", "5", std::string("Al\x01") + "ce"}),
       refused(7),
       false},
      {"an action without its POS", {}, 0, TK_POS_EXECUTEACTION, values({"act"}), refused(7), false},
      {"an action of an unknown POS", {}, 0, TK_POS_EXECUTEACTION, values({"act", "5"}), refused(2), false},
      {"an action of a known POS", {}, 0, TK_POS_EXECUTEACTION, values({"act", "1"}), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Has no WHERE clause, so openings and states of the other POS are cleared too; the login case
    // that opens operator 18 on POS 2 would otherwise affect later ones.
    ASSERT_EQ(db_->script("DELETE FROM tillmind.UserCount; UPDATE tillmind.PosState SET State=0,BusinessPeriod=0,"
                          "OperatorId=NULL,OperatorName=NULL,OpState=0"),
              0);
    set_rows(1, c.rows);
    // The order in progress is set apart from the rows. Both 1 and 3 make the check refuse with
    // 5006 where an operation forbids an order, and 0 stands for no order.
    set_order_state(1, c.order_state);
    // Drops the events seen so far, so that the count below belongs to this request alone.
    forget_events();
    const int before = reached;
    // Always addressed to POS 1, even where the values name POS 5: the refusal then comes from the
    // id inside the request.
    const Answer a = ask_pos(1, c.token, c.data);
    EXPECT_EQ(refusal(a), c.answer);
    // The difference must be exactly one or zero, which also catches a handler that is called
    // twice or called despite a refusal.
    EXPECT_EQ(reached - before, c.answer.empty() ? 1 : 0);
    EXPECT_EQ(events_of("POS_QUERYCHANGESTATE").size(), c.asked ? 1u : 0u);
    // The SQL reset does not touch the order, so it is cleared here and none is left after the
    // last case.
    set_order_state(1, 0);
  }
  // The answer carries only the code; the log must also name the state that led to it, here
  // operator 17 on an OPENED POS from the first case.
  EXPECT_TRUE(
      log_.contains("WARN",
                    "error 5002 (SE_DAYNOTCLOSED - business day is not closed) checking state (pos=1 operator=17 "
                    "state=2-OPENED) for the given operation: " +
                        std::to_string(TK_POS_BUSINESSBEGIN)))
      << log_.text();
  EXPECT_TRUE(log_.contains("WARN", "invalid parameters, expected 3, got 2")) << log_.text();
  EXPECT_TRUE(log_.contains("WARN", "Could not find context for posid: 5")) << log_.text();
  // In the refused name the bytes at offsets 0 and 1 are "Al", so the control byte stands at
  // offset 2.
  EXPECT_TRUE(log_.contains("WARN", "a byte XML cannot carry at offset 2")) << log_.text();
}

// Every case sends the same allowed business begin, so the listeners' answer alone decides the
// outcome.
TEST_F(StateCheck, TheListenersMayVetoAnOperation) {
  struct Case {
    const char* label;
    std::optional<Reply> answer;  // the listeners' answer; none: nobody listens
    std::string refusal;          // "" : allowed
  };
  // The lengths are given because the strings hold zero bytes: "1234", a zero, "nope" and a zero
  // make 10. A positive code is passed on with its message. An acknowledgement counts as consent
  // only with a readable code 0; a missing or unreadable code refuses with 7, and a listener's own
  // refusal gives 2003.
  const Case cases[] = {
      {"a refusal with a message", Reply{TK_SYS_ACK, FM_PARAM, std::string("1234\0nope\0", 10)}, refused(1234, "nope")},
      {"a refusal without message", Reply{TK_SYS_ACK, FM_PARAM, std::string("1234", 4)}, refused(1234)},
      {"an acknowledgement without data", Reply{TK_SYS_ACK, FM_UNDEFINED, {}}, refused(7)},
      {"an acknowledgement whose code is not a number", Reply{TK_SYS_ACK, FM_PARAM, "no"}, refused(7)},
      {"a listener that does not handle it", Reply{TK_SYS_NAK, FM_UNDEFINED, {}}, refused(2003)},
      {"code 0 allows", Reply{TK_SYS_ACK, FM_PARAM, std::string("0\0fine", 6)}, ""},
      {"no listener at all", Reply{TK_EVT_EVENT, FM_UNDEFINED, {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Answers only the query and leaves other events to the default. It is set anew for each case,
    // with that case's answer.
    listen([&](const SeenEvent& e) -> std::optional<Reply> {
      if (e.subject != "POS_QUERYCHANGESTATE") return std::nullopt;
      return c.answer;
    });
    forget_events();
    const int before = reached;
    // POS 2 has never opened a day and has no current operator: its
    // business begin is offered like every other operation.
    const Answer a = ask_pos(2, TK_POS_BUSINESSBEGIN, values({"2", kPeriodText}));
    EXPECT_EQ(refusal(a), c.refusal);
    EXPECT_EQ(reached - before, c.refusal.empty() ? 1 : 0);
    const std::vector<SeenEvent> asked = events_of("POS_QUERYCHANGESTATE");
    // Exactly one offer, whatever the answer: a refusal is not asked again. The entries read below
    // depend on it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].type, "BUSINESSBEGIN");
    EXPECT_TRUE(asked[0].sync);
    EXPECT_EQ(asked[0].value, "2");
    EXPECT_EQ(asked[0].timeout, "120");
    // The offer mixes present and requested values. The state is still 0 and the session id still
    // says period=0, as stored, while the period attribute already holds the day the request wants
    // to begin.
    EXPECT_EQ(asked[0].data,
              "<Event subject=\"POS_QUERYCHANGESTATE\" type=\"BUSINESSBEGIN\"><POSState posid=\"2\" state=\"0\" "
              "operatorid=\"0\" operatorname=\"\" operatorstate=\"0\" initialfloat=\"0.00\" period=\"" +
                  kPeriodText + "\" sessionid=\"pos=2,user=0,count=0,period=0\"/></Event>");
  }
  // Nothing was written by the check.
  EXPECT_EQ(stored("SELECT State,BusinessPeriod FROM tillmind.PosState WHERE PosId=2"),
            std::vector<std::string>{"0|0"});
}

TEST_F(StateCheck, TheOfferedOperatorIsTheOneOfTheRequest) {
  // Operator 17 is the current one and 18 is open beside it, with different floats, so an offer
  // that took its data from the wrong operator would show.
  set_rows(1, {opened_pos(1, 17, 3), opening(1, 17, "100.50"), opening(1, 18, "20")});
  // Unescaped, this name would close the attribute and the element and start another one.
  const char* hostile = "A\"/><x y=\"&";
  // No listener is set here, so the offers pass. The test handlers change nothing, so all three
  // requests meet the same state.
  ASSERT_EQ(refusal(ask_pos(1, TK_POS_USERLOGIN, values({"1", "18", hostile}))), "");
  ASSERT_EQ(refusal(ask_pos(1, TK_POS_USEROPEN, values({"1", "19", "7.5", "Carl"}))), "");
  ASSERT_EQ(refusal(ask_pos(1, TK_POS_USERLOGOUT, values({"1", "17"}))), "");
  const std::vector<SeenEvent> asked = events_of("POS_QUERYCHANGESTATE");
  ASSERT_EQ(asked.size(), 3u);
  // Shared by the three offers, since the POS stays in state 2 throughout. The operatorstate that
  // follows is the one the operation leads to: 2 for the login, 1 for the open and 4 for the
  // logout.
  const std::string head = "<POSState posid=\"1\" state=\"2\" ";
  // The login names the given name, escaped, and the operator's own float.
  EXPECT_NE(asked[0].data.find(head +
                               "operatorid=\"18\" operatorname=\"A&quot;/&gt;&lt;x y=&quot;&amp;\" "
                               "operatorstate=\"2\" initialfloat=\"20\" period=\"" +
                               kPeriodText + "\" sessionid=\"pos=1,user=18,count=1,period=" + kPeriodText + "\"/>"),
            std::string::npos)
      << asked[0].data;
  // The open names no name in the query, and the float as given, in its
  // canonical form.
  EXPECT_NE(asked[1].data.find(head + "operatorid=\"19\" operatorname=\"\" operatorstate=\"1\" initialfloat=\"7.5\""),
            std::string::npos)
      << asked[1].data;
  // The logout gives no float, so the offer shows the 100.50 stored in the opening of operator 17.
  EXPECT_NE(asked[2].data.find(head + "operatorid=\"17\" operatorname=\"\" operatorstate=\"4\" "
                                      "initialfloat=\"100.50\""),
            std::string::npos)
      << asked[2].data;
  // Every offer reads as XML, the name intact.
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  // The document is parsed into the pool, which is declared first and so outlives it.
  const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), asked[0].data);
  ASSERT_TRUE(doc.ok()) << doc.error;
  // Reading the attribute back must give the name exactly as it was sent, which shows that the
  // escaping neither lost nor doubled anything.
  EXPECT_STREQ(kitbag::xml_attr(kitbag::xml_child(doc.root(), "POSState"), "operatorname"), hostile);
}

}  // namespace
}  // namespace tillmind_test
