/*
 * The hypervisor's one state record, WardenState, shared by every thread and
 * callback of warden, and the instance lock with its lock-held check.
 *
 * The record is created zero-filled by warden_state_create and ended by
 * warden_state_destroy. The instance lock guards the process table, every
 * ProcessEntry, the port counter and the pending notices; it is taken with
 * WARDEN_LOCK and released with WARDEN_UNLOCK, which warns when it was held
 * for more than five seconds.
 */
#ifndef WARDEN_WARDEN_STATE_H
#define WARDEN_WARDEN_STATE_H

#include <apr_dso.h>
#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_queue.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_pool.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <stdint.h>

#include "kitbag/sys_list.h"
#include "kitbag/sys_pool.h"
#include "switchyard/context.h"
#include "warden/announcements.h"

#define WARDEN_MAGIC 0x23091009u
/* The release of this build, shown by --version, in the usage, in the
 * start-up log, in QUENZO_VERSION_STRING and in the list documents. */
#define WARDEN_VERSION "3.2.6"
#define WARDEN_NAME "Hypervisor"
#define WARDEN_DEFAULT_ADDRESS "127.0.0.1"
#define WARDEN_DEFAULT_PORT 14000
#define WARDEN_DEFAULT_DATADIR "../data/"
/* Time stopprocess grants a component, and the lock-held warning limit. */
#define WARDEN_STOP_WAIT_USEC INT64_C(5000000)
#define WARDEN_LOCK_WARN_USEC INT64_C(5000000)

typedef struct ProcessEntry ProcessEntry;
typedef struct WardenPeer WardenPeer;
struct WardenState;

/* A service notice waiting for the monitor: token (TK_WARDEN_SERVICEONLINE
 * or TK_WARDEN_SERVICEOFFLINE) and its FM_PARAM data. */
typedef struct PendingNotice {
  ll_node links;
  int32_t token;
  char* data;
  int32_t size;
} PendingNotice;

/* The loader plug-in's entry points, C functions of a library loaded by
 * name. The callback switches the hypervisor between active (1) and
 * inactive (0, -1); the plug-in may call it from any of its threads. */
extern "C" {
typedef int (*warden_statechange_fn)(int state, void* context);
typedef void* (*ldr_initialize_fn)(void* context, warden_statechange_fn callback, void* callback_context,
                                   int* status);
typedef int (*ldr_setparam_fn)(void* handle, const char* key, const char* value);
typedef int (*ldr_start_fn)(void* handle, int* active);
typedef int (*ldr_finalize_fn)(void** handle);
typedef int (*ldr_getstate_fn)(void* handle, int* state);
typedef int (*ldr_setstate_fn)(void* handle, int state);
typedef int (*ldr_ioctl_fn)(void* handle, const void* data, int size);
}

/* What waitprocess and the output thread do with text read from a
 * component's standard output (the log pipeline); NULL drops it. */
typedef void (*warden_output_fn)(struct WardenState* state, ProcessEntry* entry, const char* text, size_t size);

