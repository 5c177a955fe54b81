// The "stowage" plug-in through the public apr_dbd_* calls against the test
// persistence service (which runs the requests for real on cupboard) and the
// fake hypervisor, all on 127.0.0.1: the Request documents, the Response
// cases, transactions, the exchange rules and the lost-connection case.
// tests/persistence/larder_stowage_test.cpp runs the same data (shop_fixture.h)
// through the real persistence component on a node.
#include <apr_strings.h>
#include <apr_xml.h>
#include <sqlite3.h>
#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "cupboard/cupboard.h"
#include "drivers_fixture.h"
#include "kitbag/cxx/alloc_failures.h"
#include "kitbag/sys_log.h"
#include "persistence/fake_persistence.h"
#include "persistence/shop_fixture.h"
#include "support/fake_hypervisor.h"
#include "support/log_capture.h"
#include "support/tracked.h"
#include "switchyard/switchyard.h"

namespace {

using persistence_test::Reply;

// Fixture that runs the plug-in against a fake service and a fake hypervisor living in the same
// process. SetUp prepares the data in setup_, start() brings up the servers, the bus and the
// driver, and the tests then work on handle_. The helpers below it send one statement or read back
// what the service received. A test that needs other settings changes setup_ before start(), and
// one that needs a fault during the open calls start(false) and opens by itself.
class Stowage : public DriverTest {
 protected:
  // Fills a fresh database file with the shop data and describes it in setup_, from which start()
  // builds the service. The driver is not loaded yet, so tests can still change setup_ after this.
  void SetUp() override {
    DriverTest::SetUp();
    sqlDBConnInitialize(pool_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("shop.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, (std::string(persistence_test::kShopDdl) + persistence_test::kShopRows).c_str(), nullptr, nullptr,
                 nullptr);
    // Closed here so that the service later works on the file without this connection beside it.
    sqlite3_close(db);
    auto* def = static_cast<DBDef*>(apr_pcalloc(pool_, sizeof(DBDef)));
    // Statements reach the table under this name, as shop.item, while stored_value opens the file
    // itself and says just item.
    def->dbname = "shop";
    def->dbfile = apr_pstrdup(pool_, path("shop.db").c_str());
    ll_insert(&setup_.databases, nullptr, def);
    std::string procs = write("procs.xml", persistence_test::kShopProcedures);
    const char* files[] = {procs.c_str()};
    loadPredefinedProcedures(pool_, 1, files, &setup_.procedures);
    setup_.maindb = path("main.db");
  }

  // The order matters: closing a handle with an open transaction sends a CONNRELEASE, so the
  // handle goes while the service and the bus still exist. A test that closes handle_ itself must
  // set it to nullptr, or it would be closed twice here.
  void TearDown() override {
    if (handle_) apr_dbd_close(driver_, handle_);
    handle_ = nullptr;
    service_.reset();
    hypervisor_.reset();
    if (bus_) MB_Finalize(bus_);
    DriverTest::TearDown();
  }

  // Starts the fake hypervisor and the service, opens the driver.
  void start(bool open_now = true) {
    // The hypervisor comes first and then learns the port the service got, so that the driver can
    // find the service by name. Both ports are known only at run time, which is why the
    // environment is set here and not in SetUp.
    hypervisor_ = std::make_unique<quenzo_test::FakeHypervisor>();
    service_ = std::make_unique<persistence_test::FakePersistence>(setup_);
    hypervisor_->locate("Persistence", "127.0.0.1", service_->port());
    // The bus settings have to be in the environment before MB_Initialize is called below.
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_->port()).c_str(), 1);
    // component() spells out the same name, so the two must change together.
    setenv("WARDENCOMPNAME", "Tester", 1);
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = 0;
    bus_ = MB_Initialize(own, "Tester", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    ASSERT_NE(bus_, nullptr);
    driver_ = load("stowage");
    ASSERT_NE(driver_, nullptr);
    // Without the open, a test can still arrange a fault or set a limit on the pool that the open
    // itself is to meet.
    if (open_now) {
      handle_ = open();
      ASSERT_NE(handle_, nullptr);
    }
  }

  apr_dbd_t* open() {
    apr_dbd_t* handle = nullptr;
    // The driver takes the bus context in the place of the parameter string, hence the cast. The
    // status is dropped: a failed open shows as the nullptr that handle started with.
    apr_dbd_open(driver_, pool_, reinterpret_cast<const char*>(bus_), &handle);
    return handle;
  }

  // Builds the statement list the driver's query reads: each text with its NUL, then one more NUL
  // as the empty text that ends the list. For "A" and "B" that is A, NUL, B, NUL, NUL. The result
  // holds NULs, so it must be passed on as data() and not copied as a C string.
  static std::string list(std::initializer_list<std::string> statements) {
    std::string out;
    for (const std::string& s : statements) out += s + '\0';
    out += '\0';
    return out;
  }

  int query(const std::string& sql, int* nrows = nullptr) {
    int n = 0;
    // The temporary list lives until the end of this full expression, so data() stays valid during
    // the call.
    return apr_dbd_query(driver_, handle_, nrows ? nrows : &n, list({sql}).data());
  }

  // Runs one query and returns its rows as texts, the columns joined by a bar. Without rc a
  // failure counts against the test and prints the driver's text; with rc the caller judges the
  // status itself.
  std::vector<std::string> select(const std::string& sql, int* rc = nullptr) {
    apr_dbd_results_t* res = nullptr;
    int status = apr_dbd_select(driver_, pool_, handle_, &res, sql.c_str(), 0);
    if (rc) {
      *rc = status;
    } else {
      EXPECT_EQ(status, 0) << apr_dbd_error(driver_, handle_, status);
    }
    return rows(driver_, pool_, res);
  }

