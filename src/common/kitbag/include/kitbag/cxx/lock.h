/*
 * C++ only: the lock guard over APR thread mutexes.
 *
 * AprLockGuard locks the mutex it is given for the rest of the scope. A
 * NULL mutex makes a guard that does nothing (for objects whose lock is
 * optional). unlock() and lock() let a scope leave and re-enter the mutex
 * (for a call that must run unlocked); the destructor unlocks only when the
 * guard holds it. A guard belongs to the thread that made it.
 */
#ifndef KITBAG_CXX_LOCK_H
#define KITBAG_CXX_LOCK_H

#include <apr_thread_mutex.h>

namespace kitbag {

class AprLockGuard {
 public:
  explicit AprLockGuard(apr_thread_mutex_t* mutex) : mutex_(mutex) { lock(); }
  ~AprLockGuard() { unlock(); }
  AprLockGuard(const AprLockGuard&) = delete;
  AprLockGuard& operator=(const AprLockGuard&) = delete;

  // Takes the mutex again after unlock(); nothing when already held.
  void lock() {
    if (mutex_ && !held_) {
      apr_thread_mutex_lock(mutex_);
      held_ = true;
    }
  }
  // Gives the mutex back before the scope ends; nothing when not held.
  void unlock() {
    if (held_) {
      held_ = false;
      apr_thread_mutex_unlock(mutex_);
    }
  }
  bool held() const { return held_; }

 private:
  apr_thread_mutex_t* mutex_;
  bool held_ = false;
};

}  // namespace kitbag

#endif
