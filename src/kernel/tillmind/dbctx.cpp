/*
 * The load of one POS context from the database (read_dbctx), in its
 * named steps: the POS row (inserted empty on the first load of a POS), the
 * operator openings of the business period, the custom properties, then
 * the block time, checked without notification. The whole load runs under
 * the context's nested mutex, so a caller that already holds it may load.
 *
 * A load that fails returns the failing statement's code and leaves the
 * loaded flag clear, so that callers refuse their request and the next one
 * loads again; what the load had already changed in the model stays.
 *
 * Also here: the owned-text hash tables of the model and the select of the
 * operator openings, which the user list reuses with its own condition.
 */
#include <apr_hash.h>
#include <apr_strings.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "blocktime.h"
#include "database.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "tillmind.h"

namespace {

// Guards the creation of the controller's access record on demand.
std::mutex db_creation;

bool named(const char* name, const char* wanted) { return name && strcasecmp(name, wanted) == 0; }

// A stored decimal number; `fallback` for NULL or any other text.
int stored_int(const char* text, int fallback = 0) {
  if (!text || !*text) return fallback;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) return fallback;
  return static_cast<int>(value);
}

// Replaces an owned text by a copy of `text` (NULL for NULL). A copy that
// cannot be made leaves NULL.
void set_text(char*& field, const char* text) {
  if (field) sys_free(field);
  field = text ? kitbag::tracked_strdup(text) : nullptr;
}

[[noreturn]] void assertion_failure(const char* expression) {
  sys_log_fatal("ASSERTION FAILURE for expression: \"%s\"", expression);
  std::fflush(stdout);
  std::_Exit(SE_MEMORY);
}

void free_operator(posoperator* oper) {
  if (!oper) return;
  set_text(oper->name, nullptr);
  set_text(oper->level, nullptr);
  set_text(oper->session_id, nullptr);
  sys_free(oper);
}

posoperator* new_operator(const char* expression) {
  auto* oper = static_cast<posoperator*>(sys_calloc(sizeof(posoperator)));
  if (!oper) assertion_failure(expression);
  string2true_decimal(&oper->initial_float, "0");
  return oper;
}

// The current operator, created when missing.
posoperator* current_operator(posmodel* model) {
  if (!model->oper) model->oper = new_operator("ctx->model->oper");
  return model->oper;
}

// Step 5's State column: 1 to 3 kept, anything else UNDEFINED (a stored 0,
// the state of a POS never opened, without a warning).
int stored_state(const char* text) {
  const int state = stored_int(text, -1);
  if (state >= POS_STATE_UNDEFINED && state <= POS_STATE_CLOSED) return state;
  sys_log_warn("POS State defined to %d-%s it was: %s", POS_STATE_UNDEFINED, "UNDEFINED", text ? text : "NULL");
  return POS_STATE_UNDEFINED;
}

// Step 4: the empty row of a POS that has none.
int insert_state(controller_ctx* ctl, posctx* ctx, dbconn* conn) {
  const posmodel* model = ctx->model;
  const posoperator* oper = model->oper;
  std::string sql = "INSERT INTO tillmind.PosState(PosId,State,BusinessPeriod,OperatorId,OperatorName,OpState,"
                    "PodType,PosFunction,UserControlType) VALUES(" +
                    std::to_string(ctx->posid) + "," + std::to_string(model->state) + "," +
                    std::to_string(model->business_period) + "," +
                    (oper && oper->id != 0 ? std::to_string(oper->id) : std::string("NULL")) + ",";
  bool escaped = sql_literal(conn, oper ? oper->name : nullptr, &sql);
  sql += ',';
  sql += std::to_string(oper ? oper->state : 0);
  sql += ',';
  escaped = escaped && sql_literal(conn, model->pod_type, &sql);
  sql += ",";
  escaped = escaped && sql_literal(conn, model->pos_function, &sql);
  sql += ',';
  sql += std::to_string(ctl->user_control_type);
  sql += ')';
  if (!escaped) return SE_DBQUERY;
  dbresult* res = nullptr;
  const int rc = dbquery(conn, sql, &res);
  dbfreequery(&res);
  return rc;
}

