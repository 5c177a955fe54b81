/*
 * What both driver plug-ins share: the result set, row and column records
 * behind APR's opaque result types, the slots that only read them
 * (num_cols, num_tuples, get_row, get_entry, get_name), the escape slot, the
 * slots neither driver implements, and the splitting of "name=value"
 * procedure arguments.
 *
 * Result sets live in a pool of the caller's call; nothing here locks: a
 * result set is read by one thread at a time.
 */
#ifndef STOWAGE_DRIVERS_DBD_RESULTS_H
#define STOWAGE_DRIVERS_DBD_RESULTS_H

#include <apr_dbd.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <cerrno>
#include <cstdarg>
#include <string_view>

#include "dbd_driver.h"

// One column description: name and column type code.
struct apr_dbd_column_info_t {
  const char* name;
  int type;
};

// One value: NULL for SQL NULL; the text is NUL-terminated.
struct apr_dbd_column_t {
  const char* value;
  apr_size_t length;
};

struct apr_dbd_row_t {
  apr_dbd_results_t* res;
  apr_array_header_t* columns; /* apr_dbd_column_t */
};

struct apr_dbd_results_t {
  apr_pool_t* pool;
  apr_array_header_t* columns; /* apr_dbd_column_info_t */
  apr_array_header_t* rows;    /* apr_dbd_row_t* */
  apr_dbd_t* conn;
  int cursor; /* next row for sequential reading */
  int extra;  /* rows announced beyond those delivered */
};

namespace dbd {

// APR's statuses the slots return.
constexpr int kNoMoreRows = 70014;      /* APR_EOF */
constexpr int kNotImplemented = 70023;  /* APR_ENOTIMPL */
constexpr int kGeneral = 20014;         /* APR_EGENERAL */

// A zeroed result set with empty lists in `pool`, or nullptr.
apr_dbd_results_t* results_new(apr_pool_t* pool, apr_dbd_t* conn);
// A row with room for `ncols` columns appended to the result set, or nullptr.
apr_dbd_row_t* results_add_row(apr_dbd_results_t* res, int ncols);

int num_cols(apr_dbd_results_t* res);
int num_tuples(apr_dbd_results_t* res);
int get_row(apr_pool_t* pool, apr_dbd_results_t* res, apr_dbd_row_t** row, int rownum);
const char* get_entry(const apr_dbd_row_t* row, int col);
// The column's name; with `coltype` the pool user data "COLTYPE" of the
// result set's pool is set to the name of the column's type code first.
const char* get_name(const apr_dbd_results_t* res, int col, bool coltype);
// The name of a column type code ("SQL_UNKNOWN" outside 0-11).
const char* type_name(int code);

// SQLite's %q quoting (single quotes doubled) copied into `pool`; nullptr
// when there is no pool or text, or quoting or copying fails: never the
// unquoted input.
const char* escape(apr_pool_t* pool, const char* text, apr_dbd_t* handle);

// Collects variable arguments up to the first null one into a null-ended
// array in `pool`; nullptr when it cannot be made.
const char** collect_args(apr_pool_t* pool, va_list args);

// The va_list slots of a driver: the arguments collected, then the driver's
// array form run. EINVAL without a pool, ENOMEM when the array cannot be made.
template <int (*Pquery)(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, const char**)>
int pvquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, va_list args) {
  if (!pool) return EINVAL;
  const char** list = collect_args(pool, args);
  if (!list) return ENOMEM;
  return Pquery(pool, handle, nrows, statement, list);
}

template <int (*Pselect)(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, const char**)>
int pvselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement, int random,
             va_list args) {
  if (!pool) return EINVAL;
  const char** list = collect_args(pool, args);
  if (!list) return ENOMEM;
  return Pselect(pool, handle, res, statement, random, list);
}

// One procedure argument "name=value": false when the text has no "=" or
// its value is "null" in any letter case (the parameter then stays unset).
bool split_arg(const char* text, std::string_view* name, std::string_view* value);

// The slots neither driver implements: 70023.
int pvbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, va_list);
int pvbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, va_list);
int pbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, const void**);
int pbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, const void**);
apr_status_t datum_get(const apr_dbd_row_t*, int, apr_dbd_type_e, void*);

}  // namespace dbd

#endif
