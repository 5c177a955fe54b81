/*
 * Path lookups over a configuration tree and the reading of the component's
 * own file (LOADERCFG). A path is cut at '.', '|', '/' and '\' into parts;
 * empty parts (runs of separators, separators at either end) are dropped.
 * Lookups work on views of the caller's path and allocate only for the name
 * passed to the tree's tables. The typed getters hold the one rule for
 * booleans, numbers and enumerations (see cfgeasy.h).
 */
#include <apr_env.h>
#include <apr_pools.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace {

constexpr std::string_view kSeparators = ".|/\\";

void set_status(int* status, int value) {
  if (status != nullptr) *status = value;
}

// Walks the groups named by the parts of `path`; NULL when one is missing
// or there is no part.
almanac_group* find_group(almanac_config* config, std::string_view path) {
  almanac_group* group = nullptr;
  bool any = false;
  std::string part;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t start = path.find_first_not_of(kSeparators, pos);
    if (start == std::string_view::npos) break;
    size_t end = path.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = path.size();
    part.assign(path.substr(start, end - start));
    group = any ? almanac_GetGroupByName(group, part.c_str()) : almanac_GetGroupLevel1ByName(config, part.c_str());
    if (group == nullptr) return nullptr;
    any = true;
    pos = end;
  }
  return any ? group : nullptr;
}

// The value without its surrounding blanks.
std::string_view trimmed(const char* text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::string_view value(text);
  const size_t first = value.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
}

bool same_ignoring_case(std::string_view value, const char* name) {
  return std::strlen(name) == value.size() && strncasecmp(value.data(), name, value.size()) == 0;
}

}  // namespace

extern "C" {

int cfgeasy_IsTrue(const char* text) { return text != nullptr && same_ignoring_case(trimmed(text), "true") ? 1 : 0; }

int64_t cfgeasy_ToNumber(const char* text, int64_t fallback) {
  if (text == nullptr) return fallback;
  return static_cast<int64_t>(std::strtoll(text, nullptr, 10));  // leading blanks skipped, saturates
}

int cfgeasy_ToEnum(const char* text, const char* const* names, int count, int fallback) {
  if (text == nullptr || names == nullptr) return fallback;
  const std::string_view value = trimmed(text);
  for (int i = 0; i < count; ++i) {
    if (names[i] != nullptr && same_ignoring_case(value, names[i])) return i;
  }
  return fallback;
}

int cfgeasy_GetKeyBool(almanac_config* config, const char* path, int fallback) {
  const char* value = cfgeasy_GetKeyValue(config, path, nullptr);
  return value != nullptr ? cfgeasy_IsTrue(value) : fallback;
}

int64_t cfgeasy_GetKeyNumber(almanac_config* config, const char* path, int64_t fallback) {
  return cfgeasy_ToNumber(cfgeasy_GetKeyValue(config, path, nullptr), fallback);
}

int cfgeasy_GetKeyEnum(almanac_config* config, const char* path, const char* const* names, int count,
                       int fallback) {
  return cfgeasy_ToEnum(cfgeasy_GetKeyValue(config, path, nullptr), names, count, fallback);
}

const char* cfgeasy_BundleFile(void) { return std::getenv("LOADERCFG"); }

almanac_config* cfgeasy_ReadBundle(const char** file, int* status) {
  const char* path = cfgeasy_BundleFile();
  if (file != nullptr) *file = path;
  if (path == nullptr) {
    set_status(status, SE_APR_ENVGET);
    return nullptr;
  }
  return almanac_Read(path, status);
}

almanac_config* cfgeasy_Read(int* status) {
  apr_pool_t* pool = nullptr;
  apr_status_t rc = sys_temp_pool(&pool) == SE_SUCCESS ? APR_SUCCESS : APR_ENOMEM;
  if (rc != APR_SUCCESS) {
    sys_log_error("Error on apr_pool_create. rc: %pm", &rc);
    set_status(status, SE_APR_MEMPOOL);
    return nullptr;
  }
  char* path = nullptr;
  rc = apr_env_get(&path, "LOADERCFG", pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error getting configuration file name from environment variable. rc: %pm", &rc);
    apr_pool_destroy(pool);
    set_status(status, SE_APR_ENVGET);
    return nullptr;
  }
  almanac_config* config = almanac_Read(path, status);
  apr_pool_destroy(pool);
  return config;
}

almanac_group* cfgeasy_GetGroup(almanac_config* config, const char* path) {
  if (config == nullptr || path == nullptr) return nullptr;
  return kitbag::c_entry_ptr([&] { return find_group(config, path); });
}

almanac_key* cfgeasy_GetKey(almanac_config* config, const char* path) {
  if (config == nullptr || path == nullptr) return nullptr;
  const std::string_view text(path);
  const size_t last = text.find_last_of(kSeparators);
  if (last == std::string_view::npos || last == 0) return nullptr;
  return kitbag::c_entry_ptr([&]() -> almanac_key* {
    almanac_group* group = find_group(config, text.substr(0, last));
    if (group == nullptr) return nullptr;
    const std::string name(text.substr(last + 1));
    return almanac_GetKeyByName(group, name.c_str());
  });
}

const char* cfgeasy_GetKeyValue(almanac_config* config, const char* path, const char* default_value) {
  const char* value = almanac_GetKeyValue(cfgeasy_GetKey(config, path));
  return value != nullptr ? value : default_value;
}

}  // extern "C"
