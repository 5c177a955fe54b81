/*
 * The two receive queues of a bus context and the calls on them: taking
 * (MB_GetMessage), peeking, replying, the queue counts, and the shutdown
 * steps that release getters and drop untaken messages.
 *
 * Queue 0 holds priority tokens, queue 1 the others; each keeps arrival
 * order and a message stays in its queue from receipt until it is replied
 * to. A getter that finds nothing takes the getter lock before it lets go of
 * the queue lock and checks the closing flag again before it waits, so
 * neither a queued message nor a shutdown can slip between its scan and its
 * wait. A reply marks its entry first, so the same message is never replied
 * to twice, and sends without any lock held. A new message wakes one
 * getter, or all of them while one waits with a token range, so a message
 * never sleeps in the queue while a getter that wants it waits. Each queue
 * counts its untaken entries, so the scans of a queue that holds only taken
 * ones (requests being answered) cost nothing under the queue lock.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "context_internal.h"
#include "context_private.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "frame_io.h"
#include "message_internal.h"
#include "switchyard/frame.h"

namespace switchyard {
namespace {

constexpr int64_t kMebibyte = int64_t{1024} * 1024;
constexpr int64_t kReplyMinimumSeconds = 15;

// True when the token lies within the bounds (0: no bound), compared as
// signed numbers so that priority tokens count as negative.
bool in_range(int32_t token, int32_t lowest, int32_t highest) {
  return (lowest == 0 || token >= lowest) && (highest == 0 || token <= highest);
}

// The first untaken entry of queue q whose token is in range; queue lock held.
// Taken entries stay in their queue until the reply, so a busy context's
// queue is mostly taken entries: the count of untaken ones spares the walk
// when there are none, and when there is one (usually the newest) the walk
// goes from the tail.
QueueEntry* first_match(MB_Context* context, int q, int32_t lowest, int32_t highest) {
  const int32_t untaken = context->priv->untaken[q].load(std::memory_order_relaxed);
  if (untaken == 0) return nullptr;
  auto matches = [&](const QueueEntry* entry) {
    return !entry->taken && entry->message && in_range(entry->message->token, lowest, highest);
  };
  if (untaken == 1) {
    for (ll_node* node = context->priv->tails[q]; node; node = node->prev) {
      auto* entry = reinterpret_cast<QueueEntry*>(node);
      if (!entry->taken) return matches(entry) ? entry : nullptr;
    }
    return nullptr;
  }
  for (QueueEntry* entry : kitbag::ll_items<QueueEntry>(context->queues[q])) {
    if (matches(entry)) return entry;
  }
  return nullptr;
}

// Marks an entry of queue q (taken or being replied to); queue lock held.
void mark_entry(MB_Context* context, int q, QueueEntry* entry, uint16_t flag) {
  if (!entry->taken) context->priv->untaken[q].fetch_sub(1, std::memory_order_relaxed);
  entry->taken |= flag;
}

// Unlinks the entry from queue q and lowers the counts; queue lock held.
void unlink_entry(MB_Context* context, int q, QueueEntry* entry) {
  if (!entry->taken) context->priv->untaken[q].fetch_sub(1, std::memory_order_relaxed);
  if (context->priv->tails[q] == &entry->links) context->priv->tails[q] = entry->links.prev;
  ll_cut(&context->queues[q], entry);
  --context->queued_per[q];
  --context->queued;
}

// The entry that holds this very message and is not being replied to,
// with its queue; queue lock held.
QueueEntry* entry_of(MB_Context* context, const MB_Message* message, int* queue) {
  for (int q = 0; q < 2; ++q) {
    for (QueueEntry* entry : kitbag::ll_items<QueueEntry>(context->queues[q])) {
      if (entry->message != message || (entry->taken & kEntryReplying)) continue;
      *queue = q;
      return entry;
    }
  }
  return nullptr;
}

// A copy of the message that belongs to the caller; NULL when memory runs
// out (logged).
MB_Message* copy_message(const MB_Message* source, const char* file, int line, bool* data_failed) {
  MB_Message* copy = message_new(source->sender, file, line);
  if (!copy) {
    sys_log_error("Error allocating message copy");
    return nullptr;
  }
  copy->magic = source->magic;
  copy->size = source->size;
  copy->token = source->token;
  copy->format = source->format;
  copy->kind = source->kind;
  copy->checksum = source->checksum;
  if (source->service) {
    const size_t bytes = std::strlen(source->service) + 1;
    copy->service = static_cast<char*>(sys_memcalloc(bytes, nullptr, file, line));
    if (copy->service) std::memcpy(copy->service, source->service, bytes);
  }
  if (source->size > 0 && source->data) {
    const auto bytes = static_cast<size_t>(source->size) + 1;
    copy->data = static_cast<char*>(sys_memcalloc(bytes, nullptr, file, line));
    if (copy->data) std::memcpy(copy->data, source->data, bytes);
  }
  if ((source->service && !copy->service) || (source->size > 0 && source->data && !copy->data)) {
    sys_log_error("Error allocating message copy (data)");
    MB_ReleaseMessage(copy);
    *data_failed = true;
    return nullptr;
  }
  return copy;
}

// Counts a reply or peek in progress when the context is valid.
bool enter_reply(MB_Context* context) {
  AprLockGuard guard(library_lock());
  if (!context_valid_locked(context)) return false;
  ++context->replying;
  return true;
}

void leave_reply(MB_Context* context) {
  AprLockGuard guard(library_lock());
  --context->replying;
}

}  // namespace

apr_interval_time_t reply_timeout(int32_t size) {
  const int64_t mebibytes = size > 0 ? size / kMebibyte : 0;
  return apr_time_from_sec(std::max(kReplyMinimumSeconds, mebibytes));
}

bool queue_append(MB_Context* context, QueueEntry* entry, const char* wake_failure, const void* claimer,
                  MB_Message** claim) {
  MB_ContextPrivate* priv = context->priv;
  const int q = queue_of(entry->message->token);
  apr_thread_mutex_lock(context->queuelock);
  if (context_closing(context)) {
    apr_thread_mutex_unlock(context->queuelock);
    return false;
  }
  ll_insert(&context->queues[q], priv->tails[q], entry);
  priv->tails[q] = &entry->links;
  if (!entry->taken) priv->untaken[q].fetch_add(1, std::memory_order_relaxed);
  ++context->queued_per[q];
  ++context->queued;
  bool untaken_left = true;
  if (claim) {
    // What MB_GetMessage without a range would take first.
    int first_queue = 0;
    QueueEntry* first = first_match(context, 0, 0, 0);
    if (!first) first = first_match(context, first_queue = 1, 0, 0);
    if (first) {
      mark_entry(context, first_queue, first, kEntryTaken);
      *claim = first->message;
      untaken_left = first_match(context, 0, 0, 0) || first_match(context, 1, 0, 0);
    }
  }
  // The appender, when it is one of them, takes its claim and goes.
  const int32_t other_pollers = priv->pollers - (claimer ? 1 : 0);
  apr_thread_mutex_lock(context->getlock);
  apr_thread_mutex_unlock(context->queuelock);
  // One waiting getter takes the message; every one when a ranged getter
  // waits, since the one a signal wakes may not want it. When the appender
  // took the message and nothing else waits in the queue, nobody is woken:
  // until it comes back for the next one, the accept thread reads what
  // arrives and hands it on through the queue.
  const bool broadcast = priv->ranged_waiters > 0;
  if (untaken_left) {
    const apr_status_t woken =
        broadcast ? apr_thread_cond_broadcast(context->getcond) : apr_thread_cond_signal(context->getcond);
    if (woken != APR_SUCCESS) sys_log_warn("%s", wake_failure);
  }
  const bool wake_poller = untaken_left && other_pollers > 0 && (broadcast || priv->cond_waiters == 0);
  apr_thread_mutex_unlock(context->getlock);
  if (wake_poller) receive_wake_getter(context);
  return true;
}

QueueEntry* entry_new(MB_Message* message) {
  auto* entry = static_cast<QueueEntry*>(sys_calloc(sizeof(QueueEntry)));
  if (!entry) return nullptr;
  entry->fd = -1;
  entry->message = message;
  return entry;
}

void entry_free(QueueEntry* entry) {
  if (entry->fd >= 0) ::close(entry->fd);
  sys_free(entry);
}

void queue_release_getters(MB_Context* context) {
  if (!context->getlock || !context->getcond) return;
  using namespace std::chrono;
  for (;;) {
    // Every getter that is woken sees the closing flag and leaves.
    apr_thread_mutex_lock(context->getlock);
    const apr_status_t rv = apr_thread_cond_broadcast(context->getcond);
    int32_t waiting = context->getters;
    apr_thread_mutex_unlock(context->getlock);
    // The getters that wait for connections, too.
    receive_release_getters(context);
    if (rv != APR_SUCCESS) {
      sys_log_error("Error sending finalization signal (ctx->get)");
      return;
    }
    const auto next_broadcast = steady_clock::now() + milliseconds(50);
    while (waiting > 0 && steady_clock::now() < next_broadcast) {
      std::this_thread::sleep_for(milliseconds(1));
      AprLockGuard guard(context->getlock);
      waiting = context->getters;
    }
    if (waiting == 0) return;
  }
}

void queue_drop_untaken(MB_Context* context) {
  if (!context->queuelock) return;
  AprLockGuard guard(context->queuelock);
  for (int q = 0; q < 2; ++q) {
    ll_node* node = context->queues[q];
    while (node) {
      auto* entry = reinterpret_cast<QueueEntry*>(node);
      node = node->next;
      if (entry->fd >= 0) {
        // The requester sees its connection end.
        ::shutdown(entry->fd, SHUT_RDWR);
        ::close(entry->fd);
        entry->fd = -1;
      }
      if (entry->taken) continue;  // the message is its taker's
      unlink_entry(context, q, entry);
      MB_ReleaseMessage(entry->message);
      entry_free(entry);
    }
  }
}

void discard_message(MB_Message* message) {
  QueueEntry* found = nullptr;
  if (library_init() == 0) {
    AprLockGuard guard(library_lock());
    for (MB_Context* context : kitbag::ll_items<MB_Context>(contexts_locked())) {
      if (!context->queuelock) continue;
      AprLockGuard queue(context->queuelock);
      for (int q = 0; q < 2 && !found; ++q) {
        for (QueueEntry* entry : kitbag::ll_items<QueueEntry>(context->queues[q])) {
          if (entry->message != message) continue;
          // A reply in progress on another thread owns the message.
          if (entry->taken & kEntryReplying) return;
          unlink_entry(context, q, entry);
          found = entry;
          break;
        }
      }
      if (found) break;
    }
  }
  if (found) {
    if (found->fd >= 0) {
      // The requester sees its connection end, as at a shutdown.
      ::shutdown(found->fd, SHUT_RDWR);
      ::close(found->fd);
      found->fd = -1;
    }
    entry_free(found);
  }
  MB_ReleaseMessage(message);
}

void queue_free_taken(MB_Context* context) {
  for (int q = 0; q < 2; ++q) {
    while (context->queues[q]) {
      auto* entry = reinterpret_cast<QueueEntry*>(context->queues[q]);
      unlink_entry(context, q, entry);
      entry_free(entry);
    }
  }
}

}  // namespace switchyard

using switchyard::AprLockGuard;
using switchyard::library_init;
using switchyard::library_lock;
using switchyard::QueueEntry;

extern "C" MB_Message* MB_GetMessage(MB_Context* context, int32_t lowest, int32_t highest, const char* file,
                                     int line) {
  (void)file;
  (void)line;
  if (library_init() != 0) return nullptr;
  {
    AprLockGuard guard(library_lock());
    if (!switchyard::context_valid_locked(context)) return nullptr;
    AprLockGuard getters(context->getlock);
    ++context->getters;
  }

  MB_Message* taken = nullptr;
  const bool ranged = lowest != 0 || highest != 0;
  MB_ContextPrivate* priv = context->priv;
  const char mark = 0;       // this getter, while it waits for connections
  bool poll_failed = false;  // it could not: it waits on the queue once
  apr_thread_mutex_lock(context->queuelock);
  for (;;) {
    if (switchyard::context_closing(context)) break;
    int q = 0;
    QueueEntry* entry = switchyard::first_match(context, 0, lowest, highest);
    if (!entry) entry = switchyard::first_match(context, q = 1, lowest, highest);
    if (entry) {
      switchyard::mark_entry(context, q, entry, switchyard::kEntryTaken);
      taken = entry->message;
      break;
    }
    if (!ranged && priv->receiving && !poll_failed && priv->pollers < switchyard::receive_pollers_max(context)) {
      // Nothing queued: this getter waits for connections itself and takes
      // the first frame it reads (receive.cpp).
      ++priv->pollers;
      apr_thread_mutex_unlock(context->queuelock);
      bool polled = false;
      MB_Message* claimed = switchyard::receive_poll(context, &mark, &polled);
      apr_thread_mutex_lock(context->queuelock);
      --priv->pollers;
      if (claimed) {
        taken = claimed;
        break;
      }
      poll_failed = !polled;
      continue;
    }
    poll_failed = false;
    apr_thread_mutex_lock(context->getlock);
    apr_thread_mutex_unlock(context->queuelock);
    apr_status_t rv = APR_SUCCESS;
    if (!switchyard::context_closing(context)) {
      if (ranged) ++priv->ranged_waiters;
      ++priv->cond_waiters;
      rv = apr_thread_cond_wait(context->getcond, context->getlock);
      --priv->cond_waiters;
      if (ranged) --priv->ranged_waiters;
    }
    apr_thread_mutex_unlock(context->getlock);
    if (rv != APR_SUCCESS) {
      sys_log_error("Error waiting conditional variable");
      AprLockGuard getters(context->getlock);
      --context->getters;
      return nullptr;
    }
    apr_thread_mutex_lock(context->queuelock);
  }
  apr_thread_mutex_unlock(context->queuelock);

  AprLockGuard getters(context->getlock);
  --context->getters;
  return taken;
}

extern "C" MB_Message* MB_PeekMessage(MB_Context* context, int32_t lowest, int32_t highest, const char* file,
                                      int line) {
  if (library_init() != 0 || !switchyard::enter_reply(context)) return nullptr;
  MB_Message* copy = nullptr;
  {
    AprLockGuard guard(context->queuelock);
    if (context->queued > 0) {
      for (int q = 0; q < 2 && !copy; ++q) {
        QueueEntry* entry = switchyard::first_match(context, q, lowest, highest);
        if (!entry) continue;
        bool data_failed = false;
        copy = switchyard::copy_message(entry->message, file, line, &data_failed);
        if (data_failed) break;
      }
    }
  }
  switchyard::leave_reply(context);
  return copy;
}

namespace {

// MB_ReplyMessageEx; *released tells whether the message was freed.
int reply(MB_Context* context, MB_Message* message, int32_t size, int32_t format, const void* data, int release,
          bool* released) {
  *released = false;
  if (library_init() != 0 || !switchyard::enter_reply(context)) {
    sys_log_warn("Attempted to reply a message with an invalid context: %p", static_cast<void*>(context));
    return SE_MB_NOTINIT;
  }
  if (!message || (size != 0 && !data) || size < 0) {
    switchyard::leave_reply(context);
    return SE_BADPARAM;
  }

  int queue = 0;
  QueueEntry* entry = nullptr;
  MB_Message kept{};
  // Replying with the request's own data: that block goes with the message.
  char* own_data_sent = nullptr;
  {
    AprLockGuard guard(context->queuelock);
    entry = switchyard::entry_of(context, message, &queue);
    if (entry) {
      switchyard::mark_entry(context, queue, entry, switchyard::kEntryReplying);
      kept = *message;
      // The token goes out as the replier left it; the kind stays the request's.
      char* reply_data = data ? static_cast<char*>(const_cast<void*>(data)) : const_cast<char*>("");
      if (release) {
        sys_free(message->service);
        message->service = nullptr;
        if (message->data != reply_data) {
          sys_free(message->data);
        } else {
          own_data_sent = message->data;
        }
      }
      message->size = size;
      message->format = format;
      message->data = reply_data;
    }
  }
  if (!entry) {
    sys_log_error("Message not found");
    switchyard::leave_reply(context);
    return SE_MB_ERR;
  }

  int status = 0;
  if (entry->fd >= 0) {
    const switchyard::Deadline deadline(switchyard::reply_timeout(size));
    status = switchyard::send_frame(entry->fd, message, nullptr, switchyard::reply_timeout(size));
    if (status != 0 && !switchyard::context_closing(context)) sys_log_warn("Error sending reply %d", status);
    // The replier's way: the requester closes first (within what is left
    // of the reply's time); the receive closes it then.
    switchyard::receive_linger(context, entry->fd, std::max<int64_t>(deadline.left(), 1));
    entry->fd = -1;
  }

  {
    AprLockGuard guard(context->queuelock);
    if (release) {
      // The caller's reply data stays the caller's; the record goes, and
      // with it the request's own data when that was the reply.
      sys_free(own_data_sent);
      sys_free(message);
      *released = true;
    } else {
      *message = kept;
    }
    switchyard::unlink_entry(context, queue, entry);
  }
  entry_free(entry);
  switchyard::leave_reply(context);
  return status;
}

}  // namespace

extern "C" int MB_ReplyMessageEx(MB_Context* context, MB_Message* message, int32_t size, int32_t format,
                                 const void* data, int release) {
  bool released = false;
  return reply(context, message, size, format, data, release, &released);
}

extern "C" int MB_ReplyMessage(MB_Context* context, MB_Message* message, int32_t size, int32_t format,
                               const void* data) {
  return MB_ReplyMessageEx(context, message, size, format, data, 1);
}

extern "C" int MB_ReplyAndRelease(MB_Context* context, MB_Message* message, int32_t size, int32_t format,
                                  const void* data) {
  bool released = false;
  const int rc = reply(context, message, size, format, data, 1, &released);
  // Refused: the caller is done with the message, which may still sit in
  // a queue entry (bad arguments on a live context, the wrong context, a
  // context that is closing). It is freed only once out of every entry.
  if (!released && message) switchyard::discard_message(message);
  return rc;
}

extern "C" int32_t MB_GetQueueStatus(MB_Context* context) {
  if (library_init() != 0) return 0;
  AprLockGuard guard(library_lock());
  if (!switchyard::context_valid_locked(context)) return 0;
  AprLockGuard queue(context->queuelock);
  int32_t bits = 0;
  if (context->queues[0]) bits |= MB_QUEUE_PRIORITY_BIT;
  if (context->queues[1]) bits |= MB_QUEUE_NORMAL_BIT;
  return bits;
}

extern "C" int32_t MB_GetQueueWaitingSize(MB_Context* context, int queue) {
  if (queue < 0 || queue > 1 || library_init() != 0) return -1;
  AprLockGuard guard(library_lock());
  if (!switchyard::context_valid_locked(context)) return -1;
  AprLockGuard lock(context->queuelock);
  return context->queued_per[queue];
}
