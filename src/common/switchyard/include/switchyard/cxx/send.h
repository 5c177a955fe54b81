/*
 * C++ only: the retrying request of the hypervisor and the launcher.
 *
 * One MB_SendMessage; while no reply came and retries remain, a DEBUG line
 * "MB_SendMessage failed with status: <status>. From line: <line>. Retries
 * left: <retries>.", a pause (one second unless the caller says otherwise)
 * and the same request again. A reply of any token ends the retries. Any
 * thread.
 */
#ifndef SWITCHYARD_CXX_SEND_H
#define SWITCHYARD_CXX_SEND_H

#include <apr_time.h>
#include <stdint.h>

#include "switchyard/context.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

namespace switchyard {

// Sends like MB_SendMessage (`context` may be NULL) at most 1 + `retries`
// times. Returns the reply (the caller's, freed with MB_ReleaseMessage) or
// NULL with *status (when given) the last send's status; *status holds
// each attempt's status as it ends. `file` and `line` name the caller for
// the tracked reply and the DEBUG line.
MB_Message* send_retrying(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size,
                          int32_t token, int32_t format, const void* data, int64_t timeout, int* status,
                          const char* file, int line, apr_interval_time_t pause = apr_time_from_sec(1));

}  // namespace switchyard

#endif
