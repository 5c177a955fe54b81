/*
 * The display contexts: one kdsctx per child group of the configuration's
 * group KDS, read key by key in a fixed order with each key's own rule,
 * then its bump bars, buzzers, zoom levels, thresholds, colours and
 * modifier prefixes.
 *
 * Every text a context holds is a tracked copy it owns, so one release
 * frees a display whatever step made it fail. A display that cannot be
 * made whole (no View, a copy that fails) is released and left out with
 * its ERROR line; the others start. A bump bar, buzzer, zoom level or
 * table entry that cannot be made is skipped with its line and the display
 * keeps the rest. Displays, bump bars and buzzers go to the head of their
 * lists, zoom levels and table entries to the tail: the model and the
 * searches follow those orders.
 */
#include <strings.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "almanac/cfgeasy.h"
#include "galley.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace galley {
namespace {

constexpr const char* kGroup = "KDS";

struct DisplayRelease {
  void operator()(kdsctx* display) const noexcept { release_kdsctx(display); }
};
using DisplayPtr = std::unique_ptr<kdsctx, DisplayRelease>;

int32_t to_int32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool present(const char* text) { return text && *text; }

// Read as "true unless the value is false": only "false" in any case is false.
bool true_unless_false(const char* text) { return !text || strcasecmp(text, "false") != 0; }

void free_table(KdsTable* table) {
  if (!table) return;
  for (KdsEntry* entry : kitbag::ll_items<KdsEntry>(table->first)) {
    sys_free(entry->name);
    sys_free(entry->value);
    sys_free(entry);
  }
  sys_free(table);
}

// Appends an entry; false when memory is short (nothing added).
bool add_entry(KdsTable* table, const char* name, const char* value) {
  auto entry = kitbag::tracked_calloc<KdsEntry>();
  if (!entry) return false;
  if (name && !(entry->name = kitbag::tracked_strdup(name))) return false;
  if (value && !(entry->value = kitbag::tracked_strdup(value))) {
    sys_free(entry->name);
    return false;
  }
  ll_insert(&table->first, nullptr, entry.release());
  return true;
}

// The new, empty table; NULL when memory is short.
KdsTable* new_table() { return kitbag::tracked_calloc<KdsTable>().release(); }

// Every key of the group as name to first value, in the group's order.
// False when an entry cannot be made.
bool fill_table(KdsTable* table, almanac_group* group) {
  for (almanac_key* key = almanac_GetFirstKey(group); key; key = almanac_GetNextKey(key)) {
    if (!add_entry(table, almanac_GetKeyName(key), almanac_GetKeyValue(key))) return false;
  }
  return true;
}

// The values of an array key as a text list; false when memory is short.
bool fill_values(KdsTable* table, almanac_key* key, int32_t id, const char* label) {
  const int count = almanac_GetKeyValues(key, 0, nullptr);
  std::vector<const char*> values(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0) almanac_GetKeyValues(key, count, values.data());
  for (const char* value : values) {
    sys_log_debug("[kds][%d] %s:%s", id, label, value ? value : "");
    if (!add_entry(table, nullptr, value ? value : "")) return false;
  }
  return true;
}

// Copies the text into the field; false (logged) when memory is short.
bool copy_field(char** field, const char* text, const char* what, const char* name) {
  *field = kitbag::tracked_strdup(text ? text : "");
  if (*field) return true;
  sys_log_error("[kds] Error allocating %s for %s %s", what, kGroup, name);
  return false;
}

void parse_bumpbars(kdsctx* display, almanac_group* parent) {
  almanac_group* bars = almanac_GetGroupByName(parent, "BumpBars");
  if (!bars) return;
  for (almanac_group* group = almanac_GetFirstChildGroup(bars); group; group = almanac_GetNextGroup(group)) {
    const char* name = almanac_GetGroupName(group);
    auto bar = kitbag::tracked_calloc<BumpBar>();
    if (!bar) {
      sys_log_error("[kds] Out of memory allocating bump bar struct for %s", name);
      continue;
    }
    if (!(bar->name = kitbag::tracked_strdup(name))) {
      sys_log_error("[kds] Out of memory allocating bump bar name for %s", name);
      continue;
    }
    bar->commands = new_table();
    if (!bar->commands || !fill_table(bar->commands, group)) {
      sys_log_error("[kds] Out of memory allocating bump bar commands for %s", name);
      free_table(bar->commands);
      sys_free(bar->name);
      continue;
    }
    ll_insertbefore(&display->bumpBars, display->bumpBars, bar.release());
  }
}

void parse_buzzers(kdsctx* display, almanac_group* parent) {
  almanac_group* buzzers = almanac_GetGroupByName(parent, "Buzzers");
  if (!buzzers) return;
  for (almanac_group* group = almanac_GetFirstChildGroup(buzzers); group; group = almanac_GetNextGroup(group)) {
    const char* name = almanac_GetGroupName(group);
    auto buzzer = kitbag::tracked_calloc<Buzzer>();
    if (buzzer && (buzzer->name = kitbag::tracked_strdup(name)) != nullptr) buzzer->parameters = new_table();
    if (!buzzer || !buzzer->parameters || !fill_table(buzzer->parameters, group)) {
      sys_log_error("[kds] Out of memory allocating buzzer for %s", name);
      if (buzzer) {
        free_table(buzzer->parameters);
        sys_free(buzzer->name);
      }
      continue;
    }
    ll_insertbefore(&display->buzzers, display->buzzers, buzzer.release());
  }
}

// A key of a zoom level read from its leading digits, or the default.
int32_t level_number(almanac_group* group, const char* key, int32_t fallback) {
  const char* text = almanac_GetKeyValueByName(group, key);
  return text ? to_int32(cfgeasy_ToNumber(text, fallback)) : fallback;
}

// Appends a level; false when memory is short.
bool append_level(kdsctx* display, const ZoomLevel& level) {
  auto copy = kitbag::tracked_calloc<ZoomLevel>();
  if (!copy) return false;
  *copy = level;
  copy->link = {};
  if (!(copy->name = kitbag::tracked_strdup(level.name ? level.name : ""))) return false;
  ll_insert(&display->zoomLevels, nullptr, copy.release());
  return true;
}

// The display's zoom levels; false (logged) when the default levels it
// needs cannot be made.
bool parse_zoomlevels(kdsctx* display, almanac_group* parent, const char* name) {
  if (almanac_group* levels = almanac_GetGroupByName(parent, "ZoomLevels")) {
    for (almanac_group* group = almanac_GetFirstChildGroup(levels); group; group = almanac_GetNextGroup(group)) {
      const char* level_name = almanac_GetGroupName(group);
      ZoomLevel level{};
      level.name = const_cast<char*>(level_name);
      level.cols = level_number(group, "Cols", 0);
      level.rows = level_number(group, "Rows", 0);
      if (level.cols == 0 || level.rows == 0) {
        sys_log_error("[kds] Invalid zoom level for %s", level_name);
        continue;
      }
      level.hold = level_number(group, "HoldCellStart", -1);
      level.total = level_number(group, "TotalCell", -1);
      level.lines = level_number(group, "Lines", 21);
      level.fontsize = level_number(group, "FontSize", -1);
      level.imageLines = level_number(group, "ImageLines", 0);
      if (!append_level(display, level)) sys_log_error("[kds] Error allocating zoom level for %s", level_name);
    }
  }
  if (display->zoomLevels) return true;
  static const ZoomLevel kDefaults[] = {
      {{}, const_cast<char*>("1"), 8, 2, -1, -1, 21, -1, 0},
      {{}, const_cast<char*>("2"), 4, 2, -1, -1, 16, -1, 0},
  };
  for (const ZoomLevel& level : kDefaults) {
    if (!append_level(display, level)) {
      sys_log_error("[kds] Error allocating zoom level for %s", name);
      return false;
    }
  }
  return true;
}

// A subgroup read as a table of name to value, with the lines of its
// caller (parse_colors, parse_mod_prefixes).
void parse_named_table(KdsTable** out, kdsctx* display, almanac_group* parent, const char* subgroup,
                       const char* function, const char* table_name) {
  almanac_group* group = almanac_GetGroupByName(parent, subgroup);
  if (!group) {
    sys_log_as(SYS_LOG_DEBUG, function, "[kds][%d] %s group not found", display->kdsId, subgroup);
    return;
  }
  KdsTable* table = new_table();
  if (!table) {
    sys_log_as(SYS_LOG_ERROR, function, "[kds][%d] Error allocating %s table", display->kdsId, table_name);
    return;
  }
  for (almanac_key* key = almanac_GetFirstKey(group); key; key = almanac_GetNextKey(key)) {
    if (!add_entry(table, almanac_GetKeyName(key), almanac_GetKeyValue(key)))
      sys_log_as(SYS_LOG_ERROR, function, "[kds][%d] Out of memory adding '%s' to the %s table", display->kdsId,
                 almanac_GetKeyName(key), subgroup);
  }
  *out = table;
}

void parse_colors(kdsctx* display, almanac_group* parent) {
  sys_log_debug("[kds][%d] Getting Colors group", display->kdsId);
  parse_named_table(&display->colors, display, parent, "Colors", __func__, "colors");
}

void parse_mod_prefixes(kdsctx* display, almanac_group* parent) {
  parse_named_table(&display->modifierPrefixes, display, parent, "ModifierPrefixes", __func__, "ModifierPrefixes");
}

// A list key (CellActions, DisplayOn) read into *out; false (logged) when
// memory is short. An absent key leaves *out NULL.
bool parse_list(KdsTable** out, kdsctx* display, almanac_group* group, const char* key_name, const char* label,
                const char* name) {
  almanac_key* key = almanac_GetKeyByName(group, key_name);
  if (!key) return true;
  *out = new_table();
  if (*out && fill_values(*out, key, display->kdsId, label)) return true;
  sys_log_error("[kds] Error allocating %s for %s %s", key_name, kGroup, name);
  return false;
}

// The display of one group, or NULL (logged) when it is left out.
kdsctx* build_display(apr_pool_t* pool, almanac_group* group, const char* name) {
  DisplayPtr display(create_kdsctx(to_int32(cfgeasy_ToNumber(name, 0)), pool));
  if (!display) {
    sys_log_error("[kds] Cannot create KDS context for %s %s", kGroup, name);
    return nullptr;
  }
  kdsctx* d = display.get();
  const auto value = [group](const char* key) { return almanac_GetKeyValueByName(group, key); };
  // Absent or empty gives the default.
  const auto or_default = [&](const char* key, const char* fallback) {
    const char* text = value(key);
    return present(text) ? text : fallback;
  };
  // Only an absent key gives the default; an empty value is kept.
  const auto unless_absent = [group](const char* key, const char* fallback) {
    almanac_key* k = almanac_GetKeyByName(group, key);
    if (!k) return fallback;
    const char* text = almanac_GetKeyValue(k);
    return text ? text : "";
  };

  const char* view = value("View");
  if (!present(view)) {
    sys_log_error("[kds] Undefined view name for %s %s", kGroup, name);
    return nullptr;
  }
  const char* title = or_default("Title", "");
  if (!copy_field(&d->view, view, "view name", name) ||
      !copy_field(&d->language, or_default("Language", "en"), "language", name) ||
      !copy_field(&d->title, title, "title", name) ||
      !copy_field(&d->configuredTitle, title, "original_title", name) ||
      !copy_field(&d->effects, or_default("Effects", "on"), "effects", name) ||
      !copy_field(&d->carousel, or_default("Carousel", "true"), "carousel", name))
    return nullptr;
  d->showCellItems = true_unless_false(value("ShowCellItems"));
  d->showVoidOrders = true_unless_false(value("ShowVoidOrders"));
  if (!copy_field(&d->cellHeader, unless_absent("CellHeader", "POS#{posid%0100} - #{major%0100}/#{minor} - #{time}"),
                  "cell header", name) ||
      !copy_field(&d->cellFooter, unless_absent("CellFooter", "#{status} (#{total})"), "cell footer", name))
    return nullptr;
  d->simulateBumpBar = cfgeasy_IsTrue(value("SimulateBumpBar")) != 0;
  d->simulateBuzzer = cfgeasy_IsTrue(value("SimulateBuzzer")) != 0;
  if (!copy_field(&d->printer, unless_absent("Printer", "printer1"), "printer", name) ||
      !copy_field(&d->report, unless_absent("Report", "pick_list"), "report", name) ||
      !copy_field(&d->selectableIds, unless_absent("SelectableIds", ""), "selectable ids", name))
    return nullptr;
  d->enableTagging = cfgeasy_IsTrue(value("EnableTagging")) != 0;
  if (!parse_list(&d->cellActions, d, group, "CellActions", "action", name)) return nullptr;
  d->showIdTabs = cfgeasy_IsTrue(value("ShowIdTabs")) != 0;
  if (!parse_list(&d->displayOn, d, group, "DisplayOn", "prod_state", name)) return nullptr;
  if (!d->displayOn) {
    d->displayOn = new_table();
    if (!d->displayOn || !add_entry(d->displayOn, nullptr, "NORMAL") || !add_entry(d->displayOn, nullptr, "HELD")) {
      sys_log_error("[kds] Error allocating %s for %s %s", "DisplayOn", kGroup, name);
      return nullptr;
    }
  }
  if (!copy_field(&d->cellDoubleClick, unless_absent("CellDoubleClick", "SERVED"), "cell double-click", name))
    return nullptr;
  d->showOrderCounter = cfgeasy_IsTrue(value("ShowOrderCounter")) != 0;
  d->showMultipliedQuantity = true_unless_false(value("ShowMultipliedQuantity"));
  if (const char* goal = value("displayTimeGoal"); present(goal) &&
                                                   !copy_field(&d->displayTimeGoal, goal, "display time goal", name))
    return nullptr;
  d->showHeader = cfgeasy_IsTrue(value("ShowHeader")) != 0;

  parse_bumpbars(d, group);
  parse_buzzers(d, group);
  if (!parse_zoomlevels(d, group, name)) return nullptr;
  for (int n = 1; n < kThresholdSlots; ++n) {
    char key[16];
    std::snprintf(key, sizeof key, "Threshold%.2d", n);
    const char* threshold = value(key);
    if (threshold && !copy_field(&d->thresholds[n], threshold, key, name)) return nullptr;
  }
  parse_colors(d, group);
  parse_mod_prefixes(d, group);
  d->currentZoom = d->zoomLevels;
  return display.release();
}

}  // namespace

