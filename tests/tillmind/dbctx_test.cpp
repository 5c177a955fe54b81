// The load of a POS context from the sample database through the test
// persistence service: what each stored row makes of the model (the POS
// row, the operator openings under each user control type, sessions,
// custom properties), the empty row a first load stores, and a load that
// fails: its code, the loaded flag left clear, and the next load reading
// again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kitbag/cxx/list.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "pos_context.h"
#include "tillmind_db_fixture.h"

namespace tillmind_test {
namespace {

// The business period is a plain yyyymmdd number. The POS rows and the openings below carry the
// same value, so that a load which selects openings by the POS's period finds them.
constexpr int kPeriod = 20261218;
// The period as text goes both into the SQL and into the expected models, so the two cannot drift
// apart. The statement constants further down read it while they are initialised, so it has to
// stay defined above them.
const std::string P = std::to_string(kPeriod);

// A null pointer prints as "-" and an empty text prints as nothing, so the two stay apart in a
// description. An empty POS function therefore shows as "function " followed directly by the next
// separator.
std::string text_or_dash(const char* text) { return text ? text : "-"; }

// The amount is compared as text, not as a number, so its decimals count: an opening stored with
// '100.00' must print "100.00", while an amount of zero set without decimals prints "0".
std::string operator_text(const posoperator* o) {
  char amount[TD_TEXT_SIZE] = "";
  true_decimal2string(amount, &o->initial_float);
  return std::to_string(o->id) + " state " + std::to_string(o->state) + " count " + std::to_string(o->count) +
         " name " + text_or_dash(o->name) + " level " + text_or_dash(o->level) + " session " +
         text_or_dash(o->session_id) + " float " + amount;
}

// The parts of the model a load writes, one text.
std::string describe(const posctx* ctx) {
  const posmodel* m = ctx->model;
  std::string out = "state " + std::to_string(m->state) + " period " + std::to_string(m->business_period) +
                    " screens " + std::to_string(m->main_screen) + "/" + std::to_string(m->current_screen) +
                    " language " + text_or_dash(m->language) + " pod " + text_or_dash(m->pod_type) + " function " +
                    text_or_dash(m->pos_function);
  // The current operator and the list entries are printed separately because a load may give them
  // different values for the same id: one case below expects the current operator 17 as "bob" and
  // the entry 17 as "bob2".
  out += m->oper ? " | current " + operator_text(m->oper) : " | no current";
  // Entries are printed in list order, unsorted, so the expected texts also fix the order in which
  // the load leaves them.
  for (const posoperator* o : kitbag::ll_items<posoperator>(m->operators))
    out += " | entry " + operator_text(o);
  std::vector<std::string> custom;
  // Passing no pool makes APR use the iterator built into the hash itself, so no second iteration
  // of this table may run inside the loop.
  for (apr_hash_index_t* i = apr_hash_first(nullptr, m->custom); i; i = apr_hash_next(i)) {
    const void* key = nullptr;
    void* value = nullptr;
    apr_hash_this(i, &key, nullptr, &value);
    // The value is appended as a C string and must not be null. The model is expected to hold a
    // NULL PropValue as empty text, which prints as "empty=".
    custom.push_back(std::string(static_cast<const char*>(key)) + "=" + static_cast<const char*>(value));
  }
  // A hash gives its entries in no fixed order; sorting makes the text comparable.
  std::sort(custom.begin(), custom.end());
  for (const std::string& c : custom) out += " | custom " + c;
  return out;
}

// Writes an opening with its times and last state given, instead of leaving them to the database.
// Name, level and close time may be nullptr and become NULL; a null close time means the opening
// is still open. The amount and the opening time must not be null, and no text may contain a
// quote, as quoted() does not double it.
std::string opening(int pos, int oper, const char* name, const char* flt, const char* level, const char* open,
                    const char* close, int last) {
  auto quoted = [](const char* t) { return t ? "'" + std::string(t) + "'" : std::string("NULL"); };
  return "INSERT INTO tillmind.UserCount(PosId,BusinessPeriod,OperatorId,OperatorName,InitialFloat,OperatorLevel,"
         "OpenTime,CloseTime,LastState) VALUES(" +
         std::to_string(pos) + "," + P + "," + std::to_string(oper) + "," + quoted(name) + ",'" + flt + "'," +
         quoted(level) + ",'" + open + "'," + quoted(close) + "," + std::to_string(last) + ")";
}

// The current operator of POS 1 comes from this row, the list entries from UserCount. OpState 2 is
// what the expected models show as "current 17 state 2" when the load keeps it.
const std::string kOpenedPos = "UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + P +
                               ",OperatorId=17,OperatorName='bob',OpState=2 WHERE PosId=1";
// Operator 17 opened twice on POS 1, the first opening closed; operator 18
// open on POS 2 in the same period.
const std::vector<std::string> kTwoOpenings = {
    opening(1, 17, "bob", "50.00", nullptr, "2026-12-18 08:00:00.000", "2026-12-18 09:00:00.000", 4),
    opening(1, 17, "bob2", "100.00", "mgr", "2026-12-18 10:00:00.000", nullptr, 0),
    opening(2, 18, "ann", "20.00", nullptr, "2026-12-18 10:30:00.000", nullptr, 0),
    "UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + P + ",OperatorId=18,OpState=1 WHERE PosId=2",
};

// One load on a freshly reset database into a new context; the model is compared as the whole text
// of describe(), so a part that should have stayed untouched is checked too.
struct Case {
  const char* label;
  std::vector<std::string> rows;  // statements run on the database first
  int user_control_type;
  bool operator_before;  // the model holds operator 17 named "old" before the load
  std::string model;
};

// The fixture owns the contexts its tests make and keeps one controller context that they all
// point to. A test sets the user control type in it before loading.
class ContextLoad : public TillmindDbTest {
 protected:
  // The base runs first because the bus and the database access copied here are its members. The
  // clock is the real one, which the block time test relies on when it works out yesterday.
  void SetUp() override {
    TillmindDbTest::SetUp();
    ctl_.bus = bus_;
    ctl_.db = access_;
    ctl_.now = apr_time_now;
  }
  // Contexts go before the base fixture is taken down, since they were made from its pool and from
  // a controller context that refers to its bus and database.
  void TearDown() override {
    for (posctx* ctx : made_) free_context(ctx);
    TillmindDbTest::TearDown();
  }

