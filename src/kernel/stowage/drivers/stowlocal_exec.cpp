/*
 * "stowlocal" statements, scripts and stored procedures, run on the calling
 * thread through cupboard. Rows are copied into a result set built by the
 * row callback in a sub-pool of the call's pool; a failure while building
 * drops what was built and returns 12. Every procedure call leaves the
 * connection's prepared integer and string tables empty, so that a call
 * without a list never sees the ids of the call before it.
 */
#include <apr_hash.h>
#include <apr_strings.h>

#include <cstring>

#include "cupboard/sqldb_procedures.h"
#include "kitbag/cxx/apr.h"
#include "stowlocal_internal.h"

namespace stowlocal {
namespace {

// Runs SQL and stored procedures for one connection and turns delivered rows into APR result sets.
// query walks a list of statements and only counts changes, select runs one statement, and pquery
// and pselect share run_procedure. The context below travels through cupboard as userdata:
// lookup_param reads its parameter hash and query_embedded_callback fills its result set. The row
// callback returns nothing, so it records a failure in status, which has to be checked even when
// cupboard itself reports success.
struct CallbackContext {
  int status = 0;
  apr_pool_t* pool = nullptr;
  apr_dbd_t* handle = nullptr;
  apr_dbd_results_t** results = nullptr; /* nullptr: rows are not kept */
  apr_pool_t* sub = nullptr;             /* where the result set lives */
  apr_hash_t* params = nullptr;          /* procedure parameters by name */
};

// Needs a non-null ctx->results, which the row callback has checked. The result set lives in the
// sub-pool, so the caller's pointer is cleared along with it and cannot dangle.
void fail_callback(CallbackContext* ctx, const char* text) {
  set_error(ctx->handle, "%s", text);
  ctx->status = ENOMEM;
  *ctx->results = nullptr;
  if (ctx->sub) apr_pool_destroy(ctx->sub);
  ctx->sub = nullptr;
}

// The first row creates the sub-pool and the column list; later rows are only appended. A
// statement without rows therefore succeeds and leaves the caller's pointer null.
extern "C" void query_embedded_callback(void* userdata, SqlDBRow* row) {
  auto* ctx = static_cast<CallbackContext*>(userdata);
  // After a failure the remaining rows are ignored; otherwise the next one would find *results
  // null and start a new set lacking the earlier rows.
  if (!ctx->results || ctx->status != 0 || !row) return;
  if (!*ctx->results) {
    if (apr_pool_create(&ctx->sub, ctx->pool) != APR_SUCCESS) {
      ctx->sub = nullptr;
      fail_callback(ctx, "query_embedded_callback: Memory allocation failure (apr_pool_create)");
      return;
    }
    apr_dbd_results_t* res = dbd::results_new(ctx->sub, ctx->handle);
    if (!res) {
      fail_callback(ctx, "query_embedded_callback: Memory allocation failure (apr_dbd_results_t)");
      return;
    }
    for (int i = 0; i < row->ncols; ++i) {
      apr_dbd_column_info_t* info = &APR_ARRAY_PUSH(res->columns, apr_dbd_column_info_t);
      // A missing name becomes an empty one, so a null name after the copy can only mean a failed
      // allocation.
      info->name = apr_pstrdup(ctx->sub, row->cols[i].name ? row->cols[i].name : "");
      info->type = row->cols[i].type;
      if (!info->name) {
        fail_callback(ctx, "query_embedded_callback: Memory allocation failure (apr_dbd_column_info_t)");
        return;
      }
    }
    *ctx->results = res;
  }
  apr_dbd_results_t* res = *ctx->results;
  apr_dbd_row_t* out = dbd::results_add_row(res, row->ncols);
  if (!out) {
    fail_callback(ctx, "query_embedded_callback: Memory allocation failure (apr_dbd_row_t)");
    return;
  }
  for (int i = 0; i < row->ncols; ++i) {
    const SqlDBColumn& col = row->cols[i];
    apr_dbd_column_t* cell = &APR_ARRAY_PUSH(out->columns, apr_dbd_column_t);
    // SQL NULL becomes a null value, whereas empty text goes on to the copy and becomes a non-null
    // empty string.
    if (col.type == SQL_NULL || !col.value) {
      cell->value = nullptr;
      cell->length = 0;
      continue;
    }
    const apr_size_t length = col.length > 0 ? static_cast<apr_size_t>(col.length) : 0;
    // The copy gets a terminating NUL that length does not count.
    cell->value = apr_pstrmemdup(res->pool, col.value, length);
    cell->length = length;
    if (!cell->value) {
      fail_callback(ctx, "query_embedded_callback: Memory allocation failure (data)");
      return;
    }
  }
}

// Names match by exact case. A parameter that was not given yields nullptr, which the procedure
// sees as SQL NULL.
extern "C" const char* lookup_param(void* userdata, const char* name) {
  auto* ctx = static_cast<CallbackContext*>(userdata);
  return ctx->params && name ? static_cast<const char*>(apr_hash_get(ctx->params, name, APR_HASH_KEY_STRING))
                             : nullptr;
}

// Empties the connection's prepared-value tables after a procedure call.
void empty_prepared_tables(SqlDBConn* conn) {
  // Clearing resets the element count and keeps the array's storage for the next call.
  if (conn->prepared_integers) apr_array_clear(conn->prepared_integers);
  if (conn->prepared_strings) apr_array_clear(conn->prepared_strings);
}

// Splits the arguments into a hash, loads the prepared tables from two reserved names, then runs
// the procedure by name. slot is the prefix of the error text.
int run_procedure(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_results_t** res,
                  apr_dbd_prepared_t* statement, const char** args, const char* slot) {
  // A statement belongs to the connection it was prepared on. One from another handle, or one
  // prepared without a label, is refused without an error text.
  if (!pool || !handle || !handle->conn || !statement || statement->handle != handle || !statement->name)
    return EINVAL;
  if (res) *res = nullptr;
  SqlDBConn* conn = handle->conn;
  apr_hash_t* params = nullptr;
  if (args) {
    params = apr_hash_make(pool);
    for (const char** arg = args; *arg; ++arg) {
      std::string_view name, value;
      if (!dbd::split_arg(*arg, &name, &value)) continue;
      // The views are not NUL-terminated and the hash stores pointers, not copies, so key and
      // value must live in the call's pool.
      const char* key = apr_pstrmemdup(pool, name.data(), name.size());
      const char* text = apr_pstrmemdup(pool, value.data(), value.size());
      int rc = 0;
      if (strcasecmp(key, "PreparedIntegerTable") == 0)
        rc = sqlDBResetPreparedIntegerTable(pool, conn, text);
      else if (strcasecmp(key, "PreparedStringTable") == 0)
        rc = sqlDBResetPreparedStringTable(pool, conn, text);
      if (rc != 0) {
        set_error(handle, "%s: %s", slot, sqlDBGetError(conn, rc));
        // An earlier argument may already have filled the other table.
        empty_prepared_tables(conn);
        return rc;
      }
      // A repeated name replaces the earlier value. The table arguments are stored too, so a
      // procedure can also read its list as a parameter.
      apr_hash_set(params, key, APR_HASH_KEY_STRING, text);
    }
  }
  CallbackContext ctx;
  ctx.pool = pool;
  ctx.handle = handle;
  ctx.results = res;
  ctx.params = params;
  int count = 0;
  int rc = sqlDBExecPrepared(pool, conn, statement->name, lookup_param, query_embedded_callback, &ctx, &count);
  // Done before the status is looked at, so a failed procedure leaves no ids behind either.
  empty_prepared_tables(conn);
  if (rc != 0) {
    set_error(handle, "%s: %s", slot, sqlDBGetError(conn, rc));
    // Rows may have arrived before the failure; the caller must not see a partial set.
    if (res) *res = nullptr;
    return rc;
  }
  if (ctx.status != 0) return ctx.status;
  if (nrows) *nrows = count;
  if (res && *res) {
    // The count covers changed rows as well as delivered ones: with two rows updated and one
    // selected, count is 3, delivered 1 and extra 2.
    const int delivered = (*res)->rows->nelts;
    (*res)->extra = count > delivered ? count - delivered : 0;
  }
  return 0;
}

}  // namespace

int query(apr_dbd_t* handle, int* nrows, const char* statements) {
  if (!handle || !handle->conn || !statements) return EINVAL;
  kitbag::PoolPtr scratch = kitbag::make_subpool(handle->pool);
  if (!scratch) {
    set_error(handle, "dbd_stowlocal_query: Memory allocation failure (apr_pool_create)");
    return ENOMEM;
  }
  // Each step skips one statement and its NUL; an empty statement ends the list, so the text must
  // end in two NULs.
  for (const char* sql = statements; *sql; sql += std::strlen(sql) + 1) {
    int changes = 0;
    int rc = sqlDBExecScrt(scratch.get(), handle->conn, sql, &changes);
    if (rc != 0) {
      set_error(handle, "dbd_stowlocal_query: %s", sqlDBGetError(handle->conn, rc));
      return rc;
    }
    // Added to the caller's value, which must be initialised. When a later statement fails, the
    // earlier changes stay counted.
    if (nrows) *nrows += changes;
  }
  return 0;
}

int select(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, const char* statement, int) {
  if (res) *res = nullptr;
  if (!pool || !handle || !handle->conn || !res || !statement) return EINVAL;
  CallbackContext ctx;
  ctx.pool = pool;
  ctx.handle = handle;
  ctx.results = res;
  int rc = sqlDBExecStmt(pool, handle->conn, statement, nullptr, query_embedded_callback, &ctx);
  if (rc != 0) {
    set_error(handle, "dbd_stowlocal_select: %s", sqlDBGetError(handle->conn, rc));
    *res = nullptr;
    return rc;
  }
  // The statement itself succeeded, but copying its rows failed; the callback has already set the
  // error text.
  if (ctx.status != 0) {
    *res = nullptr;
    return ctx.status;
  }
  return 0;
}

// Only records the procedure's name and does not look it up, so an unknown name fails when the
// statement is run.
int prepare(apr_pool_t* pool, apr_dbd_t* handle, const char* query, const char* label, int, int, apr_dbd_type_e*,
            apr_dbd_prepared_t** statement) {
  if (!pool || !handle || !statement) return EINVAL;
  *statement = nullptr;
  if (query && *query) {
    set_error(handle, "dbd_stowlocal_prepare: Not implemented.");
    return dbd::kNotImplemented;
  }
  auto* prepared = static_cast<apr_dbd_prepared_t*>(apr_pcalloc(pool, sizeof(apr_dbd_prepared_t)));
  if (!prepared) {
    set_error(handle, "dbd_stowlocal_prepare: menory allocation failure (apr_dbd_prepared_t).");
    return ENOMEM;
  }
  prepared->pool = pool;
  prepared->handle = handle;
  if (label) {
    prepared->name = apr_pstrdup(pool, label);
    if (!prepared->name) {
      set_error(handle, "dbd_stowlocal_prepare: menory allocation failure (label).");
      return ENOMEM;
    }
  }
  *statement = prepared;
  return 0;
}

// Passing no result pointer makes the callback drop the rows, though they still count in nrows.
int pquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, const char** args) {
  return run_procedure(pool, handle, nrows, nullptr, statement, args, "dbd_stowlocal_pquery");
}

int pselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement, int,
            const char** args) {
  // run_procedure returns on bad arguments before it clears the pointer, so it is cleared here
  // first.
  if (res) *res = nullptr;
  if (!res) return EINVAL;
  return run_procedure(pool, handle, nullptr, res, statement, args, "dbd_stowlocal_pselect");
}

// Failures carry the "dbd_stowlocal_pquery" prefix, as pquery does the work.
int pvquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, va_list args) {
  return dbd::pvquery<pquery>(pool, handle, nrows, statement, args);
}

int pvselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
             int random, va_list args) {
  return dbd::pvselect<pselect>(pool, handle, res, statement, random, args);
}

}  // namespace stowlocal
