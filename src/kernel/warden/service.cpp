/*
 * The node service of --service. The start-up and shut-down sequence of the
 * hypervisor is not part of this build yet: the command reports that and
 * fails with SE_NOTIMPLEMENTED, so that no caller mistakes it for a running
 * node.
 */
#include "client.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

extern "C" int warden_service(const WardenOptions* /*options*/) {
  sys_log_error("the node service is not available in this build of warden");
  return SE_NOTIMPLEMENTED;
}
