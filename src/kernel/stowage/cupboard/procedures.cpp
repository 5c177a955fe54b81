/*
 * Named stored procedures on a connection: every statement of a procedure
 * is prepared once (sqlDBPrepareStatement) and kept in the connection's
 * list; a call by name (sqlDBExecPrepared) rebinds and steps the
 * procedure's statements in order with the waiting step (another
 * connection's write is waited out as for a statement), hands the rows of
 * the one statement that returns rows to the caller, and resets every
 * statement it touched, also on failure.
 */
#include <apr_lib.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "cupboard/sqldb_procedures.h"
#include "internal.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_log.h"

namespace {

bool is_open(const SqlDBConn* conn) { return conn && conn->driver && conn->handle; }

// True when only blanks remain (SQLite reports comments as no statement).
bool only_blanks(const char* text) {
  for (; text && *text; ++text)
    if (!apr_isspace(*text)) return false;
  return true;
}

// Resets the statement and clears its bindings when the scope ends.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

extern "C" int sqlDBPrepareStatement(apr_pool_t* pool, SqlDBConn* conn, const char* name, const char* sql) {
  if (!is_open(conn)) return EBADF;
  if (!conn->sqlite) return APR_ENOTIMPL;
  if (!pool || !name || !sql) return EINVAL;

  const char* rest = sql;
  for (int index = 0;; ++index) {
    while (apr_isspace(*rest)) ++rest;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn->sqlite, rest, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
      int shown = (tail && tail > rest) ? static_cast<int>(tail - rest) : static_cast<int>(strlen(rest));
      sys_log_error("SQL statement error %d: %s [%*.*s]", rc, sqlite3_errmsg(conn->sqlite), shown, shown, rest);
      sqlite3_finalize(stmt);
      return rc;
    }
    if (!stmt) return 0;  // nothing but blanks or comments

    auto* record = static_cast<SqlDBStatement*>(apr_pcalloc(pool, sizeof(SqlDBStatement)));
    if (!record) {
      sqlite3_finalize(stmt);
      return ENOMEM;
    }
    int nparams = sqlite3_bind_parameter_count(stmt);
    if (nparams > SQLDB_MAX_PARAMS) {
      sqlite3_finalize(stmt);
      return ENOSPC;
    }
    for (int i = 0; i < nparams; ++i) {
      const char* pname = sqlite3_bind_parameter_name(stmt, i + 1);
      // "?" and "?NNN" are unnamed: the lookup goes by name only.
      if (!pname || pname[0] == '?') {
        sqlite3_finalize(stmt);
        return EINVAL;
      }
      record->param_names[i] = apr_pstrdup(pool, pname + 1);
    }
    record->nparams = nparams;
    record->stmt = stmt;
    record->ncolumns = sqlite3_column_count(stmt);
    record->name = apr_pstrdup(pool, name);
    record->stmt_index = index;
    ll_insert(&conn->procedures, nullptr, record);

    rest = tail;
    if (!rest || only_blanks(rest)) return 0;
  }
}

extern "C" int sqlDBExecPrepared(apr_pool_t*, SqlDBConn* conn, const char* name, SqlDBParamLookup lookup,
                                 SqlDBRowCallback callback, void* userdata, int* changes) {
  if (changes) *changes = 0;
  if (!is_open(conn) || !conn->sqlite) return -EBADF;
  if (!name) return -2;

  SqlDBStatement* first = nullptr;
  for (SqlDBStatement* s : kitbag::ll_items<SqlDBStatement>(conn->procedures)) {
    if (apr_strnatcmp(s->name, name) != 0) continue;
    first = s;
    break;
  }
  if (!first) {
    sys_log_error("Procedure [%s] was not found in connection id [%s]", name, conn->connid);
    return -2;
  }

  int total = 0;
  bool delivered = false;
  std::vector<SqlDBColumn> cols;
  // The statements of one procedure follow each other with rising indexes; a
  // second procedure of the same name starts again at 0 and is not run.
  for (SqlDBStatement* s : kitbag::ll_items<SqlDBStatement>(first)) {
    if (apr_strnatcmp(s->name, name) != 0 || (s != first && s->stmt_index <= 0)) break;
    if (!s->stmt) {
      sys_log_error("Unable to execute procedure [%s:%d] (%d): %s", name, s->stmt_index, SQLITE_MISUSE,
                    "statement is finalized");
      return SQLITE_MISUSE;
    }
    ResetGuard guard{s->stmt};
    for (int i = 0; i < s->nparams; ++i) {
      const char* value = lookup ? lookup(userdata, s->param_names[i]) : nullptr;
      int rc = value ? sqlite3_bind_text(s->stmt, i + 1, value, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(s->stmt, i + 1);
      if (rc != SQLITE_OK) {
        sys_log_error("Unable to bind parameter [%s] for procedure [%s:%d] (%d): %s", s->param_names[i], name,
                      s->stmt_index, rc, sqlite3_errmsg(conn->sqlite));
        if (changes) *changes = 0;
        return rc;
      }
    }

    // Like a statement, the first step waits out another connection's
    // write (SQLITE_BUSY) before it fails.
    int rc = cupboard::step_waiting(s->stmt);
    int rows = 0;
    if (rc == SQLITE_ROW && delivered) {
      sys_log_error("Only one statement with result set per stored procedure is permitted [%s:%d].", name,
                    s->stmt_index);
      if (changes) *changes = 0;
      return SQLITE_ROW;
    }
    if (rc == SQLITE_ROW && s->ncolumns > 0) {
      if (!kitbag::c_entry(false, [&] { return cols.assign(static_cast<size_t>(s->ncolumns), SqlDBColumn{}), true; })) {
        char text[128];
        sys_log_error("Internal error on [%s:%d] (%d): %s", name, s->stmt_index, ENOMEM,
                      apr_strerror(ENOMEM, text, sizeof(text)));
        if (changes) *changes = 0;
        return -ENOMEM;
      }
      delivered = true;
      while (rc == SQLITE_ROW) {
        for (int i = 0; i < s->ncolumns; ++i) {
          SqlDBColumn& c = cols[static_cast<size_t>(i)];
          c.index = i + 1;
          c.name = sqlite3_column_name(s->stmt, i);
          const unsigned char* text =
              sqlite3_column_type(s->stmt, i) == SQLITE_NULL ? nullptr : sqlite3_column_text(s->stmt, i);
          if (!text) {
            c.type = SQL_NULL;
            c.value = nullptr;
            c.length = 0;
          } else {
            c.type = SQL_TEXT;
            c.value = reinterpret_cast<const char*>(text);
            c.length = sqlite3_column_bytes(s->stmt, i);
          }
        }
        ++rows;
        SqlDBRow row{rows, s->ncolumns, cols.data()};
        if (callback) callback(userdata, &row);
        rc = sqlite3_blocking_step(s->stmt);
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      sys_log_error("Unable to execute procedure [%s:%d] (%d): %s", name, s->stmt_index, rc,
                    sqlite3_errmsg(conn->sqlite));
      if (changes) *changes = 0;
      return rc;
    }
    total += s->ncolumns > 0 ? rows : sqlite3_changes(conn->sqlite);
  }
  if (changes) *changes = total;
  return 0;
}
