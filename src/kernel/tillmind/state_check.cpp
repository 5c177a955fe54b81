/*
 * The state check (state.h): the operation table, the values of each
 * operation, its rules against the state of the POS in the order the
 * table below gives them, and the veto round with the listeners of
 * POS_QUERYCHANGESTATE. Also the check of TK_POS_EXECUTEACTION, the count
 * of open operators and the POSState element both state events carry.
 *
 * Numbers are checked before anything reaches a statement or a listener:
 * the POS id, an operator id and a business period must be whole decimal
 * numbers, an initial float a decimal; an operator name or level that XML
 * cannot carry is refused as well. Each refusal is SE_BADPARAM.
 *
 * The rules are checked holding the context's mutex (the operator counts
 * are read from the database meanwhile); the mutex is released before the
 * listeners are asked.
 */
#include <apr_strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "database.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/true_decimal.h"
#include "model.h"
#include "state.h"
#include "state_ops.h"
#include "switchyard/cxx/params.h"
#include "switchyard/easy.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

// The time is in microseconds: 120'000'000 / 1'000'000 = 120 seconds.
constexpr int64_t kQueryTimeout = 120'000'000;  // 120 s
// The POS id of an action request is its second value, index 1, so fewer than two values cannot
// name a POS.
constexpr int kExecuteActionMinimum = 2;

// A refusal: its code and the message returned with it.
struct Refusal {
  // Only the code decides: 0 allows, and a refusal may well carry an empty message.
  int code = 0;
  std::string message;
};

// The first value of the first row of a result, as a number (0 when none).
int first_value(const dbresult* res) {
  const ll_node* rows = res && res->rows ? &res->rows->link : nullptr;
  for (const dbrow* row : kitbag::ll_items<dbrow>(rows)) {
    // Row and column are picked by their own number and index, not by their place in the lists. A
    // null result, an empty list or a value that is not a whole number ends in 0.
    if (row->number != 0) continue;
    const ll_node* cols = row->columns ? &row->columns->link : nullptr;
    for (const dbcolumn* col : kitbag::ll_items<dbcolumn>(cols)) {
      int value = 0;
      if (col->index == 0 && col->value && decimal_int(col->value, &value)) return value;
    }
  }
  return 0;
}

// The text of a present value, or "".
const char* value_of(const switchyard::ParamValues& params, size_t i) {
  // A missing value never reaches the caller as a null pointer. The text belongs to params, so the
  // pointer must not be kept longer than params.
  return i < params.size() && params[i] ? params[i]->c_str() : "";
}

// The operation's values: numbers checked, texts XML can carry.
int check_values(const state_operation& op, const switchyard::ParamValues& params) {
  const auto number = [&](size_t i, const char* what) {
    int value = 0;
    if (decimal_int(value_of(params, i), &value)) return true;
    sys_log_warn("invalid %s for %s: [%s] is not a decimal number", what, op.change, value_of(params, i));
    return false;
  };
  const auto text = [&](size_t i, const char* what) {
    const size_t at = kitbag::xml_unfit_at(value_of(params, i));
    if (at == std::string_view::npos) return true;
    sys_log_warn("invalid %s for %s: a byte XML cannot carry at offset %d", what, op.change, static_cast<int>(at));
    return false;
  };
  // The POS id is the first value of every operation, so it is checked once, ahead of the values
  // that differ by operation.
  if (!number(0, "POS id")) return SE_BADPARAM;
  switch (op.token) {
    case TK_POS_BUSINESSBEGIN:
      if (!number(1, "business period")) return SE_BADPARAM;
      break;
    case TK_POS_USEROPEN: {
      true_decimal amount;
      if (!number(1, "operator id")) return SE_BADPARAM;
      // The float may have decimals, such as 100.50, so it is parsed as a true_decimal and not
      // with the whole-number check. The parsed amount is dropped here; check_operation parses the
      // text again when it builds the event.
      if (string2true_decimal(&amount, value_of(params, 2)) != TD_OK) {
        sys_log_warn("invalid initial float for %s: [%s] is not a decimal number", op.change, value_of(params, 2));
        return SE_BADPARAM;
      }
      if (!text(3, "operator name") || !text(4, "operator level")) return SE_BADPARAM;
      break;
    }
    case TK_POS_USERLOGIN:
      if (!number(1, "operator id") || !text(2, "operator name")) return SE_BADPARAM;
      break;
    case TK_POS_USERLOGOUT:
      if (!number(1, "operator id")) return SE_BADPARAM;
      break;
    default:
      break;
  }
  return 0;
}

