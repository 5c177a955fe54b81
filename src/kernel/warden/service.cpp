/*
 * The node service of --service: the start-up sequence that brings a node
 * up (log pipeline, environment, loader.cfg, worker pool, the bus service
 * "Hypervisor", bundles, message loop, output thread, components), the
 * wait for the end of the message loop, and the shut-down sequence that
 * always follows, also after a failed start-up step, so that started
 * components are stopped and the log is drained. Exit status: 0 after
 * TK_CMP_TERM_NOW, 200 after TK_WARDEN_RESTART or TK_WARDEN_GLOBALRESTART,
 * otherwise the status of the failed start-up step.
 *
 * Components start by the start rule, are asked their services and
 * dependencies a second later and are sent TK_CMP_START in the start order;
 * a dependency cycle ends the start-up with SE_CYCLIC (1001) before any
 * start is sent. Then the start-up audit event is published and the
 * monitor thread runs until shut-down. The multicast server runs from
 * before the duplicate node check until shut-down has announced the leave
 * and stopped the monitor (see multicast.h).
 *
 * Shut-down stops the components in table order: all are sent
 * TK_CMP_TERM_NOW first, then the first is granted the stop wait (5 s) and
 * every later one 100 ms past the end of the wait before it; one still
 * running then is killed. Events still waiting in their queues are
 * answered TK_SYS_NAK before the bus context shuts down (a context that is
 * shut down sends no reply), and the message loop is joined before the
 * worker pool and the context are freed.
 */
#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_queue.h>
#include <apr_strings.h>
#include <apr_thread_pool.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client.h"
#include "config.h"
#include "events.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_pool.h"
#include "logpipe.h"
#include "monitor.h"
#include "multicast.h"
#include "process.h"
#include "requests.h"
#include "startorder.h"
#include "switchyard/context.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "warden_state.h"

namespace {

constexpr int kBindAttempts = 10;
// The longest wait for the started components to listen before the handshake.
constexpr int64_t kListenWait = 1'000'000;

bool is_directory(const std::string& path, apr_pool_t* pool) {
  apr_finfo_t info;
  return apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS && info.filetype == APR_DIR;
}

// PATH gains the python path in front, LD_LIBRARY_PATH the working
// directory. 0, or SE_APR_MEMORY when a variable cannot be set.
int adjust_environment(WardenState* state, const char* cwd) {
  int rc = 0;
  if (const char* path = std::getenv("PATH"); path && state->pythonpath) {
    const std::string value = std::string(state->pythonpath) + ":" + path;
    rc |= setenv("PATH", value.c_str(), 1);
  }
  if (cwd) {
    if (const char* libs = std::getenv("LD_LIBRARY_PATH")) {
      const std::string value = std::string(cwd) + ":" + libs;
      rc |= setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    } else {
      rc |= setenv("LD_LIBRARY_PATH", cwd, 1);
    }
  }
  if (rc != 0) {
    sys_log_error("Error creating environment array");
    return SE_APR_MEMORY;
  }
  return 0;
}

// Opens the bus context of the service "Hypervisor", retrying while the
// port is still bound.
int open_context(WardenState* state) {
  const switchyard::ServicePtr own(MB_CreateService("0.0.0.0", state->port, nullptr, __FILE__, __LINE__));
  if (!own) {
    sys_log_error("Error creating service");
    return SE_MB_SERVICE;
  }
  // The hypervisor of this process is the process itself: its context
  // finds its id where a component's finds it (and the components get
  // their own value with their environment).
  const std::string pid = std::to_string(static_cast<long>(getpid()));
  if (setenv("WARDENPID", pid.c_str(), 1) != 0) {
    sys_log_error("Error creating environment array");
    return SE_APR_MEMORY;
  }
  int status = 0;
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    state->context = MB_Initialize(own.get(), WARDEN_NAME, &status, __FILE__, __LINE__);
    if (state->context || status != SE_APR_BIND || attempt == kBindAttempts) break;
    apr_sleep(1000000);
  }
  if (!state->context) {
    sys_log_error("Error initializing switchyard: %d", status);
    return status ? status : SE_MB_ERR;
  }
  return 0;
}

