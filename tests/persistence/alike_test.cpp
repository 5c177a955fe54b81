// The test persistence service (fake_persistence.h) answers the requests
// the drivers send as the real agent does, byte for byte, so that tests
// written against it hold against the real service.
#include <apr_pools.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "almanac/almanac.h"
#include "cupboard/cupboard.h"
#include "fake_persistence.h"
#include "support/bus_request.h"

namespace persistence_test {
namespace {

// Runs one list of requests against two services, the real agent and the in-process fake, and
// demands equal answers at each step. Each works on its own database files made from the same
// setup, so both start alike and change alike without seeing each other's writes. Connection ids
// are the one permitted difference: each side is sent its own id, and both are masked before the
// comparison. The steps depend on the state left by earlier ones, so their order matters.
TEST(PersistenceAlike, TheTestServiceAnswersAsTheAgentDoes) {
  AgentStandIn agent(sales_setup());
  ASSERT_TRUE(agent.ready());
  AgentSetup data_only = sales_setup();
  // Makes the constructor stop once the configuration and databases exist; no queues, readers or
  // agent are created for this one.
  data_only.run_agent = false;
  AgentStandIn files(data_only);  // the test service's own database files

  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  int status = -1;
  almanac_config* config = almanac_Read(files.config_file().c_str(), &status);
  ASSERT_NE(config, nullptr);
  persistence_test::Setup setup;
  setup.maindb = files.path("stowagedb");
  // The lists are loaded with the pool, which is therefore destroyed only at the very end, while
  // the configuration can be released as soon as both are read.
  loadConfiguredDatabaseList(pool, &setup.databases, config, 1, 0);
  getPersistenceProcedures(pool, config, &setup.procedures);
  almanac_Release(config);
  {
    // The inner block ends the fake's life before the pool behind its setup is destroyed.
    FakePersistence fake(setup);
    const auto via_fake = [&](const std::string& token, const std::string& document) {
      const quenzo_test::Answer answer = quenzo_test::ask("127.0.0.1", fake.port(), MB_GetTokenByName(token.c_str()),
                                                          document, FM_XML, 30'000'000, "Persistence");
      // A missing answer does not stop the run; the remaining steps are still compared.
      EXPECT_TRUE(answer.arrived) << token;
      return answer.data;
    };

    std::string agent_id, fake_id;
    const auto with_id = [](std::string text, const std::string& id) {
      for (size_t at; (at = text.find("{ID}")) != std::string::npos;) text.replace(at, 4, id);
      return text;
    };
    const auto without_id = [](std::string text, const std::string& id) {
      // The check for an empty id is needed: an empty string is found at position 0 every time, so
      // before the first allocation the loop would never end.
      for (size_t at; !id.empty() && (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), "{ID}");
      return text;
    };
    struct Step {
      const char* token;
      std::string document;  // "{ID}": the connection pinned by the last TK_PERSIST_CONNALLOC
    };
    // The early steps need no connection and cover odd values, errors and missing elements. After
    // the allocation, a transaction is opened on the pinned connection and a row is inserted
    // without a commit; later steps use that connection until it is released. The last two then
    // check that both services treat the old id alike and agree on how many items remain.
    const Step steps[] = {
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT 'x<y' AS a, NULL AS b, 7 AS \"c&d\"")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT name FROM items WHERE 0")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT 'a' || char(0) || 'b' AS cut")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT * FROM \"a<b\"")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT 'a' || char(13) || char(9) || 'b' AS \"x\ty\"")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT 1 AS a, CAST(X'84' AS TEXT) AS b")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument()},
        {"TK_PERSIST_SCRIPTEXEC", RequestDocument()},
        {"TK_PERSIST_SCRIPTEXEC", RequestDocument().stmt("CREATE TABLE t(v)").stmt("INSERT INTO t VALUES(1),(2)")},
        {"TK_PERSIST_PROCEXEC", RequestDocument().procname("add_item").param("id", "1").param("name", "tea & cake")},
        {"TK_PERSIST_PROCEXEC", RequestDocument().procname("name_of").param("name", "")},
        {"TK_PERSIST_PROCEXEC", RequestDocument().procname("no_such")},
        {"TK_PERSIST_CONNALLOC", RequestDocument().component("test.(1:0x1)")},
        {"TK_PERSIST_SCRIPTEXEC",
         RequestDocument().stmt("BEGIN TRANSACTION").stmt("INSERT INTO items(id) VALUES(2)").connid("{ID}")},
        {"TK_PERSIST_PROCEXEC", RequestDocument().procname("no_such").connid("{ID}")},
        {"TK_PERSIST_PROCEXEC", RequestDocument().procname("dirty").connid("{ID}")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("PRAGMA read_uncommitted").connid("{ID}")},
        {"TK_PERSIST_PROCEXEC",
         RequestDocument().procname("count_ids").param("PreparedIntegerTable", "1,2,3").connid("{ID}")},
        {"TK_PERSIST_PROCEXEC", RequestDocument().procname("count_ids").connid("{ID}")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT count(*) FROM items").connid("{ID}")},
        {"TK_PERSIST_CONNRELEASE", RequestDocument().connid("{ID}")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT 1").connid("{ID}")},
        {"TK_PERSIST_QUERYEXEC", RequestDocument().stmt("SELECT count(*) FROM items")},
    };
    for (const Step& step : steps) {
      const std::string from_agent = agent.request(step.token, with_id(step.document, agent_id));
      const std::string from_fake = via_fake(step.token, with_id(step.document, fake_id));
      // The ids are taken before the comparison, so the new id in this very answer is masked as
      // well. They are kept after the release, which lets a later step send the old id and masks
      // it if an answer quotes it.
      if (std::string(step.token) == "TK_PERSIST_CONNALLOC") {
        agent_id = response_connid(from_agent);
        fake_id = response_connid(from_fake);
      }
      EXPECT_EQ(without_id(from_fake, fake_id), without_id(from_agent, agent_id)) << step.token << "\n" << step.document;
    }
  }
  // Exit code 0 shows that the agent came through all the steps and ended by itself when
  // signalled.
  EXPECT_EQ(agent.stop(), 0);
  apr_pool_destroy(pool);
}

}  // namespace
}  // namespace persistence_test
