/*
 * The requests that change what the displays show or report: the model of
 * a display, production orders of a view (one change per display showing
 * it, and its buzzers), the end of a refresh, a display showing another's
 * view, disabling and enabling, title and statistics, reloads.
 *
 * Each handler checks the request's format and values (a refusal is a WARN
 * line and the answer its request gives refusals), then walks the display
 * list under its lock (read) and changes each display it is about under
 * that display's lock, which notify_model_change releases while the event
 * travels. The list lock is released before the answer. Numbers in
 * requests are read from their leading digits.
 */
#include <apr_strings.h>
#include <expat.h>
#include <inttypes.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "almanac/cfgeasy.h"
#include "galley.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/rwlock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"

namespace galley {
namespace {

// Two seconds for each buzzer, spent while the caller holds the list lock and the display's lock.
constexpr int64_t kBuzzerTimeoutUsec = 2'000'000;
// Longest state text kept from an order; "IN_PROGRESS", with 11 characters, is kept whole.
constexpr size_t kStateChars = 19;

// A null pointer and a size of zero or less both count as no data, so sizes can be cast to size_t
// once this is true.
bool has_data(const MB_Message* m) { return m->data && m->size > 0; }

// The payload's first text (up to a NUL).
std::string first_text(const MB_Message* m) {
  if (!has_data(m)) return {};
  // strnlen stops at the payload's size, so a text without a closing NUL is read no further than
  // that. The list "2\0x" gives "2".
  return std::string(m->data, strnlen(m->data, static_cast<size_t>(m->size)));
}

// A missing name on either side matches nothing, not even another missing name. The natural-order
// comparison heeds letter case but skips white space.
bool same_view(const char* a, const char* b) { return a && b && apr_strnatcmp(a, b) == 0; }

// The display's enabled flag, read under its field lock.
bool is_enabled(const kdsctx* display) {
  // The field lock is held only for this read, so list walks can test the flag without waiting for
  // the display's lock. The flag may change as soon as this returns.
  const kitbag::AprLockGuard fields(display->fieldLock);
  return display->enabled;
}

// Called with the display's lock held; the order is list lock, display lock, field lock, and the
// field lock comes last.
void set_enabled(kdsctx* display, bool enabled) {
  const kitbag::AprLockGuard fields(display->fieldLock);
  display->enabled = enabled;
}

// User data of the expat callback: the parser is carried along so that the callback can stop it.
struct OrderParse {
  XML_Parser parser;
  OrderData data;
};

void XMLCALL production_order_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* parse = static_cast<OrderParse*>(user);
  // The first ProductionOrder at any depth decides; once found is set, later elements can't
  // overwrite its values.
  if (parse->data.found || std::strcmp(name, "ProductionOrder") != 0) return;
  parse->data.found = true;
  // Expat passes names and values in turn, ended by a null pointer. An attribute the order lacks
  // leaves its field at its initial value.
  for (const XML_Char** a = attributes; a[0] && a[1]; a += 2) {
    const std::string_view key = a[0];
    if (key == "order_id") {
      parse->data.id = cfgeasy_ToNumber(a[1], 0);
    } else if (key == "buzz_flag") {
      // Letter case is ignored, so "TRUE" asks for the buzzers, but any other word, "1" included,
      // does not.
      parse->data.buzz = strcasecmp(a[1], "true") == 0;
    } else if (key == "state") {
      parse->data.state = std::string(a[1]).substr(0, kStateChars);
    } else if (key == "prod_state") {
      parse->data.prodState = std::string(a[1]).substr(0, kStateChars);
    }
  }
  // All that is needed stands in the start tag, so the parse ends here for good (XML_FALSE: not
  // resumable). What follows the tag is not checked for being well formed.
  XML_StopParser(parse->parser, XML_FALSE);
}

// The order text without its XML declaration.
std::string_view without_declaration(std::string_view order) {
  // The order is placed inside another element, where an XML declaration is not allowed.
  // Everything up to and including "?>" goes, but a line break after it stays: "<?xml
  // version="1.0"?>\n<A/>" becomes "\n<A/>". A declaration without its end leaves the text
  // unchanged.
  const size_t open = order.find("<?xml ");
  if (open == std::string_view::npos) return order;
  const size_t close = order.find("?>", open);
  if (close == std::string_view::npos) return order;
  return order.substr(close + 2);
}

void sound_buzzers(KdsController& controller, const kdsctx* display) {
  // Buzzers are asked one after the other. Neither the status nor the reply is looked at, so a
  // buzzer that fails doesn't keep the next from sounding or alter the answer to the order.
  for (const Buzzer* buzzer : kitbag::ll_items(display->buzzers)) {
    int status = 0;
    switchyard::MessagePtr reply(MB_EasySendMessage(controller.bus, buzzer->name, 0, TK_BUZZER_SOUND, FM_STRING,
                                                    nullptr, kBuzzerTimeoutUsec, &status, __FILE__, __LINE__));
  }
}

// Sends a change with an empty element `tag` (with one attribute when
// given) under the display's lock; the send's status.
int send_simple_change(KdsController& controller, kdsctx* display, const char* type, const char* tag,
                       const char* attribute = nullptr, const char* value = nullptr) {
  // The callback only writes the element; notify_model_change runs it and publishes the event. The
  // caller must already hold the display's lock.
  return notify_model_change(controller, display, type, [&](xmlstr* xml) {
    xmlstr_addTag(xml, tag);
    if (attribute) xmlstr_addAttribute(xml, attribute, value);
    xmlstr_closeTag(xml);
  });
}

int send_status(KdsController& controller, kdsctx* display) {
  // The flag is taken from the display whose appearance is shown, not always from this one:
  // display 3, disabled while showing enabled display 1, reports enabled="true".
  const bool enabled = read_changing(appearance_of(controller, display)).enabled;
  return send_simple_change(controller, display, "STATUS", "Status", "enabled", enabled ? "true" : "false");
}

// Refusal of a view request (disable, enable, reload): format, data and
// at least one value, each with its WARN line. True when it may go on.
bool view_request_ok(KdsController& controller, MB_Message* m, const switchyard::ParamValues& values) {
  if (m->format != FM_PARAM) {
    sys_log_warn("[kds] Received command with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
  } else if (!has_data(m)) {
    sys_log_warn("[kds] unexpected data size (message should contain the view name).");
  } else if (switchyard::param_count(values) < 1) {
    sys_log_warn("[kds] invalid quantity of parameters received. Received %d expected 1",
                 static_cast<int>(switchyard::param_count(values)));
  } else {
    return true;
  }
  // The refusal is answered here, so a caller that gets false must return without answering again.
  answer(controller, m, TK_SYS_NAK);
  return false;
}

}  // namespace

// Never fails outright: without a ProductionOrder the result keeps its initial values, so
// "<Nothing/>" is sent on as order 0.
OrderData find_order_data(std::string_view document) {
  OrderParse parse{XML_ParserCreate(nullptr), {}};
  if (!parse.parser) {
    sys_log_fatal("[kds] Out of memory");
    return {};
  }
  XML_SetUserData(parse.parser, &parse);
  XML_SetStartElementHandler(parse.parser, production_order_start);
  // The status is not used, because the callback's deliberate stop also makes XML_Parse report an
  // error; found tells whether an order was seen.
  XML_Parse(parse.parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
  XML_ParserFree(parse.parser);
  return parse.data;
}

// The caller must hold the list lock for as long as it uses the returned display. The id stays 64
// bits wide, so 4294967298 (2^32 + 2) finds nothing instead of being cut down to display 2.
kdsctx* find_enabled_display(KdsController& controller, int64_t id) {
  for (kdsctx* display : kitbag::ll_items(controller.displays)) {
    if (display->kdsId == id && is_enabled(display)) return display;
  }
  return nullptr;
}

void handlemsg_getmodel(KdsController& controller, MB_Message* m) {
  if (m->format != FM_STRING && m->format != FM_PARAM) {
    sys_log_warn("[kds] Received TK_KDS_GETMODEL with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
    answer(controller, m, TK_SYS_NAK);
    return;
  }
  // For a parameter list only the first value counts as the id.
  const std::string id = first_text(m);
  kitbag::AprReadLockGuard list(controller.listLock);
  // An empty id is refused without being turned into a number, so it can't stand for a display.
  kdsctx* display = id.empty() ? nullptr : find_enabled_display(controller, cfgeasy_ToNumber(id.c_str(), 0));
  if (!display) {
    list.unlock();
    sys_log_warn("[kds] TK_KDS_GETMODEL - could not find context for kdsid: %s", id.c_str());
    answer(controller, m, TK_SYS_NAK);
    return;
  }
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
  if (!xml) {
    list.unlock();
    sys_log_error("[kds][%d] Out-of-memory when calling 'xmlstr_new'", display->kdsId);
    answer(controller, m, TK_SYS_NAK);
    return;
  }
  {
    // The model is written into memory under the display's lock; both locks are gone before the
    // reply is sent, so a slow requester holds up no display.
    const kitbag::AprLockGuard lock(display->lock);
    write_model(xml.get(), controller, display);
  }
  list.unlock();
  char* text = nullptr;
  uint32_t length = 0;
  xmlstr_getBuffer(xml.get(), &text, &length);
  // The text lies in the builder's buffer, so xml has to live until the reply has been sent.
  switchyard::reply(controller.bus->context, m, TK_SYS_ACK, FM_XML, std::string_view(text, length));
}

void handlemsg_updateview(KdsController& controller, MB_Message* m) {
  // The values are read before the checks but used only after param_count has shown that they are
  // there.
  const switchyard::ParamValues values = switchyard::read_params(m, 10);
  if (m->format != FM_PARAM) {
    sys_log_warn("[kds] Received TK_KDS_UPDATEVIEW with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
  } else if (!has_data(m)) {
    sys_log_warn("[kds] TK_KDS_UPDATEVIEW unexpected size.");
  } else if (switchyard::param_count(values) < 2) {
    sys_log_warn("[kds] TK_KDS_UPDATEVIEW at least 2 parameters are expected.");
  } else {
    const std::string& view = *values[0];
    const std::string& document = *values[1];
    const OrderData order = find_order_data(document);
    sys_log_debug("[kds] Received order %" PRId64 " status %s prod_status %s", order.id, order.state.c_str(),
                  order.prodState.c_str());
    // Has to outlive the walk, since each display's pendingOrder points into it.
    const std::string text(without_declaration(document));
    char type[48];
    // Fits with room to spare: 11 characters of prefix, at most 20 for a signed 64-bit number and
    // the NUL make 32 of 48.
    std::snprintf(type, sizeof type, "PROD_ORDER_%" PRId64, order.id);
    int32_t token = TK_SYS_ACK;
    kitbag::AprReadLockGuard list(controller.listLock);
    for (kdsctx* display : kitbag::ll_items(controller.displays)) {
      // Orders follow the view a display shows at the moment, a replacement included, whereas
      // reload, enable, disable and update info go by its own view.
      if (!is_enabled(display) || !same_view(current_view(display), view.c_str())) continue;
      const kitbag::AprLockGuard lock(display->lock);
      display->pendingOrder = text.c_str();
      sys_log_debug("[kds] sending order %" PRId64 " to KDS%d", order.id, display->kdsId);
      const int status = notify_model_change(controller, display, type, [&](xmlstr* xml) {
        xmlstr_addTag(xml, "ViewUpdate");
        // Added as raw XML: the order's markup goes out as it came, not escaped.
        xmlstr_addRawXml(xml, display->pendingOrder);
        xmlstr_closeTag(xml);
      });
      // Cleared on success and failure alike, before text goes away, so that no display keeps a
      // pointer to a finished request.
      display->pendingOrder = nullptr;
      if (status != 0) {
        sys_log_warn("[kds] Error notifying model change to KDS %d (%d).", display->kdsId, status);
        token = TK_SYS_NAK;
        // Displays earlier in the list keep the order they were sent, later ones get none. With 4,
        // 2, 1 in the list, a failure at 4 leaves out 2 and 1.
        break;
      }
      // Reached only once the change was published, so a display that missed the order doesn't
      // sound.
      if (order.buzz && !display->simulateBuzzer) sound_buzzers(controller, display);
    }
    list.unlock();
    answer(controller, m, token);
    return;
  }
  // Malformed orders are acknowledged too; only a failed publication gives TK_SYS_NAK.
  answer(controller, m, TK_SYS_ACK);
}

void handlemsg_refresh_end(KdsController& controller, MB_Message* m) {
  if (m->format != FM_STRING) {
    sys_log_warn("[kds] Received TK_KDS_REFRESH_END with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
  } else if (!has_data(m)) {
    sys_log_warn("[kds] TK_KDS_REFRESH_END unexpected data size (message should contain the view name).");
  } else {
    const std::string view = first_text(m);
    // Released at the end of this block, before the answer.
    kitbag::AprReadLockGuard list(controller.listLock);
    for (kdsctx* display : kitbag::ll_items(controller.displays)) {
      if (!is_enabled(display) || !same_view(current_view(display), view.c_str())) continue;
      const kitbag::AprLockGuard lock(display->lock);
      // The send's status is dropped: the walk goes on to the next display and the request is
      // acknowledged regardless.
      send_simple_change(controller, display, "REFRESH_END", "RefreshEnd", "updated", "true");
    }
  }
  answer(controller, m, TK_SYS_ACK);
}

void handlemsg_change_view(KdsController& controller, MB_Message* m) {
  const switchyard::ParamValues values = switchyard::read_params(m, 10);
  if (m->format != FM_PARAM) {
    sys_log_warn("[kds] Received change view command with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
  } else if (!has_data(m)) {
    sys_log_warn("[kds] Change view - unexpected data size (message should contain the kds_id and the source kds_id).");
  } else if (switchyard::param_count(values) < 2) {
    sys_log_warn("[kds] Change view - invalid quantity of parameters received.");
  } else {
    const int64_t target_id = cfgeasy_ToNumber(values[0]->c_str(), 0);
    const int64_t source_id = cfgeasy_ToNumber(values[1]->c_str(), 0);
    kitbag::AprReadLockGuard list(controller.listLock);
    kdsctx* source = find_enabled_display(controller, source_id);
    // The source must be enabled and have a view of its own. A missing source is logged at INFO, a
    // missing target passes silently, and both are acknowledged.
    if (!source || !source->view) {
      sys_log_info("[kds] Error changing view of KDS: %" PRId64 " - replacement view not found", target_id);
    } else if (kdsctx* target = find_enabled_display(controller, target_id)) {
      const kitbag::AprLockGuard lock(target->lock);
      // Id and view are set together under the target's lock. The view is the source's own, even
      // if the source is showing another display's. No event is sent from here.
      target->replacementId = source->kdsId;
      target->replacementView = source->view;
      sys_log_info("[kds] Changed view of KDS: %d to %d", target->kdsId, source->kdsId);
    }
  }
  answer(controller, m, TK_SYS_ACK);
}

namespace {

// Disables or enables every display of the view that is in the other state.
void switch_view(KdsController& controller, MB_Message* m, bool enable) {
  const switchyard::ParamValues values = switchyard::read_params(m, 10);
  if (!view_request_ok(controller, m, values)) return;
  const std::string& view = *values[0];
  // Stems for the log lines: "Enabl" gives "Enabling" and "Enabled".
  const char* verb = enable ? "Enabl" : "Disabl";
  sys_log_debug("[kds] %sing KDS with view %s", verb, view.c_str());
  int count = 0;
  {
    kitbag::AprReadLockGuard list(controller.listLock);
    for (kdsctx* display : kitbag::ll_items(controller.displays)) {
      // A display already in the wanted state gets no event and isn't counted, so repeating a
      // request is acknowledged with a count of 0.
      if (is_enabled(display) == enable || !same_view(display->view, view.c_str())) continue;
      sys_log_debug("[kds][%d] %sing KDS", display->kdsId, verb);
      const kitbag::AprLockGuard lock(display->lock);
      // The flag has to change before the status is sent, because send_status reads it back.
      set_enabled(display, enable);
      send_status(controller, display);
      ++count;
    }
  }
  sys_log_debug("[kds] %sed %d KDS with view %s", verb, count, view.c_str());
  answer(controller, m, TK_SYS_ACK);
}

}  // namespace

void handlemsg_disable_view(KdsController& controller, MB_Message* m) { switch_view(controller, m, false); }
void handlemsg_enable_view(KdsController& controller, MB_Message* m) { switch_view(controller, m, true); }

void handlemsg_update_info(KdsController& controller, MB_Message* m) {
  const switchyard::ParamValues values = switchyard::read_params(m, 10);
  const size_t count = switchyard::param_count(values);
  if (m->format != FM_PARAM) {
    sys_log_warn("[kds] Received command with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
  } else if (!has_data(m)) {
    sys_log_warn("[kds] message data is empty.");
  } else if (count < 1) {
    sys_log_warn("[kds] invalid quantity of parameters received. Received %d expected at least 1",
                 static_cast<int>(count));
  } else {
    const std::string& view = *values[0];
    // An empty title counts as none, and none brings back the configured title: a request with
    // only the view resets the title but keeps the statistics.
    const char* title = count > 1 && !values[1]->empty() ? values[1]->c_str() : nullptr;
    int32_t statistics[4];
    for (size_t i = 0; i < 4; ++i) {
      const size_t at = i + 2;
      // Statistics start at the third value, and -1 marks one to leave as it is. "FRY", "", "3"
      // sets servedQty to 3 and keeps the other three; a sent "-1" also changes nothing.
      statistics[i] = at < count ? static_cast<int32_t>(cfgeasy_ToNumber(values[at]->c_str(), 0)) : -1;
    }
    kitbag::AprReadLockGuard list(controller.listLock);
    for (kdsctx* display : kitbag::ll_items(controller.displays)) {
      if (!is_enabled(display) || !same_view(display->view, view.c_str())) continue;
      const kitbag::AprLockGuard lock(display->lock);
      // Copied before the field lock is taken, to keep that lock short. If no copy comes back, the
      // old title stays.
      char* copy = kitbag::tracked_strdup(title ? title : display->configuredTitle);
      {
        const kitbag::AprLockGuard fields(display->fieldLock);
        if (copy) {
          // Freeing the old title and storing the new one under a single field lock keeps a reader
          // that takes this lock from meeting a freed title.
          sys_free(display->title);
          display->title = copy;
        }
        int32_t* stored[4] = {&display->servedQty, &display->servedTimeAverage, &display->taggedQty,
                              &display->taggedTimeAverage};
        for (size_t i = 0; i < 4; ++i)
          if (statistics[i] != -1) *stored[i] = statistics[i];
      }
      // Sent after the field lock is released but with the display's lock still held; the status
      // is not used.
      notify_model_change(controller, display, "UPDATE_INFO",
                          [&](xmlstr* xml) { write_title_and_statistics(xml, controller, display); });
    }
    list.unlock();
    answer(controller, m, TK_SYS_ACK);
    return;
  }
  // Unlike a malformed order or view change, a malformed update is refused with TK_SYS_NAK.
  answer(controller, m, TK_SYS_NAK);
}

void handlemsg_reload(KdsController& controller, MB_Message* m) {
  const switchyard::ParamValues values = switchyard::read_params(m, 10);
  if (!view_request_ok(controller, m, values)) return;
  // Each value names a view, and one named twice is reloaded twice. The list lock is taken anew
  // for each view, so the list may change in between.
  for (size_t i = 0; i < switchyard::param_count(values); ++i) {
    const std::string& view = *values[i];
    sys_log_debug("[kds] Reloading KDS with view %s", view.c_str());
    int count = 0;
    {
      kitbag::AprReadLockGuard list(controller.listLock);
      for (kdsctx* display : kitbag::ll_items(controller.displays)) {
        // The enabled flag is not checked: disabled displays are told to reload as well.
        if (!same_view(display->view, view.c_str())) continue;
        sys_log_debug("[kds][%d] Reloading KDS", display->kdsId);
        const kitbag::AprLockGuard lock(display->lock);
        send_simple_change(controller, display, "RELOAD", "Reload");
        ++count;
      }
    }
    sys_log_debug("[kds] Reloaded %d KDS with view %s", count, view.c_str());
  }
  answer(controller, m, TK_SYS_ACK);
}

}  // namespace galley
