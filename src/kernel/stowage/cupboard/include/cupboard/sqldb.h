/*
 * cupboard connections: the connection record, the row and column records
 * handed to row callbacks, the column type codes, statements, scripts,
 * script files and transactions.
 *
 * A connection is opened through APR's database-driver layer (DBD) with its
 * SQLite driver; statements, scripts and procedures run on the connection's
 * native SQLite handle. Status codes: 0 success; 9 (EBADF) the connection is
 * not open; 12 (ENOMEM) no pool or buffer; 13 (EACCES) an archive that
 * cannot be opened; 17 (EEXIST) an archive entry is absent; 22 (EINVAL)
 * invalid document, argument or parameter; 28 (ENOSPC) too many parameters;
 * 20001 (APR_ENOSTAT) a file is absent; 20014 (APR_EGENERAL) general
 * failure; 20022 (APR_EINCOMPLETE) a file not read whole; 70023
 * (APR_ENOTIMPL) no SQLite connection; SQLite result codes and DBD driver
 * codes are passed on unchanged.
 *
 * Threads: one SqlDBConn is used by one thread at a time; the library holds
 * no lock of its own and starts no thread.
 */
#ifndef CUPBOARD_SQLDB_H
#define CUPBOARD_SQLDB_H

#include <apr_dbd.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <sqlite3.h>
#include <stdint.h>

#include "kitbag/sys_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Column type codes, shared with the persistence agent and the drivers.
 * cupboard itself delivers every value as text: SQL_TEXT for a value,
 * SQL_NULL for NULL. */
enum SqlDBColumnType {
  SQL_UNKNOWN = 0,
  SQL_INTEGER = 1,
  SQL_FLOAT = 2,
  SQL_TEXT = 3,
  SQL_BLOB = 4,
  SQL_NULL = 5,
  SQL_JSON = 6,
  SQL_BOOL = 7,
  SQL_NUMERIC = 8,
  SQL_INTARRAY = 9,
  SQL_DBLARRAY = 10,
  SQL_STRARRAY = 11
};

/* One column of a delivered row. */
typedef struct SqlDBColumn {
  int32_t index;     /* 1-based */
  int32_t type;      /* SQL_TEXT or SQL_NULL */
  const char* name;  /* the result column's name */
  int32_t length;    /* bytes of the value, 0 for NULL */
  const char* value; /* NULL for SQL NULL */
} SqlDBColumn;

/* One delivered row; valid only during the row callback. */
typedef struct SqlDBRow {
  int32_t rownum; /* 1-based number of the row in the result */
  int32_t ncols;
  SqlDBColumn* cols;
} SqlDBRow;

/* Called once per result row with the caller's user data; the row and its
 * texts are reused for the next row. */
typedef void (*SqlDBRowCallback)(void* userdata, SqlDBRow* row);

struct SqlDBStatement;

/* One connection. The caller provides it zeroed and owns its memory; it is
 * open while `driver` and `handle` are set. */
typedef struct SqlDBConn {
  ll_node link;                     /* system connections form lists */
  sqlite3* sqlite;                  /* native handle of the DBD connection */
  const apr_dbd_driver_t* driver;   /* the DBD driver "sqlite3" */
  apr_dbd_t* handle;                /* the DBD connection */
  apr_dbd_transaction_t* trans;     /* the open DBD transaction, or NULL */
  int32_t in_trans;                 /* 1 outside autocommit, as last refreshed */
  int32_t allocated;                /* kept for the connection pool; zero here */
  int32_t invalidated;              /* kept for the connection pool; zero here */
  apr_thread_mutex_t* mutex;        /* kept for the connection pool; NULL here */
  char connid[37];                  /* UUID text, 36 lowercase characters */
  struct SqlDBStatement* procedures; /* prepared procedure statements (list) */
  apr_array_header_t* prepared_integers; /* int64_t values of PreparedIntegerTable */
  apr_array_header_t* prepared_strings;  /* const char* values of PreparedStringTable */
  /* internal: the pools that hold the two arrays (their cleanups forget the
   * arrays when the pools go; closing the connection cancels them) */
  apr_pool_t* prepared_integers_pool;
  apr_pool_t* prepared_strings_pool;
} SqlDBConn;

