/*
 * The hypervisor's log pipeline: one bounded queue of formatted lines, one
 * writer thread that copies them to standard output and to the log file
 * named by WARDENLOGFILE (rotated at 5 MiB), the output thread that reads
 * every component's standard output and error, and the cutting of
 * component output into log lines.
 */
#ifndef WARDEN_LOGPIPE_H
#define WARDEN_LOGPIPE_H

#include <apr_file_io.h>
#include <apr_thread_proc.h>
#include <stddef.h>
#include <stdint.h>

#include "process.h"
#include "warden_state.h"

/* Lines the log queue holds. */
#define WARDEN_LOGQUEUE_SIZE 1000
/* Size past which the log file is rotated. */
#define WARDEN_LOGFILE_LIMIT INT64_C(5242880)
/* Rotated files kept when WARDENMAXLOGFILES does not say otherwise. */
#define WARDEN_LOGFILES_KEPT 6

/* The mask bit of a level text by its first character: T 1, D 2, I 4, W 8,
 * E 16, F 32; 0 for anything else or an empty or NULL text. Any thread. */
uint32_t warden_levelbit(const char* level);

/* The log sink of --service and the entry point of component lines: drops
 * the line when its level selects no bit of the state's mask or there is
 * no log queue, else queues a tracked copy; a full queue is retried 5
 * times 100 ms apart before the line is dropped with a message on
 * standard error. `usrptr` is the WardenState. Any thread. */
void warden_logfunc(const char* line, const char* level, void* usrptr);

/* Writes the line to standard output and, when `file` is not NULL, to the
 * file. Returns the number of bytes written to the file (0 without one).
 * Writer thread only (or a single-threaded caller). */
int64_t warden_logwrite(const char* line, apr_file_t* file);

/* Reads WARDENLOGFILE and WARDENMAXLOGFILES for the writer threads started
 * afterwards, which then read no environment of their own: the node's
 * start-up changes the environment while its writer already runs, and a
 * getenv racing a setenv may read freed memory. Main thread, before the
 * writer starts. */
void warden_logger_settings(void);

/* Ends the hypervisor at once (std::abort) once the writer thread has taken
 * the lines queued before, or 2 s have passed, and 100 ms more for it to
 * write the last one, so that the FATAL line that explains the abort
 * reaches the log. Any thread. */
[[noreturn]] void warden_abort(WardenState* state);

/* The writer thread's body (user pointer the WardenState): runs until the
 * log queue is terminated, then flushes and closes the file. */
void* APR_THREAD_FUNC thlogger(apr_thread_t* thread, void* usrptr);

/* Reads what is waiting on the entry's pipes without blocking (at most
 * 2047 bytes from each): standard error is copied to the hypervisor's
 * standard error, standard output handed to `out` (dropped when NULL).
 * Returns whether anything was read. The caller holds the instance lock. */
bool drain_component_output(WardenState* state, ProcessEntry* entry, warden_output_fn out);

/* The output thread's body (user pointer the WardenState): reads the
 * entries' pipes under the instance lock until state->output_stop; when
 * they are empty it waits (without the lock, at most 200 ms) until one of
 * them has output. */
void* APR_THREAD_FUNC thstd(apr_thread_t* thread, void* usrptr);

/* Cuts text read from the entry's standard output into lines and hands
 * them to warden_logfunc (tagged lines unchanged, other lines prefixed
 * "<STDOUT> - " at the level of the last tagged line of the same text,
 * dropped without one; a tagged line whose end has not arrived waits in
 * the entry's partial line). The caller holds the instance lock. Also the
 * state's output_handler. */
void redirect_to_log(WardenState* state, ProcessEntry* entry, const char* text, size_t size);

#endif