  // The COMPONENT line expected in a request: the process id in decimal and the thread id in
  // upper-case hexadecimal. Process 1200 and thread 1210 give Tester.(1200:0x4BA). The thread is
  // the one calling this, so it must be the thread that made the request.
  std::string component() const {
    return "    <COMPONENT>Tester.(" + std::to_string(getpid()) + ":0x" +
           [] {
             char buf[16];
             std::snprintf(buf, sizeof(buf), "%X", static_cast<unsigned>(syscall(SYS_gettid)));
             return std::string(buf);
           }() +
           ")</COMPONENT>";
  }

  // The latest document the service received for the token. With none it is empty, so a comparison
  // fails instead of back() being called on an empty list.
  std::string last_request(int32_t token) const {
    auto all = service_->requests(token);
    return all.empty() ? std::string() : all.back().payload;
  }

  // A scripted reply to the next request of the token (once).
  void reply_once(int32_t token, Reply reply) {
    // The flag lives on the heap because the script outlives this function and its closure is
    // constant; copies of the closure also share it.
    auto used = std::make_shared<bool>(false);
    service_->script([=](const persistence_test::Request& r) -> std::optional<Reply> {
      // No value leaves the request to the service's usual answer, so other tokens, and later
      // requests of this one, run for real.
      if (r.token != token || *used) return std::nullopt;
      *used = true;
      return reply;
    });
  }

  // Declared before the service, so that it is destroyed after it.
  persistence_test::Setup setup_;
  std::unique_ptr<quenzo_test::FakeHypervisor> hypervisor_;
  std::unique_ptr<persistence_test::FakePersistence> service_;
  MB_Context* bus_ = nullptr;
  const apr_dbd_driver_t* driver_ = nullptr;
  apr_dbd_t* handle_ = nullptr;
  quenzo_test::LogCapture log_;
};

// The start of each Request document, kept in one place because the tests compare whole documents
// byte for byte.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n";

// Goes through one transaction and one procedure call and compares the complete documents for
// connection allocation, script, query, release and procedure. Escaping, element order and
// indentation are all part of the comparison.
TEST_F(Stowage, RequestDocumentsOfTheFiveTokens) {
  start();
  apr_dbd_transaction_t* trans = nullptr;
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0) << apr_dbd_error(driver_, handle_, 0);
  // The allocation carries no TIMEOUT and no CONNID, since the connection id is what it asks for.
  EXPECT_EQ(last_request(TK_PERSIST_CONNALLOC), kHead + "    <INSTANCE></INSTANCE>\n" + component() + "\n</Request>");
  int nrows = 0;
  // Three statements in one call become three STMT elements in the same order. They hold an
  // ampersand, both angle brackets and quotation marks; in element text the marks stay as they are
  // while the other three are escaped. The second statement matches no row.
  const std::string three = list({"UPDATE shop.item SET v = 'a&b' WHERE k = 1", "UPDATE shop.item SET v = \"q\" WHERE k < 0",
                                  "SELECT 1 < 2 > 0"});
  ASSERT_EQ(apr_dbd_query(driver_, handle_, &nrows, three.data()), 0) << apr_dbd_error(driver_, handle_, 0);
  const std::string script = last_request(TK_PERSIST_SCRIPTEXEC);
  const size_t at = script.find("<CONNID>");
  ASSERT_NE(at, std::string::npos);
  // The id differs from run to run, so it is cut out of the first document: 8 characters for the
  // tag, then the 36 of the id. The later documents must carry the same one.
  const std::string id = script.substr(at + 8, 36);
  EXPECT_EQ(script, kHead +
                        "    <STMT>UPDATE shop.item SET v = 'a&amp;b' WHERE k = 1</STMT>\n"
                        "    <STMT>UPDATE shop.item SET v = \"q\" WHERE k &lt; 0</STMT>\n"
                        "    <STMT>SELECT 1 &lt; 2 &gt; 0</STMT>\n"
                        "    <TIMEOUT>10000</TIMEOUT>\n"
                        "    <CONNID>" + id + "</CONNID>\n"
                        "    <INSTANCE></INSTANCE>\n" + component() + "\n</Request>");
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), (std::vector<std::string>{"a&b"}));
  EXPECT_EQ(last_request(TK_PERSIST_QUERYEXEC), kHead +
                                                    "    <STMT>SELECT v FROM shop.item WHERE k = 1</STMT>\n"
                                                    "    <TIMEOUT>10000</TIMEOUT>\n"
                                                    "    <CONNID>" + id + "</CONNID>\n"
                                                    "    <INSTANCE></INSTANCE>\n" + component() + "\n</Request>");
  // Rollback is the value 1, which appears as MODE in the release below.
  apr_dbd_transaction_mode_set(driver_, trans, APR_DBD_TRANSACTION_ROLLBACK);
  ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
  EXPECT_EQ(last_request(TK_PERSIST_CONNRELEASE), kHead + "    <CONNID>" + id + "</CONNID>\n    <MODE>1</MODE>\n"
                                                              "    <INSTANCE></INSTANCE>\n" + component() + "\n</Request>");
  apr_dbd_prepared_t* stmt = nullptr;
  // The query text must be empty, since the driver prepares a procedure name and no SQL; the label
  // is that name.
  ASSERT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "", "item", &stmt), 0);
  apr_dbd_results_t* res = nullptr;
  // Of the four arguments two are sent: "b" has no equals sign and "c=NULL" stands for no value,
  // so neither makes a PROCPARAM. The transaction has ended, so this document has no CONNID.
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "k=1", "b", "c=NULL", "d=<&>\"", nullptr), 0);
  EXPECT_EQ(last_request(TK_PERSIST_PROCEXEC), kHead +
                                                   "    <PROCNAME>item</PROCNAME>\n"
                                                   "    <PROCPARAM name=\"k\">1</PROCPARAM>\n"
                                                   "    <PROCPARAM name=\"d\">&lt;&amp;&gt;\"</PROCPARAM>\n"
                                                   "    <TIMEOUT>10000</TIMEOUT>\n"
                                                   "    <INSTANCE></INSTANCE>\n" + component() + "\n</Request>");
  // The script ran outside BEGIN, so its change stayed after the rollback.
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"1|a&b"}));
  // Every request was FM_XML; the instance query FM_PARAM without data.
  for (const auto& r : service_->requests())
    EXPECT_EQ(r.format, r.token == TK_PERSIST_GETINSTNBR ? FM_PARAM : FM_XML);
}