// The message loop as the node runs it: the loop's own body, then a mark
// that it has ended (it takes nothing from the bus context any more).
struct MessageLoop {
  WardenState* state = nullptr;
  std::atomic<bool> ended{false};
};

void* APR_THREAD_FUNC run_messagesloop(apr_thread_t* thread, void* user) {
  auto* loop = static_cast<MessageLoop*>(user);
  void* result = messagesloop(thread, loop->state);
  loop->ended = true;
  return result;
}

int start_thread(apr_thread_t** thread, apr_thread_start_t body, WardenState* state, const char* failure,
                 void* user = nullptr) {
  if (apr_thread_create(thread, nullptr, body, user ? user : state, state->pool) != APR_SUCCESS) {
    *thread = nullptr;
    sys_log_error("%s", failure);
    return SE_APR_CREATETHREAD;
  }
  return 0;
}

// The start-up once the state record exists, then the wait for the leave
// flag; returns the status of the failed step (the exit status when the
// node ran).
int run_node(WardenState* state, const WardenOptions* options, MessageLoop* loop) {
  const char* level = std::getenv("WARDENLOGLEVEL");
  state->logmask = level ? static_cast<uint32_t>(std::strtoul(level, nullptr, 10)) : SYS_LOGMASK_ALL;

  if (apr_queue_create(&state->logqueue, WARDEN_LOGQUEUE_SIZE, state->pool) != APR_SUCCESS) {
    state->logqueue = nullptr;
    sys_log_fatal("error creating log queue");
    return SE_APR_MEMORY;
  }
  warden_logger_settings();
  if (start_thread(&state->logger, thlogger, state, "error creating logger thread") != 0) return SE_APR_CREATETHREAD;

  char* cwd = nullptr;
  if (apr_filepath_get(&cwd, APR_FILEPATH_NATIVE, state->pool) != APR_SUCCESS) cwd = nullptr;
  char* python = nullptr;
  if (cwd && apr_filepath_merge(&python, cwd, "../python/bin", APR_FILEPATH_NATIVE, state->pool) == APR_SUCCESS &&
      is_directory(python, state->pool)) {
    warden_set_text(&state->pythonpath, python);
  }

  sys_log_register_callback(warden_logfunc, state);
  sys_log_info("#######################");
  sys_log_info("# Starting Hypervisor #");
  sys_log_info("#######################");
  sys_log_info("Current path: %s", cwd ? cwd : "UNKNOWN");
  sys_log_info("Python path: %s", state->pythonpath ? state->pythonpath : "SYSTEM DEPENDED");
  sys_log_info("WARDEN Version: %s", WARDEN_VERSION);

  if (int rc = warden_state_init(state); rc != 0) return rc;
  if (int rc = adjust_environment(state, cwd); rc != 0) return rc;

  state->slave = options->slave;
  if (options->tcp) {
    if (warden_set_text(&state->tcp, options->tcp) != 0 || warden_set_text(&state->address, options->address) != 0) {
      return SE_MEMORY;
    }
    state->port = options->port;
  }
  if (warden_set_text(&state->datadir, options->datadir ? options->datadir : WARDEN_DEFAULT_DATADIR) != 0) {
    return SE_MEMORY;
  }
  if (apr_status_t rv = apr_env_set("WARDENDATADIR", state->datadir, state->pool); rv != APR_SUCCESS) {
    sys_log_error("Error calling apr_env_set(ENV_DATA_DIR,%s). ret: %pm", state->datadir, &rv);
    return SE_APR_ENVGET;
  }
  if (apr_status_t rv = apr_env_set("QUENZO_VERSION_STRING", WARDEN_VERSION, state->pool); rv != APR_SUCCESS) {
    sys_log_error("Error calling apr_env_set(ENV_VER_STRING,%s). ret: %pm", WARDEN_VERSION, &rv);
    return SE_APR_ENVGET;
  }

  if (int rc = load_hypervisor_conf(state); rc != 0) {
    sys_log_error("Error loading configuration: %d", rc);
    return rc;
  }

  sys_log_info("WARDEN Thread Pool settings:\n\tpool_ini_thrds=%d\n\tpool_max_thrds:%d\n\tpool_idl_thrds:%d",
               state->pool_initial, state->pool_max, state->pool_idle);
  if (apr_pool_create(&state->workerpool_pool, state->pool) != APR_SUCCESS) {
    sys_log_fatal("error creating memory pool for thread pool");
    return SE_APR_MEMPOOL;
  }
  if (apr_thread_pool_create(&state->workers, static_cast<apr_size_t>(state->pool_initial),
                             static_cast<apr_size_t>(state->pool_max), state->workerpool_pool) != APR_SUCCESS) {
    state->workers = nullptr;
    sys_log_error("Error creating thread pool");
    return SE_APR_THREADPOOL;
  }
  apr_thread_pool_idle_max_set(state->workers, static_cast<apr_size_t>(state->pool_idle));
  state->tasks = syspool_create(16, __FILE__, __LINE__);
  if (!state->tasks) {
    sys_log_error("Error creating object pool");
    return SE_MEMORY;
  }
  state->stopwait = WARDEN_STOP_WAIT_USEC;

  if (int rc = multicast_start(state); rc != 0) return rc;

  decide_initial_state(state);
  if (state->active && state->checkdup) {
    if (int rc = multicast_check_duplicates(state); rc != 0) return rc;
  }

  if (int rc = open_context(state); rc != 0) return rc;

  if (!state->curnodeid) {
    sys_log_warn("No current node defined");
    warden_set_text(&state->curnodeid, "");
  }
  if (int rc = load_component_bundles(state); rc != 0) {
    sys_log_error("Error loading bundles: %d", rc);
    return rc;
  }

  state->output_handler = redirect_to_log;
  if (start_thread(&state->msgloop, run_messagesloop, state, "error creating messagesloop thread", loop) != 0) {
    return SE_APR_CREATETHREAD;
  }
  if (start_thread(&state->output, thstd, state, "error creating instance thread") != 0) return SE_APR_CREATETHREAD;

  if (int rc = startbundles(state); rc != 0) {
    sys_log_error("Error starting bundles: %d", rc);
    return rc;
  }

  // The components need a moment to listen: each one's handshake starts as
  // soon as it does, and none waits past a second from now.
  startorder_ask_all(state, apr_time_now() + kListenWait);
  if (int rc = checknsort(state); rc != 0) {
    sys_log_error("Error checking and sorting: %d", rc);
    return rc;
  }
  if (state->announcer) state->announcer(state, ANNOUNCE_STARTUP, nullptr);
  warden_async_notify(WARDEN_AUDIT_STARTUP, state, nullptr);
  if (int rc = monitor_start(state); rc != 0) return rc;

  sys_log_info("hypervisor service running on address: %s port: %d", state->address ? state->address : "",
               state->port);
  {
    kitbag::AprLockGuard guard(state->leavelock);
    while (!state->leave) apr_thread_cond_wait(state->leavecond, state->leavelock);
    state->leave = 1;
  }
  sys_log_info("stopping hypervisor service running on address: %s port: %d", state->address ? state->address : "",
               state->port);
  return state->exitstatus;
}

