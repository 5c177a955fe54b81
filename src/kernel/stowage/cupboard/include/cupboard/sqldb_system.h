/*
 * cupboard system connections: a main database with every configured
 * database attached under its name, the connection settings fixed, the
 * temporary DDL scripts run, the prepared-value tables created and every
 * stored procedure prepared; and copying a database file into an attached
 * in-memory schema.
 *
 * Threads: any thread may make a system connection; the connection is then
 * used by one thread at a time.
 */
#ifndef CUPBOARD_SQLDB_SYSTEM_H
#define CUPBOARD_SQLDB_SYSTEM_H

#include <apr_pools.h>

#include "cupboard/sqldb.h"
#include "cupboard/sqldb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pool user data that marks the connections made during initialization
 * (temp DDL scripts with tempddl_initonly run only on those). */
#define CUPBOARD_INIT_MARK "ON_INIT_DB"

/* Makes a system connection on `maindb` in `pool` (the record lives as long
 * as the pool) and hands it out in *out only on success. `tempddl` (global
 * temp DDL script), `databases` and `procedures` may be NULL; `instance`
 * picks the files of multi-instance databases; `loadext` loads the capture
 * extension; `foreign_keys` and `recursive_triggers` set those pragmas.
 * Without a procedure list no prepared-value tables are made. Returns 0; 12
 * without memory; the status of the first failing step (logged), the
 * half-made connection then closed. */
int sqlDBNewSystemConnection(SqlDBConn** out, apr_pool_t* pool, const char* maindb, const char* tempddl,
                             DBDef* databases, SqlDBProcedure* procedures, int instance, int loadext,
                             int foreign_keys, int recursive_triggers);

/* Copies every page of the database file into the schema of the connection
 * with SQLite's online backup. Returns 0; 1 for a record without SQLite
 * handle; SQLite's status when the file cannot be opened or the copy fails. */
int sqlDBLoadIntoMemory(SqlDBConn* conn, const char* source, const char* schema);

#ifdef __cplusplus
}
#endif

#endif
