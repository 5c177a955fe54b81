/*
 * "stowage" connections and transactions. An open locates the persistence
 * service (through a 10-entry process-wide cache, else through the
 * hypervisor named by WARDENIP and WARDENPORT) and asks it for its database
 * instances; set_dbname picks one. A transaction pins a connection inside
 * the service (TK_PERSIST_CONNALLOC) whose id every later request carries
 * until TK_PERSIST_CONNRELEASE ends it; the end forgets the transaction
 * even when that release fails, so the next transaction of the handle pins
 * a new connection. The cache and the component name are
 * guarded by the mutex the init slot makes. The open's pool may carry, under
 * "PERSISTENCE_TIMEOUT", the longest time in milliseconds that one exchange
 * of the connection may take (its start-up waits included); without it, an
 * exchange waits as long as the service takes.
 */
#include <apr_env.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "stowage_internal.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace stowage {
namespace {

struct CacheEntry {
  char name[128];
  char address[128];
  int port;
};

constexpr int kCacheSize = 10;
CacheEntry cache[kCacheSize];
apr_thread_mutex_t* cache_mutex = nullptr;
char component[128];

// A service record from the cache, or nullptr. Called under the mutex.
MB_Service* cached(const char* name) {
  for (const CacheEntry& e : cache)
    if (e.name[0] && apr_strnatcmp(e.name, name) == 0) return MB_CreateService(e.address, e.port, name, __FILE__, __LINE__);
  return nullptr;
}

void remember(const char* name, const MB_Service* service) {
  for (CacheEntry& e : cache) {
    if (e.name[0]) continue;
    apr_cpystrn(e.name, name, sizeof(e.name));
    apr_cpystrn(e.address, service->address ? service->address : "", sizeof(e.address));
    e.port = service->port;
    return;
  }
}

MB_Service* hypervisor_record() {
  const char* ip = std::getenv("WARDENIP");
  const char* port = std::getenv("WARDENPORT");
  return MB_CreateService(ip, port ? static_cast<int32_t>(std::atoi(port)) : 0, nullptr, __FILE__, __LINE__);
}

// Locates the service through the hypervisor; called under the mutex.
switchyard::ServicePtr locate(MB_Context* bus, const char* name) {
  const switchyard::ServicePtr hypervisor(hypervisor_record());
  if (!hypervisor) return nullptr;
  switchyard::ServicePtr service;
  for (int attempt = 0; attempt < 4 && !service; ++attempt) {
    int status = 0;
    service.reset(MB_LocateService(bus, hypervisor.get(), name, 5, &status, __FILE__, __LINE__));
    if (service) break;
    if (status != 2) break;
    apr_sleep(500'000);
  }
  if (service) {
    remember(name, service.get());
    if (const char* own = std::getenv("WARDENCOMPNAME")) apr_cpystrn(component, own, sizeof(component));
  }
  return service;
}

void log_wait(int waits) {
  if (waits % 10 == 0)
    sys_log_as(SYS_LOG_WARN, "dbd_stowage_open",
               "Component [%s.(%d:0x%X)] waiting for Persistence service startup ...", component_name(),
               static_cast<int>(getpid()), persist::thread_identity());
}

// Asks the service for its instances; false when it cannot be reached,
// refuses, or does not answer (or finish its start) within the limit.
bool query_instances(apr_dbd_t* handle) {
  const apr_time_t start = apr_time_now();
  for (int waits = 0;; ++waits) {
    int status = 0;
    const switchyard::MessagePtr reply(MB_SendMessage(handle->bus, handle->service, 0, TK_PERSIST_GETINSTNBR, FM_PARAM,
                                                      nullptr, send_timeout(handle, start), &status, __FILE__,
                                                      __LINE__));
    if (!reply || status != 0 || reply->token == TK_SYS_NAK) {
      if (!reply) clear_cache();
      return false;
    }
    if (reply->token == TK_PERSIST_INITINPROGRESS) {
      if (!wait_for_start(handle, start)) {
        clear_cache();
        sys_log_as(SYS_LOG_WARN, "dbd_stowage_open", "Component [%s.(%d:0x%X)] Persistence service did not finish "
                   "its start within %d ms", component_name(), static_cast<int>(getpid()), persist::thread_identity(),
                   limit_ms(handle));
        return false;
      }
      log_wait(waits);
      continue;
    }
    if (reply->token == TK_SYS_ACK && reply->data && reply->size > 0) {
      persist::InstanceCount answer;
      try {
        answer = persist::read_instance_count(std::string_view(reply->data, static_cast<size_t>(reply->size)));
      } catch (const std::bad_alloc&) {
        return false;
      }
      handle->instance_count = answer.count;
      for (const int instance : answer.listed) {
        if (!handle->instances) handle->instances = apr_array_make(handle->pool, 4, sizeof(int));
        APR_ARRAY_PUSH(handle->instances, int) = instance;
      }
    }
    return true;
  }
}

// The pool's exchange limit (kTimeoutKey, milliseconds) in microseconds; 0
// when none is set or it is not a positive decimal.
apr_interval_time_t limit_of(apr_pool_t* pool) {
  void* data = nullptr;
  apr_pool_userdata_get(&data, kTimeoutKey, pool);
  if (!data) return 0;
  const char* text = static_cast<const char*>(data);
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || ms <= 0 || ms > INT32_MAX) return 0;
  return static_cast<apr_interval_time_t>(ms) * 1000;
}

}  // namespace

