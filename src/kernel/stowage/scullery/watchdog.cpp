/*
 * The watchdog: once larder's process is gone the agent ends at once with
 * status 5, so that no agent outlives its component and holds databases.
 * Nothing is flushed: open transactions die with the connections.
 */
#include <unistd.h>

#include "agent.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace scullery {

void stowage_wachdog(pid_t larderPid, int instance) {
  sys_log_info("[%s:%d] Watchdog thread initialized.", kTag, instance);
  if (larderPid <= 0) {
    sys_log_warn("[%s:%d] Watchdog thread finalized with error.", kTag, instance);
    return;
  }
  sys_waitpid(larderPid);
  sys_log_warn("[%s:%d] Watchdog thread finalized by parent death.", kTag, instance);
  _exit(5);
}

}  // namespace scullery
