/* Test support of the POS controller: a context as the configuration makes
 * one (main screen 1, language "en", pod "FC", an empty POS function, no
 * block time), with its nested mutex and its model's custom-property
 * table, for code that works on one context without the whole controller.
 * Freed with destroy_posctx. */
#ifndef TILLMIND_POS_CONTEXT_H
#define TILLMIND_POS_CONTEXT_H

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_mem.h"
#include "tillmind.h"

namespace tillmind_test {

// NULL when memory, the pool or the mutex cannot be had.
inline posctx* make_pos_context(controller_ctx* ctl, apr_pool_t* parent, int posid) {
  auto* ctx = static_cast<posctx*>(sys_calloc(sizeof(posctx)));
  if (!ctx) return nullptr;
  ctx->posid = posid;
  ctx->store_id = -1;
  ctx->block_time = -1;
  ctx->ctl = ctl;
  ctx->model = static_cast<posmodel*>(sys_calloc(sizeof(posmodel)));
  if (!ctx->model || apr_pool_create(&ctx->pool, parent) != APR_SUCCESS ||
      apr_thread_mutex_create(&ctx->mutex, APR_THREAD_MUTEX_NESTED, ctx->pool) != APR_SUCCESS) {
    destroy_posctx(ctx);
    return nullptr;
  }
  posmodel* m = ctx->model;
  m->custom = apr_hash_make(ctx->pool);
  m->additional_events = apr_hash_make(ctx->pool);
  m->main_screen = m->current_screen = ctx->main_screen = 1;
  ctx->language = kitbag::tracked_strdup("en");
  m->language = kitbag::tracked_strdup("en");
  m->pod_type = kitbag::tracked_strdup("FC");
  m->pos_function = kitbag::tracked_strdup("");
  return ctx;
}

}  // namespace tillmind_test

#endif
