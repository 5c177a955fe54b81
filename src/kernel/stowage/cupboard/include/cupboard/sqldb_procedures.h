/*
 * cupboard stored procedures: preparing every statement of a named procedure
 * once per connection, running a procedure by name with its parameters
 * looked up by name, the prepared-value tables PreparedIntegerTable and
 * PreparedStringTable (virtual-table module "PERSIST_PREPAREDTABLE"), and
 * reading procedure files.
 *
 * Threads: a connection, its statements and its prepared-value arrays are
 * used by one thread at a time.
 */
#ifndef CUPBOARD_SQLDB_PROCEDURES_H
#define CUPBOARD_SQLDB_PROCEDURES_H

#include <apr_pools.h>
#include <sqlite3.h>
#include <stdint.h>

#include "cupboard/sqldb.h"
#include "cupboard/sqldb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most named parameters one statement of a procedure may have. */
#define SQLDB_MAX_PARAMS 30

/* One prepared statement of a procedure, an element of conn->procedures. */
typedef struct SqlDBStatement {
  ll_node link;
  const char* name;                           /* the procedure's name */
  int32_t stmt_index;                         /* position in the procedure, from 0 */
  sqlite3_stmt* stmt;
  int32_t nparams;
  const char* param_names[SQLDB_MAX_PARAMS];  /* without their first character */
  int32_t ncolumns;                           /* 0 for a statement without result */
} SqlDBStatement;

/* Returns the value text of the named parameter (name without its ':', '@'
 * or '$'), or NULL for SQL NULL. The text need only live until the call
 * that asked for it returns. */
typedef const char* (*SqlDBParamLookup)(void* userdata, const char* name);

/* Prepares every statement of the procedure's SQL on the connection and
 * appends them to conn->procedures (records in `pool`). Returns 0; 9 when
 * the connection is not open; 70023 without a SQLite handle; SQLite's code
 * when a statement does not prepare (logged); 28 for a statement with more
 * than 30 parameters; 22 for an unnamed parameter. Statements prepared
 * before a failure stay in the list. */
int sqlDBPrepareStatement(apr_pool_t* pool, SqlDBConn* conn, const char* name, const char* sql);

/* Runs the procedure's statements in order, binding each parameter from
 * `lookup` and handing the rows of the one statement that returns rows to
 * `callback` (when given). *changes (when given) receives the rows changed
 * plus the rows delivered. Returns 0; -9 for a missing or closed
 * connection; -2 for an unknown name; -12 when no row buffer; 100 when a
 * second statement returns rows; the SQLite code of a failed bind or step.
 * On failure *changes is 0; statements that ran before keep their effect. */
int sqlDBExecPrepared(apr_pool_t* pool, SqlDBConn* conn, const char* name, SqlDBParamLookup lookup,
                      SqlDBRowCallback callback, void* userdata, int* changes);

/* Replaces the values of PreparedIntegerTable with the numbers of the list
 * (split at runs of ",", "|", ";", " " and "-"); an absent or empty list
 * keeps the values. The array lives in `pool`; when the pool is destroyed
 * the connection forgets it. Returns 0 or 12. */
int sqlDBResetPreparedIntegerTable(apr_pool_t* pool, SqlDBConn* conn, const char* list);

/* Replaces the values of PreparedStringTable with the pieces of the list
 * (split at runs of ",", "|" and ";"), or with the object texts of a list
 * written "json:[{...},{...}]" (letters in any case). An absent or empty list
 * keeps the values. Array in `pool` as above. Returns 0 or 12. */
int sqlDBResetPreparedStringTable(apr_pool_t* pool, SqlDBConn* conn, const char* list);

/* Reads the procedure files in order (archive first, then disk) and appends
 * one record per `Procedure` element with a name and SQL text to *list, in
 * file order, copies in `pool`. Files that cannot be read or parsed, or
 * whose root is not `Procedures`, are logged at WARN and skipped. */
void loadPredefinedProcedures(apr_pool_t* pool, int count, const char* const* files, SqlDBProcedure** list);

/* Sets *list to the procedures of the configured procedure files
 * (getConfiguredProcedureFiles, then loadPredefinedProcedures into `pool`);
 * an empty list without files. Start-up thread only. */
void getPersistenceProcedures(apr_pool_t* pool, struct almanac_config* config, SqlDBProcedure** list);

#ifdef __cplusplus
}
#endif

#endif
