/*
 * The agent program's life: it attaches to the queues that larder made
 * (owner larder's process id, no reset), opens its connection pool, starts
 * the watchdog, tells larder it is ready (consumer state 1 on its request
 * queue) and runs the requests on its request takers (takers.h) until its
 * request queue is signalled (larder's stop, or an answer that found no
 * room) or broken. Every start failure is logged FATAL and ends the agent
 * with status 0; larder starts it again.
 *
 * An agent that larder started dies with larder at once (the kernel's
 * parent-death signal), not only when its watchdog next looks: larder's
 * process stays until the hypervisor reaps it, and the hypervisor starts
 * the next larder right then, which must not meet agents of the killed one
 * (they hold database locks, and a wait of theirs on a queue the new
 * larder removed opens the successor's wake-up semaphore, where it can
 * take a wake-up meant for a new agent).
 */
#include <apr_env.h>
#include <apr_strings.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "agent.h"
#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "response.h"
#include "takers.h"
#include "twinhook/twinhook.h"

namespace scullery {
namespace {

constexpr size_t kErrorText = 256;

struct QueueClose {
  void operator()(ConduitQueue* queue) const { conduit_finalize(queue); }
};
using QueuePtr = std::unique_ptr<ConduitQueue, QueueClose>;

struct ConfigRelease {
  void operator()(almanac_config* config) const { almanac_Release(config); }
};
using ConfigPtr = std::unique_ptr<almanac_config, ConfigRelease>;

// The variable's value in `value`; the status of the lookup.
apr_status_t environment(apr_pool_t* pool, const char* name, std::string& value) {
  char* text = nullptr;
  const apr_status_t rv = apr_env_get(&text, name, pool);
  if (rv == APR_SUCCESS) value = text ? text : "";
  return rv;
}

// Attaches to the queue named by the variable. Logs the FATAL line of the
// missing variable or of the failed attachment, and returns an empty
// handle, on failure.
QueuePtr attach(apr_pool_t* pool, const char* variable, const char* what, pid_t owner) {
  std::string name;
  const apr_status_t rv = environment(pool, variable, name);
  if (rv != APR_SUCCESS) {
    sys_log_fatal("[%s] Unable to get the '%s' environment variable (%d): %s", kTag, variable, rv,
                  status_text(rv).c_str());
    return QueuePtr();
  }
  ConduitQueue* queue = nullptr;
  char error[kErrorText] = "";
  const int status = conduit_initialize(name.c_str(), owner, 0, &queue, error, sizeof(error));
  if (status != 0) {
    sys_log_fatal("[%s] Failed to attach to the %s queue (%d): %s", kTag, what, status, error);
    return QueuePtr();
  }
  return QueuePtr(queue);
}

// The next request as a job; nothing once the queue is signalled or broken.
std::unique_ptr<Job> next_job(AgentShared& shared, const std::string& instance) {
  kitbag::PoolPtr jobPool = kitbag::make_root_pool();
  if (!jobPool) {
    const apr_status_t rv = APR_ENOMEM;
    sys_log_fatal("Unable to create a new memory pool for the next agent's job (%d): %s", rv,
                  status_text(rv).c_str());
    return nullptr;
  }
  ConduitMessage* message = nullptr;
  const int status = conduit_get(shared.requestQueue, -1, &message);
  if (status == CONDUIT_SIGNALED) {
    sys_log_info("[RCVQueue] signaled. Finalizing agent of instance (%s) ...", instance.c_str());
    return nullptr;
  }
  if (status != 0) {
    sys_log_error("[RCVQueue] receive error [%d]. Finalizing agent of instance (%s) ...", status,
                  instance.c_str());
    return nullptr;
  }
  try {
    return std::make_unique<Job>(&shared, message, std::move(jobPool));
  } catch (const std::bad_alloc&) {
    conduit_release(message);
    sys_log_fatal("Unable to create a new agent's job structure (instance:%s)", instance.c_str());
    return nullptr;
  }
}

// Takes and runs requests until the queue is signalled or broken; at most
// DBPool.nothrds run at once. Requests read and not started by then are
// dropped (larder answers them when the agent has ended); running ones
// finish first.
void serve(AgentShared& shared, const std::string& instance) {
  RequestTakers<Job> takers(
      shared.pool->threads, [&] { return next_job(shared, instance); },
      [](std::unique_ptr<Job> job) { kitbag::c_entry_void([&] { request_processor(job.get()); }); });
  std::system_error failure(std::error_code{});
  if (takers.serve(&failure) == 0) {
    sys_log_fatal("[%s] Unable to start the agent's worker threads (instance:%s) (%d): %s", kTag, instance.c_str(),
                  failure.code().value(), failure.what());
  }
}

}  // namespace

int scullery_main() {
  sys_log_debug("[%s] Initializing ...", kTag);
  kitbag::PoolPtr process = kitbag::make_root_pool();
  if (!process) {
    const apr_status_t rv = APR_ENOMEM;
    sys_log_fatal("[%s] Fatal initialization error (%d): %s", kTag, rv, status_text(rv).c_str());
    return 0;
  }
  sqlDBConnInitialize(process.get());

  AgentShared shared;
  std::string text;
  apr_status_t rv = environment(process.get(), "STOWAGEPID", text);
  if (rv != APR_SUCCESS) {
    sys_log_fatal("[%s] Unable to get the 'STOWAGEPID' environment variable (%d): %s", kTag, rv,
                  status_text(rv).c_str());
    return 0;
  }
  shared.larderPid = sys_atoi32(text.c_str(), nullptr);
  if (shared.larderPid > 0 && getppid() == shared.larderPid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != shared.larderPid) _exit(5);  // larder was gone before the signal was asked for
  }
  std::string instance;
  if ((rv = environment(process.get(), "Instance", instance)) != APR_SUCCESS) {
    sys_log_fatal("[%s] Unable to get the 'Instance' environment variable (%d): %s", kTag, rv,
                  status_text(rv).c_str());
    return 0;
  }
  sys_log_info("[%s] Initializing instance (%s) ...", kTag, instance.c_str());

