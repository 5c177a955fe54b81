/*
 * The dispatch of one request on a pool thread and the common request
 * check of the handlers. Every path answers the request once, except when
 * the controller is stopping: then the message is left with its work item
 * and released unanswered when the work-item pool goes, after the bus has
 * shut down (stop.cpp).
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch.h"
#include "kitbag/sys_log.h"
#include "state.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

// Size of the state check's message: up to 1023 characters and a NUL.
constexpr size_t kRefusalSize = 1024;

// The arrival number of the message this pool thread serves.
thread_local uint64_t serving_arrival = 0;

}  // namespace

pos_handler_fn find_handler(const controller_ctx* ctl, int32_t token) {
  for (size_t i = 0; i < ctl->handler_count; ++i)
    if (ctl->handlers[i].token == token) return ctl->handlers[i].handler;
  return nullptr;
}

uint64_t dispatch_arrival() { return serving_arrival; }

void answer_request(controller_ctx* ctl, MB_Message* request, int32_t token) {
  switchyard::reply(ctl->bus->context, request, token);
}

void dispatch(work_item* item) {
  controller_ctx* ctl = item->ctl;
  if (ctl->stop.load()) return;
  MB_Message* request = item->message;
  item->message = nullptr;
  serving_arrival = item->arrival;
  syspool_recycle(ctl->work_items, item);

  char refusal[kRefusalSize] = {};
  if (const int code = ctl->verify(ctl, request, refusal, sizeof(refusal)); code != 0) {
    sys_log_warn("verify_state returned error code: %d", code);
    std::string data = std::to_string(code);
    data.push_back('\0');
    data += refusal;
    switchyard::reply(ctl->bus->context, request, TK_SYS_NAK, FM_STRING, data);
    return;
  }
  if (pos_handler_fn handler = find_handler(ctl, request->token)) {
    handler(ctl, request);
    return;
  }
  answer_request(ctl, request, TK_SYS_NAK);
}

bool common_poschecks(controller_ctx* ctl, MB_Message* request, size_t slots, size_t minimum, poscheck* out) {
  const char* name = MB_GetTokenName(request->token);
  if (request->format != FM_PARAM) {
    sys_log_warn("Received %s with unkown format: %d", name, request->format);
    answer_request(ctl, request, TK_SYS_NAK);
    return false;
  }
  out->params = switchyard::read_params(request, slots);
  const size_t count = switchyard::param_count(out->params);
  if (count < minimum || count == 0) {
    sys_log_warn("Received %s with only %d parameter(s). expected %d", name, static_cast<int>(count),
                 static_cast<int>(minimum));
    answer_request(ctl, request, TK_SYS_NAK);
    return false;
  }
  const char* posid = out->params[0]->c_str();
  out->posid = std::atoi(posid);
  out->ctx = find_posctx(ctl, out->posid);
  if (!out->ctx) {
    sys_log_warn("%s - could not find context for posid: %s", name, posid);
    answer_request(ctl, request, TK_SYS_NAK);
    return false;
  }
  return true;
}
