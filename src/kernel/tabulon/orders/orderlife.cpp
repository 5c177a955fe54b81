/*
 * Order life (orderlife.h): order ids, creation, recall, totals, taxes,
 * default options and payment.
 */
#include "orderlife.h"

#include <apr_atomic.h>
#include <apr_strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "business.h"
#include "frame.h"
#include "kitbag/sys_log.h"
#include "picture.h"
#include "sqlcall.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

using tabulon::ProcArgs;

namespace {

// Sent as the data of the increment request to the persistence service. The SQL fallback spells
// the same name inside its own statements, so the two must change together.
constexpr const char* kSequencer = "OrderIdGen";
// Equals the modulus of the low part of an embedded id. With a counter that steps by one, 255
// attempts try each remainder once, and further ones would only repeat ids already found taken.
constexpr int kEmbeddedIdAttempts = 255;

// Cleared once the persistence service has shown it does not hand out
// order ids; never set again.
volatile apr_uint32_t newmethod = 1;

apr_status_t real_local_time(apr_time_exp_t* result) { return apr_time_exp_lt(result, apr_time_now()); }
// The clock embedded_id reads. It goes through a pointer so that tabulon_set_local_time can put
// another one in its place.
TabulonLocalTimeFn local_time = real_local_time;

// The step's result as the transaction's mode: commit on 0.
int finish(TabulonDbSession* session, int rc) {
  // Any non-zero result selects rollback mode. A function that has opened the transaction leaves
  // through here even on early errors, otherwise the mode of an earlier step would stay in force.
  ordermgr_setTransactionState(session, rc == 0 ? 0 : 1);
  return rc;
}

// A listener's refusal (4) as 100000 + its status.
int vetoed(int rc, int status) { return rc == 4 ? 100000 + status : rc; }

// The ids the sequencer hands out, or 0 (SQL on the Sequencer table).
uint64_t sequencer_sql(apr_pool_t* pool, TabulonDbSession* session) {
  // The increment runs before the read, so the number read already includes this call's step.
  const std::string update = tabulon::statement_list({"UPDATE Sequencer SET SeqNo=SeqNo+1 WHERE SeqNm='OrderIdGen'"});
  int rc = -1;
  // Tries the update up to four times and stops at the first success; rc starts at -1 only to let
  // the loop begin.
  for (int attempt = 0; attempt < 4 && rc != 0; ++attempt) rc = tabulon::run_statements(session, update);
  if (rc != 0) return 0;
  apr_dbd_results_t* result = nullptr;
  if (tabulon::run_select(pool, session, "SELECT MAX(SeqNo) FROM Sequencer WHERE SeqNm='OrderIdGen'", &result) != 0)
    return 0;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  if (rows.empty()) return 0;
  // A cell that does not parse as an unsigned number ends as 0, which callers take as failure and
  // not as an id.
  const auto id = tabulon::parse_unsigned(tabulon::cell(session, rows.rows[0], 0));
  return id ? *id : 0;
}

// The persistence service's sequencer; clears `newmethod` and falls back
// to SQL when the service does not handle the request.
uint64_t sequencer_service(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session) {
  int status = 0;
  const switchyard::MessagePtr reply(MB_EasySendMessage(context->bus, TABULON_DEFAULT_PERSISTENCE, 10,
                                                        TK_PERSIST_SEQUENCER_INCREMENT, FM_PARAM, kSequencer, -1,
                                                        &status, __FILE__, __LINE__));
  // No reply together with an error status is a failed send, not proof that the service lacks the
  // request. The flag stays set, so the next call asks the service again.
  if (!reply && status != 0) return 0;
  // Silence without an error, or the request's own token coming back, means nobody handled it.
  // This call and the later ones then use SQL.
  if (!reply || reply->token == TK_PERSIST_SEQUENCER_INCREMENT) {
    apr_atomic_set32(&newmethod, 0);
    return sequencer_sql(pool, session);
  }
  uint64_t id = 0;
  // Only an acknowledgement with data carries an id. Other replies leave 0 and keep the service
  // method switched on.
  if (reply->token == TK_SYS_ACK && reply->size > 0 && reply->data) {
    const auto value = tabulon::parse_unsigned(reply->data);
    if (value) id = *value;
  }
  return id;
}

// Whether orderdb.Orders has no row of the id (a failing query counts as
// used, so no id is taken blind).
bool id_unused(apr_pool_t* pool, TabulonDbSession* session, uint64_t id) {
  apr_dbd_results_t* result = nullptr;
  const std::string query = "SELECT COUNT(*) FROM orderdb.Orders WHERE OrderId=" + std::to_string(id);
  if (tabulon::run_select(pool, session, query, &result) != 0) return false;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  // A result without rows also counts as used, for the same reason as a failing query.
  return !rows.empty() && tabulon::integer_of(tabulon::cell(session, rows.rows[0], 0)) == 0;
}

// In embedded mode: the formula, with the next counter values while the
// id is taken. 0 on failure; *logged tells whether the ERROR line is due.
uint64_t embedded_id(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                     bool* logged) {
  apr_time_exp_t now{};
  // When the clock fails the function clears *logged, so ordermgr_getNextOrderId returns 0 without
  // its error line. Running out of attempts leaves it true and the line is written.
  if (local_time(&now) != APR_SUCCESS) {
    *logged = false;
    return 0;
  }
  // A posid that is not a number is treated as 0, so such callers share one id range and rely on
  // the check against Orders to stay apart.
  const auto pos = tabulon::parse_integer(posid);
  const uint32_t posvalue = pos ? static_cast<uint32_t>(*pos) : 0u;
  TabulonIdFn next = context->next_id ? context->next_id : getNextId;
  // The time is read once before the loop, so the candidates share one stamp and differ only in
  // the counter part.
  for (int attempt = 0; attempt < kEmbeddedIdAttempts; ++attempt) {
    const uint64_t id = tabulon_embedded_order_id(posvalue, now, next());
    if (id_unused(pool, session, id)) return id;
  }
  return 0;
}

}  // namespace

