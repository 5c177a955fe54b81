/*
 * The start handshake and the start order (see startorder.h). Every request
 * goes through sndmsg with 5 retries; with the release-lock flag the
 * instance lock is given up for the request's duration, so a slow component
 * never holds up the rest of the hypervisor. The sort relinks the table in
 * place: "chronicler" entries first, then a stable topological order by
 * creation number, which never puts a user in front of its local provider
 * whatever order the bundles were read in.
 */
#include "listening.h"
#include "startorder.h"

#include <apr_strings.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "sndmsg.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

constexpr int32_t kRetries = 5;
constexpr int64_t kStartTimeout = 10'000'000;
// How much longer than the shared bound a component whose process still runs
// is given to listen: a loaded machine can take more than a second to start
// one, and asking before it listens only meets a refused connection.
constexpr int64_t kLateListenWait = 4'000'000;
constexpr int64_t kLateListenSlice = 100'000;

// True while the process has not ended; it is not reaped here, so the ended
// check of the caller still reads its exit status.
bool still_runs(const ProcessEntry* e) {
  if (e->proc.pid <= 0) return false;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(e->proc.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// Waits until the entry listens: until `listen_by` like every other, then
// in slices up to kLateListenWait more for as long as its process runs.
void await_entry_listening(const ProcessEntry* e, apr_time_t listen_by) {
  const std::vector<uint16_t> port{static_cast<uint16_t>(e->port)};
  if (const apr_time_t left = listen_by - apr_time_now(); left > 0 && warden_await_listening(port, left)) return;
  const apr_time_t late_by = std::max(listen_by, apr_time_now()) + kLateListenWait;
  while (still_runs(e)) {
    const apr_time_t left = late_by - apr_time_now();
    if (left <= 0 || warden_await_listening(port, std::min<int64_t>(left, kLateListenSlice))) return;
  }
}

char* dup_text(std::string_view text) {
  auto* copy = static_cast<char*>(sys_calloc(text.size() + 1));
  if (copy && !text.empty()) text.copy(copy, text.size());
  return copy;
}

// Calls `piece` for every non-empty "|"-separated piece, split at its first
// ":" into name and type (type empty and `typed` false when there is none).
template <typename Fn>
int for_each_piece(const char* text, Fn piece) {
  if (!text) return 0;
  std::string_view rest(text);
  for (;;) {
    const size_t bar = rest.find('|');
    const std::string_view one = rest.substr(0, bar);
    if (!one.empty()) {
      const size_t colon = one.find(':');
      const int rc = colon == std::string_view::npos ? piece(one, std::string_view{}, false)
                                                     : piece(one.substr(0, colon), one.substr(colon + 1), true);
      if (rc != 0) return rc;
    }
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  return 0;
}

// One handshake request with the optional release of the instance lock.
// While the lock is free the entry may be stopped and started again by a
// request: the answer of the earlier process is then dropped (*stale set),
// so that the new process is neither given the old one's services nor
// marked started without its own TK_CMP_START.
switchyard::MessagePtr ask(WardenState* state, ProcessEntry* entry, int32_t token, int32_t size, int32_t format,
                           const void* data, int64_t timeout, int releaselock, int* status, bool* stale) {
  *stale = false;
  const switchyard::ServicePtr service(
      MB_CreateService(entry->address, entry->port, entry->name, __FILE__, __LINE__));
  if (!service) {
    *status = SE_MEMORY;
    return nullptr;
  }
  const decltype(entry->proc.pid) pid = entry->proc.pid;
  const int32_t starts = entry->restartcount;
  switchyard::MessagePtr reply;
  {
    const WardenUnlockGuard unlocked(state, __FILE__, __LINE__, releaselock != 0);
    reply.reset(sndmsg(nullptr, kRetries, service.get(), size, token, format, data, timeout, status, __FILE__,
                       __LINE__));
  }
  if (entry->proc.pid != pid || entry->restartcount != starts) {
    sys_log_debug("process %s was started again during the request: the answer of pid %d is dropped", entry->name,
                  static_cast<int>(pid));
    *stale = true;
    *status = SE_MB_SNDMSG;
    return nullptr;
  }
  return reply;
}

bool is_chronicler(const ProcessEntry* e) { return e->name && apr_strnatcasecmp(e->name, "chronicler") == 0; }

}  // namespace

int startorder_add_services(ProcessEntry* entry, const char* text) {
  return for_each_piece(text, [entry](std::string_view name, std::string_view type, bool typed) -> int {
    const std::string n(name), t(type);
    return addservice(&entry->services, typed ? t.c_str() : nullptr, n.c_str(), entry->address, entry->port)
               ? 0
               : static_cast<int>(SE_MEMORY);
  });
}

int startorder_add_depends(ProcessEntry* entry, const char* text) {
  return for_each_piece(text, [entry](std::string_view name, std::string_view type, bool typed) -> int {
    auto* dependency = static_cast<DependencyEntry*>(sys_calloc(sizeof(DependencyEntry)));
    if (!dependency) return SE_MEMORY;
    dependency->name = dup_text(name);
    dependency->type = typed ? dup_text(type) : nullptr;
    if (!dependency->name || (typed && !dependency->type)) {
      sys_free(dependency->name);
      sys_free(dependency->type);
      sys_free(dependency);
      return SE_MEMORY;
    }
    ll_insert(&entry->depends, nullptr, dependency);
    return 0;
  });
}

int getservices(WardenState* state, ProcessEntry* entry, int64_t timeout, int releaselock) {
  const int pid = static_cast<int>(entry->proc.pid);
  sys_log_debug("request services from process:%s pid:%d", entry->name, pid);
  int status = 0;
  bool stale = false;
  const switchyard::MessagePtr reply =
      ask(state, entry, TK_CMP_GETSERVICES, 0, 0, nullptr, timeout, releaselock, &status, &stale);
  if (stale) return SE_MB_SNDMSG;
  if (!reply) {
    sys_log_warn("process: %s pid: %d is not responding to get services command", entry->name, pid);
    return SE_MB_SNDMSG;
  }
  int rc = 0;
  if (reply->token == TK_SYS_ACK && reply->size > 0 && reply->data) {
    rc = startorder_add_services(entry, reply->data);
  }
  if (rc == 0) entry->servicesknown = 1;
  return rc;
}

int getdepends(WardenState* state, ProcessEntry* entry, int64_t timeout, int releaselock) {
  const int pid = static_cast<int>(entry->proc.pid);
  sys_log_debug("request dependencies from process:%s pid:%d", entry->name, pid);
  int status = 0;
  bool stale = false;
  const switchyard::MessagePtr reply =
      ask(state, entry, TK_CMP_GETDEPENDS, 0, 0, nullptr, timeout, releaselock, &status, &stale);
  if (stale) return SE_MB_SNDMSG;
  if (!reply) {
    sys_log_warn("process: %s pid: %d is not responding to get depends command", entry->name, pid);
    return SE_MB_SNDMSG;
  }
  int rc = 0;
  if (reply->token == TK_SYS_ACK && reply->size > 0 && reply->data) rc = startorder_add_depends(entry, reply->data);
  if (rc == 0) entry->dependsknown = 1;
  return rc;
}

int sendstart(WardenState* state, ProcessEntry* entry, int64_t timeout, int releaselock) {
  sys_log_debug("Sending start to process: %s pid:%d", entry->name, static_cast<int>(entry->proc.pid));
  static const char kFresh[] = WARDEN_FRESH_STARTUP;
  const bool fresh = entry->restartcount == 1;
  int status = 0;
  bool stale = false;
  const switchyard::MessagePtr reply = ask(state, entry, TK_CMP_START, fresh ? static_cast<int32_t>(sizeof(kFresh)) : 0,
                                           FM_PARAM, fresh ? kFresh : nullptr, timeout, releaselock, &status, &stale);
  const bool acknowledged = reply && reply->token == TK_SYS_ACK;
  if (acknowledged) {
    entry->started = 1;
    return 0;
  }
  return status != 0 ? status : SE_MB_SNDMSG;
}

ProcessEntry* checkcyclic(const char* name, DependencyEntry* depends) {
  if (!name) return nullptr;
  std::vector<const ProcessEntry*> visited;
  // Depth first, each provider once, so a cycle elsewhere ends the search.
  auto search = [&](auto&& self, DependencyEntry* list) -> ProcessEntry* {
    for (DependencyEntry* d : kitbag::ll_items<DependencyEntry>(list)) {
      ProcessEntry* provider = d->provider;
      if (!provider || std::find(visited.begin(), visited.end(), provider) != visited.end()) continue;
      visited.push_back(provider);
      for (DependencyEntry* own : kitbag::ll_items<DependencyEntry>(provider->depends)) {
        if (own->name && apr_strnatcmp(own->name, name) == 0) return provider;
      }
      if (ProcessEntry* found = self(self, provider->depends)) return found;
    }
    return nullptr;
  };
  return search(search, depends);
}

void startorder_resolve(WardenState* state) {
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    for (DependencyEntry* d : kitbag::ll_items<DependencyEntry>(e->depends)) {
      d->provider = checkservice(state, d->name, nullptr);
      if (!d->provider) {
        sys_log_info("dependency %s not found locally for process %s pid: %d", d->name, e->name,
                     static_cast<int>(e->proc.pid));
      }
    }
  }
}

void startorder_sort(WardenState* state) {
  std::vector<ProcessEntry*> rest;
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) rest.push_back(e);
  std::stable_sort(rest.begin(), rest.end(),
                   [](const ProcessEntry* a, const ProcessEntry* b) { return a->creation < b->creation; });
  std::vector<ProcessEntry*> placed;
  placed.reserve(rest.size());
  auto place = [&](std::vector<ProcessEntry*>::iterator it) {
    placed.push_back(*it);
    rest.erase(it);
  };
  for (auto it = rest.begin(); it != rest.end();) {
    if (is_chronicler(*it)) {
      placed.push_back(*it);
      it = rest.erase(it);
    } else {
      ++it;
    }
  }
  auto is_placed = [&](const ProcessEntry* p) { return std::find(placed.begin(), placed.end(), p) != placed.end(); };
  while (!rest.empty()) {
    auto ready = std::find_if(rest.begin(), rest.end(), [&](const ProcessEntry* e) {
      for (DependencyEntry* d : kitbag::ll_items<DependencyEntry>(e->depends)) {
        if (d->provider && d->provider != e && !is_placed(d->provider)) return false;
      }
      return true;
    });
    // Only a cycle leaves nothing ready; checknsort refuses those before
    // sorting, so this keeps creation order as a last resort.
    place(ready != rest.end() ? ready : rest.begin());
  }
  state->processes = nullptr;
  for (ProcessEntry* e : placed) ll_insert(&state->processes, nullptr, e);
}

