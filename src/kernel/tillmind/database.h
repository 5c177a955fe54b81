/*
 * The POS controller's query layer over the "stowage" driver: one access
 * record per process (the driver), one connection per request or context
 * load (opened over the process's bus handle, its database named by the
 * POS id), and a statement runner that also drives the driver's
 * transactions: a text that begins with "BEGIN" pins a connection of the
 * persistence service, one that begins with "COMMIT", "ROLLBACK" or "END"
 * releases it (committing for "COMMIT", rolling back otherwise), even when
 * the statement itself failed, so that no connection stays pinned.
 *
 * Results are read whole into a `dbresult` with its own pool. Rows and
 * columns are put in front of their lists as they are read: a reader meets
 * the last row first and, in each row, the last column first.
 *
 * Text never becomes SQL: every value a statement carries is either a
 * number written back in decimal or a literal made by sql_literal (the
 * driver's escape inside single quotes, NULL when absent).
 *
 * Threads: the access record is shared (it is only read after initdb); a
 * connection and a result belong to one thread at a time.
 */
#ifndef TILLMIND_DATABASE_H
#define TILLMIND_DATABASE_H

#include <apr_dbd.h>
#include <apr_hash.h>
#include <apr_pools.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kitbag/sys_list.h"
#include "switchyard/easy.h"
#include "tillmind.h"

// Marks a live access record; any other value marks it invalid.
constexpr int32_t kDbSignature = 84283703;

// The process's database access: the "stowage" driver loaded in its pool.
struct dbinstance {
  int32_t signature;
  apr_pool_t* pool;
  const apr_dbd_driver_t* driver;
};

// One connection of a request or a load; the caller's until releaseConn.
struct dbconn {
  apr_pool_t* pool;
  dbinstance* db;
  apr_dbd_t* handle;
  apr_dbd_transaction_t* trans;  // the open driver transaction, or none
};

struct dbcolumn {
  ll_node link;
  int index;          // 0-based
  const char* name;
  const char* value;  // NULL for SQL NULL
};

struct dbrow {
  ll_node link;
  int number;  // 0-based, in fetch order
  dbcolumn* columns;  // last column first
};

// A statement's rows; the caller's until dbfreequery.
struct dbresult {
  apr_pool_t* pool;
  int nrows;
  dbrow* rows;  // last row first
};

// Creates the access record: 0, or 3 (no memory), 100000 (pool), 3000
// (apr_dbd_init) or 3001 (no "stowage" driver), each logged; on failure
// *out is NULL and nothing is left allocated.
int initdb(dbinstance** out);

// Frees the record and clears the reference. A record without the
// signature is left alone (WARN); NULL does nothing.
void finishdb(dbinstance** db);

// Opens a connection to the persistence service over the bus handle, its
// database named by the POS id in decimal ("0" for a negative id). A
// service without an instance of that name keeps routing the connection
// itself (logged at DEBUG). NULL (logged at ERROR) when the record is not
// valid or the driver cannot open a connection.
dbconn* getConn(dbinstance* db, MB_EasyContext* bus, int posid);

// Ends an open transaction (rolled back unless a statement said otherwise),
// closes the driver connection, frees the connection and clears the
// reference. NULL does nothing.
void releaseConn(dbconn** conn);

// Ends the connection's open driver transaction, if any, in its mode: 0, or
// 3010 (logged) when the service did not confirm the end. The driver
// forgets the transaction either way, and so does the connection.
int release_transaction(dbconn* conn);

// Runs one statement (see the file's opening). 0 with the rows in *result
// (the caller frees them with dbfreequery), or: 5 (no valid connection), 3
// or 100000 (memory), 3009 (transaction not opened), 3005 (the statement
// failed), 3006 (a row could not be read), 3010 (the transaction's end
// failed); then *result is NULL. Failures are logged at ERROR under the
// caller's file and line.
int _dbquery(dbconn* conn, std::string_view statement, dbresult** result, const char* file, int line);
#define dbquery(conn, statement, result) _dbquery((conn), (statement), (result), __FILE__, __LINE__)

// Frees the result and clears the reference; NULL does nothing.
void dbfreequery(dbresult** result);

// The value of the row's column of that name (any letter case); NULL when
// the column is NULL or missing. `found` tells the two apart.
const char* dbcolumn_value(const dbrow* row, std::string_view name, bool* found = nullptr);

// Appends to `out` the SQL literal of the text: the driver's escape in
// single quotes, or NULL for an absent text. False when the driver's escape
// gives no text (the caller then fails its request).
bool sql_literal(const dbconn* conn, const char* text, std::string* out);

// ---- The model's database (dbctx.cpp) ----

// The controller's access record, created when it has none (a failure
// logged at WARN "Error %d initializing database access"); NULL when none
// can be made. Any thread.
dbinstance* controller_db(controller_ctx* ctl);

// Loads one POS context from the database over `conn` (NULL: a connection
// of its own for the load, released at its end): the POS row (inserted
// empty when the POS has none), the operator openings of its business
// period, its custom properties, then its block time, checked without
// notification. 0 with the context's loaded flag set; 3000 when no access
// record or connection could be had; otherwise the failing statement's
// code, the flag left clear (the next request loads again) and the model
// as far as the load got. Takes the context's nested mutex for the whole
// load.
int read_dbctx(controller_ctx* ctl, posctx* ctx, dbconn* conn);

// Runs the select of the operator openings under `condition` (SQL the
// caller composed from numbers only), newest opening first in the
// database; columns posId, closeTime, openTime, initialFloat, name, id,
// level, sessionId, userControlType, lastOpState. _dbquery's codes.
int select_openings(dbconn* conn, std::string_view condition, dbresult** result);

// The model's hash tables of owned texts. hashtable_set stores a copy of
// the value under the name (the name copied when new): 1 when the value
// changed, 0 when it was already stored, -1 when memory is short (nothing
// changed). hashtable_clear frees every name and value and empties the
// table. Under the context's mutex.
int hashtable_set(apr_hash_t* hash, const char* name, const char* value);
void hashtable_clear(apr_pool_t* pool, apr_hash_t* hash);

#endif
