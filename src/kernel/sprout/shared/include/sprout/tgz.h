/*
 * Gzip-compressed tar archives: the backup archive of an update run is
 * written entry by entry with tgzcreate, tgzappend and tgzclose, and put
 * back by untgz when an installation is rolled back.
 *
 * Entry names are relative paths with "/" between the components. Both
 * directions refuse a name that is empty, absolute or has a ".." component,
 * so that no archive entry can name a file outside the folder it belongs to.
 * The archives are pax-format tar streams in gzip, which the system's tar
 * lists and extracts as well.
 *
 * A handle belongs to one thread at a time; different handles and untgz
 * calls may run on any threads at once. Nothing here logs apart from
 * untgz, which says why it refused or could not extract an entry.
 */
#ifndef SPROUT_TGZ_H
#define SPROUT_TGZ_H

#ifdef __cplusplus
extern "C" {
#endif

/* An archive being written. */
typedef struct tgz_archive tgz_archive;

/* Creates (or empties) the archive file at `path`, readable and writable by
 * its owner and readable by its group, and returns its handle, or NULL when
 * the file cannot be created. The caller ends the handle with tgzclose. */
tgz_archive* tgzcreate(const char* path);

/* Adds the file at `file` under the name `entry`: a regular file with its
 * content, permission bits and modification time, a symbolic link as a link
 * (its target text, not what it points to). Returns 0, or
 *   SE_BADPTR         no handle, file or entry name;
 *   SE_BADPARAM       the entry name is empty, absolute or has a ".." part;
 *   SE_APR_FILEOPEN   the file does not exist or cannot be opened;
 *   SE_NOTSUPPORTED   it is neither a regular file nor a symbolic link;
 *   SE_APR_FILEREAD   it could not be read whole (it shrank while read);
 *   SE_APR_FILEWRITE  the archive could not be written.
 * After SE_APR_FILEREAD or SE_APR_FILEWRITE the archive holds a damaged
 * entry or none: the backup it stands for is no longer whole. */
int tgzappend(tgz_archive* archive, const char* file, const char* entry);

/* Finishes the archive, flushes it to disk and frees the handle. Returns 0,
 * or SE_APR_FILEWRITE when the end of the archive could not be written or
 * flushed (the archive is then incomplete). NULL is ignored (0). */
int tgzclose(tgz_archive* archive);

/* Extracts every entry of the archive at `path` below the folder `target`
 * (created with its parents when missing), the entry names as paths below
 * it, with the entries' permission bits (set-id bits dropped) and
 * modification times. An entry that already exists is replaced, never
 * written through. `flags` and `reserved` must be 0. Returns 0 when every
 * entry was extracted, else (stopping at the first entry that fails):
 *   SE_BADPTR         no path or target;
 *   SE_BADPARAM       flags not 0, or an entry refused: an absolute name, a
 *                     ".." component, a link leading outside the target, or
 *                     an entry that would be written through a link;
 *   SE_NOTSUPPORTED   an entry that is not a file, folder or link;
 *   SE_APR_FILEOPEN   the archive cannot be opened, or the target is not a
 *                     folder that can be made;
 *   SE_APR_FILEREAD   the archive is not gzip-compressed tar, is truncated
 *                     or damaged;
 *   SE_APR_FILEWRITE  an entry could not be written below the target.
 * Entries extracted before a failure stay. Each refusal or failure is
 * logged at ERROR with the entry's name. */
int untgz(const char* path, const char* target, int flags, int reserved);

/* Decides about one entry of tgzcopy: non-zero copies it, 0 leaves it. */
typedef int (*tgz_entry_fn)(const char* name, void* user);

/* Copies the entries of the archive at `path` into the archive being
 * written, in their order and as they are (content, link target,
 * permission bits, time), each one for which `keep` (when not NULL)
 * returns non-zero; folder entries are passed over. Returns 0, or
 *   SE_BADPTR         no handle or path;
 *   SE_BADPARAM       an entry name that is empty, absolute or has a ".."
 *                     part;
 *   SE_NOTSUPPORTED   an entry that is neither a file, a link nor a
 *                     folder (a hard link included);
 *   SE_APR_FILEOPEN   the archive at `path` cannot be opened;
 *   SE_APR_FILEREAD   it is not gzip-compressed tar, is truncated or
 *                     damaged;
 *   SE_APR_FILEWRITE  the archive being written could not be written.
 * After a failure the archive being written is not whole. Each failure is
 * logged at ERROR. */
int tgzcopy(tgz_archive* archive, const char* path, tgz_entry_fn keep, void* user);

/* 1 when `name` is an acceptable entry name (see above), else 0. */
int tgz_entry_name_ok(const char* name);

#ifdef __cplusplus
}
#endif

#endif
