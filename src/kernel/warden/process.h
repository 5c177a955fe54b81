/*
 * The process table: one ProcessEntry per component instance, its port,
 * executable path, argument vector and environment, starting, stopping,
 * waiting for and freeing its program (its services are the service
 * directory's, services.h). Every call that reads or changes the table or an entry runs
 * under the instance lock of the WardenState (allocprocess takes it itself
 * for the port search).
 */
#ifndef WARDEN_PROCESS_H
#define WARDEN_PROCESS_H

#include <apr_thread_proc.h>
#include <stdint.h>

#include <vector>

#include "kitbag/sys_list.h"
#include "services.h"
#include "warden_state.h"

/* Initial states of an entry. */
#define INITSTATE_DISABLED 0
#define INITSTATE_MANUAL 1
#define INITSTATE_AUTOMATIC 2
#define INITSTATE_MASTER 3
#define INITSTATE_SLAVE 4
#define INITSTATE_ALWAYS 5
#define INITSTATE_ONDEMAND 6

/* On-load-failure and on-abnormal-termination policies. */
#define POLICY_IGNORE 0
#define POLICY_ABORT 1
#define POLICY_RESTART 2

/* Entry status. */
#define PROCESS_NEW 0
#define PROCESS_RUNNING 1
#define PROCESS_ENDED 2

/* Size of the partial output line buffer. */
#define PROCESS_PARTIAL_LINE 2048

/* One service an entry needs; provider filled by the start ordering. */
typedef struct DependencyEntry {
  ll_node links;
  char* type; /* NULL when none */
  char* name;
  ProcessEntry* provider;
} DependencyEntry;

struct ProcessEntry {
  ll_node links;
  char* name;
  char* exepath;
  char* address;
  char* location;
  uint16_t port;
  int32_t creation;
  int32_t status; /* PROCESS_NEW, PROCESS_RUNNING, PROCESS_ENDED */
  int32_t exitcode;
  int32_t exitwhy; /* apr_exit_why_e of the last wait */
  apr_procattr_t* attr;
  apr_pool_t* attrpool; /* holds the attributes, the pipes and the child environment */
  apr_proc_t proc;      /* pid, in (not redirected), out and err pipe ends */
  char** argv;          /* NULL-ended; owned */
  char** env;           /* NULL-ended "NAME=VALUE" texts; owned */
  int32_t initialstate;
  int32_t onloadfailure;
  int32_t onabnormal;
  char partial[PROCESS_PARTIAL_LINE];
  int32_t started;
  int32_t servicesknown;
  int32_t dependsknown;
  int32_t killed;
  ServiceEntry* services;
  DependencyEntry* depends;
  int32_t restartcount;
  /* Set once the monitor has waited for this start's process to listen. */
  int32_t listenawaited;
  /* The environment of the current start (built by setprocattr, in attrpool). */
  const char* const* childenv;
};

/* Creates an entry: a component port (see getfreeport), copies of the
 * address, location and name, the resolved executable, the argument vector
 * ({NAME} references expanded now) and the environment list (the thirteen
 * standard variables, then `envs`). Instance 0 means a bundle without
 * instances. Returns the entry (the caller's: put it in the table or
 * releaseprocess it) with *status 0, or NULL with *status:
 *   1..9    an allocation failed (record, address, name, executable path,
 *           argument array, first argument, bundle directory, a later
 *           argument, environment array), logged FATAL
 *   SE_MB_BADPORT (2010)  no usable component port is left (logged ERROR)
 *   SE_BADPARAM (7)       NULL state, module or name
 * Takes the instance lock for the port search; the caller must not hold it. */
ProcessEntry* allocprocess(WardenState* state, const char* module, const char* const* args, int32_t nargs,
                           const char* name, const char* location, int32_t initialstate, int32_t onabnormal,
                           int32_t onloadfailure, const char* const* envs, int32_t nenvs, int32_t instance,
                           int* status);

/* The next free component port: counts up from the hypervisor port + 1000,
 * skipping (for good) candidates that cannot be bound at the bind-test
 * address. Returns 0 with *port, or SE_MB_BADPORT when no candidate up to
 * hypervisor port + 10999 binds or the next candidate would lie beyond
 * 65535 (both logged ERROR). Caller holds the instance lock. */
int getfreeport(WardenState* state, const char* name, uint16_t* port);

/* Rewrites the texts of the entry's environment list that begin with
 * CURNODEID or WARDENTYPE (compared without regard to case) as
 * "CURNODEID=" and the state's current node id, and "WARDENTYPE=" and
 * "master" or "slave" (after a change of the active state). 0 or
 * SE_MEMORY. Caller holds the instance lock. */
int process_set_identity(WardenState* state, ProcessEntry* entry);

/* New process attributes for the next start. 0, SE_APR_MEMPOOL (100000) or
 * SE_APR_CREATEATTR (100010), SE_APR_MEMORY. Builds the child's
 * environment: the hypervisor's environment overlaid with the entry's own
 * list, then WARDENACTIVE; what another entry's list sets never reaches
 * this child. The hypervisor's own environment is never changed. Caller
 * holds the instance lock. */
int setprocattr(WardenState* state, ProcessEntry* entry);
void unsetprocattr(ProcessEntry* entry);

/* Starts the entry's program. 0, or the failing step's status
 * (setprocattr's, SE_APR_PROCCREATE 100015). Caller holds the instance lock. */
int startprocess(WardenState* state, ProcessEntry* entry);

/* Sends TK_CMP_TERM_NOW one-way (1 s) to a running entry and waits up to
 * the state's stop wait (waitprocess). Caller holds the instance lock. */
void stopprocess(WardenState* state, ProcessEntry* entry);

/* Drains the entry's pipes and waits until its process ends or the
 * deadline (apr_time_t microseconds) passes, then kills and reaps it.
 * Afterwards the status is PROCESS_ENDED and every local event listener on
 * the entry's port is forgotten, whatever its address. Caller holds the
 * instance lock. */
void waitprocess(WardenState* state, ProcessEntry* entry, apr_time_t deadline);

/* Waits until every port of the list has a listening TCP socket in this
 * network namespace (read from /proc, so that no connection reaches the
 * components), looking every 5 ms, for at most `limit_usec` microseconds.
 * True when all of them listen. Called without the instance lock. */
bool warden_await_listening(const std::vector<uint16_t>& ports, int64_t limit_usec);

/* Frees the entry and everything it owns and sets *entry to NULL. The
 * entry must not be in a list any more (or the list must be dropped). */
void releaseprocess(ProcessEntry** entry);

/* Frees a whole list and sets its head to NULL. */
void releaseDepends(DependencyEntry** list);

/* Number of entries of the table. Caller holds the instance lock. */
int32_t process_count(WardenState* state);

#endif
