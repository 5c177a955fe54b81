// The component in this process: its start-up over the test persistence
// service and over embedded databases, the message loop (services by name
// in any case, everything else refused), the product service, the store
// switch of an embedded instance, and the shared database record of a
// POS-bound process (replaced after a failed commit while the job that
// failed still uses it; released by a switch only once no job runs).
#include <apr_xml.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sqlcall.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

// The start of a successful menu reply. Tests compare it as text because the XML declaration comes
// after the opening wrapper tag, where an XML parser does not accept one.
const std::string kMenuHead =
    "<TabulonRSP rc=\"0\" msg=\"Request processed successfully\"><?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Menu>";

class TabulonComponent : public TabulonTest {
 protected:
  // Runs against the test persistence service, which is started before the component. ASSERT_TRUE
  // returns from this helper only, so a failed start is recorded but does not by itself end the
  // calling test.
  void start_pos1(std::vector<Key> keys = {}) {
    start_persistence();
    configure({sale_controller(std::move(keys), "1", "1")});
    ASSERT_TRUE(start_component()) << why_not_started();
  }
  // Does not start the persistence service; a test that needs it starts it first. Without a posid
  // the instance begins with POS id 0 and can receive one through a store switch.
  void start_embedded(std::vector<Key> keys, std::optional<std::string> posid, const std::string& folder) {
    std::vector<Group> groups = embedded_databases(folder);
    keys.push_back({"EmbeddedDB", {"true"}});
    groups.insert(groups.begin(), sale_controller(std::move(keys), std::move(posid)));
    configure(groups);
    ASSERT_TRUE(start_component()) << why_not_started();
  }
};

// Order 11 is the current order of POS 1 and order 12 belongs to no POS, so the start-up clean-up
// has to delete the line of 12 and keep the line of 11.
TEST_F(TabulonComponent, StartsWithItsServicesAndCleansStrayLinesOfItsInstance) {
  ASSERT_EQ(start_larder(), 0);
  SqlDBConn* instance0 = conns()[0];
  ASSERT_EQ(script(instance0,
                   "INSERT INTO orderdb.Orders (OrderId, StateId, BusinessPeriod) VALUES (11, 2, 20240510), "
                   "(12, 2, 20240510);"
                   "INSERT INTO orderdb.OrderItem (OrderId, LineNumber, ItemId, Level, PartCode, OrderedQty) VALUES "
                   "(11, 1, '1001', '0', 1001, 1);"
                   "INSERT INTO orderdb.POS (POSId, CurrentOrder) VALUES (1, 11);"
                   "INSERT INTO orderdb.CurrentOrderItem (OrderId, LineNumber, ItemId, Level, PartCode, OrderedQty) "
                   "VALUES (12, 1, '1101', '0', 1101, 2);"),
            0);
  // The seeding connections are closed before the component starts, and the list pointer is
  // cleared because the handles behind it are gone. The second start_larder call below opens new
  // ones to read the result.
  for (SqlDBConn* c : conns()) sqlDBConnClose(c);
  conn_list_ = nullptr;
  start_pos1({{"DefaultSaleType", {"TAKE_OUT"}}});
  // The names end in 1 here, while the embedded instance 2 without a POS id, further down,
  // registers ORDERMGR_2 and PRODUCTMGR_2.
  EXPECT_EQ(services_, "ORDERMGR1:SALECTRL|PRODUCTMGR1:SALECTRL");
  EXPECT_EQ(depends_, "Persistence");
  EXPECT_EQ(context_.instances_addressable, 1);
  EXPECT_EQ(context_.default_sale_type, 1);
  EXPECT_TRUE(log_.contains("INFO", "Component TABULON initialized successfully"));
  std::vector<std::string> subjects;
  // The first text of a subscribe request is its subject. The comparison below also fixes the
  // order in which the two subscriptions are made.
  for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_SUBSCRIBE)) subjects.push_back(r.texts().at(0));
  EXPECT_EQ(subjects, (std::vector<std::string>{"POST_MAJORMINOR", "POS_STATECHANGED"}));
  // The subquery yields only 11 for the seeded rows, so NOT IN selects the line of order 12.
  const auto statements = script_statements();
  EXPECT_NE(std::find(statements.begin(), statements.end(),
                      "DELETE FROM orderdb.CurrentOrderItem WHERE OrderId NOT IN (SELECT CurrentOrder FROM POS)"),
            statements.end());
  // The component and then the persistence service are shut down before the databases are opened
  // directly again, so the query sees what start-up left behind.
  stop_component();
  persistence_.reset();
  for (SqlDBConn* c : conns()) sqlDBConnClose(c);
  conn_list_ = nullptr;
  ASSERT_EQ(start_larder(), 0);
  EXPECT_EQ(column(conns()[0], "SELECT OrderId FROM orderdb.CurrentOrderItem"), std::vector<std::string>{"11"});
  EXPECT_FALSE(log_.contains("ERROR", "")) << log_.text();
}