void join(apr_thread_t** thread) {
  if (!*thread) return;
  apr_status_t ignored;
  apr_thread_join(&ignored, *thread);
  *thread = nullptr;
}

// Stops the components: TK_CMP_TERM_NOW one-way to every running entry in
// table order, then each entry is waited for in the same order (the first
// for the stop wait, every later one 100 ms past the end of the previous
// wait; one that is still running then is killed) and freed.
void stop_components(WardenState* state) {
  const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    if (e->status != PROCESS_RUNNING) continue;
    sys_log_info("sending stop signal to process:%s pid: %d", e->name ? e->name : "", static_cast<int>(e->proc.pid));
    const switchyard::ServicePtr where(MB_CreateService(e->address, e->port, nullptr, __FILE__, __LINE__));
    int status = where ? 0 : SE_MB_SERVICE;
    if (where) {
      MB_SendOneWayMessage(nullptr, where.get(), 0, TK_CMP_TERM_NOW, 0, nullptr, 1000000, &status, __FILE__, __LINE__);
    }
    if (status != 0) {
      sys_log_warn("Could not send TK_CMP_TERM_NOW to component '%s' (pid=%d)", e->name ? e->name : "",
                   static_cast<int>(e->proc.pid));
    }
  }
  apr_time_t deadline = apr_time_now() + state->stopwait;
  while (state->processes) {
    ProcessEntry* e = state->processes;
    waitprocess(state, e, deadline);
    deadline = apr_time_now() + 100000;
    ll_cut(&state->processes, e);
    releaseprocess(&e);
  }
}