// The driver's transaction pins a connection but sends no BEGIN or COMMIT, so the test sends them
// as scripts. The keys are 10 plus the mode: row 10 is committed and row 11 is left to the
// rollback at the release.
TEST_F(Stowage, CommittedTransactionStaysAndRolledBackOneGoes) {
  start();
  for (int mode : {APR_DBD_TRANSACTION_COMMIT, APR_DBD_TRANSACTION_ROLLBACK}) {
    apr_dbd_transaction_t* trans = nullptr;
    ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
    ASSERT_EQ(query("BEGIN"), 0) << apr_dbd_error(driver_, handle_, 0);
    ASSERT_EQ(query("INSERT INTO shop.item VALUES (" + std::to_string(10 + mode) + ", 'm')"), 0);
    // The commit must reach the service before the end of the transaction gives the connection
    // back.
    if (mode == APR_DBD_TRANSACTION_COMMIT) {
      ASSERT_EQ(query("COMMIT"), 0);
    }
    apr_dbd_transaction_mode_set(driver_, trans, mode);
    ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0) << apr_dbd_error(driver_, handle_, 0);
  }
  // Both connections were given back, the rolled back one too.
  EXPECT_EQ(service_->pinned(), 0);
  EXPECT_EQ(select("SELECT k FROM shop.item WHERE k >= 10"), (std::vector<std::string>{"10"}));
}

// A NULL and an empty text must stay distinct on their way through the Response, as nullptr and
// "".
TEST_F(Stowage, ResultSetsCarryRowsNullsEmptyTextsAndColumnTypes) {
  start();
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, "SELECT k, v FROM shop.item ORDER BY k", 0), 0);
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 3);
  EXPECT_EQ(apr_dbd_num_cols(driver_, res), 2);
  apr_dbd_row_t* row = nullptr;
  // Rows are numbered from 0 here: of the three, 1 holds the NULL, 2 the empty text, and 3 is past
  // the end, which gives 70014 (APR_EOF).
  ASSERT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, 1), 0);
  EXPECT_EQ(apr_dbd_get_entry(driver_, row, 1), nullptr);
  ASSERT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, 2), 0);
  ASSERT_NE(apr_dbd_get_entry(driver_, row, 1), nullptr);
  EXPECT_STREQ(apr_dbd_get_entry(driver_, row, 1), "");
  EXPECT_EQ(apr_dbd_get_row(driver_, pool_, res, &row, 3), 70014);
  EXPECT_STREQ(apr_dbd_get_name(driver_, res, 1), "v");
  void* coltype = nullptr;
  // The type of the column named just before is read from the pool, so this check must come before
  // the next apr_dbd_get_name.
  apr_pool_userdata_get(&coltype, "COLTYPE", pool_);
  EXPECT_STREQ(static_cast<const char*>(coltype), "SQL_TEXT");
  // Columns count from 0 as well, so 2 is past the last of two.
  EXPECT_EQ(apr_dbd_get_name(driver_, res, 2), nullptr);
  // No rows: a result set without columns or rows.
  ASSERT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, "SELECT k FROM shop.item WHERE k > 99", 0), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 0);
  EXPECT_EQ(apr_dbd_num_cols(driver_, res), 0);
}

// The rows must come back as 3, then 1, the order of the list; key order would put 1 first.
TEST_F(Stowage, PvselectSendsThePreparedIntegerTableInItsOrder) {
  start();
  apr_dbd_prepared_t* stmt = nullptr;
  ASSERT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "", "by_ids", &stmt), 0);
  apr_dbd_results_t* res = nullptr;
  // The comma belongs to the value: the whole list travels as one parameter.
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "PreparedIntegerTable=3,1", nullptr), 0)
      << apr_dbd_error(driver_, handle_, 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"3|", "1|one"}));
}

// One scripted Response with the status and text the driver should make of it.
struct ResponseCase {
  const char* name;
  int32_t token;  // of the reply
  std::string document;
  int status;
  const char* error;  // expected error text (prefix), or nullptr
};

