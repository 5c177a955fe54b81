/*
 * The driver table of APR-util's database-driver layer (DBD), as APR-util
 * 1.6 reads it from a driver plug-in. APR-util installs no header for it, so
 * the table is declared here from the slot order and the signatures of the
 * public apr_dbd_* calls, and its layout is pinned by the static_asserts
 * below. A plug-in "apr_dbd_<name>-1.so" exports one such table as the data
 * symbol "apr_dbd_<name>_driver" with C linkage; APR-util looks for the file
 * in the folders of LD_LIBRARY_PATH and then in its own module folder, and
 * runs `init` once while it holds its own loading lock (so `init` must not
 * call apr_dbd_get_driver). `pformat`, `error` and `close` are never null.
 *
 * Private to the driver plug-ins and their tests.
 */
#ifndef STOWAGE_DRIVERS_DBD_DRIVER_H
#define STOWAGE_DRIVERS_DBD_DRIVER_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <cstdarg>
#include <cstddef>

extern "C" {

struct apr_dbd_driver_t {
  const char* name;
  void (*init)(apr_pool_t* pool);
  void* (*native_handle)(apr_dbd_t* handle);
  apr_dbd_t* (*open)(apr_pool_t* pool, const char* params, const char** error);
  apr_status_t (*check_conn)(apr_pool_t* pool, apr_dbd_t* handle);
  apr_status_t (*close)(apr_dbd_t* handle);
  int (*set_dbname)(apr_pool_t* pool, apr_dbd_t* handle, const char* name);
  int (*start_transaction)(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_transaction_t** trans);
  int (*end_transaction)(apr_dbd_transaction_t* trans);
  int (*query)(apr_dbd_t* handle, int* nrows, const char* statement);
  int (*select)(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, const char* statement, int random);
  int (*num_cols)(apr_dbd_results_t* res);
  int (*num_tuples)(apr_dbd_results_t* res);
  int (*get_row)(apr_pool_t* pool, apr_dbd_results_t* res, apr_dbd_row_t** row, int rownum);
  const char* (*get_entry)(const apr_dbd_row_t* row, int col);
  const char* (*error)(apr_dbd_t* handle, int errnum);
  const char* (*escape)(apr_pool_t* pool, const char* string, apr_dbd_t* handle);
  int (*prepare)(apr_pool_t* pool, apr_dbd_t* handle, const char* query, const char* label, int nargs, int nvals,
                 apr_dbd_type_e* types, apr_dbd_prepared_t** statement);
  int (*pvquery)(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, va_list args);
  int (*pvselect)(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
                  int random, va_list args);
  int (*pquery)(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, const char** args);
  int (*pselect)(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
                 int random, const char** args);
  const char* (*get_name)(const apr_dbd_results_t* res, int col);
  int (*transaction_mode_get)(apr_dbd_transaction_t* trans);
  int (*transaction_mode_set)(apr_dbd_transaction_t* trans, int mode);
  const char* pformat;
  int (*pvbquery)(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, va_list args);
  int (*pvbselect)(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
                   int random, va_list args);
  int (*pbquery)(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, const void** args);
  int (*pbselect)(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
                  int random, const void** args);
  apr_status_t (*datum_get)(const apr_dbd_row_t* row, int col, apr_dbd_type_e type, void* data);
};

}  // extern "C"

// The layout APR-util 1.6 reads: 31 pointer-sized slots in this order.
static_assert(sizeof(apr_dbd_driver_t) == 31 * sizeof(void*), "DBD driver table size");
static_assert(offsetof(apr_dbd_driver_t, name) == 0 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, open) == 3 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, close) == 5 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, end_transaction) == 8 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, get_entry) == 14 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, error) == 15 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, prepare) == 17 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, pquery) == 20 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, get_name) == 22 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, pformat) == 25 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, pbselect) == 29 * sizeof(void*));
static_assert(offsetof(apr_dbd_driver_t, datum_get) == 30 * sizeof(void*));

// Marks the one symbol a plug-in exports (everything else is hidden).
#define DBD_PLUGIN_EXPORT __attribute__((visibility("default")))

#endif