  posctx* context(int posid) {
    posctx* ctx = make_pos_context(&ctl_, pool_.get(), posid);
    // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_NE(ctx, nullptr);
    made_.push_back(ctx);
    return ctx;
  }

  static void free_context(posctx* ctx) { destroy_posctx(ctx); }

  // Puts the three sample POS rows back to their first state instead of deleting them, so a load
  // of POS 1 finds its row. Rows of other POS are deleted, which makes a load of POS 5, 6 or 7 a
  // first load again.
  void reset_database() {
    for (const char* sql : {"UPDATE tillmind.PosState SET State=0,BusinessPeriod=0,OperatorId=NULL,OperatorName=NULL,"
                            "OpState=0,PodType='FC',PosFunction='',UserControlType=1,MainScreenId=NULL,"
                            "LanguageName=NULL,SessionId=NULL",
                            "DELETE FROM tillmind.PosState WHERE PosId NOT IN (1,2,9)",
                            "DELETE FROM tillmind.UserCount", "DELETE FROM tillmind.UserSession",
                            "DELETE FROM tillmind.CustomModel"})
      ASSERT_EQ(script(sql), 0) << sql;
  }

  controller_ctx ctl_{};
  std::vector<posctx*> made_;
};

TEST_F(ContextLoad, StoredRowsMakeTheModel) {
  // Both openings of operator 17 fold into one entry with count 2. The entry takes name "bob2" and
  // float 100.00 from the newer opening, and its state 2 equals the OpState of the POS row,
  // although that opening stores last state 0. The current operator keeps the name "bob" of the
  // POS row but shows the count, level and float of the openings.
  const std::string twice_qsr =
      "state 2 period " + P +
      " screens 1/1 language en pod FC function  | current 17 state 2 count 2 name bob level mgr session - float "
      "100.00 | entry 17 state 2 count 2 name bob2 level mgr session - float 100.00";
  // Besides the openings, the table covers the sources of each value. With a stored last state of
  // 3, the entry shows 3 while the current operator keeps the 2 of the POS row; a session id
  // reaches both.
  const Case cases[] = {
      {"an operator opened twice, the first opening closed (QSR: this POS only)",
       [] {
         std::vector<std::string> r{kOpenedPos};
         r.insert(r.end(), kTwoOpenings.begin(), kTwoOpenings.end());
         return r;
       }(),
       1, false, twice_qsr},
      {"the same rows without user control: every POS of the period",
       [] {
         // Without user control, the opening on POS 2 is listed as well. Operator 18 gets state 1,
         // the OpState that the last of these statements gives POS 2, since the opening itself
         // stores 0.
         std::vector<std::string> r{kOpenedPos};
         r.insert(r.end(), kTwoOpenings.begin(), kTwoOpenings.end());
         return r;
       }(),
       0, false,
       twice_qsr + " | entry 18 state 1 count 1 name ann level - session - float 20.00"},
      {"the same rows under table service: the last state of each opening, POS of that type only",
       [] {
         // The update has no WHERE clause, so POS 2 becomes table service too and its operator 18
         // passes the type filter. Both entries show state 1 for a stored last state 0, whatever
         // the OpState of their POS; the current operator shows state 0 and float 0.
         std::vector<std::string> r{kOpenedPos, "UPDATE tillmind.PosState SET UserControlType=2"};
         r.insert(r.end(), kTwoOpenings.begin(), kTwoOpenings.end());
         return r;
       }(),
       2, false,
       "state 2 period " + P +
           " screens 1/1 language en pod FC function  | current 17 state 0 count 2 name bob level mgr session - "
           "float 0 | entry 17 state 1 count 2 name bob2 level mgr session - float 100.00 | entry 18 state 1 count "
           "1 name ann level - session - float 20.00"},
      {"a session of the opening and a paused last state",
       {kOpenedPos, opening(1, 17, "bob", "10.00", nullptr, "2026-12-18 10:00:00.000", nullptr, 3),
        "INSERT INTO tillmind.UserSession(POSId,OperatorId,BusinessPeriod,OpenTime,SessionId) VALUES(1,17," + P +
            ",'2026-12-18 10:00:00.000','sess-42')"},
       1, false,
       "state 2 period " + P +
           " screens 1/1 language en pod FC function  | current 17 state 2 count 1 name bob level - session sess-42 "
           "float 0 | entry 17 state 3 count 1 name bob level - session sess-42 float 10.00"},
      {"a NULL operator name clears the name",
       {"UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + P + ",OperatorId=17,OperatorName=NULL,OpState=2 "
        "WHERE PosId=1"},
       1, true,
       "state 2 period " + P + " screens 1/1 language en pod FC function  | current 17 state 2 count 0 name - level - "
       "session - float 0"},
      {"operator state 0 removes the current operator",
       {"UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + P + ",OperatorId=17,OperatorName='bob',OpState=0 "
        "WHERE PosId=1"},
       1, true, "state 2 period " + P + " screens 1/1 language en pod FC function  | no current"},
      {"no operator id removes the current operator",
       {"UPDATE tillmind.PosState SET State=3,BusinessPeriod=" + P + ",OpState=2 WHERE PosId=1"},
       1, true, "state 3 period " + P + " screens 1/1 language en pod FC function  | no current"},
      {"a state outside 1 to 3 is UNDEFINED; screens, language, pod and function as stored",
       {"UPDATE tillmind.PosState SET State=7,MainScreenId=5,LanguageName='fr',PodType=NULL,PosFunction='DT' "
        "WHERE PosId=1"},
       1, false, "state 0 period 0 screens 5/5 language fr pod - function DT | no current"},
      {"custom properties of this POS replace those in memory",
       {"INSERT INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES(1,'tray','x'),(1,'empty',NULL),"
        "(2,'other','y')"},
       1, false,
       "state 0 period 0 screens 1/1 language en pod FC function  | no current | custom empty= | custom tray=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one database and some change rows of every POS, so each starts from the
    // reset rows.
    reset_database();
    for (const std::string& sql : c.rows) ASSERT_EQ(script(sql), 0) << sql;
    ctl_.user_control_type = c.user_control_type;
    posctx* ctx = context(1);
    // No expected model contains this property, so each case also checks that a load empties the
    // table first, even when the POS has no stored properties.
    hashtable_set(ctx->model->custom, "stale", "gone after the load");
    if (c.operator_before) {
      // The zeroed record leaves level and session null, which print as "-". The model owns the
      // record from here on; nothing in the test frees it.
      ctx->model->oper = static_cast<posoperator*>(sys_calloc(sizeof(posoperator)));
      ctx->model->oper->id = 17;
      ctx->model->oper->name = kitbag::tracked_strdup("old");
      string2true_decimal(&ctx->model->oper->initial_float, "0");
    }
    log_.clear();
    EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), 0) << log_.text();
    EXPECT_EQ(ctx->loaded, 1);
    EXPECT_EQ(describe(ctx), c.model);
    // A load must give back any connection it pinned at the service.
    EXPECT_EQ(service().pinned(), 0);
  }
}

TEST_F(ContextLoad, AStoredStateOutsideTheRangeIsLogged) {
  reset_database();
  ASSERT_EQ(script("UPDATE tillmind.PosState SET State=7 WHERE PosId=1"), 0);
  ctl_.user_control_type = 1;
  posctx* ctx = context(1);
  // The model starts with another state, so that UNDEFINED afterwards can only come from the load.
  ctx->model->state = POS_STATE_OPENED;
  EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), 0);
  EXPECT_EQ(ctx->model->state, POS_STATE_UNDEFINED);
  EXPECT_TRUE(log_.contains("WARN", "POS State defined to 0-UNDEFINED it was: 7")) << log_.text();
  log_.clear();
  // A POS never opened (state 0) loads without a warning.
  ASSERT_EQ(script("UPDATE tillmind.PosState SET State=0 WHERE PosId=1"), 0);
  EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), 0);
  EXPECT_FALSE(log_.contains("WARN", "")) << log_.text();
}