int startorder_ask_all(WardenState* state, apr_time_t listen_by) {
  constexpr int64_t kAskTimeout = 5'000'000;
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    if (e->status != PROCESS_RUNNING) continue;
    if (listen_by > 0) await_entry_listening(e, listen_by);
    int code = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    if (e->proc.pid > 0 && apr_proc_wait(&e->proc, &code, &why, APR_NOWAIT) != APR_CHILD_NOTDONE) {
      e->status = PROCESS_ENDED;
      e->exitcode = code;
      e->exitwhy = static_cast<int32_t>(why);
      sys_log_error("Process name: %s (pid: %d) exited with code: %d", e->name, static_cast<int>(e->proc.pid), code);
      continue;
    }
    if (!e->servicesknown && getservices(state, e, kAskTimeout, 0) != 0) continue;
    if (!e->dependsknown) getdepends(state, e, kAskTimeout, 0);
  }
  return 0;
}

int checknsort(WardenState* state) {
  const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
  startorder_resolve(state);
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(e->services)) {
      if (ProcessEntry* provider = checkcyclic(s->name, e->depends)) {
        sys_log_error("cyclic reference between process: %s and %s", e->name, provider->name);
        return SE_CYCLIC;
      }
    }
  }
  startorder_sort(state);
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    if (e->status != PROCESS_RUNNING) continue;
    const bool known = e->servicesknown && e->dependsknown;
    if (!known || sendstart(state, e, kStartTimeout, 1) != 0) {
      sys_log_warn("START message not received by process %s pid: %d", e->name, static_cast<int>(e->proc.pid));
    }
  }
  return 0;
}
