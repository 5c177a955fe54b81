/*
 * The start and stop rules, the initial start of the bundles and the
 * monitor (see monitor.h). A pass holds the instance lock for its walk of
 * the table, but gives it up around every handshake request; stops happen
 * with the lock held. Announcements and service notices are copied while
 * the lock is held and sent after it was released. An entry whose policy
 * is abort ends the hypervisor (the node launcher starts it again).
 */
#include "listening.h"
#include "monitor.h"

#include <apr_thread_pool.h>
#include <apr_time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "events.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "logpipe.h"
#include "peers.h"
#include "startorder.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"

namespace {

constexpr int64_t kHandshakeTimeout = 1'000'000;
constexpr int64_t kStartTimeout = 10'000'000;
// How long a component started before a pass may take to listen before its
// first handshake request: the time that request's retries (one a second,
// five) would try a refused connection.
constexpr int64_t kListenBudget = 5'000'000;
constexpr int64_t kNoticeTimeout = 1'000'000;

int64_t now_sec() { return apr_time_sec(apr_time_now()); }

// A copy of one service to announce after the lock is released.
struct Announcement {
  std::string type;
  bool typed = false;
  std::string name;
  std::string address;
  uint16_t port = 0;
};

// One notice to send one-way after the lock is released.
struct Outbound {
  std::string address;
  uint16_t port = 0;
  int32_t token = 0;
  std::string data;
};

bool restartable(int32_t initialstate) {
  return initialstate == INITSTATE_AUTOMATIC || initialstate == INITSTATE_MASTER || initialstate == INITSTATE_SLAVE ||
         initialstate == INITSTATE_ALWAYS;
}

void print_stats(WardenState* state, int64_t now) {
  apr_thread_pool_t* pool = state->workers;
  auto count = [pool](apr_size_t (*fn)(apr_thread_pool_t*)) -> unsigned long {
    return pool ? static_cast<unsigned long>(fn(pool)) : 0UL;
  };
  const int waiting = state->context ? static_cast<int>(MB_GetQueueWaitingSize(state->context, 0)) : 0;
  std::fprintf(stderr,
               "[%s:%d] %s: $: Thread stats (%lu):\n\t$: Current message bus waiting in "
               "the queue prio 0: %d\n\t$: "
               "Current number of tasks waiting in the queue: %lu\n\t$: Current number "
               "of scheduled tasks waiting "
               "in the queue: %lu\n\t$: Current number of threads: %lu\n\t$: Current "
               "number of busy threads: "
               "%lu\n\t$: Current number of idle threads: %lu\n\t$: Number of tasks "
               "that have run: %lu\n\t$: High "
               "water mark of the number of tasks waiting to run: %lu\n\t$: High water "
               "mark of the number of "
               "threads: %lu\n\t$: Number of idle threads that were destroyed after "
               "timing out: %lu\n\n",
               "monitor.cpp", __LINE__, "threadmonitor", static_cast<unsigned long>(now), waiting,
               count(apr_thread_pool_tasks_count), count(apr_thread_pool_scheduled_tasks_count),
               count(apr_thread_pool_threads_count), count(apr_thread_pool_busy_count),
               count(apr_thread_pool_idle_count), count(apr_thread_pool_tasks_run_count),
               count(apr_thread_pool_tasks_high_count), count(apr_thread_pool_threads_high_count),
               count(apr_thread_pool_threads_idle_timeout_count));
  std::fflush(stderr);
}

// Step a: notices that a running entry's process ended.
void check_ended(WardenState* state, ProcessEntry* e) {
  if (e->status != PROCESS_RUNNING || e->proc.pid <= 0) return;
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  if (apr_proc_wait(&e->proc, &code, &why, APR_NOWAIT) == APR_CHILD_NOTDONE) return;
  e->status = PROCESS_ENDED;
  e->exitcode = code;
  e->exitwhy = static_cast<int32_t>(why);
  warden_async_notify(WARDEN_AUDIT_COMPSTATE, state, e);
  sys_log_info("Process name: %s (pid: %d) exited with code: %d", e->name, static_cast<int>(e->proc.pid), code);
}

// Waits, with the lock released, until the entry's component listens, for
// at most `limit` microseconds: true when it does. `still` is false when the
// entry was stopped or started again meanwhile (then nothing is asked).
bool await_component(WardenState* state, ProcessEntry* e, int64_t limit, bool* still) {
  const auto pid = e->proc.pid;
  const int32_t starts = e->restartcount;
  const std::vector<uint16_t> port{e->port};
  bool listening = false;
  {
    const WardenUnlockGuard unlocked(state, __FILE__, __LINE__);
    listening = warden_await_listening(port, limit);
  }
  *still = !state->monitor_stop && e->status == PROCESS_RUNNING && e->proc.pid == pid && e->restartcount == starts;
  return listening;
}

// Step c: the next requests of the start handshake, the lock released
// around each. A component started since the last pass (by a request) is
// first given the time it needs to listen, at most as long as the first
// request's retries would try, so that its first request is not refused;
// one that does not listen by then is asked all the same, with those
// retries, and is not waited for again in later passes.
void continue_handshake(WardenState* state, ProcessEntry* e) {
  if (!e->servicesknown && !e->listenawaited) {
    e->listenawaited = 1;
    bool still = true;
    await_component(state, e, kListenBudget, &still);
    if (!still) return;
  }
  if (!e->servicesknown && getservices(state, e, kHandshakeTimeout, 1) != 0) return;
  if (e->status != PROCESS_RUNNING) return;
  if (!e->dependsknown && getdepends(state, e, kHandshakeTimeout, 1) != 0) return;
  if (e->status != PROCESS_RUNNING) return;
  if (!e->started) sendstart(state, e, kStartTimeout, 1);
}

// A component restarted in this pass gets its handshake in the same pass
// once it listens (it cannot be reached before), rather than a monitor
// period later: the lock is released while it starts up, as around every
// handshake request. One that does not listen within the handshake's own
// time-out is asked in the next pass, as before.
void handshake_after_restart(WardenState* state, ProcessEntry* e) {
  bool still = true;
  if (!await_component(state, e, kHandshakeTimeout, &still) || !still) return;
  continue_handshake(state, e);
}

// Step f: the on-abnormal-termination policy of an entry that may run.
void apply_policy(WardenState* state, ProcessEntry* e) {
  const int pid = static_cast<int>(e->proc.pid);
  switch (e->onabnormal) {
    case POLICY_ABORT:
      sys_log_fatal(
          "process %s is not running - hypervisor will abort (last "
          "known pid: %d)",
          e->name, pid);
      warden_abort(state);
    case POLICY_RESTART: {
      sys_log_info(
          "process name: %s pid: %d status: %d exit code: %d not "
          "running - hypervisor will restart it",
          e->name, pid, e->status, e->exitcode);
      if (startprocess(state, e) == 0) {
        sys_log_info("success restarting process name: %s pid: %d status: %d", e->name, static_cast<int>(e->proc.pid),
                     e->status);
        warden_async_notify(WARDEN_AUDIT_COMPSTATE, state, e);
        handshake_after_restart(state, e);
      } else {
        sys_log_error("error restarting process name: %s pid: %d status: %d", e->name, pid, e->status);
        if (e->onloadfailure == POLICY_ABORT) warden_abort(state);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

int warden_may_run(const WardenState* state, const ProcessEntry* entry) {
  switch (entry->initialstate) {
    case INITSTATE_AUTOMATIC:
      return state->active != 0;
    case INITSTATE_MASTER:
      return state->active != 0 && state->slave == 0;
    case INITSTATE_SLAVE:
      return state->active == 0;
    case INITSTATE_ALWAYS:
      return 1;
    default:
      return 0;
  }
}

int warden_must_stop(const WardenState* state, const ProcessEntry* entry) {
  switch (entry->initialstate) {
    case INITSTATE_AUTOMATIC:
    case INITSTATE_MASTER:
      return state->active == 0;
    case INITSTATE_SLAVE:
      return state->active != 0;
    default:
      return 0;
  }
}

int startbundles(WardenState* state) {
  const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    if (e->status == PROCESS_RUNNING || !warden_may_run(state, e)) continue;
    const int rc = startprocess(state, e);
    if (rc == 0) continue;
    sys_log_error("Error starting process %s (startprocess rc %d) - onloadfailure == %d", e->name, rc,
                  e->onloadfailure);
    if (e->onloadfailure == POLICY_ABORT) {
      sys_log_fatal("Hypervisor is ABORTING because it could not start process %s.", e->name);
      warden_abort(state);
    }
  }
  return 0;
}

void monitor_init(WardenState* state, MonitorState* monitor) {
  const char* stats = std::getenv("WARDENSTATS");
  monitor->stats = stats && sys_atoi32(stats, nullptr) != 0;
  const int64_t now = now_sec();
  monitor->nextstats = now + MONITOR_STATS_SEC;
  monitor->nextheartbeat = now + state->hbfreq;
}

void monitor_pass(WardenState* state, MonitorState* monitor) {
  const int64_t start = now_sec();
  if (monitor->stats && start >= monitor->nextstats) {
    print_stats(state, start);
    monitor->nextstats = now_sec() + MONITOR_STATS_SEC;
  }
  if (state->hbfreq != 0 && start >= monitor->nextheartbeat) {
    if (state->announcer) state->announcer(state, ANNOUNCE_HEARTBEAT, nullptr);
    monitor->nextheartbeat = now_sec() + state->hbfreq;
  }

  std::vector<Announcement> announcements;
  std::vector<Outbound> notices;
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
      check_ended(state, e);
      if (e->status == PROCESS_RUNNING && warden_must_stop(state, e)) {
        stopprocess(state, e);
        continue;
      }
      if (e->status == PROCESS_RUNNING) continue_handshake(state, e);
      if (e->servicesknown && state->announcefreq != 0) {
        const int64_t now = now_sec();
        for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(e->services)) {
          if (now - s->announced < state->announcefreq) continue;
          announcements.push_back(Announcement{s->type ? s->type : "", s->type != nullptr, s->name, s->address, s->port});
          s->announced = now;
        }
      }
      if (state->notices && e->status == PROCESS_RUNNING && e->started) {
        for (PendingNotice* n : kitbag::ll_items<PendingNotice>(state->notices)) {
          notices.push_back(Outbound{e->address, e->port, n->token,
                                     n->data ? std::string(n->data, static_cast<size_t>(n->size)) : std::string()});
        }
      }
      if (e->status != PROCESS_RUNNING && restartable(e->initialstate) && !e->killed && warden_may_run(state, e)) {
        apply_policy(state, e);
      }
    }
    while (state->notices) {
      PendingNotice* notice = state->notices;
      ll_cut(&state->notices, notice);
      sys_free(notice->data);
      sys_free(notice);
    }
    state->noticecount = 0;
  }

  if (!state->monitor_stop && state->announcer) {
    for (const Announcement& a : announcements) {
      ServiceEntry copy{};
      copy.type = a.typed ? const_cast<char*>(a.type.c_str()) : nullptr;
      copy.name = const_cast<char*>(a.name.c_str());
      copy.address = const_cast<char*>(a.address.c_str());
      copy.port = a.port;
      state->announcer(state, ANNOUNCE_SERVICE, &copy);
    }
  }
  if (!state->monitor_stop) {
    for (const Outbound& n : notices) {
      MB_Service* service = MB_CreateService(n.address.c_str(), n.port, nullptr, __FILE__, __LINE__);
      int status = 0;
      const int rc = service ? MB_SendOneWayMessage(nullptr, service, static_cast<int32_t>(n.data.size()), n.token,
                                                    FM_PARAM, n.data.empty() ? nullptr : n.data.data(), kNoticeTimeout,
                                                    &status, __FILE__, __LINE__)
                             : SE_MEMORY;
      MB_ReleaseService(service);
      if (rc != 0) sys_log_warn("Could not send new services to '%s:%d'", n.address.c_str(), n.port);
    }
  }
  if (state->announcefreq != 0 && state->subscriptions && !state->monitor_stop) {
    kitbag::AprLockGuard guard(state->sublock);
    const int64_t now = now_sec();
    for (apr_hash_index_t* it = apr_hash_first(nullptr, state->subscriptions); it; it = apr_hash_next(it)) {
      void* value = nullptr;
      apr_hash_this(it, nullptr, nullptr, &value);
      auto* subscription = static_cast<EventSubscription*>(value);
      if (now - subscription->announced <= state->announcefreq) continue;
      if (state->announcer) state->announcer(state, ANNOUNCE_SUBSCRIPTION, subscription);
      subscription->announced = now;
    }
  }
}

void* APR_THREAD_FUNC threadmonitor(apr_thread_t* thread, void* user) {
  auto* state = static_cast<WardenState*>(user);
  MonitorState monitor{};
  monitor_init(state, &monitor);
  while (!state->monitor_stop) {
    const int64_t start = now_sec();
    monitor_pass(state, &monitor);
    const int64_t left = MONITOR_PERIOD_SEC - (now_sec() - start);
    // The wait is cut into slices so that a stop is seen at once.
    if (left >= 1 && left <= MONITOR_PERIOD_SEC) {
      const apr_time_t until = apr_time_now() + apr_time_from_sec(left);
      while (!state->monitor_stop && apr_time_now() < until) apr_sleep(apr_time_from_msec(50));
    }
  }
  sys_log_info("process monitor thread is exiting.");
  (void)thread;  // returning ends the thread; apr_thread_join still works
  return nullptr;
}

int monitor_start(WardenState* state) {
  state->monitor_stop = 0;
  if (apr_thread_create(&state->monitor, nullptr, threadmonitor, state, state->pool) != APR_SUCCESS) {
    state->monitor = nullptr;
    sys_log_error("error creating instance thread");
    return SE_APR_CREATETHREAD;
  }
  return 0;
}

void monitor_stop(WardenState* state) {
  state->monitor_stop = 1;
  if (!state->monitor) return;
  sys_log_info("finalizing process monitor thread");
  apr_status_t ignored = APR_SUCCESS;
  apr_thread_join(&ignored, state->monitor);
  state->monitor = nullptr;
}
