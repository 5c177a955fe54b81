/*
 * sndmsg: the launcher's retrying bus request, without a context, on the
 * bus's own (a request that got no reply is sent again after one second,
 * as often as the caller allows; a reply of any token ends the retries).
 */
#include "gatherer.h"
#include "switchyard/cxx/send.h"

namespace gatherer {

MB_Message* sndmsg(int retries, const MB_Service* service, int32_t size, int32_t token, int32_t format,
                   const void* data, int64_t timeout, int* status, const char* file, int line) {
  return switchyard::send_retrying(nullptr, retries, service, size, token, format, data, timeout, status, file, line);
}

}  // namespace gatherer
