/*
 * The component bus handle: one bus context per component, opened from the
 * environment, and a per-handle cache of located service addresses. The
 * cache lock is never held during a locate or a send; a failed locate is
 * not repeated for 5 s; a cached address that fails is dropped, and a
 * refused connection costs one more locate and one more send. Service
 * notices from the hypervisor update entries that exist (they never add
 * any). Every call that touches the handle's records is counted, and the
 * check that the handle is open and the count are taken under the list
 * lock, so closing (flag set and handle out of the list, then the context
 * shut down, then the count drained) never frees what a call still uses.
 */
#include <apr_env.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>

#include <cstring>
#include <mutex>

#include "context_internal.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_list.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "payload_internal.h"
#include "switchyard/easy.h"
#include "switchyard/event.h"
#include "switchyard/handshake.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

// The private half of a handle. List membership and `closing` change under the list lock, `calls`
// under calllock, and the cache with its records under cachelock. A call takes the list lock first
// and calllock inside it, so new code must not nest them the other way round.
struct MB_EasyNode {
  ll_node links; /* in the list of open handles */
  apr_pool_t* pool;
  apr_thread_mutex_t* cachelock;
  ll_node* cache;
  apr_thread_mutex_t* calllock;
  int32_t calls;
  int16_t closing;
  MB_EasyContext* handle;
};

