/*
 * Internal: what the files of the bus context share. The library state (the
 * live list and its lock), the queue entry and accepted-connection records,
 * the context's private part (receive tasks in flight, the watch thread)
 * and the steps that context.cpp, receive.cpp, queue.cpp and watch.cpp call
 * of each other.
 *
 * Lock order: the library lock, a context's queue lock, its getter lock.
 * The private part's own locks (connections, watch) are leaves: nothing
 * else is taken while one of them is held.
 */
#ifndef SWITCHYARD_CONTEXT_PRIVATE_H
#define SWITCHYARD_CONTEXT_PRIVATE_H

#include <apr_network_io.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kitbag/cxx/lock.h"
#include "kitbag/sys_list.h"
#include "switchyard/context.h"
#include "switchyard/tokens.h"

namespace switchyard {

// One received message waiting in a context's queue, from receipt until
// the reply. Allocated with the tracked allocator (entry_new).
struct QueueEntry {
  ll_node links;
  uint16_t taken;  // kEntryTaken, kEntryReplying
  int fd;          // the connection the reply goes to; -1 for one-way and synthetic messages
  MB_Message* message;
};

inline constexpr uint16_t kEntryTaken = 0x1;
inline constexpr uint16_t kEntryReplying = 0x2;

// The receive side of a context: its epoll instances, the connections that
// have not sent a whole frame yet (receive.cpp).
struct ReceiveState;

}  // namespace switchyard

struct MB_ContextPrivate {
  // The receive side (receive.cpp); NULL until MB_Initialize made it.
  switchyard::ReceiveState* receive = nullptr;
  // Set by the accept thread once it has called listen (under connlock);
  // `receiving` once the listener takes part in the receive.
  std::mutex connlock;
  std::condition_variable conndone;
  bool listen_done = false;
  bool receiving = false;

  // Getters that wait for connections themselves (see receive.cpp), each
  // on a poll set of its own. Under the queue lock.
  int32_t pollers = 0;
  // Getters waiting on the getter condition (under the getter lock).
  int32_t cond_waiters = 0;

  // Getters waiting with a token range (under the getter lock): while
  // there is one, a new message wakes every getter, since the one getter a
  // signal would wake may not want it.
  int32_t ranged_waiters = 0;

  // The last entry of each queue, so that appending costs no walk (under
  // the queue lock).
  ll_node* tails[2] = {nullptr, nullptr};
  // The untaken entries of each queue (changed under the queue lock; read
  // without it by a replier deciding whether to wait briefly).
  std::atomic<int32_t> untaken[2] = {0, 0};

  // The hypervisor watch: stopped and joined by the shutdown.
  apr_thread_t* watch_thread = nullptr;
  std::mutex watchlock;
  std::condition_variable watchwake;
  bool watch_stop = false;

  // Set under the library lock by the one MB_Finalize that frees the
  // context, and by the first MB_Shutdown.
  bool finalizing = false;
  bool shut_down = false;
};