TEST_F(TabulonComponent, TheDefaultSaleTypeIsConvertedThroughTheSaleTypeTable) {
  struct Case {
    const char* description;
    int id;
  };
  // The lookup is case-sensitive: DELIVERY gives 2, but delivery gives -1 just like an unknown
  // name. A failed conversion does not stop the component, since start_embedded requires a
  // successful start in all three cases.
  for (const Case& c : {Case{"DELIVERY", 2}, Case{"delivery", -1}, Case{"NO_SUCH_TYPE", -1}}) {
    start_embedded({{"DefaultSaleType", {c.description}}}, "9", "{WARDENDATADIR}/pos9");
    EXPECT_EQ(context_.default_sale_type, c.id) << c.description;
    // EAT_IN still converts to 0 when the configured default gave -1, which shows that the table
    // was loaded and only the name was not found.
    EXPECT_EQ(salectrl_saletype_fromstr(&context_, "EAT_IN"), 0);
    stop_component();
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/pos9/orderdb.db"));
}

TEST_F(TabulonComponent, ServicesAreFoundByNameInAnyCaseAndOtherMessagesRefused) {
  start_pos1();
  const Answer lower = ask("productmgr1", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>");
  EXPECT_EQ(lower.token, TK_SYS_ACK);
  EXPECT_EQ(lower.data.substr(0, kMenuHead.size()), kMenuHead);
  // The token and data are valid for the product service, so only the name can cause the refusal.
  // ORDERMGR without its number shows that the whole name must match, not just its beginning.
  for (const char* service : {"PRODUCTMGR2", "ORDERMGR", "Persistence"}) {
    const Answer other = ask(service, TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>");
    EXPECT_EQ(other.token, TK_SYS_NAK) << service;
    // An unknown service is refused without a body. This differs from an unknown token sent to a
    // known service, which gets a TabulonRSP with rc 1.
    EXPECT_TRUE(other.data.empty()) << service;
  }
  const Answer unnamed = ask_port(TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>", FM_XML);
  EXPECT_EQ(unnamed.token, TK_SYS_NAK);
  EXPECT_TRUE(unnamed.data.empty());
  // An event reaches the event job, which refuses what it does not take.
  const Answer event = ask_port(TK_EVT_EVENT, quenzo_test::event_values("<Event/>", "OTHER", true, 5), FM_PARAM);
  EXPECT_EQ(event.token, TK_SYS_NAK);
  // The log line is polled for because it may be written later than the refusal is received.
  EXPECT_TRUE(quenzo_test::eventually([&] { return log_.contains("This event is not relevant for this instance (1)"); }));
}

// The request document of the latest procedure call.
std::string last_procedure(const persistence_test::FakePersistence& p) {
  const auto requests = p.requests(TK_PERSIST_PROCEXEC);
  return requests.empty() ? std::string() : requests.back().payload;
}

TEST_F(TabulonComponent, TheProductService) {
  start_pos1();
  struct Case {
    const char* label;
    int32_t token;
    int32_t format;
    std::string data;
    int32_t reply;
    std::string expected;   // the whole reply, or its start with `prefix`
    // Set where the reply ends in text from the XML parser, which the test does not pin down.
    bool prefix;
  };
  // XML requests are answered with a TabulonRSP element and one closing NUL, parameter requests
  // with fields that each end in NUL. Texts with inner NULs need an explicit length: "4", NUL, 28
  // characters and NUL make 31. In "1\0001102" the octal escape takes three digits, leaving "1",
  // NUL and "1102", which is 6 bytes.
  const std::vector<Case> cases = {
      {"unknown token", TK_SLCTRL_OMGR_DOSALE, FM_XML, "<R posId=\"1\"/>", TK_SYS_NAK,
       std::string("<TabulonRSP rc=\"1\" msg=\"Unknown request\"/>") + '\0', false},
      {"custom parameters with only the POS id", TK_SLCTRL_PMGR_CUSTOMPARAM, FM_PARAM, "1", TK_SYS_NAK,
       std::string("4\0Invalid number of parameters\0", 31), false},
      {"a root without attributes", TK_SLCTRL_PMGR_MAINMENU, FM_XML, "<Menu/>", TK_SYS_NAK,
       std::string("<TabulonRSP rc=\"4\" msg=\"Invalid number of parameters\"/>") + '\0', false},
      {"another format", TK_SLCTRL_PMGR_MAINMENU, FM_STRING, "1", TK_SYS_NAK, "", false},
      {"malformed XML", TK_SLCTRL_PMGR_MAINMENU, FM_XML, "<Menu posId=\"1\"", TK_SYS_NAK,
       "<TabulonRSP rc=\"20\" msg=\"Failed to parse input XML file (20014): XML parser error code: ", true},
      {"sizes", TK_SLCTRL_PMGR_PRODUCTDIM, FM_PARAM, std::string("1\0001102", 6), TK_SYS_ACK,
       std::string("0") + '\0' + "Request processed successfully" + '\0' +
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Products>\n"
           "\t<Product productCode=\"1102\" dimChar=\"S\" dimDescr=\"Small\"/>\n"
           "\t<Product productCode=\"1102\" dimChar=\"M\" dimDescr=\"Medium\"/>\n"
           "\t<Product productCode=\"1102\" dimChar=\"L\" dimDescr=\"Large\"/>\n</Products>\n" + '\0',
       false},
  };
  for (const Case& c : cases) {
    const Answer a = ask("PRODUCTMGR1", c.token, c.data, c.format);
    EXPECT_EQ(a.token, c.reply) << c.label;
    if (c.prefix)
      EXPECT_EQ(a.data.substr(0, c.expected.size()), c.expected) << c.label;
    else
      EXPECT_EQ(a.data, c.expected) << c.label;
  }

  // The menu without a menu id calls the procedure without arguments.
  const Answer menu = ask("PRODUCTMGR1", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>");
  EXPECT_EQ(menu.data.substr(0, kMenuHead.size()), kMenuHead);
  EXPECT_NE(menu.data.find("<Item productName="), std::string::npos);
  EXPECT_NE(last_procedure(*persistence_).find("<PROCNAME>mainMenu</PROCNAME>"), std::string::npos);
  // An empty string would also pass this check; the PROCNAME check before it proves that a call
  // was recorded.
  EXPECT_EQ(last_procedure(*persistence_).find("PROCPARAM"), std::string::npos) << last_procedure(*persistence_);
  // The request attribute menuBaseId reaches the procedure as its menuid parameter.
  ask("PRODUCTMGR1", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\" menuBaseId=\"2\"/>");
  EXPECT_NE(last_procedure(*persistence_).find("name=\"menuid\">2<"), std::string::npos)
      << last_procedure(*persistence_);

  // Consecutive rows of one product are one Product element.
  const Answer custom = ask("PRODUCTMGR1", TK_SLCTRL_PMGR_CUSTOMPARAM, "<P posId=\"1\" productCodes=\"1001,1101\"/>");
  EXPECT_EQ(custom.token, TK_SYS_ACK);
  // Cuts off the wrapper's opening part, so the comparison covers the product list, the closing
  // wrapper tag and the final NUL. Product 1001 has two parameter rows and yields one element with
  // two children.
  const std::string body = custom.data.substr(custom.data.find("<Products>"));
  EXPECT_EQ(body,
            "<Products>\n"
            "\t<Product productCode=\"1001\" productName=\"House Burger\" productTags=\"[&quot;burger&quot;,"
            "&quot;beef&quot;]\">\n"
            "\t\t<CustomParameter id=\"calories\" value=\"640\"/>\n"
            "\t\t<CustomParameter id=\"kitchen\" value=\"grill\"/>\n\t</Product>\n"
            "\t<Product productCode=\"1101\" productName=\"Small Fries\" productTags=\"[&quot;side&quot;]\">\n"
            "\t\t<CustomParameter id=\"kitchen\" value=\"fryer\"/>\n\t</Product>\n</Products>\n</TabulonRSP>" +
                std::string(1, '\0'));
  const Answer tags = ask("PRODUCTMGR1", TK_SLCTRL_PMGR_PRODUCTSBYTAGS, std::string("1\0side", 6), FM_PARAM);
  EXPECT_NE(tags.data.find("productCode=\"1101\""), std::string::npos);
  EXPECT_NE(last_procedure(*persistence_).find("name=\"PreparedStringTable\">side<"), std::string::npos);

  // A database failure whose text holds quotation marks and markup.
  persistence_->fail_next(TK_PERSIST_PROCEXEC, 1, "near \"menu\": syntax error <here>");
  const Answer failed = ask("PRODUCTMGR1", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>");
  EXPECT_EQ(failed.token, TK_SYS_NAK);
  apr_xml_parser* parser = apr_xml_parser_create(pool_);
  apr_xml_doc* doc = nullptr;
  // The closing NUL is left out of the length because it is not part of the XML. Parsing succeeds
  // only if the quotation marks and angle brackets were escaped; a raw quotation mark would end
  // the msg attribute early.
  ASSERT_EQ(apr_xml_parser_feed(parser, failed.data.c_str(), failed.data.size() - 1), APR_SUCCESS) << failed.data;
  ASSERT_EQ(apr_xml_parser_done(parser, &doc), APR_SUCCESS) << failed.data;
  std::string msg;
  for (const apr_xml_attr* a = doc->root->attr; a; a = a->next)
    if (std::string(a->name) == "msg") msg = a->value;
  EXPECT_EQ(msg.rfind("Database operation failure (1): ", 0), 0u) << msg;
  EXPECT_NE(msg.find("near \"menu\": syntax error <here>"), std::string::npos) << msg;
}

// ---- store switch ----

std::atomic<int> g_job_started{0};
std::atomic<int64_t> g_job_ended{0};

// A job that holds its record for 5 s, using it before and after.
int holding_job(TabulonJob* job) {
  apr_dbd_results_t* rows = nullptr;
  g_job_started = 1;
  tabulon::run_select(job->pool, job->session, "SELECT COUNT(*) FROM orderdb.Orders", &rows);
  std::this_thread::sleep_for(5s);
  tabulon::run_select(job->pool, job->session, "SELECT COUNT(*) FROM orderdb.Orders", &rows);
  // Taken after the last use of the record and before the reply, so the test can compare it with
  // the moment the switch was answered.
  g_job_ended = tabulon::now_ms();
  tabulon_reply_empty(job->context, job->message, TK_SYS_ACK);
  apr_pool_destroy(job->pool);
  return 0;
}

TEST_F(TabulonComponent, TheStoreSwitchIsRefusedUnlessAnEmbeddedInstanceGetsAnId) {
  start_persistence();
  struct Case {
    const char* label;
    bool embedded;
    const char* instance;
    std::string data;
  };
  // Each case lacks exactly one of the conditions for a switch: embedded mode, an instance number,
  // or data that is a number.
  const std::vector<Case> cases = {
      {"without embedded mode", false, "2", "5"},
      {"without instance number", true, nullptr, "5"},
      {"without data", true, "2", ""},
      {"with data that is not a number", true, "2", "abc"},
  };
  for (const Case& c : cases) {
    // The environment belongs to the process and outlives a case, so the variable is set or
    // removed explicitly each time before the component starts.
    if (c.instance)
      setenv("INSTNUMBER", c.instance, 1);
    else
      unsetenv("INSTNUMBER");
    std::vector<Key> keys;
    if (c.embedded) keys.push_back({"EmbeddedDB", {"true"}});
    std::vector<Group> groups = embedded_databases("{WARDENDATADIR}/store{SALECTRL_EMBEDDED_ID}");
    groups.insert(groups.begin(), sale_controller(keys));
    configure(groups);
    ASSERT_TRUE(start_component()) << c.label << why_not_started();
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows. The configuration path then leads to a missing file until the refusal has been
    // checked, and is restored for the next case.
    const std::string file = getenv("LOADERCFG");
    setenv("LOADERCFG", (dir_ + "/missing.cfg").c_str(), 1);
    const Answer a = ask_port(TK_SLCTRL_RESET, c.data, FM_STRING);
    EXPECT_EQ(a.token, TK_SYS_NAK) << c.label;
    EXPECT_TRUE(a.data.empty()) << c.label;
    EXPECT_FALSE(log_.contains("loading config file")) << c.label;
    // No POS id was configured, so 0 shows that the refused request left the id untouched.
    EXPECT_EQ(context_.posid, 0u) << c.label;
    setenv("LOADERCFG", file.c_str(), 1);
    stop_component();
  }
}

TEST_F(TabulonComponent, TheStoreSwitchLoadsTheStoresDatabasesOnceNoJobUsesTheOldOnes) {
  start_persistence();
  setenv("INSTNUMBER", "2", 1);
  // The persistence service runs as well, so that its request count can later show that the menu
  // request never reached it.
  start_embedded({}, std::nullopt, "{WARDENDATADIR}/store{SALECTRL_EMBEDDED_ID}");
  EXPECT_EQ(services_, "ORDERMGR_2:SALECTRL|PRODUCTMGR_2:SALECTRL");
  const Answer first = ask_port(TK_SLCTRL_RESET, "5", FM_STRING);
  ASSERT_EQ(first.token, TK_SYS_ACK) << log_.text();
  // The folder setting contains this variable, so the value 5 leads to the databases in store5.
  EXPECT_STREQ(getenv("SALECTRL_EMBEDDED_ID"), "5");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/store5/product.db"));
  const size_t before = persistence_->count();
  const Answer menu = ask("PRODUCTMGR_2", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"5\"/>");
  EXPECT_EQ(menu.data.substr(0, kMenuHead.size()), kMenuHead);
  EXPECT_EQ(persistence_->count(), before);  // answered from the store's own files

  // A job holds the shared record of store 5 while the switch to 6 comes.
  context_.order_job = holding_job;
  Answer held;
  // The request blocks until the job answers, so it needs its own thread while this one sends the
  // switch.
  std::thread order([&] { held = ask("ORDERMGR_2", TK_SLCTRL_OMGR_ORDERPICT, "<O posId=\"5\"/>"); });
  // Without this wait the switch could arrive before the job holds the record, and nothing would
  // have to be waited for.
  ASSERT_TRUE(quenzo_test::eventually([] { return g_job_started == 1; }));
  const Answer second = ask_port(TK_SLCTRL_RESET, "6", FM_STRING);
  // Read before the join. After it, the time would be later than the job's end in any case, and
  // the check would prove nothing.
  const int64_t answered = tabulon::now_ms();
  order.join();
  EXPECT_EQ(held.token, TK_SYS_ACK);
  EXPECT_EQ(second.token, TK_SYS_ACK);
  EXPECT_GE(answered, g_job_ended.load());
  EXPECT_EQ(context_.posid, 6u);
  EXPECT_STREQ(getenv("SALECTRL_EMBEDDED_ID"), "6");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/store6/orderdb.db"));
}

// ---- the shared record after a failed commit ----

std::atomic<TabulonDbSession*> g_failed{nullptr};
std::atomic<TabulonDbSession*> g_next{nullptr};
std::atomic<int> g_failed_done{0};

// Marks its record's commit failed, answers, and keeps using the record.
int failing_then_recording_job(TabulonJob* job) {
  apr_dbd_results_t* rows = nullptr;
  // One function serves both requests and tells them apart by token: DOSALE plays the failing job,
  // anything else the job that follows.
  if (job->message->token == TK_SLCTRL_OMGR_DOSALE) {
    g_failed = job->session;
    // The counter is set by hand in place of a real failed commit.
    job->session->failed_commits = 1;
    // Answering before the sleep lets the test send its second request while this job still holds
    // the record. The message is then cleared, as it has been answered.
    tabulon_reply_empty(job->context, job->message, TK_SYS_ACK);
    job->message = nullptr;
    std::this_thread::sleep_for(1s);
    // Uses the old record a second after it was marked, so it must not have been released in the
    // meantime.
    tabulon::run_select(job->pool, job->session, "SELECT COUNT(*) FROM orderdb.Orders", &rows);
    g_failed_done = 1;
  } else {
    g_next = job->session;
    tabulon::run_select(job->pool, job->session, "SELECT COUNT(*) FROM orderdb.Orders", &rows);
    tabulon_reply_empty(job->context, job->message, TK_SYS_ACK);
  }
  apr_pool_destroy(job->pool);
  return 0;
}

TEST_F(TabulonComponent, AFailedCommitGivesTheNextJobANewRecordWhileTheOldOneIsStillInUse) {
  start_pos1();
  context_.order_job = failing_then_recording_job;
  EXPECT_EQ(ask("ORDERMGR1", TK_SLCTRL_OMGR_DOSALE, "<S posId=\"1\"/>").token, TK_SYS_ACK);
  EXPECT_EQ(ask("ORDERMGR1", TK_SLCTRL_OMGR_ORDERPICT, "<S posId=\"1\"/>").token, TK_SYS_ACK);
  // By the time the second answer arrives, the first job has finished its late query.
  EXPECT_EQ(g_failed_done, 1);
  ASSERT_NE(g_next.load(), nullptr);
  // The records are compared by address only; the old one is not dereferenced here, as its job is
  // over.
  EXPECT_NE(g_next.load(), g_failed.load());
  EXPECT_EQ(g_next.load(), context_.shared_session);
  // The replacement starts with a clean count, so it is not itself marked as failed.
  EXPECT_EQ(context_.shared_session->failed_commits, 0);
}

}  // namespace
}  // namespace tabulon_test
