/*
 * The library state and the life of a bus context.
 *
 * The library state (APR, the root pool, the live list and its lock) is made
 * on first use and kept for the life of the process. MB_Initialize builds a
 * context step by step, and any failing step logs its line and finalises
 * what was made, so no half-built context stays listed. It returns once the
 * accept thread has started listening, so a peer may connect at once.
 * MB_Shutdown stops a context in an order that leaves no thread touching
 * what it frees: getters are released, the accept thread is stopped and
 * joined and the listener closed, the connections still waiting for their
 * frames are closed, the watch thread is joined, replies and peeks in progress are waited for, and only
 * then are the outgoing connections aborted and the untaken messages
 * dropped. The locks and the memory go at MB_Finalize, after the context
 * has left the live list.
 */
#include <apr_env.h>
#include <apr_allocator.h>
#include <apr_general.h>
#include <apr_signal.h>
#include <apr_strings.h>
#include <apr_thread_pool.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "context_internal.h"
#include "context_private.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace {

using switchyard::AprLockGuard;

constexpr const char* kHypervisorPidVariable = "WARDENPID";
// Memory a context's allocator keeps for reuse once connections are gone.
constexpr apr_size_t kContextMaxFree = apr_size_t{4} * 1024 * 1024;

struct LibraryState {
  std::atomic<bool> ready{false};
  std::mutex init;
  apr_pool_t* root = nullptr;
  apr_thread_mutex_t* lock = nullptr;  // ctxlock
  ll_node* contexts = nullptr;         // ctxbase
};

LibraryState& library() {
  static LibraryState state;
  return state;
}

// One socket of a send made through a context.
struct Outgoing {
  ll_node links;
  int fd;
};

// The address a context binds: a service without one (or with the IPv6
// loopback text the service records use for "none") listens on the IPv4
// loopback, since bus sockets are IPv4.
const char* bind_host(const char* address) {
  if (!address || !*address || std::string_view(address) == "::1") return "127.0.0.1";
  return address;
}

// The hypervisor's process id from the environment, 0 when it is not set
// or not a positive number (a probe of 0 or a negative id would reach a
// whole process group).
int32_t read_hypervisor_pid(apr_pool_t* pool) {
  char* value = nullptr;
  apr_status_t rv = apr_env_get(&value, kHypervisorPidVariable, pool);
  if (rv == APR_SUCCESS) {
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(value, &end, 10);
    if (errno == 0 && end != value && *end == '\0' && pid > 0 && pid <= INT32_MAX) return static_cast<int32_t>(pid);
    rv = APR_EINVAL;
  }
  sys_log_warn("Error getting hypervisor pid from environment variable %s (%d)", kHypervisorPidVariable, rv);
  return 0;
}

// Ends a failed MB_Initialize: finalises what was made.
MB_Context* abandon(MB_Context* context, int* status, int code) {
  MB_Finalize(context);
  *status = code;
  return nullptr;
}

// The context's pool (its locks, its listener), with an allocator of its
// own behind a mutex, so that its memory is reused within the context.
apr_status_t create_context_pool(apr_pool_t** pool) {
  apr_allocator_t* allocator = nullptr;
  apr_status_t rv = apr_allocator_create(&allocator);
  if (rv != APR_SUCCESS) return rv;
  rv = apr_pool_create_ex(pool, switchyard::library_pool(), nullptr, allocator);
  if (rv != APR_SUCCESS) {
    apr_allocator_destroy(allocator);
    return rv;
  }
  apr_allocator_owner_set(allocator, *pool);
  apr_thread_mutex_t* mutex = nullptr;
  rv = apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, *pool);
  if (rv != APR_SUCCESS) {
    apr_pool_destroy(*pool);
    return rv;
  }
  apr_allocator_mutex_set(allocator, mutex);
  apr_allocator_max_free_set(allocator, kContextMaxFree);
  return APR_SUCCESS;
}

// Waits until the accept thread has called listen (or has ended).
void wait_listening(MB_Context* context) {
  MB_ContextPrivate* priv = context->priv;
  std::unique_lock<std::mutex> guard(priv->connlock);
  priv->conndone.wait(guard, [priv] { return priv->listen_done; });
}

