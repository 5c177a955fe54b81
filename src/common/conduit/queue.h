/*
 * Internal: the handle and message records, the exception that the queue
 * operations raise, and the queue object that owns the shared memory, the
 * wake-up semaphore and the process-local mutex of one open queue.
 */
#ifndef CONDUIT_QUEUE_H
#define CONDUIT_QUEUE_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "conduit/conduit.h"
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

// Key files that name a queue's resources to the system (System V keys are
// made from them with ftok and the project id 'Q').
QString segment_key_file(const QString& key);
QString semaphore_key_file(const QString& key);

// The file whose lock (flock) guards a queue's segment and its opening and
// closing. The system gives the lock back when its holder dies, and the path
// holds a digest of the whole name, so two names never share a lock. A
// System V semaphore made from an ftok key did neither: ftok keeps only the
// low 16 bits of the key file's inode, so a key file made after another was
// removed often gets the key of a semaphore left behind (at 0) by a process
// that died, and the lock then waited forever.
QString queue_lock_file(const QString& name);

// The wake-up semaphore of a queue. It is created, opened and removed through
// QSystemSemaphore; the waits and wake-ups themselves operate on the same
// system semaphore without an undo record, because an undo record caps every
// process at 32,767 wake-ups in one direction (the system refuses the 32,768th
// as out of range) and takes a wake-up back when the process that gave it
// exits before the reader woke. The count is a hint: a reader that wakes and
// finds nothing waits again.
class WakeSemaphore {
 public:
  explicit WakeSemaphore(const QString& key);
  WakeSemaphore(const WakeSemaphore&) = delete;
  WakeSemaphore& operator=(const WakeSemaphore&) = delete;

  // Takes the semaphore over with a count of 0.
  void restart();
  // Adds one to the count when it is below `target` (the queued messages and
  // signals that a reader may still have to be woken for), so the count never
  // grows past what readers can use; an unbounded count reaches the system's
  // maximum (32,767) on a busy queue and then every wake-up fails. Called under
  // the segment lock. Returns 0 or the system error.
  int post(int target);
  // Waits until the count is positive and takes one, or at most
  // kWaitSeconds, or until the semaphore is found removed (it is opened
  // again then). Returns 0 (the caller looks at its queue again, whether a
  // wake-up came or not) or the system error. The bounded wait makes a lost
  // wake-up cost at most that long instead of a reader asleep forever beside
  // a queued message: one given to a semaphore just removed, or taken by a
  // reader of another queue whose key files got the same System V key
  // (ftok keeps only part of a key file's identity).
  int wait();
  static constexpr time_t kWaitSeconds = 1;
  // The code and text that describe a system error, in QSystemSemaphore's terms.
  static int error_code(int sys_errno);

 private:
  int resolve();  // the system id, or -1 with errno set
  void reopen();  // after the semaphore was removed under us

  QString key_;
  QString file_;
  std::mutex lock_;  // guards sem_ and id_ changes
  QSystemSemaphore sem_;
  std::atomic<int> id_{-1};
  // Removals met one after another without a wait in between; past
  // kMaxRemovals the wait fails with the system error.
  std::atomic<int> removals_{0};
  static constexpr int kMaxRemovals = 16;
};

// The process-local object behind a handle.
class QueueObject {
 public:
  QueueObject(const QString& name, apr_pool_t* pool, apr_thread_mutex_t* mutex);
  ~QueueObject();
  QueueObject(const QueueObject&) = delete;
  QueueObject& operator=(const QueueObject&) = delete;

  // Attaches to or creates the segment and applies the owner rule.
  void open(int owner, bool reset);

  // Takes the process mutex, then the queue's file lock.
  void lock();
  // Gives both back (raises 10 when the file lock cannot be given back; the
  // mutex is given back in any case).
  void unlock();

  Segment& segment() { return *seg_; }
  WakeSemaphore& wake() { return wake_; }

 private:
  void open_segment(int owner, bool reset);

  QSharedMemory shm_;
  WakeSemaphore wake_;
  int lock_fd_ = -1;  // the queue's lock file (see queue_lock_file)
  apr_thread_mutex_t* mutex_;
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
