/*
 * The start-up reload of every POS model: the store id from the store
 * configuration service, the state of each cash drawer, and the current
 * order from the POS's order service. Each context is reloaded under its
 * own mutex, in POS id order. Nothing here stops the start: a failure is
 * logged and leaves the store id -1, the drawer closed or the POS without
 * order.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_log.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "tillmind.h"
#include "xmltext.h"

namespace {

constexpr const char* kStoreWideConfig = "StoreWideConfig";
constexpr std::string_view kStoreIdKey = "Store.Id";
constexpr apr_interval_time_t kShortWait = apr_time_from_sec(3);
constexpr apr_interval_time_t kOrderWait = apr_time_from_sec(30);
// The pauses before the second and the third order request.
constexpr apr_interval_time_t kRetryPauses[] = {apr_time_from_sec(2), apr_time_from_sec(5)};

switchyard::MessagePtr send(controller_ctx* ctl, const char* service, int32_t token, int32_t format,
                            std::string_view data, apr_interval_time_t timeout, int* status) {
  return switchyard::MessagePtr(MB_EasySendMessage(ctl->bus, service, static_cast<int32_t>(data.size()), token, format,
                                                   data.empty() ? nullptr : data.data(), timeout, status, __FILE__,
                                                   __LINE__));
}

// The text of a payload up to its first NUL.
std::string_view text_of(const MB_Message* message) {
  if (!message->data || message->size <= 0) return {};
  const std::string_view all(message->data, static_cast<size_t>(message->size));
  return all.substr(0, all.find('\0'));
}

int read_store_id(controller_ctx* ctl) {
  int status = 0;
  switchyard::MessagePtr reply =
      send(ctl, kStoreWideConfig, TK_OUTLETBOARD_GET, FM_PARAM, kStoreIdKey, kShortWait, &status);
  if (!reply || reply->token == TK_SYS_NAK || reply->size <= 0 || !reply->data) {
    sys_log_warn("Could not read store-id from [%s]. rc=%d", kStoreWideConfig, status);
    return -1;
  }
  const int id = std::atoi(reply->data);
  sys_log_debug("Store id from [%s]: %d", kStoreWideConfig, id);
  return id;
}

void reload_drawers(controller_ctx* ctl, posctx* ctx) {
  for (posdrawer* drawer : kitbag::ll_items<posdrawer>(ctx->model->drawers)) {
    int status = 0;
    switchyard::MessagePtr reply = send(ctl, drawer->name, TK_CDRAWER_GETSTATUS, FM_STRING, {}, kShortWait, &status);
    if (!reply || reply->token == TK_SYS_NAK) {
      sys_log_warn("Could not determine current state of the cashdrawer '%s' for posid '%d'. rc: %d", drawer->name,
                   ctx->posid, status);
      drawer->opened = 0;
      continue;
    }
    drawer->opened = text_of(reply.get()) == "OPENED" ? 1 : 0;
  }
}

}  // namespace

void reload_current_order(controller_ctx* ctl, posctx* ctx) {
  char service[32];
  std::snprintf(service, sizeof(service), "ORDERMGR%d", ctx->posid);
  char posid[16];
  const int length = std::snprintf(posid, sizeof(posid), "%d", ctx->posid);
  int status = 0;
  switchyard::MessagePtr reply = send(ctl, service, TK_SLCTRL_OMGR_ORDERPICT, FM_PARAM,
                                      std::string_view(posid, static_cast<size_t>(length)), kOrderWait, &status);
  for (apr_interval_time_t pause : kRetryPauses) {
    if (reply) break;
    apr_sleep(pause);
    reply = send(ctl, service, TK_SLCTRL_OMGR_ORDERPICT, FM_PARAM, std::string_view(posid, static_cast<size_t>(length)),
                 kOrderWait, &status);
  }
  if (!reply || reply->token == TK_SYS_NAK) {
    sys_log_warn("Could not retrieve current order for posid '%d'. rc: %d", ctx->posid, status);
    return;
  }
  const switchyard::ParamValues values = switchyard::read_params(reply.get(), 4);
  const int code = values[0] ? std::atoi(values[0]->c_str()) : 0;
  if (!values[2]) {
    // The order service's answer for a POS without current order: every POS
    // of a fresh node starts so.
    sys_log_info("Could not retrieve current order id for posid '%d'. rc: %d", ctx->posid, code);
    return;
  }
  const std::string& picture = *values[2];
  int found_posid = 0;
  int64_t order_id = 0;
  int state_id = 0;
  find_order_data(picture.data(), picture.size(), &found_posid, &order_id, &state_id);
  if (state_id == 0) {
    sys_log_warn("Could not retrieve current order id for posid '%d'. rc: %d", ctx->posid, code);
    return;
  }
  char* text = kitbag::tracked_strdup(picture);
  if (!text) {
    sys_log_fatal("Out of memory");
    return;
  }
  posmodel* model = ctx->model;
  if (model->order_picture) sys_free(model->order_picture);
  model->order_picture = remove_xml_prolog(text);
  model->order_id = order_id;
  model->order_state = state_id;
}

void reload_models(controller_ctx* ctl) {
  const int store_id = read_store_id(ctl);
  for (posctx* ctx : kitbag::ll_items<posctx>(ctl->contexts)) {
    kitbag::AprLockGuard guard(ctx->mutex);
    ctx->store_id = store_id;
    reload_drawers(ctl, ctx);
    reload_current_order(ctl, ctx);
  }
}
