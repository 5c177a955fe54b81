/*
 * Dialog boxes (dialogs.h): TK_POS_SHOWDIALOG, TK_POS_DIALOGRESP and
 * TK_POS_UPDATEDIALOG, the DIALOG_RESP event and the wake-up at the stop.
 *
 * A dialog lives in its context's list from the moment it is shown. The
 * requester's handler waits for it on the dialog's condition, looping on
 * the answered flag, so that an answer given before the wait began is not
 * lost and a wake-up without an answer waits again; the stop flag ends the
 * wait at once. Only that handler sets the answered time, after its own
 * last use of the dialog: from then on the dialogs part may drop it (10 s
 * later), so nothing else ever frees a dialog that a handler still holds.
 * A dialog that times out or cannot be completed is closed and freed by its
 * handler; an answered one stays listed as closed.
 *
 * Answers and updates reach only open dialogs (neither answered nor
 * closed); a response is kept with its length, whatever bytes it holds.
 */
#include "dialogs.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <apr_strings.h>

#include "dispatch.h"
#include "handlers.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "model.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/message.h"
#include "switchyard/tokens.h"
#include "xmltext.h"

namespace {

constexpr int64_t kDialogRespTimeout = 900'000'000;  // 900 s
constexpr auto kStopAnswerLimit = std::chrono::seconds(5);

// The dialog requests being served, for the stop to wait on (every
// controller's count, one lock: the stop is rare).
std::mutex handlers_lock;
std::condition_variable handler_done;

// Counts a dialog request as served from its construction until the end of
// its handler.
class DialogRequest {
 public:
  explicit DialogRequest(controller_ctx* ctl) : ctl_(ctl) {
    std::lock_guard<std::mutex> guard(handlers_lock);
    ++ctl_->dialog_handlers;
  }
  ~DialogRequest() {
    {
      std::lock_guard<std::mutex> guard(handlers_lock);
      --ctl_->dialog_handlers;
    }
    handler_done.notify_all();
  }
  DialogRequest(const DialogRequest&) = delete;
  DialogRequest& operator=(const DialogRequest&) = delete;