// Aborts the sends still running through the context: their sockets are
// shut down in both directions, which ends a blocked read at once; each
// sender still closes its own socket.
void abort_outgoing(MB_Context* context) {
  if (!context->outgoinglock) return;
  AprLockGuard guard(context->outgoinglock);
  while (context->outgoing) {
    auto* entry = reinterpret_cast<Outgoing*>(context->outgoing);
    ::shutdown(entry->fd, SHUT_RDWR);
    ll_cut(&context->outgoing, entry);
    sys_free(entry);
  }
}

// Waits until no reply and no peek runs on the context.
void wait_replies(MB_Context* context) {
  using namespace std::chrono;
  auto warned = steady_clock::now();
  for (;;) {
    {
      AprLockGuard guard(switchyard::library_lock());
      if (context->replying <= 0) return;
    }
    std::this_thread::sleep_for(milliseconds(5));
    if (steady_clock::now() - warned >= seconds(60)) {
      sys_log_warn("MB_ReplyMessage or MB_PeekMessage seems to be locked. Waiting for finalization...");
      warned = steady_clock::now();
    }
  }
}

// Frees a context that has left the live list and whose threads are gone.
void destroy(MB_Context* context) {
  switchyard::queue_free_taken(context);
  switchyard::receive_close(context);
  sys_free(context->name);
  // The locks, the condition and the sockets belong to the pool.
  if (context->pool) apr_pool_destroy(context->pool);
  context->priv->~MB_ContextPrivate();
  sys_free(context->priv);
  sys_free(context);
}

}  // namespace