// The status of a well-formed Response is its rc, as with 11 and 1 below, while a document the
// driver cannot use gives 20014 (APR_EGENERAL).
TEST_F(Stowage, ResponseCases) {
  start();
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The root's name is accepted in lower case. The last case also shows that the error text is
  // unescaped: "&lt;" in the document reads "<" in the message. A null text leaves the message
  // unchecked.
  const ResponseCase cases[] = {
      {"lower-case root", TK_PERSIST_QUERYEXEC, decl + "<response rc=\"0\" nRows=\"0\">\n</response>", 0, nullptr},
      {"other root", TK_PERSIST_QUERYEXEC, decl + "<Answer rc=\"0\"/>", 20014, "Response tag not found !!!"},
      {"not well-formed", TK_PERSIST_QUERYEXEC, decl + "<Response rc=\"0\">", 20014, nullptr},
      {"busy", TK_PERSIST_QUERYEXEC,
       decl + "<Response rc=\"11\" nRows=\"0\">\n  Unable to acquire a database connection at this time. Please, retry later.\n</Response>",
       11,
       "Persistence Component error: \n  Unable to acquire a database connection at this time. Please, retry later.\n"},
      {"database error", TK_PERSIST_QUERYEXEC, decl + "<Response rc=\"1\" nRows=\"0\">\n  no such table: x &lt; y\n</Response>",
       1, "Persistence Component error: \n  no such table: x < y\n"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew for each case, since a scripted reply serves one request.
    reply_once(TK_PERSIST_QUERYEXEC, Reply{c.token, FM_XML, c.document});
    int rc = -1;
    select("SELECT 1", &rc);
    EXPECT_EQ(rc, c.status);
    if (c.error) {
      // The texts are compared in full, line breaks included.
      EXPECT_EQ(std::string(apr_dbd_error(driver_, handle_, rc)), c.error);
    }
  }
}

// One document announces seven rows but delivers five. A procedure's result set counts the
// announced rows, 5 delivered plus 2 extra, while a plain select counts the 5 it holds.
TEST_F(Stowage, PselectAnnouncesNRowsAndSelectCountsDeliveredRows) {
  start();
  std::string doc = "<?xml version=\"1.0\"?>\n<Response rc=\"0\" nRows=\"7\">\n  <Header>\n    <ColProp nm=\"a\" tp=\"3\"/>\n  </Header>";
  for (int i = 0; i < 5; ++i) doc += "\n  <R>\n    <C>" + std::to_string(i) + "</C>\n  </R>";
  // An output value of the procedure comes back under its name in the pool given to the call.
  doc += "\n  <Output><V nm=\"LASTID\">42</V></Output>\n</Response>";
  reply_once(TK_PERSIST_PROCEXEC, Reply{TK_PERSIST_PROCEXEC, FM_XML, doc});
  apr_dbd_prepared_t* stmt = nullptr;
  ASSERT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "", "item", &stmt), 0);
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, nullptr), 0);
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 7);
  void* out = nullptr;
  // The value is found as user data of pool_, not in the result set.
  apr_pool_userdata_get(&out, "LASTID", pool_);
  EXPECT_STREQ(static_cast<const char*>(out), "42");
  // The same document again, now as the answer to a query, so the different count comes from the
  // call and not from the data.
  reply_once(TK_PERSIST_QUERYEXEC, Reply{TK_PERSIST_QUERYEXEC, FM_XML, doc});
  ASSERT_EQ(apr_dbd_select(driver_, pool_, handle_, &res, "SELECT 1", 0), 0);
  EXPECT_EQ(apr_dbd_num_tuples(driver_, res), 5);
}

// The reply holds a line of 35 characters before the one of 36; the driver must pass over the
// first and take the second as the id.
TEST_F(Stowage, ConnectionIdIsTheFirstLineOfThirtySixCharacters) {
  start();
  const std::string id(36, 'b');
  reply_once(TK_PERSIST_CONNALLOC,
             Reply{TK_PERSIST_CONNALLOC, FM_XML,
                   "<?xml version=\"1.0\"?>\n<Response rc=\"0\" nRows=\"0\">\n" + std::string(35, 'a') + "\n" + id +
                       "\n</Response>"});
  apr_dbd_transaction_t* trans = nullptr;
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
  // The service did not hand out this id, so its release needs a scripted answer too.
  reply_once(TK_PERSIST_CONNRELEASE, Reply{TK_PERSIST_CONNRELEASE, FM_XML, "<Response rc=\"0\" nRows=\"0\"/>"});
  ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
  EXPECT_NE(last_request(TK_PERSIST_CONNRELEASE).find("<CONNID>" + id + "</CONNID>"), std::string::npos);
}

// Eleven answers of "init in progress" and the real one make 12 requests from a single select. The
// caller sees just the success, and the log gets two lines, not one for each try. The waits make
// this a slow test, at about a second each.
TEST_F(Stowage, ElevenInitInProgressAnswersThenSuccessLogTwice) {
  start();
  service_->init_in_progress(11);
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), (std::vector<std::string>{"one"}));
  EXPECT_EQ(service_->count(TK_PERSIST_QUERYEXEC), 12u);
  EXPECT_EQ(log_.count("waiting for Persistence service startup ..."), 2u);
}

TEST_F(Stowage, AnOpenWaitingForTheServiceLogsUnderTheOpensName) {
  // The fault has to be in place before the open, whose own request to the service is the one kept
  // waiting.
  start(false);
  service_->init_in_progress(1);
  handle_ = open();
  ASSERT_NE(handle_, nullptr);
  EXPECT_TRUE(log_.contains("WARN", "waiting for Persistence service startup ...; [")) << log_.text();
  // The line names the operation that waited and the source file it was logged from.
  EXPECT_TRUE(log_.contains("WARN", " - dbd_stowage_open - stowage_conn.cpp:")) << log_.text();
}

// Two ways to get no usable answer: a service that refuses the request, and one that goes away.
// Both give 20014, each with its own text after the operation's name.
TEST_F(Stowage, RefusalsAndBusFailuresAre20014) {
  start();
  service_->refuse(1);
  apr_dbd_transaction_t* trans = nullptr;
  EXPECT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 20014);
  // A failed start must not leave a transaction behind in the caller's pointer.
  EXPECT_EQ(trans, nullptr);
  EXPECT_EQ(std::string(apr_dbd_error(driver_, handle_, 0)),
            "dbd_stowage_start_transaction: Fatal Persistence Component error. Requested operation could not be processed.");
  // The refusal counted for one request, and the handle works on without being opened again.
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
  ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
  service_->go_away_at_next();
  int rc = 0;
  select("SELECT 1", &rc);
  EXPECT_EQ(rc, 20014);
  // The text goes on with details in parentheses, so just its beginning is compared; rfind with
  // position 0 finds it at the start or not at all.
  EXPECT_EQ(std::string(apr_dbd_error(driver_, handle_, 0)).rfind("dbd_stowage_select: Message bus communication failure (", 0),
            0u);
}

