/*
 * The events the POS controller subscribes to (events.h). An event comes as
 * TK_EVT_EVENT with up to seven values (data, subject, type, synchronous
 * flag, integer, time-out, queue; at most 10 are read) and is served on the
 * POS pool like a request. The subject picks the handler: the three
 * built-in ones, compared case-sensitively, then the configured additional
 * subjects. Every handler answers before it works and then takes one
 * context's mutex at a time; bad input is logged and changes nothing.
 *
 * ORDER_MODIFIED events reach the controller one at a time in the order
 * the sale control published them, but the pool may serve two of them in
 * parallel. The loop numbers every message as it arrives, and a POS takes
 * an order picture only when its number is above the one it applied last,
 * so a picture served late never replaces a newer one.
 */
#include "events.h"

#include <strings.h>

#include <pugixml.hpp>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "dispatch.h"
#include "handlers.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "model.h"
#include "switchyard/message.h"
#include "switchyard/tokens.h"
#include "tillmind.h"
#include "xmltext.h"

std::optional<DrawerEvent> read_cashdrawer_event(std::string_view data) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(data.data(), data.size(), pugi::parse_default);
  if (parsed.status == pugi::status_out_of_memory) {
    sys_log_error("Error creating XML parser");
    return std::nullopt;
  }
  if (!parsed) {
    sys_log_warn("Error parsing event XML (error #%d: %s).", static_cast<int>(parsed.status), parsed.description());
    return std::nullopt;
  }
  const pugi::xml_node drawer_node = document.document_element().child("CashDrawer");
  if (!drawer_node) {
    sys_log_warn("<CashDrawer> tag not found!");
    return std::nullopt;
  }
  const pugi::xml_attribute name = drawer_node.attribute("name");
  const pugi::xml_attribute status = drawer_node.attribute("status");
  if (!name || !status) {
    sys_log_warn("'name' and 'status' attributes are mandatory");
    return std::nullopt;
  }
  return DrawerEvent{name.value(), std::strcmp(status.value(), "OPENED") == 0};
}

namespace {

// The values of TK_EVT_EVENT.
enum EventValue : size_t { kData = 0, kSubject, kType, kSynchronous, kInteger, kTimeout, kQueue };
constexpr size_t kMaxValues = 10;
constexpr size_t kMinValues = 3;
constexpr int64_t kDrawerEventTimeout = 45'000'000;  // 45 s

std::atomic<event_answered_hook> answered_hook{nullptr};

// One delivered event: its values (exactly kMaxValues slots) and how many
// came.
struct Event {
  switchyard::ParamValues values;
  size_t count = 0;

