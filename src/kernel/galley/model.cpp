/*
 * The KdsModel document of a display and the change events that follow it
 * ("KDS<id>", one changed part each).
 *
 * A display that shows another display's view takes its appearance (the
 * parts marked so below) from that display; the rest is its own. The
 * writer runs under the display's own lock. The configured fields of every
 * display never change after the start and are read as they are; the
 * fields that requests change on another display (its title, statistics
 * and enabled flag) are copied under that display's field lock, a lock
 * taken for nothing else and never held while waiting for another, so two
 * display locks are never held at once and a title being replaced is
 * never read half freed.
 *
 * notify_model_change releases the display's lock while the event travels
 * (up to 45 s) and takes it again before it returns.
 */
#include <cerrno>
#include <cstdio>
#include <string>

#include "galley.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/cxx/handles.h"

namespace galley {
namespace {

// Microseconds, the unit of APR time intervals: 45'000'000 / 1'000'000 = 45 seconds.
constexpr int64_t kEventTimeoutUsec = 45'000'000;

// Returns string literals, so the pointer stays valid for as long as a caller keeps it, as the
// settings array in write_layout does.
const char* flag(bool value) { return value ? "true" : "false"; }

// Entries with both a name and a value, as elements `tag` (name, value).
void write_pairs(xmlstr* xml, const KdsTable* table, const char* tag) {
  // A buzzer or bump bar may have no table; its element is then written without children.
  if (!table) return;
  for (const KdsEntry* entry : kitbag::ll_items(table->first)) {
    // Entries of a text list have no name, so one passed here by mistake would write nothing.
    if (!entry->name || !entry->value) continue;
    xmlstr_addTag(xml, tag);
    xmlstr_addAttribute(xml, "name", entry->name);
    xmlstr_addAttribute(xml, "value", entry->value);
    xmlstr_closeTag(xml);
  }
}

// Values of a text list, as elements `tag` with the value as content.
void write_values(xmlstr* xml, const KdsTable* table, const char* tag) {
  // Unlike write_pairs this reads the table without a NULL test, so callers check it first.
  for (const KdsEntry* entry : kitbag::ll_items(table->first)) {
    if (entry->value) xmlstr_addValueTag(xml, tag, entry->value);
  }
}

// `now` must be the copy taken from `appearance` itself, or the figures of one display would be
// paired with the time goal of another. The goal is configured text and needs no lock.
void write_statistics(xmlstr* xml, const kdsctx* appearance, const Changing& now) {
  xmlstr_addTag(xml, "Statistics");
  xmlstr_addAttributeInt(xml, "servedQty", now.servedQty);
  xmlstr_addAttributeInt(xml, "servedTimeAverage", now.servedTimeAverage);
  xmlstr_addAttributeInt(xml, "taggedQty", now.taggedQty);
  xmlstr_addAttributeInt(xml, "taggedTimeAverage", now.taggedTimeAverage);
  xmlstr_addAttribute(xml, "displayTimeGoal", appearance->displayTimeGoal);
  xmlstr_closeTag(xml);
}

}  // namespace

// Copies all the changing fields under one hold of the field lock, so the title and the figures
// belong to the same moment. The caller writes from the copy after the lock is released.
Changing read_changing(const kdsctx* display) {
  Changing now;
  const kitbag::AprLockGuard fields(display->fieldLock);
  // A std::string cannot be built from NULL, so a missing title becomes an empty one.
  now.title = display->title ? display->title : "";
  now.servedQty = display->servedQty;
  now.servedTimeAverage = display->servedTimeAverage;
  now.taggedQty = display->taggedQty;
  now.taggedTimeAverage = display->taggedTimeAverage;
  now.enabled = display->enabled;
  return now;
}

// Follows one replacement only: when display 1 shows 2 and 2 shows 3, the result for 1 is display
// 2, not 3. If two displays share an id, the first in the list wins. The result is borrowed from
// the list.
const kdsctx* appearance_of(const KdsController& controller, const kdsctx* display) {
  if (display->replacementId == -1) return display;
  for (const kdsctx* other : kitbag::ll_items(controller.displays)) {
    if (other->kdsId == display->replacementId) return other;
  }
  // No display has the replacement id, so the display keeps its own appearance.
  return display;
}

void write_layout(xmlstr* xml, const KdsController& controller, const kdsctx* display) {
  const kdsctx* look = appearance_of(controller, display);
  // The zoom is the display's own even while the rest of the layout is borrowed. Without a current
  // zoom the Layout element carries no attributes.
  const ZoomLevel* zoom = display->currentZoom;
  xmlstr_addTag(xml, "Layout");
  if (zoom) {
    xmlstr_addAttributeInt(xml, "cols", zoom->cols);
    xmlstr_addAttributeInt(xml, "rows", zoom->rows);
    xmlstr_addAttributeInt(xml, "hold", zoom->hold);
    xmlstr_addAttributeInt(xml, "total", zoom->total);
    xmlstr_addAttributeInt(xml, "lines", zoom->lines);
    xmlstr_addAttributeInt(xml, "fontsize", zoom->fontsize);
    xmlstr_addAttributeInt(xml, "imageLines", zoom->imageLines);
  }
  // A NULL table leaves Colors out and an empty one writes an empty element, whereas DisplayOn
  // below is written either way.
  if (look->colors) {
    xmlstr_addTag(xml, "Colors");
    write_pairs(xml, look->colors, "Color");
    xmlstr_closeTag(xml);
  }
  xmlstr_addTag(xml, "DisplayOn");
  if (look->displayOn) write_values(xml, look->displayOn, "Status");
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "Settings");
  const std::pair<const char*, const char*> settings[] = {
      {"cellDoubleClick", look->cellDoubleClick},
      {"showOrderCounter", flag(look->showOrderCounter)},
      {"showMultipliedQty", flag(look->showMultipliedQuantity)},
      {"showHeader", flag(look->showHeader)},
  };
  for (const auto& [name, value] : settings) {
    xmlstr_addTag(xml, "Setting");
    xmlstr_addAttribute(xml, "name", name);
    xmlstr_addAttribute(xml, "value", value);
    xmlstr_closeTag(xml);
  }
  xmlstr_closeTag(xml);
  xmlstr_closeTag(xml);
}

