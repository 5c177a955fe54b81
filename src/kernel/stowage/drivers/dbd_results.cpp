/*
 * Result sets, rows and the read-only slots shared by both driver plug-ins,
 * the escape slot and the argument helpers. A row index is checked against
 * the delivered rows, a column index against the row's columns; nothing here
 * reads past a list.
 */
#include "dbd_results.h"

#include <apr_strings.h>
#include <sqlite3.h>
#include <strings.h>

namespace dbd {

// Builds result sets in a pool and reads them back for the driver table's slots. A driver makes a
// set, describes its columns and appends rows; the reading functions then only look things up,
// apart from the sequential cursor and the pool's COLTYPE entry. Nothing frees a set here: it ends
// with its pool.
apr_dbd_results_t* results_new(apr_pool_t* pool, apr_dbd_t* conn) {
  auto* res = static_cast<apr_dbd_results_t*>(apr_pcalloc(pool, sizeof(apr_dbd_results_t)));
  if (!res) return nullptr;
  res->pool = pool;
  res->conn = conn;
  res->columns = apr_array_make(pool, 4, sizeof(apr_dbd_column_info_t));
  res->rows = apr_array_make(pool, 8, sizeof(apr_dbd_row_t*));
  if (!res->columns || !res->rows) return nullptr;
  return res;
}

// The new row belongs to the set's pool and is appended only once its column list exists, so a
// failure adds no row. `ncols` reserves room only; the caller pushes the values.
apr_dbd_row_t* results_add_row(apr_dbd_results_t* res, int ncols) {
  auto* row = static_cast<apr_dbd_row_t*>(apr_pcalloc(res->pool, sizeof(apr_dbd_row_t)));
  if (!row) return nullptr;
  row->res = res;
  row->columns = apr_array_make(res->pool, ncols > 0 ? ncols : 1, sizeof(apr_dbd_column_t));
  if (!row->columns) return nullptr;
  APR_ARRAY_PUSH(res->rows, apr_dbd_row_t*) = row;
  return row;
}

int num_cols(apr_dbd_results_t* res) { return res ? res->columns->nelts : 0; }

// With 3 delivered rows and `extra` 2 this gives 5, yet get_row ends after index 2.
int num_tuples(apr_dbd_results_t* res) { return res ? res->rows->nelts + res->extra : 0; }

int get_row(apr_pool_t*, apr_dbd_results_t* res, apr_dbd_row_t** row, int rownum) {
  if (!res) return kNoMoreRows;
  int index = rownum;
  // Any negative number means the next row. Reading by explicit index leaves the cursor alone: -1,
  // 5, -1 gives rows 0, 5 and 1.
  if (rownum < 0) index = res->cursor++;
  if (index >= res->rows->nelts) return kNoMoreRows;
  if (row) *row = APR_ARRAY_IDX(res->rows, index, apr_dbd_row_t*);
  return 0;
}

const char* get_entry(const apr_dbd_row_t* row, int col) {
  // nullptr stands for SQL NULL as well as for a bad index.
  if (!row || col < 0 || col >= row->columns->nelts) return nullptr;
  return APR_ARRAY_IDX(row->columns, col, apr_dbd_column_t).value;
}

const char* type_name(int code) {
  static const char* const names[] = {"SQL_UNKNOWN", "SQL_INTEGER", "SQL_FLOAT",    "SQL_TEXT",
                                      "SQL_BLOB",    "SQL_NULL",    "SQL_JSON",     "SQL_BOOL",
                                      "SQL_NUMERIC", "SQL_INTARRAY", "SQL_DBLARRAY", "SQL_STRARRAY"};
  if (code < 0 || code >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return names[0];
  return names[code];
}

const char* get_name(const apr_dbd_results_t* res, int col, bool coltype) {
  if (!res || col < 0 || col >= res->columns->nelts) return nullptr;
  const apr_dbd_column_info_t& info = APR_ARRAY_IDX(res->columns, col, apr_dbd_column_info_t);
  // The setn form stores the pointer without copying, which works because the type names are
  // static strings.
  if (coltype) apr_pool_userdata_setn(type_name(info.type), "COLTYPE", nullptr, res->pool);
  return info.name;
}

const char* escape(apr_pool_t* pool, const char* text, apr_dbd_t*) {
  if (!pool || !text) return nullptr;
  char* quoted = sqlite3_mprintf("%q", text);
  if (!quoted) return nullptr;
  const char* copy = apr_pstrdup(pool, quoted);
  sqlite3_free(quoted);
  return copy;
}

const char** collect_args(apr_pool_t* pool, va_list args) {
  apr_array_header_t* list = apr_array_make(pool, 8, sizeof(const char*));
  if (!list) return nullptr;
  for (const char* arg = va_arg(args, const char*); arg; arg = va_arg(args, const char*))
    APR_ARRAY_PUSH(list, const char*) = arg;
  APR_ARRAY_PUSH(list, const char*) = nullptr;
  // Taken only after the last push, since growing the list can move its elements.
  return reinterpret_cast<const char**>(list->elts);
}

bool split_arg(const char* text, std::string_view* name, std::string_view* value) {
  if (!text) return false;
  std::string_view all(text);
  // Splits at the first "=", so "a=b=c" gives "a" and "b=c"; both views point into `text`.
  const size_t eq = all.find('=');
  if (eq == std::string_view::npos) return false;
  *name = all.substr(0, eq);
  *value = all.substr(eq + 1);
  // The length test comes first, so "nullable" is kept, and an empty value is accepted.
  if (value->size() == 4 && strncasecmp(value->data(), "null", 4) == 0) return false;
  return true;
}

int pvbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, va_list) { return kNotImplemented; }
int pvbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, va_list) {
  return kNotImplemented;
}
int pbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, const void**) { return kNotImplemented; }
int pbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, const void**) {
  return kNotImplemented;
}
apr_status_t datum_get(const apr_dbd_row_t*, int, apr_dbd_type_e, void*) { return kNotImplemented; }

}  // namespace dbd
