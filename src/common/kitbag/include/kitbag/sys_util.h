/*
 * Small helpers every process shares: dotted IPv4 text and byte order,
 * checked number parsing (with base detection, and strictly base 10), in-place case changes, splitting and formatting
 * texts into tracked memory, {NAME} environment expansion in configured
 * paths, the component environment check, finding programs and libraries,
 * temporary file names, waiting for a process to end and splitting a command
 * line into arguments. Every function keeps its state per call, so any
 * thread may call any of them at any time.
 */
#ifndef KITBAG_SYS_UTIL_H
#define KITBAG_SYS_UTIL_H

#include <apr_pools.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kitbag/sys_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Addresses and byte order ---- */

/* The dotted text as a 32-bit value, first part in the most significant
 * byte. At most four parts are read, each an unsigned number with base
 * detection ("0x" hexadecimal, leading "0" octal, else decimal) shifted into
 * its byte without a range check (a part above 255 spills into the bytes
 * above it); missing parts count 0. NULL gives 0. */
uint32_t sys_inet_addr(const char* text);

/* Writes the four bytes of the value in decimal joined by points, most
 * significant first, cut to `size` bytes. Returns the buffer (NULL for a
 * NULL buffer). */
char* sys_inet_ntoa(char* buffer, size_t size, uint32_t value);

/* Reverse the byte order. sys_bswap16 swaps the two low bytes of a 32-bit
 * value and keeps its upper 16 bits. Every host of the system is
 * little-endian, so sys_htonl is sys_bswap32. */
uint32_t sys_bswap16(uint32_t value);
uint32_t sys_bswap32(uint32_t value);
uint64_t sys_bswap64(uint64_t value);
uint32_t sys_htonl(uint32_t value);

/* ---- Numbers ---- */

/* The text as a 64-bit value with base detection as above; leading blanks
 * and a sign are allowed. *error (when error is not NULL) is 0 when the whole
 * text was converted, else 1 with result 0. A NULL text sets the error and
 * gives 0; an empty text gives 0 without error; a value out of range
 * saturates without error. */
int64_t sys_atoi64(const char* text, int* error);

/* As sys_atoi64, and a value outside the signed 32-bit range sets the error
 * and gives 0. Without an error pointer invalid or out-of-range texts simply
 * give 0. */
int32_t sys_atoi32(const char* text, int* error);

/* The strict base-10 readers, for every number that a setting, a request or
 * a peer gives as a decimal: blanks (space, tab, CR, LF) around the number
 * are allowed; the number itself is an optional sign ("+" or "-"; only "+"
 * for the unsigned form) and one or more digits 0-9, nothing else. Leading
 * zeros are plain digits ("08" is 8, "010" is 10); "0x10", "1e3", "12abc",
 * "- 1", an empty or blank text and NULL are refused, and so is a value
 * outside the type's range (no saturation). Return 0 with the number in
 * *value, or SE_BADPARAM (7) with *value untouched (also for a NULL value
 * pointer). No allocation; any thread. */
int sys_dectoi64(const char* text, int64_t* value);
int sys_dectoi32(const char* text, int32_t* value);
int sys_dectou64(const char* text, uint64_t* value);

/* base raised to exponent with 64-bit multiplication (wrapping on overflow);
 * 1 for exponent 0, 0 for a negative exponent. */
int64_t sys_power(int64_t base, int32_t exponent);

/* ---- Texts ---- */

/* Change the case of every byte in place by the current locale; return the
 * text (NULL for NULL). */
char* sys_strlwr(char* text);
char* sys_strupr(char* text);

/* 0 when the first count bytes are equal ignoring case, else the difference
 * of the upper-cased bytes at the first mismatch. */
int sys_memicmp(const void* x, const void* y, size_t count);

/* A tracked copy of the text in the given instance (NULL: the default) with
 * the caller's file and line, or NULL for a NULL text or no memory. The
 * caller releases it with sys_memrelease. */
char* sys_strdup(const char* text, sys_meminst* inst, const char* file, int line);

/* Splits the text at every occurrence of the separator text: n separators
 * give n + 1 pieces, empty pieces included. Returns the number of pieces and
 * stores in *array a tracked array of that many pieces (plus a NULL entry),
 * each piece a tracked block of the instance with the given file and line;
 * the caller releases every piece and the array. An empty or NULL text or
 * separator gives 0 and a NULL array; a failed array allocation gives 0; a
 * failed piece allocation leaves that slot NULL. */
