/*
 * Audit files: one SQLite database per business period, opened through
 * APR-util's "sqlite3" database driver, holding the file's identity (table
 * `UUID`), one `AuditLog` row per stored event and, in the header value
 * `user_version`, a running CRC-32 register over the UUID text and every
 * stored `EvtData` in rowid order.
 *
 * The chain: a new file starts the register at 0xFFFFFFFF and runs it over
 * the 36 bytes of its UUID text; every record continues it over the bytes
 * of its stored text (no terminator) and writes the result, as a signed
 * 32-bit decimal, in the same transaction as the row. After n records the
 * stored value is the one's complement of the standard CRC-32 of the UUID
 * text followed by the stored texts of rows 1 to n. It detects accidental
 * damage and plain edits of the covered bytes; it is no signature (anyone
 * who can write the file can recompute it), and the columns other than
 * `EvtData` are not covered.
 *
 * Every call here runs on the caller's thread; the audit component makes
 * them all from its one working thread, opening and closing a file per
 * event. Nothing is kept open between calls.
 */
#ifndef CHRONICLER_AUDIT_FILE_H
#define CHRONICLER_AUDIT_FILE_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct MB_EasyContext;

// The component record: made once at start, alive until the end.
struct AuditStore {
  apr_pool_t* pool = nullptr;                  // the component's pool
  std::string output_folder;                   // expanded path of the audit files' folder
  bool encode = true;                          // store texts compressed and Base64-encoded
  const apr_dbd_driver_t* sqlite3 = nullptr;   // the driver every audit file is opened with
  const apr_dbd_driver_t* stowage = nullptr;   // loaded at start, not used further
  MB_EasyContext* bus = nullptr;               // the component's bus handle
};

// The values handed to an append. Absent optional values are stored NULL.
struct AuditRecord {
  std::string_view pos_id;  // decimal text of the event's integer value
  std::string_view period;
  std::string_view type;
  std::optional<std::string_view> order_id;
  std::optional<std::string_view> created_at;
  std::optional<std::string_view> session_id;
  std::string_view fragment;  // the event text to store
};

// What a successful append stored, handed to the caller's publication.
struct AuditStored {
  int64_t rowid = 0;
  const AuditRecord& record;
  bool encoded = false;
  std::string_view stored_text;  // EvtData as written (Base64 when encoded)
};

// Called after a committed insert whose rowid is not 0, before the file is
// closed.
using AuditPublish = std::function<void(const AuditStored&)>;

// The first statements of every new file, in this order (the UUID text in
// place of %s, the initial checksum in place of %d). A format literal, so
// the compiler checks its arguments.
#define AUDIT_CREATE_STATEMENTS                                                                              \
  "CREATE TABLE UUID AS SELECT '%s' AS value; CREATE TABLE AuditLog (  POSId INTEGER NOT NULL,   "            \
  "BusinessPeriod VARCHAR NOT NULL,   EvtType VARCHAR NOT NULL,   EvtTime DATETIME NOT NULL DEFAULT "         \
  "CURRENT_TIMESTAMP,   OrderId INTEGER,   CreatedAt VARCHAR,   SessionId VARCHAR,   Encoded INTEGER NOT "    \
  "NULL DEFAULT 0,   EvtData VARCHAR ); PRAGMA user_version=%d;"

// True when the period can name a file: not empty, without '/', '\\' or
// ':', and short enough for the file name to fit 255 bytes (238 at most).
bool audit_period_usable(std::string_view period);

// "<folder>/quenzo_audit_<period>.log", or nullopt for a period that
// audit_period_usable refuses.
std::optional<std::string> audit_file_path(std::string_view folder, std::string_view period);

// Opens (creating when absent) the file with the store's sqlite3 driver; the
// handle lives in `pool` (NULL: the store's pool) and is closed with
// close_audit_file. NULL when the driver refuses (no driver loaded, a folder
// that does not exist, no permission).
apr_dbd_t* open_audit_file(AuditStore& store, apr_pool_t* pool, const char* path);
// Closes a handle of open_audit_file (NULL is ignored); an open transaction
// is rolled back.
void close_audit_file(AuditStore& store, apr_dbd_t* handle);

// True when the file's schema holds no table (a file of 0 bytes, or one
// whose creation was rolled back); false for a file with tables and for one
// whose schema cannot be read (it is never re-created).
bool audit_file_is_empty(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle);

// Makes the file's UUID, computes the initial checksum into *checksum and
// runs the creation statements inside one transaction. 0, or the driver's
// status of the first failing statement (everything rolled back).
int create_audit_file(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, int32_t* checksum);

// Runs "PRAGMA user_version;" and reads its first column as a signed 32-bit
// decimal. 0; the driver's status when the query fails; APR_EGENERAL
// (20014) when it gives no row or the value is no such number.
int read_audit_checksum(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, int32_t* checksum);

// The text compressed as one gzip stream into an area of its length plus 64
// bytes, then Base64 (standard alphabet, '=' padding, no line breaks), in
// `pool`, with its length in *length. NULL when compression fails or does
// not finish in that area.
char* encode_evtdata(apr_pool_t* pool, std::string_view text, size_t* length);

// Continues the register over the bytes.
int32_t audit_checksum_next(int32_t checksum, std::string_view bytes);

// Appends one record on an open file whose current checksum is *checksum:
// chooses the stored text (encoded when the store says so and encoding
// works), moves the checksum on and runs BEGIN, the header write, the insert
// with bound values and COMMIT. A failing statement rolls the transaction
// back, so row and checksum are stored together or not at all; it is logged
// "Failed to add a new audit log register." (ERROR). On success *checksum
// is the new value and `publish` (when set) is called for a rowid other
// than 0. 0, or the failing statement's status.
int register_audit_log(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, const AuditRecord& record,
                       int32_t* checksum, const AuditPublish& publish);

// Stores one record in the file of its period: builds the path, opens the
// file (initialising it when new), reads the checksum, appends, closes. The
// failures are logged as ERROR lines and drop the record:
//   SE_BADPARAM (7)  a period that cannot name a file (not logged here)
//   SE_DBOPEN (3002) "Unable to open log file for business period [%s]"
//   SE_DBINIT (3000) "Failed to initialize database for business period [%s]"
//   the read status  "Failed to recover database checksum for business period [%s]"
//   the append's status (see register_audit_log)
// Working memory comes from a pool of its own under `pool` (NULL: the
// store's), released before it returns.
int store_audit_record(AuditStore& store, apr_pool_t* pool, const AuditRecord& record, const AuditPublish& publish);

// One row of a resync read; NULL for an SQL NULL.
struct AuditRow {
  const char* rowid;
  const char* period;
  const char* type;
  const char* encoded;
  const char* data;
  const char* order_id;
  const char* created_at;
  const char* evt_time;  // UTC, YYYY-MM-DDTHH:MM:SS.SSS
};

// Rows a resync read selects at a time.
inline constexpr size_t kAuditReadPage = 1000;

// Reads the rows whose EvtType is one of `types` (each bound, never spliced
// into the SQL) and, with a limit, whose rowid is above it, in rowid order,
// handing each to `row` (its texts valid during the call), `page_rows` rows
// per select (0: kAuditReadPage). 0; otherwise the driver's status, with
// its message in *error when error is not NULL (the text lives in `pool`).
// No types: 0 and no row.
int read_audit_records(AuditStore& store, apr_pool_t* pool, apr_dbd_t* handle, std::span<const std::string> types,
                       std::optional<int64_t> after_rowid, const std::function<void(const AuditRow&)>& row,
                       const char** error, size_t page_rows = kAuditReadPage);

#endif
