/*
 * cupboard database life cycle: at start-up every configured database (and
 * every instance) is created, found current, updated to a newer DDL or
 * disabled by the "$Revision:" mark of its DDL against the revision stored
 * in its table schema_version; updates carry the data over (a migration
 * file, or an export and import), keep a dated backup and put the new file
 * in place; checkpoints for replication are written; and the system
 * connections are opened.
 *
 * Threads: initializeConfiguredDatabases runs once, on the start-up thread,
 * before any system connection exists. The other operations may run on any
 * thread, one per database file at a time.
 */
#ifndef CUPBOARD_SQLDB_LIFECYCLE_H
#define CUPBOARD_SQLDB_LIFECYCLE_H

#include <apr_pools.h>
#include <apr_tables.h>

#include "cupboard/sqldb.h"
#include "cupboard/sqldb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Work files beside a database file F. */
#define CUPBOARD_NEW_SUFFIX "%s.new"
#define CUPBOARD_UPD_SUFFIX "%s.upd"
#define CUPBOARD_EXP_SUFFIX "%s.exp"

/* The revision of a database file (texts in `pool`; empty texts for NULL
 * columns; all NULL when schema_version has no row). */
typedef struct SchemaVersionInfo {
  apr_pool_t* pool;
  const char* Author;
  const char* LastModifiedAt;
  const char* Revision;
} SchemaVersionInfo;

/* Brings every configured database to its DDL's revision and opens the
 * system connections (see the file comment). `connections` (may be NULL)
 * receives one system connection per instance, appended; `config` (may be
 * NULL) gives the main database, the global temp DDL and the sequencers;
 * `files` (may be NULL) receives a new array in `pool` of the files created
 * or updated (const char*, pool copies). `status` of each DBDef tells
 * whether it ended enabled (0) or disabled (1). Returns 0 (also when some
 * databases end disabled); 1 when no sub-pool can be made; 2 when no memory
 * for the main connection; 3 when the main database cannot be opened. */
int initializeConfiguredDatabases(apr_pool_t* pool, SqlDBConn** connections, SqlDBProcedure* procedures,
                                  struct almanac_config* config, DBDef* databases, int skip_checkpoints,
                                  int failover_checkpoints, apr_array_header_t** files);

/* Builds F.new from the DDL file and the initialization script (may be
 * NULL), both read archive first, then renames it onto F. Returns 0, or the
 * status of the failing script or rename (F.new removed, F untouched). */
int createDatabase(apr_pool_t* pool, const char* file, const char* ddl, const char* initscript);

/* Rebuilds F from the DDL file beside it (F.upd), carries the data over
 * when `preserve` is non-zero (migration file, else export to F.exp and
 * import of its data), copies F to a dated backup and copies F.upd onto F in
 * place. Returns 0, or the status of the failing step (logged); F is changed
 * only by the last copy. F.upd is removed on every path. */
int updateDatabase(apr_pool_t* pool, DBDef* def, const char* file, const char* ddl, int preserve, int instance);

/* Moves the data of the old file into the new one with def->migfile: an
 * "*.sql" script run on the new file with the old one attached as `old`, or
 * a "*.py" package run with the interpreter "python" from the search path.
 * Returns 0 (also for a missing or empty old file); 20014 for a failing
 * script or interpreter, a missing interpreter or another extension;
 * 20022 when the SQL file cannot be read whole; SQLite's code of a failing
 * SQL migration; 1 when the child's output cannot be set up; the status of
 * a child that cannot be started. */
int migrateDatabase(apr_pool_t* pool, DBDef* def, const char* oldfile, const char* newfile);

/* Reads "SELECT Revision, Author, LastModifiedAt FROM schema_version" (the
 * last row counts) into a record allocated in `pool`. Returns the query's
 * status (0 also when there is no row: all texts NULL then); 22 for a
 * missing argument; 12 without memory. */
int getDatabaseFileVersion(apr_pool_t* pool, const char* file, SchemaVersionInfo** info);

#ifdef __cplusplus
}
#endif

#endif
