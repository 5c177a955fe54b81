/*
 * readConfig: the ProcessLoader group of the component's configuration
 * file (LOADERCFG) into the record, with the defaults of the keys that are
 * missing. Policy texts are compared without regard to case; WorkingDir has
 * its {NAME} references replaced by environment values (a name without a
 * value stays as written); an Environment value is split at its first '='.
 */
#include <apr_env.h>
#include <strings.h>

#include <cstdio>
#include <memory>
#include <new>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "kindler.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace kindler {

namespace {

struct ConfigRelease {
  void operator()(almanac_config* config) const { almanac_Release(config); }
};

bool same(const char* text, const char* word) { return text && strcasecmp(text, word) == 0; }

std::vector<const char*> values_of(almanac_config* config, const char* path) {
  almanac_key* key = cfgeasy_GetKey(config, path);
  if (!key) return {};
  const int count = almanac_GetKeyValues(key, 0, nullptr);
  if (count <= 0) return {};
  std::vector<const char*> values(static_cast<size_t>(count), nullptr);
  values.resize(static_cast<size_t>(almanac_GetKeyValues(key, count, values.data())));
  return values;
}

std::string expanded_folder(apr_pool_t* pool, const char* text) {
  std::vector<char> buffer(kWorkingDirMax, '\0');
  const int rc = sys_parsefilepath(pool, text, buffer.data(), buffer.size());
  // An unset variable leaves its reference in the output; only a call that
  // wrote nothing falls back to the configured text.
  if (rc == SE_BADPARAM || rc == -1) std::snprintf(buffer.data(), buffer.size(), "%s", text);
  return buffer.data();
}

}  // namespace

const char* policy_name(ExitPolicy policy) {
  switch (policy) {
    case ExitPolicy::restart:
      return "restart";
    case ExitPolicy::ignore:
      return "ignore";
    case ExitPolicy::shutdown:
      return "shutdown";
  }
  return "restart";
}

std::string KindlerRecord::service() const {
  char name[64];
  std::snprintf(name, sizeof(name), "ProcessLoader_%02d:ProcessLoader", static_cast<int>(instance));
  return name;
}

int readConfig(apr_pool_t* pool, KindlerRecord* record) try {
  const char* file = nullptr;
  int status = 0;
  std::unique_ptr<almanac_config, ConfigRelease> config(cfgeasy_ReadBundle(&file, &status));
  if (!file) {
    sys_log_error("Error getting configuration file name from environment variable");
    return SE_APR_ENVGET;
  }
  if (!config) {
    sys_log_error("error %d loading config file: %s", status, file);
    return status;
  }
  almanac_config* cfg = config.get();

  // An empty name would match every process when copies are looked for.
  const char* executable = cfgeasy_GetKeyValue(cfg, "ProcessLoader.Executable", nullptr);
  if (!executable || !*executable) return SE_CFGKEY;
  record->executable = executable;

  record->instance = sys_atoi32(cfgeasy_GetKeyValue(cfg, "ProcessLoader.Instance", "1"), nullptr);

  const char* folder = cfgeasy_GetKeyValue(cfg, "ProcessLoader.WorkingDir", "./");
  record->working_dir = expanded_folder(pool, *folder ? folder : "./");

  const char* found = cfgeasy_GetKeyValue(cfg, "ProcessLoader.FoundBeforeStart", "");
  record->found_before_start = same(found, "reuse")  ? FoundPolicy::reuse
                               : same(found, "kill") ? FoundPolicy::kill
                                                     : FoundPolicy::start_another;
  const char* abnormal = cfgeasy_GetKeyValue(cfg, "ProcessLoader.AbnormalExit", "restart");
  record->abnormal_exit = same(abnormal, "ignore")     ? ExitPolicy::ignore
                          : same(abnormal, "shutdown") ? ExitPolicy::shutdown
                                                       : ExitPolicy::restart;
  const char* normal = cfgeasy_GetKeyValue(cfg, "ProcessLoader.NormalExit", "shutdown");
  record->normal_exit = same(normal, "ignore")    ? ExitPolicy::ignore
                        : same(normal, "restart") ? ExitPolicy::restart
                                                  : ExitPolicy::shutdown;

  record->environment.clear();
  for (const char* entry : values_of(cfg, "ProcessLoader.Environment")) {
    const std::string text = entry ? entry : "";
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
      sys_log_warn("[%s] Environment value [%s] is not NAME=value: ignored.", kTag, text.c_str());
      continue;
    }
    record->environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }

  record->argv.clear();
  record->argv.push_back(record->working_dir + "/" + record->executable);
  for (const char* argument : values_of(cfg, "ProcessLoader.Arguments")) {
    record->argv.emplace_back(argument ? argument : "");
  }

  record->silent = same(cfgeasy_GetKeyValue(cfg, "ProcessLoader.SilentMode", "false"), "true");
  return 0;
} catch (const std::bad_alloc&) {
  return SE_MEMORY;
}

}  // namespace kindler