// The rules of the operation, in order, under the context's mutex; the
// first one violated, or code 0.
Refusal check_rules(controller_ctx* ctl, posctx* ctx, const state_operation& op, int operid, int period) {
  const posmodel* m = ctx->model;
  // Order states 1 and 3 both count as an order in progress; login, logout and pause are refused
  // in either.
  const bool in_progress = m->order_state == 1 || m->order_state == 3;
  const bool opened = m->state == POS_STATE_OPENED;
  const bool blocked_or_opened = m->state == POS_STATE_BLOCKED || opened;
  // The count is always taken for this context's POS and the given period. It returns a code of
  // its own, so a failed query refuses the operation instead of passing for a count of 0.
  const auto open_count = [&](int id, int* count) { return getopercount(ctl, ctx->posid, period, id, count); };
  int count = 0;
  int rc = 0;
  switch (op.token) {
    case TK_POS_BUSINESSBEGIN:
      if (m->state != POS_STATE_UNDEFINED && m->state != POS_STATE_CLOSED) return {SE_DAYNOTCLOSED, {}};
      break;
    case TK_POS_BUSINESSEND:
      if (!blocked_or_opened) return {SE_DAYNOTOPENED, {}};
      // Operator id 0 counts all operators, so the day cannot end while even one opening has no
      // close time.
      if ((rc = open_count(0, &count)) != 0) return {rc, {}};
      if (count > 0) {
        char text[128];
        std::snprintf(text, sizeof text, "there are still %d operators opened in the database, close it first", count);
        return {SE_OPEROPENED, text};
      }
      break;
    case TK_POS_USEROPEN:
      if (!opened) return {SE_DAYNOTOPENED, {}};
      // Only the operator being opened is counted: others may be open at the same time, but the
      // same one cannot be opened twice in a period.
      if ((rc = open_count(operid, &count)) != 0) return {rc, {}};
      if (count > 0) return {SE_OPEROPENED, "this operator is already opened, close it first"};
      break;
    case TK_POS_USERLOGIN:
    case TK_POS_USERLOGOUT:
      // Login needs an opened POS, while logout is also possible on a blocked one. On a blocked
      // POS a login is refused with SE_DAYNOTOPENED, and a logout goes on to the order and
      // operator rules.
      if (op.token == TK_POS_USERLOGIN ? !opened : !blocked_or_opened) return {SE_DAYNOTOPENED, {}};
      if (in_progress) return {SE_ORDEROPENED, {}};
      if ((rc = open_count(operid, &count)) != 0) return {rc, {}};
      if (count == 0) return {SE_OPEROPENED, "this operator is not opened"};
      break;
    case TK_POS_USERPAUSE:
      if (!opened) return {SE_DAYNOTOPENED, {}};
      if (in_progress) return {SE_ORDEROPENED, {}};
      // Pause takes no operator id; it acts on the current operator of the loaded model, so no
      // count is read from the database.
      if (!m->oper || m->oper->state != OPER_STATE_LOGGEDIN) return {SE_OPERNOTLOGGEDIN, {}};
      break;
    default:
      break;
  }
  return {};
}

// The listeners' answer to POS_QUERYCHANGESTATE (the reply, the send's
// status): 0 allows.
Refusal veto_answer(const state_operation& op, const MB_Message* reply, int status) {
  if (!reply) {
    sys_log_warn("error %d sending events for operation=%s token=%s", status, op.change, "");
    // Without a reply the operation is refused even if the send left status at 0; SE_MB_SNDMSG
    // then stands in, since a code of 0 would allow it.
    return {status != 0 ? status : SE_MB_SNDMSG, {}};
  }
  if (reply->token == TK_EVT_EVENT) return {};
  if (reply->token != TK_SYS_ACK) {
    sys_log_warn("error %d sending events for operation=%s token=%s", status, op.change, MB_GetTokenName(reply->token));
    return {status != 0 ? status : SE_MB_SNDMSG, {}};
  }
  // An acknowledgement carries a code and, optionally, a text. Code 0 allows; code 12 with the
  // text "busy" refuses with 12 and that text. One in another format, or without a whole number as
  // its first value, is refused with SE_BADPARAM and not taken as consent.
  const switchyard::ParamValues values =
      reply->format == FM_PARAM ? switchyard::read_params(reply, 2) : switchyard::ParamValues{};
  int code = 0;
  if (switchyard::param_count(values) == 0 || !decimal_int(values[0]->c_str(), &code)) {
    sys_log_warn("error %d sending events for operation=%s token=%s", SE_BADPARAM, op.change,
                 MB_GetTokenName(reply->token));
    return {SE_BADPARAM, {}};
  }
  if (code == 0) return {};
  return {code, values.size() > 1 && values[1] ? *values[1] : std::string()};
}

