/*
 * galley: the kitchen display controller program. The controller starts,
 * serves until TK_CMP_TERM_NOW or the end of the bus and stops
 * (controller.cpp); the tracked-memory instance ends with the process and
 * the exit code is the controller's: 0 after a stop, else the code of the
 * start step that failed.
 */
#include "galley.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

int main() {
  const int code = galley::run();
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  sys_log_debug("[kds] KDS Controller leaving with code: %d", code);
  return code;
}
