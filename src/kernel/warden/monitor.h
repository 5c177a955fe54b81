/*
 * Which components run on a node and the monitor that keeps them in line:
 * the start and stop rules by initial state and the hypervisor's active
 * and slave flags, the initial start of the bundles, and the monitor pass
 * the monitor thread runs every 3 seconds (ended processes, the stop rule,
 * the start handshake of newly started components, termination policies,
 * repeated announcements, the heartbeat and the pending service notices).
 */
#ifndef WARDEN_MONITOR_H
#define WARDEN_MONITOR_H

#include <apr_thread_proc.h>
#include <stdint.h>

#include "process.h"
#include "warden_state.h"

/* Seconds from the start of one monitor pass to the next. */
#define MONITOR_PERIOD_SEC 3
/* Seconds between two statistics prints (WARDENSTATS). */
#define MONITOR_STATS_SEC 10

/* What the monitor thread keeps between passes. */
typedef struct MonitorState {
  int32_t stats;         /* WARDENSTATS is set and not 0 */
  int64_t nextstats;     /* seconds (apr time) of the next statistics print */
  int64_t nextheartbeat; /* seconds of the next heartbeat */
} MonitorState;

/* Non-zero when the start rule lets the entry run: automatic on an active
 * hypervisor, master on an active master, slave on an inactive one, always
 * always; disabled, manual and ondemand never (they start on request).
 * Caller holds the instance lock. */
int warden_may_run(const WardenState* state, const ProcessEntry* entry);

/* Non-zero when the stop rule stops the running entry: automatic or master
 * on an inactive hypervisor, slave on an active one. */
int warden_must_stop(const WardenState* state, const ProcessEntry* entry);

/* Starts, under the instance lock and in table order, every entry that is
 * not running and that the start rule lets run. A failed start logs ERROR;
 * with the on-load-failure policy abort the hypervisor aborts (FATAL).
 * Returns 0. The caller does not hold the instance lock. */
int startbundles(WardenState* state);

/* Reads WARDENSTATS and sets the next statistics print (now + 10 s) and the
 * next heartbeat (now + the heartbeat frequency). */
void monitor_init(WardenState* state, MonitorState* monitor);

/* One monitor pass (see the file comment). Takes and releases the instance
 * lock itself (released around every handshake request); sends the
 * announcements and notices after releasing it. The monitor thread, or a
 * test; never two passes at once. */
void monitor_pass(WardenState* state, MonitorState* monitor);

/* The monitor thread's body (user pointer: the WardenState): passes every
 * MONITOR_PERIOD_SEC seconds until the state's monitor stop flag is raised,
 * then INFO "process monitor thread is exiting.". */
void* APR_THREAD_FUNC threadmonitor(apr_thread_t* thread, void* user);

/* Starts the monitor thread into state->monitor. 0, or SE_APR_CREATETHREAD
 * (100011) logged "error creating instance thread". */
int monitor_start(WardenState* state);

/* Raises the stop flag and, when the thread runs, logs INFO "finalizing
 * process monitor thread" and joins it. */
void monitor_stop(WardenState* state);

#endif
