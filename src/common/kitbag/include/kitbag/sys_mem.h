/*
 * Tracked memory: every block carries a header naming the caller's source
 * file and line and a guard word behind the data, and the blocks of an
 * instance form a list, so that a double release, a write past the end and
 * every block left at process end can be reported ("memleak.log" when
 * WARDENLOGMEMLEAK is non-zero). Any thread may allocate, resize and
 * release; sys_memfinish and sys_memdestroy run when no other thread uses
 * the instance. An instance argument of NULL means the process default.
 */
#ifndef KITBAG_SYS_MEM_H
#define KITBAG_SYS_MEM_H

#include <apr_pools.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_MEM_MAGIC 0x13021213u
#define SYS_MEM_LIVE INT64_C(0xA55A)
#define SYS_MEM_RELEASED (~SYS_MEM_LIVE)
#define SYS_MEM_GUARD INT64_C(-6082)

/* Header immediately before the caller's data. The blocks of an instance
 * are kept apart in stripes (so that threads allocating at the same time do
 * not wait for each other); `older` and `newer` link them into the one
 * newest-first list whenever that list is read: by sys_memfinish's report,
 * and by sys_memlink. */
typedef struct sys_memhdr {
  int64_t state;     /* SYS_MEM_LIVE, SYS_MEM_RELEASED, or 0 after a guard failure */
  uint64_t size;     /* bytes the caller asked for */
  const char* file;  /* caller's source file (not copied) */
  uint16_t line;     /* caller's line modulo 65536 */
  struct sys_memhdr* older;
  struct sys_memhdr* newer;
} sys_memhdr;

/* Called with the header of a damaged or repeated block and the report text;
 * after a leak report it is called once with a NULL header. */
typedef void (*sys_memerror_fn)(sys_memhdr* header, const char* message, void* user);

typedef struct sys_meminst {
  uint32_t magic;           /* SYS_MEM_MAGIC while valid, 0 once torn down */
  sys_memhdr* newest;       /* head of the block list, as sys_memlink or the report last linked it */
  apr_pool_t* pool;         /* owns the lock */
  pthread_mutex_t* lock;    /* non-recursive; guards the error callback */
  int64_t inuse;            /* sum of the sizes of the live blocks, as last read */
  sys_memerror_fn errcb;
  void* errusr;
  void* live; /* internal: the stripes, each with its lock, its block addresses (live, or
                 marked released until the address is used again), its damaged blocks'
                 addresses and its share of the bytes in use */
} sys_meminst;

/* The process-wide default instance, created by the first sys_memcalloc
 * that is given no instance. */
extern sys_meminst* glomeminst;

/* New instance, or NULL (reported on standard error). */
sys_meminst* sys_membegin(const char* file, int line);
/* Zeroed block of `size` bytes, or NULL. The caller owns it and gives it back
 * with sys_memrelease. */
void* sys_memcalloc(size_t size, sys_meminst* inst, const char* file, int line);
/* Resized block (contents kept up to the smaller size), or NULL; on NULL
 * after a failed resize the old block is neither listed nor counted. */
void* sys_memrealloc(void* address, size_t size, sys_meminst* inst, const char* file, int line);
/* Releases a block; NULL is ignored. Double releases and damaged guards are
 * reported, never crash. */
void sys_memrelease(void* address, sys_meminst* inst, const char* file, int line);
/* Bytes in use, or 0 for a missing or invalid instance. */
int32_t sys_memusage(sys_meminst* inst, const char* file, int line);
/* Links every listed block of the instance (NULL: the default) into the one
 * newest-first list at inst->newest, through the headers' `older` and
 * `newer`, as the leak report reads it, and returns its head (NULL when
 * there is none). The links hold until the next allocation, resize or
 * release. For diagnostics and tests; not while other threads allocate. */
sys_memhdr* sys_memlink(sys_meminst* inst);
/* Sets the error callback and its user pointer. */
void sys_memerror(sys_meminst* inst, sys_memerror_fn callback, void* user, const char* file, int line);
/* Frees every block and the instance, and sets *inst to NULL. */
void sys_memdestroy(sys_meminst** inst);
/* Ends the instance at process end: writes the leak report when blocks
 * remain and the report is switched on, and returns the bytes still in use
 * in that case, otherwise 0. Remaining blocks are not freed. */
int64_t sys_memfinish(sys_meminst* inst, const char* file, int line);
/* An APR pool with an allocator of its own, freed with the pool. Returns 0 or
 * SE_APR_MEMPOOL. */
int sys_temp_pool(apr_pool_t** pool);
/* Appends `count` bytes to a growable, always NUL-terminated tracked buffer.
 * Returns 0; a NULL argument or a failed allocation ends the process (3). */
int _sys_copybuffer(int32_t* capacity, int32_t* length, char** buffer, const void* data, int32_t count,
                    sys_meminst* inst, const char* file, int line);

#ifdef KITBAG_ALLOC_FAILURES
/* Test builds only (CMake option QUENZO_ALLOC_FAILURES): provoked failures
 * of the tracked allocations (sys_memcalloc and sys_memrealloc) of every
 * instance, for tests of the allocation-failure paths. Only the allocations
 * of the thread that last called one of the functions below count and
 * fail, so that the threads of a test's fake services go on unharmed.
 * A provoked failure is reported and answered like a failed calloc or
 * realloc; a failed resize also frees the old block (which the caller may
 * no longer use), so that a test leaks nothing.
 *   sys_memfail_nth(n)    the n-th allocation from now (1: the next) fails,
 *                         once; n <= 0 disarms.
 *   sys_memfail_after(n)  the next n allocations succeed, every later one
 *                         fails until sys_memfail_off.
 *   sys_memfail_off()     no more provoked failures.
 *   sys_memfail_count()   allocations the thread attempted since the last
 *                         arming or sys_memfail_off (provoked failures
 *                         included).
 * Any thread (the last caller's allocations count). */
void sys_memfail_nth(int64_t n);
void sys_memfail_after(int64_t n);
void sys_memfail_off(void);
int64_t sys_memfail_count(void);
#endif

#ifdef __cplusplus
}
#endif

#define sys_calloc(size) sys_memcalloc((size), NULL, __FILE__, __LINE__)
#define sys_malloc(size) sys_memcalloc((size), NULL, __FILE__, __LINE__)
#define sys_realloc(address, size) sys_memrealloc((address), (size), NULL, __FILE__, __LINE__)
#define sys_free(address) sys_memrelease((address), NULL, __FILE__, __LINE__)
#define sys_copybuffer(capacity, length, buffer, data, count) \
  _sys_copybuffer((capacity), (length), (buffer), (data), (count), NULL, __FILE__, __LINE__)

#endif