const char* component_name() { return component; }

void clear_cache() {
  kitbag::AprLockGuard guard(cache_mutex);
  std::memset(cache, 0, sizeof(cache));
}

void init(apr_pool_t* pool) {
  apr_status_t rv = apr_thread_mutex_create(&cache_mutex, APR_THREAD_MUTEX_DEFAULT, pool);
  if (rv != APR_SUCCESS) {
    char text[256];
    sys_log_as(SYS_LOG_ERROR, "dbd_once_init", "%s (%d)", apr_strerror(rv, text, sizeof(text)), rv);
    cache_mutex = nullptr;
  }
  std::memset(cache, 0, sizeof(cache));
}

void* native_handle(apr_dbd_t* handle) { return handle ? handle->service : nullptr; }

apr_dbd_t* open(apr_pool_t* pool, const char* params, const char**) {
  if (!pool) return nullptr;
  auto* bus = reinterpret_cast<MB_Context*>(const_cast<char*>(params));
  void* data = nullptr;
  apr_pool_userdata_get(&data, "PERSISTENCE_SERVICE", pool);
  const char* name = data && *static_cast<const char*>(data) ? static_cast<const char*>(data) : kDefaultService;

  switchyard::ServicePtr service;
  if (cache_mutex) {
    kitbag::AprLockGuard guard(cache_mutex);
    service.reset(cached(name));
  }
  if (!service) {
    kitbag::AprLockGuard guard(cache_mutex);
    service.reset(cached(name));
    if (!service) service = locate(bus, name);
  }
  if (!service) return nullptr;

  kitbag::PoolPtr sub = kitbag::make_subpool(pool);
  if (!sub) return nullptr;
  auto* handle = static_cast<apr_dbd_t*>(apr_pcalloc(sub.get(), sizeof(apr_dbd_t)));
  handle->bus = bus;
  handle->service = service.get();
  handle->pool = sub.get();
  handle->limit = limit_of(pool);
  if (!query_instances(handle)) return nullptr;
  // The handle's from here on; close() releases both.
  service.release();
  sub.release();
  return handle;
}

apr_status_t check_conn(apr_pool_t*, apr_dbd_t* handle) {
  return handle && handle->service ? APR_SUCCESS : dbd::kGeneral;
}

namespace {

// Sends TK_PERSIST_CONNRELEASE for the transaction; the exchange's status.
int release(apr_dbd_transaction_t* trans) {
  apr_dbd_t* handle = trans->handle;
  apr_array_header_t* lines = new_lines(trans->pool, handle, "stowage_end_transaction");
  if (!lines) return ENOMEM;
  persist::add_element(lines, persist::kConnId, trans->connid);
  persist::add_number(lines, persist::kMode, trans->mode);
  persist::add_element(lines, persist::kInstance, handle->instance);
  persist::add_component(lines, component_name());
  return exchange(trans->pool, handle, TK_PERSIST_CONNRELEASE, lines, "stowage_end_transaction", false, {});
}

void free_transaction(apr_dbd_transaction_t* trans) {
  if (trans->chosen[0] && trans->handle && std::strcmp(trans->handle->instance, trans->chosen) == 0)
    trans->handle->instance[0] = '\0';
  if (trans->handle && trans->handle->trans == trans) trans->handle->trans = nullptr;
  trans->handle = nullptr;
  if (trans->redirect_service) MB_ReleaseService(trans->redirect_service);
  trans->redirect_service = nullptr;
  apr_pool_destroy(trans->pool);
}

}  // namespace

apr_status_t close(apr_dbd_t* handle) {
  if (!handle || !handle->pool) return EINVAL;
  if (apr_dbd_transaction_t* trans = handle->trans) {
    if (!trans->lost) release(trans);
    trans->handle = nullptr;
    handle->trans = nullptr;
  }
  MB_ReleaseService(handle->service);
  handle->service = nullptr;
  apr_pool_destroy(handle->pool);
  return APR_SUCCESS;
}

int set_dbname(apr_pool_t*, apr_dbd_t* handle, const char* name) {
  if (!handle || handle->instance_count == 0) return dbd::kGeneral;
  if (!name) return EINVAL;
  char* end = nullptr;
  const long number = std::strtol(name, &end, 10);
  if (end == name || number < 0) return EINVAL;
  if (handle->instances) {
    for (int i = 0; i < handle->instances->nelts; ++i) {
      if (APR_ARRAY_IDX(handle->instances, i, int) == number) {
        std::snprintf(handle->instance, sizeof(handle->instance), "%d", i);
        return 0;
      }
    }
    return EINVAL;
  }
  if (number >= handle->instance_count) return EINVAL;
  apr_cpystrn(handle->instance, name, sizeof(handle->instance));
  return 0;
}

