/*
 * The scullery program: APR for the process, the agent's life, then the
 * tracked memory's end with its leak report.
 */
#include <apr_general.h>

#include "agent.h"
#include "kitbag/sys_mem.h"

int main() {
  if (apr_initialize() != APR_SUCCESS) return 0;
  const int status = scullery::scullery_main();
  apr_terminate();
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return status;
}
