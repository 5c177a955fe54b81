/*
 * The retrying request: the send, then a DEBUG line, a pause and the send
 * again for each retry while no reply came.
 */
#include "switchyard/cxx/send.h"

#include "kitbag/sys_log.h"

namespace switchyard {

MB_Message* send_retrying(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size,
                          int32_t token, int32_t format, const void* data, int64_t timeout, int* status,
                          const char* file, int line, apr_interval_time_t pause) {
  for (;;) {
    int sent = 0;
    MB_Message* reply = MB_SendMessage(context, service, size, token, format, data, timeout, &sent, file, line);
    if (status) *status = sent;
    if (reply || retries <= 0) return reply;
    sys_log_debug("MB_SendMessage failed with status: %d. From line: %d. Retries left: %d.", sent, line,
                  static_cast<int>(retries));
    apr_sleep(pause);
    --retries;
  }
}

}  // namespace switchyard
