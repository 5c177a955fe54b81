/*
 * The BUMP_BAR event: a key pressed on a display's bump bar. The event is
 * answered at once (the publisher is not held while the change travels);
 * its document names the bump bar and the key code. The first enabled
 * display owning a bump bar of that name maps the key to the first of the
 * bar's commands whose key codes list it: a zoom command moves the
 * display's zoom level (round the list) and sends the new layout, any
 * other command goes to the front end as a COMMAND change.
 *
 * A key code is a number only when its whole text is one, in decimal, in
 * hexadecimal after "0x" or in octal after a leading 0; a malformed one
 * ("08", "12x") matches no command, so it never triggers another key's.
 */
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "galley.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/rwlock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/cxx/unsigned_text.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace galley {
namespace {

constexpr std::string_view kSeparators = ".|/\\";

ZoomLevel* next_level(kdsctx* display) {
  ZoomLevel* current = display->currentZoom;
  if (!current) return display->zoomLevels;
  return current->link.next ? reinterpret_cast<ZoomLevel*>(current->link.next) : display->zoomLevels;
}

ZoomLevel* previous_level(kdsctx* display) {
  ZoomLevel* current = display->currentZoom;
  if (current && current->link.prev) return reinterpret_cast<ZoomLevel*>(current->link.prev);
  ZoomLevel* last = display->zoomLevels;
  for (ZoomLevel* level : kitbag::ll_items(display->zoomLevels)) last = level;
  return last;
}

// The first command of the bar one of whose key codes is `key`.
const KdsEntry* command_of(const BumpBar* bar, unsigned long key) {
  for (const KdsEntry* command : kitbag::ll_items(bar->commands->first)) {
    if (!command->name || !command->value) continue;
    std::string_view codes = command->value;
    while (!codes.empty()) {
      const size_t end = codes.find_first_of(kSeparators);
      const std::optional<unsigned long> code = parse_keycode(codes.substr(0, end));
      if (code && *code == key) return command;
      if (end == std::string_view::npos) break;
      codes.remove_prefix(end + 1);
    }
  }
  return nullptr;
}

// The first enabled display of the list with a bump bar of the name, and
// that bar; the list lock is held only for the search.
std::pair<kdsctx*, const BumpBar*> owner_of(KdsController& controller, const char* name) {
  const kitbag::AprReadLockGuard list(controller.listLock);
  for (kdsctx* display : kitbag::ll_items(controller.displays)) {
    if (!read_changing(display).enabled) continue;
    for (const BumpBar* bar : kitbag::ll_items(display->bumpBars)) {
      if (bar->name && std::strcmp(bar->name, name) == 0) return {display, bar};
    }
  }
  return {nullptr, nullptr};
}

}  // namespace

std::optional<unsigned long> parse_keycode(std::string_view text) {
  // Leading zeros are still the number; one past unsigned long is none.
  const std::optional<kitbag::UnsignedText> number = kitbag::read_unsigned_text(text);
  if (!number || number->overflow) return std::nullopt;
  return number->value;
}

std::optional<BumpBarKey> read_bumpbar_event(const char* text) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_string(text, pugi::parse_default);
  if (!parsed) {
    sys_log_warn("[kds] Error parsing event XML (error #%d: %s).", static_cast<int>(parsed.status),
                 parsed.description());
    return std::nullopt;
  }
  const pugi::xml_node bar_node = document.document_element().child("BumpBar");
  if (!bar_node) {
    sys_log_warn("[kds] <BumpBar> tag not found!");
    return std::nullopt;
  }
  const pugi::xml_attribute name = bar_node.attribute("name");
  const pugi::xml_attribute keycode = bar_node.attribute("keycode");
  if (!name || !keycode) {
    sys_log_warn("[kds] 'name' and 'keycode' attributes are mandatory");
    return std::nullopt;
  }
  BumpBarKey event{name.value(), parse_keycode(keycode.value()), std::nullopt};
  if (const pugi::xml_attribute timestamp = bar_node.attribute("timestamp")) event.timestamp = timestamp.value();
  return event;
}

void event_bumpbar(KdsController& controller, MB_Message* message, const switchyard::ParamValues& values) {
  kitbag::TrackedPtr<char> copy = kitbag::adopt_tracked(kitbag::tracked_strdup(values[0] ? *values[0] : ""));
  answer(controller, message, message->token);
  if (!copy) {
    sys_log_error("[kds] Out-of-memory");
    return;
  }
  const std::optional<BumpBarKey> event = read_bumpbar_event(copy.get());
  if (!event) return;
  const std::optional<unsigned long> key = event->key;

  // Plain variables, not a structured binding: the change writers below
  // capture the display, which clang does not allow of a binding.
  const std::pair<kdsctx*, const BumpBar*> owner = owner_of(controller, event->name.c_str());
  kdsctx* const display = owner.first;
  const BumpBar* const bar = owner.second;
  const char* command_name = "none";
  if (display) {
    const kitbag::AprLockGuard lock(display->lock);
    const KdsEntry* command = key ? command_of(bar, *key) : nullptr;
    if (command) {
      command_name = command->name;
      const bool next = strcasecmp(command->name, "Zoom") == 0 || strcasecmp(command->name, "ZoomNext") == 0;
      const bool previous = strcasecmp(command->name, "ZoomPrevious") == 0;
      if (next || previous) {
        ZoomLevel* level = next ? next_level(display) : previous_level(display);
        if (level != display->currentZoom) {
          display->currentZoom = level;
          notify_model_change(controller, display, "LAYOUT",
                              [&](xmlstr* xml) { write_layout(xml, controller, display); });
        }
      } else {
        display->pendingCommand = command->name;
        notify_model_change(controller, display, "COMMAND", [&](xmlstr* xml) {
          xmlstr_addTag(xml, "Command");
          xmlstr_addAttribute(xml, "name", display->pendingCommand);
          xmlstr_closeTag(xml);
        });
        display->pendingCommand = nullptr;
      }
    }
  }
  sys_log_debug("[kds][%d] Bump bar event received from [%s] key [%lu] command [%s] timestamp [%s]",
                display ? display->kdsId : -1, event->name.c_str(), key ? *key : 0UL, command_name,
                event->timestamp ? event->timestamp->c_str() : "none");
}

}  // namespace galley
