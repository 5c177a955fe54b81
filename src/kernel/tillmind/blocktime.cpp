/*
 * Block time: its computation, the check of one POS and the thread that
 * checks them all.
 *
 * The block moment is a local wall time (the block time in hours after
 * the midnight that ends the business day, days and hours carried over as
 * the calendar does). It is converted with the zone's offset at that very
 * moment, not at the moment of the computation, so a day on which summer
 * time begins or ends does not block an hour early or late.
 *
 * The thread takes one context's mutex at a time; its wait is on the
 * controller's block-time condition, which the stop signals under the
 * block-time mutex, and the stop flag is read under that mutex before each
 * wait, so a stop is never missed. The clock is the controller's.
 */
#include "blocktime.h"

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cinttypes>

#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "model.h"

namespace {

constexpr int64_t kLongestWait = 60'000'000;  // 60 s
constexpr int kBlocked = 1;
constexpr int kOpened = 2;

int64_t zone_offset_usec(apr_time_t moment) {
  apr_time_exp_t local{};
  if (apr_time_exp_lt(&local, moment) != APR_SUCCESS) return 0;
  return static_cast<int64_t>(local.tm_gmtoff) * APR_USEC_PER_SEC;
}

// The moment whose local wall time is `wall` (a wall time read as if it
// were UTC): the offset is taken at the moment found, twice over, so a
// change of offset between now and then is honoured.
apr_time_t local_to_moment(apr_time_t wall) {
  apr_time_t moment = wall - zone_offset_usec(wall);
  for (int i = 0; i < 2; ++i) moment = wall - zone_offset_usec(moment);
  return moment;
}

bool order_in_progress(const posmodel* m) { return m->order_id != 0 && (m->order_state == 1 || m->order_state == 3); }

}  // namespace

void calculate_blocktime(posctx* ctx) {
  ctx->block_at = 0;
  const int period = ctx->model->business_period;
  if (ctx->block_time < 0 || period <= 0) return;
  apr_time_exp_t end_of_day{};
  end_of_day.tm_year = period / 10000 - 1900;
  end_of_day.tm_mon = (period / 100) % 100 - 1;
  end_of_day.tm_mday = period % 100 + 1;
  end_of_day.tm_hour = ctx->block_time;
  apr_time_t wall = 0;
  if (apr_time_exp_get(&wall, &end_of_day) != APR_SUCCESS) {
    sys_log_error("Error calling apr_time_exp_get");
    return;
  }
  ctx->block_at = local_to_moment(wall);
}

int verify_blocktime(controller_ctx* ctl, posctx* ctx, int notify) {
  kitbag::AprLockGuard guard(ctx->mutex);
  posmodel* m = ctx->model;
  const int64_t now = controller_now(ctl);
  int changed = 0;
  if (m->state == kOpened) {
    if (ctx->block_time < 0 || m->business_period <= 0 || ctx->block_at <= 0 || order_in_progress(m)) return 0;
    if (now >= ctx->block_at) {
      m->state = kBlocked;
      sys_log_info("POS [%d] is now BLOCKED BY TIME. ctx->block_at=[%" PRId64 "] now=[%" PRId64 "]", ctx->posid,
                   ctx->block_at, now);
      changed = 1;
    }
  } else if (m->state == kBlocked) {
    if (now < ctx->block_at || order_in_progress(m)) {
      m->state = kOpened;
      sys_log_info("POS [%d] has been unblocked by time", ctx->posid);
      changed = 1;
    }
  }
  if (changed && notify) notify_model_change(ctl->bus, ctx, "BLOCKTIME", xmlmodel_state);
  return changed;
}

// Returns rather than calling apr_thread_exit, so its stack unwinds as any
// function's does; the joiner reads APR_SUCCESS.
void* APR_THREAD_FUNC blocktime_thread(apr_thread_t*, void* data) {
  auto* ctl = static_cast<controller_ctx*>(data);
  while (!ctl->stop.load()) {
    for (posctx* ctx : kitbag::ll_items<posctx>(ctl->contexts)) verify_blocktime(ctl, ctx, 1);
    int64_t earliest = 0;
    for (posctx* ctx : kitbag::ll_items<posctx>(ctl->contexts)) {
      kitbag::AprLockGuard guard(ctx->mutex);
      if (ctx->block_at > 0 && (earliest == 0 || ctx->block_at < earliest)) earliest = ctx->block_at;
    }
    int64_t wait = kLongestWait;
    if (earliest > 0) {
      const int64_t ahead = earliest - controller_now(ctl);
      if (ahead >= 1 && ahead <= kLongestWait) wait = ahead;
    }
    kitbag::AprLockGuard guard(ctl->blocktime_mutex);
    if (!ctl->stop.load()) apr_thread_cond_timedwait(ctl->blocktime_cond, ctl->blocktime_mutex, wait);
  }
  return nullptr;
}
