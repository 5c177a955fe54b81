/*
 * C++ only: APR start-up and owning pool pointers.
 *
 * ensure_apr runs apr_initialize once for the life of the process, whichever
 * thread comes first, and returns that call's status to every caller; it is
 * never paired with apr_terminate. The pool pointers destroy their pool (and
 * with it every sub-pool and cleanup) when they go out of scope. Any thread
 * may make pools; a pool itself belongs to one thread at a time, as APR says.
 */
#ifndef KITBAG_CXX_APR_H
#define KITBAG_CXX_APR_H

#include <apr_pools.h>

#include <memory>

namespace kitbag {

// The status of the process's one apr_initialize (APR_SUCCESS once it
// succeeded). Thread-safe; later calls return at once.
int ensure_apr();

struct PoolDeleter {
  void operator()(apr_pool_t* pool) const noexcept { apr_pool_destroy(pool); }
};

// Owns an APR pool; empty when none could be made.
using PoolPtr = std::unique_ptr<apr_pool_t, PoolDeleter>;

// A sub-pool of `parent`, destroyed with the pointer (or with the parent,
// whichever comes first: release() the pointer before destroying the
// parent). Empty when `parent` is NULL or APR cannot make the pool.
inline PoolPtr make_subpool(apr_pool_t* parent) {
  apr_pool_t* pool = nullptr;
  if (!parent || apr_pool_create(&pool, parent) != APR_SUCCESS) return PoolPtr();
  return PoolPtr(pool);
}

// A root pool (APR initialised first when needed); empty when APR cannot be
// initialised or the pool cannot be made, with that status in *status when
// given (APR_SUCCESS otherwise).
inline PoolPtr make_root_pool(apr_status_t* status = nullptr) {
  apr_pool_t* pool = nullptr;
  apr_status_t rv = ensure_apr();
  if (rv == APR_SUCCESS) rv = apr_pool_create(&pool, nullptr);
  if (status) *status = rv;
  return rv == APR_SUCCESS ? PoolPtr(pool) : PoolPtr();
}

// A root pool with an allocator of its own (sys_temp_pool), so that its
// memory goes back to the system when it is destroyed; empty on failure.
PoolPtr make_temp_pool();

}  // namespace kitbag

#endif
