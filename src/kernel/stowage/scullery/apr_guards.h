/*
 * The agent's RAII over APR: a pool that is destroyed with its owner and a
 * scoped lock on an APR thread mutex.
 */
#ifndef SCULLERY_APR_GUARDS_H
#define SCULLERY_APR_GUARDS_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <memory>

namespace scullery {

struct PoolDestroy {
  void operator()(apr_pool_t* pool) const { apr_pool_destroy(pool); }
};
// An APR pool owned by one object; destroyed (with its cleanups) with it.
using PoolPtr = std::unique_ptr<apr_pool_t, PoolDestroy>;

// A new pool under `parent` (nullptr: a root pool, safe to make and destroy
// from any thread); empty when APR cannot make one.
inline PoolPtr make_pool(apr_pool_t* parent = nullptr) {
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, parent) != APR_SUCCESS) return PoolPtr();
  return PoolPtr(pool);
}

// Holds an APR thread mutex for its scope.
class AprLock {
 public:
  explicit AprLock(apr_thread_mutex_t* mutex) : mutex_(mutex) { apr_thread_mutex_lock(mutex_); }
  ~AprLock() { apr_thread_mutex_unlock(mutex_); }
  AprLock(const AprLock&) = delete;
  AprLock& operator=(const AprLock&) = delete;

 private:
  apr_thread_mutex_t* mutex_;
};

}  // namespace scullery

#endif
