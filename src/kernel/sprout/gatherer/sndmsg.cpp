/*
 * sndmsg: the launcher's retrying bus request. A request that got no reply
 * (the server did not answer within the time-out, or could not be reached)
 * is sent again after one second, as often as the caller allows; a reply
 * of any token ends the retries.
 */
#include <apr_time.h>

#include "gatherer.h"
#include "kitbag/sys_log.h"

namespace gatherer {

namespace {

constexpr apr_interval_time_t kRetryPause = apr_time_from_sec(1);

}  // namespace

MB_Message* sndmsg(int retries, const MB_Service* service, int32_t size, int32_t token, int32_t format,
                   const void* data, int64_t timeout, int* status, const char* file, int line) {
  for (;;) {
    int sent = 0;
    MB_Message* reply = MB_SendMessage(nullptr, service, size, token, format, data, timeout, &sent, file, line);
    if (status) *status = sent;
    if (reply || retries <= 0) return reply;
    sys_log_debug("MB_SendMessage failed with status: %d. From line: %d. Retries left: %d.", sent, line, retries);
    apr_sleep(kRetryPause);
    --retries;
  }
}

}  // namespace gatherer