// Follows a transaction whose pinned connection the service has forgotten. The first request to
// find out gets 2 (the lost connection), and from then on the handle answers 2 by itself until the
// caller ends the transaction. The second half loses the connection just before the release
// instead.
TEST_F(Stowage, LostConnectionKeepsTheCallersTransactionUntilItEnds) {
  start();
  apr_dbd_transaction_t* trans = nullptr;
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
  ASSERT_EQ(query("BEGIN"), 0);
  ASSERT_EQ(query("INSERT INTO shop.item VALUES (20, 'half')"), 0);
  service_->forget_pinned();  // the agent restarted: its work is rolled back
  EXPECT_EQ(query("INSERT INTO shop.item VALUES (21, 'other half')"), 2);
  EXPECT_EQ(log_.count("is invalid in the instance"), 1u);
  // The number of requests so far; it must not move until the transaction has ended.
  const size_t sent = service_->count();
  // Later requests fail without reaching the service (no half transaction
  // runs without its connection id), and no second transaction starts.
  EXPECT_EQ(query("COMMIT"), 2);
  apr_dbd_transaction_t* other = nullptr;
  // The lost transaction still occupies the handle, so a second one gets 17 (EEXIST).
  EXPECT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &other), 17);
  EXPECT_EQ(service_->count(), sent);
  // The mode is still 0, commit, so the end below has to report that the commit did not happen.
  EXPECT_EQ(apr_dbd_transaction_mode_get(driver_, trans), 0);
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 2);  // a commit that cannot be
  EXPECT_EQ(service_->count(), sent);
  // Neither row is there: 20 was rolled back with the connection and 21 never ran. The query also
  // shows that the handle sends again once the transaction has ended.
  EXPECT_EQ(select("SELECT k FROM shop.item WHERE k >= 20"), (std::vector<std::string>{}));
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &other), 0);
  apr_dbd_transaction_mode_set(driver_, other, APR_DBD_TRANSACTION_ROLLBACK);
  // Here no statement runs after the loss, so the release is the request that finds out.
  service_->forget_pinned();
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, other), 2);  // CONNRELEASE answered rc 2: released
  // The failed release still freed the handle, or this start would give 17.
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &other), 0);
  ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, other), 0);
}

// With the service unknown to the hypervisor the open must give up by itself; the bound of ten
// seconds catches an endless retry.
TEST_F(Stowage, UnlocatableServiceFailsTheOpenInBoundedTime) {
  start(false);
  hypervisor_->forget("Persistence");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(open(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(service_->count(), 0u);
}

// With a limit on the open's pool, an exchange that gets no answer, or only
// "init in progress" answers, fails with 20014 once the limit has passed,
// and the service is located again for the next request, which is answered
// as usual. A limit that is not a positive number is none.
TEST_F(Stowage, ALimitedExchangeFailsWhenTheServiceDoesNotAnswerAndTheNextOneWorks) {
  struct Case {
    const char* name;
    const char* limit;
    // Applied after the open, so that the fault meets the select and not the open's own request.
    std::function<void(persistence_test::FakePersistence&)> fault;
    int rc;
    std::string error;
  };
  // The limits are in milliseconds. With 1500 the driver waits one second, then the half second
  // that is left, and gives up. With 5000 a single wait fits. "0" and "1s" are no positive
  // numbers, so those selects wait through two answers and succeed.
  const std::vector<Case> cases = {
      {"no answer", "300",
       [](persistence_test::FakePersistence& s) {
         auto used = std::make_shared<bool>(false);
         s.script([used](const persistence_test::Request& r) -> std::optional<Reply> {
           if (r.token != TK_PERSIST_QUERYEXEC || *used) return std::nullopt;
           *used = true;
           return Reply::no_answer();
         });
       },
       20014, "dbd_stowage_select: The Persistence service did not answer within 300 ms"},
      {"a start that does not end", "1500", [](persistence_test::FakePersistence& s) { s.init_in_progress(1000); },
       20014, "dbd_stowage_select: The Persistence service did not finish its start within 1500 ms"},
      {"a start within the limit", "5000", [](persistence_test::FakePersistence& s) { s.init_in_progress(1); }, 0, ""},
      {"no limit: zero", "0", [](persistence_test::FakePersistence& s) { s.init_in_progress(2); }, 0, ""},
      {"no limit: not a number", "1s", [](persistence_test::FakePersistence& s) { s.init_in_progress(2); }, 0, ""},
  };
  start(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The open takes the limit from its pool, so it is set before each open. The pool keeps the
    // pointer without copying the text, which is fine for literals.
    apr_pool_userdata_setn(c.limit, "PERSISTENCE_TIMEOUT", nullptr, pool_);
    handle_ = open();
    ASSERT_NE(handle_, nullptr);
    // Taken after the open, so that a later search for the service shows as exactly one more.
    const size_t located = hypervisor_->count(TK_WARDEN_FIND_SERVICE);
    c.fault(*service_);
    int rc = -1;
    const std::vector<std::string> rows = select("SELECT v FROM shop.item WHERE k = 1", &rc);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(rows, (std::vector<std::string>{"one"}));
    } else {
      EXPECT_EQ(std::string(apr_dbd_error(driver_, handle_, rc)), c.error);
      // Ends the long row of "init in progress" answers, or the next open would meet them too.
      service_->init_in_progress(0);
      apr_dbd_close(driver_, handle_);
      // The next exchange with a limit a loaded machine always meets.
      apr_pool_userdata_setn("60000", "PERSISTENCE_TIMEOUT", nullptr, pool_);
      handle_ = open();
      ASSERT_NE(handle_, nullptr);
      EXPECT_EQ(hypervisor_->count(TK_WARDEN_FIND_SERVICE), located + 1);  // the location was forgotten
      EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), (std::vector<std::string>{"one"}));
    }
    apr_dbd_close(driver_, handle_);
    // Already closed, so TearDown must not close it again.
    handle_ = nullptr;
  }
}