// Step 5: the POS row into the model, column by column, last column first.
// The current operator exists when the row names one (an id other than 0)
// in a state of 1 to 4; otherwise it is removed, whichever column says so.
void apply_state_row(posctx* ctx, const dbrow* row) {
  posmodel* model = ctx->model;
  bool remove_operator = false;
  const ll_node* head = row->columns ? &row->columns->link : nullptr;
  for (const dbcolumn* col : kitbag::ll_items<dbcolumn>(head)) {
    const char* name = col->name;
    const char* value = col->value;
    if (named(name, "State")) {
      model->state = stored_state(value);
    } else if (named(name, "BusinessPeriod")) {
      model->business_period = stored_int(value);
    } else if (named(name, "OpState")) {
      const int state = stored_int(value);
      if (state >= OPER_STATE_OPENED && state <= OPER_STATE_LOGGEDOUT)
        current_operator(model)->state = state;
      else
        remove_operator = true;
    } else if (named(name, "OperatorId")) {
      const int id = stored_int(value);
      if (value && id != 0)
        current_operator(model)->id = id;
      else
        remove_operator = true;
    } else if (named(name, "OperatorName") || named(name, "SessionId") || named(name, "OperatorLevel")) {
      if (!value && !model->oper) continue;
      posoperator* oper = current_operator(model);
      char*& field = named(name, "OperatorName") ? oper->name : named(name, "SessionId") ? oper->session_id
                                                                                         : oper->level;
      set_text(field, value);
    } else if (named(name, "MainScreenId")) {
      if (!value) continue;
      const int screen = stored_int(value);
      if (model->current_screen == model->main_screen) model->current_screen = screen;
      model->main_screen = screen;
    } else if (named(name, "LanguageName")) {
      if (value) set_text(model->language, value);
    } else if (named(name, "PodType")) {
      set_text(model->pod_type, value);
    } else if (named(name, "PosFunction")) {
      set_text(model->pos_function, value);
    }
  }
  if (remove_operator) {
    free_operator(model->oper);
    model->oper = nullptr;
  }
}

// Step 8: the openings, oldest first, into the current operator and the
// operators list.
void apply_openings(controller_ctx* ctl, posctx* ctx, const dbresult* res) {
  posmodel* model = ctx->model;
  const ll_node* rows = res->rows ? &res->rows->link : nullptr;
  for (const dbrow* row : kitbag::ll_items<dbrow>(rows)) {
    true_decimal initial_float;
    if (string2true_decimal(&initial_float, dbcolumn_value(row, "initialFloat")) != 0)
      string2true_decimal(&initial_float, "0");
    const int id = stored_int(dbcolumn_value(row, "id"));
    const char* session = dbcolumn_value(row, "sessionId");
    int last = stored_int(dbcolumn_value(row, "lastOpState"));
    if (last < OPER_STATE_OPENED || last > OPER_STATE_LOGGEDOUT) last = 0;
    const char* closed = dbcolumn_value(row, "closeTime");
    int state = closed && *closed ? OPER_STATE_LOGGEDOUT : OPER_STATE_OPENED;
    if (state == OPER_STATE_OPENED && last != 0) state = last;

    if (posoperator* oper = model->oper; oper && oper->id == id) {
      set_text(oper->session_id, session);
      ++oper->count;
      if (ctl->user_control_type == USER_CONTROL_TS) {
        oper->state = last;
      } else if (state == OPER_STATE_OPENED) {
        state = oper->state;
        oper->initial_float = initial_float;
      }
    }
    posoperator* entry = nullptr;
    for (posoperator* o : kitbag::ll_items<posoperator>(model->operators))
      if (o->id == id) entry = o;
    if (!entry) {
      entry = new_operator("oper");
      entry->id = id;
      ll_insert(&model->operators, nullptr, entry);
    }
    ++entry->count;
    set_text(entry->name, dbcolumn_value(row, "name"));
    set_text(entry->level, dbcolumn_value(row, "level"));
    entry->initial_float = initial_float;
    entry->state = state;
    set_text(entry->session_id, session);
  }
}

// Step 9: the custom properties.
void apply_custom(posctx* ctx, const dbresult* res) {
  const ll_node* rows = res->rows ? &res->rows->link : nullptr;
  for (const dbrow* row : kitbag::ll_items<dbrow>(rows)) {
    const char* name = dbcolumn_value(row, "PropName");
    const char* value = dbcolumn_value(row, "PropValue");
    if (name) hashtable_set(ctx->model->custom, name, value ? value : "");
  }
}

// Runs a statement of the load; the failure is logged again here.
int load_query(dbconn* conn, const std::string& sql, dbresult** res) {
  const int rc = dbquery(conn, sql, res);
  if (rc != 0) sys_log_warn("Error %d in dbquery", rc);
  return rc;
}