// Passing null brings back the real clock. The previous clock is returned so that the caller can
// restore it afterwards.
TabulonLocalTimeFn tabulon_set_local_time(TabulonLocalTimeFn clock) {
  TabulonLocalTimeFn previous = local_time;
  local_time = clock ? clock : real_local_time;
  return previous;
}

// Packs posid into the upper 32 bits, the month-day-hour-minute stamp above the low byte, and the
// counter into that byte. For posid 1, 5 March 14:07 and n 300, the stamp is 3051407 and the
// remainder 45, giving 4294967296 + 781160192 + 45 = 5076127533. Year and seconds are not part of
// it, so a value can recur and embedded_id has to check it.
uint64_t tabulon_embedded_order_id(uint32_t posid, const apr_time_exp_t& time, uint32_t n) {
  const uint64_t stamp = static_cast<uint64_t>(time.tm_mon + 1) * 1000000u +
                         static_cast<uint64_t>(time.tm_mday) * 10000u + static_cast<uint64_t>(time.tm_hour) * 100u +
                         static_cast<uint64_t>(time.tm_min);
  // The largest stamp, 12312359, shifted by 8 is 3151963904 and still fits in 32 bits, so it
  // cannot spill into the posid. The remainder runs from 0 to 254 and stays within the low byte.
  return (static_cast<uint64_t>(posid) << 32) + (stamp << 8) + (n % 255u);
}

int tabulon_sequencer_newmethod() { return static_cast<int>(apr_atomic_read32(&newmethod)); }
void tabulon_set_sequencer_newmethod(int value) { apr_atomic_set32(&newmethod, value ? 1u : 0u); }

// The position in the table is the returned value, so "REFUND" gives 1 and the order of the names
// must match the order type constants. The comparison is case-sensitive; null and unknown texts
// count as a sale.
int tabulon_order_type(const char* text) {
  if (!text) return kOrderSale;
  static const char* const names[] = {"SALE", "REFUND", "WASTE", "SKIPCAR"};
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(text, names[i]) == 0) return i;
  return kOrderSale;
}

uint64_t ordermgr_getNextOrderId(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                 const char* posid) {
  bool log = true;
  uint64_t id = 0;
  // Embedded mode never touches the sequencer. Otherwise the flag is read on each call, so once
  // sequencer_service has cleared it, later calls go straight to SQL.
  if (context->embedded) id = embedded_id(pool, context, session, posid, &log);
  else if (tabulon_sequencer_newmethod()) id = sequencer_service(pool, context, session);
  else id = sequencer_sql(pool, session);
  if (id == 0 && log) sys_log_error("FAILED TO GENERATE A NEW ORDERID");
  return id;
}

