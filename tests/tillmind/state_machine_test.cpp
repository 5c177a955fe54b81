// The state operations of the POS controller, in this process over the
// sample databases behind the test persistence service: a whole business
// day read back from the database (the POS row, the opening, the history
// rows with the values before each operation), the model changes and the
// state events in order with their exact texts; the user control type 2
// counting and closing openings of every POS; a name that would forge XML
// and a long name reaching every listener intact; a failed statement or
// commit storing and announcing nothing; a change the listeners do not
// acknowledge stored but refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "state_fixture.h"

namespace tillmind_test {
namespace {

// kPeriodText is an inline variable defined earlier in this translation unit through the include,
// so it is initialised before this copy is made.
const std::string P = kPeriodText;

// The statement a persistence request carries, "" when none.
std::string statement_of(const std::string& payload) {
  const size_t begin = payload.find("<STMT>");
  const size_t end = payload.find("</STMT>");
  return begin == std::string::npos || end == std::string::npos ? "" : payload.substr(begin + 6, end - begin - 6);
}

// The POSState event of a subject and type.
std::string posstate(const std::string& subject, const std::string& type, int state, int oper, const std::string& name,
                     int operstate, const std::string& flt, int period, const std::string& session) {
  return "<Event subject=\"" + subject + "\" type=\"" + type + "\"><POSState posid=\"1\" state=\"" +
         std::to_string(state) + "\" operatorid=\"" + std::to_string(oper) + "\" operatorname=\"" + name +
         "\" operatorstate=\"" + std::to_string(operstate) + "\" initialfloat=\"" + flt + "\" period=\"" +
         std::to_string(period) + "\" sessionid=\"" + session + "\"/></Event>";
}

class StateMachine : public StateTest {
 protected:
  int start_type(const char* type) { return start_with({Key{"userControlType", {type}}}); }

