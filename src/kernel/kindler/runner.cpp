/*
 * Starting, finding, watching and ending copies of the outside program.
 *
 * Order that keeps it sound: a copy's watchdog is started before the copy
 * (so no copy ever runs unwatched) and waits while its copy is pending; the
 * copy becomes the process record only once it runs, so a failed start
 * leaves the record, and the older copy's watchdog, as they were. Before a
 * copy is signalled by kindler it is marked as ended by kindler, under the
 * lock, so its watchdog never takes that end for the program's own. Waits
 * on a copy are made under the lock, so the one wait that reaps a child
 * stores its status for everybody else.
 */
#include <apr_strings.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "kindler.h"
#include "kitbag/sys_log.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

extern char** environ;

namespace kindler {

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

constexpr auto kPollPeriod = std::chrono::seconds(1);
constexpr auto kKillDeadline = std::chrono::seconds(5);
constexpr auto kTermGrace = std::chrono::milliseconds(500);
constexpr auto kKillPause = std::chrono::microseconds(100);
// The one-way policy messages to kindler's own service.
constexpr int64_t kOneWayTimeoutUsec = 10'000'000;

// kindler's own environment with the configured entries applied in order
// (a name already present takes the configured value).
std::vector<std::string> program_environment(const KindlerRecord& record) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : record.environment) {
    const std::string prefix = name + "=";
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    if (it != env.end()) {
      *it = prefix + value;
    } else {
      env.push_back(prefix + value);
    }
  }
  return env;
}

// Polls the copy and records its end. Caller holds the lock.
bool ended_locked(Copy& copy) {
  if (copy.state == Copy::State::ended) return true;
  if (copy.state != Copy::State::running) return false;
  const procsys::WaitResult result = copy.process.poll();
  if (!result.ended) return false;
  copy.end = result;
  copy.state = Copy::State::ended;
  return true;
}

// Drops the reaped children and joins the watchdogs that have ended.
void tidy(KindlerRecord* record) {
  std::list<Watchdog> finished;
  {
    const Lock guard(record->lock);
    std::erase_if(record->children, [](const std::shared_ptr<Copy>& copy) { return ended_locked(*copy); });
    for (auto it = record->watchdogs.begin(); it != record->watchdogs.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), record->watchdogs, it);
      it = next;
    }
  }
  for (Watchdog& w : finished) w.thread.join();
}

