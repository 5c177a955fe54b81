/*
 * POS actions (actions.h): TK_POS_EXECUTEACTION and TK_POS_ASYNCACTION,
 * both served on the action pool after the state check, as the named
 * steps of handlemsg_action.
 *
 * The action is published as the synchronous event POS_ACTION (type the
 * action name, integer the POS id, no queue): an XML declaration, then
 * Event holding ActionName and one Param per request value from the
 * second on. The wait for the executor can last up to 900 s, so the
 * context's mutex is held only to change the action list and the
 * actions-running counter, never during the send.
 *
 * TK_POS_EXECUTEACTION relays whatever answer the round brought as
 * TK_SYS_ACK with its data and format (an executor's TK_SYS_NAK and the
 * hypervisor's TK_EVT_EVENT for an event nobody took included); only a
 * missing answer gives TK_SYS_NAK. TK_POS_ASYNCACTION answers the action's
 * id at once and keeps the action in the model's list until its result,
 * the answer's data in Base64, has been reported once (model.h).
 */
#include "actions.h"

#include <apr_base64.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

#include "dispatch.h"
#include "handlers.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "model.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"
#include "tillmind.h"

namespace {

std::atomic<int64_t> action_timeout{kActionTimeout};

// What one action request names.
struct ActionRequest {
  switchyard::ParamValues values;
  std::string name;   // the action name ("" when missing)
  std::string posid;  // the POS id as given ("" when missing)
  posctx* ctx = nullptr;
};

// Step 2 failed: the request is refused.
void not_processed(controller_ctx* ctl, MB_Message* request, const ActionRequest& action) {
  sys_log_warn("TK_POS_EXECUTEACTION - Action [%s] not processed for POS id: [%s]", action.name.c_str(),
               action.posid.c_str());
  answer_request(ctl, request, TK_SYS_NAK);
}

// The answer's data in Base64 (tracked, NUL-terminated), or none when the
// answer has no data. Sets *failed when memory is short.
char* base64_of(const MB_Message* answer, bool* failed) {
  *failed = false;
  if (!answer || !answer->data || answer->size <= 0) return nullptr;
  auto* coded = static_cast<char*>(sys_malloc(static_cast<size_t>(apr_base64_encode_len(answer->size))));
  if (!coded) {
    *failed = true;
    return nullptr;
  }
  apr_base64_encode_binary(coded, reinterpret_cast<const unsigned char*>(answer->data), answer->size);
  return coded;
}

// Step 3: the record of an asynchronous action, appended to the model's
// list under the mutex; none when memory is short.
posaction* new_action(posctx* ctx) {
  auto* action = static_cast<posaction*>(sys_calloc(sizeof(posaction)));
  if (!action) return nullptr;
  kitbag::AprLockGuard guard(ctx->mutex);
  action->id = ++ctx->action_counter;
  ll_insert(&ctx->model->actions, nullptr, action);
  return action;
}

// Step 4: the event text.
bool write_event(xmlstr* xml, const ActionRequest& action) {
  xmlstr_addTag(xml, "Event");
  xmlstr_addAttribute(xml, "subject", "POS_ACTION");
  xmlstr_addAttribute(xml, "type", action.name.c_str());
  xmlstr_addValueTag(xml, "ActionName", action.name.c_str());
  for (size_t i = 1; i < action.values.size(); ++i) {
    xmlstr_addValueTag(xml, "Param", action.values[i] ? action.values[i]->c_str() : "");
  }
  xmlstr_closeTag(xml);
  char* text = nullptr;
  xmlstr_getBuffer(xml, &text, nullptr);
  return text != nullptr;
}

// Step 4: POS_ACTION sent and its answer awaited, the POS's
// actions-running counter raised meanwhile. The answer, or none.
switchyard::MessagePtr send_action(controller_ctx* ctl, const ActionRequest& action, const char* text) {
  posctx* ctx = action.ctx;
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    ++ctx->actions_running;
  }
  int status = 0;
  switchyard::MessagePtr answer(MB_EasyEvtSend(ctl->bus, "POS_ACTION", action.name.c_str(), text, 1, ctx->posid,
                                               nullptr, action_timeout.load(), &status, __FILE__, __LINE__));
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    --ctx->actions_running;
  }
  if (!answer) {
    sys_log_warn("Could not send event for action [%s] POS id: [%s]. rc: %d", action.name.c_str(),
                 action.posid.c_str(), status);
  }
  return answer;
}

