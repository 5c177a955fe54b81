/*
 * The WardenState record: creation with every lock, condition and table the
 * hypervisor's threads share, destruction with everything the record owns,
 * and the instance lock with its lock-held check (a WARN line when a holder
 * kept it for more than five seconds, naming where it was taken).
 */
#include "warden_state.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>

#include "events.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "peers.h"
#include "process.h"

namespace {

// Each notice is cut from the list before it is freed, so the head already points to the next one
// when the memory goes. The count is reset to match the empty list.
void free_notices(WardenState* state) {
  while (state->notices) {
    PendingNotice* notice = state->notices;
    ll_cut(&state->notices, notice);
    sys_free(notice->data);
    sys_free(notice);
  }
  state->noticecount = 0;
}

}  // namespace

// Makes the zeroed record, its memory pool and the default settings, but no lock or table; those
// come from warden_state_init. `status` may be null. On success it is set to 0, on failure to the
// error, with NULL returned.
WardenState* warden_state_alloc(int* status) {
  int ignored = 0;
  if (!status) status = &ignored;
  auto* state = static_cast<WardenState*>(sys_calloc(sizeof(WardenState)));
  if (!state) {
    *status = SE_MEMORY;
    return nullptr;
  }
  state->magic = WARDEN_MAGIC;
  if (apr_pool_create(&state->pool, nullptr) != APR_SUCCESS) {
    state->pool = nullptr;
    sys_log_fatal("error creating memory pool");
    // Freed directly, not through warden_state_destroy, which would hand the missing pool to
    // apr_pool_destroy.
    sys_free(state);
    *status = SE_APR_MEMPOOL;
    return nullptr;
  }
  state->stopwait = WARDEN_STOP_WAIT_USEC;
  state->logmask = SYS_LOGMASK_ALL;
  state->pool_initial = 20;
  state->pool_max = 120;
  state->pool_idle = 40;
  state->port = WARDEN_DEFAULT_PORT;
  *status = 0;
  return state;
}

// Each step runs only while rc is 0, so the code returned is that of the first failure. What was
// made before it is not undone here: it belongs to the state's pool and goes with it in
// warden_state_destroy.
int warden_state_init(WardenState* state) {
  // Each lock, table and the condition in turn; the first failure ends it.
  struct Lock {
    apr_thread_mutex_t** lock;
    const char* failure;
  };
  const auto make_lock = [state](const Lock& lock) -> int {
    if (apr_thread_mutex_create(lock.lock, APR_THREAD_MUTEX_DEFAULT, state->pool) == APR_SUCCESS) return 0;
    *lock.lock = nullptr;
    sys_log_error("%s", lock.failure);
    return SE_APR_CREATEMUTEX;
  };
  const auto make_table = [state](apr_hash_t** table, const char* failure) -> int {
    *table = apr_hash_make(state->pool);
    if (*table) return 0;
    sys_log_error("%s", failure);
    return SE_APR_MEMORY;
  };
  int rc = make_lock({&state->instancelock, "Error creating instance lock"});
  if (rc == 0) rc = make_lock({&state->sublock, "Error creating evtlist lock"});
  if (rc == 0) rc = make_table(&state->subscriptions, "Error creating hash table");
  if (rc == 0) rc = make_lock({&state->evqlock, "Error creating event queue lock"});
  if (rc == 0) rc = make_table(&state->eventqueues, "Error creating event queue hash table");
  if (rc == 0) rc = make_lock({&state->peerlock, "Error creating wardenlist lock"});
  if (rc == 0) rc = make_lock({&state->leavelock, "Error creating leavelock lock"});
  if (rc == 0 && apr_thread_cond_create(&state->leavecond, state->pool) != APR_SUCCESS) {
    state->leavecond = nullptr;
    sys_log_error("Error creating leavecond cond");
    rc = SE_APR_CREATECONDVAR;
  }
  return rc;
}

// Gives back either a fully set up record or NULL, never a half-built one.
WardenState* warden_state_create(int* status) {
  int ignored = 0;
  if (!status) status = &ignored;
  WardenState* state = warden_state_alloc(status);
  if (!state) return nullptr;
  if (int rc = warden_state_init(state); rc != 0) {
    // This works on a partly initialised record because the allocation zeroed it: lists not yet
    // filled are empty, and a missing subscriptions table is checked for.
    warden_state_destroy(state);
    *status = rc;
    return nullptr;
  }
  return state;
}

// Takes no lock, so no other thread may still be using the record. The pool is destroyed after the
// lists, listeners and tasks, because the locks and hash tables live in it and releaseListeners
// still needs it.
void warden_state_destroy(WardenState* state) {
  if (!state) return;
  while (state->processes) {
    ProcessEntry* entry = state->processes;
    ll_cut(&state->processes, entry);
    releaseprocess(&entry);
  }
  while (state->peers) releaseWarden(&state->peers, state->peers);
  free_notices(state);
  // Null when initialisation failed before this table was made, for instance at the instance lock.
  if (state->subscriptions) releaseListeners(state->pool, state->subscriptions);
  char** texts[] = {&state->tcp,      &state->address,    &state->nodeid,  &state->curnodeid,
                    &state->datadir,  &state->pythonpath, &state->bindaddr, &state->mcgroup,
                    &state->othernodeid};
  for (char** text : texts) {
    sys_free(*text);
    *text = nullptr;
  }
  if (state->tasks) syspool_destroy(state->tasks);
  apr_pool_destroy(state->pool);
  state->magic = 0;
  sys_free(state);
}

// Replaces an owned string by a copy of `text`; a null `text` clears the slot. The copy is made
// before the old string is freed, so SE_MEMORY leaves the old value in place and `text` may even
// point into the slot's own string.
int warden_set_text(char** slot, const char* text) {
  char* copy = nullptr;
  if (text) {
    copy = sys_strdup(text, nullptr, __FILE__, __LINE__);
    if (!copy) return SE_MEMORY;
  }
  sys_free(*slot);
  *slot = copy;
  return 0;
}

// The three fields are written only once the mutex is held, so they describe the current holder.
// The file name is kept as a pointer, so it must outlive the hold, as a __FILE__ literal does.
void warden_lock(WardenState* state, const char* file, int line) {
  apr_thread_mutex_lock(state->instancelock);
  state->lock_since = apr_time_now();
  state->lock_file = file;
  state->lock_line = line;
}

// The hold time is read and reported before the mutex is released, since the next holder
// overwrites the same fields. Times are in microseconds: a hold of 6,200,000 is logged as 6200 ms.
void warden_unlock(WardenState* state) {
  const apr_time_t held = apr_time_now() - state->lock_since;
  if (state->lock_since != 0 && held > WARDEN_LOCK_WARN_USEC) {
    sys_log_warn("Hypervisor lock was held for [%d ms] by [%s:%d]", static_cast<int>(held / 1000),
                 state->lock_file ? state->lock_file : "", state->lock_line);
  }
  // Cleared while the lock is still held; afterwards it could wipe the time the next holder has
  // just set.
  state->lock_since = 0;
  apr_thread_mutex_unlock(state->instancelock);
}
