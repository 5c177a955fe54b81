/*
 * The retrying send of the hypervisor (see sndmsg.h), on the bus's own.
 */
#include "sndmsg.h"

#include "switchyard/cxx/send.h"

MB_Message* sndmsg(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size, int32_t token,
                   int32_t format, const void* data, int64_t timeout, int* status, const char* file, int line) {
  return switchyard::send_retrying(context, retries, service, size, token, format, data, timeout, status, file, line);
}