/* Initialises the DBD layer; call once per process before the first
 * connection. Returns the DBD layer's status. Any thread, once. */
int sqlDBConnInitialize(apr_pool_t* pool);

/* Does nothing. */
void sqlDBConnFinalize(void);

/* Opens the database file through the DBD SQLite driver into the zeroed
 * record and registers the decimal SQL functions of sqldb_functions.h on
 * it (a failed registration closes it again and returns SQLite's code). With `loadext` non-zero the capture extension "libtwinhook.so" is
 * loaded into the connection by its file name; a failed load is logged and
 * fails the open (SQLite's code, the record left closed), so that nothing is
 * committed without capture. Returns 0 (also when the driver or handle is
 * missing, the record then left closed), or the driver's or the DBD layer's
 * status. The connection's memory comes from `pool`, which must outlive it.
 * Any thread. */
int sqlDBConnOpen(apr_pool_t* pool, SqlDBConn* conn, const char* path, int loadext);

/* Finalizes the record's prepared procedure statements and closes the DBD
 * connection. Returns 0; 9 for a NULL or closed record; the DBD status of a
 * failed close (the record is then left as it was). The statement list and
 * the prepared-value arrays stay in the record. */
int sqlDBConnClose(SqlDBConn* conn);

/* Returns 0 and does nothing. */
int sqlDBConnInterrupt(SqlDBConn* conn);

/* The driver's error text for the status on this connection (the last
 * SQLite message); a fixed text for a closed connection. The text belongs to
 * the connection and is valid until its next call. */
const char* sqlDBGetError(SqlDBConn* conn, int status);

/* Runs the SQL (one statement, or several run in turn) and hands every
 * result row to the callback (when given). *rowcount (when given) receives
 * the number of rows delivered. Returns 0; 9 when the connection is not
 * open; 12 when no sub-pool can be made; the SQLite code of the first
 * failing statement (logged), statements after it not run. */
int sqlDBExecStmt(apr_pool_t* pool, SqlDBConn* conn, const char* sql, int* rowcount, SqlDBRowCallback callback,
                  void* userdata);

/* Runs the script statement by statement and stops at the first statement
 * that fails, returning its SQLite code (logged with the script); when the
 * script itself opened the transaction that is still open then, it is
 * rolled back. *changes (when given) receives the changed-row count of the
 * last data-changing statement. Returns 0, 9 when the connection is not
 * open, or the failing statement's code. */
int sqlDBExecScrt(apr_pool_t* pool, SqlDBConn* conn, const char* script, int* changes);

/* Starts a DBD transaction into conn->trans; returns 0 at once when one is
 * open, 9 when the connection is not open, else the DBD status (a failed
 * start leaves no transaction). */
int sqlDBTransStart(apr_pool_t* pool, SqlDBConn* conn);

/* Ends the open transaction with the DBD mode (APR_DBD_TRANSACTION_COMMIT or
 * APR_DBD_TRANSACTION_ROLLBACK); returns 0 when none is open, else the
 * status of the end. conn->trans is cleared in both cases. */
int sqlDBTransEnd(apr_pool_t* pool, SqlDBConn* conn, int mode);

/* Refreshes conn->in_trans from SQLite's autocommit state; NULL records and
 * records without a SQLite handle are ignored. */
void sqlDBUpdateConnectionStatus(SqlDBConn* conn);

/* Reads the script from "./larder.zip" (entry named as the path) or else
 * from disk, and runs it with sqlDBExecScrt. Returns the script's status;
 * the APR status of a file that cannot be opened or sized; 12 when no
 * buffer; 20022 when the file cannot be read whole (nothing is run). */
int runScriptFromFile(apr_pool_t* pool, SqlDBConn* conn, const char* path);

/* Steps the statement; while SQLite answers SQLITE_LOCKED (a lock held by
 * another connection of the shared cache) it waits for the unlock
 * notification, resets the statement and steps again. Returns the last
 * step's result, or SQLITE_LOCKED when waiting would deadlock. Sleeps on the
 * calling thread only. */
int sqlite3_blocking_step(sqlite3_stmt* stmt);

#ifdef __cplusplus
}
#endif

#endif
