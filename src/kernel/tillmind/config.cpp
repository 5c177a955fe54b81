/*
 * The PosController group of the configuration: the defaults of the POS
 * groups, the additional event subjects and the user control type. When
 * the group is missing the controller runs with main screen 0, no language,
 * no block time, no additional events and user control type 0.
 */
#include <climits>
#include <cstring>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "tillmind.h"

namespace {

constexpr const char* kGroup = "PosController";

void free_text(char*& text) {
  if (text) sys_free(text);
  text = nullptr;
}

int clamp_int(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// "QSR" or "1" is 1, "TS" or "2" is 2, compared exactly; anything else 1.
int user_control_type(const char* text) {
  if (std::strcmp(text, "TS") == 0 || std::strcmp(text, "2") == 0) return USER_CONTROL_TS;
  return USER_CONTROL_QSR;
}

}  // namespace

int read_controller_config(controller_ctx* ctl, almanac_config* config) {
  almanac_group* group = almanac_GetGroupLevel1ByName(config, kGroup);
  if (!group) {
    sys_log_warn("Could not find group 'PosController' on configuration file.");
    ctl->default_main_screen = 0;
    ctl->default_language = nullptr;
    ctl->default_block_time = -1;
    ctl->event_count = 0;
    ctl->user_control_type = USER_CONTROL_NONE;
    return 0;
  }
  ctl->default_main_screen = clamp_int(cfgeasy_GetKeyNumber(config, "PosController.defaultMainScreen", 1));
  ctl->default_block_time = clamp_int(cfgeasy_GetKeyNumber(config, "PosController.defaultBlockTime", -1));
  ctl->default_language = kitbag::tracked_strdup(cfgeasy_GetKeyValue(config, "PosController.defaultLanguage", "en"));
  if (!ctl->default_language) return SE_MEMORY;

  const char* subjects[TILLMIND_MAX_EVENTS] = {};
  const int count = almanac_GetKeyValues(almanac_GetKeyByName(group, "additionalEvents"), TILLMIND_MAX_EVENTS, subjects);
  for (int i = 0; i < count; ++i) {
    ctl->events[i] = kitbag::tracked_strdup(subjects[i] ? subjects[i] : "");
    if (!ctl->events[i]) return SE_MEMORY;
    ctl->event_count = i + 1;
  }

  const char* type = cfgeasy_GetKeyValue(config, "PosController.userControlType", "QSR");
  ctl->user_control_type = user_control_type(type);
  sys_log_debug("PosController.userControlType == [%s]", type);
  return 0;
}

void release_controller_config(controller_ctx* ctl) {
  free_text(ctl->default_language);
  for (int i = 0; i < ctl->event_count; ++i) free_text(ctl->events[i]);
  ctl->event_count = 0;
}