// An open whose service keeps answering "init in progress" gives up once its
// limit has passed (and says so), instead of waiting for the service's start.
TEST_F(Stowage, ALimitedOpenGivesUpOnAServiceThatDoesNotFinishItsStart) {
  // Opened by hand, because the limit and the fault both have to be there first.
  start(false);
  apr_pool_userdata_setn("1200", "PERSISTENCE_TIMEOUT", nullptr, pool_);
  service_->init_in_progress(1000);
  EXPECT_EQ(open(), nullptr);
  // There is no handle to ask for an error text after a failed open, so the reason is looked up in
  // the log.
  EXPECT_TRUE(log_.contains("WARN", "Persistence service did not finish its start within 1200 ms")) << log_.text();
  service_->init_in_progress(0);
  // The same limit still applies; the open succeeds because the service now answers at once.
  handle_ = open();
  EXPECT_NE(handle_, nullptr);
}

// start() made the one search; the second open takes the location from the process-wide cache, and
// its handle must work like the first.
TEST_F(Stowage, CachedServiceIsNotLocatedAgain) {
  start();
  EXPECT_EQ(hypervisor_->count(TK_WARDEN_FIND_SERVICE), 1u);
  apr_dbd_t* second = open();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(hypervisor_->count(TK_WARDEN_FIND_SERVICE), 1u);
  EXPECT_EQ(apr_dbd_check_conn(driver_, pool_, second), 0);
  EXPECT_NE(apr_dbd_native_handle(driver_, second), nullptr);
  EXPECT_EQ(apr_dbd_close(driver_, second), 0);
}

#ifdef KITBAG_ALLOC_FAILURES
// The open of a cached service (the record, the instance request and its
// reply) with each of its tracked allocations failing in turn: the open
// answers NULL or, when only the copy of the cached record failed, locates
// the service again and opens; and once the exchange is over (the service's
// thread frees its copy a moment later) the tracked bytes are back.
TEST_F(Stowage, EveryFailingAllocationOfAnOpenEndsInAHandleOrNullAndLeavesNothing) {
  start();  // locates and caches the service
  // A run without failures counts the tracked allocations of an open and a close, which gives the
  // range for the loop below.
  const int64_t allocations = kitbag::tracked_allocations_of([&] {
    apr_dbd_t* handle = open();
    ASSERT_NE(handle, nullptr);
    apr_dbd_close(driver_, handle);
  });
  ASSERT_GE(allocations, 3);
  // Waits up to two seconds (200 times 10 ms) for the byte count to return, then gives back what
  // it reads, so that a leak shows in the comparison and not as a hang.
  auto settled = [](int64_t bytes) {
    for (int i = 0; i < 200 && quenzo_test::tracked_bytes() != bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return quenzo_test::tracked_bytes();
  };
  // The service's thread is still freeing the counted exchange: the bytes
  // that stay once they stop moving.
  int64_t before = quenzo_test::tracked_bytes();
  // Two equal readings 50 ms apart count as settled; after 20 rounds the last reading is taken.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t now = quenzo_test::tracked_bytes();
    if (now == before) break;
    before = now;
  }
  // The failing allocation moves on by one each round, so each step of the open fails once.
  for (int64_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    apr_dbd_t* handle = nullptr;
    {
      // The failure is confined to this block; the check and the close below must run with working
      // allocations.
      kitbag::FailingAllocation fail(nth);
      handle = open();
    }
    if (handle) {  // a cache copy that failed is located again
      EXPECT_EQ(apr_dbd_check_conn(driver_, pool_, handle), 0);
      EXPECT_EQ(apr_dbd_close(driver_, handle), 0);
    }
    EXPECT_EQ(settled(before), before);
  }
}
#endif

// Five instances have the numbers 0 to 4, so "3" is taken and "5" is one too many. The refused
// names leave the choice alone: the query still carries 3.
TEST_F(Stowage, SetDbnameChoosesAnInstance) {
  setup_.instances = 5;
  start();
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "3"), 0);
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "5"), 22);
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "-1"), 22);
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, nullptr), 22);
  select("SELECT 1");
  EXPECT_NE(last_request(TK_PERSIST_QUERYEXEC).find("<INSTANCE>3</INSTANCE>"), std::string::npos);
}

// With a map the caller names an instance by its map value, but the request carries its position:
// 102 is the second entry and is sent as 1.
TEST_F(Stowage, SetDbnameWithAMapAndWithoutInstances) {
  setup_.instances = 2;
  setup_.instance_map = {101, 102};
  start();
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "102"), 0);
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "103"), 22);
  select("SELECT 1");
  EXPECT_NE(last_request(TK_PERSIST_QUERYEXEC).find("<INSTANCE>1</INSTANCE>"), std::string::npos);
  setup_.instances = 0;
  setup_.instance_map.clear();
}

