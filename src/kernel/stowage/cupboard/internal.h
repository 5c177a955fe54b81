/* Internal: helpers shared by the files of libcupboard; not installed. */
#ifndef CUPBOARD_INTERNAL_H
#define CUPBOARD_INTERNAL_H

#include <apr_pools.h>
#include <sqlite3.h>

#include <cstdarg>
#include <new>
#include <string>

#include "cupboard/sqldb.h"
#include "kitbag/cxx/apr.h"

namespace cupboard {

// Scratch pools are kitbag::PoolPtr (kitbag/cxx/apr.h): make_subpool gives
// an empty pointer for a NULL parent, as every caller here expects.

// SQL text formatted by SQLite's own printf: "%w" inside double quotes for
// a name, %Q for a value (quoted, or NULL), so that names and values from a
// document or a caller never change what a statement does. Throws
// std::bad_alloc when SQLite has no memory for the text.
inline std::string sql_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  if (!text) throw std::bad_alloc();
  std::string out(text);
  sqlite3_free(text);
  return out;
}

// Finalizes a statement when the scope ends.
struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

// Closes a plain connection opened in the scope when the scope ends.
struct ConnGuard {
  SqlDBConn* conn = nullptr;
  ~ConnGuard() {
    if (conn && conn->handle) sqlDBConnClose(conn);
  }
};

// The folder part of the path (before its last "/" or "\") in `pool`, or
// NULL when the path has no separator.
const char* folder_part(apr_pool_t* pool, const char* path);

// The part of the path after its last "/" or "\" (the path itself when it
// has none); points into `path`.
const char* base_part(const char* path);

// True when the file exists (of any type).
bool file_exists(apr_pool_t* pool, const char* path);

// File name of the capture extension that an open with `loadext` loads
// ("libtwinhook.so"); tests point it elsewhere to see a failed load.
extern const char* capture_extension_file;

// Removes a database file and the journal, write-ahead log and shared
// index files SQLite may keep beside it (a log left behind would be read
// as part of a new file of the same name).
void remove_database_files(apr_pool_t* pool, const char* file);

// Steps like sqlite3_blocking_step and also retries SQLITE_BUSY (another
// process or connection holds the file lock), 100 ms apart, for 1.5 s in
// all, as the DBD driver does for its own queries; a connection's own busy
// timeout counts within that time. Returns the last result.
int step_waiting(sqlite3_stmt* stmt);

// Reads a configured file: the entry of "./larder.zip" named as the path
// when the archive exists and holds it, else the file on disk. *data is a
// zero-terminated pool buffer of *length + 1 bytes. Returns 0, the APR status
// of a file that cannot be opened or sized, 12 when no buffer, 20022 when
// the file cannot be read whole.
int read_configured_file(apr_pool_t* pool, const char* path, char** data, apr_size_t* length);

// Reads the whole file from disk (same statuses as above).
int read_disk_file(apr_pool_t* pool, const char* path, char** data, apr_size_t* length);

// Registers the module "PERSIST_PREPAREDTABLE" on the connection with the
// record as client data; returns SQLite's code.
int register_prepared_table_module(SqlDBConn* conn);

// Cancels the pool cleanups that would clear the prepared-value arrays and
// forgets the arrays (the connection is closing).
void forget_prepared_pools(SqlDBConn* conn);

}  // namespace cupboard

#endif
