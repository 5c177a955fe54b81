/*
 * The update repository's file list: what a node of a given platform
 * installs, as the XML document SproutFileList. The update server builds it
 * for every list request, the launcher builds it over a local update folder.
 *
 * Repository layout below the root, one section per folder, listed in this
 * order:
 *   bin/<platform>     section "bin"     always (the folder must exist)
 *   data/<node>        section "data"    always (the folder must exist)
 *   apache/<platform>  section "apache"  when it exists as a folder
 *   chrome/<platform>  section "chrome"  when it exists as a folder
 *   python/<platform>  section "python"  when it exists as a folder
 *   src                section "src"     only for the node id "server"
 *   pgsql/<platform>   section "pgsql"   when it exists as a folder
 * ".sproutversion" at the root holds the repository's version text and is
 * never listed.
 *
 * The document (one element per line, tab-indented, values escaped):
 *   <?xml version="1.0" encoding="UTF-8"?>
 *   <SproutFileList node="..." platform="...">
 *     <SproutFile name type [hash] serverpath size permissions mtime/>
 *     <SproutLink name type serverpath link permissions/>
 *     <ServerInfo timestamp="YYYYMMDDhhmmssmmm"/>
 *   </SproutFileList>
 * `name` is the path below the section folder, `serverpath` the path below
 * the root (what TK_SPROUT_GETFILE asks for), both "/"-separated; `hash`
 * the MD5 of the content in 32 upper-case hexadecimal digits (only with
 * digests on); `permissions` the user, group and world bits in APR's
 * encoding (one hexadecimal digit each) written in decimal: 1604 for
 * rw-r--r--, 1877 for rwxr-xr-x; `mtime` microseconds since 1970-01-01
 * UTC. A file whose name ends in ".symlink" (any case, longer than the
 * suffix) stands for a symbolic link to its content (at most 1023 bytes)
 * and is listed as a link without the suffix, unless a file or link of its
 * folder has that name or an earlier link file gives it (then it is left
 * out with a WARN, so that no path is listed twice); a real symbolic link is
 * listed with its own target. Entries of a folder come in the order the
 * file system lists them.
 *
 * Any thread may build a list; the builder is the caller's and belongs to
 * one thread at a time. Failures are logged at ERROR (WARN for a skipped
 * empty link) and returned; after a failure the document is incomplete and
 * must not be used.
 */
#ifndef SPROUT_FILELIST_H
#define SPROUT_FILELIST_H

#include "kitbag/xmlstr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A local wall-clock time with milliseconds. */
typedef struct sprout_clock_time {
  int year;
  int month; /* 1..12 */
  int day;
  int hour;
  int minute;
  int second;
  int millisecond; /* 0..999 */
} sprout_clock_time;

/* Reads the clock for the list's time stamp. */
typedef void (*sprout_clock_fn)(sprout_clock_time* now, void* user);

/* The system's local time (the clock of a running server or launcher);
 * `user` is not used. */
void sprout_local_clock(sprout_clock_time* now, void* user);

/* Length of the time stamp text "%d%02d%02d%02d%02d%02d%03d" for a year
 * of four digits. */
#define SPROUT_TIMESTAMP_LENGTH 17

/* Writes the time stamp of `time` into `out` (cut to `size` bytes,
 * NUL-terminated). Returns the length of the whole text. */
int sprout_timestamp(const sprout_clock_time* time, char* out, int size);

/* Writes the whole SproutFileList of the repository at `root` for the node
 * and platform into `xml` (a new builder, its declaration already made),
 * with MD5 digests when `digests` is non-zero, stamped with the time that
 * `clock` gives (NULL: sprout_local_clock). The caller checks node id and
 * platform (the server refuses "..", "/" and "\\"); a section folder that
 * would lie above the root is a failed join. Returns 0, or
 *   SE_BADPTR         a NULL argument;
 *   SE_APR_PATHMERGE  a section folder cannot be joined to the root;
 *   SE_MEMORY         the builder ran out of memory;
 *   the lister's status (below), after ERROR
 *                     "TK_SPROUT_LISTFILES - Error %d building file list". */
int build_sprout_filelist(const char* root, const char* nodeid, const char* platform, int digests, xmlstr* xml,
                          sprout_clock_fn clock, void* clock_user);

/* Lists the tree below `folder` (the section folder or a folder inside it)
 * as entries of `section`: names relative to `section_folder`, server paths
 * relative to `root`. Returns 0, or
 *   SE_APR_DIR       a folder cannot be opened (ERROR "Error opening
 *                    directory: %s. rc: %pm");
 *   SE_APR_FILEOPEN  a ".symlink" file cannot be opened (ERROR "Error
 *                    reading fake symlink: %s. rc: %pm"), or the digest's
 *                    status when a file cannot be read for it;
 *   SE_MEMORY        the builder ran out of memory;
 *   SE_BADPTR        a NULL argument. */
int build_dir_list(const char* root, const char* section_folder, const char* folder, const char* section, int digests,
                   xmlstr* xml);

#ifdef __cplusplus
}
#endif

#endif