// A transaction on a handle that names no instance keeps one instance from
// its allocation to its release (the service routes by it), in turn over
// the service's instances; afterwards the handle names none again. A handle
// that named one keeps it.
TEST_F(Stowage, ATransactionWithoutInstanceKeepsOneInstanceUntilItsRelease) {
  setup_.instances = 2;
  start();
  // Cuts out the text after the 10 characters of the tag, up to the next angle bracket. A missing
  // element gives "?", which differs from the empty text of a handle that names no instance.
  const auto instance_of = [](const std::string& request) {
    const size_t at = request.find("<INSTANCE>");
    return at == std::string::npos ? std::string("?") : request.substr(at + 10, request.find('<', at + 10) - at - 10);
  };
  std::vector<std::string> named;
  // Two rounds for two instances: taking turns must give a different one each time, whichever
  // comes first.
  for (int round = 0; round < 2; ++round) {
    apr_dbd_transaction_t* trans = nullptr;
    ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0) << apr_dbd_error(driver_, handle_, 0);
    const std::string chosen = instance_of(last_request(TK_PERSIST_CONNALLOC));
    EXPECT_TRUE(chosen == "0" || chosen == "1") << chosen;
    // A request in the middle of the transaction must name the same instance as the allocation
    // did.
    select("SELECT 1");
    EXPECT_EQ(instance_of(last_request(TK_PERSIST_QUERYEXEC)), chosen);
    ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
    EXPECT_EQ(instance_of(last_request(TK_PERSIST_CONNRELEASE)), chosen);
    select("SELECT 1");
    EXPECT_EQ(instance_of(last_request(TK_PERSIST_QUERYEXEC)), "");
    named.push_back(chosen);
  }
  EXPECT_NE(named[0], named[1]);

  // Now the handle names an instance itself, so there is no taking turns, and the name stays after
  // the release.
  ASSERT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "1"), 0);
  for (int round = 0; round < 2; ++round) {
    apr_dbd_transaction_t* trans = nullptr;
    ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
    EXPECT_EQ(instance_of(last_request(TK_PERSIST_CONNALLOC)), "1");
    ASSERT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
    EXPECT_EQ(instance_of(last_request(TK_PERSIST_CONNRELEASE)), "1");
  }
  select("SELECT 1");
  EXPECT_EQ(instance_of(last_request(TK_PERSIST_QUERYEXEC)), "1");
  setup_.instances = 0;
}

// A service that reports no instances makes each call fail with 20014, even for a null name, where
// a service with instances gives 22.
TEST_F(Stowage, NoInstancesRefuseEveryName) {
  start();
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, "0"), 20014);
  EXPECT_EQ(apr_dbd_set_dbname(driver_, pool_, handle_, nullptr), 20014);
}

// The transaction record outlives the handle. Closing sends the release and detaches the record,
// so ending it afterwards gives 0 and sends no second CONNRELEASE.
TEST_F(Stowage, CloseWithAnOpenTransactionReleasesItAndTheEndSendsNothing) {
  start();
  apr_dbd_transaction_t* trans = nullptr;
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
  EXPECT_EQ(apr_dbd_close(driver_, handle_), 0);
  // Cleared because the test closed the handle itself.
  handle_ = nullptr;
  EXPECT_EQ(service_->count(TK_PERSIST_CONNRELEASE), 1u);
  EXPECT_EQ(service_->pinned(), 0);
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
  EXPECT_EQ(service_->count(TK_PERSIST_CONNRELEASE), 1u);
}

// Small calls and refusals that need no test of their own. The numbers are 17 for EEXIST, 22 for
// EINVAL and 70023 for APR_ENOTIMPL.
TEST_F(Stowage, SmallSlots) {
  start();
  apr_dbd_transaction_t* trans = nullptr;
  ASSERT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &trans), 0);
  apr_dbd_transaction_t* second = nullptr;
  EXPECT_EQ(apr_dbd_transaction_start(driver_, pool_, handle_, &second), 17);
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, trans), 0);
  EXPECT_EQ(apr_dbd_transaction_mode_get(driver_, nullptr), -1);
  EXPECT_EQ(apr_dbd_transaction_end(driver_, pool_, nullptr), 22);
  apr_dbd_prepared_t* stmt = nullptr;
  EXPECT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "SELECT 1", "x", &stmt), 70023);
  apr_dbd_t* other = open();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(apr_dbd_prepare(driver_, pool_, other, "", "item", &stmt), 0);
  int nrows = 0;
  // The statement belongs to the other handle, so this one refuses it with 22. The other handle is
  // closed after this call, so the statement's owner still exists here.
  EXPECT_EQ(apr_dbd_pvquery(driver_, pool_, handle_, &nrows, stmt, "k=1", nullptr), 22);
  apr_dbd_close(driver_, other);
  const void* args[] = {nullptr};
  EXPECT_EQ(apr_dbd_pbquery(driver_, pool_, handle_, &nrows, stmt, args), 70023);
  EXPECT_STREQ(apr_dbd_escape(driver_, pool_, "it's", handle_), "it''s");
  EXPECT_STREQ(apr_dbd_name(driver_), "stowage");
}

// The value stored in the database file, read by SQLite itself.
std::string stored_value(const std::string& file, int key) {
  // Goes around the driver and the service, so that a mistake in both directions of the transport
  // cannot cancel itself out. A missing file, table or row gives "(none)", while a NULL gives the
  // empty text.
  sqlite3* db = nullptr;
  std::string value = "(none)";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT v FROM item WHERE k = ?1", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(stmt, 1, key);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        // Read as a blob with its length, so the bytes come back unconverted and a NUL inside
        // would not cut them short.
        const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        value.assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      }
      sqlite3_finalize(stmt);
    }
  }
  // Also reached when the open failed, since SQLite can hand out a connection that needs closing
  // even then.
  sqlite3_close(db);
  return value;
}

