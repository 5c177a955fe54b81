/*
 * The exported queue operations. Each one runs the queue object's work
 * through kitbag's C entry guard and turns a ConduitException into its
 * status code, keeping the message (cut to 511 characters) as the handle's
 * error text; no exception leaves the library. A get allocates the message buffer before it takes the
 * message off the queue, so a failed allocation leaves the message queued,
 * and a queued message of length 0 is taken off with its blocks and
 * descriptor given back. Message pools share one process-wide allocator that
 * keeps released blocks, and a message's bytes are tracked memory released
 * with its pool.
 */
#include <apr_allocator.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "kitbag/cxx/c_entry.h"

#include "conduit/conduit.h"
#include "kitbag/sys_mem.h"
#include "queue.h"

using conduit::ConduitException;
using conduit::QueueObject;
using conduit::SegmentLock;

namespace {

constexpr const char* kNoMemory = "Memory pool allocation failure.";

void keep_error(ConduitQueue* queue, const char* text) {
  if (!queue) return;
  std::snprintf(queue->error, sizeof(queue->error), "%s", text);
}

// The allocator of every message pool: one per process, thread-safe, keeping
// up to 1 MiB of released blocks for the next messages instead of unmapping
// and mapping them again for each one.
apr_allocator_t* message_allocator() {
  static apr_allocator_t* const allocator = [] {
    apr_pool_t* probe = nullptr;
    if (sys_temp_pool(&probe) != 0) return static_cast<apr_allocator_t*>(nullptr);  // APR is initialised from here on
    apr_pool_destroy(probe);
    apr_allocator_t* created = nullptr;
    if (apr_allocator_create(&created) != APR_SUCCESS) return static_cast<apr_allocator_t*>(nullptr);
    apr_pool_t* owner = nullptr;
    apr_thread_mutex_t* mutex = nullptr;
    if (apr_pool_create_unmanaged_ex(&owner, nullptr, created) != APR_SUCCESS ||
        apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, owner) != APR_SUCCESS) {
      apr_allocator_destroy(created);
      return static_cast<apr_allocator_t*>(nullptr);
    }
    apr_allocator_mutex_set(created, mutex);
    apr_allocator_max_free_set(created, 1 << 20);
    return created;
  }();
  return allocator;
}

apr_status_t release_buffer(void* data) {
  sys_free(data);
  return APR_SUCCESS;
}

apr_status_t destroy_object(void* data) {
  static_cast<QueueObject*>(data)->~QueueObject();
  return APR_SUCCESS;
}

// Runs `work` on an open handle and maps a raised exception to its status
// (any other than a ConduitException counts as memory running out).
template <typename Work>
int guarded(ConduitQueue* queue, Work&& work) {
  return kitbag::c_entry(
      CONDUIT_ERR_MEMORY,
      [&] {
        try {
          work();
          return CONDUIT_OK;
        } catch (const ConduitException& e) {
          keep_error(queue, e.message.c_str());
          return e.code;
        }
      },
      [&] { keep_error(queue, kNoMemory); });
}

void open_queue(ConduitQueue* queue) {
  apr_pool_t* object_pool = nullptr;
  if (apr_pool_create(&object_pool, queue->pool) != APR_SUCCESS)
    throw ConduitException(CONDUIT_ERR_MEMORY, "Failed to create a memory pool for the queue instance");
  apr_thread_mutex_t* mutex = nullptr;
  if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, object_pool) != APR_SUCCESS)
    throw ConduitException(CONDUIT_ERR_MEMORY, "Failed to create a thread mutex for the queue instance");
  void* place = apr_palloc(object_pool, sizeof(QueueObject));
  if (!place) throw ConduitException(CONDUIT_ERR_MEMORY, "Failed to create a memory pool for the queue instance");
  auto* object = new (place) QueueObject(queue->name, mutex);
  // The object goes with its pool: detached and closed when the handle's pool is destroyed.
  apr_pool_cleanup_register(object_pool, object, destroy_object, apr_pool_cleanup_null);
  queue->object = object;
  object->open(queue->owner, queue->reset != 0);
}

}  // namespace

