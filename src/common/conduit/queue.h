/*
 * Internal: the handle and message records, the exception that the queue
 * operations raise, and the queue object that owns the segment, the
 * wake-up semaphore and the locks of one open queue (keys.h says how the
 * name finds them).
 */
#ifndef CONDUIT_QUEUE_H
#define CONDUIT_QUEUE_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <ctime>
#include <string>

#include "conduit/conduit.h"
#include "keys.h"
#include "segment.h"

namespace conduit {

// Raised inside the library; every exported operation turns it into its
// code and keeps its message as the handle's error text.
class ConduitException {
 public:
  ConduitException(int code_value, std::string text, int reason_value = -1)
      : code(code_value), message(std::move(text)), reason(reason_value) {}
  virtual ~ConduitException() = default;

  int code;
  std::string message;
  int reason;  // the shared-memory error of a failed create, -1 otherwise
};

// The wake-up semaphore of a queue: the first semaphore of the queue's set.
// Waits and wake-ups carry no undo record, because an undo record caps every
// process at 32,767 wake-ups in one direction (the system refuses the 32,768th
// as out of range) and takes a wake-up back when the process that gave it
// exits before the reader woke. The count is a hint: a reader that wakes and
// finds nothing waits again.
class WakeSemaphore {
 public:
  explicit WakeSemaphore(const Digest& tag) : tag_(tag) {}
  WakeSemaphore(const WakeSemaphore&) = delete;
  WakeSemaphore& operator=(const WakeSemaphore&) = delete;

  void use(int set_id) { id_ = set_id; }
  int id() const { return id_.load(); }

  // Sets the count to 0. Called under the segment lock.
  void restart();
  // Adds one to the count when it is below `target` (the queued messages and
  // signals that a reader may still have to be woken for), so the count never
  // grows past what readers can use; an unbounded count reaches the system's
  // maximum (32,767) on a busy queue and then every wake-up fails. Called under
  // the segment lock. Returns 0 or the system error.
  int post(int target);
  // Waits until the count is positive and takes one, or at most
  // kWaitSeconds. Returns 0 (the caller looks at its queue again, whether a
  // wake-up came or not) or the system error. The bounded wait makes a lost
  // wake-up (one given to a set removed and made again under the reader)
  // cost at most that long instead of a reader asleep beside a queued
  // message.
  int wait();
  static constexpr time_t kWaitSeconds = 1;

 private:
  // After the set was removed under us: the name's set again, if there is one.
  bool refind();

  Digest tag_;
  std::atomic<int> id_{-1};
  // Removals met one after another without a wait in between; past
  // kMaxRemovals the wait fails with the system error.
  std::atomic<int> removals_{0};
  static constexpr int kMaxRemovals = 16;
};

// The process-local object behind a handle.
class QueueObject {
 public:
  QueueObject(std::string_view name, apr_thread_mutex_t* mutex);
  // Detaches; the last process to detach removes the segment, the set and
  // the lock file.
  ~QueueObject();
  QueueObject(const QueueObject&) = delete;
  QueueObject& operator=(const QueueObject&) = delete;

  // Takes the lock file (made when missing), then attaches to or creates
  // the segment and applies the owner rule.
  void open(int owner, bool reset);

  // Takes the process mutex, then the queue's file lock.
  void lock();
  // Gives both back (raises 10 when the file lock cannot be given back; the
  // mutex is given back in any case).
  void unlock();

  Segment& segment() { return *seg_; }
  WakeSemaphore& wake() { return wake_; }

 private:
  void lock_file_for_open();
  void open_segment(int owner, bool reset);
  void attach(int shm_id);
  void close_segment();

  std::string lock_path_;
  Digest tag_;  // of the set: queue name + "_sem"
  WakeSemaphore wake_;
  int lock_fd_ = -1;
  apr_thread_mutex_t* mutex_;
  int shm_id_ = -1;
  Segment* seg_ = nullptr;
};

// Holds the segment lock for a scope; unlock() gives it back with its
// failure reported, the destructor gives it back quietly on other paths.
class SegmentLock {
 public:
  explicit SegmentLock(QueueObject& object) : object_(object) {
    object_.lock();
    held_ = true;
  }
  ~SegmentLock() {
    if (held_) {
      held_ = false;
      try {
        object_.unlock();
      } catch (const ConduitException&) {
      }
    }
  }
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;
  void unlock() {
    held_ = false;
    object_.unlock();
  }

 private:
  QueueObject& object_;
  bool held_ = false;
};

}  // namespace conduit

// The handle, fields in order.
struct ConduitQueue {
  apr_pool_t* pool;
  char* name;
  conduit::QueueObject* object;
  int owner;
  int reset;
  int status;
  char* errbuf;
  size_t errsize;
  char error[512];
};

// A received message.
struct ConduitMessage {
  apr_pool_t* pool;
  void* data;
  int length;
};

#endif