 private:
  controller_ctx* ctl_;
};

const char* value_of(const switchyard::ParamValues& params, size_t i) {
  return i < params.size() && params[i] ? params[i]->c_str() : "";
}

// The response of a TK_POS_DIALOGRESP: every byte from its third text to
// the end of the payload, less the NUL that ends the last text, so that a
// response holding NULs is kept whole; none when there is no third text.
std::optional<std::string_view> response_of(const MB_Message* request) {
  if (!request->data || request->size <= 0) return std::nullopt;
  const std::string_view data(request->data, static_cast<size_t>(request->size));
  size_t at = 0;
  for (int text = 0; text < 2; ++text) {
    const size_t end = data.find('\0', at);
    // A NUL that ends the payload starts no further text.
    if (end == std::string_view::npos || end + 1 >= data.size()) return std::nullopt;
    at = end + 1;
  }
  std::string_view response = data.substr(at);
  if (!response.empty() && response.back() == '\0') response.remove_suffix(1);
  return response;
}

// A new dialog from the request's values, not yet listed; NULL (logged)
// with *code when it cannot be made.
posdialog* make_dialog(const switchyard::ParamValues& params, int* code) {
  auto* dialog = static_cast<posdialog*>(sys_calloc(sizeof(posdialog)));
  if (!dialog) {
    sys_log_error("Error allocating memory for dialog box context");
    *code = SE_MEMORY;
    return nullptr;
  }
  if (apr_status_t rv = apr_pool_create(&dialog->pool, nullptr); rv != APR_SUCCESS) {
    dialog->pool = nullptr;
    sys_log_error("Error creating memory pool for context (%d)", rv);
    posdialog_destroy(dialog);
    *code = SE_APR_MEMPOOL;
    return nullptr;
  }
  dialog->xml = apr_pstrdup(dialog->pool, value_of(params, 1));
  if (!dialog->xml) {
    sys_log_error("Error allocating memory for dialog box XML");
    posdialog_destroy(dialog);
    *code = SE_MEMORY;
    return nullptr;
  }
  remove_xml_prolog(dialog->xml);
  dialog->timeout = std::atoi(value_of(params, 2));
  dialog->asynch = strcasecmp(value_of(params, 3), "true") == 0;
  if (apr_status_t rv = apr_thread_cond_create(&dialog->cond, dialog->pool); rv != APR_SUCCESS) {
    dialog->cond = nullptr;
    sys_log_error("Error creating conditional variable for dialog box (%d)", rv);
    posdialog_destroy(dialog);
    *code = 100006;
    return nullptr;
  }
  return dialog;
}

// Waits, holding the context's mutex once, until the dialog is answered,
// its timeout passes (SE_TIMEOUT) or the controller stops (0). The mutex is
// held again on return.
int wait_for_answer(controller_ctx* ctl, posctx* ctx, posdialog* dialog) {
  const apr_time_t deadline = dialog->timeout > 0 ? apr_time_now() + apr_time_from_msec(dialog->timeout) : 0;
  while (!dialog->answered && !ctl->stop.load()) {
    apr_status_t rv = APR_SUCCESS;
    if (deadline != 0) {
      const apr_time_t left = deadline - apr_time_now();
      if (left <= 0) {
        sys_log_debug("Timed out waiting for dialog response from POS %d", ctx->posid);
        return SE_TIMEOUT;
      }
      rv = apr_thread_cond_timedwait(dialog->cond, ctx->mutex, left);
      if (rv == APR_TIMEUP) rv = APR_SUCCESS;  // the loop looks at the clock again
    } else {
      rv = apr_thread_cond_wait(dialog->cond, ctx->mutex);
    }
    if (rv != APR_SUCCESS) {
      sys_log_warn("Error waiting conditional variable (%d)", rv);
      return 100007;
    }
  }
  return 0;
}

// The DIALOG_RESP event of an answered asynchronous dialog; false (logged)
// when its document cannot be made.
bool send_dialog_resp(controller_ctx* ctl, int posid, int id, const std::string& response) {
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
  if (!xml) {
    sys_log_error("Error calling xmlstr_new.");
    return false;
  }
  xmlstr_addTag(xml.get(), "Event");
  xmlstr_addAttribute(xml.get(), "subject", "DIALOG_RESP");
  xmlstr_addAttribute(xml.get(), "type", "DIALOG_RESP");
  xmlstr_addTag(xml.get(), "Dialog");
  xmlstr_addAttributeInt(xml.get(), "id", id);
  xmlstr_addValueTag(xml.get(), "Response", response.c_str());
  char* text = nullptr;
  xmlstr_getBuffer(xml.get(), &text, nullptr);
  int status = 0;
  MB_Message* ack = MB_EasyEvtSend(ctl->bus, "DIALOG_RESP", "DIALOG_RESP", text ? text : "", 0, posid, nullptr,
                                   kDialogRespTimeout, &status, __FILE__, __LINE__);
  MB_ReleaseMessage(ack);
  if (status != 0) sys_log_warn("Could not send event subject '%s'. rc: %d", "DIALOG_RESP", status);
  return true;
}

// The open dialogs of the context that `id` names (-1: all of them).
template <typename Visit>
int for_open_dialogs(posctx* ctx, int id, Visit visit) {
  int found = 0;
  for (posdialog* d : kitbag::ll_items<posdialog>(reinterpret_cast<ll_node*>(ctx->model->dialogs))) {
    if (d->answered || d->closed || (id != -1 && d->id != id)) continue;
    ++found;
    visit(d);
  }
  return found;
}

}  // namespace

