/*
 * The backup of an update run and the sync of the node's loader files.
 *
 * Before an update run stages a file it stores the file's current content
 * in the backup archive "../sproutbkp/bkp.tgz" (relative to the launcher's
 * working folder) as <section>/<name>; a loader file that the update adds
 * gets an empty marker entry <section>/<name>.sproutdelete instead, so that
 * a rollback deletes it again. After staging, syncbundles backs up and
 * deletes every loader file below <DataPath>/bundles that the update's list
 * no longer holds. remove_sproutdelete applies restored markers.
 *
 * Loader files are the hypervisor's bundle files: a data entry whose name
 * has "bundles" as its first component and whose last component matches
 * "loader*.cfg" (sprout_is_loader_name).
 *
 * Everything here runs on the launcher's one thread; it logs with kitbag's
 * log writer and takes its memory from the pool it is given.
 */
#ifndef SPROUT_BACKUP_H
#define SPROUT_BACKUP_H

#include <apr_hash.h>
#include <apr_pools.h>

#include "sprout/tgz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backup folder and archive, relative to the working folder. */
#define SPROUT_BACKUP_FOLDER "../sproutbkp"
#define SPROUT_BACKUP_ARCHIVE "../sproutbkp/bkp.tgz"

/* Suffix of the marker entries of loader files to delete on a rollback. */
#define SPROUT_DELETE_SUFFIX ".sproutdelete"

/* 1 when `name` (a data entry's name, "/"-separated) is a loader file. */
int sprout_is_loader_name(const char* name);

/* Stores the old state of one file before the update replaces it.
 * `archive` is the run's open archive, created here on the first call
 * (ERROR "Failed to create backup tgz file for binaries [%s]", SE_APR_FILEOPEN
 * when it cannot be); the caller closes it with tgzclose. `localpath` is the
 * installed file, `section` and `name` those of the update's list.
 * - A loader file of the data section that is neither a file nor a link at
 *   `localpath`: its folder is created with its parents and the empty entry
 *   <section>/<name>.sproutdelete is added. The marker file behind that
 *   entry lives in the backup folder, never beside the live loader file.
 * - Otherwise a `localpath` that does not exist: nothing to do, 0.
 * - Otherwise the file (a link as a link) is added as <section>/<name>.
 * Every entry added sets *backup_written to 1. Returns 0, SE_APR_FILEOPEN
 * (archive or marker cannot be created, with the ERROR line) or
 * SE_APR_FILEWRITE (ERROR "Failed to create new file in %s file [%s] [%d]"). */
int backupfile(int* backup_written, tgz_archive** archive, apr_pool_t* pool, const char* localpath,
               const char* section, const char* name);

/* Removes the loader files below <datapath>/bundles that `loaders` (keys:
 * the list's loader names, e.g. "bundles/kds/loader_kds.cfg") does not hold:
 * each is backed up with backupfile as section "data" and deleted (DEBUG
 * "Deleting file: %s..."; a failure: ERROR "Error deleting file: %s. rc: %pm"
 * and the sync goes on). Folders that keep no regular file are removed when
 * empty (DEBUG "Deleted directory: %s"), "bundles" itself too. Returns 0
 * (also when there is no "bundles" folder), the APR status of a folder that
 * cannot be opened (after WARN "Error opening directory: %s. rc: %pm"), or
 * the status of the first deletion that failed. */
apr_status_t syncbundles(const char* datapath, apr_hash_t* loaders, int* backup_written, tgz_archive** archive,
                         apr_pool_t* pool);

/* Applies restored markers below `folder`, depth first: for every
 * "<path>.sproutdelete" that is not a folder, the marker and <path> are
 * deleted (INFO "Recovery bundle re-synchronization. Deleting flag file: %s"
 * and "... Deleting file: %s"). Failures are not reported. */
void remove_sproutdelete(const char* folder, apr_pool_t* pool);

#ifdef __cplusplus
}
#endif

#endif
