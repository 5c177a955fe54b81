/*
 * "stowage" scripts (TK_PERSIST_SCRIPTEXEC), queries (TK_PERSIST_QUERYEXEC)
 * and stored procedures (TK_PERSIST_PROCEXEC): each call is one Request
 * document and one Response, built and read in the pool of the call (a
 * scratch pool for scripts). A prepared statement is only a procedure name
 * bound to its connection; SQL text cannot be prepared.
 */
#include <apr_strings.h>

#include <cstring>

#include "kitbag/cxx/apr.h"
#include "stowage_internal.h"
#include "switchyard/tokens.h"

namespace stowage {
namespace {

// Shared by pquery, which passes no res, and pselect, which passes no nrows, so either may be null
// here. The document is PROCNAME, then the parameters in argument order, then the trailer.
int run_procedure(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_results_t** res,
                  apr_dbd_prepared_t* statement, const char** args, const char* operation) {
  if (res) *res = nullptr;
  // A statement runs on the handle it was prepared on. Another handle, or a statement prepared
  // without a label, gives EINVAL and nothing is sent.
  if (!pool || !handle || !statement || statement->handle != handle || !statement->name) return EINVAL;
  if (int rc = check_lost(handle, operation)) return rc;
  apr_array_header_t* lines = new_lines(pool, handle, operation);
  if (!lines) return ENOMEM;
  persist::add_element(lines, persist::kProcName, statement->name);
  // The array ends at a null pointer, and a null array means no parameters. An argument that
  // split_arg turns down is left out without an error.
  for (const char** arg = args; arg && *arg; ++arg) {
    std::string_view name, value;
    if (dbd::split_arg(*arg, &name, &value)) persist::add_procparam(lines, name, value);
  }
  add_trailer(handle, lines);
  persist::ResponseOut out;
  int count = 0;
  out.nrows = &count;
  out.results = res;
  const int rc = exchange(pool, handle, TK_PERSIST_PROCEXEC, lines, operation, true, out);
  if (rc != 0) {
    if (res) *res = nullptr;
    return rc;
  }
  if (nrows) *nrows = count;
  // The service can announce more rows than it delivers: with nRows 7 and five rows read, extra
  // becomes 2. The comparison keeps it from going negative.
  if (res && *res) {
    const int delivered = (*res)->rows->nelts;
    (*res)->extra = count > delivered ? count - delivered : 0;
  }
  return 0;
}

}  // namespace

int query(apr_dbd_t* handle, int* nrows, const char* statements) {
  if (!handle || !statements) return EINVAL;
  if (int rc = check_lost(handle, "dbd_stowage_query")) return rc;
  // The caller gives no pool, so the documents go into a sub-pool of the handle's. Without it a
  // long-lived handle would grow with each script.
  kitbag::PoolPtr scratch = kitbag::make_subpool(handle->pool);
  if (!scratch) return ENOMEM;
  apr_array_header_t* lines = new_lines(scratch.get(), handle, "dbd_stowage_query");
  if (!lines) return ENOMEM;
  // The statements lie one after another, each ended by a NUL, and an empty one ends the list:
  // "A\0B\0\0" gives two STMT elements. The caller must supply that second NUL, or the loop reads
  // on past the text.
  for (const char* sql = statements; *sql; sql += std::strlen(sql) + 1) persist::add_element(lines, persist::kStmt, sql);
  add_trailer(handle, lines);
  persist::ResponseOut out;
  int count = 0;
  out.nrows = &count;
  const int rc = exchange(scratch.get(), handle, TK_PERSIST_SCRIPTEXEC, lines, "dbd_stowage_query", true, out);
  scratch.reset();
  if (rc == 0 && nrows) *nrows = count;
  return rc;
}

// Works in the caller's pool and not in a scratch one, because the rows handed out through res
// must outlive the call.
int select(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, const char* statement, int) {
  if (res) *res = nullptr;
  if (!pool || !handle || !res || !statement) return EINVAL;
  if (int rc = check_lost(handle, "dbd_stowage_select")) return rc;
  apr_array_header_t* lines = new_lines(pool, handle, "dbd_stowage_select");
  if (!lines) return ENOMEM;
  persist::add_element(lines, persist::kStmt, statement);
  add_trailer(handle, lines);
  persist::ResponseOut out;
  out.results = res;
  const int rc = exchange(pool, handle, TK_PERSIST_QUERYEXEC, lines, "dbd_stowage_select", true, out);
  if (rc != 0) *res = nullptr;
  return rc;
}

// Sends nothing: it records the label as the procedure's name. A query text that is not empty is
// refused, and *statement is cleared first, so it is null after any later failure.
int prepare(apr_pool_t* pool, apr_dbd_t* handle, const char* query, const char* label, int, int, apr_dbd_type_e*,
            apr_dbd_prepared_t** statement) {
  if (!statement) return EINVAL;
  *statement = nullptr;
  if (query && *query) return dbd::kNotImplemented;
  if (!pool || !handle) return EINVAL;
  auto* prepared = static_cast<apr_dbd_prepared_t*>(apr_pcalloc(pool, sizeof(apr_dbd_prepared_t)));
  if (!prepared) return ENOMEM;
  prepared->pool = pool;
  prepared->handle = handle;
  prepared->name = label ? apr_pstrdup(pool, label) : nullptr;
  *statement = prepared;
  return 0;
}

int pquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, const char** args) {
  return run_procedure(pool, handle, nrows, nullptr, statement, args, "dbd_stowage_pquery");
}

int pselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement, int,
            const char** args) {
  if (!res) return EINVAL;
  return run_procedure(pool, handle, nullptr, res, statement, args, "dbd_stowage_pselect");
}

int pvquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, va_list args) {
  return dbd::pvquery<pquery>(pool, handle, nrows, statement, args);
}

int pvselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
             int random, va_list args) {
  return dbd::pvselect<pselect>(pool, handle, res, statement, random, args);
}

}  // namespace stowage
