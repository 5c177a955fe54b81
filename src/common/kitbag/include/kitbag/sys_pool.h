/*
 * syspool: a thread-safe pool of fixed-size objects that keeps released
 * objects for reuse. Each object handed out is preceded by an ll_node that
 * links it into the pool's used list or free list; the nodes are tracked
 * blocks of the default instance, allocated with the creator's file and line.
 */
#ifndef KITBAG_SYS_POOL_H
#define KITBAG_SYS_POOL_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <stddef.h>

#include "kitbag/sys_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with an object given back (or still in use at destruction) and the
 * user pointer; runs under the pool lock, so it must not call the same pool. */
typedef void (*syspool_recycle_fn)(void* object, void* user);

typedef struct syspool {
  const char* file;        /* creator's source file (not copied) */
  int line;                /* creator's line */
  apr_pool_t* pool;        /* owns the lock */
  apr_thread_mutex_t* lock; /* non-recursive; guards both lists */
  size_t nodesize;         /* object size plus the link pair */
  syspool_recycle_fn recycle;
  void* recycle_user;
  ll_node* freelist;       /* recycled nodes, ready for reuse */
  ll_node* used;           /* nodes whose objects are handed out */
} syspool;

/* New pool for objects of `size` bytes, or NULL when memory, the APR pool or
 * the lock cannot be had (nothing is left behind). The caller owns the pool
 * and ends it with syspool_destroy. Any thread. */
syspool* syspool_create(size_t size, const char* file, int line);

/* Sets the recycle callback and its user pointer. Call it before the pool is
 * shared between threads. */
void syspool_callback_recycle(syspool* pool, syspool_recycle_fn callback, void* user);

/* A zeroed object of the pool's size (a recycled one when there is one), or
 * NULL when no memory is left or the pool is NULL. The object stays the
 * pool's; give it back with syspool_recycle. Any thread. */
void* syspool_get(syspool* pool);

/* Gives an object back and then calls the recycle callback on it. An address
 * this pool did not hand out (or handed out and already took back) logs a
 * FATAL line and aborts the process. A NULL pool does nothing. Any thread. */
void syspool_recycle(syspool* pool, void* object);

/* Frees the recycled objects, calls the recycle callback on each object
 * still in use and frees it, then frees the pool. No other thread may use
 * the pool any more. A NULL pool does nothing. */
void syspool_destroy(syspool* pool);

#ifdef __cplusplus
}
#endif

#endif