  QueuePtr requestQueue = attach(process.get(), "SNDQueue", "receive", shared.larderPid);
  if (!requestQueue) return 0;
  QueuePtr responseQueue = attach(process.get(), "RSPQueue", "response", shared.larderPid);
  if (!responseQueue) return 0;
  shared.requestQueue = requestQueue.get();
  shared.responseQueue = responseQueue.get();

  AgentConnectionPool pool;
  pool.instance = sys_atoi32(instance.c_str(), nullptr);
  shared.pool = &pool;
  QueuePtr replicationQueue;
  std::string replicationName;
  if (environment(process.get(), "RPLQueue", replicationName) == APR_SUCCESS && !replicationName.empty()) {
    sys_log_info("[%s] Replication queue is enabled for the instance [%s] queue name [%s].", kTag, instance.c_str(),
                 replicationName.c_str());
    replicationQueue = attach(process.get(), "RPLQueue", "replication", shared.larderPid);
    if (!replicationQueue) return 0;
    shared.replicationQueue = replicationQueue.get();
    setReplicationCallback(replication_callback, &shared, static_cast<uint16_t>(pool.instance));
  }

  const char* bundle = cfgeasy_BundleFile();
  const std::string configFile = bundle ? bundle : "";
  if (!bundle) {
    rv = APR_ENOENT;  // what the environment answers for a variable it lacks
    sys_log_fatal("[%s] Unable to get the 'LOADERCFG' environment variable (%d): %s", kTag, rv,
                  status_text(rv).c_str());
    return 0;
  }
  kitbag::PoolPtr poolMemory = kitbag::make_subpool(process.get());
  if (!poolMemory) {
    rv = APR_ENOMEM;
    sys_log_fatal("[%s] Fatal connection pool memory pool initialization (%d): %s", kTag, rv,
                  status_text(rv).c_str());
    return 0;
  }
  sys_log_info("[%s:%s] Reading configuration file [%s] instance ...", kTag, instance.c_str(), configFile.c_str());
  int status = 0;
  ConfigPtr config(almanac_Read(configFile.c_str(), &status));
  if (!config) {
    sys_log_fatal("[%s] Unable to load configuration file [%s] (%d)", kTag, configFile.c_str(), status);
    return 0;
  }

  sys_log_info("[%s:%s] Creating connection pool ...", kTag, instance.c_str());
  pool.pool = poolMemory.release();  // finalizeDBPool destroys it
  status = initializeDBPool(&pool, config.get(), shared.replicationQueue ? 1 : 0);
  if (status != 0) {
    sys_log_fatal("[%s] Unable to allocate the database connections pool (%d): %s", kTag, status,
                  status_text(status).c_str());
    setReplicationCallback(nullptr, nullptr, 0);
    return 0;
  }

  try {
    std::thread(stowage_wachdog, shared.larderPid, pool.instance).detach();
  } catch (const std::system_error& e) {
    sys_log_error("[%s] Unable to start watch dog thread (%d): %s", kTag, e.code().value(), e.what());
  }

  sys_log_info("[%s:%s] Waiting for incoming messages ...", kTag, instance.c_str());
  conduit_set_consumer_state(shared.requestQueue, 1);
  serve(shared, instance);

  sys_log_info("[%s:%s] Finalizing ...", kTag, instance.c_str());
  finalizeDBPool(&pool);
  setReplicationCallback(nullptr, nullptr, 0);
  replicationQueue.reset();
  responseQueue.reset();
  requestQueue.reset();
  sqlDBConnFinalize();
  sys_log_info("[%s:%s] finalized successfully.", kTag, instance.c_str());
  return 0;
}

}  // namespace scullery