namespace switchyard {

// The library's lock over the live list and every context's count of
// replies and peeks in progress (valid after library_init succeeded).
apr_thread_mutex_t* library_lock();

// The library's files hold APR mutexes through kitbag's one guard.
using kitbag::AprLockGuard;

// True when the context is in the live list; the caller holds the library lock.
bool context_listed_locked(const MB_Context* context);
// The head of the live list; the caller holds the library lock.
ll_node* contexts_locked();
// True when the context is listed, up and not closing; library lock held.
bool context_valid_locked(const MB_Context* context);

// The flags are written under the library lock and read from threads that
// hold other locks, hence atomically.
inline uint16_t context_flags(const MB_Context* context) {
  return std::atomic_ref<const uint16_t>(context->flags).load(std::memory_order_acquire);
}
inline bool context_closing(const MB_Context* context) { return (context_flags(context) & MB_CTX_CLOSING) != 0; }
void context_set_flag(MB_Context* context, uint16_t flag);

// The queue a token belongs in: 0 for priority tokens, 1 for the others.
inline int queue_of(int32_t token) { return MB_IS_PRIORITY_TOKEN(token) ? 0 : 1; }

// Appends the entry at the tail of its queue under the queue lock, raises
// the counts and wakes one getter (a failed wake-up is logged with
// `wake_failure`); a getter that waits for connections is woken instead
// when no getter waiting on the queue would take the message. A context
// that is closing queues nothing: false, and the entry stays the caller's.
// `claimer` (a mark) says that the appender is a getter that waits for
// connections; with `claim` too, the first message it may take (the scan
// of MB_GetMessage without a range) is marked taken and returned in *claim.
bool queue_append(MB_Context* context, QueueEntry* entry, const char* wake_failure, const void* claimer = nullptr,
                  MB_Message** claim = nullptr);
// A new entry for the message, without a connection; NULL when memory runs out.
QueueEntry* entry_new(MB_Message* message);

// Shutdown steps, each safe on a partly built context.
void queue_release_getters(MB_Context* context);  // wakes getters until none waits
void queue_drop_untaken(MB_Context* context);     // closes every entry's connection, frees the untaken
void queue_free_taken(MB_Context* context);       // at finalisation: the entries left (taken ones)
void receivers_stop(MB_Context* context);         // closes every connection that has not sent a whole frame

// The time-out of a reply of `size` bytes: max(15 s, one second per whole
// MiB).
apr_interval_time_t reply_timeout(int32_t size);

// Frees an entry, closing its connection when it still has one (the
// message is not touched).
void entry_free(QueueEntry* entry);

// The receive side (receive.cpp). receive_open makes its state (0, or the
// APR status); the accept thread then listens and takes part.
apr_status_t receive_open(MB_Context* context);
// How many getters may wait for connections at once.
int receive_pollers_max(MB_Context* context);
// Waits, as a getter that waits for connections (counted in `pollers`),
// for the next events of the context's connections and handles them until
// it claims a frame or is woken; the message claimed for this getter
// (taken), or NULL. *polled is false when it could not wait at all (no
// poll set could be had): the getter then waits on the queue. No lock held.
MB_Message* receive_poll(MB_Context* context, const void* getter, bool* polled);
// Wakes one getter that waits for connections (a message for it was
// queued by another thread).
void receive_wake_getter(MB_Context* context);
// Wakes every getter that waits for connections, now and later (the
// context closes).
void receive_release_getters(MB_Context* context);
// Closes a replied connection the replier's way: once the requester has
// closed, or at the end of `timeout` microseconds. A close that comes at
// once (within a millisecond) is waited for here when no message waits in
// the queue; otherwise the wait is an event of the receive (no thread
// waits), or, when the context is closing or memory runs out, a wait right
// here as before.
void receive_linger(MB_Context* context, int fd, int64_t timeout);
// Stops and joins the accept thread (the context is closing).
void receive_stop_thread(MB_Context* context);
// Frees the receive state (at finalisation).
void receive_close(MB_Context* context);
// Frees a message whose reply was refused, once it is out of every queue
// entry: the entry of any listed context that still holds it is ended
// with its connection (closed without a reply, so the requester sees it
// end). A message that another thread is replying to is left to that
// reply. Takes the library lock, then each context's queue lock.
void discard_message(MB_Message* message);

// The accept thread (receive.cpp) and the hypervisor watch (watch.cpp).
void* APR_THREAD_FUNC serverthread(apr_thread_t* thread, void* data);
void* APR_THREAD_FUNC wardenmonitor(apr_thread_t* thread, void* data);
// Starts the watch thread: 0, or the APR status of the thread creation.
apr_status_t watch_start(MB_Context* context);
// Stops and joins the watch thread, when one runs.
void watch_stop(MB_Context* context);

}  // namespace switchyard

#endif
