/*
 * APR start-up for the whole process and the temporary pool pointer of
 * kitbag/cxx/apr.h.
 */
#include "kitbag/cxx/apr.h"

#include <apr_general.h>

#include <mutex>

#include "kitbag/sys_mem.h"

namespace kitbag {

int ensure_apr() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] { status = apr_initialize(); });
  return status;
}

PoolPtr make_temp_pool() {
  apr_pool_t* pool = nullptr;
  if (sys_temp_pool(&pool) != 0) return PoolPtr();
  return PoolPtr(pool);
}

}  // namespace kitbag
