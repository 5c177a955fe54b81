/*
 * The retrying send of the hypervisor (see sndmsg.h): one MB_SendMessage,
 * then one more a second later for each retry while no reply came.
 */
#include "sndmsg.h"

#include <apr_time.h>

#include "kitbag/sys_log.h"

MB_Message* sndmsg(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size, int32_t token,
                   int32_t format, const void* data, int64_t timeout, int* status, const char* file, int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  MB_Message* reply = MB_SendMessage(context, service, size, token, format, data, timeout, status, file, line);
  while (!reply && retries > 0) {
    sys_log_debug("MB_SendMessage failed with status: %d. From line: %d. Retries left: %d.", *status, line,
                  static_cast<int>(retries));
    --retries;
    apr_sleep(apr_time_from_sec(1));
    reply = MB_SendMessage(context, service, size, token, format, data, timeout, status, file, line);
  }
  return reply;
}