int ordermgr_basic_newOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, int ordertype,
                            const char* subtype, int saletype, const char* posid, const char* origid,
                            const char* pricelists, const char* orignumber, const char* busper, const char* pod,
                            const char* sessionid, const char* addinfo, const char* morderid, const char** orderid,
                            int* fiscal) {
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return finish(session, rc);
  std::vector<std::string> plists = tabulon::split_any(pricelists ? pricelists : "", ".|,; ");
  // The procedure is given plist1 to plist3 at most, so further price lists are dropped. Taking
  // the minimum keeps resize from padding a shorter list with empty names.
  plists.resize(std::min<size_t>(plists.size(), 3));

  int status = 0;
  int flag = 0;
  // The listener is asked before an id is drawn, so a refusal uses up no number. The flag it may
  // set is stored with the order as its fiscal value and handed back to the caller.
  const int pre = notify_preNewOrder(pool, context, session, posid, origid, orignumber, &flag, &status);
  if (pre == 4) return finish(session, vetoed(pre, status));

  const uint64_t id = ordermgr_getNextOrderId(pool, context, session, posid);
  if (id == 0) return finish(session, APR_EGENERAL);
  // Copied into the pool because the caller receives this pointer through *orderid, after the
  // temporary string is gone.
  const char* id_text = apr_pstrdup(pool, std::to_string(id).c_str());
  sys_log_debug("New order id [%s] for POSId [%s]", id_text, posid ? posid : "");

  ProcArgs args;
  args.add("orderid", id_text).add("stateid", 2LL).add("ordertype", static_cast<long long>(ordertype));
  args.add("saletype", static_cast<long long>(saletype));
  args.add_given("ordersubtype", subtype).add_given("origid", origid).add_given("orignumber", orignumber);
  args.add_given("busper", busper).add_given("pod", pod).add_given("sessionid", sessionid);
  for (size_t i = 0; i < plists.size(); ++i) args.add("plist" + std::to_string(i + 1), plists[i]);
  args.add_given("addinfo", addinfo).add("fiscal", static_cast<long long>(flag)).add_given("morderid", morderid);
  if (int rc = tabulon::call_execute(pool, session, "createOrder", args)) return finish(session, rc);

  // Set before the second listener has answered. A refusal there still rolls the order back, so
  // the return value, not *orderid, tells whether the order stands.
  if (orderid) *orderid = id_text;
  if (fiscal) *fiscal = flag;
  const int post = notify_postNewOrder(pool, context, session, posid, origid, id_text, orignumber, addinfo, ordertype,
                                       subtype, &status);
  // A refusal, and a listener statement that failed (the listener's
  // statements must not commit in part), undo the creation.
  return finish(session, post == 4 ? vetoed(post, status) : post);
}

int ordermgr_basic_recallOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                               const char* orderid, const char* posid, int fiscal, const char* sessionid) {
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return finish(session, rc);
  ProcArgs args;
  args.add("posid", posid ? posid : "").add("orderid", orderid ? orderid : "");
  args.add("rmodeid", static_cast<long long>(context->rounding_mode));
  args.add("rscale", static_cast<long long>(context->rounding_scale));
  args.add("stateid", 1LL).add_given("sessionid", sessionid);
  int changed = 0;
  if (int rc = tabulon::call_execute(pool, session, "recallOrder", args, &changed)) return finish(session, rc);
  // Fewer than three reported changes means the recall did not fully apply. It is rolled back with
  // 20022 and the listeners hear nothing of it.
  if (changed < 3) return finish(session, 20022);
  int status = 0;
  const int rc =
      notify_orderStatusChanged(pool, context, session, posid, orderid, kOrderStored, kOrderInProgress, fiscal,
                                &status);
  return finish(session, rc == 4 ? vetoed(rc, status) : rc);
}

int ordermgr_basic_resetOrderTax(apr_pool_t* pool, TabulonDbSession* session, const char* orderid) {
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return finish(session, rc);
  // Without an order id there is nothing to reset, and this counts as success.
  if (!orderid) return finish(session, 0);
  ProcArgs args;
  args.add("orderid", orderid);
  return finish(session, tabulon::call_execute(pool, session, "resetOrderTax", args));
}

