/*
 * The controller's life: the start steps of main in their order, each with
 * its log line (written under main) and exit code; the message loop that
 * hands every request to the worker pool in a task record; the worker task
 * and its dispatch; and the stop.
 *
 * The stop keeps every message accounted for. A request taken from the bus
 * sits in a task record from the loop until its handler answers it; a
 * worker that finds the controller stopping leaves the record (and its
 * message) as it is. So the stop shuts the bus down first (no reply can
 * leave any more; handlers still running answer through
 * MB_ReplyAndRelease, which frees the message of a closing context), then
 * drains the worker pool (running tasks end, queued ones are dropped), then
 * destroys the record pool, whose recycle callback releases, unanswered,
 * the message of every record still in use; then the displays go, and the
 * bus handle is freed last.
 */
#include <apr_atomic.h>
#include <apr_thread_pool.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "almanac/cfgeasy.h"
#include "galley.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/context.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"

namespace galley {
namespace {

constexpr const char* kClientName = "KDSController";
constexpr const char* kServices = "KdsController:KdsController";
constexpr const char* kDependencies = "HttpInterface";
constexpr apr_byte_t kTaskPriority = 0;
constexpr int kExitSubscribe = 8;

struct ConfigRelease {
  void operator()(almanac_config* config) const noexcept { almanac_Release(config); }
};
using ConfigPtr = std::unique_ptr<almanac_config, ConfigRelease>;

#define main_log(level, ...) sys_log_as((level), "main", __VA_ARGS__)

// Releases, unanswered, the request of a record given back with one (the
// stop's records still in use); records of answered requests hold none.
void release_unanswered(void* object, void* user) {
  auto* task = static_cast<KdsTask*>(object);
  auto* controller = static_cast<KdsController*>(user);
  if (task->message) MB_ReplyAndRelease(controller->bus->context, task->message, 0, FM_UNDEFINED, nullptr);
  task->message = nullptr;
}

void* APR_THREAD_FUNC worker_task(apr_thread_t*, void* data) {
  auto* task = static_cast<KdsTask*>(data);
  KdsController& controller = *task->controller;
  // Left in use with its message: the stop releases both.
  if (is_stopping(controller)) return nullptr;
  MB_Message* message = task->message;
  Handler handler = nullptr;
  for (const Route& route : std::span(controller.routes, controller.routeCount)) {
    if (route.token == message->token) {
      handler = route.handler;
      break;
    }
  }
  if (handler)
    handler(controller, message);
  else
    answer(controller, message, TK_SYS_NAK);
  task->message = nullptr;
  syspool_recycle(controller.tasks, task);
  return nullptr;
}

// The start steps after the record: 0 or the exit code.
int start_steps(KdsController& controller, const Options& options) {
  int status = 0;
  controller.bus = MB_EasyInitialize(kClientName, &status, __FILE__, __LINE__);
  if (!controller.bus) {
    main_log(SYS_LOG_ERROR, "[kds] Could not initialize the messagebus context. rc: %d", status);
    return status;
  }
  if (MB_EasyWaitStart(controller.bus, kServices, kDependencies, nullptr) != 0) return SE_MB_WAITBUS;
  if (const apr_status_t rv = apr_pool_create(&controller.pool, nullptr); rv != APR_SUCCESS) {
    controller.pool = nullptr;
    main_log(SYS_LOG_ERROR, "[kds] Error calling apr_pool_create. rc: %d", rv);
    return SE_APR_MEMPOOL;
  }
  controller.tasks = syspool_create(sizeof(KdsTask), __FILE__, __LINE__);
  if (!controller.tasks) {
    main_log(SYS_LOG_ERROR, "Error calling SYSPOOL_CREATE. rc: %d", 0);
    return SE_MEMORY;
  }
  syspool_callback_recycle(controller.tasks, release_unanswered, &controller);
  const char* file = cfgeasy_BundleFile();
  if (!file) {
    main_log(SYS_LOG_ERROR, "[kds] Error getting configuration file name from environment variable");
    return SE_APR_ENVGET;
  }
  if (!*file) file = "./loader.cfg";
  ConfigPtr config(almanac_Read(file, &status));
  if (!config) {
    main_log(SYS_LOG_ERROR, "[kds] Failed to load configuration file (%s) (%d)", file, status);
    return status;
  }
  if (const apr_status_t rv =
          apr_thread_pool_create(&controller.workers, static_cast<apr_size_t>(options.initialThreads),
                                 static_cast<apr_size_t>(options.maxThreads), controller.pool);
      rv != APR_SUCCESS) {
    controller.workers = nullptr;
    main_log(SYS_LOG_ERROR, "[kds] Error calling apr_thread_pool_create. rc: %d", rv);
    return SE_APR_MEMPOOL;
  }
  apr_thread_pool_idle_max_set(controller.workers, static_cast<apr_size_t>(options.idleThreads));
  if (const apr_status_t rv = apr_thread_rwlock_create(&controller.listLock, controller.pool); rv != APR_SUCCESS) {
    controller.listLock = nullptr;
    main_log(SYS_LOG_ERROR, "[kds] Error calling apr_thread_rwlock_create. rc: %d", rv);
    return SE_APR_CREATEMUTEX;
  }
  if (const int rc = create_contexts(controller, config.get()); rc != 0) {
    main_log(SYS_LOG_ERROR, "[kds] Error executing create_contexts. rc: %d", rc);
    return rc;
  }
  config.reset();
  for (const EventRoute& event : std::span(controller.events, controller.eventCount)) {
    if (const int rc = MB_EasyEvtSubscribe(controller.bus, event.subject); rc != 0) {
      main_log(SYS_LOG_ERROR, "[kds] Error subscribing to events. rc: %d", rc);
      return kExitSubscribe;
    }
  }
  return 0;
}

}  // namespace

bool is_stopping(const KdsController& controller) {
  return apr_atomic_read32(const_cast<volatile uint32_t*>(&controller.stopping)) != 0;
}

void answer(KdsController& controller, MB_Message* message, int32_t token) {
  switchyard::reply(controller.bus->context, message, token);
}

void dispatch_event(KdsController& controller, MB_Message* message) {
  const switchyard::ParamValues values = switchyard::read_params(message, 10);
  if (switchyard::param_count(values) >= 3) {
    for (const EventRoute& event : std::span(controller.events, controller.eventCount)) {
      if (std::strcmp(event.subject, values[1]->c_str()) != 0) continue;
      if (!event.handler) break;
      event.handler(controller, message, values);
      return;
    }
  }
  answer(controller, message, message->token);
}

int controller_start(const Options& options, KdsController** out) {
  kitbag::ensure_apr();
  main_log(SYS_LOG_DEBUG, "[kds] Starting KDS Controller");
  KdsController* controller = kitbag::tracked_calloc<KdsController>().release();
  *out = controller;
  if (!controller) {
    main_log(SYS_LOG_FATAL, "[kds] error allocating memory: %d", static_cast<int>(sizeof(KdsController)));
    return SE_MEMORY;
  }
  controller->routes = options.routes.data();
  controller->routeCount = options.routes.size();
  controller->events = options.events.data();
  controller->eventCount = options.events.size();
  if (const int code = start_steps(*controller, options); code != 0) return code;
  main_log(SYS_LOG_DEBUG, "[kds] KDS Controller started with success");
  return 0;
}

int messageloop(KdsController& controller) {
  while (!is_stopping(controller)) {
    MB_Message* message = MB_EasyGetMessage(controller.bus, __FILE__, __LINE__);
    if (!message) return 0;
    if (message->token == TK_CMP_TERM_NOW) {
      sys_log_debug("[kds] TK_CMP_TERM_NOW received. Stopping.");
      apr_atomic_set32(&controller.stopping, 1);
      answer(controller, message, TK_SYS_ACK);
      return 0;
    }
    auto* task = static_cast<KdsTask*>(syspool_get(controller.tasks));
    if (!task) {
      sys_log_fatal("[kds] error allocating memory: %d", static_cast<int>(sizeof(KdsTask)));
      std::fflush(stdout);
      _exit(SE_MEMORY);
    }
    task->message = message;
    task->controller = &controller;
    if (const apr_status_t rv = apr_thread_pool_push(controller.workers, worker_task, task, kTaskPriority, nullptr);
        rv != APR_SUCCESS) {
      sys_log_warn("[kds] Could not push task to thread pool. rc: %d", rv);
      answer(controller, message, TK_SYS_NAK);
      task->message = nullptr;
      syspool_recycle(controller.tasks, task);
    }
  }
  return 0;
}

void controller_stop(KdsController* controller) {
  if (!controller) return;
  apr_atomic_set32(&controller->stopping, 1);
  if (controller->bus) MB_Shutdown(controller->bus->context);
  if (controller->workers) apr_thread_pool_destroy(controller->workers);
  controller->workers = nullptr;
  syspool_destroy(controller->tasks);
  controller->tasks = nullptr;
  if (controller->listLock) apr_thread_rwlock_destroy(controller->listLock);
  controller->listLock = nullptr;
  release_contexts(*controller);
  if (controller->pool) apr_pool_destroy(controller->pool);
  controller->pool = nullptr;
  if (controller->bus) MB_EasyFinalize(controller->bus);
  sys_free(controller);
}

int run(const Options& options) {
  KdsController* controller = nullptr;
  int code = controller_start(options, &controller);
  if (code == 0) code = messageloop(*controller);
  controller_stop(controller);
  return code;
}

}  // namespace galley