// Step 8: the outcome of an asynchronous action, published once known.
void finish_action(controller_ctx* ctl, posctx* ctx, posaction* record, const MB_Message* answer) {
  bool failed = false;
  char* data = base64_of(answer, &failed);
  if (failed) sys_log_fatal("Out of memory");
  kitbag::AprLockGuard guard(ctx->mutex);
  record->done = 1;
  record->processed = answer && answer->token == TK_SYS_ACK ? 1 : 0;
  record->format = answer ? answer->format : FM_UNDEFINED;
  record->data = data;
  // The record may be reported and freed by any writer from here on.
  notify_model_change(ctl->bus, ctx, "ACTION_RESULT", xmlmodel_actions);
}

}  // namespace

void action_timeout_replace(int64_t usec) { action_timeout.store(usec > 0 ? usec : kActionTimeout); }

void handlemsg_action(controller_ctx* ctl, MB_Message* request) {
  // Step 1.
  const apr_time_t started = controller_now(ctl);
  const bool asynchronous = request->token == TK_POS_ASYNCACTION;
  if (request->format != FM_PARAM) {
    sys_log_warn("Received TK_POS_EXECUTEACTION with unknown format: 0x%08X.", static_cast<unsigned>(request->format));
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }

  // Step 2.
  ActionRequest action;
  action.values = switchyard::read_params(request);
  const size_t count = switchyard::param_count(action.values);
  if (count > 0) action.name = *action.values[0];
  if (count > 1) action.posid = *action.values[1];
  if (count < 2) {
    sys_log_warn("Received TK_POS_EXECUTEACTION with only %d parameter(s).", static_cast<int>(count));
    not_processed(ctl, request, action);
    return;
  }
  action.ctx = find_posctx(ctl, std::atoi(action.posid.c_str()));
  if (!action.ctx) {
    sys_log_warn("Could not find context for posid: %s", action.posid.c_str());
    not_processed(ctl, request, action);
    return;
  }
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
  if (!xml || !write_event(xml.get(), action)) {
    sys_log_error("Error calling xmlstr_new.");
    not_processed(ctl, request, action);
    return;
  }

  // Step 3.
  posaction* record = nullptr;
  if (asynchronous) {
    record = new_action(action.ctx);
    if (!record) {
      sys_log_fatal("Out of memory");
      not_processed(ctl, request, action);
      return;
    }
    switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, FM_STRING, std::to_string(record->id));
    request = nullptr;
  }

  // Step 4.
  char* text = nullptr;
  xmlstr_getBuffer(xml.get(), &text, nullptr);
  switchyard::MessagePtr answer = send_action(ctl, action, text);
  xml.reset();

  // Step 5: the stop has shut the bus down (which ended the wait), so the
  // reply is refused and the request's connection closed unanswered.
  if (ctl->stop.load()) {
    if (request) switchyard::reply(ctl->bus->context, request, TK_SYS_NAK);
    return;
  }

  // Step 6.
  if (answer && answer->token == TK_SYS_ACK) {
    const apr_time_t elapsed = controller_now(ctl) - started;
    sys_log_debug("TK_POS_EXECUTEACTION - Action [%s] for POS id: [%s] executed in [%d ms]", action.name.c_str(),
                  action.posid.c_str(), static_cast<int>(elapsed / 1000));
  } else {
    sys_log_warn("TK_POS_EXECUTEACTION - Action [%s] not processed for POS id: [%s]", action.name.c_str(),
                 action.posid.c_str());
  }

  // Step 8.
  if (asynchronous) {
    finish_action(ctl, action.ctx, record, answer.get());
    return;
  }
  // Step 7.
  if (!answer) {
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  const std::string_view data = answer->data && answer->size > 0
                                    ? std::string_view(answer->data, static_cast<size_t>(answer->size))
                                    : std::string_view();
  switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, answer->format, data);
}