kdsctx* create_kdsctx(int32_t id, apr_pool_t* pool) {
  auto display = kitbag::tracked_calloc<kdsctx>();
  if (!display) return nullptr;
  display->kdsId = id;
  display->replacementId = -1;
  display->enabled = true;
  if (const apr_status_t rv = apr_thread_mutex_create(&display->lock, APR_THREAD_MUTEX_NESTED, pool);
      rv != APR_SUCCESS) {
    sys_log_error("[kds][%d] Error calling apr_thread_mutex_create. rc: %d", id, rv);
    return nullptr;
  }
  if (const apr_status_t rv = apr_thread_mutex_create(&display->fieldLock, APR_THREAD_MUTEX_DEFAULT, pool);
      rv != APR_SUCCESS) {
    sys_log_error("[kds][%d] Error calling apr_thread_mutex_create. rc: %d", id, rv);
    apr_thread_mutex_destroy(display->lock);
    return nullptr;
  }
  return display.release();
}

void release_kdsctx(kdsctx* display) {
  if (!display) return;
  for (char* text : {display->view, display->language, display->title, display->configuredTitle, display->effects,
                     display->carousel, display->cellHeader, display->cellFooter, display->printer, display->report,
                     display->selectableIds, display->cellDoubleClick, display->displayTimeGoal})
    sys_free(text);
  for (char* threshold : display->thresholds) sys_free(threshold);
  for (BumpBar* bar : kitbag::ll_items<BumpBar>(display->bumpBars)) {
    free_table(bar->commands);
    sys_free(bar->name);
    sys_free(bar);
  }
  for (Buzzer* buzzer : kitbag::ll_items<Buzzer>(display->buzzers)) {
    free_table(buzzer->parameters);
    sys_free(buzzer->name);
    sys_free(buzzer);
  }
  for (ZoomLevel* level : kitbag::ll_items<ZoomLevel>(display->zoomLevels)) {
    sys_free(level->name);
    sys_free(level);
  }
  for (KdsTable* table : {display->colors, display->cellActions, display->displayOn, display->modifierPrefixes})
    free_table(table);
  if (display->lock) apr_thread_mutex_destroy(display->lock);
  if (display->fieldLock) apr_thread_mutex_destroy(display->fieldLock);
  sys_free(display);
}

int create_contexts(KdsController& controller, almanac_config* config) {
  almanac_group* kds = almanac_GetGroupLevel1ByName(config, kGroup);
  if (!kds) {
    sys_log_error("[kds] Configuration error, unable to find '%s' group", kGroup);
    return SE_CFGGROUP;
  }
  apr_thread_rwlock_wrlock(controller.listLock);
  for (almanac_group* group = almanac_GetFirstChildGroup(kds); group; group = almanac_GetNextGroup(group)) {
    const char* name = almanac_GetGroupName(group);
    if (!present(name)) {
      sys_log_warn("[kds] Configuration error, undefined name for '%s' item", kGroup);
      continue;
    }
    if (kdsctx* display = build_display(controller.pool, group, name))
      ll_insertbefore(&controller.displays, controller.displays, display);
  }
  apr_thread_rwlock_unlock(controller.listLock);
  return 0;
}

void release_contexts(KdsController& controller) {
  for (kdsctx* display : kitbag::ll_items<kdsctx>(controller.displays)) release_kdsctx(display);
  controller.displays = nullptr;
}

}  // namespace galley
