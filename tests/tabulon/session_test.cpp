// The database record of a job: created over the persistence service (its
// instances asked for, "init in progress" waited out, refusals answered
// 20014) or in process over the embedded databases (no instance request),
// and released with the pool that owns it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlcall.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

// Creates database records through initPersistenceLayer in two ways: with the bus context of
// bus(), which goes to the fake persistence service, or with a null bus and the in-process
// databases in defs_ and procs_. Each test calls start_persistence() first, since it loads those
// databases and registers the service with the fake hypervisor. script_instances() then sets what
// the service answers, and create() makes a record and copies out its instance list. The records
// live in pool_ or in a pool below it, and one bus context is shared for the length of a test.
class TabulonSession : public TabulonTest {
 protected:
  void SetUp() override {
    TabulonTest::SetUp();
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
  }
  void TearDown() override {
    if (bus_) MB_EasyFinalize(bus_);
    TabulonTest::TearDown();
  }
  // Built on first use and then kept. A failure is recorded with its status but does not stop the
  // test, so the caller may get null.
  MB_EasyContext* bus() {
    int status = 0;
    if (!bus_) bus_ = MB_EasyInitialize("TABULON", &status, __FILE__, __LINE__);
    EXPECT_NE(bus_, nullptr) << status;
    return bus_;
  }
  // The instances of a new record whose instance request the script
  // answers; the result of the creation.
  int create(std::vector<int>* instances, apr_pool_t* owner = nullptr) {
    TabulonDbSession* session = nullptr;
    const int rc = initPersistenceLayer(owner ? owner : pool_, bus(), &session, nullptr, nullptr, nullptr);
    // On failure the caller's vector stays as it was.
    if (rc == 0 && instances) {
      instances->clear();
      for (int i = 0; i < session->instances->nelts; ++i) instances->push_back(APR_ARRAY_IDX(session->instances, i, int));
    }
    return rc;
  }
  // Answers the record's own instance requests (every one after the
  // driver's first) with the replies, in turn.
  void script_instances(std::vector<quenzo_test::Reply> replies) {
    // Shared ownership keeps the counter and replies alive after this function returns, and copies
    // of the lambda go on counting together.
    auto state = std::make_shared<std::pair<int, std::vector<quenzo_test::Reply>>>(0, std::move(replies));
    persistence_->script([state](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
      if (r.token != TK_PERSIST_GETINSTNBR) return std::nullopt;
      const int seen = state->first++;
      if (seen == 0) return std::nullopt;  // the driver's own request
      // The second request (seen = 1) gets replies[0]. Past the end the last reply repeats, so the
      // list must not be empty.
      const size_t index = static_cast<size_t>(seen - 1);
      if (index < state->second.size()) return state->second[index];
      return state->second.back();
    });
  }
  MB_EasyContext* bus_ = nullptr;
};

quenzo_test::Reply ack(const std::string& data) { return {TK_SYS_ACK, FM_PARAM, data}; }

TEST_F(TabulonSession, TheInstancesOfThePersistenceService) {
  start_persistence();
  struct Case {
    const char* label;
    std::vector<quenzo_test::Reply> replies;
    int rc;
    std::vector<int> instances;
    const char* error;
  };
  // A count alone numbers the instances from 0, so "2" gives 0 and 1. The mapped case needs its
  // length of 7, as a plain C string would end at the first NUL. Its three-digit \000 escapes keep
  // the digit that follows out of the escape.
  const std::vector<Case> cases = {
      {"a count alone", {ack(std::string("2"))}, 0, {0, 1}, nullptr},
      {"a count and a map", {ack(std::string("3\0004\0007\0009", 7))}, 0, {4, 7, 9}, nullptr},
      {"no instances", {ack("0")}, 0, {}, nullptr},
      {"refused",
       {quenzo_test::Reply::nak()},
       20014,
       {},
       "TK_PERSIST_GETINSTNBR: Fatal Persistence Component error. Could not determine number of instances (1)."},
      {"acknowledged without data",
       {quenzo_test::Reply{TK_SYS_ACK, FM_PARAM, {}}},
       20014,
       {},
       "TK_PERSIST_GETINSTNBR: Fatal Persistence Component error. Could not determine number of instances (2)."},
      {"another token",
       {quenzo_test::Reply{TK_PERSIST_QUERYEXEC, FM_PARAM, "2"}},
       20014,
       {},
       "Could not determine number of instances (2)."},
  };
  for (const Case& c : cases) {
    log_.clear();
    script_instances(c.replies);
    // The -1 is a marker: the case without instances passes only if the list was really emptied.
    std::vector<int> instances = {-1};
    EXPECT_EQ(create(&instances), c.rc) << c.label;
    if (c.rc == 0) {
      EXPECT_EQ(instances, c.instances) << c.label;
    }
    if (c.error) {
      EXPECT_TRUE(log_.contains("ERROR", c.error)) << c.label << "\n" << log_.text();
    }
  }
}

