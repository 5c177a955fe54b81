/*
 * The warden program: runs the command line and, before it returns, ends
 * the tracked memory with its leak report.
 */
#include "client.h"
#include "kitbag/sys_mem.h"

int main(int argc, char** argv) {
  const int status = warden_main(argc, argv);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return status;
}