// Offers the operation to the listeners of POS_QUERYCHANGESTATE.
Refusal ask_listeners(controller_ctx* ctl, const state_operation& op, int posid, const std::string& event) {
  int status = 0;
  MB_Message* reply = MB_EasyEvtSend(ctl->bus, "POS_QUERYCHANGESTATE", op.change, event.c_str(), 1, posid, nullptr,
                                     kQueryTimeout, &status, __FILE__, __LINE__);
  // The answer holds its own copy of the listener's text, so the reply can be released before the
  // answer is returned.
  Refusal answer = veto_answer(op, reply, status);
  MB_ReleaseMessage(reply);
  return answer;
}

// The check of a state operation.
Refusal check_operation(controller_ctx* ctl, MB_Message* request, const state_operation& op) {
  // At most op.slots values are read and op.minimum must be present. An open reads five but needs
  // three, so its operator name and level may be left out.
  const switchyard::ParamValues params = switchyard::read_params(request, op.slots);
  const size_t given = switchyard::param_count(params);
  if (given < op.minimum) {
    sys_log_warn("invalid parameters, expected %d, got %d", static_cast<int>(op.minimum), static_cast<int>(given));
    return {SE_BADPARAM, {}};
  }
  if (const int rc = check_values(op, params); rc != 0) return {rc, {}};
  int posid = 0;
  // The result can be ignored because check_values has already accepted this same text as a whole
  // number.
  decimal_int(value_of(params, 0), &posid);
  posctx* ctx = find_posctx(ctl, posid);
  if (!ctx) {
    sys_log_warn("Could not find context for posid: %d", posid);
    return {SE_NOTFOUND, {}};
  }
  bool loaded = false;
  {
    // The flag is read under the mutex, and the guard's block ends before read_dbctx, which is
    // called with the mutex free.
    kitbag::AprLockGuard guard(ctx->mutex);
    loaded = ctx->loaded != 0;
  }
  if (!loaded) {
    if (const int rc = read_dbctx(ctl, ctx, nullptr); rc != 0) {
      sys_log_warn("error %d reading database", rc);
      return {rc, {}};
    }
  }

  std::string event;
  {
    // The mutex is held from the rules until the event text is complete, so both see the same
    // state. The model and operator pointers are used only inside this block; the event is a
    // string of its own and outlives it.
    kitbag::AprLockGuard guard(ctx->mutex);
    const posmodel* m = ctx->model;
    const int current = m->oper ? m->oper->id : 0;
    // The operator defaults to the current one, or 0 without one. If operator 3 is current and a
    // login names 7, the rules and the event use 7, and the log line still shows 3. The period
    // likewise comes from the model unless a business begin supplies a new one.
    int operid = current;
    if (op.takes_operator) decimal_int(value_of(params, 1), &operid);
    int period = m->business_period;
    if (op.token == TK_POS_BUSINESSBEGIN) decimal_int(value_of(params, 1), &period);

    Refusal refusal = check_rules(ctl, ctx, op, operid, period);
    if (refusal.code != 0) {
      sys_log_warn("error %d (%s) checking state (pos=%d operator=%d state=%d-%s) for the given operation: %d",
                   refusal.code, sys_errget(refusal.code), posid, current, m->state, pos_state_name(m->state),
                   request->token);
      return refusal;
    }

    // An operation whose operator has no record yet (a business begin
    // without current operator, a first open) is offered all the same,
    // with the float given or "0.00" and a session id without operator.
    const posoperator* record = find_operator(m, operid);
    char amount[TD_TEXT_SIZE] = "0.00";
    if (op.token == TK_POS_USEROPEN) {
      true_decimal given_float;
      // The text passed check_values, so it parses again here. Writing it back from the
      // true_decimal gives listeners the amount as the library formats it, not as it was typed.
      string2true_decimal(&given_float, value_of(params, 2));
      truedec2str(amount, &given_float);
    } else if (record) {
      truedec2str(amount, &record->initial_float);
    }
    const std::string session = session_id(ctx, record);
    // The text fields are views into params, amount and session, so these must stay alive until
    // write_posstate_event has returned.
    posstate_fields fields;
    fields.posid = posid;
    fields.state = m->state;
    fields.operatorid = operid;
    fields.operatorname = op.token == TK_POS_USERLOGIN ? value_of(params, 2) : "";
    fields.operatorstate = op.query_operstate;
    fields.initialfloat = amount;
    fields.period = period;
    fields.sessionid = session;
    const char* field = nullptr;
    size_t offset = 0;
    // The writer can still refuse after check_values, because the session id was not among the
    // values checked there.
    if (!write_posstate_event(&event, "POS_QUERYCHANGESTATE", op.change, fields, &field, &offset)) {
      sys_log_warn("invalid %s for %s: a byte XML cannot carry at offset %d", field, op.change,
                   static_cast<int>(offset));
      return {SE_BADPARAM, {}};
    }
  }
  return ask_listeners(ctl, op, posid, event);
}

