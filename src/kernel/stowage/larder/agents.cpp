/*
 * Agent supervision: one monitor thread starts a `scullery` process per
 * database instance (at once, then each cycle for one that is not
 * running), notices (once a second) when one has ended, answers TK_SYS_NAK
 * to the requests it still owed and resets its request queue in the same
 * cycle, and starts it again at the next; at the stop it signals every
 * request queue and waits for the processes.
 *
 * Each agent gets its environment as an array made for its start (larder's
 * own environment without the agent variables, then STOWAGEPID, Instance,
 * SNDQueue, RSPQueue and, with replication on, RPLQueue): nothing here
 * changes the process environment, which other threads read. The agent runs
 * in the working folder with larder's standard streams, so the hypervisor
 * collects its log lines with larder's.
 *
 * Only this thread starts, reaps and changes the state of an agent, each
 * step under the agent's lock; failing the pending requests of an agent
 * that ended takes pendingLock under it (the one lock order).
 */
#include <apr_file_io.h>
#include <apr_strings.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "larder.h"
#include "switchyard/tokens.h"

extern "C" char** environ;

namespace larder {
namespace {

constexpr size_t kPathSize = 4096;
constexpr auto kCycle = std::chrono::seconds(1);
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr const char* kAgentVariables[] = {"STOWAGEPID", "Instance", "SNDQueue", "RSPQueue", "RPLQueue"};

const char* reason_text(int reason) {
  if (reason == APR_PROC_SIGNAL_CORE) return "(core dumped)";
  if (reason == APR_PROC_SIGNAL) return "(signaled)";
  return "(normally)";
}

// larder's environment without the variables an agent gets from here.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** it = environ; it && *it; ++it) {
    const std::string_view entry(*it);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool own = false;
    for (const char* variable : kAgentVariables) own = own || name == variable;
    if (!own) out.emplace_back(entry);
  }
  return out;
}

class Monitor {
 public:
  explicit Monitor(LarderContext* ctx) : ctx_(ctx), base_(inherited_environment()) {}

  bool find_program() {
    char path[kPathSize] = "";
    if (sys_findexe(kAgentProgram, path, sizeof(path)) != 1) {
      sys_log_fatal("[%s] Agent program [%s] was not found!", kTag, kAgentProgram);
      return false;
    }
    program_ = path;
    return true;
  }

  void supervise() {
    while (!ctx_->monitorStop.load()) {
      for (int k = 0; k < ctx_->instances; ++k) cycle(k);
      if (!sleep_cycle()) break;
    }
  }

  void stop();

 private:
  // Sleeps one cycle; false when the stop was asked meanwhile.
  bool sleep_cycle() {
    const auto until = std::chrono::steady_clock::now() + kCycle;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx_->monitorStop.load()) return false;
      std::this_thread::sleep_for(kStopPoll);
    }
    return !ctx_->monitorStop.load();
  }

  void cycle(int k) {
    AgentSlot& slot = ctx_->agents[k];
    kitbag::AprLockGuard guard(slot.lock);
    switch (slot.state) {
      case AGENT_IDLE:
        start(k, slot);
        break;
      case AGENT_RUNNING:
        if (!ended(slot)) break;
        handle_end(k, slot);
        reset(k, slot);  // started again at the next cycle
        break;
      case AGENT_CRASHED:
      case AGENT_ENDED:
        reset(k, slot);
        break;
      default:
        break;
    }
  }

  void start(int k, AgentSlot& slot);
  // Whether the running agent's process has ended (reaped, with its code
  // and reason recorded).
  bool ended(AgentSlot& slot);
  void handle_end(int k, AgentSlot& slot);
  void reset(int k, AgentSlot& slot);
  void forget_run(AgentSlot& slot) {
    slot.attributes = nullptr;
    if (slot.pool) apr_pool_destroy(slot.pool);
    slot.pool = nullptr;
  }

  LarderContext* ctx_;
  std::vector<std::string> base_;
  std::string program_;
};