void handlemsg_showdialog(controller_ctx* ctl, MB_Message* request) {
  const DialogRequest served(ctl);
  poscheck check;
  if (!common_poschecks(ctl, request, 5, 2, &check)) return;
  posctx* ctx = check.ctx;
  int code = 0;
  posdialog* dialog = make_dialog(check.params, &code);
  if (!dialog) {
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  const bool asynch = dialog->asynch != 0;

  kitbag::AprLockGuard guard(ctx->mutex);
  dialog->id = ++ctx->dialog_counter;
  ll_insertbefore(&ctx->model->dialogs, ctx->model->dialogs, dialog);
  notify_model_change(ctl->bus, ctx, "DIALOG", xmlmodel_dialogbox);
  if (asynch) {
    // Answered without the mutex; an answer meanwhile is seen by the wait.
    guard.unlock();
    switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, FM_STRING, std::to_string(dialog->id));
    request = nullptr;
    guard.lock();
  }
  code = wait_for_answer(ctl, ctx, dialog);
  if (ctl->stop.load()) {
    // The context, with the dialog, goes after the pools have ended.
    guard.unlock();
    if (request) answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  dialog->closed = 1;
  notify_model_change(ctl->bus, ctx, "DIALOG", xmlmodel_dialogbox);
  if (code == 0) {
    // Answered: the response stays as it is, and the dialog listed, until
    // the answered time is set below.
    const std::string response(dialog->response ? dialog->response : "",
                               dialog->response ? static_cast<size_t>(dialog->response_length) : 0);
    guard.unlock();
    bool sent = true;
    if (request) {
      switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, FM_STRING, response);
    } else {
      sent = send_dialog_resp(ctl, check.posid, dialog->id, response);
    }
    guard.lock();
    if (sent) {
      dialog->answered_at = controller_now(ctl);
      return;
    }
  }
  ll_cut(&ctx->model->dialogs, dialog);
  posdialog_destroy(dialog);
  guard.unlock();
  if (request) answer_request(ctl, request, TK_SYS_NAK);
}

void handlemsg_dialogresp(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 4, 2, &check)) return;
  const int id = std::atoi(value_of(check.params, 1));
  const std::optional<std::string_view> response = response_of(request);
  int answered = 0;
  {
    kitbag::AprLockGuard guard(check.ctx->mutex);
    answered = for_open_dialogs(check.ctx, id, [&](posdialog* d) {
      if (response) {
        // Kept with a NUL behind it, so it also reads as a text.
        auto* copy = static_cast<char*>(apr_palloc(d->pool, response->size() + 1));
        response->copy(copy, response->size());
        copy[response->size()] = '\0';
        d->response = copy;
        d->response_length = static_cast<int>(response->size());
      }
      d->answered = 1;
      apr_thread_cond_signal(d->cond);
    });
  }
  if (answered == 0) sys_log_warn("TK_POS_DIALOGRESP - could not find dialog for dlgid: %d", id);
  answer_request(ctl, request, answered ? TK_SYS_ACK : TK_SYS_NAK);
}

void handlemsg_updatedialog(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 5, 2, &check)) return;
  const int id = std::atoi(value_of(check.params, 1));
  const std::optional<std::string>& xml = check.params[2];
  bool updated = false;
  {
    kitbag::AprLockGuard guard(check.ctx->mutex);
    posdialog* dialog = nullptr;
    if (id != -1) for_open_dialogs(check.ctx, id, [&](posdialog* d) { dialog = dialog ? dialog : d; });
    if (!dialog) {
      sys_log_warn("TK_POS_UPDATEDIALOG - could not find dialog for dlgid: %d", id);
    } else if (char* copy = xml ? apr_pstrdup(dialog->pool, xml->c_str()) : nullptr; !copy) {
      sys_log_error("Error allocating memory for dialog box XML");
    } else {
      dialog->xml = remove_xml_prolog(copy);
      notify_model_change(ctl->bus, check.ctx, "DIALOG", xmlmodel_dialogbox);
      updated = true;
    }
  }
  answer_request(ctl, request, updated ? TK_SYS_ACK : TK_SYS_NAK);
}

void dialogs_wake_for_stop(controller_ctx* ctl) {
  for (posctx* ctx : kitbag::ll_items<posctx>(reinterpret_cast<ll_node*>(ctl->contexts))) {
    if (!ctx->mutex || !ctx->model) continue;
    kitbag::AprLockGuard guard(ctx->mutex);
    for (posdialog* d : kitbag::ll_items<posdialog>(reinterpret_cast<ll_node*>(ctx->model->dialogs)))
      if (d->cond) apr_thread_cond_broadcast(d->cond);
  }
  std::unique_lock<std::mutex> hold(handlers_lock);
  handler_done.wait_for(hold, kStopAnswerLimit, [&] { return ctl->dialog_handlers.load() == 0; });
}
