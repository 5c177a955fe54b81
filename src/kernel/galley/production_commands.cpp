/*
 * What a cook does on a display, forwarded to the production system: one
 * request to "ProductionSystem" per display request, with the display's
 * view added. Six handlers of one family that differ in the request they
 * read, the display they pick and the values they forward.
 *
 * The values travel as FM_PARAM, each followed by a NUL; the size counts
 * the last NUL for TK_PROD_REFRESHVIEW and stops before it for the others,
 * whose values must fit in 1024 bytes with their NULs: a request whose
 * values would not is refused whole rather than cut. The display list is
 * held for reading over the search and the send (up to 30 s); a display's
 * current view is copied under its lock, which is never held during the
 * send. The answer is TK_SYS_NAK only after a bus failure (and for a
 * refused TK_KDS_REFRESH_VIEW); a refusal, no display or a production
 * system that says no are answered TK_SYS_ACK.
 */
#include <apr_strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "almanac/cfgeasy.h"
#include "galley.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/rwlock.h"
#include "kitbag/sys_log.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace galley {
namespace {

constexpr const char* kProduction = "ProductionSystem";
constexpr int64_t kProductionTimeoutUsec = 30'000'000;
constexpr size_t kCommandBytes = 1024;  // the values of a command with their NULs

bool has_data(const MB_Message* m) { return m->data && m->size > 0; }

std::string current_view_of(kdsctx* display) {
  const kitbag::AprLockGuard lock(display->lock);
  return current_view(display);
}

// The outcome of one forward.
struct Sent {
  int status = 0;      // the bus status
  bool refused = false;  // the production system answered TK_SYS_NAK
  bool failed() const { return status != 0 || refused; }
};

Sent send(KdsController& controller, int32_t token, const std::vector<std::string>& values, bool count_last_nul) {
  std::string data;
  for (const std::string& v : values) {
    data += v;
    data += '\0';
  }
  const auto size = static_cast<int32_t>(count_last_nul ? data.size() : data.size() - 1);
  Sent sent;
  switchyard::MessagePtr reply(MB_EasySendMessage(controller.bus, kProduction, size, token, FM_PARAM, data.data(),
                                                  kProductionTimeoutUsec, &sent.status, __FILE__, __LINE__));
  sent.refused = reply && reply->token == TK_SYS_NAK;
  return sent;
}

// The bytes the values take with their NULs.
size_t joined_size(const std::vector<std::string>& values) {
  size_t size = 0;
  for (const std::string& v : values) size += v.size() + 1;
  return size;
}

// False (with the WARN) when the values would not fit in a command.
bool fits(const char* request, const std::vector<std::string>& values) {
  const size_t size = joined_size(values);
  if (size <= kCommandBytes) return true;
  sys_log_warn("[kds] %s refused: its values take %d bytes with their separators, more than the %d a command carries.",
               request, static_cast<int>(size < INT32_MAX ? size : INT32_MAX), static_cast<int>(kCommandBytes));
  return false;
}

// The checks shared by the FM_PARAM commands: format, data, value count.
// The values when the request may go on, else nothing (logged).
bool checked(const MB_Message* m, const switchyard::ParamValues& values, size_t least, const char* format_warning,
             const char* size_warning, const char* count_warning) {
  if (m->format != FM_PARAM) {
    sys_log_warn("%s0x%08X.", format_warning, static_cast<unsigned>(m->format));
    return false;
  }
  if (!has_data(m)) {
    sys_log_warn("%s", size_warning);
    return false;
  }
  if (switchyard::param_count(values) < least) {
    sys_log_warn("%s", count_warning);
    return false;
  }
  return true;
}

const std::string* optional_value(const switchyard::ParamValues& values, size_t index) {
  return index < switchyard::param_count(values) ? &*values[index] : nullptr;
}

}  // namespace