// Statements and procedure values of every kind reach the database with
// the caller's very bytes, read by the service's parser (APR-util's) and
// checked in the database file; a text that XML cannot carry (GS in GS1
// barcode data, a control byte, legacy Latin-1) fails the call with 22 and
// a text saying so, and nothing is sent.
TEST_F(Stowage, HostileTextsReachTheDatabaseByteForByteOrFailBeforeAnythingIsSent) {
  start();
  struct Case {
    const char* what;
    std::string value;
    bool carried;
  };
  // An XML parser turns CR LF and a lone CR into LF, so a CR survives only if it is written as a
  // character reference. The GS1 literal is split in two because the digits after \x1d would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {"CR LF", "a\r\nb", true},
      {"CR alone", "x\ry\r", true},
      {"tab and LF", "t\tl\n", true},
      {"markup", "<&>\"' ]]>", true},
      {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac", true},
      {"GS1 separator", "0104\x1d" "10", false},
      {"bell", "ring\x07", false},
      {"Latin-1", "Caf\x84\xe9", false},
  };
  apr_dbd_prepared_t* set_v = nullptr;
  ASSERT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "", "set_v", &set_v), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string literal;
    // Doubles the single quotes for the SQL literal; the procedure below takes the value as it is.
    for (char ch : c.value) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
    const size_t sent = service_->requests().size();
    log_.clear();

    // Each value travels three ways: in a script to row 1, in a query that returns it, and as a
    // procedure parameter to row 3.
    const int script = query("UPDATE shop.item SET v = '" + literal + "' WHERE k = 1");
    int selected = -1;
    const std::vector<std::string> back = select("SELECT '" + literal + "'", &selected);
    const std::string argument = "v=" + c.value;
    // selected serves as the row count here. A failed call does not write it, so it still holds
    // the status of the select when it is compared below.
    const int procedure = apr_dbd_pvquery(driver_, pool_, handle_, &selected, set_v, argument.c_str(), "k=3", nullptr);
    if (c.carried) {
      EXPECT_EQ(script, 0) << apr_dbd_error(driver_, handle_, 0);
      EXPECT_EQ(stored_value(path("shop.db"), 1), c.value);
      EXPECT_EQ(back, (std::vector<std::string>{c.value}));
      EXPECT_EQ(procedure, 0) << apr_dbd_error(driver_, handle_, 0);
      EXPECT_EQ(stored_value(path("shop.db"), 3), c.value);
      continue;
    }
    EXPECT_EQ(script, EINVAL);
    EXPECT_EQ(selected, EINVAL);
    EXPECT_EQ(procedure, EINVAL);
    // All three calls failed before sending, so the count is the one from the start of the round.
    EXPECT_EQ(service_->requests().size(), sent);  // nothing was sent
    // The handle keeps the last failure, which is the procedure's; the texts of the script and the
    // query are looked up in the log.
    const std::string error = apr_dbd_error(driver_, handle_, 0);
    EXPECT_NE(error.find("dbd_stowage_pquery: the value of PROCPARAM v holds byte 0x"), std::string::npos) << error;
    EXPECT_NE(error.find("which XML cannot carry; the request was not sent"), std::string::npos) << error;
    EXPECT_EQ(log_.count("dbd_stowage_query: STMT holds byte 0x"), 1u) << log_.text();
    EXPECT_TRUE(log_.contains("ERROR", "dbd_stowage_select: STMT holds byte 0x")) << log_.text();
  }
}

// A procedure parameter's name goes into an attribute: quotation marks,
// markup and blanks come back to the service as they were written.
TEST_F(Stowage, ProcedureParameterNamesReachTheServiceAsTheyAre) {
  // The name holds a quotation mark, markup, a tab and a CR, and no equals sign, since that is
  // where the argument is split.
  start();
  apr_dbd_prepared_t* stmt = nullptr;
  ASSERT_EQ(apr_dbd_prepare(driver_, pool_, handle_, "", "item", &stmt), 0);
  apr_dbd_results_t* res = nullptr;
  const std::string odd = "we\"i<r&d\tname\r";
  const std::string argument = odd + "=x";
  ASSERT_EQ(apr_dbd_pvselect(driver_, pool_, handle_, &res, stmt, 0, "k=1", argument.c_str(), nullptr), 0)
      << apr_dbd_error(driver_, handle_, 0);
  EXPECT_EQ(rows(driver_, pool_, res), (std::vector<std::string>{"1|one"}));
  const std::string request = last_request(TK_PERSIST_PROCEXEC);
  // In an attribute the quotation mark must be escaped too. Tab and CR are written as references
  // because a parser turns plain ones into blanks.
  EXPECT_NE(request.find("    <PROCPARAM name=\"we&quot;i&lt;r&amp;d&#9;name&#13;\">x</PROCPARAM>\n"),
            std::string::npos)
      << request;
  apr_pool_t* scratch = nullptr;
  ASSERT_EQ(apr_pool_create(&scratch, pool_), APR_SUCCESS);
  apr_xml_parser* parser = apr_xml_parser_create(scratch);
  apr_xml_doc* doc = nullptr;
  // Parsing the document again shows that the names come back unchanged, which a comparison of the
  // escaped text alone would not.
  ASSERT_EQ(apr_xml_parser_feed(parser, request.data(), request.size()), APR_SUCCESS);
  ASSERT_EQ(apr_xml_parser_done(parser, &doc), APR_SUCCESS);
  std::vector<std::string> names;
  for (const apr_xml_elem* e = doc->root->first_child; e; e = e->next) {
    // PROCNAME and the trailer's elements are passed over, leaving the parameters in their order.
    if (std::string(e->name) != "PROCPARAM") continue;
    for (const apr_xml_attr* a = e->attr; a; a = a->next) names.emplace_back(a->value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"k", odd}));
  apr_pool_destroy(scratch);
}

// The driver's escape doubles both single quotes and leaves the rest alone; the database undoes
// the doubling and the XML layer its own escaping, so the select gives back the original text.
TEST_F(Stowage, EscapedQuotesAreStoredVerbatim) {
  start();
  const char* value = "O'Brien's \"best\" & <more>";
  const char* quoted = apr_dbd_escape(driver_, pool_, value, handle_);
  ASSERT_NE(quoted, nullptr);
  ASSERT_EQ(query(std::string("UPDATE shop.item SET v = '") + quoted + "' WHERE k = 1"), 0);
  EXPECT_EQ(select("SELECT v FROM shop.item WHERE k = 1"), (std::vector<std::string>{value}));
}

}  // namespace