TEST_F(ContextLoad, AnOpenedDayPastItsBlockTimeLoadsBlockedAndStaysOpenedInTheDatabase) {
  reset_database();
  // The period is a local calendar day, so yesterday is broken down in local time as well.
  const time_t yesterday = time(nullptr) - 24 * 3600;
  tm local{};
  localtime_r(&yesterday, &local);
  // tm_year counts from 1900 and tm_mon from 0: 126, 11 and 18 give 2026 * 10000 + 12 * 100 + 18 =
  // 20261218.
  const int period = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  ASSERT_EQ(script("UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + std::to_string(period) + " WHERE PosId=1"), 0);
  ctl_.user_control_type = 1;
  struct Hours {
    int block_time;
    int state;
  };
  // Block time 0: the midnight that ended the day has passed. A day of
  // hours later lies ahead; a negative block time never blocks.
  for (const Hours h : {Hours{0, POS_STATE_BLOCKED}, Hours{48, POS_STATE_OPENED}, Hours{-1, POS_STATE_OPENED}}) {
    SCOPED_TRACE(h.block_time);
    posctx* ctx = context(1);
    // The block time has to be set before the load, which works out block_at from it and compares
    // that with the clock.
    ctx->block_time = h.block_time;
    EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), 0) << log_.text();
    EXPECT_EQ(ctx->model->state, h.state);
    // The block moment is set for block times 0 and 48 and stays unset for -1, whether or not it
    // has passed yet.
    EXPECT_EQ(ctx->block_at > 0, h.block_time >= 0);
    EXPECT_EQ(stored("SELECT State FROM tillmind.PosState WHERE PosId=1"), std::vector<std::string>{"2"});
  }
  // The load checks without publishing the change.
  EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), 0u);
}

