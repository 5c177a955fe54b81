/*
 * Opening, creating and reading the header of an audit file.
 *
 * A new file gets its UUID and its tables in one transaction: a process
 * that dies half-way leaves a file without tables, which the next store
 * initialises again (audit_file_is_empty), never a file with tables but no
 * chain start. A file that holds tables is never re-created, also when its
 * schema cannot be read: the next steps fail and report it instead.
 */
#include <apr_lib.h>
#include <apr_strings.h>
#include <apr_uuid.h>

#include <charconv>
#include <string>
#include <vector>

#include "audit_internal.h"
#include "kitbag/cxx/apr.h"
#include "chronicler/audit_file.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_log.h"

namespace {

// The statements of a list separated by ';' outside single-quoted text,
// without their blanks at either end; empty pieces dropped.
std::vector<std::string> split_statements(std::string_view list) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  auto flush = [&] {
    const size_t first = current.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      const size_t last = current.find_last_not_of(" \t\r\n");
      out.push_back(current.substr(first, last - first + 1));
    }
    current.clear();
  };
  for (char c : list) {
    if (c == '\'') quoted = !quoted;
    if (c == ';' && !quoted) {
      flush();
      continue;
    }
    current.push_back(c);
  }
  flush();
  return out;
}

}  // namespace

int chronicler::run_statement(const AuditStore& store, apr_dbd_t* handle, const char* sql) {
  int rows = 0;
  const int rv = apr_dbd_query(store.sqlite3, handle, &rows, sql);
  if (rv != 0) {
    const char* text = apr_dbd_error(store.sqlite3, handle, rv);
    sys_log_debug("Audit statement [%.80s] failed (%d): %s", sql, rv, text ? text : "");
  }
  return rv;
}

bool audit_period_usable(std::string_view period) {
  // "quenzo_audit_" and ".log" around it, and SQLite's longest sidecar
  // suffix ("-journal") after it, must fit one file name (255 bytes): a
  // longer period names a file that cannot be opened or written, and its
  // record would be lost as a failed store instead of refused for its period.
  constexpr size_t kPeriodMax =
      255 - (sizeof("quenzo_audit_") - 1) - (sizeof(".log") - 1) - (sizeof("-journal") - 1);
  return !period.empty() && period.size() <= kPeriodMax && period.find_first_of("/\\:") == std::string_view::npos;
}

std::optional<std::string> audit_file_path(std::string_view folder, std::string_view period) {
  if (!audit_period_usable(period)) return std::nullopt;
  std::string path;
  path.reserve(folder.size() + period.size() + 20);
  path.append(folder).append("/quenzo_audit_").append(period).append(".log");
  return path;
}

int32_t audit_checksum_next(int32_t checksum, std::string_view bytes) {
  return static_cast<int32_t>(sys_calccrc(static_cast<uint32_t>(checksum), bytes.data(), bytes.size()));
}

apr_dbd_t* open_audit_file(AuditStore& store, apr_pool_t* pool, const char* path) {
  if (!store.sqlite3 || !path) return nullptr;
  apr_dbd_t* handle = nullptr;
  const char* error = nullptr;
  const apr_status_t rv = apr_dbd_open_ex(store.sqlite3, pool ? pool : store.pool, path, &handle, &error);
  if (rv != APR_SUCCESS || !handle) {
    sys_log_debug("Audit file [%s] open failure (%d): %s", path, rv, error ? error : "");
    return nullptr;
  }
  return handle;
}

void close_audit_file(AuditStore& store, apr_dbd_t* handle) {
  if (!handle || !store.sqlite3) return;
  // SQLite rolls back a transaction still open on the connection.
  apr_dbd_close(store.sqlite3, handle);
}

bool audit_file_is_empty(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle) {
  const kitbag::PoolPtr scratch = kitbag::make_subpool(pool ? pool : store.pool);
  if (!scratch) return false;
  apr_dbd_results_t* res = nullptr;
  if (apr_dbd_select(store.sqlite3, scratch.get(), handle, &res,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table'", 0) != 0)
    return false;
  apr_dbd_row_t* row = nullptr;
  if (apr_dbd_get_row(store.sqlite3, scratch.get(), res, &row, -1) != 0) return false;
  const char* count = apr_dbd_get_entry(store.sqlite3, row, 0);
  return count && std::string_view(count) == "0";
}

int create_audit_file(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, int32_t* checksum) {
  const kitbag::PoolPtr scratch = kitbag::make_subpool(pool ? pool : store.pool);
  if (!scratch || !handle || !checksum) return APR_EGENERAL;

  apr_uuid_t uuid;
  apr_uuid_get(&uuid);
  char text[APR_UUID_FORMATTED_LENGTH + 1];
  apr_uuid_format(text, &uuid);
  for (char* c = text; *c; ++c) *c = static_cast<char>(apr_tolower(*c));

  const int32_t initial = audit_checksum_next(static_cast<int32_t>(0xFFFFFFFFu), text);
  const char* list = apr_psprintf(scratch.get(), AUDIT_CREATE_STATEMENTS, text, initial);

  int rv = chronicler::run_statement(store, handle, "BEGIN TRANSACTION");
  if (rv != 0) return rv;
  for (const std::string& statement : split_statements(list)) {
    rv = chronicler::run_statement(store, handle, statement.c_str());
    if (rv != 0) break;
  }
  if (rv == 0) rv = chronicler::run_statement(store, handle, "COMMIT TRANSACTION");
  if (rv != 0) {
    chronicler::run_statement(store, handle, "ROLLBACK TRANSACTION");
    return rv;
  }
  *checksum = initial;
  return 0;
}

int read_audit_checksum(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, int32_t* checksum) {
  const kitbag::PoolPtr scratch = kitbag::make_subpool(pool ? pool : store.pool);
  if (!scratch || !handle || !checksum) return APR_EGENERAL;
  apr_dbd_results_t* res = nullptr;
  const int rv = apr_dbd_select(store.sqlite3, scratch.get(), handle, &res, "PRAGMA user_version;", 0);
  if (rv != 0) return rv;
  apr_dbd_row_t* row = nullptr;
  if (apr_dbd_get_row(store.sqlite3, scratch.get(), res, &row, -1) != 0) return APR_EGENERAL;
  const char* value = apr_dbd_get_entry(store.sqlite3, row, 0);
  if (!value) return APR_EGENERAL;
  const std::string_view digits(value);
  int32_t parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return APR_EGENERAL;
  *checksum = parsed;
  return 0;
}
