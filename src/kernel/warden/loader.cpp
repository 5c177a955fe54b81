/*
 * The loader plug-in: the library named by the key Library of the group
 * Loader is located, loaded and completed with its seven entry points (the
 * first missing one stops the load), initialised with the state-change
 * callback and handed every key of the group in order. The status of the
 * load is the status the plug-in's initialisation reported. Runs once, at
 * start-up, while the node configuration is read.
 *
 * The active state: decided once at start-up (the plug-in's ldr_start, or
 * master/slave without one) and switched afterwards by change_warden_state,
 * the callback the plug-in may call from any of its threads and the
 * request TK_WARDEN_SETSTATE calls without a plug-in. A switch holds the
 * instance lock from the first stop of a component to the resync
 * announcement, so requests and the monitor see the node before or after
 * it, never half switched.
 */
#include <apr_dso.h>
#include <apr_strings.h>

#include <cstring>
#include <string>

#include "almanac/almanac.h"
#include "child_env.h"
#include "config.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "process.h"

namespace {

constexpr int kPathMax = 4096;

template <typename Fn>
bool resolve(apr_dso_handle_t* library, const char* name, Fn* slot) {
  apr_dso_handle_sym_t symbol = nullptr;
  if (apr_dso_sym(&symbol, library, name) != APR_SUCCESS || !symbol) {
    sys_log_error("error getting address from %s function", name);
    return false;
  }
  *slot = reinterpret_cast<Fn>(symbol);
  return true;
}

// Makes the text the current node id. Threads that do not hold the
// instance lock read the current node id (the audit events, the warden
// list): the text it replaces is kept as the other node id, and the text
// it replaced before that is freed only when a third text comes. Switches
// alternate between two texts, which then live as long as the state.
int set_current_node_id(WardenState* state, const std::string& text) {
  if (state->curnodeid && text == state->curnodeid) return 0;
  char* next = state->othernodeid;
  if (!next || text != next) {
    next = static_cast<char*>(sys_calloc(text.size() + 1));
    if (!next) return SE_MEMORY;
    std::memcpy(next, text.data(), text.size());
    sys_free(state->othernodeid);
  }
  state->othernodeid = state->curnodeid;
  __atomic_store_n(&state->curnodeid, next, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

int load_loader_plugin(WardenState* state, almanac_group* loader) {
  if (!loader) {
    sys_log_warn("No loader group defined");
    return 0;
  }
  const char* library = almanac_GetKeyValueByName(loader, "Library");
  if (!library) {
    sys_log_warn("No Library defined in loader group");
    return 0;
  }
  char path[kPathMax];
  if (sys_findlib(nullptr, library, path, sizeof(path)) != 1) {
    sys_log_error("error finding %s library", library);
    return SE_NOTFOUND;
  }
  apr_status_t rv = apr_dso_load(&state->ldr_library, path, state->pool);
  if (rv != APR_SUCCESS) {
    char reason[256];
    sys_log_error("error loading %s library. rc: %d (%pm)", library, static_cast<int>(rv), &rv);
    sys_log_error("%s", apr_dso_error(state->ldr_library, reason, sizeof(reason)));
    state->ldr_library = nullptr;
    return SE_LOADLIBRARY;
  }
  if (!resolve(state->ldr_library, "ldr_initialize", &state->ldr_initialize) ||
      !resolve(state->ldr_library, "ldr_setparam", &state->ldr_setparam) ||
      !resolve(state->ldr_library, "ldr_start", &state->ldr_start) ||
      !resolve(state->ldr_library, "ldr_finalize", &state->ldr_finalize) ||
      !resolve(state->ldr_library, "ldr_getstate", &state->ldr_getstate) ||
      !resolve(state->ldr_library, "ldr_setstate", &state->ldr_setstate) ||
      !resolve(state->ldr_library, "ldr_ioctl", &state->ldr_ioctl)) {
    return SE_GETPROCADDRESS;
  }
  int status = 0;
  state->ldr_handle = state->ldr_initialize(state, change_warden_state, state, &status);
  if (!state->ldr_handle) {
    sys_log_error("%s - executing ldr_initialize", sys_errget(status));
    return status;
  }
  for (almanac_key* key = almanac_GetFirstKey(loader); key; key = almanac_GetNextKey(key)) {
    const char* value = almanac_GetKeyValue(key);
    state->ldr_setparam(state->ldr_handle, almanac_GetKeyName(key), value ? value : "");
  }
  return status;
}

int decide_initial_state(WardenState* state) {
  if (state->ldr_handle && state->ldr_start) {
    // Only a plug-in that answers without error and says 1 makes the
    // hypervisor active.
    int active = -1;
    const int status = state->ldr_start(state->ldr_handle, &active);
    if (status != 0) {
      sys_log_error("Error %s - executing ldr_start", sys_errget(status));
      state->active = 0;
    } else {
      state->active = active == 1 ? 1 : 0;
    }
  } else {
    state->active = state->slave ? 0 : 1;
  }
  return state->active;
}

extern "C" int change_warden_state(int value, void* context) {
  auto* state = static_cast<WardenState*>(context);
  if (!state || state->magic != WARDEN_MAGIC) return SE_BADPARAM;
  const int32_t active = value == 1 ? 1 : 0;
  // The flag is read without the lock: a switch to the state the
  // hypervisor is already in changes nothing and stops nothing.
  if (__atomic_load_n(&state->active, __ATOMIC_ACQUIRE) == active) return 0;

  // Called by the plug-in: nothing may be thrown back into it.
  return kitbag::c_entry(SE_MEMORY, [&] {
    sys_log_info("##################################");
    sys_log_info("# Changing WARDEN state to: %s #", active ? "ACTIVE  " : "INACTIVE");
    sys_log_info("##################################");

    WardenLockGuard guard(state, __FILE__, __LINE__);
    // Another switch to the same state may have got the lock first.
    if (state->active == active) return 0;
    if (state->checkdup) {
      // The active hypervisor of a node id carries the plain id, the
      // inactive one the id followed by "_slave".
      state->slave = active ? 0 : 1;
      const std::string current = std::string(state->nodeid ? state->nodeid : "") + (active ? "" : "_slave");
      if (set_current_node_id(state, current) != 0) {
        sys_log_error("error setting the current node id %s", current.c_str());
      }
    }
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
      if (state->checkdup && process_set_identity(state, e) != 0) {
        sys_log_error("error setting the node identity of process %s", e->name ? e->name : "");
      }
      // Every running component stops; the monitor starts again what the
      // new state lets run and its policy restarts.
      if (e->status == PROCESS_RUNNING) stopprocess(state, e);
    }
    __atomic_store_n(&state->active, active, __ATOMIC_RELEASE);
    if (state->announcer) state->announcer(state, ANNOUNCE_RESYNC, nullptr);
    return 0;
  });
}