// The check of TK_POS_EXECUTEACTION: a known POS, loaded. No listener.
int check_action(controller_ctx* ctl, MB_Message* request) {
  const switchyard::ParamValues params = switchyard::read_params(request, kExecuteActionMinimum);
  const size_t given = switchyard::param_count(params);
  if (given < static_cast<size_t>(kExecuteActionMinimum)) {
    sys_log_warn("invalid parameters, expected %d, got %d", kExecuteActionMinimum, static_cast<int>(given));
    return SE_BADPARAM;
  }
  int posid = 0;
  // A POS id that is not a whole number skips the lookup and is answered with SE_NOTFOUND, the
  // same as an unknown POS.
  posctx* ctx = decimal_int(value_of(params, 1), &posid) ? find_posctx(ctl, posid) : nullptr;
  if (!ctx) {
    sys_log_warn("Could not find context for posid: %d", std::atoi(value_of(params, 1)));
    return SE_NOTFOUND;
  }
  bool loaded = false;
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    loaded = ctx->loaded != 0;
  }
  if (loaded) return 0;
  const int rc = read_dbctx(ctl, ctx, nullptr);
  if (rc != 0) sys_log_warn("error %d reading database", rc);
  return rc;
}

void append_attribute(std::string* out, std::string_view name, int value) {
  out->append(" ").append(name).append("=\"").append(std::to_string(value)).append("\"");
}

}  // namespace

// ---- The operation table ----

