/*
 * cupboard file services: one-entry zip archives (checkpoints and purge
 * archives travel this way), whole-database copies through SQLite's online
 * backup, and the replica version kept in a database file's user version
 * (PRAGMA user_version).
 *
 * Threads: every function keeps its state per call; any thread may call
 * them, one thread per connection record at a time.
 */
#ifndef CUPBOARD_SQLDB_ARCHIVE_H
#define CUPBOARD_SQLDB_ARCHIVE_H

#include <apr_pools.h>

#include "cupboard/sqldb.h"
#include "cupboard/sqldb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zips the file into a one-entry archive (entry named after the file's last
 * path component, deflated, stamped with its modification time) built at
 * "<source>.zip" and then renamed onto `destination`, or onto the source
 * itself when destination is NULL (the source is then replaced by its
 * archive). Returns 0; the APR status of a file that cannot be opened, sized
 * or renamed; 20022 when the source cannot be read whole; 13 when the
 * archive cannot be made, written or closed; 12 without a pool. On failure
 * the temporary archive is removed, the source is untouched and an ERROR
 * line names the source. */
int compressFile(apr_pool_t* pool, const char* source, const char* destination);

/* Extracts the single entry of the archive (under its last path component,
 * inside the system's temporary folder, so no stored name can lead it
 * elsewhere) and copies it onto `destination`, or onto the archive itself
 * when destination is NULL. Returns 0; 13 when the archive cannot be opened;
 * 22 when it holds no entry, more than one, or an entry without a file
 * name; minizip's code when its directory or entry cannot be read
 * (UNZ_CRCERROR for damaged content); the APR status of a file operation;
 * 12 without a pool. On failure the archive is untouched and an ERROR line
 * names it. */
int uncompressFile(apr_pool_t* pool, const char* archive, const char* destination);

/* Copies every page of the source database onto the destination file
 * (created when missing; an existing file keeps its place and receives the
 * source's whole content). The source must exist: it is opened read-only, so
 * a missing source fails instead of wiping the destination. Returns 0, or
 * 20014 on any failure. */
int sqlDBBackupDatabase(const char* source, const char* destination);

/* Runs "PRAGMA user_version=<version>" on the connection. Returns 0, or the
 * status of the statement (logged at WARN). */
int setReplicaVersion(apr_pool_t* pool, SqlDBConn* conn, int version);

/* The connection's user version; 0 when it cannot be read. */
int getReplicaVersion(apr_pool_t* pool, SqlDBConn* conn);

/* Opens the database file, first stamps its user version with the current
 * time (whole seconds since 1970-01-01 UTC) when `stamp` is non-zero, and
 * returns the user version read back. A missing file is not created and
 * gives 0; so does any failure. */
int replicaVersionByFullName(apr_pool_t* pool, const char* file, int stamp);

/* replicaVersionByFullName without stamping. */
int getReplicaVersionByFullName(apr_pool_t* pool, const char* file);

/* Stamps the file; 1 when the version read back is non-zero, else 0. */
int setReplicaVersionByFullName(apr_pool_t* pool, const char* file);

/* Stamps every file of every replicated database of the list (all instance
 * files of a multi-instance database). Failures of single files are
 * ignored. Returns 0, or 20014 when no pool can be made. */
int setReplicaVersionByList(DBDef* list);

#ifdef __cplusplus
}
#endif

#endif