namespace {

// APR times are microseconds, so this is 5,000,000 and compares directly with a difference of two
// apr_time_now() values.
constexpr apr_interval_time_t kRelocateAfter = apr_time_from_sec(5);
constexpr int kLocateAttempts = 5;

// Three states steer a send: with a record it goes straight there; without one but with a recent
// `updated` it is refused; without one and with an old or zero `updated` the service is located.
// The entry owns its name and record. `links` must stay the first member, because teardown casts
// the list pointer to the entry.
struct CacheEntry {
  ll_node links;
  char* name;
  MB_Service* record;     // NULL: not located, location failed or announced offline
  apr_time_t updated;     // 0: locate again on the next use
};

// The easy layer: its root pool and the list of open handles.
struct EasyState {
  apr_pool_t* root = nullptr;
  apr_thread_mutex_t* lock = nullptr;  // ectxlock
  ll_node* handles = nullptr;          // ectxbase
  // Turns 0 only after every step of the set-up has succeeded; the public calls test it before
  // they touch the lock.
  int status = SE_MB_NOTINIT;
};

// The set-up runs once per process. A failed step returns normally, which std::call_once counts as
// done, so a failure is final and later calls keep seeing SE_MB_NOTINIT.
EasyState& easy() {
  static EasyState state;
  static std::once_flag once;
  std::call_once(once, [] {
    if (switchyard::library_init() != 0) return;
    if (apr_pool_create(&state.root, nullptr) != APR_SUCCESS) {
      sys_log_error("Error creating main memory pool");
      state.root = nullptr;
      return;
    }
    if (apr_thread_mutex_create(&state.lock, APR_THREAD_MUTEX_DEFAULT, state.root) != APR_SUCCESS) {
      sys_log_error("Error creating context lock");
      apr_pool_destroy(state.root);
      state.root = nullptr;
      return;
    }
    state.status = 0;
  });
  return state;
}

// Holds a mutex until the end of the scope, on early returns too. The mutex must exist. Copying is
// ruled out because a copy would unlock it a second time.
class Locked {
 public:
  explicit Locked(apr_thread_mutex_t* m) : m_(m) { apr_thread_mutex_lock(m_); }
  ~Locked() { apr_thread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  apr_thread_mutex_t* m_;
};

bool listed_locked(const MB_EasyNode* node) {
  for (const MB_EasyNode* listed : kitbag::ll_items<MB_EasyNode>(easy().handles)) {
    if (listed == node) return true;
  }
  return false;
}

// The node of an open handle, found by the handle's address alone, so a
// handle that was closed (and freed) is never read.
MB_EasyNode* open_node_locked(const MB_EasyContext* handle) {
  for (MB_EasyNode* node : kitbag::ll_items<MB_EasyNode>(easy().handles)) {
    if (node->handle == handle) return node->closing ? nullptr : node;
  }
  return nullptr;
}

// Counts a call for as long as it lives, when the handle is open.
class Call {
 public:
  // Finding the node and raising the count happen under one hold of the list lock, the lock under
  // which closing takes the node out. So a call is either counted before the closer starts to wait
  // for the count, or finds no node. The list lock is let go on return, and a long call then holds
  // up nobody else.
  explicit Call(MB_EasyContext* handle) {
    if (!handle || easy().status != 0) return;
    Locked list(easy().lock);
    MB_EasyNode* node = open_node_locked(handle);
    if (!node) return;
    Locked count(node->calllock);
    ++node->calls;
    node_ = node;
  }
  ~Call() {
    // A call that found no open handle counted nothing and has nothing to give back.
    if (!node_) return;
    Locked count(node_->calllock);
    --node_->calls;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  bool open() const { return node_ != nullptr; }

 private:
  MB_EasyNode* node_ = nullptr;
};

// Returns the code as well, so that a caller can store and return it in one statement. Callers may
// pass a null status.
int set_status(int* status, int code) {
  if (status) *status = code;
  return code;
}

// The caller holds cachelock. Entries stay until teardown, but their records are replaced at any
// time, so a record found here must be copied before the lock is let go.
CacheEntry* find_locked(MB_EasyNode* node, const char* name) {
  for (CacheEntry* entry : kitbag::ll_items<CacheEntry>(node->cache)) {
    if (apr_strnatcmp(entry->name, name) == 0) return entry;
  }
  return nullptr;
}

// The copy lets a send go on without cachelock while another thread releases or replaces the
// cached record.
MB_Service* copy_record(const MB_Service* record) {
  MB_Service* copy = MB_CreateService(record->address, record->port, record->name, __FILE__, __LINE__);
  sys_assert(copy != nullptr);
  return copy;
}

// Sends to a copy of the record, which it releases.
MB_Message* send_to(MB_EasyContext* handle, MB_Service* copy, int32_t size, int32_t token, int32_t format,
                    const void* data, int64_t timeout, int* rs, const char* file, int line) {
  MB_Message* reply = MB_SendMessage(handle->context, copy, size, token, format, data, timeout, rs, file, line);
  MB_ReleaseService(copy);
  return reply;
}

// Takes the hypervisor's service notices into the cache (svcallback).
void svcallback(void* user, MB_Message* message) {
  if (message->token != TK_WARDEN_SERVICEONLINE && message->token != TK_WARDEN_SERVICEOFFLINE) return;
  auto* handle = static_cast<MB_EasyContext*>(user);
  // The handle may be closing while a notice arrives. Until the call is counted, the pointer is
  // only compared with those in the list and not followed.
  const Call call(handle);
  if (!call.open()) return;
  char* texts[5] = {};
  // Goes in as the number of slots and comes back as the number of texts. The name is text 0, the
  // address text 2 and the port text 3, so fewer than four texts cannot be used.
  int32_t count = 5;
  MB_Data2ParamEx(message->size, message->data, &count, texts);
  if (count < 4) return;
  const bool online = message->token == TK_WARDEN_SERVICEONLINE;
  int64_t port = 0;
  // Only an online notice needs its port. One with "0" or "70000" is ignored as a whole, and the
  // entry keeps the address it had.
  if (online && (!switchyard::decimal_value(texts[3], &port) || port <= 0 || port > 65535)) {
    sys_log_warn("Ignoring service notice with a bad port [%s] [%s]", texts[0], texts[3]);
    return;
  }
  MB_EasyNode* node = handle->node;
  Locked cache(node->cachelock);
  CacheEntry* entry = find_locked(node, texts[0]);
  if (!entry) return;
  MB_ReleaseService(entry->record);
  entry->record = nullptr;
  if (online) {
    entry->record = MB_CreateService(texts[2], static_cast<int32_t>(port), texts[0], __FILE__, __LINE__);
    sys_assert(entry->record != nullptr);
  }
  // For an offline service this starts the 5 s in which sends are refused without asking the
  // hypervisor. With a record in place the time plays no part.
  entry->updated = apr_time_now();
}

// Frees what the handle holds, whatever was made of it.
void teardown(MB_EasyContext* handle) {
  // Runs after the counted calls have ended, and also for a handle whose opening stopped half way,
  // which is why each piece is tested first.
  MB_EasyNode* node = handle->node;
  if (node) {
    if (node->calllock) apr_thread_mutex_destroy(node->calllock);
    if (node->cachelock) apr_thread_mutex_lock(node->cachelock);
    while (node->cache) {
      auto* entry = reinterpret_cast<CacheEntry*>(node->cache);
      // Cutting the entry moves node->cache on to the next one, which is what ends the loop.
      ll_cut(&node->cache, entry);
      sys_free(entry->name);
      MB_ReleaseService(entry->record);
      sys_free(entry);
    }
    if (node->cachelock) {
      apr_thread_mutex_unlock(node->cachelock);
      apr_thread_mutex_destroy(node->cachelock);
    }
    // Both mutexes were made in this pool, so it goes after them.
    if (node->pool) apr_pool_destroy(node->pool);
    sys_free(node);
    handle->node = nullptr;
  }
  MB_ReleaseService(handle->own);
  MB_ReleaseService(handle->hypervisor);
}

int close_handle(MB_EasyContext* handle) {
  MB_EasyNode* node = handle->node;
  // Comes before the wait below: a thread blocked in MB_EasyGetMessage keeps its count until the
  // shutdown makes it return, and the loop would otherwise never see 0. The node is already out of
  // the list, so no new call can be counted. A failure here is logged and closing goes on.
  if (handle->context && MB_Shutdown(handle->context) != 0) sys_log_error("Error shutting down context");
  if (node && node->calllock) {
    for (;;) {
      {
        Locked count(node->calllock);
        if (node->calls <= 0) break;
      }
      // Sleeps 50 ms with calllock free, so that the remaining calls can take it to lower the
      // count.
      apr_sleep(50'000);
    }
  }
  teardown(handle);
  int rs = 0;
  // The result of this step alone becomes the return value; it stays 0 when no context was ever
  // made.
  if (handle->context && (rs = MB_Finalize(handle->context)) != 0) sys_log_error("Error finalizing context");
  sys_free(handle);
  return rs;
}

// Opening failed at some step: out of the list, everything made undone.
MB_EasyContext* abandon(MB_EasyContext* handle, int* status, int code) {
  // The list lock is held for this block only, because close_handle may shut down a context and
  // sleep. Without a node the handle never got into the list.
  if (handle->node) {
    Locked list(easy().lock);
    handle->node->closing = 1;
    if (listed_locked(handle->node)) ll_cut(&easy().handles, handle->node);
  }
  close_handle(handle);
  // Reports the step that failed, not the outcome of closing.
  set_status(status, code);
  return nullptr;
}

// An unset variable and an empty one both count as missing.
bool env_text(const char* name, char** value, apr_pool_t* pool) {
  return apr_env_get(value, name, pool) == APR_SUCCESS && *value && **value;
}

// Accepts 1 to 65535 and writes *port only then: "15x" fails as a number, "70000" by its range.
bool env_port(const char* name, int32_t* port, apr_pool_t* pool) {
  char* text = nullptr;
  int64_t value = 0;
  if (!env_text(name, &text, pool) || !switchyard::decimal_value(text, &value) || value <= 0 || value > 65535) {
    return false;
  }
  *port = static_cast<int32_t>(value);
  return true;
}

}  // namespace

extern "C" MB_EasyContext* MB_EasyInitialize(const char* name, int* status, const char* file, int line) {
  if (easy().status != 0) return set_status(status, SE_MB_NOTINIT), nullptr;
  auto* handle = static_cast<MB_EasyContext*>(sys_memcalloc(sizeof(MB_EasyContext), nullptr, file, line));
  if (!handle) {
    sys_log_error("Error allocating memory for easy context");
    return set_status(status, SE_MEMORY), nullptr;
  }
  auto* node = static_cast<MB_EasyNode*>(sys_calloc(sizeof(MB_EasyNode)));
  if (!node) {
    sys_log_error("Error allocating memory for internal context");
    return abandon(handle, status, SE_MEMORY);
  }
  handle->node = node;
  node->handle = handle;
  {
    Locked list(easy().lock);
    ll_insertbefore(&easy().handles, nullptr, node);
  }
  if (apr_pool_create(&node->pool, easy().root) != APR_SUCCESS) {
    // Closing decides by these pointers what there is to destroy, so a failed creation must leave
    // null behind. The same holds for the two locks below.
    node->pool = nullptr;
    sys_log_error("Error creating temporary memory pool");
    return abandon(handle, status, SE_MEMORY);
  }

  char* address = nullptr;
  int32_t hypervisor_port = 0;
  int32_t own_port = 0;
  if (!env_text("WARDENIP", &address, node->pool)) return abandon(handle, status, SE_MB_BADIP);
  if (!env_port("WARDENPORT", &hypervisor_port, node->pool) || !env_port("WARDENCOMPPORT", &own_port, node->pool)) {
    return abandon(handle, status, SE_MB_BADPORT);
  }

  if (apr_thread_mutex_create(&node->cachelock, APR_THREAD_MUTEX_DEFAULT, node->pool) != APR_SUCCESS) {
    node->cachelock = nullptr;
    sys_log_error("Error creating cache list lock");
    return abandon(handle, status, SE_APR_CREATEMUTEX);
  }
  if (apr_thread_mutex_create(&node->calllock, APR_THREAD_MUTEX_DEFAULT, node->pool) != APR_SUCCESS) {
    node->calllock = nullptr;
    sys_log_error("Error creating call counter lock");
    return abandon(handle, status, SE_APR_CREATEMUTEX);
  }

  if (!(handle->own = MB_CreateService("0.0.0.0", own_port, nullptr, file, line))) {
    sys_log_error("Error allocating service information");
    return abandon(handle, status, SE_MEMORY);
  }
  if (!(handle->hypervisor = MB_CreateService(address, hypervisor_port, nullptr, file, line))) {
    sys_log_error("Error allocating hypervisor information");
    return abandon(handle, status, SE_MEMORY);
  }

  int rs = 0;
  handle->context = MB_Initialize(handle->own, name, &rs, file, line);
  if (!handle->context) return abandon(handle, status, rs);
  // Set only now because the callback counts a call and locks the cache, which needs the node and
  // both locks.
  setsvcallback(handle->context, svcallback, handle);

  // Services of this component are registered at the hypervisor's address.
  MB_ReleaseService(handle->own);
  if (!(handle->own = MB_CreateService(address, own_port, nullptr, file, line))) {
    sys_log_error("Error allocating service information");
    return abandon(handle, status, SE_MEMORY);
  }
  set_status(status, 0);
  return handle;
}

extern "C" int isvalidectx(MB_EasyContext* handle) {
  if (!handle || easy().status != 0) return SE_MB_ERR;
  Locked list(easy().lock);
  return open_node_locked(handle) ? 0 : SE_MB_ERR;
}

// Of two threads closing the same handle, the first takes the node out and the other gets
// SE_BADPARAM. This function must not hold a Call itself, or close_handle would wait for its own
// count.
extern "C" int MB_EasyFinalize(MB_EasyContext* handle) {
  if (!handle || easy().status != 0) return SE_BADPARAM;
  {
    Locked list(easy().lock);
    MB_EasyNode* node = open_node_locked(handle);
    if (!node) return SE_BADPARAM;
    node->closing = 1;
    ll_cut(&easy().handles, node);
  }
  return close_handle(handle);
}

// Tries the cached address first, and locates the service when there is none or when the
// connection was refused. One call thus makes at most one locate and two sends. Each send gets the
// full time-out, so the call as a whole can take longer than `timeout`.
extern "C" MB_Message* MB_EasySendMessage(MB_EasyContext* handle, const char* service, int32_t size, int32_t token,
                                          int32_t format, const void* data, int64_t timeout, int* status,
                                          const char* file, int line) {
  if (!service || !*service) return set_status(status, SE_BADPARAM), nullptr;
  const Call call(handle);
  if (!call.open()) return set_status(status, SE_BADPARAM), nullptr;
  MB_EasyNode* node = handle->node;
  int rs = 0;

  MB_Service* copy = nullptr;
  bool skip = false;
  {
    Locked cache(node->cachelock);
    CacheEntry* entry = find_locked(node, service);
    if (entry && entry->record) {
      copy = copy_record(entry->record);
    } else if (entry && apr_time_now() - entry->updated < kRelocateAfter) {
      // Located in vain at second 10, a service is refused at second 12 and located again from
      // second 15 on. An `updated` of 0 is always old enough.
      skip = true;
    }
  }
  if (skip) {
    sys_log_debug("Skipping re-locate [%s]", service);
    return set_status(status, SE_NOTFOUND), nullptr;
  }
  if (copy) {
    if (MB_Message* reply = send_to(handle, copy, size, token, format, data, timeout, &rs, file, line)) {
      set_status(status, 0);
      return reply;
    }
    {
      Locked cache(node->cachelock);
      // The lock was free during the send, so the entry is looked up anew. Setting `updated` to 0
      // lets the next send locate at once instead of being refused for 5 s.
      if (CacheEntry* entry = find_locked(node, service)) {
        MB_ReleaseService(entry->record);
        entry->record = nullptr;
        entry->updated = 0;
      }
    }
    // Only a refused connection is worth a second send. After a time-out the provider may already
    // have taken the request, and sending again could carry it out twice.
    if (rs != SE_MB_CONNECT) return set_status(status, rs), nullptr;
  }

  MB_Service* located =
      MB_LocateService(handle->context, handle->hypervisor, service, kLocateAttempts, &rs, file, line);
  {
    Locked cache(node->cachelock);
    // Another thread may have added the entry or given it a record during the locate. Searching
    // again avoids a second entry for the name, and that record is released before the new one
    // goes in.
    CacheEntry* entry = find_locked(node, service);
    if (!entry) {
      entry = static_cast<CacheEntry*>(sys_calloc(sizeof(CacheEntry)));
      sys_assert(entry != nullptr);
      entry->name = sys_strdup(service, nullptr, __FILE__, __LINE__);
      sys_assert(entry->name != nullptr);
      ll_insertbefore(&node->cache, nullptr, entry);
    }
    MB_ReleaseService(entry->record);
    // The cache takes over the located record and the send gets a copy. A failed locate stores
    // null with the current time, and that is how the failure is remembered.
    entry->record = located;
    entry->updated = apr_time_now();
    copy = located ? copy_record(located) : nullptr;
  }
  if (!copy) return set_status(status, rs), nullptr;
  MB_Message* reply = send_to(handle, copy, size, token, format, data, timeout, &rs, file, line);
  // If this send fails, the fresh address stays cached; it is dropped when the next send to it
  // fails too.
  set_status(status, reply ? 0 : rs);
  return reply;
}

extern "C" MB_Message* MB_EasyGetMessage(MB_EasyContext* handle, const char* file, int line) {
  // Counted for the whole wait, so closing cannot free the context under a waiting thread.
  const Call call(handle);
  if (!call.open()) return nullptr;
  return MB_GetMessage(handle->context, 0, 0, file, line);
}

extern "C" int MB_EasyReplyMessage(MB_EasyContext* handle, MB_Message* message) {
  const Call call(handle);
  if (!call.open()) return SE_MB_NOTINIT;
  // The answer carries no data; its token is the one the caller has put into message->token.
  return MB_ReplyMessage(handle->context, message, 0, FM_UNDEFINED, nullptr);
}

extern "C" int MB_EasyWaitStart(MB_EasyContext* handle, const char* services, const char* dependencies,
                                int32_t* flags) {
  if (!handle) return SE_BADPARAM;
  return MB_WaitStart(handle->context, services, dependencies, flags);
}

extern "C" int MB_EasyRegisterService(MB_EasyContext* handle, const char* type, const char* name, int* status) {
  const Call call(handle);
  if (!call.open()) return set_status(status, SE_MB_NOTINIT);
  // handle->own holds the hypervisor's address with this component's port, and that is what gets
  // registered.
  return MB_RegisterService(handle->context, handle->own, handle->hypervisor, type, name, status);
}

extern "C" int MB_EasyEvtSubscribe(MB_EasyContext* handle, const char* subject) {
  const Call call(handle);
  if (!call.open()) return SE_BADPARAM;
  return MB_EvtSubscribe(handle->context, handle->hypervisor, subject);
}

extern "C" int MB_EasyEvtUnsubscribe(MB_EasyContext* handle, const char* subject) {
  const Call call(handle);
  if (!call.open()) return SE_BADPARAM;
  return MB_EvtUnsubscribe(handle->context, handle->hypervisor, subject);
}

extern "C" MB_Message* MB_EasyEvtSend(MB_EasyContext* handle, const char* subject, const char* type,
                                      const char* data, int synchronous, int32_t value, const char* queue,
                                      int64_t timeout, int* status, const char* file, int line) {
  const Call call(handle);
  if (!call.open()) return set_status(status, SE_BADPARAM), nullptr;
  return MB_EvtSend(handle->context, handle->hypervisor, subject, type, data, synchronous, value, queue, timeout,
                    status, file, line);
}