namespace switchyard {

int library_init() {
  LibraryState& state = library();
  if (state.ready.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(state.init);
  if (state.ready.load(std::memory_order_relaxed)) return 0;
  if (kitbag::ensure_apr() != APR_SUCCESS) return SE_MB_NOTINIT;
  if (apr_pool_create(&state.root, nullptr) != APR_SUCCESS) {
    sys_log_error("Error creating main memory pool");
    state.root = nullptr;
    return SE_MB_NOTINIT;
  }
  if (apr_thread_mutex_create(&state.lock, APR_THREAD_MUTEX_DEFAULT, state.root) != APR_SUCCESS) {
    sys_log_error("Error creating context lock");
    apr_pool_destroy(state.root);
    state.root = nullptr;
    state.lock = nullptr;
    return SE_MB_NOTINIT;
  }
  state.ready.store(true, std::memory_order_release);
  return 0;
}

apr_pool_t* library_pool() { return library().root; }

apr_thread_mutex_t* library_lock() { return library().lock; }

ll_node* contexts_locked() { return library().contexts; }

bool context_listed_locked(const MB_Context* context) {
  if (!context) return false;
  for (const MB_Context* listed : kitbag::ll_items<MB_Context>(library().contexts)) {
    if (listed == context) return true;
  }
  return false;
}

bool context_valid_locked(const MB_Context* context) {
  return context_listed_locked(context) && (context_flags(context) & (MB_CTX_UP | MB_CTX_CLOSING)) == MB_CTX_UP;
}

void context_set_flag(MB_Context* context, uint16_t flag) {
  std::atomic_ref<uint16_t>(context->flags).fetch_or(flag, std::memory_order_acq_rel);
}

int context_track_outgoing(MB_Context* context, int fd) {
  if (library_init() != 0) return SE_MB_NOTINIT;
  AprLockGuard guard(library_lock());
  if (!context_valid_locked(context) || fd < 0) return SE_MB_NOTINIT;
  auto* entry = static_cast<Outgoing*>(sys_calloc(sizeof(Outgoing)));
  if (!entry) return SE_MEMORY;
  entry->fd = fd;
  AprLockGuard list(context->outgoinglock);
  ll_insertbefore(&context->outgoing, context->outgoing, entry);
  return 0;
}

bool context_untrack_outgoing(MB_Context* context, int fd) {
  if (!context || library_init() != 0) return false;
  AprLockGuard guard(library_lock());
  if (!context_listed_locked(context) || !context->outgoinglock) return false;
  AprLockGuard list(context->outgoinglock);
  for (Outgoing* entry : kitbag::ll_items<Outgoing>(context->outgoing)) {
    if (entry->fd != fd) continue;
    ll_cut(&context->outgoing, entry);
    sys_free(entry);
    return true;
  }
  return false;
}

}  // namespace switchyard

using switchyard::context_listed_locked;
using switchyard::library_init;
using switchyard::library_lock;

extern "C" MB_Context* MB_Initialize(const MB_Service* service, const char* name, int* status, const char* file,
                                     int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  // A peer that goes away while we write must cost only that frame.
  ::signal(SIGPIPE, SIG_IGN);
  if (library_init() != 0) {
    *status = SE_MB_NOTINIT;
    return nullptr;
  }
  if (!service || !name || !*name) {
    *status = SE_BADPARAM;
    return nullptr;
  }

  auto* context = static_cast<MB_Context*>(sys_memcalloc(sizeof(MB_Context), nullptr, file, line));
  void* priv = context ? sys_memcalloc(sizeof(MB_ContextPrivate), nullptr, file, line) : nullptr;
  if (!priv) {
    sys_log_error("Failed allocating context");
    sys_free(context);
    *status = SE_MEMORY;
    return nullptr;
  }
  context->priv = new (priv) MB_ContextPrivate();
  context->port = service->port;
  {
    AprLockGuard guard(library_lock());
    ll_insertbefore(&library().contexts, library().contexts, context);
  }

  apr_status_t rv = create_context_pool(&context->pool);
  if (rv != APR_SUCCESS) {
    context->pool = nullptr;
    sys_log_error("Error creating memory pool for context (%d)", rv);
    return abandon(context, status, SE_APR_MEMPOOL);
  }

  context->hypervisor_pid = read_hypervisor_pid(context->pool);

  if ((rv = apr_thread_mutex_create(&context->queuelock, APR_THREAD_MUTEX_DEFAULT, context->pool)) != APR_SUCCESS) {
    context->queuelock = nullptr;
    sys_log_error("Error creating messages list lock (%d)", rv);
    return abandon(context, status, SE_APR_CREATEMUTEX);
  }
  if ((rv = apr_thread_mutex_create(&context->getlock, APR_THREAD_MUTEX_DEFAULT, context->pool)) != APR_SUCCESS) {
    context->getlock = nullptr;
    sys_log_error("Error creating get lock (%d)", rv);
    return abandon(context, status, SE_APR_CREATEMUTEX);
  }
  if ((rv = apr_thread_cond_create(&context->getcond, context->pool)) != APR_SUCCESS) {
    context->getcond = nullptr;
    sys_log_error("Error creating conditional variable for getter (%d)", rv);
    return abandon(context, status, SE_APR_CREATECONDVAR);
  }
  const size_t name_bytes = std::strlen(name) + 1;
  context->name = static_cast<char*>(sys_calloc(name_bytes));
  if (!context->name) {
    sys_log_error("Failed allocating memory for name");
    return abandon(context, status, SE_MEMORY);
  }
  std::memcpy(context->name, name, name_bytes);
  if ((rv = apr_thread_mutex_create(&context->outgoinglock, APR_THREAD_MUTEX_DEFAULT, context->pool)) !=
      APR_SUCCESS) {
    context->outgoinglock = nullptr;
    sys_log_error("Error creating socket list lock (%d)", rv);
    return abandon(context, status, SE_APR_CREATEMUTEX);
  }

  if ((rv = switchyard::receive_open(context)) != APR_SUCCESS) {
    sys_log_error("Error creating thread pool (%d)", rv);
    return abandon(context, status, SE_APR_MEMPOOL);
  }

  if ((rv = apr_socket_create(&context->listener, APR_INET, SOCK_STREAM, APR_PROTO_TCP, context->pool)) !=
      APR_SUCCESS) {
    context->listener = nullptr;
    sys_log_error("error creating tcp socket (%d)", rv);
    return abandon(context, status, SE_APR_SOCKCREATE);
  }
  if ((rv = apr_socket_opt_set(context->listener, APR_SO_LINGER, 1)) != APR_SUCCESS) {
    sys_log_error("Error setting socket option: APR_SO_LINGER (%d)", rv);
    return abandon(context, status, SE_APR_SOCKINFO);
  }
  if ((rv = apr_socket_opt_set(context->listener, APR_SO_REUSEADDR, 1)) != APR_SUCCESS) {
    sys_log_error("Error setting socket option: APR_SO_REUSEADDR (%d)", rv);
    return abandon(context, status, SE_APR_SOCKINFO);
  }

  const char* host = bind_host(service->address);
  if ((rv = apr_sockaddr_info_get(&context->bound, host, APR_INET, static_cast<apr_port_t>(service->port), 0,
                                  context->pool)) != APR_SUCCESS) {
    context->bound = nullptr;
    sys_log_error("Error in apr_sockaddr_info_get: %d", rv);
    return abandon(context, status, SE_APR_SOCKINFO);
  }
  if ((rv = apr_socket_bind(context->listener, context->bound)) != APR_SUCCESS) {
    sys_log_error("Error binding address: %s:%d (%d)", host, service->port, rv);
    return abandon(context, status, SE_APR_BIND);
  }
  // With port 0 the system chose one; the bound address says which.
  apr_sockaddr_t* local = nullptr;
  if (apr_socket_addr_get(&local, APR_LOCAL, context->listener) == APR_SUCCESS && local) {
    context->bound = local;
    context->port = local->port;
  }

  if ((rv = apr_thread_create(&context->accept_thread, nullptr, switchyard::serverthread, context,
                              context->pool)) != APR_SUCCESS) {
    context->accept_thread = nullptr;
    sys_log_error("Error creating tcp thread (%d)", rv);
    return abandon(context, status, SE_APR_CREATETHREAD);
  }
  wait_listening(context);
  if (context->hypervisor_pid != 0 && (rv = switchyard::watch_start(context)) != APR_SUCCESS) {
    sys_log_error("Error creating hypervisor monitor thread (%d)", rv);
    return abandon(context, status, SE_APR_CREATETHREAD);
  }

  {
    AprLockGuard guard(library_lock());
    switchyard::context_set_flag(context, MB_CTX_UP);
  }
  *status = 0;
  return context;
}

extern "C" int MB_Shutdown(MB_Context* context) {
  if (!context || library_init() != 0) return SE_BADPARAM;
  {
    AprLockGuard guard(library_lock());
    // A context that is not listed may be gone: nothing of it is touched.
    if (!context_listed_locked(context)) return SE_BADPARAM;
    if (context->priv->shut_down) return 0;
    context->priv->shut_down = true;
    switchyard::context_set_flag(context, MB_CTX_CLOSING);
  }

  switchyard::queue_release_getters(context);

  switchyard::receive_stop_thread(context);
  if (context->listener) {
    apr_socket_close(context->listener);
    context->listener = nullptr;
  }

  switchyard::receivers_stop(context);
  switchyard::watch_stop(context);
  wait_replies(context);
  abort_outgoing(context);
  switchyard::queue_drop_untaken(context);
  return 0;
}

extern "C" int MB_Finalize(MB_Context* context) {
  if (!context || library_init() != 0) return SE_BADPARAM;
  {
    AprLockGuard guard(library_lock());
    if (!context_listed_locked(context) || context->priv->finalizing) return SE_BADPARAM;
    context->priv->finalizing = true;
  }
  MB_Shutdown(context);
  {
    AprLockGuard guard(library_lock());
    ll_cut(&library().contexts, context);
  }
  destroy(context);
  return 0;
}

extern "C" int MB_FinalizeAll(void) {
  if (library_init() != 0) return SE_MB_NOTINIT;
  for (;;) {
    MB_Context* first = nullptr;
    {
      AprLockGuard guard(library_lock());
      for (MB_Context* context : kitbag::ll_items<MB_Context>(library().contexts)) {
        if (context->priv->finalizing) continue;
        first = context;
        break;
      }
    }
    if (!first) return 0;
    if (MB_Finalize(first) != 0) return SE_MB_NOTINIT;
  }
}

extern "C" void setsvcallback(MB_Context* context, MB_ServiceCallback callback, void* user) {
  if (library_init() != 0) return;
  AprLockGuard guard(library_lock());
  if (!switchyard::context_listed_locked(context) || !context->queuelock) return;
  // Receive tasks read the pair under the queue lock.
  AprLockGuard queue(context->queuelock);
  context->svcallback = callback;
  context->svcallback_user = user;
}

extern "C" MB_Context* getctx(MB_Context* context) {
  if (library_init() != 0) return nullptr;
  AprLockGuard guard(library_lock());
  return switchyard::context_listed_locked(context) ? context : nullptr;
}

extern "C" int isvalidctx(MB_Context* context) {
  if (library_init() != 0) return SE_MB_ERR;
  AprLockGuard guard(library_lock());
  return switchyard::context_valid_locked(context) ? 0 : SE_MB_ERR;
}
