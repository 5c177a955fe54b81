/*
 * The POS controller's query layer (database.h): the access record, one
 * connection per request over the "stowage" driver, and the statement
 * runner with its transaction words. A driver transaction is forgotten as
 * soon as apr_dbd_transaction_end returns, whatever it answered: the
 * driver has freed it by then (and the service rolls back whatever a lost
 * connection still held), so a connection never keeps a transaction the
 * driver no longer knows.
 */
#include "database.h"

#include <apr_errno.h>
#include <apr_strings.h>
#include <strings.h>

#include <cstring>

#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace {

// The comparison is exact and from the first character: "BEGIN IMMEDIATE" matches "BEGIN", while
// "begin" or a text with a leading space does not. A text shorter than the word compares unequal,
// because substr cuts at its end.
bool starts_with(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

bool valid(const dbinstance* db) { return db && db->signature == kDbSignature && db->pool && db->driver; }

// Ends the transaction in its mode; the driver frees it whatever the answer.
int end_transaction(dbconn* conn) {
  // The connection lets go of the transaction before the driver is called, so an error here cannot
  // make a later releaseConn end the same transaction twice.
  apr_dbd_transaction_t* trans = conn->trans;
  conn->trans = nullptr;
  return apr_dbd_transaction_end(conn->db->driver, conn->pool, trans);
}

}  // namespace

int initdb(dbinstance** out) {
  *out = nullptr;
  auto* db = static_cast<dbinstance*>(sys_calloc(sizeof(dbinstance)));
  if (!db) return SE_MEMORY;
  // The pool has no parent, so it lives until finishdb. Connections and results take their pools
  // from it as children.
  if (const apr_status_t rv = apr_pool_create(&db->pool, nullptr); rv != APR_SUCCESS) {
    sys_log_error("apr_pool_create failure: %d", rv);
    sys_free(db);
    return SE_APR_MEMPOOL;
  }
  int code = 0;
  if (const apr_status_t rv = apr_dbd_init(db->pool); rv != APR_SUCCESS) {
    sys_log_error("apr_dbd_init failure: %d", rv);
    code = SE_DBINIT;
  } else if (const apr_status_t rv2 = apr_dbd_get_driver(db->pool, "stowage", &db->driver); rv2 != APR_SUCCESS) {
    sys_log_error("apr_dbd_get_driver failure: %d", rv2);
    code = SE_DBGETDRIVER;
  }
  if (code) {
    apr_pool_destroy(db->pool);
    sys_free(db);
    return code;
  }
  // Set last, so valid() accepts a record only once its pool and driver are both in place.
  db->signature = kDbSignature;
  *out = db;
  return 0;
}

void finishdb(dbinstance** db) {
  if (!db || !*db) return;
  dbinstance* record = *db;
  *db = nullptr;
  if (record->signature != kDbSignature) {
    sys_log_warn("invalid structure signature for pointer %p sign: %d", static_cast<void*>(record), record->signature);
    return;
  }
  record->signature = 0;
  // Destroying this pool also destroys the child pools of connections and results still open, so
  // callers must be done with them first.
  if (record->pool) apr_pool_destroy(record->pool);
  sys_free(record);
}

dbconn* getConn(dbinstance* db, MB_EasyContext* bus, int posid) {
  if (!valid(db)) {
    sys_log_error("Invalid database instance");
    return nullptr;
  }
  apr_pool_t* pool = nullptr;
  if (const apr_status_t rv = apr_pool_create(&pool, db->pool); rv != APR_SUCCESS) {
    char text[256];
    sys_log_error("apr_pool_create failure: %d (%s)", rv, apr_strerror(rv, text, sizeof(text)));
    return nullptr;
  }
  // The connection record lives in its own pool, so destroying that pool frees the record too and
  // no separate free is needed.
  auto* conn = static_cast<dbconn*>(apr_pcalloc(pool, sizeof(dbconn)));
  conn->pool = pool;
  conn->db = db;
  // The driver takes the bus context in place of a parameter text.
  const char* params = bus ? reinterpret_cast<const char*>(bus->context) : nullptr;
  // Without a bus handle the driver is not called; APR_EINVAL sends the request down the same
  // failure path as a refused open.
  const apr_status_t rv = params ? apr_dbd_open(db->driver, pool, params, &conn->handle) : APR_EINVAL;
  if (rv != APR_SUCCESS || !conn->handle) {
    sys_log_error("apr_dbd_open failure: %d", rv);
    apr_pool_destroy(pool);
    return nullptr;
  }
  const char* name = apr_itoa(pool, posid < 0 ? 0 : posid);
  // A POS outside the service's instance map keeps the service's own
  // routing, which reaches the one database a store of one instance has.
  if (const int rc = apr_dbd_set_dbname(db->driver, pool, conn->handle, name); rc != 0)
    sys_log_debug("no database instance named %s (%d): the persistence service routes the connection", name, rc);
  return conn;
}

