// The agent's Response documents byte for byte, through the real program:
// rows, no rows, a script's changed rows, a pin, a release and errors.
#include <regex>
#include <string>

#include "agent_fixture.h"

namespace persistence_test {
namespace {

// Each case sends one request through the running agent and compares the whole answer document
// with an expected text, so spacing, line order and escaping all count. The case table mixes fixed
// expectations with connection ids that exist only at run time, which are filled in just before
// the request and before the comparison. A second test looks at the buffer around the document
// instead. In both, start() has to come before agent_ is used.
class AgentResponse : public AgentTest {};

TEST_F(AgentResponse, EveryFormByteForByte) {
  start();
  // 102400 characters, used both in the statement and in the expected message, so an answer cut
  // anywhere fails the comparison.
  const std::string long_name(100 * 1024, 'n');
  struct Case {
    const char* label;
    const char* token;
    std::string document;  // "{ID}" stands for a connection pinned for the case
    std::string expected;  // "{ID}" stands for that id, or for the one answered
    bool pinned;
  };
  const Case cases[] = {
      {"a row with a quoted value, a NULL and a quoted column name", "TK_PERSIST_QUERYEXEC",
       RequestDocument().stmt("SELECT 'x<y' AS a, NULL AS b, 7 AS \"c&d\""),
       response(0, 1,
                {"  <Header>", "    <ColProp nm=\"a\" tp=\"3\"/>", "    <ColProp nm=\"b\" tp=\"5\"/>",
                 "    <ColProp nm=\"c&amp;d\" tp=\"3\"/>", "  </Header>", "  <R>", "    <C>x&lt;y</C>",
                 "    <C NULL=\"1\"/>", "    <C>7</C>", "  </R>"}),
       false},
      {"the header's types come from the first row", "TK_PERSIST_QUERYEXEC",
       RequestDocument().stmt("SELECT NULL AS v UNION ALL SELECT 'q\"''' "),
       response(0, 2,
                {"  <Header>", "    <ColProp nm=\"v\" tp=\"5\"/>", "  </Header>", "  <R>", "    <C NULL=\"1\"/>",
                 "  </R>", "  <R>", "    <C>q&quot;&apos;</C>", "  </R>"}),
       false},
      {"a query without rows: three lines", "TK_PERSIST_QUERYEXEC",
       RequestDocument().stmt("SELECT name FROM items WHERE 0"), response(0, 0), false},
      {"a script: nRows is the changed-row count", "TK_PERSIST_SCRIPTEXEC",
       RequestDocument().stmt("CREATE TABLE counted(v)").stmt("INSERT INTO counted VALUES(1),(2),(3)"),
       response(0, 3), false},
      {"a pinned connection's id", "TK_PERSIST_CONNALLOC", RequestDocument(), response(0, 0, {"{ID}"}), false},
      {"a released connection", "TK_PERSIST_CONNRELEASE", RequestDocument().connid("{ID}"),
       response(0, 0, {"Database connection was released"}), true},
      {"an SQLite error holding <", "TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT * FROM \"a<b\""),
       error_response(1, "no such table: a&lt;b"), false},
      {"a 100 KB error message is written whole", "TK_PERSIST_QUERYEXEC",
       RequestDocument().stmt("SELECT * FROM " + long_name), error_response(1, "no such table: " + long_name),
       false},
  };
  // Replaces every placeholder, searching from the start again after each replacement, so the id
  // itself must not contain "{ID}". An empty id would simply remove the placeholder.
  const auto substitute = [](std::string text, const std::string& id) {
    for (size_t at; (at = text.find("{ID}")) != std::string::npos;) text.replace(at, 4, id);
    return text;
  };
  for (const Case& c : cases) {
    const std::string pinned = c.pinned ? pin() : "";
    const std::string answer = agent_->request(c.token, substitute(c.document, pinned));
    std::string id = pinned;
    // Only the case that allocates a connection gets here: its expected text has a placeholder but
    // nothing was pinned beforehand. The id is then taken from the answer itself, so the
    // comparison below cannot judge it and its form is checked separately.
    if (c.expected.find("{ID}") != std::string::npos && id.empty()) {
      id = response_connid(answer);
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
          << c.label << ": " << answer;
    }
    EXPECT_EQ(answer, substitute(c.expected, id)) << c.label;
  }
}

TEST_F(AgentResponse, AnswerBuffersCarryTheRequestsTextsBack) {
  start();
  const uint64_t id = agent_->put("TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT 1"));
  std::optional<AgentAnswer> answer = agent_->answer(id);
  ASSERT_TRUE(answer);
  // The five are id, token, seconds, milliseconds and document; no requester's host was put, and
  // the NUL that ends the document adds no sixth text.
  EXPECT_EQ(answer->texts, 5);
  EXPECT_EQ(answer->id, std::to_string(id));
  EXPECT_EQ(answer->token, "TK_PERSIST_QUERYEXEC");
  EXPECT_FALSE(answer->seconds.empty());
  EXPECT_FALSE(answer->milliseconds.empty());
}

}  // namespace
}  // namespace persistence_test
