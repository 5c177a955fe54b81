/*
 * The start handshake on the component's side: takes only the hypervisor's
 * start requests (TK_CMP_TERM_NOW to TK_CMP_START) from the context, answers
 * them from the component's service and dependency texts, and returns when
 * the hypervisor says start (0, with the fresh-start bit) or stop
 * (SE_MB_ERR). Other requests that arrive meanwhile stay queued for the
 * component's own loop.
 */
#include <apr_strings.h>

#include <cstring>

#include "kitbag/sys_err.h"
#include "switchyard/context.h"
#include "switchyard/handshake.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

void reply_empty(MB_Context* context, MB_Message* m, int32_t token) {
  m->token = token;
  MB_ReplyAndRelease(context, m, 0, FM_UNDEFINED, nullptr);
}

// TK_SYS_ACK with the "|"-joined text, or TK_SYS_NAK when there is none.
void reply_list(MB_Context* context, MB_Message* m, const char* text) {
  if (!text || !*text) return reply_empty(context, m, TK_SYS_NAK);
  m->token = TK_SYS_ACK;
  MB_ReplyAndRelease(context, m, static_cast<int32_t>(std::strlen(text)), FM_STR_ARRAY_PIPE, text);
}

bool fresh_start(MB_Message* m) {
  char* texts[2] = {};
  int32_t count = 2;
  MB_Data2ParamEx(m->size, m->data, &count, texts);
  return count >= 1 && texts[0] && apr_strnatcasecmp(texts[0], "FRESH_STARTUP") == 0;
}

}  // namespace

extern "C" int MB_WaitStart(MB_Context* context, const char* services, const char* dependencies, int32_t* flags) {
  for (;;) {
    MB_Message* m = MB_GetMessage(context, TK_CMP_TERM_NOW, TK_CMP_START, __FILE__, __LINE__);
    if (!m) return 0;
    switch (m->token) {
      case TK_CMP_TERM_NOW:
        reply_empty(context, m, TK_SYS_ACK);
        return SE_MB_ERR;
      case TK_CMP_GETSERVICES:
        reply_list(context, m, services);
        break;
      case TK_CMP_GETDEPENDS:
        reply_list(context, m, dependencies);
        break;
      case TK_CMP_START:
        if (flags) *flags = fresh_start(m) ? MB_START_FRESH : 0;
        reply_empty(context, m, TK_SYS_ACK);
        return 0;
      default:
        reply_empty(context, m, TK_SYS_NAK);
        break;
    }
  }
}
