/*
 * The agent tests' data: one database `sales` with a table of items, the
 * procedures the tests call, and the Response texts they expect, written
 * out line by line.
 */
#ifndef PERSISTENCE_AGENT_FIXTURE_H
#define PERSISTENCE_AGENT_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "agent_stand_in.h"

namespace persistence_test {

inline const char* kItemsDdl = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);";

inline const char* kProcedures = R"(<?xml version="1.0" encoding="UTF-8"?>
<Procedures>
  <Procedure name="add_item">INSERT INTO items(id, name) VALUES(:id, :name); SELECT id, name FROM items WHERE id = :id</Procedure>
  <Procedure name="name_of">SELECT :name IS NULL AS missing, :name AS name</Procedure>
  <Procedure name="count_ids">SELECT count(*) AS n FROM PreparedIntegerTable</Procedure>
  <Procedure name="count_names">SELECT count(*) AS n FROM PreparedStringTable</Procedure>
  <Procedure name="dirty" read_uncommitted="1">PRAGMA read_uncommitted</Procedure>
  <Procedure name="clean">PRAGMA read_uncommitted</Procedure>
</Procedures>
)";

// The setup most tests use: `sales` with `items`, the procedures above.
inline AgentSetup sales_setup() {
  AgentSetup setup;
  setup.databases = {{"sales", kItemsDdl, false}};
  setup.procedures = kProcedures;
  return setup;
}

// A Response document from its start tag's values and its content lines.
inline std::string response(int rc, int rows, std::initializer_list<std::string> lines = {}) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response rc=\"" + std::to_string(rc) +
                    "\" nRows=\"" + std::to_string(rows) + "\">";
  for (const std::string& line : lines) out += "\n" + line;
  return out + "\n</Response>";
}

// The error form: the message (already quoted) on its one line.
inline std::string error_response(int rc, const std::string& quoted) { return response(rc, 0, {"  " + quoted}); }

// Base of the tests that talk to one agent, which must end cleanly (status
// 0: no leak, no sanitizer report) when its queue is signalled.
class AgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_ && agent_->ready()) {
      EXPECT_EQ(agent_->stop(), 0) << agent_->log();
    }
  }

  void start(AgentSetup setup = sales_setup()) {
    agent_ = std::make_unique<AgentStandIn>(std::move(setup));
    ASSERT_TRUE(agent_->ready());
  }

  // Requests as the driver sends them (with COMPONENT), on the pinned
  // connection `connid` or on a borrowed one.
  std::string query(const std::string& sql, const std::string& connid = "",
                    const std::string& component = "test.(1:0x1)") {
    RequestDocument doc;
    doc.stmt(sql);
    if (!connid.empty()) doc.connid(connid);
    return agent_->request("TK_PERSIST_QUERYEXEC", doc.component(component));
  }
  std::string script(std::initializer_list<std::string> statements, const std::string& connid = "",
                     const std::string& component = "test.(1:0x1)") {
    RequestDocument doc;
    for (const std::string& s : statements) doc.stmt(s);
    if (!connid.empty()) doc.connid(connid);
    return agent_->request("TK_PERSIST_SCRIPTEXEC", doc.component(component));
  }
  // A new pinned connection's id ("" with a failed test).
  std::string pin(const std::string& component = "test.(1:0x1)") {
    const std::string answer = agent_->request("TK_PERSIST_CONNALLOC", RequestDocument().component(component));
    const std::string id = response_connid(answer);
    EXPECT_EQ(id.size(), 36u) << answer;
    return id;
  }
  std::string release(const std::string& connid) {
    return agent_->request("TK_PERSIST_CONNRELEASE", RequestDocument().connid(connid));
  }

  std::unique_ptr<AgentStandIn> agent_;
};

}  // namespace persistence_test

#endif