int release_transaction(dbconn* conn) {
  if (!conn || !conn->trans) return 0;
  if (const int rv = end_transaction(conn); rv != 0) {
    sys_log_error("error %d in apr_dbd_transaction_end", rv);
    return SE_DBTRNCLOSE;
  }
  return 0;
}

void releaseConn(dbconn** conn) {
  if (!conn || !*conn) return;
  dbconn* c = *conn;
  *conn = nullptr;
  // The order matters: ending the transaction needs the open handle, and the pool goes last
  // because it holds the connection record itself. A failed end is only logged, and the release
  // goes on.
  release_transaction(c);
  if (c->handle) apr_dbd_close(c->db->driver, c->handle);
  apr_pool_destroy(c->pool);
}

int _dbquery(dbconn* conn, std::string_view statement, dbresult** result, const char* file, int line) {
  if (result) *result = nullptr;
  if (!conn || !valid(conn->db) || !conn->handle || !result) {
    sys_logimpl(SYS_LOG_ERROR, "_dbquery", file, line, "invalid structure or magic number: %p",
                static_cast<void*>(conn));
    return SE_BADPTR;
  }
  const apr_dbd_driver_t* driver = conn->db->driver;
  auto* res = static_cast<dbresult*>(sys_calloc(sizeof(dbresult)));
  if (!res) return SE_MEMORY;
  // The result's pool hangs from the access record and not from the connection, so rows stay
  // readable after releaseConn, until dbfreequery.
  if (const apr_status_t rv = apr_pool_create(&res->pool, conn->db->pool); rv != APR_SUCCESS) {
    sys_logimpl(SYS_LOG_ERROR, "_dbquery", file, line, "error %d in apr_pool_create", rv);
    sys_free(res);
    return SE_APR_MEMPOOL;
  }
  // A string_view need not end in a zero byte, so the driver gets a terminated copy.
  const char* text = apr_pstrmemdup(res->pool, statement.data(), statement.size());

  int code = 0;
  if (starts_with(statement, "BEGIN")) {
    // Into a new record: a refusal must not lose the one already open.
    apr_dbd_transaction_t* trans = nullptr;
    if (const int rv = apr_dbd_transaction_start(driver, conn->pool, conn->handle, &trans); rv != 0 || !trans) {
      sys_logimpl(SYS_LOG_ERROR, "_dbquery", file, line, "error %d in apr_dbd_transaction_start", rv);
      code = SE_DBTRNOPEN;
    } else {
      conn->trans = trans;
      // Rollback is the mode from the start: a connection released before any "COMMIT" undoes its
      // work.
      apr_dbd_transaction_mode_set(driver, conn->trans, APR_DBD_TRANSACTION_ROLLBACK);
    }
  }

  if (code == 0) {
    apr_dbd_results_t* rows = nullptr;
    // Every statement goes through the select call, the INSERT of a new POS row and the
    // transaction words included. After a refused BEGIN nothing is sent.
    if (const int rv = apr_dbd_select(driver, res->pool, conn->handle, &rows, text, 0); rv != 0) {
      const char* message = apr_dbd_error(driver, conn->handle, rv);
      sys_logimpl(SYS_LOG_ERROR, "_dbquery", file, line, "error %d in apr_dbd_select. Message: %s", rv,
                  message ? message : "");
      code = SE_DBSELECT;
    } else {
      res->nrows = apr_dbd_num_tuples(driver, rows);
      const int ncols = apr_dbd_num_cols(driver, rows);
      for (int n = 0; n < res->nrows; ++n) {
        apr_dbd_row_t* fetched = nullptr;
        if (apr_dbd_get_row(driver, res->pool, rows, &fetched, n) != 0 || !fetched) {
          // One unreadable row fails the whole statement: the rows already copied are dropped
          // below, so a caller never sees a partial result.
          code = SE_DBGETROW;
          break;
        }
        auto* row = static_cast<dbrow*>(apr_pcalloc(res->pool, sizeof(dbrow)));
        row->number = n;
        for (int i = 0; i < ncols; ++i) {
          auto* col = static_cast<dbcolumn*>(apr_pcalloc(res->pool, sizeof(dbcolumn)));
          col->index = i;
          const char* name = apr_dbd_get_name(driver, rows, i);
          const char* value = apr_dbd_get_entry(driver, fetched, i);
          col->name = apr_pstrdup(res->pool, name ? name : "");
          // SQL NULL stays a null pointer, distinct from an empty text.
          col->value = value ? apr_pstrdup(res->pool, value) : nullptr;
          ll_insertbefore(&row->columns, row->columns, col);
        }
        // Front insertion reverses the fetch order. Openings fetched newest first as 14:00, 10:00,
        // 08:00 are listed 08:00, 10:00, 14:00, which is the oldest-first order apply_openings
        // works in.
        ll_insertbefore(&res->rows, res->rows, row);
      }
    }
  }

  // The transaction words end the pinned connection even after a failed
  // statement, so that it never stays pinned in the service.
  const bool commit = starts_with(statement, "COMMIT");
  if (conn->trans && (commit || starts_with(statement, "ROLLBACK") || starts_with(statement, "END"))) {
    apr_dbd_transaction_mode_set(driver, conn->trans, commit ? APR_DBD_TRANSACTION_COMMIT
                                                             : APR_DBD_TRANSACTION_ROLLBACK);
    if (const int rv = end_transaction(conn); rv != 0) {
      sys_logimpl(SYS_LOG_ERROR, "_dbquery", file, line, "error %d in apr_dbd_transaction_end", rv);
      // The first error wins: a failed select followed by a failed end still reports SE_DBSELECT.
      if (code == 0) code = SE_DBTRNCLOSE;
    }
  }

  if (code != 0) {
    dbfreequery(&res);
    return code;
  }
  *result = res;
  return 0;
}