  // The model's state, period and current operator, one text.
  std::string model_state(int pos) {
    posctx* ctx = context(pos);
    // The model is shared with the controller running in this process, so it is read under the
    // context's mutex. It is read as it stands: nothing here makes the POS load again.
    kitbag::AprLockGuard guard(ctx->mutex);
    const posmodel* m = ctx->model;
    return std::to_string(m->state) + "|" + std::to_string(m->business_period) + "|" +
           (m->oper ? std::to_string(m->oper->id) + "|" + std::to_string(m->oper->state) : std::string("none"));
  }
  // Gives the same form as model_state, so a test can expect one text of both the database and the
  // model.
  std::string stored_state(int pos) {
    const std::vector<std::string> rows =
        stored("SELECT State,BusinessPeriod,COALESCE(OperatorId,'none'),OpState FROM tillmind.PosState WHERE PosId=" +
               std::to_string(pos));
    if (rows.size() != 1) return "no row";
    std::string row = rows[0];
    // A row without operator reads as the model shows one without.
    const std::string none = "|none|";
    // A NULL operator arrives as "none" through COALESCE, still followed by the row's OpState.
    // "0|0|none|0" is cut at the "|none|" and becomes "0|0|none", dropping an operator state that
    // the model has no operator to show for.
    if (const size_t at = row.find(none); at != std::string::npos) row = row.substr(0, at) + "|none";
    return row;
  }
  // Every event the hypervisor took since the last forget_events, one
  // line each: subject, type, synchronous, value, time-out, data.
  std::vector<std::string> event_lines() {
    // An event without data still ends its line with the space after the time-out, which is why
    // the sync line in operation_lines ends with one.
    std::vector<std::string> out;
    for (const SeenEvent& e : events())
      out.push_back(e.subject + " " + e.type + (e.sync ? " sync " : " async ") + e.value + " " + e.timeout + " " +
                    e.data);
    return out;
  }
  // The lines of one operation: its query, its model change (the part's
  // first element, whose texts are the model writer's), its change and,
  // for operator operations, the sync event.
  static std::vector<std::string> operation_lines(const std::string& type, const std::string& query,
                                                  const std::string& change, bool operator_op) {
    // The order is part of what is checked: the offer to the listeners first, then the model
    // change, then the announced change. The model line stops at its time-out, 45, so the caller
    // has to cut the data off the line it received before comparing.
    std::vector<std::string> out = {"POS_QUERYCHANGESTATE " + type + " sync 1 120 " + query,
                                    "POS1 " + type + " async 1 45",
                                    "POS_STATECHANGED " + type + " sync 1 1200 " + change};
    if (operator_op) out.push_back("POS_SYNC_STATE " + type + " async 1 -1 ");
    return out;
  }
};

TEST_F(StateMachine, AWholeDayIsStoredWithItsHistoryAndAnnounced) {
  ASSERT_EQ(start_type("QSR"), 0) << log_.text();
  // The session text follows the operator's openings. The opening's query still carries
  // user=0,count=0 because nothing is stored yet, while its change already carries
  // user=17,count=1.
  const std::string none = "pos=1,user=0,count=0,period=" + P;
  const std::string s17 = "pos=1,user=17,count=1,period=" + P;
  struct Step {
    const char* label;
    int32_t token;
    std::string data;
    std::string type;
    std::string query;
    std::string change;
    std::string part;   // what the model change carries
    std::string model;  // the model afterwards
  };
  // The steps build on each other and can't be reordered: each starts from the state the one
  // before left. A query shows the state before the change, so the business begin is offered with
  // state 0 and announced with 2. From the pause on, the requests carry no name and the events
  // have an empty operatorname, although the model keeps Alice.
  const Step steps[] = {
      {"business begin", TK_POS_BUSINESSBEGIN, values({"1", P}), "BUSINESSBEGIN",
       posstate("POS_QUERYCHANGESTATE", "BUSINESSBEGIN", 0, 0, "", 0, "0.00", kPeriod, "pos=1,user=0,count=0,period=0"),
       posstate("POS_STATECHANGED", "BUSINESSBEGIN", 2, 0, "", 0, "0.00", kPeriod, none),
       "<PosState id=\"1\" state=\"OPENED\" stateCode=\"2\" period=\"" + P + "\"", "2|" + P + "|none"},
      {"open", TK_POS_USEROPEN, values({"1", "17", "100", "Alice"}), "OPERATOROPEN",
       posstate("POS_QUERYCHANGESTATE", "OPERATOROPEN", 2, 17, "", 1, "100", kPeriod, none),
       posstate("POS_STATECHANGED", "OPERATOROPEN", 2, 17, "Alice", 1, "100", kPeriod, s17),
       "<Operator id=\"17\" name=\"Alice\" state=\"OPENED\" stateCode=\"1\"", "2|" + P + "|17|1"},
      {"login", TK_POS_USERLOGIN, values({"1", "17", "Alice"}), "OPERATORLOGIN",
       posstate("POS_QUERYCHANGESTATE", "OPERATORLOGIN", 2, 17, "Alice", 2, "100", kPeriod, s17),
       posstate("POS_STATECHANGED", "OPERATORLOGIN", 2, 17, "Alice", 2, "100", kPeriod, s17),
       "<Operator id=\"17\" name=\"Alice\" state=\"LOGGEDIN\" stateCode=\"2\"", "2|" + P + "|17|2"},
      {"pause", TK_POS_USERPAUSE, values({"1"}), "OPERATORPAUSE",
       posstate("POS_QUERYCHANGESTATE", "OPERATORPAUSE", 2, 17, "", 0, "100", kPeriod, s17),
       posstate("POS_STATECHANGED", "OPERATORPAUSE", 2, 17, "", 3, "100", kPeriod, s17),
       "<Operator id=\"17\" name=\"Alice\" state=\"PAUSED\" stateCode=\"3\"", "2|" + P + "|17|3"},
      {"logout", TK_POS_USERLOGOUT, values({"1", "17"}), "OPERATORLOGOUT",
       posstate("POS_QUERYCHANGESTATE", "OPERATORLOGOUT", 2, 17, "", 4, "100", kPeriod, s17),
       posstate("POS_STATECHANGED", "OPERATORLOGOUT", 2, 17, "", 4, "100", kPeriod, s17),
       "<Operator id=\"17\" name=\"Alice\" state=\"LOGGEDOUT\" stateCode=\"4\"", "2|" + P + "|17|4"},
      {"business end", TK_POS_BUSINESSEND, values({"1"}), "BUSINESSEND",
       posstate("POS_QUERYCHANGESTATE", "BUSINESSEND", 2, 17, "", 0, "100", kPeriod, s17),
       posstate("POS_STATECHANGED", "BUSINESSEND", 3, 17, "", 4, "100", kPeriod, s17),
       "<PosState id=\"1\" state=\"CLOSED\" stateCode=\"3\" period=\"" + P + "\"", "3|" + P + "|17|4"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    // Dropping the previous step's events makes the count below start from zero.
    forget_events();
    const Answer a = ask_pos(1, s.token, s.data);
    EXPECT_EQ(a.token, TK_SYS_ACK) << log_.text();
    EXPECT_EQ(a.data, "");
    // rfind with position 0 is a prefix test: OPERATOROPEN passes and expects four events,
    // BUSINESSBEGIN doesn't and expects three.
    const bool operator_op = s.type.rfind("OPERATOR", 0) == 0;
    const size_t expected = operator_op ? 4 : 3;
    // Some of the events are asynchronous and may arrive after the answer, so the test waits for
    // the expected number. The exact size check that follows also fails when more have arrived.
    ASSERT_TRUE(quenzo_test::eventually([&] { return events().size() >= expected; }));
    std::vector<std::string> lines = event_lines();
    ASSERT_EQ(lines.size(), expected);
    // The model change: its envelope and its part's first element.
    const std::string model_line = lines[1];
    EXPECT_NE(model_line.find("<Event subject=\"POS1\" type=\"" + s.type + "\">"), std::string::npos) << model_line;
    EXPECT_NE(model_line.find(s.part), std::string::npos) << model_line;
    // Keeps the line up to and including " 45" and drops the space and the data. Without a " 45 "
    // in the line, npos + 3 wraps to 2 and just "PO" is left, so a wrong time-out still fails the
    // comparison below.
    lines[1] = model_line.substr(0, model_line.find(" 45 ") + 3);
    EXPECT_EQ(lines, operation_lines(s.type, s.query, s.change, operator_op));
    EXPECT_EQ(model_state(1), s.model);
  }
  // The business end changes State to 3 but leaves the operator on the row, logged out.
  EXPECT_EQ(stored("SELECT State,BusinessPeriod,OperatorId,OperatorName,OpState FROM tillmind.PosState WHERE PosId=1"),
            std::vector<std::string>{"3|" + P + "|17|Alice|4"});
  // The logout closed the single opening: CloseTime is set and LastState is 4. The float stays the
  // text "100" as requested, and no level was stored.
  EXPECT_EQ(stored("SELECT PosId,BusinessPeriod,OperatorId,OperatorName,InitialFloat,OperatorLevel,"
                   "CloseTime IS NOT NULL,LastState FROM tillmind.UserCount"),
            std::vector<std::string>{"1|" + P + "|17|Alice|100|<null>|1|4"});
  // Six operations give six rows, each with the state before its operation. The opening's row
  // already names user 17, with UserState 0 as no state preceded it. The last row, from the
  // business end, still has State 2.
  EXPECT_EQ(stored("SELECT PosId,State,BusinessPeriod,UserId,UserState FROM tillmind.PosHistory ORDER BY rowid"),
            (std::vector<std::string>{"1|0|0|<null>|0", "1|2|" + P + "|17|0", "1|2|" + P + "|17|1",
                                      "1|2|" + P + "|17|2", "1|2|" + P + "|17|3", "1|2|" + P + "|17|4"}));
}

TEST_F(StateMachine, UnderUserControlTypeTwoOpeningsCountAndCloseOnEveryPos) {
  ASSERT_EQ(start_type("TS"), 0) << log_.text();
  // The statement has no WHERE, so it opens the day and sets the type on every POS row, but
  // set_rows makes just POS 1 load again.
  set_rows(1, {"UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + P + ",UserControlType=2"});
  // Runs no statement: the call is there to make POS 2 load the row changed above.
  set_rows(2, {});
  ASSERT_EQ(ask_pos(2, TK_POS_USEROPEN, values({"2", "17", "10", "Bob"})).token, TK_SYS_ACK) << log_.text();
  // Opened on POS 2, the operator logs in and out on POS 1.
  EXPECT_EQ(ask_pos(1, TK_POS_USERLOGIN, values({"1", "17"})).token, TK_SYS_ACK) << log_.text();
  EXPECT_EQ(ask_pos(1, TK_POS_USERLOGOUT, values({"1", "17"})).token, TK_SYS_ACK) << log_.text();
  // There is one opening, still under POS 2 where it was made, and the logout on POS 1 closed it.
  EXPECT_EQ(stored("SELECT PosId,OperatorId,CloseTime IS NOT NULL,LastState FROM tillmind.UserCount"),
            std::vector<std::string>{"2|17|1|4"});
  // Both POS rows naming the operator show the logout.
  EXPECT_EQ(stored("SELECT PosId,OpState FROM tillmind.PosState WHERE OperatorId=17 ORDER BY PosId"),
            (std::vector<std::string>{"1|4", "2|4"}));
}

TEST_F(StateMachine, NamesReachEveryListenerIntact) {
  ASSERT_EQ(start_type("QSR"), 0) << log_.text();
  set_rows(1, {"UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + P + " WHERE PosId=1"});
  // Unescaped, the first name would end its attribute and its element and start a new one. The
  // second would show a cut by any buffer shorter than 600 characters.
  const std::string names[] = {"A\"/><x y=\"&", std::string(600, 'n')};
  int oper = 20;
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 20));
    forget_events();
    // A new operator id for each name, 21 and 22, so that the UserCount query below finds exactly
    // one opening.
    ++oper;
    ASSERT_EQ(ask_pos(1, TK_POS_USEROPEN, values({"1", std::to_string(oper), "5", name})).token, TK_SYS_ACK)
        << log_.text();
    ASSERT_TRUE(quenzo_test::eventually([&] { return events().size() >= 4; }));
    for (const SeenEvent& e : events()) {
      // The sync event has no data, and the query of an opening is sent with an empty
      // operatorname, so neither has a name to compare.
      if (e.subject == "POS_SYNC_STATE" || e.subject == "POS_QUERYCHANGESTATE") continue;
      const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), e.data);
      ASSERT_TRUE(doc.ok()) << doc.error << "\n" << e.data;
      if (e.subject == "POS_STATECHANGED") {
        // The parser has undone the escaping here, so the comparison is with the name as it was
        // requested.
        EXPECT_STREQ(kitbag::xml_attr(kitbag::xml_child(doc.root(), "POSState"), "operatorname"), name.c_str());
      } else {
        const apr_xml_elem* op = kitbag::xml_child(doc.root(), "Operator");
        ASSERT_NE(op, nullptr) << e.data;
        EXPECT_STREQ(kitbag::xml_attr(op, "name"), name.c_str());
      }
    }
    EXPECT_EQ(stored("SELECT OperatorName FROM tillmind.UserCount WHERE OperatorId=" + std::to_string(oper)),
              std::vector<std::string>{name});
  }
}

TEST_F(StateMachine, AFailedStatementOrCommitStoresAndAnnouncesNothing) {
  ASSERT_EQ(start_type("QSR"), 0) << log_.text();
  // The first round fails a statement inside the transaction, the second lets the statements
  // through and fails the commit. Both can begin the same day because the first must leave nothing
  // behind.
  for (const std::string failing : {"INSERT INTO tillmind.PosHistory", "COMMIT TRANSACTION"}) {
    SCOPED_TRACE(failing);
    db_->service().script([failing](const quenzo_test::Request& r) -> std::optional<Reply> {
      if (r.token != TK_PERSIST_QUERYEXEC) return std::nullopt;
      // Matches on the start of the statement, and nullopt leaves the other requests without a
      // scripted answer.
      if (statement_of(r.payload).rfind(failing, 0) != 0) return std::nullopt;
      return Reply::nak();
    });
    forget_events();
    EXPECT_EQ(ask_pos(1, TK_POS_BUSINESSBEGIN, values({"1", P})).token, TK_SYS_NAK);
    db_->service().script({});
    EXPECT_EQ(stored_state(1), "0|0|none");
    EXPECT_EQ(model_state(1), "0|0|none");
    EXPECT_EQ(stored("SELECT COUNT(*) FROM tillmind.PosHistory"), std::vector<std::string>{"0"});
    // Only the offer went out.
    std::vector<std::string> subjects;
    for (const SeenEvent& e : events()) subjects.push_back(e.subject);
    // The listeners are asked before the database is written, so the offer has gone out by the
    // time the failure shows. The model change and the announcement come after the commit.
    EXPECT_EQ(subjects, std::vector<std::string>{"POS_QUERYCHANGESTATE"});
    EXPECT_EQ(db_->service().pinned(), 0);
  }
  EXPECT_TRUE(log_.contains("WARN", "Error 3005 updating database")) << log_.text();
  EXPECT_TRUE(log_.contains("WARN", "Error applying database transaction (COMMIT TRANSACTION)")) << log_.text();
}

TEST_F(StateMachine, AChangeTheListenersDoNotAcknowledgeIsStoredButRefused) {
  ASSERT_EQ(start_type("QSR"), 0) << log_.text();
  set_rows(1, {"UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + P + " WHERE PosId=1"});
  // Refuses the announcement alone. The query gets the default answer, so the opening passes the
  // offer and is stored.
  listen([](const SeenEvent& e) -> std::optional<Reply> {
    if (e.subject != "POS_STATECHANGED") return std::nullopt;
    return Reply::nak();
  });
  forget_events();
  EXPECT_EQ(ask_pos(1, TK_POS_USEROPEN, values({"1", "17", "5"})).token, TK_SYS_NAK);
  // The NAK comes after the commit, so neither the row nor the model is taken back: the requester
  // is refused, yet operator 17 is open.
  EXPECT_EQ(stored_state(1), "2|" + P + "|17|1");
  EXPECT_EQ(model_state(1), "2|" + P + "|17|1");
  std::vector<std::string> subjects;
  for (const SeenEvent& e : events()) subjects.push_back(e.subject);
  // An accepted opening has a fourth event, POS_SYNC_STATE; the refusal ends the sequence before
  // it.
  EXPECT_EQ(subjects, (std::vector<std::string>{"POS_QUERYCHANGESTATE", "POS1", "POS_STATECHANGED"}));
  // The rc of 0 beside the NAK token tells a listener's refusal from a failure to send.
  EXPECT_TRUE(log_.contains("WARN", "error sending events for operation=OPERATOROPEN rc=0 token=TK_SYS_NAK"))
      << log_.text();
}

}  // namespace
}  // namespace tillmind_test