// Starts the watchdog thread of the copy: 0 or the thread's error.
int start_watchdog(KindlerRecord* record, const std::shared_ptr<Copy>& copy) {
  const Lock guard(record->lock);
  Watchdog& watchdog = record->watchdogs.emplace_back();
  try {
    watchdog.thread = std::thread([record, copy, &watchdog] {
      watch_proc(record, copy);
      const Lock done(record->lock);
      watchdog.done = true;
    });
  } catch (const std::system_error& e) {
    record->watchdogs.pop_back();
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return 0;
}

void log_thread_failure(int rc) {
  apr_status_t status = rc;
  sys_log_error("[%s] Failed to start process watchdog thread (%d): %pm", kTag, rc, &status);
}

// Does the copy's full executable path, cut to the length of WorkingDir,
// equal WorkingDir (natural order, any case)?
bool under_folder(const std::string& path, const std::string& folder) {
  const std::string cut = path.substr(0, std::min(path.size(), folder.size()));
  return apr_strnatcasecmp(cut.c_str(), folder.c_str()) == 0;
}

// The first running copy in process-list order, opened; none when there is
// none, or when a matching process cannot be opened (logged).
std::shared_ptr<Copy> search(const KindlerRecord& record) {
  for (const procsys::ProcessEntry& entry : procsys::list_processes()) {
    if (entry.name.find(record.executable) == std::string::npos) continue;
    auto copy = std::make_shared<Copy>();
    std::string path;
    int rc = copy->process.attach(entry.pid);
    if (rc == 0) rc = procsys::executable_path(entry.pid, &path);
    if (rc == ESRCH || rc == ENOENT) continue;  // ended since it was listed
    if (rc != 0) {
      sys_log_error("[%s] Unable to open existent process with the same characteristics [%d].", kTag, rc);
      return nullptr;
    }
    if (!under_folder(path, record.working_dir)) continue;
    copy->state = Copy::State::running;
    return copy;
  }
  return nullptr;
}

// Ends one copy: signal 15, up to 0.5 s for it to go, then signal 9.
void end_copy(KindlerRecord* record, const std::shared_ptr<Copy>& copy, Clock::time_point deadline) {
  if (!copy) return;
  {
    // Also a copy that has just ended by itself: kindler is ending the
    // copies, so no end of theirs leads to a policy any more.
    const Lock guard(record->lock);
    copy->ended_by_kindler = true;
    if (copy->state != Copy::State::running || ended_locked(*copy)) return;
  }
  const long pid = static_cast<long>(copy->process.pid());
  sys_log_info("[%s] Killing Running Process ID [%ld].", kTag, pid);
  copy->process.signal(SIGTERM);
  const auto grace = Clock::now() + kTermGrace;
  for (;;) {
    {
      const Lock guard(record->lock);
      if (ended_locked(*copy)) return;
    }
    if (Clock::now() >= grace) break;
    std::this_thread::sleep_for(kKillPause);
  }
  sys_log_info("[%s] FORCE Killing Process ID [%ld].", kTag, pid);
  copy->process.signal(SIGKILL);
  // A killed copy is gone at once unless the system is slow to let it go;
  // it is waited for so that the next look does not find it again.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  copy->process.wait_ended(static_cast<int>(std::max<long long>(left, 0)));
  const Lock guard(record->lock);
  ended_locked(*copy);
}

void send_to_self(KindlerRecord* record, int32_t token) {
  int status = 0;
  MB_SendOneWayMessage(record->bus->context, record->bus->own, 0, token, FM_UNDEFINED, nullptr, kOneWayTimeoutUsec,
                       &status, __FILE__, __LINE__);
  if (status != 0) sys_log_error("[%s] Failed to send %s to itself (%d).", kTag, MB_GetTokenName(token), status);
}

void apply_policy(KindlerRecord* record, ExitPolicy policy) {
  if (!record->bus) return;
  switch (policy) {
    case ExitPolicy::restart:
      send_to_self(record, TK_CMP_START);
      break;
    case ExitPolicy::ignore:
      send_to_self(record, TK_CMP_TERM_NOW);
      break;
    case ExitPolicy::shutdown: {
      int status = 0;
      MB_Message* reply = MB_EasySendMessage(record->bus, "Hypervisor", 0, TK_CMP_TERM_NOW, FM_UNDEFINED, nullptr, -1,
                                             &status, __FILE__, __LINE__);
      MB_ReleaseMessage(reply);
      if (!reply) sys_log_error("[%s] Failed to ask the hypervisor to stop the node (%d).", kTag, status);
      break;
    }
  }
}

void log_end(const Copy& copy, ExitPolicy policy) {
  const long pid = static_cast<long>(copy.process.pid());
  if (!copy.end.status_known) {
    sys_log_info("[%s] Process ID [%ld] ended (exit status unknown): %s policy.", kTag, pid, policy_name(policy));
  } else if (copy.end.signal != 0) {
    sys_log_info("[%s] Process ID [%ld] ended by signal %d: %s policy.", kTag, pid, copy.end.signal,
                 policy_name(policy));
  } else {
    sys_log_info("[%s] Process ID [%ld] ended with exit status %d: %s policy.", kTag, pid, copy.end.status,
                 policy_name(policy));
  }
}

}  // namespace

KindlerRecord::~KindlerRecord() { join_watchdogs(this); }

