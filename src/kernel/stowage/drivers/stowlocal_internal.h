/*
 * The records behind APR's opaque connection, transaction and prepared
 * statement types in the "stowlocal" plug-in, and its slot functions.
 */
#ifndef STOWAGE_DRIVERS_STOWLOCAL_INTERNAL_H
#define STOWAGE_DRIVERS_STOWLOCAL_INTERNAL_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <cstdarg>

#include "cupboard/sqldb.h"
#include "dbd_results.h"

struct apr_dbd_t {
  apr_pool_t* pool;             /* sub-pool of the open's pool; holds this record */
  apr_dbd_transaction_t* trans; /* the open transaction, or nullptr */
  char error[8192];             /* last failure text */
  SqlDBConn* conn;              /* the system connection; nullptr once closed */
};

struct apr_dbd_transaction_t {
  apr_pool_t* pool; /* a pool of its own, without parent */
  apr_dbd_t* handle;
  int mode;
};

struct apr_dbd_prepared_t {
  apr_pool_t* pool;
  apr_dbd_t* handle;
  const char* name; /* the stored procedure */
};

namespace stowlocal {

// Writes the formatted text into the connection's error text.
void set_error(apr_dbd_t* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));

void init(apr_pool_t* pool);
void* native_handle(apr_dbd_t* handle);
apr_dbd_t* open(apr_pool_t* pool, const char* params, const char** error);
apr_status_t check_conn(apr_pool_t* pool, apr_dbd_t* handle);
apr_status_t close(apr_dbd_t* handle);
int set_dbname(apr_pool_t* pool, apr_dbd_t* handle, const char* name);
int start_transaction(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_transaction_t** trans);
int end_transaction(apr_dbd_transaction_t* trans);
int transaction_mode_get(apr_dbd_transaction_t* trans);
int transaction_mode_set(apr_dbd_transaction_t* trans, int mode);
const char* error(apr_dbd_t* handle, int errnum);

int query(apr_dbd_t* handle, int* nrows, const char* statements);
int select(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, const char* statement, int random);
int prepare(apr_pool_t* pool, apr_dbd_t* handle, const char* query, const char* label, int nargs, int nvals,
            apr_dbd_type_e* types, apr_dbd_prepared_t** statement);
int pquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, const char** args);
int pselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
            int random, const char** args);
int pvquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, va_list args);
int pvselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
             int random, va_list args);

}  // namespace stowlocal

#endif
