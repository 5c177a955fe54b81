/*
 * The retrying send of the hypervisor (see sndmsg.h): one MB_SendMessage,
 * then one more a second later for each retry while no reply came. A
 * connection refused at once (a component that is not listening yet) is
 * tried again after a short pause instead, out of the same budget of
 * pauses: the retries never take longer than before, and a component that
 * starts listening is reached as soon as it does.
 */
#include "sndmsg.h"

#include <apr_time.h>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

constexpr apr_interval_time_t kPause = apr_time_from_sec(1);
constexpr apr_interval_time_t kRefusedPause = apr_time_from_msec(20);
// A failed connect that took less than this was refused, not timed out.
constexpr apr_interval_time_t kQuickFailure = apr_time_from_msec(50);

}  // namespace

MB_Message* sndmsg(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size, int32_t token,
                   int32_t format, const void* data, int64_t timeout, int* status, const char* file, int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  apr_time_t begun = apr_time_now();
  MB_Message* reply = MB_SendMessage(context, service, size, token, format, data, timeout, status, file, line);
  apr_interval_time_t budget = retries > 0 ? retries * kPause : 0;
  while (!reply && budget > 0) {
    const apr_interval_time_t took = apr_time_now() - begun;
    const bool refused = *status == SE_MB_CONNECT && took < kQuickFailure;
    const apr_interval_time_t pause = refused ? kRefusedPause : kPause;
    sys_log_debug("MB_SendMessage failed with status: %d. From line: %d. Retries left: %d.", *status, line,
                  static_cast<int>((budget + kPause - 1) / kPause));
    budget -= refused ? pause + took : pause;
    apr_sleep(pause);
    begun = apr_time_now();
    reply = MB_SendMessage(context, service, size, token, format, data, timeout, status, file, line);
  }
  return reply;
}
