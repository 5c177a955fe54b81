/*
 * The prepared-value tables: the read-only virtual-table module
 * "PERSIST_PREPAREDTABLE" behind PreparedIntegerTable and
 * PreparedStringTable, and the resets that fill their arrays from a list
 * text (numbers, plain texts, or the objects of a "json:[...]" list).
 *
 * A cursor takes the connection's array as it is when the cursor opens and
 * returns its elements in order, so a procedure that selects from the table
 * sees the caller's values in the caller's order. An array lives in the pool
 * given to its reset; a cleanup on that pool makes the connection forget the
 * array when the pool goes, so a later call never reads a freed array.
 */
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cupboard/sqldb_procedures.h"
#include "internal.h"
#include "kitbag/cxx/c_entry.h"

namespace {

// The kind given as argument when the table is created. Any other number, or none, means integers.
constexpr int kStringTable = 1;

// One per virtual table, made by table_connect and freed by table_disconnect. The connection is
// borrowed; cursors reach the arrays through it.
struct PreparedTable {
  sqlite3_vtab base;  // first: SQLite casts between the two
  SqlDBConn* conn;
  int kind;
};

// The array is borrowed from the connection and may be null when nothing was set. The position
// counts from 0 and also serves as the rowid.
struct PreparedCursor {
  sqlite3_vtab_cursor base;  // first
  const apr_array_header_t* values;
  int kind;
  int position;
};

int table_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char**) {
  // SQLite passes the module, database and table names in argv[0] to argv[2]; the first argument
  // written in the CREATE statement is argv[3].
  int kind = argc > 3 ? static_cast<int>(strtol(argv[3], nullptr, 10)) : 0;
  int rc = sqlite3_declare_vtab(db, kind == kStringTable ? "CREATE TABLE x(id VARCHAR)" : "CREATE TABLE x(id INTEGER)");
  if (rc != SQLITE_OK) return rc;
  // SQLite calls in from C: memory running short is its SQLITE_NOMEM.
  return kitbag::c_entry(SQLITE_NOMEM, [&] {
    auto table = std::make_unique<PreparedTable>();
    std::memset(&table->base, 0, sizeof(table->base));
    table->conn = static_cast<SqlDBConn*>(aux);
    table->kind = kind;
    *out = &table.release()->base;
    // SQLite owns the table from here on and hands it back to table_disconnect.
    return SQLITE_OK;
  });
}

// Serves both disconnect and destroy, as the table stores nothing in the database. The pointer is
// taken back as the type it was allocated as and freed at the end of the scope.
int table_disconnect(sqlite3_vtab* vtab) {
  std::unique_ptr<PreparedTable> table(reinterpret_cast<PreparedTable*>(vtab));
  return SQLITE_OK;
}

// No constraint is claimed, so each query scans the whole array and SQLite applies the WHERE terms
// itself. The high cost tells the planner that a scan is not cheap.
int table_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->estimatedCost = 1000000.0;
  return SQLITE_OK;
}

int cursor_open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* table = reinterpret_cast<PreparedTable*>(vtab);
  return kitbag::c_entry(SQLITE_NOMEM, [&] {
    auto cursor = std::make_unique<PreparedCursor>();
    std::memset(&cursor->base, 0, sizeof(cursor->base));
    cursor->kind = table->kind;
    // Only the pointer is taken. A reset while the cursor is open gives the connection another
    // array, and the cursor goes on with this one, whose pool must therefore outlive the cursor.
    cursor->values = table->kind == kStringTable ? table->conn->prepared_strings : table->conn->prepared_integers;
    cursor->position = 0;
    *out = &cursor.release()->base;
    return SQLITE_OK;
  });
}

int cursor_close(sqlite3_vtab_cursor* base) {
  std::unique_ptr<PreparedCursor> cursor(reinterpret_cast<PreparedCursor*>(base));
  return SQLITE_OK;
}

// SQLite may filter one cursor many times, for example as the inner loop of a join, so each call
// goes back to the first element.
int cursor_filter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**) {
  reinterpret_cast<PreparedCursor*>(base)->position = 0;
  return SQLITE_OK;
}

int cursor_next(sqlite3_vtab_cursor* base) {
  reinterpret_cast<PreparedCursor*>(base)->position++;
  return SQLITE_OK;
}

int cursor_eof(sqlite3_vtab_cursor* base) {
  auto* cursor = reinterpret_cast<PreparedCursor*>(base);
  // A null array reads as an empty table, not as an error. With 3 elements, positions 0 to 2 are
  // rows and 3 is the end.
  return !cursor->values || cursor->position >= cursor->values->nelts;
}

