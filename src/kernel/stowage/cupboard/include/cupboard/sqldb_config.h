/*
 * cupboard configuration model: the configured databases (DBDef), the stored
 * procedures read from procedure files (SqlDBProcedure), instance file names,
 * and reading a configured file out of the archive "./larder.zip" before
 * looking on disk.
 *
 * Threads: the loaders run once during start-up on one thread; the lists are
 * read afterwards by every thread of the component.
 */
#ifndef CUPBOARD_SQLDB_CONFIG_H
#define CUPBOARD_SQLDB_CONFIG_H

#include <apr_pools.h>
#include <stdint.h>

#include "kitbag/sys_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The archive every configured DDL, initialization, temp DDL and procedure
 * file is looked up in first (entry name = the configured path). */
#define CUPBOARD_ARCHIVE "./larder.zip"

/* One configured database; texts live in the loader's pool. */
typedef struct DBDef {
  ll_node link;
  int32_t status;                  /* 0 enabled, 1 disabled */
  const char* dbname;              /* group name; schema name when attached */
  const char* dbfile;              /* database file, or the stem of the instance files */
  const char* tempddl;             /* temp DDL script, or NULL */
  int32_t tempddl_initonly;        /* 1: run tempddl only on connections made during initialization */
  const char* initscript;          /* initialization script, or NULL */
  int32_t initscript_aftermigration;
  int32_t multi_instance;
  int32_t loadmem;
  int64_t mmap;
  const char* ddlfile;
  const char* migfile;             /* or NULL */
  int32_t mig_disabled;
  int32_t instances;               /* the loader's instance count */
  int32_t loadprio;                /* list order, 100 by default */
  int32_t backup_enabled;
  const char* backup_regularity;   /* or NULL */
  const char* backup_folder;       /* or NULL */
  int32_t replication;
  const char* checkpoint;          /* or NULL */
  const char* failover_checkpoint; /* or NULL */
} DBDef;

/* One stored procedure of a procedure file; texts live in the loader's pool. */
typedef struct SqlDBProcedure {
  ll_node link;
  const char* name;
  const char* sql;          /* one or more statements */
  int32_t read_uncommitted; /* the attribute's value, 0 when absent */
} SqlDBProcedure;

struct almanac_config;

/* Appends one DBDef (texts in `pool`) per usable child group of `Databases`
 * in the configuration, then sorts the whole list by ascending `loadprio`.
 * `instances` is stored in every record; a non-zero `replication` lets the
 * `replication` key take effect (checkpoint folders are made then). Groups
 * without name, `dbfile` or `ddlfile`, or with a path that cannot be
 * expanded, are skipped. Returns the number of records added (0 without a
 * `Databases` group, the list then untouched). Start-up thread only. */
int loadConfiguredDatabaseList(apr_pool_t* pool, DBDef** list, struct almanac_config* config, int instances,
                               int replication);

/* Sets *files to the values of PersistenceComponent.procedures (else
 * PersistenceLayer.procedures), values holding "{" expanded into pool
 * copies, and *count to their number; NULL and 0 without the key. The array
 * lives in `pool`, the unexpanded texts in the configuration tree. */
void getConfiguredProcedureFiles(apr_pool_t* pool, struct almanac_config* config, const char*** files, int* count);

/* The file of the given instance: dbfile followed by the decimal instance
 * number for a multi-instance database, a copy of dbfile otherwise. The text
 * lives in `pool`; NULL for a NULL record or pool. Any thread. */
const char* getDatabaseFullName(apr_pool_t* pool, const DBDef* def, int instance);

/* Reads the first entry of the zip archive whose name equals `name`
 * (compared case-insensitively) into a zeroed pool buffer of its size + 1;
 * *length receives the size. *data is NULL and *length 0 on every failure.
 * Returns 0; 13 when the archive cannot be opened; minizip's code when the
 * directory or an entry cannot be read; 12 when no buffer; 17 when no entry
 * has the name. Failures other than 17 are logged at WARN. Any thread. */
int readFileFromCompressed(apr_pool_t* pool, const char* archive, const char* name, char** data,
                           unsigned int* length);

#ifdef __cplusplus
}
#endif

#endif
