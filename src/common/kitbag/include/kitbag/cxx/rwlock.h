/*
 * C++ only: the guard that holds an APR reader-writer lock for reading.
 *
 * AprReadLockGuard takes the lock for reading for the rest of the scope
 * (a NULL lock makes a guard that does nothing); unlock() gives it back
 * before the scope ends, and the destructor unlocks only when the guard
 * holds it. A guard belongs to the thread that made it.
 */
#ifndef KITBAG_CXX_RWLOCK_H
#define KITBAG_CXX_RWLOCK_H

#include <apr_thread_rwlock.h>

namespace kitbag {

class AprReadLockGuard {
 public:
  explicit AprReadLockGuard(apr_thread_rwlock_t* lock) : lock_(lock) {
    if (lock_) held_ = apr_thread_rwlock_rdlock(lock_) == APR_SUCCESS;
  }
  ~AprReadLockGuard() { unlock(); }
  AprReadLockGuard(const AprReadLockGuard&) = delete;
  AprReadLockGuard& operator=(const AprReadLockGuard&) = delete;

  // Gives the lock back before the scope ends; nothing when not held.
  void unlock() {
    if (held_) {
      held_ = false;
      apr_thread_rwlock_unlock(lock_);
    }
  }

 private:
  apr_thread_rwlock_t* lock_;
  bool held_ = false;
};

}  // namespace kitbag

#endif