void write_title_and_statistics(xmlstr* xml, const KdsController& controller, const kdsctx* display) {
  const kdsctx* look = appearance_of(controller, display);
  // One copy serves both elements, so the event never mixes an old title with new statistics.
  const Changing now = read_changing(look);
  xmlstr_addTag(xml, "Title");
  xmlstr_addAttribute(xml, "desc", now.title.c_str());
  xmlstr_closeTag(xml);
  write_statistics(xml, look, now);
}

// Mixes two sources: `look` gives the appearance, `display` what stays its own. If display 3 shows
// display 5, kdsId is 3, the title, language and thresholds are those of 5, the printer, buzzers
// and bump bars are those of 3, and ReplacementId is 5.
void write_model(xmlstr* xml, const KdsController& controller, const kdsctx* display) {
  const kdsctx* look = appearance_of(controller, display);
  // Taken once and used for Title, the KDSs list and Statistics, so a request that changes the
  // title midway cannot make the document contradict itself.
  const Changing now = read_changing(look);
  xmlstr_addTag(xml, "KdsModel");
  xmlstr_addAttributeInt(xml, "kdsId", display->kdsId);
  xmlstr_addTag(xml, "Printer");
  xmlstr_addAttribute(xml, "id", display->printer);
  xmlstr_addAttribute(xml, "report", display->report);
  xmlstr_closeTag(xml);
  write_layout(xml, controller, display);
  xmlstr_addTag(xml, "Thresholds");
  // Slot 0 is unused and the slot number is the id. Empty slots are skipped, so ids may have gaps:
  // with only slots 1 and 4 set, the ids written are 1 and 4.
  for (int n = 1; n < kThresholdSlots; ++n) {
    if (!look->thresholds[n]) continue;
    xmlstr_addTag(xml, "Threshold");
    xmlstr_addAttributeInt(xml, "id", n);
    xmlstr_addAttribute(xml, "value", look->thresholds[n]);
    xmlstr_closeTag(xml);
  }
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "Language");
  xmlstr_addAttribute(xml, "name", look->language);
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "Title");
  xmlstr_addAttribute(xml, "desc", now.title.c_str());
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "CellFormat");
  xmlstr_addAttribute(xml, "header", look->cellHeader);
  xmlstr_addAttribute(xml, "footer", look->cellFooter);
  xmlstr_addAttribute(xml, "showItems", flag(look->showCellItems));
  xmlstr_addAttribute(xml, "showVoidOrders", flag(look->showVoidOrders));
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "Effects");
  xmlstr_addAttribute(xml, "state", look->effects);
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "Carousel");
  xmlstr_addAttribute(xml, "state", look->carousel);
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "Buzzers");
  xmlstr_addAttribute(xml, "simulate", flag(display->simulateBuzzer));
  for (const Buzzer* buzzer : kitbag::ll_items(display->buzzers)) {
    xmlstr_addTag(xml, "Buzzer");
    xmlstr_addAttribute(xml, "name", buzzer->name);
    write_pairs(xml, buzzer->parameters, "Parameter");
    xmlstr_closeTag(xml);
  }
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "BumpBars");
  xmlstr_addAttribute(xml, "simulate", flag(display->simulateBumpBar));
  for (const BumpBar* bar : kitbag::ll_items(display->bumpBars)) {
    xmlstr_addTag(xml, "BumpBar");
    xmlstr_addAttribute(xml, "name", bar->name);
    write_pairs(xml, bar->commands, "Command");
    xmlstr_closeTag(xml);
  }
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "SelectableIds");
  xmlstr_addAttribute(xml, "value", display->selectableIds);
  xmlstr_addAttribute(xml, "showTabs", flag(display->showIdTabs));
  xmlstr_closeTag(xml);
  // Depends on the id alone, so the element also appears when no display matches it and the
  // appearance is the display's own.
  if (display->replacementId != -1) {
    xmlstr_addTag(xml, "ReplacementId");
    xmlstr_addAttributeInt(xml, "id", display->replacementId);
    xmlstr_closeTag(xml);
  }
  xmlstr_addTag(xml, "KDSs");
  // Lists disabled displays and this one too. Each title is copied under its own field lock, which
  // is released before the next is taken.
  for (const kdsctx* other : kitbag::ll_items(controller.displays)) {
    const std::string title = other == look ? now.title : read_changing(other).title;
    xmlstr_addTag(xml, "KDS");
    xmlstr_addAttributeInt(xml, "id", other->kdsId);
    xmlstr_addAttribute(xml, "desc", title.c_str());
    xmlstr_closeTag(xml);
  }
  xmlstr_closeTag(xml);
  xmlstr_addTag(xml, "EnableTagging");
  xmlstr_addAttribute(xml, "value", flag(look->enableTagging));
  xmlstr_closeTag(xml);
  if (look->cellActions) {
    xmlstr_addTag(xml, "CellActions");
    write_values(xml, look->cellActions, "Action");
    xmlstr_closeTag(xml);
  }
  if (display->modifierPrefixes) {
    xmlstr_addTag(xml, "ModifierPrefixes");
    write_pairs(xml, display->modifierPrefixes, "Prefix");
    xmlstr_closeTag(xml);
  }
  write_statistics(xml, look, now);
  xmlstr_closeTag(xml);
}

