/*
 * The program `tillmind`, the POS controller: start, message loop, stop.
 * The exit code is 0 after TK_CMP_TERM_NOW or the end of the bus, else the
 * code of the first start-up failure.
 */
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "tillmind.h"

int main() {
  sys_setcompname(TILLMIND_CLIENT_NAME);
  controller_ctx* ctl = nullptr;
  int code = tillmind_start(&ctl);
  if (code == 0) code = tillmind_messageloop(ctl);
  code = tillmind_stop(ctl, code);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  sys_log_debug("POS Controller leaving with code: %d", code);
  return code;
}
