/*
 * cupboard cross-process lock: a lock file in the component's bundle
 * folder ("<BUNDLEDIR>/<CURNODEID>_<WARDENCOMPNAME>.flock", the folder made
 * absolute) that the processes of one component on one node lock and
 * unlock with the operating system's advisory file lock. One process
 * creates the file, the others attach to it.
 *
 * Threads: the lock is per process; a file handle is used by one thread at
 * a time.
 */
#ifndef CUPBOARD_SQLDB_LOCK_H
#define CUPBOARD_SQLDB_LOCK_H

#include <apr_file_io.h>
#include <apr_pools.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces any lock file of that name with a new empty one (owner read and
 * write only) and hands it out in *file (living in `pool`). Returns 0; 12
 * when CURNODEID, WARDENCOMPNAME or BUNDLEDIR is unset or the path cannot
 * be made; the APR status of a failed removal or creation. */
int initializeGlobalLock(apr_pool_t* pool, apr_file_t** file);

/* Opens the existing lock file for writing into *file. Returns 0; 12 as
 * above; 20001 when no lock file exists; the APR status of the open. */
int attachGlobalLock(apr_pool_t* pool, apr_file_t** file);

/* Closes the handle (the file stays on disk) and clears *file on success.
 * Returns the close status; 22 for a NULL handle. */
int destroyGlobalLock(apr_file_t** file);

/* Takes the exclusive lock, waiting until it is granted. APR's status. */
int globalLock(apr_file_t* file);

/* Releases the lock. APR's status. */
int globalUnlock(apr_file_t* file);

#ifdef __cplusplus
}
#endif

#endif
