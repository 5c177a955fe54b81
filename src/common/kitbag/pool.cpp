/*
 * The object pool: objects sit behind an ll_node in one tracked block; the
 * node lives in the used list while its object is out and in the free list
 * once it is given back. Get, recycle and destroy run under the pool lock.
 * A recycle of an address the pool does not have out is a caller fault that
 * would corrupt the lists, so it ends the process at once (FATAL line, abort).
 */
#include "kitbag/sys_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace {

// The object area starts after the link pair, padded to the heap's alignment.
constexpr size_t kObjectOffset = (sizeof(ll_node) + alignof(max_align_t) - 1) / alignof(max_align_t) *
                                 alignof(max_align_t);

void* object_of(ll_node* node) { return reinterpret_cast<char*>(node) + kObjectOffset; }

}  // namespace

extern "C" syspool* syspool_create(size_t size, const char* file, int line) {
  if (size > SIZE_MAX - kObjectOffset) return nullptr;
  auto* pool = static_cast<syspool*>(sys_memcalloc(sizeof(syspool), nullptr, file, line));
  if (!pool) return nullptr;
  pool->file = file;
  pool->line = line;
  pool->nodesize = size + kObjectOffset;
  if (sys_temp_pool(&pool->pool) != 0) {
    sys_memrelease(pool, nullptr, file, line);
    return nullptr;
  }
  if (apr_thread_mutex_create(&pool->lock, APR_THREAD_MUTEX_DEFAULT, pool->pool) != APR_SUCCESS) {
    apr_pool_destroy(pool->pool);
    sys_memrelease(pool, nullptr, file, line);
    return nullptr;
  }
  return pool;
}

extern "C" void syspool_callback_recycle(syspool* pool, syspool_recycle_fn callback, void* user) {
  if (!pool) return;
  kitbag::AprLockGuard guard(pool->lock);
  pool->recycle = callback;
  pool->recycle_user = user;
}

extern "C" void* syspool_get(syspool* pool) {
  if (!pool) return nullptr;
  kitbag::AprLockGuard guard(pool->lock);
  ll_node* node = pool->freelist;
  if (node) {
    _ll_cut(&pool->freelist, node);
    std::memset(node, 0, pool->nodesize);
  } else {
    node = static_cast<ll_node*>(sys_memcalloc(pool->nodesize, nullptr, pool->file, pool->line));
    if (!node) return nullptr;
  }
  // Right behind the first element, or as the first element.
  _ll_insert(&pool->used, pool->used, node);
  return object_of(node);
}

extern "C" void syspool_recycle(syspool* pool, void* object) {
  if (!pool) return;
  {
    kitbag::AprLockGuard guard(pool->lock);
    for (ll_node* node = pool->used; node; node = node->next) {
      if (object_of(node) != object) continue;
      _ll_cut(&pool->used, node);
      _ll_insert(&pool->freelist, pool->freelist, node);
      if (pool->recycle) pool->recycle(object, pool->recycle_user);
      return;
    }
  }
  sys_log_as(SYS_LOG_FATAL, "syspool_recycle",
              "Attempted to recycle an invalid object: 0x%X - creator: %s:%d",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(object) & 0xFFFFFFFFu), pool->file ? pool->file : "",
              pool->line);
  std::abort();
}

extern "C" void syspool_destroy(syspool* pool) {
  if (!pool) return;
  {
    kitbag::AprLockGuard guard(pool->lock);
    _ll_kill(&pool->freelist);
    while (ll_node* node = pool->used) {
      _ll_cut(&pool->used, node);
      if (pool->recycle) pool->recycle(object_of(node), pool->recycle_user);
      sys_memrelease(node, nullptr, pool->file, pool->line);
    }
  }
  apr_pool_destroy(pool->pool);
  sys_memrelease(pool, nullptr, pool->file, pool->line);
}