namespace {

// After the token and change name come the values required, the values read, whether the second
// value is an operator id, and the operator state told to listeners. A login thus needs two
// values, reads up to three and announces OPER_STATE_LOGGEDIN; a pause takes no operator id and
// announces 0.
const state_operation kOperations[] = {
    {TK_POS_BUSINESSBEGIN, "BUSINESSBEGIN", 2, 2, false, 0},
    {TK_POS_BUSINESSEND, "BUSINESSEND", 1, 1, false, 0},
    {TK_POS_USEROPEN, "OPERATOROPEN", 3, 5, true, OPER_STATE_OPENED},
    {TK_POS_USERLOGIN, "OPERATORLOGIN", 2, 3, true, OPER_STATE_LOGGEDIN},
    {TK_POS_USERPAUSE, "OPERATORPAUSE", 1, 1, false, 0},
    {TK_POS_USERLOGOUT, "OPERATORLOGOUT", 2, 2, true, OPER_STATE_LOGGEDOUT},
};

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed. Null means the token is no state operation, which is how verify_state lets other requests
// pass.
const state_operation* find_state_operation(int32_t token) {
  for (const state_operation& op : kOperations)
    if (op.token == token) return &op;
  return nullptr;
}

const char* getevttype(int32_t token) {
  const state_operation* op = find_state_operation(token);
  return op ? op->change : nullptr;
}

bool decimal_int(const char* text, int* out) {
  if (!text) return false;
  // The digits are checked before strtol because strtol would also take leading blanks, a plus
  // sign or trailing text. "-12" passes; "-", "+5", " 5" and "5x" do not.
  const char* digits = *text == '-' ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  for (const char* c = digits; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  // Both range tests are needed: where long is as wide as int, overflow shows only in errno; where
  // it is wider, 2147483648 converts without error and is caught by INT_MAX. The output is
  // untouched on every refusal.
  if (errno != 0 || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

const posoperator* find_operator(const posmodel* model, int operid) {
  // The current operator is tried before the list, so its record wins if the id is in both. Null
  // means the operator has no record yet.
  if (model->oper && model->oper->id == operid) return model->oper;
  for (const posoperator* o : kitbag::ll_items<posoperator>(model->operators))
    if (o->id == operid) return o;
  return nullptr;
}

std::string session_id(const posctx* ctx, const posoperator* record) {
  // A stored session id is used as it stands; otherwise one is built, even for a null record. The
  // result is copied into the string before the local buffer goes away.
  if (record && record->session_id) return record->session_id;
  char built[128];
  return getsessionId(sizeof built, built, ctx, record);
}

bool write_posstate_event(std::string* out, std::string_view subject, std::string_view type, const posstate_fields& f,
                          const char** field, size_t* offset) {
  constexpr int kAttribute = XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR;
  out->clear();
  // On failure the attribute name is handed out as a C string that outlives this call, so callers
  // of this lambda must pass string literals. Text already appended stays in the output until the
  // final cleanup.
  const auto text = [&](std::string_view name, std::string_view value) {
    out->append(" ").append(name).append("=\"");
    if (!kitbag::xml_escape_append(*out, value, kAttribute)) {
      *field = name.data();
      *offset = kitbag::xml_unfit_at(value);
      return false;
    }
    out->append("\"");
    return true;
  };
  const int operstate =
      f.operatorstate >= OPER_STATE_OPENED && f.operatorstate <= OPER_STATE_LOGGEDOUT ? f.operatorstate : 0;
  out->append("<Event");
  // Writing stops at the first text that fails, so the reported field and offset belong to that
  // one and are not overwritten by a later attribute.
  bool ok = text("subject", subject) && text("type", type);
  if (ok) {
    out->append("><POSState");
    append_attribute(out, "posid", f.posid);
    append_attribute(out, "state", f.state);
    append_attribute(out, "operatorid", f.operatorid);
    ok = text("operatorname", f.operatorname);
  }
  if (ok) {
    append_attribute(out, "operatorstate", operstate);
    ok = text("initialfloat", f.initialfloat);
  }
  if (ok) {
    append_attribute(out, "period", f.period);
    ok = text("sessionid", f.sessionid);
  }
  if (!ok) {
    // Dropping the partial element keeps a caller from sending half an event.
    out->clear();
    return false;
  }
  out->append("/></Event>");
  return true;
}

int getopercount(controller_ctx* ctl, int posid, int period, int operid, int* count) {
  *count = 0;
  dbinstance* db = controller_db(ctl);
  dbconn* conn = db ? getConn(db, ctl->bus, posid) : nullptr;
  if (!conn) return SE_DBOPEN;
  // Every value joined to the statement is an int, so no request text reaches the SQL. For POS 2,
  // period 15 and operator 7 under USER_CONTROL_NONE, the condition is U.PosId=2,
  // U.BusinessPeriod=15, U.CloseTime IS NULL and U.OperatorId=7.
  std::string sql = "SELECT COUNT(*) FROM tillmind.UserCount U JOIN tillmind.PosState S ON S.PosId=U.PosId WHERE ";
  if (ctl->user_control_type != USER_CONTROL_TS) sql += "U.PosId=" + std::to_string(posid) + " AND ";
  sql += "U.BusinessPeriod=" + std::to_string(period);
  // Without user control the type is not compared; otherwise only POS that run under the same
  // control type are counted. This matters under USER_CONTROL_TS, where the POS id is left out and
  // the count spans every POS.
  if (ctl->user_control_type != USER_CONTROL_NONE)
    sql += " AND S.UserControlType=" + std::to_string(ctl->user_control_type);
  sql += " AND U.CloseTime IS NULL ";
  if (operid != 0) sql += "AND U.OperatorId=" + std::to_string(operid) + " ";
  dbresult* res = nullptr;
  const int rc = dbquery(conn, sql, &res);
  if (rc == 0) *count = first_value(res);
  // The result is freed before the connection goes back, and both happen after a failed query too.
  // The count then stays at the 0 set on entry, so callers must look at the code first.
  dbfreequery(&res);
  releaseConn(&conn);
  return rc;
}

int verify_state(controller_ctx* ctl, MB_Message* request, char* message, size_t size) {
  // The message is emptied first, so a caller never reads old text when the request passes or the
  // refusal has none. A null message or a size of 0 is accepted.
  if (message && size > 0) message[0] = '\0';
  Refusal refusal;
  if (request->token == TK_POS_EXECUTEACTION) {
    refusal.code = check_action(ctl, request);
  } else if (const state_operation* op = find_state_operation(request->token)) {
    refusal = check_operation(ctl, request, *op);
  }
  if (refusal.code == 0) return 0;
  // The token is overwritten only here, after the checks, which need the original one to choose
  // the operation and to log it. A refusal text longer than the buffer is cut and still
  // terminated.
  request->token = TK_SYS_NAK;
  if (message && size > 0) apr_cpystrn(message, refusal.message.c_str(), size);
  return refusal.code;
}