void set_stopping(KindlerRecord* record, bool stopping) {
  {
    const Lock guard(record->lock);
    record->stopping = stopping;
    record->running = !stopping;
  }
  record->changed.notify_all();
}

void join_watchdogs(KindlerRecord* record) {
  std::list<Watchdog> all;
  {
    const Lock guard(record->lock);
    all.splice(all.end(), record->watchdogs);
  }
  record->changed.notify_all();
  for (Watchdog& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

int start_proc(KindlerRecord* record) {
  tidy(record);
  procsys::ProcessStart start;
  if (const int rc = start.attributes(record->silent); rc != 0) {
    apr_status_t status = rc;
    sys_log_error("[%s] Failed to create process attributes structure (%d): %pm", kTag, rc, &status);
    return rc;
  }
  if (const int rc = start.redirect(record->working_dir); rc != 0) {
    apr_status_t status = rc;
    sys_log_error("[%s] Error redirecting stdout and/or stderr. (%d): %pm", kTag, rc, &status);
    return rc;
  }
  const std::vector<std::string> environment = program_environment(*record);
  sys_log_debug("[%s] Starting process [%s]", kTag, record->argv.front().c_str());

  auto copy = std::make_shared<Copy>();
  if (const int rc = start_watchdog(record, copy); rc != 0) {
    log_thread_failure(rc);
    return rc;
  }
  const int rc = start.start(record->executable, record->argv, environment, &copy->process);
  {
    const Lock guard(record->lock);
    if (rc == 0) {
      copy->state = Copy::State::running;
      record->process = copy;
      record->children.push_back(copy);
    } else {
      copy->state = Copy::State::failed;
    }
  }
  record->changed.notify_all();
  if (rc != 0) {
    apr_status_t status = rc;
    sys_log_error("[%s] Failed to start the process process (%d): %pm", kTag, rc, &status);
    return rc;
  }
  sys_log_info("[%s] Process started with PID[%lu]", kTag, static_cast<unsigned long>(copy->process.pid()));
  return 0;
}

int find_proc(KindlerRecord* record) {
  std::shared_ptr<Copy> copy = search(*record);
  if (!copy) return 0;
  {
    const Lock guard(record->lock);
    record->process = copy;
  }
  if (const int rc = start_watchdog(record, copy); rc != 0) {
    log_thread_failure(rc);
    return rc;
  }
  return kFound;
}

void kill_proc(KindlerRecord* record) {
  const auto deadline = Clock::now() + kKillDeadline;
  std::shared_ptr<Copy> copy;
  {
    const Lock guard(record->lock);
    copy = record->process;
  }
  for (;;) {
    end_copy(record, copy, deadline);
    std::this_thread::sleep_for(kKillPause);
    if (Clock::now() >= deadline) break;
    copy = search(*record);
    if (!copy) break;
    const Lock guard(record->lock);
    record->process = copy;
  }
  sys_log_info("[%s] No More Process with Name [%s].", kTag, record->executable.c_str());
}

void watch_proc(KindlerRecord* record, const std::shared_ptr<Copy>& copy) {
  Lock guard(record->lock);
  // Started before its copy: waits for the copy to run.
  while (copy->state == Copy::State::pending && record->running && !record->stopping) {
    record->changed.wait_for(guard, kPollPeriod);
  }
  for (;;) {
    if (!record->running || record->stopping || copy->state == Copy::State::failed) return;
    if (record->process != copy) return;  // replaced: the newer copy has its own watchdog
    if (ended_locked(*copy)) break;
    record->changed.wait_for(guard, kPollPeriod);
  }
  if (copy->ended_by_kindler) return;
  // A copy found running is not a child: its end is never taken for a
  // normal one.
  const bool normal = copy->end.status_known && copy->end.status == 0;
  const ExitPolicy policy = normal ? record->normal_exit : record->abnormal_exit;
  log_end(*copy, policy);
  guard.unlock();
  apply_policy(record, policy);
}

}  // namespace kindler
