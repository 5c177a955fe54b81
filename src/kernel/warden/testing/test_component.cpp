/*
 * A component for the hypervisor's tests: listens on its bus port
 * (WARDENIP, WARDENCOMPPORT) and answers every request with TK_SYS_ACK.
 *   warden_test_component obey|ignore [seconds]
 * "obey" ends with 0 on TK_CMP_TERM_NOW, "ignore" carries on. Either way
 * the program lives at most `seconds` (default 30; SIGALRM ends it), so a
 * test that loses track of it cannot leave it behind. When
 * WARDEN_TEST_COMPONENT_MARK names a file, "ready" is appended to it once
 * the port listens and "stop" for every TK_CMP_TERM_NOW.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "switchyard/context.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

void mark(const char* text) {
  const char* path = std::getenv("WARDEN_TEST_COMPONENT_MARK");
  if (!path) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", text);
    std::fclose(file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool obey = argc > 1 && std::strcmp(argv[1], "obey") == 0;
  const int life = argc > 2 ? std::atoi(argv[2]) : 30;
  alarm(static_cast<unsigned>(life > 0 ? life : 30));

  const char* ip = std::getenv("WARDENIP");
  const char* port = std::getenv("WARDENCOMPPORT");
  const char* name = std::getenv("WARDENCOMPNAME");
  if (!ip || !port) {
    std::fprintf(stderr, "WARDENIP and WARDENCOMPPORT are required\n");
    return 2;
  }
  MB_Service* own = MB_CreateService(ip, std::atoi(port), name, __FILE__, __LINE__);
  int status = 0;
  MB_Context* context = MB_Initialize(own, name ? name : "component", &status, __FILE__, __LINE__);
  MB_ReleaseService(own);
  if (!context) {
    std::fprintf(stderr, "cannot listen on %s:%s (%d)\n", ip, port, status);
    return 3;
  }
  mark("ready");
  int exitcode = 0;
  for (;;) {
    MB_Message* message = MB_GetMessage(context, 0, 0, __FILE__, __LINE__);
    if (!message) {
      exitcode = 4;
      break;
    }
    const bool stop = message->token == TK_CMP_TERM_NOW;
    message->token = TK_SYS_ACK;
    MB_ReplyMessage(context, message, 0, 0, nullptr);
    if (stop) {
      mark("stop");
      if (obey) break;
    }
  }
  MB_Finalize(context);
  return exitcode;
}