// Shut-down: every step runs whatever start-up reached. Without the locks
// (their creation failed) nothing but the log has started.
void stop_node(WardenState* state, const MessageLoop& loop) {
  const bool ready = state->leavecond != nullptr;
  if (ready) {
    if (state->announcer) state->announcer(state, ANNOUNCE_SHUTDOWN, nullptr);
    if (state->ldr_handle && state->ldr_finalize) state->ldr_finalize(&state->ldr_handle);
    monitor_stop(state);
    multicast_stop(state);

    state->output_stop = 1;
    if (state->output) {
      sys_log_info("finalizing process stdout/stderr thread");
      join(&state->output);
    }

    stop_components(state);

    // Events still waiting in their queues are answered TK_SYS_NAK while
    // the bus context can still reply (a context that is shut down sends no
    // reply), once the message loop has stopped queueing. When it still
    // runs (a start-up step after it failed) it ends only with the context,
    // and the queues are emptied after it.
    // A node that ran was ended by its loop leaving (or by a duplicate
    // answer, when the loop still runs): the loop gets a bounded moment to
    // mark its end.
    for (int i = 0; i < 50 && state->msgloop && state->leave && !loop.ended; ++i) apr_sleep(10000);
    if (loop.ended) evt_queues_shutdown(state);
    if (state->context) MB_Shutdown(state->context);
    // The loop leaves MB_GetMessage once the context is shut down; it is
    // joined before the worker pool and the context go.
    join(&state->msgloop);
    if (state->workers) {
      apr_thread_pool_tasks_cancel(state->workers, state);
      apr_thread_pool_destroy(state->workers);
      state->workers = nullptr;
    }

    multicast_release_peers(state);

    evt_queues_shutdown(state);
    if (state->context) {
      sys_log_info("finalizing switchyard context");
      MB_Finalize(state->context);
      state->context = nullptr;
    }
  }

  sys_log_info("##################################");
  sys_log_info("# Hypervisor has been terminated #");
  sys_log_info("##################################");

  if (state->logqueue) {
    for (int i = 0; i < 80 && apr_queue_size(state->logqueue) > 0; ++i) apr_sleep(50000);
    sys_log_register_callback(nullptr, nullptr);
    apr_queue_term(state->logqueue);
    join(&state->logger);
    state->logqueue = nullptr;
  } else {
    sys_log_register_callback(nullptr, nullptr);
  }
}

}  // namespace

int warden_service(const WardenOptions* options) {
  int status = 0;
  WardenState* state = warden_state_alloc(&status);
  if (!state) return status;
  MessageLoop loop;
  loop.state = state;
  status = run_node(state, options, &loop);
  stop_node(state, loop);
  warden_state_destroy(state);
  std::printf("[%s:%d] %s: warden --service finished with code: %d\n\n", sys_log_filename(__FILE__), __LINE__,
              "warden_service", status);
  std::fflush(stdout);
  return status;
}
