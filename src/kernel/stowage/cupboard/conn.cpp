/*
 * Opening and closing connections, their error texts and transactions.
 *
 * A connection is opened through APR's DBD layer with its SQLite driver and
 * keeps the driver's native SQLite handle for everything that runs on it
 * (statements, scripts and procedures run natively, see exec.cpp).
 * Transactions go through the DBD layer. Opening may load the capture
 * extension by its file name; a failed load is logged and does not fail the
 * open. A close that the driver refuses leaves the record open and usable.
 */
#include <apr_dbd.h>
#include <apr_strings.h>
#include <apr_uuid.h>
#include <apr_lib.h>

#include <cstring>

#include "cupboard/sqldb.h"
#include "cupboard/sqldb_functions.h"
#include "cupboard/sqldb_procedures.h"
#include "internal.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_log.h"

namespace {

constexpr const char* kDriverName = "sqlite3";
// Loads the capture extension into the connection; returns SQLite's code
// (a failure is logged).
int load_capture_extension(sqlite3* db) {
  const char* file = cupboard::capture_extension_file;
  sqlite3_enable_load_extension(db, 1);
  char* message = nullptr;
  int rc = sqlite3_load_extension(db, file, nullptr, &message);
  if (rc != SQLITE_OK)
    sys_log_error("Extension [%s] load failure (%d): %s", file, rc, message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  sqlite3_enable_load_extension(db, 0);
  return rc;
}

}  // namespace

const char* cupboard::capture_extension_file = "libtwinhook.so";

extern "C" int sqlDBConnInitialize(apr_pool_t* pool) { return apr_dbd_init(pool); }

extern "C" void sqlDBConnFinalize(void) {}

extern "C" int sqlDBConnOpen(apr_pool_t* pool, SqlDBConn* conn, const char* path, int loadext) {
  if (!pool || !conn || !path) return EINVAL;
  const apr_dbd_driver_t* driver = nullptr;
  apr_status_t rv = apr_dbd_get_driver(pool, kDriverName, &driver);
  if (rv != APR_SUCCESS) return rv;
  // A driver layer that answers success without a driver or a handle would
  // leave a closed record behind a success; report it as the failure it is.
  if (!driver) return APR_EGENERAL;
  apr_dbd_t* handle = nullptr;
  rv = apr_dbd_open(driver, pool, path, &handle);
  if (rv != APR_SUCCESS) return rv;
  if (!handle) return APR_EGENERAL;

  conn->driver = driver;
  conn->handle = handle;
  conn->sqlite = static_cast<sqlite3*>(apr_dbd_native_handle(driver, handle));
  // The decimal functions are there before any DDL, temporary DDL or
  // procedure runs on the connection.
  if (conn->sqlite) {
    int rc = sqlDBRegisterDecimalFunctions(conn->sqlite);
    if (rc != SQLITE_OK) {
      sys_log_error("Failed to register the decimal SQL functions (%d): %s", rc, sqlite3_errmsg(conn->sqlite));
      apr_dbd_close(driver, handle);
      conn->driver = nullptr;
      conn->handle = nullptr;
      conn->sqlite = nullptr;
      return rc;
    }
  }
  if (loadext) {
    // A connection that was asked to capture its transactions for
    // replication must not commit anything without capture: refuse the open.
    int rc = conn->sqlite ? load_capture_extension(conn->sqlite) : SQLITE_ERROR;
    if (rc != SQLITE_OK) {
      apr_dbd_close(driver, handle);
      conn->driver = nullptr;
      conn->handle = nullptr;
      conn->sqlite = nullptr;
      return rc;
    }
  }

  apr_uuid_t uuid;
  apr_uuid_get(&uuid);
  char text[APR_UUID_FORMATTED_LENGTH + 1];
  apr_uuid_format(text, &uuid);
  for (char* c = text; *c; ++c) *c = static_cast<char>(apr_tolower(*c));
  apr_cpystrn(conn->connid, text, sizeof(conn->connid));
  return 0;
}

extern "C" int sqlDBConnClose(SqlDBConn* conn) {
  if (!conn || !conn->driver || !conn->handle) return EBADF;
  for (SqlDBStatement* s : kitbag::ll_items<SqlDBStatement>(conn->procedures)) {
    if (s->stmt) sqlite3_finalize(s->stmt);
    s->stmt = nullptr;
  }
  // Statements nobody else finalized would make SQLite refuse the close.
  int rv = apr_dbd_close(conn->driver, conn->handle);
  if (rv != 0) return rv;
  cupboard::forget_prepared_pools(conn);
  conn->driver = nullptr;
  conn->handle = nullptr;
  conn->sqlite = nullptr;
  conn->trans = nullptr;
  return 0;
}

extern "C" int sqlDBConnInterrupt(SqlDBConn*) { return 0; }

extern "C" const char* sqlDBGetError(SqlDBConn* conn, int status) {
  if (!conn || !conn->driver || !conn->handle) return "connection is not open";
  const char* text = apr_dbd_error(conn->driver, conn->handle, status);
  return text ? text : "";
}

extern "C" int sqlDBTransStart(apr_pool_t* pool, SqlDBConn* conn) {
  if (!conn || !conn->driver || !conn->handle) return EBADF;
  if (conn->trans) return 0;
  apr_dbd_transaction_t* trans = nullptr;
  int rv = apr_dbd_transaction_start(conn->driver, pool, conn->handle, &trans);
  if (rv != 0) {
    // The driver keeps its record of a transaction whose BEGIN failed; end
    // it so that the next start is not refused or mistaken for an open one.
    if (trans) {
      apr_dbd_transaction_mode_set(conn->driver, trans, APR_DBD_TRANSACTION_ROLLBACK);
      apr_dbd_transaction_end(conn->driver, pool, trans);
    }
    return rv;
  }
  conn->trans = trans;
  return 0;
}

extern "C" int sqlDBTransEnd(apr_pool_t* pool, SqlDBConn* conn, int mode) {
  if (!conn || !conn->trans) return 0;
  if (!conn->driver || !conn->handle) {
    conn->trans = nullptr;
    return EBADF;
  }
  apr_dbd_transaction_mode_set(conn->driver, conn->trans, mode);
  int rv = apr_dbd_transaction_end(conn->driver, pool, conn->trans);
  conn->trans = nullptr;
  return rv;
}

extern "C" void sqlDBUpdateConnectionStatus(SqlDBConn* conn) {
  if (!conn || !conn->sqlite) return;
  conn->in_trans = sqlite3_get_autocommit(conn->sqlite) ? 0 : 1;
}
