/*
 * order_manager, the frame of every order request: under the order mutex,
 * the token's row is looked up, the request parsed and checked, the
 * database instance of the POS selected, the operation run and its result
 * mapped; the request transaction is ended (rolled back whenever the reply
 * is a failure), the reply sent, and only then ORDER_MODIFIED published
 * (regular and order-specific) and the timing line written. The job's pool
 * goes at the end, then the mutex.
 */
#include <apr_strings.h>

#include <cstdlib>
#include <string>

#include "events.h"
#include "frame.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "order_table.h"
#include "sqlcall.h"
#include "switchyard/tokens.h"

// Empty text counts as not given, so a parameter sent as "" yields the fallback just like a
// missing one.
long long OrderRequest::integer(const char* name, long long fallback) const {
  const char* text = param(name);
  if (!*text) return fallback;
  return tabulon::integer_of(text);
}

// Needs request.row, so dispatch calls it only once the row is known. The order of the tests
// matters: a direct code and 0 are settled first, then a veto, and the rest goes through the row's
// numbers. A result of 100005 gives code 5 and keeps 100005 as error_code; on a row without veto
// it ends as 21.
void map_result(OrderRequest& request, int result) {
  tabulon::Reply& reply = request.reply;
  const ResultMapping& map = request.row->mapping;
  if (result == kDirectReply) {
    reply.fail(request.direct_code);
  } else if (result == 0) {
    reply.code = 0;
    reply.error_code = 0;
  } else if (result > 100000 && map.veto) {
    reply.code = result - 100000;
    reply.error_code = result;
    reply.listener_message = true;
    void* message = nullptr;
    apr_pool_userdata_get(&message, "EvtErrMsg", request.pool);
    reply.set_text(message ? static_cast<const char*>(message) : "Event listener error");
  } else {
    // 21 is both the default and a possible row entry, and either way leads to database_failure. A
    // result of 17 becomes a plain 6 under kMapM1 but a database failure under kMapM2.
    int code = 21;
    if (result == 17) code = map.on17;
    else if (result == 20022) code = map.on20022;
    else if (result == 22) code = map.quiet22 ? 0 : map.on22;
    else if (result == 70015) code = map.on70015;
    if (code == 21) {
      reply.database_failure(request.session, result);
    } else {
      reply.code = code;
      // The raw result is kept even when the code is 0, so a quiet 22 is answered with code 0 and
      // error_code 22.
      reply.error_code = result;
      reply.listener_message = false;
    }
    if (code == 0) {
      // A quiet result: answered as done, nothing to publish.
      request.event_type = nullptr;
      request.event_order_id = nullptr;
      request.notify = false;
      return;
    }
  }
  if (reply.code != 0) {
    request.event_type = nullptr;
    request.event_order_id = nullptr;
    request.notify = false;
  }
}

namespace {

bool required_missing(const OrderRequest& request) {
  const TabulonOrderToken& row = *request.row;
  for (const char* name : row.required)
    if (!request.given(name)) return true;
  if ((row.rules & kPosIdOrOrderId) && !request.given("posId") && !request.given("orderId")) return true;
  // The item names are demanded just when lineNumber is present: adding lineNumber without level,
  // for example, turns a valid request into reply 4.
  if ((row.rules & kLineNeedsItem) && request.given("lineNumber") &&
      (!request.given("itemId") || !request.given("level") || !request.given("partCode")))
    return true;
  return false;
}

// Step 3: the token's case.
void dispatch(OrderRequest& request) {
  // The row has to be found before parsing, because it supplies the parameter names.
  const TabulonOrderToken* row = find_order_token(request.context, request.message->token);
  if (!row) {
    request.reply.fail(1);
    request.notify = false;
    return;
  }
  request.row = row;
  // Raises the context's sync_mode, which run_order_request stored in request.sync before the
  // call; other rows leave that value as it is here.
  if (row->sync == OrderSync::always) request.sync = 1;
  // The parser's return value is used directly as the reply code, such as 2 for an unsupported
  // format or 20 for malformed XML.
  const int parsed = tabulon::parse_request(request.pool, request.message, request.reply.error_text,
                                            sizeof(request.reply.error_text), &request.params, row->parameters);
  if (parsed != 0) {
    request.reply.fail(parsed);
    request.notify = false;
    return;
  }
  if (required_missing(request)) {
    request.reply.fail(4);
    request.notify = false;
    return;
  }
  // posId is certain to be present here: rows with OrderSelectDb::yes list it as required, and
  // those with without_order_id carry kPosIdOrOrderId, so a missing orderId implies a posId.
  if (row->db == OrderSelectDb::yes || (row->db == OrderSelectDb::without_order_id && !request.given("orderId")))
    apr_dbd_set_dbname(request.session->driver, request.pool, request.session->handle, request.param("posId"));
  // Set before the operation runs, so the operation may replace the type, and map_result can still
  // clear it after a failure.
  request.event_type = row->event_type;
  request.notify = true;
  map_result(request, row->operation(request));
}

// Text that is not a number counts as 0 and does not block. After an unknown token params is still
// null, so the lookup must cope with a null table.
bool blocked(const OrderRequest& request) {
  const char* block = request.param("blkopnotify");
  return *block && std::strtol(block, nullptr, 10) != 0;
}

}  // namespace