TEST_F(TabulonSession, InitInProgressIsWaitedOutWithAWarningEveryTenthAttempt) {
  start_persistence();
  std::vector<quenzo_test::Reply> replies(21, quenzo_test::Reply{TK_PERSIST_INITINPROGRESS, FM_UNDEFINED, {}});
  replies.push_back(ack("2"));
  script_instances(replies);
  std::vector<int> instances;
  ASSERT_EQ(create(&instances), 0);
  EXPECT_EQ(instances, (std::vector<int>{0, 1}));
  // 21 waiting replies give three warnings, which fits attempts 1, 11 and 21.
  EXPECT_EQ(log_.count("TK_PERSIST_INITINPROGRESS: waiting for Persistence service startup ..."), 3u);
  // One request from the driver, 21 answered "in progress" and the one that gets the count: 1 + 21
  // + 1 = 23.
  EXPECT_EQ(persistence_->count(TK_PERSIST_GETINSTNBR), 23u);
}

TEST_F(TabulonSession, WithoutTheHypervisorsPortNoDriverIsLoaded) {
  start_persistence();
  // The context has to exist before the loop spoils WARDENPORT; the cases then use bus_ directly.
  bus();
  ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
  struct Case {
    const char* label;
    const char* port;  // nullptr: unset
    bool embedded;
  };
  const std::vector<Case> cases = {{"unset", nullptr, false}, {"unset, embedded", nullptr, true},
                                   {"zero", "0", false},      {"negative", "-3", true}};
  for (const Case& c : cases) {
    log_.clear();
    if (c.port)
      setenv("WARDENPORT", c.port, 1);
    else
      unsetenv("WARDENPORT");
    TabulonDbSession* session = nullptr;
    // With a bus context the port is required even when embedded databases are passed.
    DBDef* databases = c.embedded ? defs_ : nullptr;
    EXPECT_EQ(initPersistenceLayer(pool_, bus_, &session, databases, procs_, nullptr), 20014) << c.label;
    EXPECT_EQ(session, nullptr);
    EXPECT_TRUE(log_.contains("ERROR", "MB_CreateService fail to allocate a MB service for WARDEN.")) << c.label;
    EXPECT_EQ(persistence_->count(), 0u) << c.label;
  }
}

TEST_F(TabulonSession, EmbeddedRecordsAskForNoInstancesAndCloseWithTheirOwnerPool) {
  start_persistence();
  apr_pool_t* owner = nullptr;
  // A child of pool_, so that it can be destroyed alone while the fixture's pool lives on.
  ASSERT_EQ(apr_pool_create(&owner, pool_), APR_SUCCESS);
  TabulonDbSession* session = nullptr;
  ASSERT_EQ(initPersistenceLayer(owner, nullptr, &session, defs_, procs_, nullptr), 0) << log_.text();
  EXPECT_EQ(session->instances->nelts, 0);
  // An in-process record has no instances to select, so choosing one is refused.
  EXPECT_EQ(apr_dbd_set_dbname(session->driver, owner, session->handle, "1"), 20014);
  apr_dbd_results_t* rows = nullptr;
  ASSERT_EQ(tabulon::run_select(owner, session, "SELECT COUNT(*) FROM orderdb.SaleType", &rows), 0);
  EXPECT_STREQ(tabulon::cell(session, tabulon::read_rows(owner, session, rows).rows.at(0), 0), "3");
  EXPECT_EQ(persistence_->count(), 0u);
  bool released = false;
  // The cleanup runs when the record's own pool goes, so the flag shows that destroying the owner
  // took that pool with it.
  apr_pool_cleanup_register(
      session->pool, &released,
      [](void* flag) -> apr_status_t {
        *static_cast<bool*>(flag) = true;
        return APR_SUCCESS;
      },
      apr_pool_cleanup_null);
  apr_pool_destroy(owner);
  EXPECT_TRUE(released);
}

TEST_F(TabulonSession, TheDriversLastErrorIsKeptAndQuotedValuesNeverCarryTheirText) {
  start_persistence();
  TabulonDbSession* session = nullptr;
  ASSERT_EQ(initPersistenceLayer(pool_, nullptr, &session, defs_, procs_, nullptr), 0);
  apr_dbd_results_t* rows = nullptr;
  EXPECT_NE(tabulon::run_select(pool_, session, "SELECT value FROM nowhere", &rows), 0);
  // Must stop the test here, since building a std::string from null is undefined.
  ASSERT_NE(session->last_error, nullptr);
  EXPECT_NE(std::string(session->last_error).find("nowhere"), std::string::npos) << session->last_error;
  EXPECT_NE(tabulon::call_select(pool_, session, "noSuchProcedure", tabulon::ProcArgs(), &rows), 0);
  EXPECT_NE(std::string(session->last_error).find("dbd_stowlocal_pselect"), std::string::npos) << session->last_error;
  EXPECT_STREQ(tabulon::sql_literal(pool_, session, "it's"), "'it''s'");
  // Statement lists: each statement NUL-ended, one more NUL at the end.
  EXPECT_EQ(tabulon::statement_list({"A", "B"}), std::string("A\0B\0\0", 5));
  // Neighbouring separators, as in "; " and ",,", yield no empty pieces.
  EXPECT_EQ(tabulon::split_any("3; 1|2,,4", ";| ,"), (std::vector<std::string>{"3", "1", "2", "4"}));
  EXPECT_EQ(tabulon::parse_integer(" 12 "), 12);
  // Digits followed by other text give no value at all, not the leading 12.
  EXPECT_FALSE(tabulon::parse_integer("12a"));
  EXPECT_FALSE(tabulon::parse_unsigned("-1"));
}

}  // namespace
}  // namespace tabulon_test