int cursor_column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  auto* cursor = reinterpret_cast<PreparedCursor*>(base);
  // Returning without setting a result leaves the value NULL.
  if (column != 0 || !cursor->values || cursor->position >= cursor->values->nelts) return SQLITE_OK;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the result does not depend on the array's
  // pool.
  if (cursor->kind == kStringTable)
    sqlite3_result_text(context, APR_ARRAY_IDX(cursor->values, cursor->position, const char*), -1, SQLITE_TRANSIENT);
  else
    sqlite3_result_int64(context, APR_ARRAY_IDX(cursor->values, cursor->position, int64_t));
  return SQLITE_OK;
}

int cursor_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = reinterpret_cast<PreparedCursor*>(base)->position;
  return SQLITE_OK;
}

sqlite3_module make_module() {
  // The braces zero every entry, so the optional methods not set below are null, which SQLite
  // takes as not provided.
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = table_connect;
  m.xConnect = table_connect;
  m.xBestIndex = table_best_index;
  m.xDisconnect = table_disconnect;
  m.xDestroy = table_disconnect;
  m.xOpen = cursor_open;
  m.xClose = cursor_close;
  m.xFilter = cursor_filter;
  m.xNext = cursor_next;
  m.xEof = cursor_eof;
  m.xColumn = cursor_column;
  m.xRowid = cursor_rowid;
  return m;  // no xUpdate: read-only
}

// SQLite keeps the pointer to the module, so it has to stay valid as long as a connection uses it;
// hence a static object.
const sqlite3_module kModule = make_module();

// ---- Array ownership ----

apr_status_t forget_integers(void* data) {
  // Runs as a pool cleanup and is also called directly by forget_prepared_pools. The pool field is
  // cleared with the array so that nobody later removes a cleanup from a pool that is gone.
  auto* conn = static_cast<SqlDBConn*>(data);
  conn->prepared_integers = nullptr;
  conn->prepared_integers_pool = nullptr;
  return APR_SUCCESS;
}

apr_status_t forget_strings(void* data) {
  auto* conn = static_cast<SqlDBConn*>(data);
  conn->prepared_strings = nullptr;
  conn->prepared_strings_pool = nullptr;
  return APR_SUCCESS;
}

void adopt_integers(SqlDBConn* conn, apr_pool_t* pool, apr_array_header_t* values) {
  // Without this the end of the earlier pool would clear the new array. APR finds a cleanup by its
  // data and function together, so the one for strings, registered with the same connection, is
  // not touched.
  if (conn->prepared_integers_pool) apr_pool_cleanup_kill(conn->prepared_integers_pool, conn, forget_integers);
  conn->prepared_integers = values;
  conn->prepared_integers_pool = pool;
  apr_pool_cleanup_register(pool, conn, forget_integers, apr_pool_cleanup_null);
}

void adopt_strings(SqlDBConn* conn, apr_pool_t* pool, apr_array_header_t* values) {
  // The same order as for integers: detach from the old pool, then take the new array, then
  // register. With the same pool twice this also avoids a second registration.
  if (conn->prepared_strings_pool) apr_pool_cleanup_kill(conn->prepared_strings_pool, conn, forget_strings);
  conn->prepared_strings = values;
  conn->prepared_strings_pool = pool;
  apr_pool_cleanup_register(pool, conn, forget_strings, apr_pool_cleanup_null);
}

// ---- List texts ----