int start_transaction(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_transaction_t** out) {
  if (!handle || !out) return EINVAL;
  *out = nullptr;
  if (handle->trans) {
    set_error(handle, "dbd_stowage_start_transaction: a transaction is already open for this connection handle");
    return EEXIST;
  }
  kitbag::PoolPtr own = kitbag::make_root_pool();
  if (!own) {
    set_error(handle, "dbd_stowage_start_transaction: Memory allocation failure");
    return ENOMEM;
  }
  apr_pool_t* tpool = own.get();
  auto* trans = static_cast<apr_dbd_transaction_t*>(apr_pcalloc(tpool, sizeof(apr_dbd_transaction_t)));
  trans->pool = tpool;
  trans->handle = handle;
  // The pinned connection lives in one agent of the service. A handle that
  // names no instance names one (in turn over the service's instances) for
  // the transaction's life, so that its statements and its release reach
  // the agent that holds the connection: left to the service, each request
  // could go to another agent, and a release that misses the holder leaves
  // the connection taken until the service's inactivity limit.
  struct Unnamed {
    apr_dbd_t* handle;
    bool undo = false;
    ~Unnamed() {
      if (undo) handle->instance[0] = '\0';
    }
  } unnamed{handle};
  if (!handle->instance[0] && handle->instance_count > 1) {
    static std::atomic<unsigned> next{0};
    std::snprintf(trans->chosen, sizeof(trans->chosen), "%u", next++ % static_cast<unsigned>(handle->instance_count));
    apr_cpystrn(handle->instance, trans->chosen, sizeof(handle->instance));
    unnamed.undo = true;
  }
  apr_array_header_t* lines = new_lines(pool ? pool : tpool, handle, "dbd_stowage_start_transaction");
  if (!lines) return ENOMEM;
  persist::add_element(lines, persist::kInstance, handle->instance);
  persist::add_component(lines, component_name());
  persist::ResponseOut response;
  int nrows = 0;
  int redirect = 0;
  response.nrows = &nrows;
  response.connid = trans->connid;
  response.redirect = &redirect;
  const int rc = exchange(pool ? pool : tpool, handle, TK_PERSIST_CONNALLOC, lines, "dbd_stowage_start_transaction",
                          false, response);
  if (rc != 0) return rc;
  trans->mode = 0;
  trans->redirect = redirect;
  if (redirect) {
    if (const switchyard::ServicePtr hypervisor(hypervisor_record()); hypervisor) {
      int status = 0;
      trans->redirect_service =
          MB_LocateService(handle->bus, hypervisor.get(), trans->connid, 5, &status, __FILE__, __LINE__);
      if (!trans->redirect_service) {
        sys_log_warn("Component [%s.(%d:0x%X)] can't find service [%s]", component_name(), static_cast<int>(getpid()),
                     persist::thread_identity(), trans->connid);
        return dbd::kGeneral;
      }
    }
  }
  own.release();  // the transaction's from here on
  unnamed.undo = false;
  handle->trans = trans;
  *out = trans;
  return 0;
}

int end_transaction(apr_dbd_transaction_t* trans) {
  if (!trans) return EINVAL;
  apr_dbd_t* handle = trans->handle;
  if (!handle) {
    free_transaction(trans);
    return 0;
  }
  if (trans->lost) {
    // The service already dropped the connection and rolled back its work:
    // a rollback got what it asked for, a commit did not.
    const int rc = (trans->mode & APR_DBD_TRANSACTION_ROLLBACK) ? 0 : kLostConnection;
    if (rc) set_error(handle, "stowage_end_transaction: Database connection [%s] was lost; nothing was committed",
                      trans->connid);
    free_transaction(trans);
    return rc;
  }
  // The transaction ends here whatever the release answers. A release that
  // fails (refused because the agent that held the connection ended, no
  // answer, the connection already gone) leaves nothing this handle could
  // still use: the service dropped the connection with its agent, or rolls
  // it back when it is released there. Keeping the record would send its id
  // with every later request of the handle and refuse every new transaction
  // of it. The failure is still the caller's answer.
  const int rc = release(trans);
  free_transaction(trans);
  return rc;
}

int transaction_mode_get(apr_dbd_transaction_t* trans) { return trans ? trans->mode : -1; }

int transaction_mode_set(apr_dbd_transaction_t* trans, int mode) {
  if (!trans) return -1;
  const int old = trans->mode;
  trans->mode = mode;
  return old;
}

const char* error(apr_dbd_t* handle, int) { return handle ? handle->error : nullptr; }

}  // namespace stowage
