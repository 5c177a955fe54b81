/*
 * The write of a state operation that passed the check (set_state) and the
 * handler of the six operations.
 *
 * The operation's statement, the opening's row (an open inserts it, a
 * logout closes it) and a history row with the values held before the
 * operation go in one transaction on a connection of the request's own,
 * under the context's mutex. A failure up to and including the commit
 * stores nothing: a failed commit is a failure too, since ending the
 * transaction releases the pinned connection and the persistence service
 * rolls back what is still open. After a failed commit the context is
 * loaded again, so that the model shows what the database holds, and
 * nothing is announced.
 *
 * After the commit the context is loaded again over the same connection,
 * the changed part of the model goes to the front end, POS_STATECHANGED to
 * the listeners of state changes and, once they acknowledged it,
 * POS_SYNC_STATE to the other POS for operator operations. A change the
 * listeners did not acknowledge stays stored and is answered TK_SYS_NAK.
 */
#include <string>
#include <vector>

#include "database.h"
#include "dispatch.h"
#include "handlers.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/true_decimal.h"
#include "model.h"
#include "state.h"
#include "state_ops.h"
#include "switchyard/cxx/params.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/easy.h"
#include "switchyard/tokens.h"

namespace {

constexpr int64_t kChangeTimeout = 1'200'000'000;  // 1200 s
constexpr int64_t kNoTimeout = -1;

const char* value_of(const switchyard::ParamValues& params, size_t i) {
  return i < params.size() && params[i] ? params[i]->c_str() : nullptr;
}

int number_of(const switchyard::ParamValues& params, size_t i) {
  int value = 0;
  decimal_int(value_of(params, i), &value);
  return value;
}

std::string id_or_null(int id) { return id != 0 ? std::to_string(id) : std::string("NULL"); }

// The operation's statements, in the order they run after BEGIN: the
// operation's own, the opening's row (open and logout), the history row.
// False when a text cannot be made a literal. Under the context's mutex.
bool compose(controller_ctx* ctl, const posctx* ctx, const state_operation& op, const switchyard::ParamValues& params,
             const dbconn* conn, std::vector<std::string>* out) {
  const posmodel* m = ctx->model;
  const std::string posid = std::to_string(ctx->posid);
  const int current = m->oper ? m->oper->id : 0;
  const int operid = op.takes_operator ? number_of(params, 1) : current;
  const std::string period = std::to_string(m->business_period);
  std::string sql;
  bool ok = true;
  switch (op.token) {
    case TK_POS_BUSINESSBEGIN:
    case TK_POS_BUSINESSEND: {
      const bool begin = op.token == TK_POS_BUSINESSBEGIN;
      out->push_back(
          "UPDATE tillmind.PosState SET State=" + std::to_string(begin ? POS_STATE_OPENED : POS_STATE_CLOSED) +
          ",BusinessPeriod=" + (begin ? std::to_string(number_of(params, 1)) : period) + " WHERE PosId=" + posid);
      break;
    }
    case TK_POS_USEROPEN:
    case TK_POS_USERLOGIN: {
      const bool open = op.token == TK_POS_USEROPEN;
      const char* name = value_of(params, open ? 3 : 2);
      sql = "UPDATE tillmind.PosState SET OpState=" + std::to_string(open ? OPER_STATE_OPENED : OPER_STATE_LOGGEDIN) +
            ",OperatorId=" + id_or_null(operid) + ",OperatorName=";
      ok = sql_literal(conn, name, &sql);
      sql += " WHERE PosId=" + posid;
      out->push_back(sql);
      if (!open) break;
      true_decimal amount;
      char canonical[TD_TEXT_SIZE] = "0.00";
      if (string2true_decimal(&amount, value_of(params, 2)) == TD_OK) truedec2str(canonical, &amount);
      sql =
          "INSERT INTO tillmind.UserCount(PosId,BusinessPeriod,OperatorId,OperatorName,InitialFloat,OperatorLevel) "
          "VALUES(" +
          posid + "," + period + "," + std::to_string(operid) + ",";
      ok = ok && sql_literal(conn, name, &sql);
      sql += ",";
      ok = ok && sql_literal(conn, canonical, &sql);
      sql += ",";
      ok = ok && sql_literal(conn, value_of(params, 4), &sql);
      sql += ")";
      out->push_back(sql);
      break;
    }
    case TK_POS_USERPAUSE:
      out->push_back("UPDATE tillmind.PosState SET OpState=" + std::to_string(OPER_STATE_PAUSED) +
                     " WHERE OperatorId=" + std::to_string(current));
      break;
    case TK_POS_USERLOGOUT:
      out->push_back("UPDATE tillmind.PosState SET OpState=" + std::to_string(OPER_STATE_LOGGEDOUT) +
                     " WHERE OperatorId=" + std::to_string(operid));
      out->push_back("UPDATE tillmind.UserCount SET CloseTime=DATETIME('NOW'), LastState=4 WHERE " +
                     (ctl->user_control_type != USER_CONTROL_TS ? "PosId=" + posid + " AND " : std::string()) +
                     "BusinessPeriod=" + period + " AND OperatorId=" + std::to_string(operid) +
                     " AND CloseTime IS NULL");
      break;
    default:
      return false;
  }
  out->push_back("INSERT INTO tillmind.PosHistory(PosId,State,BusinessPeriod,UserId,UserState) VALUES(" + posid + "," +
                 std::to_string(m->state) + "," + period + "," + id_or_null(operid) + "," +
                 std::to_string(m->oper ? m->oper->state : 0) + ");");
  return ok;
}

int run(dbconn* conn, const std::string& sql) {
  dbresult* res = nullptr;
  const int rc = dbquery(conn, sql, &res);
  dbfreequery(&res);
  return rc;
}

// The POSState element after the operation. Under the context's mutex.
bool changed_event(const posctx* ctx, const state_operation& op, const switchyard::ParamValues& params,
                   std::string* event) {
  const posmodel* m = ctx->model;
  posstate_fields fields;
  fields.posid = ctx->posid;
  fields.state = m->state;
  fields.operatorid = op.takes_operator ? number_of(params, 1) : (m->oper ? m->oper->id : 0);
  const char* name = op.token == TK_POS_USERLOGIN  ? value_of(params, 2)
                     : op.token == TK_POS_USEROPEN ? value_of(params, 3)
                                                   : nullptr;
  fields.operatorname = name ? name : "";
  switch (op.token) {
    case TK_POS_USEROPEN:
      fields.operatorstate = OPER_STATE_OPENED;
      break;
    case TK_POS_USERLOGIN:
      fields.operatorstate = OPER_STATE_LOGGEDIN;
      break;
    case TK_POS_USERPAUSE:
      fields.operatorstate = OPER_STATE_PAUSED;
      break;
    case TK_POS_USERLOGOUT:
      fields.operatorstate = OPER_STATE_LOGGEDOUT;
      break;
    case TK_POS_BUSINESSEND:
      fields.operatorstate = m->oper ? m->oper->state : 0;
      break;
    default:
      fields.operatorstate = 0;
  }
  const posoperator* record = find_operator(m, fields.operatorid);
  char amount[TD_TEXT_SIZE] = "0.00";
  if (record) truedec2str(amount, &record->initial_float);
  fields.initialfloat = amount;
  fields.period = m->business_period;
  const std::string session = session_id(ctx, record);
  fields.sessionid = session;
  const char* field = nullptr;
  size_t offset = 0;
  if (write_posstate_event(event, "POS_STATECHANGED", op.change, fields, &field, &offset)) return true;
  sys_log_warn("invalid %s for %s: a byte XML cannot carry at offset %d", field, op.change, static_cast<int>(offset));
  return false;
}

// Steps from the transaction to the events, on the request's connection.
int apply(controller_ctx* ctl, posctx* ctx, const state_operation& op, const switchyard::ParamValues& params,
          dbconn* conn) {
  kitbag::AprLockGuard guard(ctx->mutex);
  std::vector<std::string> statements;
  if (!compose(ctl, ctx, op, params, conn, &statements)) {
    sys_log_warn("Error %d updating database", SE_DBQUERY);
    return SE_DBQUERY;
  }
  if (const int rc = run(conn, "BEGIN TRANSACTION"); rc != 0) {
    sys_log_warn("Error %d starting transaction", rc);
    return rc;
  }
  for (const std::string& sql : statements) {
    if (const int rc = run(conn, sql); rc != 0) {
      sys_log_warn("Error %d updating database", rc);
      guard.unlock();
      if (run(conn, "ROLLBACK TRANSACTION") != 0)
        sys_log_warn("Error applying database transaction (%s)", "ROLLBACK TRANSACTION");
      return rc;
    }
  }
  const int committed = run(conn, "COMMIT TRANSACTION");
  if (committed != 0) sys_log_warn("Error applying database transaction (%s)", "COMMIT TRANSACTION");
  release_transaction(conn);
  ctx->loaded = 0;
  if (const int rc = read_dbctx(ctl, ctx, conn); rc != 0) {
    sys_log_warn("Error reading database");
    return committed != 0 ? committed : rc;
  }
  if (committed != 0) return committed;

  const bool business = op.token == TK_POS_BUSINESSBEGIN || op.token == TK_POS_BUSINESSEND;
  if (notify_model_change(ctl->bus, ctx, op.change, business ? xmlmodel_state : xmlmodel_operator) != 0)
    sys_log_warn("Could not notify posid '%d' about a '%s' change.", ctx->posid, op.change);
  std::string event;
  const bool written = changed_event(ctx, op, params, &event);
  guard.unlock();
  if (!written) return SE_MB_SNDMSG;

  int status = 0;
  MB_Message* reply = MB_EasyEvtSend(ctl->bus, "POS_STATECHANGED", op.change, event.c_str(), 1, ctx->posid, nullptr,
                                     kChangeTimeout, &status, __FILE__, __LINE__);
  const int32_t token = reply ? reply->token : 0;
  MB_ReleaseMessage(reply);
  if (token != TK_EVT_EVENT && token != TK_SYS_ACK) {
    sys_log_warn("error sending events for operation=%s rc=%d token=%s", op.change, status,
                 reply ? MB_GetTokenName(token) : "");
    return SE_MB_SNDMSG;
  }
  if (!business) {
    MB_Message* ack = MB_EasyEvtSend(ctl->bus, "POS_SYNC_STATE", op.change, "", 0, ctx->posid, nullptr, kNoTimeout,
                                     &status, __FILE__, __LINE__);
    if (!ack) sys_log_warn("Could not send event subject '%s'. rc: %d", "POS_SYNC_STATE", status);
    MB_ReleaseMessage(ack);
  }
  return 0;
}

}  // namespace

int set_state(controller_ctx* ctl, MB_Message* request) {
  const state_operation* op = find_state_operation(request->token);
  if (!op) return SE_BADPARAM;
  const switchyard::ParamValues params = switchyard::read_params(request, op->slots);
  int posid = 0;
  posctx* ctx = decimal_int(value_of(params, 0), &posid) ? find_posctx(ctl, posid) : nullptr;
  if (!ctx) {
    sys_log_warn("Could not find context for posid: %d", posid);
    return SE_NOTFOUND;
  }
  dbinstance* db = controller_db(ctl);
  if (!db) return SE_DBINIT;
  dbconn* conn = getConn(db, ctl->bus, posid);
  if (!conn) {
    sys_log_warn("Failed to get a database connection");
    return SE_DBOPEN;
  }
  const int rc = apply(ctl, ctx, *op, params, conn);
  releaseConn(&conn);
  return rc;
}

void handlemsg_state(controller_ctx* ctl, MB_Message* request) {
  answer_request(ctl, request, set_state(ctl, request) == 0 ? TK_SYS_ACK : TK_SYS_NAK);
}