int32_t sys_tokenparse(sys_meminst* inst, char*** array, const char* text, const char* separator, const char* file,
                       int line);

/* Formats with APR's formatter (so "%pm" prints the text of the
 * apr_status_t it points at) into a new tracked block of exactly the length
 * plus the terminator, stored in *text. Returns the length; an empty result
 * or no memory gives 0 and *text NULL. The caller releases the text. */
int32_t sys_mprintf(char** text, sys_meminst* inst, const char* file, int line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* ---- Paths and environment ---- */

/* Most replacements sys_parsefilepath makes in one path; a variable whose
 * value refers to itself stops here instead of looping. */
#define SYS_PARSEFILEPATH_MAXEXPAND 64

/* Writes the path into output (cut to `size` bytes) with every reference
 * "{NAME}" replaced by the value of the environment variable NAME, left to
 * right; references inside substituted values are expanded too, and a
 * value beginning with "/" right behind a "/" joins at a single "/". Working
 * memory comes from `pool`, or from a pool of its own when pool is NULL.
 * Returns 0; the environment lookup status (APR_ENOENT) when a variable is
 * not set, the output then holding the text replaced so far with the
 * failing reference left in place (the unchanged path when it was the
 * first); SE_CYCLIC after SYS_PARSEFILEPATH_MAXEXPAND replacements with a
 * reference still left (output as far as it got); -1 when no working pool
 * can be made or memory runs short; SE_BADPARAM for a NULL path or output or a size of 0. */
int sys_parsefilepath(apr_pool_t* pool, const char* path, char* output, size_t size);

/* 0 when WARDENDATADIR, BUNDLEDIR and LOADERCFG are all set, non-empty and
 * name existing files or directories; 1 (with an ERROR line naming the
 * first that is not) otherwise. */
int sys_check_env_vars(void);

/* Finds a program: a name that exists as a regular file or a symbolic link
 * is the answer; otherwise a name without "/" or "\\" is looked for in each
 * directory of PATH. Returns 1 with the path in output, 0 with an empty
 * output when nothing is found (a path that does not fit in the output is
 * not an answer) or memory runs short, 22 for a NULL output, a NULL or empty name or a size of 0.
 * Execute permission is not tested. */
int sys_findexe(const char* name, char* output, size_t size);

/* Finds a library in the directory (NULL or empty: the current directory):
 * first "lib" + name + ".so", then the name itself; a candidate counts as
 * absent only when it does not exist. Returns 1 with the candidate's path in
 * output (when size > 0; the current directory is written out in full), or
 * 0 when both are absent or the name is NULL or empty. */
int sys_findlib(const char* directory, const char* name, char* output, size_t size);

/* Writes directory "/" prefix <milliseconds of the current second in
 * lower-case hexadecimal> ".tmp", cut to `size` (the "/" is left out when
 * the directory ends with one, and the directory part when it is NULL or
 * empty). Names made at the same millisecond of different seconds collide:
 * the caller must tolerate an existing file. Returns 0, or SE_BADPARAM for a
 * NULL output or a size of 0. */
int sys_gettempname(const char* directory, const char* prefix, char* output, size_t size);

/* ---- Processes and command lines ---- */

/* Probes the process with signal 0 once per second and returns 1 once no
 * process with that id exists. A permission error counts as still running,
 * and so does a child of the caller's that has ended but is not yet reaped. */
int sys_waitpid(pid_t pid);

/* Splits the command line into arguments: blanks and tabs separate them; a
 * backslash makes the next character literal (also inside quotes) and is
 * dropped; double and single quotes group and are dropped, and inside one
 * kind the other is ordinary; an unclosed quote runs to the end. The
 * arguments and the NULL-ended array live in `pool`. Returns 0 (a NULL
 * command line gives count 0 and a NULL array; an empty one a single empty
 * argument), SE_APR_MEMORY with a NULL array when the pool is NULL or out of
 * memory, SE_BADPARAM for a NULL count or array address. */
int sys_parse_args(const char* cmdline, apr_pool_t* pool, int* count, char*** args);

#ifdef __cplusplus
}
#endif

#endif
