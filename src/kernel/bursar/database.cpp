/*
 * The database access layer: the "stowage" driver loaded once at start, one
 * connection per request opened over the component's bus context in the
 * request's own pool, selects fetched whole into a QueryResult. A
 * Connection closes its handle before its pool goes, on every path. Every
 * failure is an ERROR line and a status of the system table.
 */
#include <apr_strings.h>

#include <cstdio>
#include <strings.h>

#include "bursar.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace bursar {

int initdb(apr_pool_t* pool, const apr_dbd_driver_t** driver) {
  if (apr_status_t rv = apr_dbd_init(pool); rv != APR_SUCCESS) {
    sys_log_error("apr_dbd_init failure: %d", static_cast<int>(rv));
    return SE_DBINIT;
  }
  if (apr_status_t rv = apr_dbd_get_driver(pool, "stowage", driver); rv != APR_SUCCESS) {
    sys_log_error("apr_dbd_get_driver failure: %d", static_cast<int>(rv));
    *driver = nullptr;
    return SE_DBGETDRIVER;
  }
  return 0;
}

apr_dbd_t* getConn(const apr_dbd_driver_t* driver, MB_EasyContext* bus, apr_pool_t* pool, int* status) {
  if (!pool || !bus) {
    sys_log_error("apr_pcalloc failure");
    *status = SE_APR_MEMORY;
    return nullptr;
  }
  apr_dbd_t* handle = nullptr;
  // The driver takes the bus context in place of a parameter text.
  const apr_status_t rv = apr_dbd_open(driver, pool, reinterpret_cast<const char*>(bus->context), &handle);
  if (rv != APR_SUCCESS || !handle) {
    sys_log_error("apr_dbd_open failure: %d", static_cast<int>(rv));
    *status = SE_DBOPEN;
    return nullptr;
  }
  *status = 0;
  return handle;
}

Connection::~Connection() {
  if (handle_) apr_dbd_close(driver_, handle_);
}

std::string Connection::escape(const char* text) const {
  const char* out = apr_dbd_escape(driver_, pool_.get(), text ? text : "", handle_);
  if (out) return out;
  // The driver's escape only doubles quotes; do the same when it gives none.
  std::string doubled;
  for (const char* p = text ? text : ""; *p; ++p) {
    doubled.push_back(*p);
    if (*p == '\'') doubled.push_back('\'');
  }
  return doubled;
}

int open_request(const Record& record, const char* function, Connection* conn) {
  conn->pool_ = kitbag::make_subpool(record.pool);
  if (!conn->pool_) {
    sys_log_as(SYS_LOG_ERROR, function, "error creating memory pool");
    return SE_APR_MEMPOOL;
  }
  conn->driver_ = record.driver;
  int status = 0;
  conn->handle_ = getConn(record.driver, record.bus, conn->pool_.get(), &status);
  if (!conn->handle_) {
    sys_log_as(SYS_LOG_ERROR, function, "error %d getting database connection", status);
    return status;
  }
  return 0;
}

const std::optional<std::string>* Row::find(std::string_view name) const {
  for (const Column& c : columns)
    if (c.name.size() == name.size() && strncasecmp(c.name.c_str(), name.data(), name.size()) == 0) return &c.value;
  return nullptr;
}

int dbquery(const Connection& conn, const std::string& sql, QueryResult* result) {
  if (!conn.handle() || !conn.driver()) {
    sys_log_error("invalid pointer %p", static_cast<const void*>(conn.handle()));
    return SE_BADPTR;
  }
  apr_pool_t* pool = conn.pool();
  apr_dbd_results_t* res = nullptr;
  if (const int rv = apr_dbd_select(conn.driver(), pool, conn.handle(), &res, sql.c_str(), 1); rv != 0) {
    const char* message = apr_dbd_error(conn.driver(), conn.handle(), rv);
    sys_log_error("error %d in apr_dbd_select. Message: %s", rv, message ? message : "");
    return SE_DBSELECT;
  }
  const int nrows = apr_dbd_num_tuples(conn.driver(), res);
  const int ncols = apr_dbd_num_cols(conn.driver(), res);
  try {
    result->rows.clear();
    result->rows.reserve(nrows > 0 ? static_cast<size_t>(nrows) : 0);
    for (int i = 0; i < nrows; ++i) {
      apr_dbd_row_t* row = nullptr;
      if (apr_dbd_get_row(conn.driver(), pool, res, &row, i) != 0 || !row) return SE_DBGETROW;
      Row& out = result->rows.emplace_back();
      for (int c = 0; c < ncols; ++c) {
        const char* name = apr_dbd_get_name(conn.driver(), res, c);
        const char* value = apr_dbd_get_entry(conn.driver(), row, c);
        out.columns.push_back(Column{name ? name : "", value ? std::optional<std::string>(value) : std::nullopt});
      }
    }
  } catch (const std::bad_alloc&) {
    return SE_APR_MEMORY;
  }
  return 0;
}

}  // namespace bursar
