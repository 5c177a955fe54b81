// Requests through the real agent: what each token needs, what it answers
// when that is missing, procedures with their parameters and prepared
// tables, read-uncommitted procedures, and requests the agent cannot read.
#include <regex>
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace persistence_test {
namespace {

// Sends requests to an agent set up with the sales data and compares either the whole answer text
// or its status and rows. The fixture starts one agent per test and expects status 0 from it at
// the end, so an error answer must leave it able to go on and finish. Tests about state that
// belongs to a connection pin one and pass its id with each call, since borrowed connections need
// not be the same one twice. They release the pin before the test ends.
class AgentRequests : public AgentTest {};

// The cases share one agent and one database, run in table order, and leave their rows behind. A
// new case needs ids and table names of its own: 5 and 900 in items and the table three are taken.
TEST_F(AgentRequests, FromOneTable) {
  start();
  struct Case {
    const char* label;
    const char* token;
    std::string document;
    std::string expected;  // the whole answer, or empty when `rows` tells
    std::vector<std::string> rows = {};
    const char* check = nullptr;  // a query whose rows are `rows`, run after the request
  };
  // Rows are written with a bar between columns. name_of selects the NULL test first, so a missing
  // name gives 1|<null> and a bound one 0|second. The script of three STMT answers nRows 1
  // although it inserts two rows, and its check query finds both. In the last case each insert
  // commits by itself, outside a transaction, so the first 900 stays when the second fails with 19
  // and the count is 1.
  const Case cases[] = {
      {"a query without STMT", "TK_PERSIST_QUERYEXEC", RequestDocument().component("c"),
       error_response(22, "Invalid statement (STMT parameter).")},
      {"a query whose STMT is empty", "TK_PERSIST_QUERYEXEC", RequestDocument().stmt(""),
       error_response(22, "Invalid statement (STMT parameter).")},
      {"a script without STMT", "TK_PERSIST_SCRIPTEXEC", RequestDocument(),
       error_response(22, "Invalid statement array parameter (STMT list).")},
      {"three STMT run as one script", "TK_PERSIST_SCRIPTEXEC",
       RequestDocument()
           .stmt("CREATE TABLE three(v)")
           .stmt("INSERT INTO three VALUES('a')")
           .stmt("INSERT INTO three VALUES('b')"),
       response(0, 1), {"2"}, "SELECT count(*) FROM three"},
      {"a procedure's statements: the insert, then the rows of the select", "TK_PERSIST_PROCEXEC",
       RequestDocument().procname("add_item").param("id", "5").param("name", "tea & <cake>"), "", {"5|tea & <cake>"}},
      {"an empty PROCPARAM is bound NULL", "TK_PERSIST_PROCEXEC",
       RequestDocument().procname("name_of").param("name", ""), "", {"1|<null>"}},
      {"an absent parameter is bound NULL", "TK_PERSIST_PROCEXEC", RequestDocument().procname("name_of"), "",
       {"1|<null>"}},
      {"a later PROCPARAM of a name replaces an earlier one", "TK_PERSIST_PROCEXEC",
       RequestDocument().procname("name_of").param("name", "first").param("name", "second"), "", {"0|second"}},
      {"an unknown procedure", "TK_PERSIST_PROCEXEC", RequestDocument().procname("no_such"),
       error_response(22, "Invalid procedure (PROCNAME parameter).")},
      {"a procedure request without PROCNAME", "TK_PERSIST_PROCEXEC", RequestDocument(),
       error_response(22, "Invalid procedure (PROCNAME parameter).")},
      {"a CONNID that is not pinned", "TK_PERSIST_QUERYEXEC",
       RequestDocument().stmt("SELECT 1").connid("00000000-0000-0000-0000-000000000000"),
       error_response(2, "Invalid connection ID (CONNID parameter).")},
      {"a release without CONNID", "TK_PERSIST_CONNRELEASE", RequestDocument(),
       error_response(2, "Invalid connection ID (CONNID parameter).")},
      {"a token name the table does not know", "TK_NO_SUCH_TOKEN", RequestDocument().stmt("SELECT 1"),
       error_response(22, "Invalid request token (TK_NO_SUCH_TOKEN).")},
      {"a token that is not one of the five", "TK_PERSIST_LISTDBS", RequestDocument().stmt("SELECT 1"),
       error_response(22, "Invalid request token (TK_PERSIST_LISTDBS).")},
      {"a value with carriage returns comes back with them", "TK_PERSIST_QUERYEXEC",
       RequestDocument().stmt("SELECT 'a' || char(13) || char(10) || 'b' || char(13)"), "", {"a\r\nb\r"}},
      {"a value XML cannot carry (GS)", "TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT 'a' || char(29)"),
       error_response(22, "Result holds a name or value that XML cannot carry (control or non-UTF-8 bytes).")},
      {"a value XML cannot carry (Latin-1)", "TK_PERSIST_QUERYEXEC",
       RequestDocument().stmt("SELECT CAST(X'43616684E9' AS TEXT)"),
       error_response(22, "Result holds a name or value that XML cannot carry (control or non-UTF-8 bytes).")},
      {"a constraint violation: SQLite's status and text, the statement before it kept", "TK_PERSIST_SCRIPTEXEC",
       RequestDocument().stmt("INSERT INTO items(id) VALUES(900)").stmt("INSERT INTO items(id) VALUES(900)"),
       error_response(19, "UNIQUE constraint failed: items.id"), {"1"}, "SELECT count(*) FROM items WHERE id = 900"},
  };
  for (const Case& c : cases) {
    const std::string answer = agent_->request(c.token, c.document);
    if (!c.expected.empty()) {
      EXPECT_EQ(answer, c.expected) << c.label;
    } else {
      EXPECT_EQ(response_rc(answer), 0) << c.label << ": " << answer;
      EXPECT_EQ(response_rows(answer), c.rows) << c.label;
    }
    // Sent without a CONNID, so it may run on another connection than the request did and sees
    // only what was committed.
    if (c.check) {
      EXPECT_EQ(response_rows(query(c.check)), c.rows) << c.label;
    }
  }
  EXPECT_TRUE(std::regex_search(agent_->log(), std::regex("Request \\[[0-9]+\\] names the token \\[TK_NO_SUCH_TOKEN\\]")))
      << agent_->log();
}

TEST_F(AgentRequests, MalformedDocumentsAnswerTheParsersStatusAndText) {
  start();
  // STMT is still open when the closing Request tag comes, which is the mismatch the parser
  // reports. The text after that phrase is left unchecked.
  const std::string answer = agent_->request("TK_PERSIST_QUERYEXEC", "<Request><STMT>SELECT 1</Request>");
  EXPECT_EQ(response_rc(answer), 20014) << answer;  // APR_EGENERAL, the parser's status
  EXPECT_NE(answer.find("\n  XML parser error code: mismatched tag"), std::string::npos) << answer;
}

TEST_F(AgentRequests, ABufferOfFourTextsIsDroppedWithAnErrorAndTheAgentGoesOn) {
  start();
  // The length is given because a string built from the bare literal would end at the first NUL.
  // 27 bytes hold 99, the token, 1 and 2 with three NULs between them, and leave out the last NUL
  // written. The literal is split because a digit right after \0 would be read as part of the
  // octal escape.
  ASSERT_EQ(agent_->put_raw(std::string("99\0TK_PERSIST_QUERYEXEC\0" "1\0" "2\0", 27)), 0);
  EXPECT_TRUE(agent_->wait_logged("Invalid number of parameters (4)"));
  EXPECT_EQ(response_rows(query("SELECT 'still serving'")), std::vector<std::string>{"still serving"});
  // The error is logged and a later request is answered by now, so a reply to 99 is looked for
  // without waiting.
  EXPECT_FALSE(agent_->answer(99, std::chrono::milliseconds(0)));
  EXPECT_EQ(agent_->unclaimed(), 0u);
}

TEST_F(AgentRequests, APreparedTableServesOneCallOnly) {
  start();
  // On one pinned connection, so that both calls meet the same tables.
  const std::string id = pin();
  const auto call = [&](const std::string& procedure, std::initializer_list<std::pair<std::string, std::string>> params) {
    RequestDocument doc;
    doc.procname(procedure).connid(id);
    for (const auto& [name, value] : params) doc.param(name, value);
    return response_rows(agent_->request("TK_PERSIST_PROCEXEC", doc));
  };
  // Comma, bar and semicolon all separate values, and the blank after the comma does no harm: 3,
  // 5, 7 and 9 make 4.
  EXPECT_EQ(call("count_ids", {{"PreparedIntegerTable", "3, 5|7;9"}}), std::vector<std::string>{"4"});
  EXPECT_EQ(call("count_ids", {}), std::vector<std::string>{"0"}) << "a call without parameters";
  // Fills both tables but reads only the integers. The three strings left unread are what the next
  // call must not find.
  EXPECT_EQ(call("count_ids", {{"PreparedIntegerTable", "1,2"}, {"PreparedStringTable", "a,b,c"}}),
            std::vector<std::string>{"2"});
  EXPECT_EQ(call("count_names", {{"other", "x"}}), std::vector<std::string>{"0"})
      << "a call with parameters but without the table";
  EXPECT_EQ(call("count_names", {{"PreparedStringTable", "json:[{\"a\":1},{\"b\":2}]"}}),
            std::vector<std::string>{"2"});
  EXPECT_EQ(response_rc(release(id)), 0);
}

TEST_F(AgentRequests, ReadUncommittedIsOnForItsProcedureOnly) {
  start();
  const std::string id = pin();
  // Both procedures run on the one pinned connection, because read_uncommitted is a setting of the
  // connection: a flag left on by dirty would show as 1 in clean.
  const auto call = [&](const std::string& procedure) {
    return response_rows(agent_->request("TK_PERSIST_PROCEXEC", RequestDocument().procname(procedure).connid(id)));
  };
  EXPECT_EQ(call("dirty"), std::vector<std::string>{"1"});
  EXPECT_EQ(call("clean"), std::vector<std::string>{"0"});
  EXPECT_EQ(response_rows(query("PRAGMA read_uncommitted", id)), std::vector<std::string>{"0"});
  EXPECT_TRUE(agent_->logged("Read uncommitted flag set for [dirty] ..."));
  EXPECT_EQ(response_rc(release(id)), 0);
}

TEST_F(AgentRequests, AnUnknownProcedureLeavesAPinnedTransactionWorking) {
  start();
  const std::string id = pin();
  ASSERT_EQ(response_rc(script({"BEGIN TRANSACTION", "INSERT INTO items(id, name) VALUES(1, 'one')"}, id)), 0);
  EXPECT_EQ(agent_->request("TK_PERSIST_PROCEXEC", RequestDocument().procname("no_such").connid(id)),
            error_response(22, "Invalid procedure (PROCNAME parameter)."));
  // Works only if the failed call left both the pin and its open transaction alone. The names are
  // then read without the id, so they must have been committed.
  ASSERT_EQ(response_rc(script({"INSERT INTO items(id, name) VALUES(2, 'two')", "COMMIT"}, id)), 0);
  EXPECT_EQ(response_rows(query("SELECT name FROM items ORDER BY id")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(response_rc(release(id)), 0);
  // Checked after the release, which logs this line when it finds a transaction still open; its
  // absence shows that COMMIT closed it.
  EXPECT_FALSE(agent_->logged("RELEASING CONNECTION WITH A TRANSACTION OPENED"));
}

}  // namespace
}  // namespace persistence_test