typedef struct WardenState {
  uint32_t magic; /* WARDEN_MAGIC */
  int32_t slave;
  int32_t active;
  apr_pool_t* pool; /* root pool */
  apr_pool_t* workerpool_pool;
  apr_thread_pool_t* workers;
  /* instance lock and its holder record */
  apr_thread_mutex_t* instancelock;
  apr_time_t lock_since; /* 0 when free */
  const char* lock_file;
  int32_t lock_line;
  char* tcp; /* the --tcp text, or NULL */
  char* address;
  int32_t port;
  char* nodeid;
  char* curnodeid;
  char* datadir;
  char* pythonpath;
  MB_Context* context;
  apr_thread_mutex_t* peerlock;
  WardenPeer* peers;
  ProcessEntry* processes; /* the process table */
  uint32_t portcounter;
  char* bindaddr; /* bind-test address of the port search */
  int64_t stopwait;
  apr_thread_t* monitor;
  volatile int32_t monitor_stop;
  apr_thread_t* output;
  volatile int32_t output_stop;
  apr_thread_t* logger;
  apr_queue_t* logqueue;
  void* mcserver;
  char* mcgroup;
  uint16_t mcport;
  uint16_t announcefreq;
  uint16_t hbfreq;
  uint16_t services_tcp;
  uint16_t bindall;
  apr_thread_mutex_t* leavelock;
  apr_thread_cond_t* leavecond;
  int32_t leave;
  apr_thread_t* msgloop;
  int32_t fiscal;
  syspool* tasks;
  apr_thread_mutex_t* sublock;
  apr_hash_t* subscriptions; /* subject -> EventSubscription */
  apr_thread_mutex_t* evqlock;
  apr_hash_t* eventqueues;
  int32_t exitstatus;
  PendingNotice* notices;
  int32_t noticecount; /* entries of `notices` (under the instance lock) */
  /* loader plug-in */
  void* ldr_handle;
  apr_dso_handle_t* ldr_library;
  ldr_initialize_fn ldr_initialize;
  ldr_setparam_fn ldr_setparam;
  ldr_start_fn ldr_start;
  ldr_finalize_fn ldr_finalize;
  ldr_getstate_fn ldr_getstate;
  ldr_setstate_fn ldr_setstate;
  ldr_ioctl_fn ldr_ioctl;
  uint32_t logmask;
  int32_t checkdup;
  int32_t ondup;
  int32_t hbflags;
  int32_t pool_initial;
  int32_t pool_max;
  int32_t pool_idle;
  /* Entries created so far: the next entry's creation number. */
  int32_t created;
  /* Where component standard output goes (see warden_output_fn). */
  warden_output_fn output_handler;
  /* The multicast of announcements; NULL announces nothing. */
  warden_announce_fn announcer;
  /* The current node id a change of the active state replaced: the next
   * change back takes it again, so that a text another thread may still
   * be reading is not freed while the hypervisor runs. */
  char* othernodeid;
} WardenState;

/* The node start-up's first step: a new zero-filled state with its magic,
 * root pool, the stop wait, log mask 63, the default port and the
 * worker-pool defaults (20, 120, 40), but no locks or tables yet. NULL
 * with *status SE_MEMORY (3) or SE_APR_MEMPOOL (100000, FATAL "error
 * creating memory pool"). The caller owns it (warden_state_destroy). */
WardenState* warden_state_alloc(int* status);

/* Creates, in this order, the instance lock, the subscription lock and
 * table, the event-queue lock and table, the peer lock, the leave lock and
 * the leave condition of an allocated state. Returns 0, or at the first
 * failure (logged ERROR with its own text) SE_APR_CREATEMUTEX (100009),
 * SE_APR_MEMORY (100023) or SE_APR_CREATECONDVAR (100006); the state can
 * still be destroyed. Before any other thread uses the state. */
int warden_state_init(WardenState* state);

/* A new zero-filled state with its magic, root pool, locks, condition and
 * tables, the stop wait, log mask 63 and the worker-pool defaults
 * (20, 120, 40). Returns it with *status 0, or NULL with *status SE_MEMORY
 * (3), SE_APR_MEMPOOL (100000), SE_APR_CREATEMUTEX (100009),
 * SE_APR_CREATECONDVAR (100006) or SE_APR_MEMORY (100023); nothing is left
 * allocated then. The caller owns it (warden_state_destroy). Any thread. */
WardenState* warden_state_create(int* status);

/* Frees the process table, the peers, the pending notices, every text, the locks and the pools, and then the record. NULL is
 * ignored. Only when no other thread uses the state any more. */
void warden_state_destroy(WardenState* state);

/* Replaces a text slot of the state with a tracked copy (NULL clears it).
 * Returns 0 or SE_MEMORY; the old text is freed only on success. */
int warden_set_text(char** slot, const char* text);

/* Takes the instance lock and records the taker's file and line and the
 * time. Any thread; the lock does not nest. */
void warden_lock(WardenState* state, const char* file, int line);

/* Releases the instance lock; when it was held for more than five seconds
 * logs WARN "Hypervisor lock was held for [%d ms] by [%s:%d]" first. */
void warden_unlock(WardenState* state);

#define WARDEN_LOCK(state) warden_lock((state), __FILE__, __LINE__)
#define WARDEN_UNLOCK(state) warden_unlock(state)

/* Holds the instance lock for the rest of a scope, taken as WARDEN_LOCK
 * takes it (the guard's file and line recorded). */
class WardenLockGuard {
 public:
  WardenLockGuard(WardenState* state, const char* file, int line) : state_(state) { warden_lock(state, file, line); }
  ~WardenLockGuard() { warden_unlock(state_); }
  WardenLockGuard(const WardenLockGuard&) = delete;
  WardenLockGuard& operator=(const WardenLockGuard&) = delete;

 private:
  WardenState* state_;
};

#endif