void handlemsg_refresh(KdsController& controller, MB_Message* m) {
  if (m->format != FM_STRING) {
    sys_log_warn("[kds] Received TK_KDS_REFRESH with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
  } else if (!has_data(m)) {
    sys_log_warn("[kds] TK_KDS_REFRESH unexpected data size (message should contain the kdsid to refresh).");
  } else {
    const std::string id(m->data, strnlen(m->data, static_cast<size_t>(m->size)));
    const int64_t requested = cfgeasy_ToNumber(id.c_str(), 0);
    kitbag::AprReadLockGuard list(controller.listLock);
    if (kdsctx* display = find_enabled_display(controller, requested)) {
      const std::string view = current_view_of(display);
      const Sent sent = send(controller, TK_PROD_REFRESHVIEW, {view}, true);
      if (sent.failed())
        sys_log_warn("[kds][%d] Could not send message to production to refresh view '%s'. rc: %d",
                     static_cast<int>(requested), view.c_str(), sent.status);
      if (sent.status != 0) {
        list.unlock();
        answer(controller, m, TK_SYS_NAK);
        return;
      }
    }
  }
  answer(controller, m, TK_SYS_ACK);
}

void handlemsg_refresh_view(KdsController& controller, MB_Message* m) {
  const switchyard::ParamValues values = switchyard::read_params(m, 10);
  if (m->format != FM_PARAM) {
    sys_log_warn("[kds] Format must be FM_PARAM(0x00000002) for TK_KDS_REFRESH_VIEW. received format: 0x%08X.",
                 static_cast<unsigned>(m->format));
  } else if (!has_data(m)) {
    sys_log_warn("[kds] TK_KDS_REFRESH_VIEW with data empty (message should contain the kds view name).");
  } else if (switchyard::param_count(values) < 1) {
    sys_log_warn("[kds] TK_KDS_REFRESH_VIEW kds view name parameter is expected.");
  } else {
    const std::string& view = *values[0];
    int32_t token = TK_SYS_ACK;
    kitbag::AprReadLockGuard list(controller.listLock);
    for (kdsctx* display : kitbag::ll_items(controller.displays)) {
      if (apr_strnatcmp(current_view_of(display).c_str(), view.c_str()) != 0) continue;
      const Sent sent = send(controller, TK_PROD_REFRESHVIEW, {view}, true);
      if (sent.failed())
        sys_log_warn("[kds][%d] Could not send message to production to refresh view '%s'. rc: %d", display->kdsId,
                     view.c_str(), sent.status);
      if (sent.status != 0) token = TK_SYS_NAK;
      break;
    }
    list.unlock();
    answer(controller, m, token);
    return;
  }
  answer(controller, m, TK_SYS_NAK);
}

namespace {

// The last four commands: the display of value 0 (enabled), the values
// built from it, the lines, the send and the answer.
struct CommandRule {
  const char* request;
  int32_t token;
  size_t least;
  const char* format_warning;
  const char* size_warning;
  const char* count_warning;
  // The values to send for the display; logs what it sends.
  std::vector<std::string> (*values)(const kdsctx* display, const switchyard::ParamValues& request);
  // The WARN of a failed send: display id, view, status.
  void (*failure)(int32_t id, const char* view, int status);
};

void forward(KdsController& controller, MB_Message* m, const CommandRule& rule) {
  const switchyard::ParamValues request = switchyard::read_params(m, 10);
  if (!checked(m, request, rule.least, rule.format_warning, rule.size_warning, rule.count_warning)) {
    answer(controller, m, TK_SYS_ACK);
    return;
  }
  int32_t token = TK_SYS_ACK;
  kitbag::AprReadLockGuard list(controller.listLock);
  if (kdsctx* display = find_enabled_display(controller, cfgeasy_ToNumber(request[0]->c_str(), 0))) {
    const std::vector<std::string> values = rule.values(display, request);
    if (fits(rule.request, values)) {
      const Sent sent = send(controller, rule.token, values, false);
      if (sent.failed()) rule.failure(display->kdsId, display->view, sent.status);
      if (sent.status != 0) token = TK_SYS_NAK;
    }
  }
  list.unlock();
  answer(controller, m, token);
}

const CommandRule kSetState = {
    "TK_KDS_SET_PROD_STATE", TK_PROD_SETORDERSTATE, 2,
    "[kds] Received set state command with unknown format: ",
    "[kds] Set state - unexpected data size (message should contain the kds_id, order_id and new_state).",
    "[kds] Set state - invalid quantity of parameters received.",
    [](const kdsctx* d, const switchyard::ParamValues& r) {
      const std::string* state = optional_value(r, 2);
      sys_log_debug("[kds][%d] Sending TK_PROD_SETORDERSTATE order=%s state=%s view=%s", d->kdsId, r[1]->c_str(),
                    state ? state->c_str() : "", d->view);
      return std::vector<std::string>{*r[1], d->view, state ? *state : std::string()};
    },
    [](int32_t id, const char* view, int status) {
      sys_log_warn("[kds][%d] Could not send message to production to set order state '%s'. rc: %d", id, view, status);
    }};

const CommandRule kUndoServe = {
    "TK_KDS_UNDO_SERVE", TK_PROD_UNDOSERVE, 1,
    "[kds] Received TK_KDS_UNDO_SERVE with unknown format: ",
    "[kds] TK_KDS_UNDO_SERVE unexpected data size (message should contain the kdsid).",
    "[kds] TK_KDS_UNDO_SERVE unexpected data size (message should contain the kdsid).",
    [](const kdsctx* d, const switchyard::ParamValues& r) {
      sys_log_info("[kds][%d] Sending UNDO command to production to undo last serve.", d->kdsId);
      std::vector<std::string> values{d->view};
      if (const std::string* extra = optional_value(r, 1)) values.push_back(*extra);
      return values;
    },
    [](int32_t id, const char* view, int status) {
      sys_log_warn("[kds][%d] Could not send message to production to undo last serve. view: '%s'. rc: %d", id, view,
                   status);
    }};

const CommandRule kToggleTagLine = {
    "TK_KDS_TOGGLE_TAG_LINE", TK_PROD_TOGGLETAGLINE, 3,
    "[kds] Received toggle tag line command with unknown format: ",
    "[kds] Toggle tag line - unexpected data size (message should contain the kds_id, order_id and line_number).",
    "[kds] Toggle tag line - invalid quantity of parameters received.",
    [](const kdsctx* d, const switchyard::ParamValues& r) {
      std::vector<std::string> values{*r[1], d->view, *r[2]};
      if (const std::string* extra = optional_value(r, 3)) values.push_back(*extra);
      return values;
    },
    [](int32_t id, const char* view, int status) {
      sys_log_warn("[kds][%d] Could not send message to production to toggle tag line. view: '%s'. rc: %d", id, view,
                   status);
    }};

const CommandRule kGlobalServe = {
    "TK_KDS_GLOBAL_SERVE", TK_PROD_GLOBAL_SERVE, 2,
    "[kds] Received command with unknown format: ",
    "[kds] unexpected data size (message should contain the kds_id, order_id).",
    "[kds] invalid quantity of parameters received.",
    [](const kdsctx* d, const switchyard::ParamValues& r) {
      sys_log_debug("[kds][%d] Sending TK_PROD_GLOBAL_SERVE order=%s", d->kdsId, r[1]->c_str());
      return std::vector<std::string>{*r[1]};
    },
    [](int32_t id, const char*, int status) {
      sys_log_warn("[kds][%d] Could not send command to production. rc: %d", id, status);
    }};

}  // namespace

void handlemsg_set_state(KdsController& controller, MB_Message* m) { forward(controller, m, kSetState); }
void handlemsg_undo_serve(KdsController& controller, MB_Message* m) { forward(controller, m, kUndoServe); }
void handlemsg_toggle_tag_line(KdsController& controller, MB_Message* m) { forward(controller, m, kToggleTagLine); }
void handlemsg_global_serve(KdsController& controller, MB_Message* m) { forward(controller, m, kGlobalServe); }

}  // namespace galley
