/*
 * The orderly stop. Nothing that a task may still use is freed before the
 * tasks are over: the stop flag is set, the requesters of waiting dialogs
 * are answered, and the bus shut down (blocked
 * gets, sends and event waits return, and no new request comes in), the
 * block-time thread is woken, the queued tasks are cancelled and the pools
 * destroyed while their running tasks end, the block-time thread is
 * joined; only then go the work items (a request whose task was dropped or
 * found the stop flag is released unanswered), the database access record,
 * the contexts and the bus handle.
 */
#include <memory>

#include "database.h"
#include "dialogs.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "tillmind.h"

namespace {

void end_pool(controller_ctx* ctl, apr_thread_pool_t*& pool) {
  if (!pool) return;
  apr_thread_pool_tasks_cancel(pool, ctl);
  apr_thread_pool_destroy(pool);
  pool = nullptr;
}

void free_text(char*& text) {
  if (text) sys_free(text);
  text = nullptr;
}

}  // namespace

int tillmind_stop(controller_ctx* ctl, int code) {
  if (!ctl) return code;
  const std::unique_ptr<controller_ctx> owner(ctl);
  ctl->stop.store(1);
  // Waiting dialogs are woken and answered while the bus still carries
  // their answers.
  dialogs_wake_for_stop(ctl);
  if (ctl->bus) MB_Shutdown(ctl->bus->context);
  if (ctl->blocktime_mutex && ctl->blocktime_cond) {
    kitbag::AprLockGuard guard(ctl->blocktime_mutex);
    apr_thread_cond_broadcast(ctl->blocktime_cond);
  }
  almanac_Release(ctl->config);
  ctl->config = nullptr;
  end_pool(ctl, ctl->pos_pool);
  end_pool(ctl, ctl->action_pool);
  end_pool(ctl, ctl->dialog_pool);
  if (ctl->blocktime_thread) {
    apr_status_t ended = APR_SUCCESS;
    apr_thread_join(&ended, ctl->blocktime_thread);
    ctl->blocktime_thread = nullptr;
  }
  syspool_destroy(ctl->work_items);
  ctl->work_items = nullptr;
  finishdb(&ctl->db);
  destroy_contexts(ctl);
  if (ctl->bus) MB_EasyFinalize(ctl->bus);
  ctl->bus = nullptr;
  release_controller_config(ctl);
  free_text(ctl->config_file);
  free_text(ctl->version);
  if (ctl->pool) apr_pool_destroy(ctl->pool);
  ctl->pool = nullptr;
  return code;
}