int ordermgr_basic_totalOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                              const char* posid, int state, const char* orderid, const char** total,
                              const char** gross, const char** tax) {
  // Failure also nulls *total, so a caller never sees a total from a rolled back step. *gross and
  // *tax are not cleared, so they hold no valid amount after an error.
  auto fail = [&](int rc) {
    if (total) *total = nullptr;
    return finish(session, rc);
  };
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return fail(rc);
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "").add("stateid", static_cast<long long>(state));
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, "totalOrder", args, &result)) return fail(rc);
  const int count = tabulon::tuple_count(session, result);
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  // An order already totaled needs only two result rows, one in another state needs three. Fewer
  // give 20022.
  if (count < (state == kOrderTotaled ? 2 : 3) || rows.empty()) return fail(20022);
  apr_dbd_row_t* row = rows.rows[0];
  if (total) *total = apr_pstrdup(pool, tabulon::cell_text(session, row, 0));
  if (gross) *gross = apr_pstrdup(pool, tabulon::cell_text(session, row, 2));
  if (tax) *tax = apr_pstrdup(pool, tabulon::cell_text(session, row, 3));
  // Column 1 is the fiscal value for the listeners; the amounts around it come from columns 0, 2
  // and 3.
  const int fiscal = static_cast<int>(tabulon::integer_of(tabulon::cell(session, row, 1)));
  int status = 0;
  const int rc =
      notify_orderStatusChanged(pool, context, session, posid, orderid, kOrderInProgress, kOrderTotaled, fiscal,
                                &status);
  // Here any non-zero listener result undoes the step, and the total copied above is withdrawn
  // again.
  if (rc != 0) return fail(vetoed(rc, status));
  return finish(session, 0);
}

// Chains the steps in a fixed order: old taxes are cleared, the order picture is taken, discounts
// and then taxes are calculated from it, and the total comes last because it must include both.
// The first failure ends the chain in rollback mode.
int ordermgr_basic_quickOrderTotal(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                   const char* posid, const char* orderid) {
  // Returned without finish because resetOrderTax has already set the transaction mode for its own
  // result.
  if (int rc = ordermgr_basic_resetOrderTax(pool, session, orderid)) return rc;
  int state = 0;
  const char* picture = nullptr;
  if (int rc = ordermgr_pos_orderPicture(pool, context, session, 0, posid, nullptr, 0, 0, 0, nullptr, &state, &picture,
                                         nullptr))
    return finish(session, rc);
  const char* discounted = nullptr;
  // When no discounted picture comes back, the pointer stays null and the tax step works on the
  // original one. Otherwise taxes are based on the discounted order.
  if (int rc = notify_rebaterCalculation(pool, context, session, posid, picture, &discounted))
    return finish(session, rc);
  if (int rc = notify_levierCalculation(pool, context, session, posid, discounted ? discounted : picture))
    return finish(session, rc);
  // The state reported with the picture decides how many result rows totalOrder demands. The
  // amounts are not wanted here, so the outputs are null.
  return ordermgr_basic_totalOrder(pool, context, session, posid, state, orderid, nullptr, nullptr, nullptr);
}

int ordermgr_basic_applyDefaultOptions(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                       const char* linenumber, const char* level) {
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return finish(session, rc);
  // Without a level the work starts at 0.
  long long current = level ? tabulon::integer_of(level) : 0;
  // Each level adds items one level deeper; a bound keeps a procedure that
  // always reports work from looping for ever.
  for (int guard = 0; guard < 1000; ++guard, ++current) {
    ProcArgs args;
    args.add("orderid", orderid ? orderid : "").add("linenumber", linenumber ? linenumber : "").add("level", current);
    apr_dbd_results_t* result = nullptr;
    if (int rc = tabulon::call_select(pool, session, "applyDefaultOptions", args, &result)) return finish(session, rc);
    const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
    // Stops at the first level that reports no work. Starting at level 1 with work reported for 1
    // and 2 but not 3, the procedure runs three times. Reaching the bound also ends with result 0.
    if (rows.empty() || tabulon::integer_of(tabulon::cell(session, rows.rows[0], 0)) <= 0) break;
  }
  return finish(session, 0);
}

int ordermgr_basic_paidOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                             const char* posid, const char* orderid, int fiscal) {
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return finish(session, rc);
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "");
  int changed = 0;
  if (int rc = tabulon::call_execute(pool, session, "paidOrder", args, &changed)) return finish(session, rc);
  // Payment must report at least two changes; otherwise it is rolled back with 20022 before
  // listeners are told.
  if (changed < 2) return finish(session, 20022);
  int status = 0;
  const int rc =
      notify_orderStatusChanged(pool, context, session, posid, orderid, kOrderTotaled, kOrderPaid, fiscal, &status);
  // Any non-zero listener result, not just a refusal, leaves the payment in rollback mode.
  return finish(session, rc == 4 ? vetoed(rc, status) : rc);
}