// The mutex is nested, so a caller holding it twice would still own it after the single unlock
// below and would block the display's other users for the whole send.
int notify_model_change(KdsController& controller, kdsctx* display, const char* type, const PartWriter& part) {
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder(nullptr);
  // Returns with the display's lock still held, as on the normal path.
  if (!xml) {
    sys_log_error("[kds][%d] Out-of-memory", display->kdsId);
    return ENOMEM;
  }
  // The longest subject is "KDS-2147483648", 14 characters and the terminator, which fits in 32
  // bytes.
  char subject[32];
  std::snprintf(subject, sizeof subject, "KDS%d", display->kdsId);
  xmlstr_addTag(xml.get(), "Event");
  xmlstr_addAttribute(xml.get(), "subject", subject);
  xmlstr_addAttribute(xml.get(), "type", type);
  // Runs under the display's lock with Event still open, so the writer must close every element it
  // opens; otherwise the next close would end the wrong one.
  part(xml.get());
  xmlstr_closeTag(xml.get());
  char* text = nullptr;
  xmlstr_getBuffer(xml.get(), &text, nullptr);

  // The document is complete by now, so the send needs no display field that can change. Other
  // requests may alter the display during the wait, so a caller must read its fields again
  // afterwards.
  apr_thread_mutex_unlock(display->lock);
  int status = 0;
  // The reply is owned here and released on return; only the status decides the result.
  switchyard::MessagePtr reply(MB_EasyEvtSend(controller.bus, subject, type, text, 0, 0, nullptr, kEventTimeoutUsec,
                                              &status, __FILE__, __LINE__));
  if (status != 0)
    sys_log_warn("[kds][%d] Could not send event subject '%s' to HttpInterface. rc: %d", display->kdsId, subject,
                 status);
  // The builder is kept until the send is over because `text` was obtained from it, and is freed
  // before the lock is taken again.
  xml.reset();
  apr_thread_mutex_lock(display->lock);
  return status;
}

}  // namespace galley
