/*
 * Reading stored records back for a resync: the records of the requested
 * types, after a row limit when one applies, in rowid order. Every type and
 * the limit are bound values; only the number of markers depends on the
 * request. The time comes back in UTC with milliseconds.
 *
 * The driver holds a whole result in memory, so the rows are selected a
 * page at a time (each page after the last rowid of the one before): a
 * day's file of any size is republished in bounded memory, in the same
 * order as by one select.
 */
#include <apr_strings.h>

#include <charconv>
#include <cinttypes>
#include <string>

#include "audit_internal.h"
#include "kitbag/cxx/apr.h"
#include "chronicler/audit_file.h"

namespace {

// '%' is the driver's marker character, so the strftime format doubles it.
constexpr const char* kSelect =
    "SELECT _ROWID_, BusinessPeriod, EvtType, Encoded, EvtData, OrderId, CreatedAt, "
    "strftime('%%Y-%%m-%%dT%%H:%%M:%%f', EvtTime) AS EvtTime FROM AuditLog WHERE EvtType IN (";

}  // namespace

int read_audit_records(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, std::span<const std::string> types,
                       std::optional<int64_t> after_rowid, const std::function<void(const AuditRow&)>& row,
                       const char** error, size_t page_rows) {
  if (types.empty()) return 0;
  apr_pool_t* parent = pool ? pool : store.pool;
  if (!handle || !parent) return APR_EGENERAL;
  if (page_rows == 0) page_rows = kAuditReadPage;

  auto fail = [&](int rv) {
    if (error) {
      const char* text = apr_dbd_error(store.sqlite3, handle, rv);
      *error = apr_pstrdup(parent, text ? text : "");
    }
    return rv;
  };

  std::optional<int64_t> after = after_rowid;
  for (;;) {
    // Each page's statement, results and rows go with its pool.
    const kitbag::PoolPtr scratch = kitbag::make_subpool(parent);
    if (!scratch) return APR_ENOMEM;
    std::string sql = kSelect;
    std::vector<const char*> values;
    for (const std::string& type : types) {
      sql += values.empty() ? "%s" : ",%s";
      values.push_back(type.c_str());
    }
    sql += ")";
    if (after) {
      sql += " AND _ROWID_ > %s";
      values.push_back(apr_psprintf(scratch.get(), "%" PRId64, *after));
    }
    // The page size is this function's own number, not a request's text.
    sql += " ORDER BY _ROWID_ LIMIT " + std::to_string(page_rows);

    apr_dbd_prepared_t* statement = nullptr;
    int rv = apr_dbd_prepare(store.sqlite3, scratch.get(), handle, sql.c_str(), nullptr, &statement);
    if (rv != 0) return fail(rv);
    apr_dbd_results_t* res = nullptr;
    rv = apr_dbd_pselect(store.sqlite3, scratch.get(), handle, &res, statement, 0, static_cast<int>(values.size()),
                         values.data());
    if (rv != 0) return fail(rv);

    size_t rows = 0;
    apr_dbd_row_t* r = nullptr;
    while (apr_dbd_get_row(store.sqlite3, scratch.get(), res, &r, -1) == 0) {
      auto entry = [&](int column) { return apr_dbd_get_entry(store.sqlite3, r, column); };
      const AuditRow current{entry(0), entry(1), entry(2), entry(3), entry(4), entry(5), entry(6), entry(7)};
      ++rows;
      int64_t rowid = 0;
      const std::string_view text = current.rowid ? current.rowid : "";
      std::from_chars(text.data(), text.data() + text.size(), rowid);
      after = rowid;
      row(current);
    }
    if (rows < page_rows) return 0;
  }
}