  const std::string& text(size_t i) const {
    static const std::string kNone;
    return i < values.size() && values[i] ? *values[i] : kNone;
  }
  // The integer value as a decimal number; false when it did not come or
  // is not one.
  bool integer(int* out) const {
    if (count <= kInteger) return false;
    const std::string& t = text(kInteger);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
  }
};

// Answers the event with its own token and no data, then lets a test's
// hook run.
void answer_event(controller_ctx* ctl, MB_Message* request, const char* subject) {
  answer_request(ctl, request, request->token);
  if (event_answered_hook hook = answered_hook.load()) hook(subject);
}

// The contexts in id order (the list is fixed and sorted after start-up).
auto contexts(controller_ctx* ctl) { return kitbag::ll_items<posctx>(ctl->contexts); }

void event_cashdrawer(controller_ctx* ctl, MB_Message* request, const Event& event) {
  const std::string& data = event.text(kData);
  answer_event(ctl, request, "CASH_DRAWER");
  const std::optional<DrawerEvent> drawer_event = read_cashdrawer_event(data);
  if (!drawer_event) return;
  const uint16_t opened = drawer_event->opened ? 1 : 0;

  for (posctx* ctx : contexts(ctl)) {
    kitbag::AprLockGuard guard(ctx->mutex);
    posdrawer* found = nullptr;
    for (posdrawer* drawer : kitbag::ll_items<posdrawer>(ctx->model->drawers)) {
      if (std::strcmp(drawer->name, drawer_event->name.c_str()) == 0) {
        found = drawer;
        break;
      }
    }
    if (!found) continue;
    if (found->opened != opened) {
      found->opened = opened;
      notify_model_change(ctl->bus, ctx, "CASH_DRAWER", xmlmodel_drawers);
    }
    const std::string text = std::string("<Event subject=\"") + TILLMIND_POS_CASH_DRAWER +
                             "\" type=\"CASH_DRAWER\">\n\t<POSCashDrawer posid=\"" + std::to_string(ctx->posid) +
                             "\" period=\"" + std::to_string(ctx->model->business_period) + "\" drawer=\"" +
                             found->name + "\" status=\"" + (opened ? "OPENED" : "CLOSED") + "\"/>\n</Event>";
    const int posid = ctx->posid;
    guard.unlock();
    int rc = 0;
    MB_Message* ack = MB_EasyEvtSend(ctl->bus, TILLMIND_POS_CASH_DRAWER, "CASH_DRAWER", text.c_str(), 0, posid, nullptr,
                                     kDrawerEventTimeout, &rc, __FILE__, __LINE__);
    MB_ReleaseMessage(ack);
    if (rc != 0) sys_log_warn("Could not send event subject POS_CASH_DRAWER. rc: %d", rc);
    // Only the first drawer of that name is handled.
    return;
  }
}

void event_ordermodified(controller_ctx* ctl, MB_Message* request, const Event& event) {
  const uint64_t arrival = dispatch_arrival();
  const std::string& data = event.text(kData);
  kitbag::TrackedPtr<char> copy = kitbag::adopt_tracked(kitbag::tracked_strdup(data));
  if (!copy) {
    sys_log_fatal("Out of memory");
    answer_event(ctl, request, "ORDER_MODIFIED");
    return;
  }
  answer_event(ctl, request, "ORDER_MODIFIED");

  int posid = -1;
  int64_t order_id = 0;
  int state_id = 0;
  find_order_data(copy.get(), data.size(), &posid, &order_id, &state_id);
  // The list picture of a void by order id names no POS: the event's
  // integer, which the sale control sets to the POS id, says which POS it
  // was, so that the POS does not keep showing the voided order in progress.
  // Such a picture may be of any stored order of that POS, so it replaces
  // only the POS's current order.
  const bool pos_from_integer = posid == -1 && event.integer(&posid);
  posctx* ctx = find_posctx(ctl, posid);
  if (!ctx) return;

  kitbag::AprLockGuard guard(ctx->mutex);
  if (pos_from_integer && order_id != ctx->model->order_id) {
    sys_log_debug("ORDER_MODIFIED for posid %d dropped: order %" PRId64 " is not its current order %" PRId64, posid,
                  order_id, static_cast<int64_t>(ctx->model->order_id));
    return;
  }
  if (arrival <= ctx->order_arrival) {
    // The log's formatter reads no "ll": 64-bit numbers go through PRIu64.
    sys_log_debug("ORDER_MODIFIED for posid %d dropped: a later one (%" PRIu64 ", this %" PRIu64 ") is applied already",
                  posid, ctx->order_arrival, arrival);
    return;
  }
  ctx->order_arrival = arrival;
  posmodel* model = ctx->model;
  remove_surrounding_event(copy.get());
  if (model->order_picture) sys_free(model->order_picture);
  model->order_picture = nullptr;
  model->order_id = order_id;
  model->order_state = state_id;
  if (order_id > 0 && state_id != 0) model->order_picture = copy.release();
  notify_model_change(ctl->bus, ctx, "ORDER_MODIFIED", xmlmodel_currorder);
}

void event_resyncstate(controller_ctx* ctl, MB_Message* request, const Event& event) {
  const std::string type = event.text(kType);
  int origin = 0;
  const bool from_pos = event.integer(&origin);
  answer_event(ctl, request, "POS_SYNC_STATE");

  const bool business = strcasecmp(type.c_str(), "BUSINESSBEGIN") == 0 || strcasecmp(type.c_str(), "BUSINESSEND") == 0;
  for (posctx* ctx : contexts(ctl)) {
    if (from_pos && ctx->posid == origin) continue;
    kitbag::AprLockGuard guard(ctx->mutex);
    ctx->loaded = 0;
    if (read_dbctx(ctl, ctx, nullptr) != 0) sys_log_warn("Error reading database");
    if (notify_model_change(ctl->bus, ctx, type.c_str(), business ? xmlmodel_state : xmlmodel_operator) != 0) {
      sys_log_warn("Could not notify posid '%d' about a '%s' change.", ctx->posid, type.c_str());
    }
  }
}

void event_generic_handler(controller_ctx* ctl, MB_Message* request, const Event& event) {
  const std::string subject = event.text(kSubject);
  kitbag::TrackedPtr<char> body = kitbag::adopt_tracked(kitbag::tracked_strdup(event.text(kData)));
  if (!body) {
    sys_log_fatal("Out of memory");
    answer_event(ctl, request, subject.c_str());
    return;
  }
  int target = -1;
  if (event.count > 4 && !event.integer(&target)) target = -1;
  answer_event(ctl, request, subject.c_str());

  remove_surrounding_event(body.get());
  for (posctx* ctx : contexts(ctl)) {
    if (target > 0 && ctx->posid != target) continue;
    kitbag::AprLockGuard guard(ctx->mutex);
    posmodel* model = ctx->model;
    const int changed = hashtable_set(model->additional_events, subject.c_str(), body.get());
    if (changed < 0) {
      sys_log_fatal("Out of memory");
      continue;
    }
    if (changed == 0) continue;
    model->current_event = subject.c_str();
    notify_model_change(ctl->bus, ctx, subject.c_str(), xmlmodel_addevent);
    model->current_event = nullptr;
  }
}

using event_handler_fn = void (*)(controller_ctx* ctl, MB_Message* request, const Event& event);

struct event_handler_row {
  const char* subject;
  event_handler_fn handler;
};

const event_handler_row event_handlers[] = {
    {"CASH_DRAWER", event_cashdrawer},
    {"ORDER_MODIFIED", event_ordermodified},
    {"POS_SYNC_STATE", event_resyncstate},
};

}  // namespace

void event_answered_hook_replace(event_answered_hook hook) { answered_hook.store(hook); }

void handlemsg_event(controller_ctx* ctl, MB_Message* request) {
  Event event;
  event.values = switchyard::read_params(request, kMaxValues);
  event.count = switchyard::param_count(event.values);
  if (event.count < kMinValues) {
    sys_log_warn("Received an invalid event message (only %d params).", static_cast<int>(event.count));
    answer_request(ctl, request, request->token);
    return;
  }
  const std::string& subject = event.text(kSubject);
  for (const event_handler_row& row : event_handlers) {
    if (subject == row.subject) {
      row.handler(ctl, request, event);
      return;
    }
  }
  if (!event.text(kData).empty()) {
    for (int i = 0; i < ctl->event_count; ++i) {
      if (ctl->events[i] && subject == ctl->events[i]) {
        event_generic_handler(ctl, request, event);
        return;
      }
    }
  }
  answer_request(ctl, request, request->token);
}
