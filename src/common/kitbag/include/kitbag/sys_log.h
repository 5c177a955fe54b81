/*
 * The log line writer shared by every process.
 *
 * sys_logimpl turns a printf-style message (APR's formatter, so "%pm" with
 * the address of an apr_status_t prints that status's text) into one line
 * per newline-separated piece:
 *   <LEVEL> 2024-03-05T14:07:09.042 - text; [comp - func - file.c:12 (pid:0xTID)]
 * written to standard output with a single write per line, or handed to the
 * installed sink. Any thread may log at any time; a call allocates nothing.
 */
#ifndef KITBAG_SYS_LOG_H
#define KITBAG_SYS_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Level texts, five characters wide, and their mask bits. */
#define SYS_LOG_TRACE "TRACE"
#define SYS_LOG_DEBUG "DEBUG"
#define SYS_LOG_INFO "INFO "
#define SYS_LOG_WARN "WARN "
#define SYS_LOG_ERROR "ERROR"
#define SYS_LOG_FATAL "FATAL"

#define SYS_LOGMASK_TRACE 1
#define SYS_LOGMASK_DEBUG 2
#define SYS_LOGMASK_INFO 4
#define SYS_LOGMASK_WARN 8
#define SYS_LOGMASK_ERROR 16
#define SYS_LOGMASK_FATAL 32
#define SYS_LOGMASK_ALL 63

/* Longest message text and longest line handed to a sink. */
#define SYS_LOG_MSGMAX 2047
#define SYS_LOG_LINEMAX 4096

/* The log sink: the formatted line (ending in a newline), its level text and
 * the user pointer given at registration. Called on the logging thread, so
 * it must be safe for concurrent calls. */
typedef void (*sys_log_callback_fn)(const char* line, const char* level, void* usrptr);

extern sys_log_callback_fn glo_log_callback;
extern void* glo_log_usrptr;

/* Writes the message as log lines; never fails visibly. */
void sys_logimpl(const char* level, const char* function, const char* file, int line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* The file name of a source path as log lines show it: the part after the
 * last "/" or "\" (the whole text without one; "" for NULL). Points into
 * `path`. Any thread. */
const char* sys_log_filename(const char* path);

/* Installs the sink (NULL restores standard output). */
void sys_log_register_callback(sys_log_callback_fn sink, void* usrptr);

/* Sets the component name of all later lines; the text is kept, not copied. */
void sys_setcompname(const char* name);

/* The component name shown in log lines. */
const char* sys_getcompname(void);

/* Logs "ASSERTION FAILURE for expression: \"%s\"" at FATAL and exits with 3. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void sys_assert_failed(const char* expression, const char* function, const char* file, int line);

/* Rotates the file when it has reached `limit` bytes: path.N is deleted,
 * path.i moves to path.(i+1) for i = N-1..1, path moves to path.1.
 * Returns 0 (also when nothing was due), SE_APR_MEMPOOL or SE_APR_FILEWRITE. */
int sys_rotate_log_file(const char* path, int64_t limit, int kept_files);

#ifdef __cplusplus
}
#endif

#define sys_log(level, ...) sys_logimpl((level), __func__, __FILE__, __LINE__, __VA_ARGS__)
/* A line that names `function` in place of the calling function (for a
 * helper that logs on behalf of the entry point the caller knows). */
#define sys_log_as(level, function, ...) sys_logimpl((level), (function), __FILE__, __LINE__, __VA_ARGS__)
#define sys_log_trace(...) sys_log(SYS_LOG_TRACE, __VA_ARGS__)
#define sys_log_debug(...) sys_log(SYS_LOG_DEBUG, __VA_ARGS__)
#define sys_log_info(...) sys_log(SYS_LOG_INFO, __VA_ARGS__)
#define sys_log_warn(...) sys_log(SYS_LOG_WARN, __VA_ARGS__)
#define sys_log_error(...) sys_log(SYS_LOG_ERROR, __VA_ARGS__)
#define sys_log_fatal(...) sys_log(SYS_LOG_FATAL, __VA_ARGS__)

/* The fatal assertion: logs the failed expression and ends the process with 3. */
#define sys_assert(expr) \
  ((expr) ? (void)0 : sys_assert_failed(#expr, __func__, __FILE__, __LINE__))

#endif
