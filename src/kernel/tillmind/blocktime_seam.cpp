/*
 * The block-time thread while block time is not built: it waits for the
 * stop.
 */
#include "blocktime.h"
#include "kitbag/cxx/lock.h"
#include "tillmind.h"

void* APR_THREAD_FUNC blocktime_thread(apr_thread_t* thread, void* data) {
  auto* ctl = static_cast<controller_ctx*>(data);
  {
    kitbag::AprLockGuard guard(ctl->blocktime_mutex);
    while (!ctl->stop.load()) apr_thread_cond_wait(ctl->blocktime_cond, ctl->blocktime_mutex);
  }
  apr_thread_exit(thread, APR_SUCCESS);
  return nullptr;
}
