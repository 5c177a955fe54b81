// Routing on a real node with the sample deployment: the instance a request
// names is the file its statements see, the automatic choice, the
// refusals, and the answer's log line.
#include "larder_node.h"
#include "support/eventually.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;

class LarderRouting : public LarderNodeTest {};

TEST_F(LarderRouting, InstancesReachTheirFilesAndBadRequestsAreRefused) {
  start_sample();
  EXPECT_EQ(database_file("orderdb", "0"), datadir() + "/orderdb.db0");
  EXPECT_EQ(database_file("orderdb", "1"), datadir() + "/orderdb.db1");
  // Empty: the automatic choice, on one of the two.
  const std::string automatic = database_file("orderdb", "");
  EXPECT_TRUE(automatic == datadir() + "/orderdb.db0" || automatic == datadir() + "/orderdb.db1") << automatic;

  struct Refused {
    const char* label;
    int32_t format;
    std::string document;
  };
  const std::string select = RequestDocument().stmt("SELECT 1");
  const Refused cases[] = {
      {"negative instance", FM_XML, RequestDocument().stmt("SELECT 1").element("INSTANCE", "-1")},
      {"instance equal to the count", FM_XML, RequestDocument().stmt("SELECT 1").element("INSTANCE", "2")},
      {"instance not a number", FM_XML, RequestDocument().stmt("SELECT 1").element("INSTANCE", "x")},
      {"instance not a decimal", FM_XML, RequestDocument().stmt("SELECT 1").element("INSTANCE", "0x1")},
      {"FM_STRING", FM_STRING, select},
      {"malformed XML", FM_XML, "<Request><STMT>SELECT 1</STMT>"},
      {"no document", FM_XML, ""},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer answer = ask_service("Persistence", TK_PERSIST_QUERYEXEC, c.document, c.format);
    EXPECT_EQ(answer.token, TK_SYS_NAK);
    EXPECT_TRUE(answer.data.empty());
  }
  EXPECT_TRUE(node_.log_has("[NewPersistence] Agent of instance [0] Error: 22"));

  // Answers are logged with their token, and a procedure's with its name.
  const Answer procedure = sql(TK_PERSIST_PROCEXEC, RequestDocument()
                                                        .procname("getOrderDiscounts")
                                                        .element("INSTANCE", "1")
                                                        .component("tester.(7:0x7)"));
  EXPECT_EQ(procedure.token, TK_PERSIST_PROCEXEC);
  EXPECT_TRUE(node_.log_has("[NewPersistence] Token [TK_PERSIST_PROCEXEC:getOrderDiscounts] from component "
                            "[tester.(7:0x7)] elapsed time ["));
  EXPECT_TRUE(node_.log_has("[NewPersistence] Token [TK_PERSIST_QUERYEXEC] from component [tester.(1:0x1)] elapsed"));

  // Tokens the component does not serve, answered without data.
  for (int32_t token : {TK_PERSIST_EXPORTDB, TK_PERSIST_INITTHRDTERM, TK_WARDEN_COMPLIST}) {
    const Answer answer = ask_service("Persistence", token, "", FM_PARAM);
    EXPECT_EQ(answer.token, TK_SYS_NAK) << MB_GetTokenName(token);
  }
  // A pinned transaction stays on its instance.
  const Answer pin = sql(TK_PERSIST_CONNALLOC, RequestDocument().element("INSTANCE", "1"));
  const std::string id = response_connid(pin.data);
  ASSERT_EQ(id.size(), 36u) << pin.data;
  const Answer onit = sql(TK_PERSIST_QUERYEXEC, RequestDocument()
                                                    .stmt("SELECT file FROM pragma_database_list WHERE name='orderdb'")
                                                    .connid(id)
                                                    .element("INSTANCE", "1"));
  EXPECT_EQ(response_rows(onit.data), std::vector<std::string>{datadir() + "/orderdb.db1"});
  const Answer released = sql(TK_PERSIST_CONNRELEASE, RequestDocument().connid(id).element("INSTANCE", "1"));
  EXPECT_EQ(response_rc(released.data), 0) << released.data;
  stop();
}

}  // namespace
}  // namespace persistence_test
