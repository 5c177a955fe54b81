/*
 * Appending a record to the audit file of its period.
 *
 * Per record: open (creating the file when new), read the checksum, write
 * the new checksum and the row in one transaction, publish, close. The
 * header write comes first in the transaction and the insert after it, so
 * an insert that fails (a constraint, a full disk) rolls the header back
 * with it: the file's chain never moves without its row. Values reach the
 * INSERT only as bound parameters.
 */
#include <apr_file_info.h>
#include <apr_strings.h>
#include <sqlite3.h>

#include <string>

#include "audit_internal.h"
#include "kitbag/cxx/apr.h"
#include "chronicler/audit_file.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

// The prepared form of the insert: %s marks a bound value. The column
// OrderId has integer affinity, which would turn an order id such as "007"
// or "1e3" into the number 7 or 1000: an id that holds a digit (what such
// a number needs) and is not the text of its own integer is stored as a
// BLOB of its bytes, which affinity leaves alone (the order id is bound
// five times).
constexpr const char* kInsert =
    "INSERT INTO AuditLog(POSId,BusinessPeriod,EvtType,OrderId,CreatedAt,SessionId,Encoded,EvtData) "
    "VALUES (%s,%s,%s,CASE WHEN CAST(CAST(%s AS INTEGER) AS TEXT) IS %s OR %s NOT GLOB '*[0-9]*' THEN %s "
    "ELSE CAST(%s AS BLOB) END,%s,%s,%s,%s)";
constexpr int kInsertValues = 12;

const char* copy(apr_pool_t* pool, std::string_view text) {
  return apr_pstrmemdup(pool, text.data(), text.size());
}

const char* copy(apr_pool_t* pool, const std::optional<std::string_view>& text) {
  return text ? copy(pool, *text) : nullptr;
}

// The insert with its values bound; 0 or the driver's status.
int insert_row(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, const AuditRecord& record, bool encoded,
               std::string_view stored) {
  // Statements live in a pool of their own, released (and so finalized)
  // before the connection closes.
  const kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch) return APR_ENOMEM;
  apr_dbd_prepared_t* statement = nullptr;
  int rv = apr_dbd_prepare(store.sqlite3, scratch.get(), handle, kInsert, nullptr, &statement);
  if (rv != 0) {
    const char* text = apr_dbd_error(store.sqlite3, handle, rv);
    sys_log_debug("Audit insert not prepared (%d): %s", rv, text ? text : "");
    return rv;
  }
  const char* order_id = copy(scratch.get(), record.order_id);
  const char* values[kInsertValues] = {copy(scratch.get(), record.pos_id),
                                       copy(scratch.get(), record.period),
                                       copy(scratch.get(), record.type),
                                       order_id,
                                       order_id,
                                       order_id,
                                       order_id,
                                       order_id,
                                       copy(scratch.get(), record.created_at),
                                       copy(scratch.get(), record.session_id),
                                       encoded ? "1" : "0",
                                       copy(scratch.get(), stored)};
  int rows = 0;
  rv = apr_dbd_pquery(store.sqlite3, scratch.get(), handle, &rows, statement, kInsertValues, values);
  if (rv != 0) {
    const char* text = apr_dbd_error(store.sqlite3, handle, rv);
    sys_log_debug("Audit insert failed (%d): %s", rv, text ? text : "");
  }
  return rv;
}

// Step 2 of storing: a file that is absent or empty, or whose status cannot
// be read, is new.
bool counts_as_new(apr_pool_t* pool, const char* path) {
  apr_finfo_t info;
  if (apr_stat(&info, path, APR_FINFO_SIZE, pool) != APR_SUCCESS) return true;
  return info.size == 0;
}

}  // namespace

int register_audit_log(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, const AuditRecord& record,
                       int32_t* checksum, const AuditPublish& publish) {
  const kitbag::PoolPtr scratch = kitbag::make_subpool(pool ? pool : store.pool);
  if (!scratch || !handle || !checksum) {
    sys_log_error("Failed to add a new audit log register.");
    return APR_EGENERAL;
  }

  bool encoded = false;
  std::string_view stored = record.fragment;
  if (store.encode) {
    size_t length = 0;
    if (const char* text = encode_evtdata(scratch.get(), record.fragment, &length)) {
      stored = std::string_view(text, length);
      encoded = true;
    }
  }
  const int32_t next = audit_checksum_next(*checksum, stored);

  int rv = chronicler::run_statement(store, handle, "BEGIN TRANSACTION");
  if (rv == 0) {
    rv = chronicler::run_statement(store, handle, apr_psprintf(scratch.get(), "PRAGMA user_version=%d;", next));
    if (rv == 0) rv = insert_row(store, scratch.get(), handle, record, encoded, stored);
    if (rv == 0) rv = chronicler::run_statement(store, handle, "COMMIT TRANSACTION");
    if (rv != 0) chronicler::run_statement(store, handle, "ROLLBACK TRANSACTION");
  }
  if (rv != 0) {
    sys_log_error("Failed to add a new audit log register.");
    return rv;
  }
  *checksum = next;

  auto* native = static_cast<sqlite3*>(apr_dbd_native_handle(store.sqlite3, handle));
  const int64_t rowid = native ? sqlite3_last_insert_rowid(native) : 0;
  if (rowid != 0 && publish) publish(AuditStored{rowid, record, encoded, stored});
  return 0;
}

int store_audit_record(AuditStore& store, apr_pool_t* pool, const AuditRecord& record, const AuditPublish& publish) {
  const std::optional<std::string> path = audit_file_path(store.output_folder, record.period);
  if (!path) return SE_BADPARAM;
  const kitbag::PoolPtr work = kitbag::make_subpool(pool ? pool : store.pool);
  if (!work) return SE_MEMORY;
  const std::string period(record.period);

  const bool fresh = counts_as_new(work.get(), path->c_str());
  apr_dbd_t* handle = open_audit_file(store, work.get(), path->c_str());
  if (!handle) {
    sys_log_error("Unable to open log file for business period [%s]", period.c_str());
    return SE_DBOPEN;
  }
  struct Closer {
    AuditStore& store;
    apr_dbd_t* handle;
    ~Closer() { close_audit_file(store, handle); }
  } closer{store, handle};

  int32_t checksum = 0;
  if (fresh || audit_file_is_empty(store, work.get(), handle)) {
    if (create_audit_file(store, work.get(), handle, &checksum) != 0) {
      sys_log_error("Failed to initialize database for business period [%s]", period.c_str());
      return SE_DBINIT;
    }
  }
  int rv = read_audit_checksum(store, work.get(), handle, &checksum);
  if (rv != 0) {
    sys_log_error("Failed to recover database checksum for business period [%s]", period.c_str());
    return rv;
  }
  return register_audit_log(store, work.get(), handle, record, &checksum, publish);
}
