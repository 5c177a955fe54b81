/*
 * Reading the `Peripherals` group into the list of logical peripherals.
 *
 * Each child group is one peripheral: its name is the logical name, `Type`
 * is required, `Parent`, `Driver` ("mirage"), `Interface` (the lower-cased
 * type for the twelve known types) and `OnLoadFailure` (abort) are
 * optional. Both libraries are looked up in the current folder when the
 * group is read, so that a missing library fails the configuration whatever
 * OnLoadFailure says. A group without name or type is skipped and does not
 * fail the step; any other faulty group is logged, left out, and fails the
 * step once every group has been read.
 *
 * Order: a peripheral without a parent goes to the head of the list, one
 * with a parent to its tail, so parents (loaded first) come before their
 * children whatever the file's order.
 */
#include <apr_strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "periph.h"

namespace {

// The types whose interface library defaults to the lower-cased type.
constexpr std::array<std::string_view, 12> kKnownTypes = {
    "bumpbar", "buzzer", "cashdrawer", "coin", "controlunit", "eft",
    "fiscalprinter", "imagecapture", "linedisplay", "msr", "printer", "simpleinput"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool known_type(std::string_view type) {
  const std::string lowered = lower(type);
  return std::find(kKnownTypes.begin(), kKnownTypes.end(), lowered) != kKnownTypes.end();
}

// A value that is present and not empty, else NULL.
const char* given(almanac_group* group, const char* key) {
  const char* value = almanac_GetKeyValueByName(group, key);
  return value && *value ? value : nullptr;
}

int32_t load_mode(const char* value) {
  if (value && apr_strnatcasecmp(value, "ignore") == 0) return PERIPH_LOAD_IGNORE;
  if (value && apr_strnatcasecmp(value, "retry") == 0) return PERIPH_LOAD_RETRY;
  return PERIPH_LOAD_ABORT;
}

// Looking a library up: found (its path copied), absent, or found with no
// memory left for the copy, which is not the same fault for the reader of
// the log.
enum class Lookup { found, absent, no_memory };

// Looks `name` up; when found, `*path` is a tracked copy of its path.
Lookup find_library(const char* name, char** path) {
  char found[kPeriphPathMax];
  if (sys_findlib(nullptr, name, found, sizeof(found)) != 1) return Lookup::absent;
  *path = kitbag::tracked_strdup(found);
  return *path ? Lookup::found : Lookup::no_memory;
}

// Fills a new record from one group; false (logged) when the group fails.
bool fill_record(periph_node* node, almanac_group* group, const char* name, const char* type) {
  node->group = group;
  node->name = kitbag::tracked_strdup(name);
  if (!node->name) {
    sys_log_error("Error allocating peripheral name '%s'", name);
    return false;
  }
  node->type = kitbag::tracked_strdup(type);
  if (!node->type) {
    sys_log_error("Error allocating peripheral type '%s'", type);
    return false;
  }
  if (const char* parent = given(group, "Parent")) {
    node->parent = kitbag::tracked_strdup(parent);
    if (!node->parent) {
      sys_log_error("Error allocating peripheral parent '%s'", parent);
      return false;
    }
  }

  const char* driver = given(group, "Driver");
  switch (find_library(driver ? driver : kDefaultDriver, &node->drvpath)) {
    case Lookup::found:
      break;
    case Lookup::no_memory:
      sys_log_error("Error allocating peripheral driver '%s'", driver ? driver : kDefaultDriver);
      return false;
    case Lookup::absent:
      if (driver) {
        sys_log_error("Unable to find a driver matching '%s'", driver);
      } else {
        sys_log_error("Unable to find default driver '%s'", kDefaultDriver);
      }
      return false;
  }

  const char* interface = given(group, "Interface");
  if (!interface && !known_type(type)) {
    sys_log_error("No default interface for type '%s'", type);
    return false;
  }
  const std::string default_interface = interface ? std::string() : lower(type);
  const char* interface_name = interface ? interface : default_interface.c_str();
  switch (find_library(interface_name, &node->itfpath)) {
    case Lookup::found:
      break;
    case Lookup::no_memory:
      sys_log_error("Error allocating peripheral interface '%s'", interface_name);
      return false;
    case Lookup::absent:
      if (interface) {
        sys_log_error("Unable to find an interface matching '%s'", interface);
      } else {
        sys_log_error("Unable to find default interface for type '%s'", type);
      }
      return false;
  }

  node->onloadfailure = load_mode(almanac_GetKeyValueByName(group, "OnLoadFailure"));
  return true;
}

}  // namespace

void PeriphFree::operator()(periph_node* node) const noexcept {
  if (!node) return;
  sys_free(node->name);
  sys_free(node->type);
  sys_free(node->itfpath);
  sys_free(node->drvpath);
  sys_free(node->parent);
  sys_free(node);
}

int load_periph_cfg(PeripheralsComponent* component) {
  almanac_group* peripherals = cfgeasy_GetGroup(component->config, kPeripheralsGroup);
  if (!peripherals) {
    sys_log_error("Configuration error, unable to find '%s' group", kPeripheralsGroup);
    return 1;
  }
  bool failed = false;
  for (almanac_group* group = almanac_GetFirstChildGroup(peripherals); group; group = almanac_GetNextGroup(group)) {
    const char* name = almanac_GetGroupName(group);
    if (!name || !*name) {
      sys_log_error("Configuration error, undefined name for '%s' item", kPeripheralsGroup);
      continue;
    }
    const char* type = given(group, "Type");
    if (!type) {
      sys_log_error("Configuration error, undefined type for '%s' peripheral", name);
      continue;
    }
    PeriphPtr node(kitbag::tracked_calloc<periph_node>().release());
    if (!node) {
      sys_log_error("Error allocating peripheral name '%s'", name);
      failed = true;
      continue;
    }
    if (!fill_record(node.get(), group, name, type)) {
      failed = true;
      continue;
    }
    if (node->parent) {
      ll_insert(&component->head, nullptr, node.release());
    } else {
      ll_insertbefore(&component->head, component->head, node.release());
    }
  }
  return failed ? 1 : 0;
}