TEST_F(ContextLoad, AFirstLoadStoresAnEmptyRow) {
  reset_database();
  struct First {
    int posid;
    int user_control_type;
    const char* pod;
    std::string row;
  };
  // The new row takes PodType from the model and UserControlType from the controller context; a
  // model without a pod type stores NULL. These ids are not among the sample's POS, so the first
  // read finds nothing.
  const First firsts[] = {
      {5, 1, "FC", "5|0|0|<null>|<null>|0|FC||1"},
      {6, 2, "DT", "6|0|0|<null>|<null>|0|DT||2"},
      {7, 0, nullptr, "7|0|0|<null>|<null>|0|<null>||0"},
  };
  for (const First& f : firsts) {
    SCOPED_TRACE(f.posid);
    ctl_.user_control_type = f.user_control_type;
    posctx* ctx = context(f.posid);
    // The text the context was made with is released before the pointer is replaced, or it would
    // leak.
    if (ctx->model->pod_type) sys_free(ctx->model->pod_type);
    ctx->model->pod_type = f.pod ? kitbag::tracked_strdup(f.pod) : nullptr;
    log_.clear();
    // A missing row is not a failure: the load warns, stores the row and still counts as loaded.
    EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), 0) << log_.text();
    EXPECT_EQ(ctx->loaded, 1);
    EXPECT_TRUE(log_.contains("WARN", "Current state not found for POS id: " + std::to_string(f.posid) +
                                          ". An empty state will be created."));
    EXPECT_EQ(stored("SELECT PosId,State,BusinessPeriod,OperatorId,OperatorName,OpState,PodType,PosFunction,"
                     "UserControlType FROM tillmind.PosState WHERE PosId=" + std::to_string(f.posid)),
              std::vector<std::string>{f.row});
    // The second load finds it.
    log_.clear();
    EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), 0);
    EXPECT_FALSE(log_.contains("Current state not found")) << log_.text();
  }
}

