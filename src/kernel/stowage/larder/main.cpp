/*
 * The larder program: the persistence component's life, then the tracked
 * memory's end with its leak report. The exit status is 0 on every path;
 * the hypervisor's restart policy decides what follows.
 */
#include "kitbag/sys_mem.h"
#include "larder.h"

int main(int argc, char** argv) {
  const int status = larder::larder_main(argc, argv);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return status;
}
