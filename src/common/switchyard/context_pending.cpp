/*
 * Stand-ins for the bus context functions that the sender uses, until the
 * context itself is part of the library: the library state is APR and one
 * root pool, made once; no context is ever live, so every context given is
 * refused and no connection is tracked.
 */
#include <apr_general.h>
#include <apr_pools.h>

#include <mutex>

#include "context_internal.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

apr_pool_t* root_pool = nullptr;
int init_status = SE_MB_NOTINIT;

}  // namespace

namespace switchyard {

int library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (apr_initialize() != APR_SUCCESS) return;
    if (apr_pool_create(&root_pool, nullptr) != APR_SUCCESS) {
      sys_log_error("Error creating main memory pool");
      root_pool = nullptr;
      return;
    }
    init_status = 0;
  });
  return init_status;
}

apr_pool_t* library_pool() { return root_pool; }

int context_track_outgoing(MB_Context*, apr_socket_t*) { return SE_MB_NOTINIT; }

bool context_untrack_outgoing(MB_Context*, apr_socket_t*) { return false; }

}  // namespace switchyard

extern "C" MB_Context* getctx(MB_Context*) { return nullptr; }

extern "C" int isvalidctx(MB_Context*) { return SE_MB_ERR; }