void Monitor::start(int k, AgentSlot& slot) {
  apr_status_t rv = apr_pool_create(&slot.pool, nullptr);
  if (rv != APR_SUCCESS) {
    slot.pool = nullptr;
    sys_log_error("[%s] Failed to create a memory pool for the new agent (%d): %s", kTag, rv, status_text(rv).c_str());
    return;
  }
  rv = apr_procattr_create(&slot.attributes, slot.pool);
  if (rv != APR_SUCCESS) {
    sys_log_error("[%s] Failed to create a memory pool for the new agent (%d): %s", kTag, rv, status_text(rv).c_str());
    forget_run(slot);
    return;
  }
  apr_procattr_dir_set(slot.attributes, "./");
  apr_file_t* out = nullptr;
  apr_file_t* err = nullptr;
  rv = apr_file_open_stdout(&out, slot.pool);
  if (rv == APR_SUCCESS) rv = apr_file_open_stderr(&err, slot.pool);
  if (rv == APR_SUCCESS) rv = apr_procattr_child_out_set(slot.attributes, out, nullptr);
  if (rv == APR_SUCCESS) rv = apr_procattr_child_err_set(slot.attributes, err, nullptr);
  if (rv != APR_SUCCESS) {
    sys_log_error("[%s] Error redirecting stdout and/or stderr. (%d): %s", kTag, rv, status_text(rv).c_str());
    forget_run(slot);
    return;
  }
  apr_procattr_cmdtype_set(slot.attributes, APR_PROGRAM);

  std::vector<std::string> own = {
      "STOWAGEPID=" + std::to_string(static_cast<long>(getpid())),
      "Instance=" + std::to_string(k),
      "SNDQueue=" + slot.queueName,
      "RSPQueue=" + response_queue_name(ctx_->componentName),
  };
  if (ctx_->replication) own.push_back("RPLQueue=" + replication_queue_name(ctx_->componentName));
  std::vector<const char*> env;
  env.reserve(base_.size() + own.size() + 1);
  for (const std::string& entry : base_) env.push_back(entry.c_str());
  for (const std::string& entry : own) env.push_back(entry.c_str());
  env.push_back(nullptr);
  const char* args[] = {program_.c_str(), nullptr};

  rv = apr_proc_create(&slot.process, program_.c_str(), args, env.data(), slot.attributes, slot.pool);
  if (rv != APR_SUCCESS) {
    sys_log_error("[%s] Failed to start the agents process (%d): %s", kTag, rv, status_text(rv).c_str());
    forget_run(slot);
    return;
  }
  slot.state = AGENT_RUNNING;
  ctx_->runningAgents.fetch_add(1);
  sys_log_info("[%s] Agent instance [%d] started pid [%d]", kTag, k, static_cast<int>(slot.process.pid));
}

bool Monitor::ended(AgentSlot& slot) {
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  const apr_status_t rv = apr_proc_wait(&slot.process, &code, &why, APR_NOWAIT);
  if (rv == APR_CHILD_NOTDONE) return false;
  if (rv != APR_CHILD_DONE) {  // not ours to wait for any more: take it as gone
    code = -1;
    why = APR_PROC_EXIT;
  }
  slot.exitCode = code;
  // APR adds the core flag to the signal flag; a core dump counts as one
  // reason of its own.
  slot.exitReason = (why & APR_PROC_SIGNAL_CORE) ? APR_PROC_SIGNAL_CORE : static_cast<int>(why);
  return true;
}

void Monitor::handle_end(int k, AgentSlot& slot) {
  sys_log_warn("[%s] Agent instance [%d] pid [%d] finished with exit code [%d] and reason code [%d = %s].", kTag, k,
               static_cast<int>(slot.process.pid), slot.exitCode, slot.exitReason, reason_text(slot.exitReason));
  slot.state = slot.exitReason == APR_PROC_SIGNAL_CORE ? AGENT_CRASHED : AGENT_ENDED;
  ctx_->runningAgents.fetch_sub(1);
  {
    kitbag::AprLockGuard guard(ctx_->pendingLock);
    for (PendingRequest* p : kitbag::ll_items<PendingRequest>(ctx_->pending)) {
      if (p->agent != k) continue;
      ll_cut(&ctx_->pending, p);
      reply_token(ctx_, p->message, TK_SYS_NAK);
      release_mbmessageslist_elem(p);
    }
    slot.pendingCount.store(0);
    ++slot.run;
  }
  forget_run(slot);
}

void Monitor::reset(int k, AgentSlot& slot) {
  sys_log_info("[%s] Agent instance [%d] exited %s. Reseting its send queue before restart ...", kTag, k,
               slot.state == AGENT_CRASHED ? "abnormally" : "normally");
  if (conduit_reset(slot.requestQueue) == 0) {
    slot.state = AGENT_IDLE;
    return;
  }
  const char* text = conduit_error_message(slot.requestQueue);
  sys_log_error("[%s] Agent instance [%d]: %s.", kTag, k, text ? text : "");
  sys_log_warn("[%s] Agent instance [%d]: Unable to reset the sender queue for this agent. The agent will be disabled.",
               kTag, k);
  slot.state = AGENT_DISABLED;
}

void Monitor::stop() {
  for (int k = 0; k < ctx_->instances; ++k) conduit_signal(ctx_->agents[k].requestQueue);
  for (int k = 0; k < ctx_->instances; ++k) {
    AgentSlot& slot = ctx_->agents[k];
    kitbag::AprLockGuard guard(slot.lock);
    if (slot.state != AGENT_RUNNING) continue;
    while (!ended(slot)) std::this_thread::sleep_for(kStopPoll);
    sys_log_info("[%s] Agent instance [%d] pid [%d] finished with exit code [%d] and reason code [%d = %s].", kTag, k,
                 static_cast<int>(slot.process.pid), slot.exitCode, slot.exitReason, reason_text(slot.exitReason));
    slot.state = AGENT_IDLE;
    forget_run(slot);
    ctx_->runningAgents.fetch_sub(1);
  }
  sys_log_info("All agents finished. Exiting from the monitor thread ...");
}

}  // namespace

void agent_monitor_thread(LarderContext* ctx) {
  Monitor monitor(ctx);
  if (!monitor.find_program()) return;
  monitor.supervise();
  monitor.stop();
}

}  // namespace larder
