/*
 * Statements, scripts and script files on a connection's native SQLite
 * handle.
 *
 * A query hands every result row to the caller's callback as text columns
 * (SQL_TEXT, or SQL_NULL with no value). A script runs statement by
 * statement and stops at the first statement that fails: its status is the
 * failing statement's, never a later statement's, and a transaction that the
 * script itself opened is rolled back so that half a script is never left
 * for a later commit. Script files come from "./larder.zip" first, then from
 * disk, and run only when read whole.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cupboard/sqldb.h"
#include "cupboard/sqldb_config.h"
#include "internal.h"
#include "kitbag/sys_log.h"

namespace {

constexpr int kBusyRetries = 15;
constexpr apr_interval_time_t kBusySleep = 100000;  // microseconds

bool is_open(const SqlDBConn* conn) { return conn && conn->driver && conn->handle && conn->sqlite; }


// Fills the columns of the current row; returns SQLITE_NOMEM when SQLite
// cannot convert a value to text.
int fill_row(sqlite3_stmt* stmt, SqlDBColumn* cols, int ncols) {
  for (int i = 0; i < ncols; ++i) {
    SqlDBColumn& c = cols[i];
    c.index = i + 1;
    c.name = sqlite3_column_name(stmt, i);
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
      c.type = SQL_NULL;
      c.value = nullptr;
      c.length = 0;
      continue;
    }
    const unsigned char* text = sqlite3_column_text(stmt, i);
    if (!text) return SQLITE_NOMEM;
    c.type = SQL_TEXT;
    c.value = reinterpret_cast<const char*>(text);
    c.length = sqlite3_column_bytes(stmt, i);
  }
  return SQLITE_OK;
}

}  // namespace

namespace cupboard {

int step_waiting(sqlite3_stmt* stmt) {
  // The retries end when their time is spent, not after a count: a
  // connection with a busy timeout of its own has waited that long in each
  // step already, and must not wait it again for every retry.
  const apr_time_t until = apr_time_now() + kBusyRetries * kBusySleep;
  int rc = sqlite3_blocking_step(stmt);
  while (rc == SQLITE_BUSY && apr_time_now() < until) {
    apr_sleep(kBusySleep);
    sqlite3_reset(stmt);
    rc = sqlite3_blocking_step(stmt);
  }
  return rc;
}

int read_disk_file(apr_pool_t* pool, const char* path, char** data, apr_size_t* length) {
  *data = nullptr;
  *length = 0;
  apr_file_t* file = nullptr;
  apr_status_t rv = apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, pool);
  if (rv != APR_SUCCESS) return rv;
  apr_finfo_t info;
  rv = apr_file_info_get(&info, APR_FINFO_SIZE, file);
  if (rv != APR_SUCCESS) {
    apr_file_close(file);
    return rv;
  }
  apr_size_t size = static_cast<apr_size_t>(info.size);
  char* buffer = static_cast<char*>(apr_pcalloc(pool, size + 1));
  if (!buffer) {
    apr_file_close(file);
    return ENOMEM;
  }
  apr_size_t got = 0;
  rv = size ? apr_file_read_full(file, buffer, size, &got) : APR_SUCCESS;
  apr_file_close(file);
  if (rv != APR_SUCCESS || got != size) return APR_INCOMPLETE;
  *data = buffer;
  *length = size;
  return 0;
}

int read_configured_file(apr_pool_t* pool, const char* path, char** data, apr_size_t* length) {
  *data = nullptr;
  *length = 0;
  // Only an archive that exists is asked: its absence is the common case
  // and not worth a warning per file.
  apr_finfo_t info;
  if (apr_stat(&info, CUPBOARD_ARCHIVE, APR_FINFO_TYPE, pool) == APR_SUCCESS) {
    char* entry = nullptr;
    unsigned int size = 0;
    if (readFileFromCompressed(pool, CUPBOARD_ARCHIVE, path, &entry, &size) == 0 && entry) {
      *data = entry;
      *length = size;
      return 0;
    }
  }
  return read_disk_file(pool, path, data, length);
}

}  // namespace cupboard

extern "C" int sqlDBExecStmt(apr_pool_t* pool, SqlDBConn* conn, const char* sql, int* rowcount,
                             SqlDBRowCallback callback, void* userdata) {
  if (rowcount) *rowcount = 0;
  if (!is_open(conn)) return EBADF;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return ENOMEM;
  if (!sql) return EINVAL;

  int rows = 0;
  const char* rest = sql;
  while (rest && *rest) {
    cupboard::StmtGuard guard;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn->sqlite, rest, -1, &guard.stmt, &tail);
    if (rc != SQLITE_OK) {
      sys_log_error("SQL statement execution failure on [connid:%s]: %s", conn->connid, sqlite3_errmsg(conn->sqlite));
      return rc;
    }
    rest = tail;
    if (!guard.stmt) continue;  // blanks or a comment
    int ncols = sqlite3_column_count(guard.stmt);
    SqlDBColumn* cols = ncols > 0 ? static_cast<SqlDBColumn*>(
                                        apr_pcalloc(scratch.get(), sizeof(SqlDBColumn) * static_cast<size_t>(ncols)))
                                  : nullptr;
    if (ncols > 0 && !cols) return ENOMEM;
    for (;;) {
      rc = cupboard::step_waiting(guard.stmt);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        if (fill_row(guard.stmt, cols, ncols) != SQLITE_OK) {
          rc = SQLITE_NOMEM;
        } else {
          ++rows;
          SqlDBRow row{rows, ncols, cols};
          if (callback) callback(userdata, &row);
          continue;
        }
      }
      sys_log_error("SQL statement execution failure on [connid:%s]: %s", conn->connid, sqlite3_errmsg(conn->sqlite));
      return rc;
    }
  }
  if (rowcount) *rowcount = rows;
  return 0;
}

extern "C" int sqlDBExecScrt(apr_pool_t*, SqlDBConn* conn, const char* script, int* changes) {
  if (changes) *changes = 0;
  if (!is_open(conn)) return EBADF;
  if (!script) return EINVAL;
  sqlite3* db = conn->sqlite;
  const bool outside_transaction = sqlite3_get_autocommit(db) != 0;
  int changed = 0;
  const char* rest = script;
  while (rest && *rest) {
    cupboard::StmtGuard guard;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest, -1, &guard.stmt, &tail);
    if (rc == SQLITE_OK && guard.stmt) {
      do {
        rc = cupboard::step_waiting(guard.stmt);
      } while (rc == SQLITE_ROW);
      if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
        if (!sqlite3_stmt_readonly(guard.stmt)) changed = sqlite3_changes(db);
      }
    }
    if (rc != SQLITE_OK) {
      sys_log_error("SQL script execution failure on [connid:%s]: %s stmt: %s", conn->connid, sqlite3_errmsg(db),
                    script);
      sqlite3_finalize(guard.stmt);
      guard.stmt = nullptr;
      // Half a script must not wait in an open transaction for somebody
      // else's commit: roll back what this script began.
      if (outside_transaction && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return rc;
    }
    rest = tail;
  }
  if (changes) *changes = changed;
  return 0;
}

extern "C" int runScriptFromFile(apr_pool_t* pool, SqlDBConn* conn, const char* path) {
  if (!pool || !path) return EINVAL;
  char* text = nullptr;
  apr_size_t length = 0;
  int rv = cupboard::read_configured_file(pool, path, &text, &length);
  if (rv != 0) return rv;
  return sqlDBExecScrt(pool, conn, text, nullptr);
}