void dbfreequery(dbresult** result) {
  if (!result || !*result) return;
  dbresult* res = *result;
  *result = nullptr;
  // Rows, columns and their texts all live in this pool, so pointers got from dbcolumn_value end
  // here; copy what must last longer.
  if (res->pool) apr_pool_destroy(res->pool);
  sys_free(res);
}

const char* dbcolumn_value(const dbrow* row, std::string_view name, bool* found) {
  if (found) *found = false;
  if (!row) return nullptr;
  const ll_node* head = row->columns ? &row->columns->link : nullptr;
  for (const dbcolumn* col : kitbag::ll_items<dbcolumn>(head)) {
    // The length test comes first because strncasecmp looks at name.size() characters only: "id"
    // would otherwise match a column "idle". If two columns share a name, the one selected last is
    // found, being first in the list.
    if (std::strlen(col->name) == name.size() && strncasecmp(col->name, name.data(), name.size()) == 0) {
      if (found) *found = true;
      return col->value;
    }
  }
  return nullptr;
}

bool sql_literal(const dbconn* conn, const char* text, std::string* out) {
  if (!text) {
    out->append("NULL");
    return true;
  }
  // The driver works from the connection's pool, so memory used for literals is held until
  // releaseConn.
  const char* escaped = apr_dbd_escape(conn->db->driver, conn->pool, text, conn->handle);
  // Nothing has been appended yet, so on failure `out` is as the caller left it.
  if (!escaped) return false;
  out->push_back('\'');
  out->append(escaped);
  out->push_back('\'');
  return true;
}

