/*
 * cupboard purge: old rows moved out of a live database into a dated
 * archive database (kept as a one-entry zip archive) by the caller's SQL,
 * and the oldest archives pruned.
 *
 * Threads: any thread; the purge opens connections of its own. The first
 * purge switches SQLite's shared-cache mode on for the connections the
 * process opens afterwards.
 */
#ifndef CUPBOARD_SQLDB_PURGE_H
#define CUPBOARD_SQLDB_PURGE_H

#include "cupboard/sqldb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the purge SQL on an in-memory connection that has the live file of
 * the instance attached as `onlinedb` and a new archive database (built
 * from def->ddlfile and def->initscript) as `backupdb`, inside one
 * transaction. The archive lands in `folder` (NULL:
 * "{WARDENDATADIR}/purged_data") under "<dbname>[_<instance>]" as
 * "<dbname>_db[<instance>]_YYYYMMDDhhmmss.zip" when rows were changed, and
 * is removed otherwise; an archive of that name never overwrites an earlier
 * one (the time stamp moves on by a second). With `keep` > 0 the archives
 * with the oldest time stamps are removed until `keep` remain. *changed
 * (may be NULL) receives the changed-row count of the script's last
 * data-changing statement. Returns 0 (also when the archive cannot be
 * zipped: it is then kept unzipped and nothing is pruned); 12 without a
 * pool; 22 when the folder cannot be expanded; the status of the failing
 * step otherwise (folder, archive database, connection, attachment, or the
 * script: nothing is committed then and no archive is left). */
int purgeDatabase(DBDef* def, int instance, const char* sql, const char* folder, int keep, int* changed);

#ifdef __cplusplus
}
#endif

#endif