extern "C" int conduit_initialize(const char* name, int owner, int reset, ConduitQueue** queue, char* errbuf,
                                  size_t errsize) {
  auto fail = [&](int code, const char* text, int reason = -1) noexcept {
    if (errbuf && errsize > 0) std::snprintf(errbuf, errsize, "%s (reason: %d)", text, reason);
    return code;
  };
  if (queue) *queue = nullptr;
  if (!name || !*name || !queue) return fail(CONDUIT_ERR_CREATE, "Invalid queue name or handle");

  apr_pool_t* pool = nullptr;
  if (sys_temp_pool(&pool) != 0) return fail(CONDUIT_ERR_MEMORY, "Memory pool creation failure.");
  auto* handle = static_cast<ConduitQueue*>(apr_pcalloc(pool, sizeof(ConduitQueue)));
  if (!handle) {
    apr_pool_destroy(pool);
    return fail(CONDUIT_ERR_MEMORY, kNoMemory);
  }
  handle->pool = pool;
  handle->name = apr_pstrdup(pool, name);
  handle->owner = owner;
  handle->reset = reset;
  handle->errbuf = errbuf;
  handle->errsize = errsize;
  const int opened = kitbag::c_entry(
      CONDUIT_ERR_MEMORY,
      [&] {
        try {
          open_queue(handle);
          return CONDUIT_OK;
        } catch (const ConduitException& e) {
          return fail(e.code, e.message.c_str(), e.reason);
        }
      },
      [&] { fail(CONDUIT_ERR_MEMORY, kNoMemory); });
  if (opened != CONDUIT_OK) {
    apr_pool_destroy(pool);
    return opened;
  }
  handle->status = CONDUIT_OK;
  handle->errbuf = nullptr;
  handle->errsize = 0;
  *queue = handle;
  return CONDUIT_OK;
}

extern "C" int conduit_finalize(ConduitQueue* queue) {
  if (queue) apr_pool_destroy(queue->pool);
  return CONDUIT_OK;
}

extern "C" int conduit_put(ConduitQueue* queue, const void* data, int length) {
  if (!queue) return CONDUIT_ERR_EMPTY;
  return guarded(queue, [&] {
    if (length < 0 || (length > 0 && !data)) throw ConduitException(CONDUIT_ERR_EMPTY, "User message is empty.");
    QueueObject& object = *queue->object;
    SegmentLock guard(object);
    const int rc = conduit::segment_put(
        object.segment(), std::span(static_cast<const uint8_t*>(data), static_cast<size_t>(length)));
    int woke = 0;
    if (rc == CONDUIT_OK) {
      const conduit::Segment& seg = object.segment();
      woke = object.wake().post(seg.depth + seg.pending_signals);
    }
    guard.unlock();
    switch (rc) {
      case CONDUIT_OK:
        break;
      case CONDUIT_ERR_STATE:
        throw ConduitException(rc, "Unexpected queue state.");
      case CONDUIT_ERR_TOOLONG:
        throw ConduitException(rc, "User message too long.");
      case CONDUIT_ERR_EMPTY:
        throw ConduitException(rc, "User message is empty.");
      case CONDUIT_ERR_FULL:
        throw ConduitException(rc, "Queue is full, try again later.");
      default:
        throw ConduitException(rc, "No available memory for the message, try again later.");
    }
    if (woke != 0) {
      char text[256];
      std::snprintf(text, sizeof(text), "Semaphore operation failed. System error: %d Error code: %d (%s)", woke,
                    conduit::sem_error_code(woke), std::strerror(woke));
      throw ConduitException(CONDUIT_ERR_WAKE, text);
    }
  });
}

