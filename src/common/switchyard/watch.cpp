/*
 * The hypervisor watch (wardenmonitor): a thread per component context that
 * probes the hypervisor process (WARDENPID) with signal 0 once a second and,
 * once the process is gone, queues one synthetic priority TK_CMP_TERM_NOW
 * without connection, so the component's loop stops as if the hypervisor
 * had asked it to. A refused probe (no permission) counts as alive. The
 * watch queues nothing into a context that is closing or no longer listed;
 * it checks both under the library lock and queues under the queue lock.
 * The shutdown stops and joins the thread, so it never outlives the
 * context it watches.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "context_internal.h"
#include "context_private.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "message_internal.h"

namespace switchyard {
namespace {

constexpr auto kProbePeriod = std::chrono::seconds(1);

bool process_exists(int32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// Queues the synthetic stop request; quietly nothing when the context is
// closing or gone.
void queue_term_now(MB_Context* context) {
  AprLockGuard guard(library_lock());
  if (!context_listed_locked(context) || context_closing(context)) return;
  MB_Message* message = message_new(nullptr, __FILE__, __LINE__);
  if (!message) {
    sys_log_warn("Error allocating memory in wardenmonitor");
    return;
  }
  message->token = TK_CMP_TERM_NOW;
  message->kind = MB_KIND_REQUEST;
  QueueEntry* entry = entry_new(message);
  if (!entry) {
    sys_log_warn("Error allocating memory");
    MB_ReleaseMessage(message);
    return;
  }
  if (!queue_append(context, entry, "Error notifying conditional variable in wardenmonitor")) {
    MB_ReleaseMessage(message);
    entry_free(entry);
  }
}

}  // namespace

void* APR_THREAD_FUNC wardenmonitor(apr_thread_t* /*thread*/, void* data) {
  auto* context = static_cast<MB_Context*>(data);
  MB_ContextPrivate* priv = context->priv;
  const int32_t pid = context->hypervisor_pid;
  {
    std::unique_lock<std::mutex> guard(priv->watchlock);
    while (!priv->watch_stop && process_exists(pid)) {
      priv->watchwake.wait_for(guard, kProbePeriod, [priv] { return priv->watch_stop; });
    }
    if (priv->watch_stop) return nullptr;
  }
  queue_term_now(context);
  return nullptr;
}

apr_status_t watch_start(MB_Context* context) {
  apr_status_t rv = apr_thread_create(&context->priv->watch_thread, nullptr, wardenmonitor, context, context->pool);
  if (rv != APR_SUCCESS) context->priv->watch_thread = nullptr;
  return rv;
}

void watch_stop(MB_Context* context) {
  MB_ContextPrivate* priv = context->priv;
  if (!priv->watch_thread) return;
  {
    std::lock_guard<std::mutex> guard(priv->watchlock);
    priv->watch_stop = true;
    priv->watchwake.notify_all();
  }
  apr_status_t ended = APR_SUCCESS;
  apr_thread_join(&ended, priv->watch_thread);
  priv->watch_thread = nullptr;
}

}  // namespace switchyard