// The steps that run on the connection under the context's mutex; the
// code of the first failing statement.
int load_context(controller_ctx* ctl, posctx* ctx, dbconn* conn) {
  posmodel* model = ctx->model;
  const std::string posid = std::to_string(ctx->posid);
  dbresult* res = nullptr;
  int rc = load_query(conn,
                      "SELECT *,(SELECT U.OperatorLevel FROM tillmind.UserCount U WHERE U.PosId=S.PosId AND "
                      "U.OperatorId=S.OperatorId AND U.BusinessPeriod=S.BusinessPeriod AND U.CloseTime IS NULL "
                      "LIMIT 1) AS OperatorLevel FROM tillmind.PosState S WHERE S.PosId=" + posid,
                      &res);
  if (rc != 0) return rc;
  if (res->nrows == 0) {
    dbfreequery(&res);
    sys_log_warn("Current state not found for POS id: %d. An empty state will be created.", ctx->posid);
    rc = insert_state(ctl, ctx, conn);
    if (rc != 0) sys_log_warn("Error %d in dbquery", rc);
    return rc;
  }
  apply_state_row(ctx, res->rows);
  dbfreequery(&res);

  if (model->oper) model->oper->count = 0;
  for (posoperator* oper : kitbag::ll_items<posoperator>(model->operators)) {
    ll_cut(&model->operators, oper);
    free_operator(oper);
  }
  std::string condition = "A.BusinessPeriod=" + std::to_string(model->business_period);
  if (ctl->user_control_type == USER_CONTROL_QSR) condition += " AND A.PosId=" + posid;
  if (ctl->user_control_type != USER_CONTROL_NONE)
    condition += " AND S.UserControlType=" + std::to_string(ctl->user_control_type);
  rc = select_openings(conn, condition, &res);
  if (rc != 0) {
    sys_log_warn("Error %d in dbquery", rc);
    return rc;
  }
  apply_openings(ctl, ctx, res);
  dbfreequery(&res);

  hashtable_clear(ctx->pool, model->custom);
  rc = load_query(conn, "SELECT PropName,PropValue FROM tillmind.CustomModel WHERE PosId=" + posid, &res);
  if (rc != 0) return rc;
  apply_custom(ctx, res);
  dbfreequery(&res);
  calculate_blocktime(ctx);
  verify_blocktime(ctl, ctx, 0);
  return 0;
}

}  // namespace

dbinstance* controller_db(controller_ctx* ctl) {
  std::lock_guard<std::mutex> guard(db_creation);
  if (!ctl->db) {
    if (const int rc = initdb(&ctl->db); rc != 0) sys_log_warn("Error %d initializing database access", rc);
  }
  return ctl->db;
}

int select_openings(dbconn* conn, std::string_view condition, dbresult** result) {
  std::string sql =
      "SELECT CASE WHEN A.CloseTime IS NULL THEN COALESCE((SELECT PosId FROM PosState WHERE "
      "OperatorId=A.OperatorId LIMIT 1),A.PosId) ELSE A.PosId END AS posId,A.CloseTime AS closeTime,"
      "A.OpenTime AS openTime,A.InitialFloat AS initialFloat,A.OperatorName AS name,A.OperatorId AS id,"
      "A.OperatorLevel AS level,B.SessionId AS sessionId,"
      "CASE WHEN S.UserControlType=2 THEN 'TS' ELSE 'QSR' END AS userControlType,A.LastState AS lastOpState "
      "FROM tillmind.UserCount A JOIN tillmind.PosState S ON S.PosId=A.PosId "
      "LEFT JOIN tillmind.UserSession B ON B.POSId=A.PosId AND B.OperatorId=A.OperatorId AND "
      "B.BusinessPeriod=A.BusinessPeriod AND B.OpenTime=A.OpenTime WHERE ";
  sql.append(condition);
  sql += " ORDER BY A.OpenTime DESC";
  return dbquery(conn, sql, result);
}

int read_dbctx(controller_ctx* ctl, posctx* ctx, dbconn* conn) {
  dbinstance* db = controller_db(ctl);
  if (!db) return SE_DBINIT;
  dbconn* own = nullptr;
  if (!conn) {
    own = getConn(db, ctl->bus, ctx->posid);
    if (!own) {
      sys_log_warn("Failed to get a new database connection");
      return SE_DBINIT;
    }
    conn = own;
  }
  int rc = 0;
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    rc = load_context(ctl, ctx, conn);
    releaseConn(&own);
    if (rc == 0) ctx->loaded = 1;
  }
  return rc;
}

int hashtable_set(apr_hash_t* hash, const char* name, const char* value) {
  const char* stored = static_cast<const char*>(apr_hash_get(hash, name, APR_HASH_KEY_STRING));
  if (stored && std::strcmp(stored, value) == 0) return 0;
  char* copy = kitbag::tracked_strdup(value);
  if (!copy) return -1;
  if (stored) {
    // The table keeps the key it has; only the value is replaced.
    apr_hash_set(hash, name, APR_HASH_KEY_STRING, copy);
    sys_free(const_cast<char*>(stored));
    return 1;
  }
  char* key = kitbag::tracked_strdup(name);
  if (!key) {
    sys_free(copy);
    return -1;
  }
  apr_hash_set(hash, key, APR_HASH_KEY_STRING, copy);
  return 1;
}

void hashtable_clear(apr_pool_t*, apr_hash_t* hash) {
  if (!hash) return;
  // Each entry leaves the table before its texts are freed (the table
  // compares keys while it removes them); removing the current entry is
  // allowed while iterating. The table's own iterator takes nothing from a
  // pool at every load.
  for (apr_hash_index_t* i = apr_hash_first(nullptr, hash); i; i = apr_hash_next(i)) {
    const void* key = nullptr;
    void* value = nullptr;
    apr_hash_this(i, &key, nullptr, &value);
    apr_hash_set(hash, key, APR_HASH_KEY_STRING, nullptr);
    sys_free(const_cast<void*>(key));
    if (value) sys_free(value);
  }
}