TEST_F(ContextLoad, AFailingStatementIsTheLoadsFailure) {
  reset_database();
  // One row for each of the three selects, so that the model read after a failure shows whether
  // each of them ran again.
  ASSERT_EQ(script(kOpenedPos), 0);
  ASSERT_EQ(script(kTwoOpenings[0]), 0);
  ASSERT_EQ(script("INSERT INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES(1,'tray','x')"),
            0);
  ctl_.user_control_type = 1;
  posctx* ctx = context(1);
  // Each of the three selects fails in turn: the load returns its code and
  // stays unloaded; the next load reads everything.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    int seen = 0;
    service().script([&](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
      // The counter moves only for query requests, because the token is tested first. With failing
      // = 2, the first query gets no reply here and goes on to the service, and the second is
      // refused.
      if (r.token != TK_PERSIST_QUERYEXEC || ++seen != failing) return std::nullopt;
      return quenzo_test::Reply::nak();
    });
    log_.clear();
    // The round before ended loaded, so the flag is cleared; otherwise the check below would see
    // the old value.
    ctx->loaded = 0;
    EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), SE_DBSELECT);
    EXPECT_EQ(ctx->loaded, 0);
    EXPECT_TRUE(log_.contains("WARN", "Error 3005 in dbquery")) << log_.text();
    // The script refers to variables of this round and must be removed before the round ends, and
    // before the load that has to succeed.
    service().script({});
    EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), 0);
    EXPECT_EQ(ctx->loaded, 1);
    // Count 1 and a single entry show that the failed load left nothing behind to be added twice.
    // The closed opening is still listed, with its stored last state 4 and float 50.00, while the
    // current operator keeps state 2 and float 0.
    EXPECT_EQ(describe(ctx), "state 2 period " + P +
                                 " screens 1/1 language en pod FC function  | current 17 state 2 count 1 name bob "
                                 "level - session - float 0 | entry 17 state 4 count 1 name bob level - session - "
                                 "float 50.00 | custom tray=x");
  }

  // No persistence service: no connection, code 3000.
  service().refuse(1);
  ctx->loaded = 0;
  log_.clear();
  // A missing connection has its own code, different from the SE_DBSELECT of a failed statement.
  EXPECT_EQ(read_dbctx(&ctl_, ctx, nullptr), SE_DBINIT);
  EXPECT_EQ(ctx->loaded, 0);
  EXPECT_TRUE(log_.contains("WARN", "Failed to get a new database connection"));
}

}  // namespace
}  // namespace tillmind_test
