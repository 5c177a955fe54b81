/*
 * "stowlocal" connections and transactions: an open makes one cupboard
 * system connection on ":memory:" with the caller's databases attached and
 * procedures prepared; a close detaches an open transaction (the caller's
 * end_transaction then only releases it) and closes the connection.
 * Transactions are records only: nothing is sent to the database for them.
 */
#include <apr_strings.h>

#include <cstdio>

#include "cupboard/sqldb_system.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "stowage/stowlocal.h"
#include "stowlocal_internal.h"

namespace stowlocal {

void set_error(apr_dbd_t* handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(handle->error, sizeof(handle->error), format, args);
  va_end(args);
}

void init(apr_pool_t* pool) { sqlDBConnInitialize(pool); }

void* native_handle(apr_dbd_t* handle) { return handle && handle->conn ? handle->conn->sqlite : nullptr; }

apr_dbd_t* open(apr_pool_t* pool, const char* params, const char** error) {
  const auto* p = reinterpret_cast<const StowlocalParams*>(params);
  kitbag::PoolPtr sub = kitbag::make_subpool(pool);
  if (!sub) return nullptr;
  SqlDBConn* conn = nullptr;
  int rc = sqlDBNewSystemConnection(&conn, sub.get(), ":memory:", p ? p->tempddl : nullptr,
                                    p ? p->databases : nullptr, p ? p->procedures : nullptr, 0, 0, 0, 0);
  if (rc != 0 || !conn) {
    if (error) *error = "Failed to create system database connection";
    return nullptr;
  }
  auto* handle = static_cast<apr_dbd_t*>(apr_pcalloc(sub.get(), sizeof(apr_dbd_t)));
  handle->pool = sub.release();
  handle->conn = conn;
  return handle;
}

apr_status_t check_conn(apr_pool_t*, apr_dbd_t* handle) {
  return handle && handle->conn ? APR_SUCCESS : dbd::kGeneral;
}

apr_status_t close(apr_dbd_t* handle) {
  if (!handle || !handle->pool) return EINVAL;
  // An open transaction is detached, not freed: the caller still holds it
  // and releases it with end_transaction (its pool has no parent, so the
  // connection's pool going does not take it along).
  if (handle->trans) {
    handle->trans->handle = nullptr;
    handle->trans = nullptr;
  }
  if (handle->conn) sqlDBConnClose(handle->conn);
  handle->conn = nullptr;
  apr_pool_destroy(handle->pool);
  return APR_SUCCESS;
}

int set_dbname(apr_pool_t*, apr_dbd_t*, const char*) { return dbd::kGeneral; }

int start_transaction(apr_pool_t*, apr_dbd_t* handle, apr_dbd_transaction_t** out) {
  if (!handle || !out) return EINVAL;
  *out = nullptr;
  if (handle->trans) {
    set_error(handle, "dbd_stowlocal_start_transaction: a transaction is already open for this connection handle");
    return EEXIST;
  }
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) {
    set_error(handle, "dbd_stowlocal_start_transaction: Memory allocation failure");
    return ENOMEM;
  }
  auto* trans = static_cast<apr_dbd_transaction_t*>(apr_pcalloc(pool.get(), sizeof(apr_dbd_transaction_t)));
  if (!trans) {
    set_error(handle, "dbd_stowlocal_start_transaction: Memory allocation failure (apr_dbd_transaction_t)");
    return ENOMEM;
  }
  trans->pool = pool.release();
  trans->handle = handle;
  handle->trans = trans;
  *out = trans;
  return 0;
}

int end_transaction(apr_dbd_transaction_t* trans) {
  if (!trans) return EINVAL;
  if (trans->handle && trans->handle->trans == trans) trans->handle->trans = nullptr;
  apr_pool_destroy(trans->pool);
  return 0;
}

int transaction_mode_get(apr_dbd_transaction_t* trans) { return trans ? trans->mode : -1; }

int transaction_mode_set(apr_dbd_transaction_t* trans, int mode) {
  if (!trans) return -1;
  const int old = trans->mode;
  trans->mode = mode;
  return old;
}

const char* error(apr_dbd_t* handle, int) { return handle ? handle->error : nullptr; }

}  // namespace stowlocal