// The leading decimal digits of the piece (0 when there are none),
// saturated at the largest 64-bit value.
int64_t leading_number(const char* piece) {
  int64_t value = 0;
  for (; *piece >= '0' && *piece <= '9'; ++piece) {
    int digit = *piece - '0';
    // Tests before multiplying, so the value cannot overflow. After 922337203685477580 a digit 7
    // still fits and gives exactly INT64_MAX; a digit 8 lowers the limit to 922337203685477579 and
    // saturates.
    if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

bool is_blank_or_control(unsigned char c) { return c <= ' ' || c == 0x7f; }

// Appends the object texts of a JSON list, scanning from its "[".
bool scan_json_objects(apr_pool_t* pool, const char* text, apr_array_header_t* values) {
  // Start expects the "[", Between an object, Inside runs to its closing brace, After expects a
  // comma. Any other character in Start, Between or After, the "]" included, ends the scan with
  // the objects found so far. False is returned only when memory runs out.
  enum class State { Start, Between, Inside, After } state = State::Start;
  const char* start = nullptr;
  int depth = 0;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (state) {
      case State::Start:
        if (c != '[') return true;
        state = State::Between;
        break;
      case State::Between:
        if (is_blank_or_control(c)) break;
        if (c != '{') return true;
        start = p;
        depth = 0;
        state = State::Inside;
        break;
      case State::Inside:
        if (c == '{') {
          ++depth;
        } else if (c == '}') {
          // The outer opening brace is not counted, so a closing brace at depth 0 ends the object.
          // In {"a":{}} the inner pair goes to 1 and back to 0, and the last brace closes.
          if (depth > 0) {
            --depth;
          } else {
            // The + 1 takes in the closing brace: in [{"a":1}] the object runs from offset 1 to 7,
            // which is 7 characters.
            char* object = apr_pstrmemdup(pool, start, static_cast<apr_size_t>(p - start + 1));
            if (!object) return false;
            APR_ARRAY_PUSH(values, const char*) = object;
            state = State::After;
          }
        }
        break;
      case State::After:
        if (is_blank_or_control(c)) break;
        if (c != ',') return true;
        state = State::Between;
        break;
    }
  }
  // An object still open at the end of the text is dropped; those before it stay.
  return true;
}

}  // namespace

namespace cupboard {

int register_prepared_table_module(SqlDBConn* conn) {
  // The connection is the aux value that table_connect receives, so its record must not move or go
  // while these tables are in use.
  return sqlite3_create_module(conn->sqlite, "PERSIST_PREPAREDTABLE", &kModule, conn);
}

// Detaches the connection from pools that may outlive it, whose cleanups would otherwise write
// into it later. The cleanups go first because the two calls after them clear the pool fields
// needed to find them.
void forget_prepared_pools(SqlDBConn* conn) {
  if (conn->prepared_integers_pool) apr_pool_cleanup_kill(conn->prepared_integers_pool, conn, forget_integers);
  if (conn->prepared_strings_pool) apr_pool_cleanup_kill(conn->prepared_strings_pool, conn, forget_strings);
  forget_integers(conn);
  forget_strings(conn);
}

}  // namespace cupboard

extern "C" int sqlDBResetPreparedIntegerTable(apr_pool_t* pool, SqlDBConn* conn, const char* list) {
  // An empty list is no request to clear: the array from an earlier call stays in place.
  if (!list || !*list) return 0;
  if (!pool || !conn) return ENOMEM;
  // apr_strtok writes into the text it splits, so it works on a copy.
  char* copy = apr_pstrdup(pool, list);
  apr_array_header_t* values = apr_array_make(pool, 16, sizeof(int64_t));
  if (!copy || !values) return ENOMEM;
  char* state = nullptr;
  // The minus sign is a separator, so "1-3" gives 1 and 3, and "-5" gives 5. Separators in a row
  // yield no empty piece: "1,,2" gives two values.
  for (char* piece = apr_strtok(copy, ",|; -", &state); piece; piece = apr_strtok(nullptr, ",|; -", &state))
    APR_ARRAY_PUSH(values, int64_t) = leading_number(piece);
  // Adopted only once it is filled, so a return for lack of memory above leaves the earlier array
  // in use.
  adopt_integers(conn, pool, values);
  return 0;
}

extern "C" int sqlDBResetPreparedStringTable(apr_pool_t* pool, SqlDBConn* conn, const char* list) {
  if (!list || !*list) return 0;
  if (!pool || !conn) return ENOMEM;
  apr_array_header_t* values = apr_array_make(pool, 16, sizeof(const char*));
  if (!values) return ENOMEM;
  // The length must exceed the 6 characters of the prefix, so a bare "json:[" is split as plain
  // text. The scan starts at offset 5, the "[" itself.
  if (strlen(list) > 6 && strncasecmp(list, "json:[", 6) == 0) {
    if (!scan_json_objects(pool, list + 5, values)) return ENOMEM;
  } else {
    char* copy = apr_pstrdup(pool, list);
    if (!copy) return ENOMEM;
    char* state = nullptr;
    // Blanks and minus signs are part of a text here, unlike in the integer list: "A-1 x,B" gives
    // "A-1 x" and "B". The pieces point into the copy, which lives in the same pool as the array.
    for (char* piece = apr_strtok(copy, ",|;", &state); piece; piece = apr_strtok(nullptr, ",|;", &state))
      APR_ARRAY_PUSH(values, const char*) = piece;
  }
  adopt_strings(conn, pool, values);
  return 0;
}