int run_order_request(TabulonJob* job) {
  TabulonContext* context = job->context;
  // One order request at a time, until its pool is gone.
  const kitbag::AprLockGuard order_guard(context->order_mutex);

  OrderRequest request;
  request.pool = job->pool;
  request.context = context;
  request.session = job->session;
  request.message = job->message;
  request.token_name = MB_GetTokenName(job->message->token);
  sys_log_debug("[%s] Received", request.token_name);
  TabulonDbSession* session = job->session;
  apr_cpystrn(session->savepoint_base, request.token_name, sizeof(session->savepoint_base));
  // Reset per request, since the timing line prints it even when no transaction was closed.
  session->commit_time = 0;
  // A failure's text is this request's own, never one an earlier request
  // left in the session.
  tabulon::clear_last_error(session);
  // Taken after the mutex is held, so the reported times leave out the wait for earlier requests.
  const int64_t start = tabulon::now_ms();
  request.sync = context->sync_mode;

  dispatch(request);

  if (ordermgr_isInTransaction(session)) {
    // A failed request never commits what it changed.
    if (request.reply.code != 0) ordermgr_setTransactionState(session, 1);
    const int rc = ordermgr_closeTransaction(request.pool, session, request.sync);
    // A failed close replaces whatever the operation had prepared, even a success: the code
    // becomes 21 and both publications are cancelled, because the change was not stored.
    if (rc != 0) {
      const char* posid = request.given("posId") ? request.param("posId") : "UNDEFINED";
      sys_log_error("FAILED TO COMMIT LAST TRANSACTION: POSId=%s Token=%s rc=%d msgerr=%s", posid, request.token_name,
                    request.reply.error_code, session->last_error ? session->last_error : "");
      ++session->failed_commits;
      request.reply.code = 21;
      request.reply.error_code = rc;
      request.reply.listener_message = false;
      request.reply.set_text(session->last_error ? session->last_error : "");
      request.event_type = nullptr;
      request.event_order_id = nullptr;
    }
  }

  if (request.reply.code != 0) request.notify = false;
  tabulon::send_reply(context, request.pool, request.message, request.reply);
  request.message = nullptr;
  job->message = nullptr;
  const int64_t reply_time = tabulon::now_ms() - start;

  // Null when posId was not given, which suppresses both publications; a request identified by
  // orderId alone therefore announces nothing here.
  const char* posid = request.given_or_null("posId");
  int64_t picture_time = 0;
  if (!blocked(request) && request.notify && posid && request.event_type) {
    const int64_t before = tabulon::now_ms();
    notify_orderModified(request.pool, context, session, request.event_type, posid, nullptr);
    picture_time = tabulon::now_ms() - before;
  }
  const int64_t total = tabulon::now_ms() - start;
  if (request.reply.code == 0)
    sys_log_debug("[%s] Replied. [rc:%d] [total time %ld ms] [reply time: %ld ms] [order picture: %ld ms] [commit "
                  "time: %ld ms]",
                  request.token_name, request.reply.code, static_cast<long>(total), static_cast<long>(reply_time),
                  static_cast<long>(picture_time), static_cast<long>(session->commit_time));
  else
    sys_log_error("[%s] Replied. [rc:%d] [total time %ld ms] [reply time: %ld ms] [order picture: %ld ms] [commit "
                  "time: %ld ms]",
                  request.token_name, request.reply.code, static_cast<long>(total), static_cast<long>(reply_time),
                  static_cast<long>(picture_time), static_cast<long>(session->commit_time));
  // Depends on neither notify nor blkopnotify, which govern the regular publication. It runs after
  // the total was taken, so its time is not in the timing line.
  if (request.event_order_id && posid && request.event_type)
    notify_orderModified(request.pool, context, session, request.event_type, posid, request.event_order_id);

  // Parameters and posid may point into this pool, so nothing may use them after this step.
  apr_pool_destroy(job->pool);
  return 0;
}

int order_manager(TabulonJob* job) { return run_order_request(job); }