extern "C" int conduit_get(ConduitQueue* queue, int /*timeout*/, ConduitMessage** message) {
  if (message) *message = nullptr;
  if (!queue || !message) return CONDUIT_ERR_MEMORY;
  apr_pool_t* pool = nullptr;
  ConduitMessage* received = nullptr;
  const int rc = guarded(queue, [&] {
    apr_allocator_t* allocator = message_allocator();
    if (!allocator || apr_pool_create_unmanaged_ex(&pool, nullptr, allocator) != APR_SUCCESS) {
      pool = nullptr;
      throw ConduitException(CONDUIT_ERR_MEMORY, "Memory pool creation failure.");
    }
    received = static_cast<ConduitMessage*>(apr_pcalloc(pool, sizeof(ConduitMessage)));
    if (!received) throw ConduitException(CONDUIT_ERR_MEMORY, "Memory pool allocation failure.");
    received->pool = pool;
    QueueObject& object = *queue->object;
    for (;;) {
      SegmentLock guard(object);
      conduit::Segment& seg = object.segment();
      if ((seg.head == -1) != (seg.tail == -1) || (seg.depth > 0) != (seg.head != -1))
        throw ConduitException(CONDUIT_ERR_STATE, "Failed to retrieve a message from the queue.");
      if (seg.pending_signals > 0) {
        seg.pending_signals -= 1;
        guard.unlock();
        throw ConduitException(CONDUIT_SIGNALED, "Queue was signaled.");
      }
      int32_t length = 0;
      const int peeked = conduit::segment_peek(seg, length);
      if (peeked == CONDUIT_OK) {
        // The buffer first: when it cannot be had, the message stays queued.
        void* buffer = nullptr;
        if (length > 0) {
          // The buffer is tracked memory released with the message's pool: a
          // pool block of the message's size would be mapped and unmapped
          // for every message.
          buffer = sys_malloc(static_cast<size_t>(length));
          if (!buffer) throw ConduitException(CONDUIT_ERR_MEMORY, "Memory pool allocation failure.");
          apr_pool_cleanup_register(pool, buffer, release_buffer, apr_pool_cleanup_null);
        }
        const int taken =
            conduit::segment_take(seg, std::span(static_cast<uint8_t*>(buffer), static_cast<size_t>(length)));
        guard.unlock();
        if (taken == CONDUIT_ERR_EMPTY)
          throw ConduitException(CONDUIT_ERR_EMPTY, "Failed to retrieve a message from the queue.");
        if (taken != CONDUIT_OK)
          throw ConduitException(CONDUIT_ERR_STATE, "Failed to retrieve a message from the queue.");
        received->data = buffer;
        received->length = length;
        return;
      }
      if (peeked != CONDUIT_ERR_EMPTY)
        throw ConduitException(CONDUIT_ERR_STATE, "Failed to retrieve a message from the queue.");
      guard.unlock();
      // Empty: wait with neither lock held; a wake-up may find nothing (the
      // count is only a hint), and then we wait again. The wait returns at
      // least once a second, so a wake-up that never came costs no more.
      const int err = object.wake().wait();
      if (err != 0) {
        char text[256];
        std::snprintf(text, sizeof(text), "Semaphore operation failed. Retry: %d System error: %d Error code: %d (%s)",
                      0, err, conduit::sem_error_code(err), std::strerror(err));
        throw ConduitException(CONDUIT_ERR_WAIT, text);
      }
    }
  });
  if (rc != CONDUIT_OK) {
    if (pool) apr_pool_destroy(pool);
    return rc;
  }
  *message = received;
  return CONDUIT_OK;
}

extern "C" void conduit_message(ConduitMessage* message, void** data, int* length) {
  if (data) *data = message ? message->data : nullptr;
  if (length) *length = message ? message->length : 0;
}

extern "C" void conduit_release(ConduitMessage* message) {
  if (message) apr_pool_destroy(message->pool);
}

extern "C" int conduit_signal(ConduitQueue* queue) {
  if (!queue) return CONDUIT_ERR_LOCK;
  return guarded(queue, [&] {
    QueueObject& object = *queue->object;
    SegmentLock guard(object);
    conduit::Segment& seg = object.segment();
    seg.pending_signals += 1;
    (void)object.wake().post(seg.depth + seg.pending_signals);
    guard.unlock();
  });
}

extern "C" int conduit_reset(ConduitQueue* queue) {
  if (!queue) return CONDUIT_ERR_LOCK;
  return guarded(queue, [&] {
    QueueObject& object = *queue->object;
    SegmentLock guard(object);
    conduit::segment_reset(object.segment(), 0);
    guard.unlock();
  });
}

extern "C" int conduit_depth(ConduitQueue* queue) {
  if (!queue) return 0;
  int depth = 0;
  guarded(queue, [&] {
    QueueObject& object = *queue->object;
    SegmentLock guard(object);
    depth = object.segment().depth;
    guard.unlock();
  });
  return depth;
}

extern "C" const char* conduit_getkey(ConduitQueue* queue) { return queue ? queue->name : nullptr; }

extern "C" int conduit_set_consumer_state(ConduitQueue* queue, int state) {
  if (!queue) return CONDUIT_ERR_LOCK;
  if (state < 0) return CONDUIT_OK;
  return guarded(queue, [&] {
    QueueObject& object = *queue->object;
    SegmentLock guard(object);
    object.segment().consumer = state > 0 ? 1 : 0;
    guard.unlock();
  });
}

extern "C" int conduit_get_consumer_state(ConduitQueue* queue) {
  if (!queue) return 0;
  int state = 0;
  const int rc = guarded(queue, [&] {
    QueueObject& object = *queue->object;
    SegmentLock guard(object);
    state = object.segment().consumer;
    guard.unlock();
  });
  return rc == CONDUIT_OK ? state : 0;
}

extern "C" const char* conduit_error_message(ConduitQueue* queue) {
  if (!queue || queue->error[0] == '\0') return nullptr;
  return queue->error;
}
