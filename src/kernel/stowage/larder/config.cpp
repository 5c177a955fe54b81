/*
 * The persistence component's start-up reading: the mode decision from the
 * hypervisor's environment and the first argument, then the keys of the
 * group PersistenceComponent from the file named by LOADERCFG. Numbers are
 * read strictly in base 10; an instance count that is missing, negative or
 * not a number is refused like a missing key, so no array is ever sized by
 * it. The tree is kept in the record until the shut-down releases it.
 */
#include <apr_env.h>
#include <apr_strings.h>
#include <strings.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "larder.h"

namespace larder {
namespace {

constexpr const char* kGroup = "PersistenceComponent";
constexpr int kConfigKey = 6002;      // SE_CFGKEY
constexpr int kNoMemory = 3;          // SE_MEMORY
constexpr int kEnvironment = 100004;  // SE_APR_ENVGET
constexpr size_t kPathSize = 4096;

struct ConfigRelease {
  void operator()(almanac_config* config) const { almanac_Release(config); }
};
using ConfigPtr = std::unique_ptr<almanac_config, ConfigRelease>;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string full_name(const char* key) { return std::string(kGroup) + "." + key; }

// The first value of the key, or nothing when the key or its value is missing.
std::optional<std::string> value_of(almanac_config* config, const char* key) {
  almanac_key* found = cfgeasy_GetKey(config, full_name(key).c_str());
  const char* value = found ? almanac_GetKeyValue(found) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

int missing(const char* key) {
  sys_log_error("Configuration key not found: %s", full_name(key).c_str());
  return kConfigKey;
}

// The configured path with its {VARIABLE} references expanded; false (with
// an ERROR line) when a reference cannot be expanded.
bool expand(apr_pool_t* pool, const char* key, const std::string& value, std::string* out) {
  std::vector<char> buffer(kPathSize);
  const int rc = sys_parsefilepath(pool, value.c_str(), buffer.data(), buffer.size());
  if (rc != 0) {
    sys_log_error("Unable to expand the configuration key %s [%s] (%d)", full_name(key).c_str(), value.c_str(), rc);
    return false;
  }
  *out = buffer.data();
  return true;
}

// The mode decision: replica or master.
int decide_mode(int argc, const char* const* argv) {
  int active = 0;
  if (const auto value = environment("WARDENACTIVE")) {
    active = cfgeasy_ToNumber(value->c_str(), 0) != 0 ? 1 : 0;
  } else {
    sys_log_info(
        "Unable to get WARDENACTIVE environment variable. Considering that this is an inactive instance, i.e. no "
        "replication involved.");
  }
  int replica = 0;
  if (const auto type = environment("WARDENTYPE")) {
    const int slave = strcasecmp(type->c_str(), "slave") == 0 ? 1 : 0;
    sys_log_info("WARDEN replica state: %d -> WARDEN active state: %d", slave, active);
    replica = active ? 0 : 1;
  } else {
    sys_log_info("Unable to get WARDENTYPE environment variable. No replication will be activated.");
  }
  if (argc > 1 && argv[1] && strcasecmp(argv[1], "-r") == 0) {
    sys_log_info("LARDER instance running as REPLICA (FORCED)");
    replica = 1;
  }
  return replica;
}

int read_keys(apr_pool_t* pool, almanac_config* config, LarderContext* ctx) {
  ctx->serviceName = value_of(config, "serviceName").value_or("Persistence");
  ctx->requiredServices = value_of(config, "requiredServices");
  ctx->otherService = value_of(config, "waitForOtherPersistenceService");

  const auto instances = value_of(config, "instances");
  int32_t count = 0;
  if (!instances || sys_dectoi32(instances->c_str(), &count) != 0 || count < 0) return missing("instances");
  ctx->instances = count;

  if (almanac_key* map = cfgeasy_GetKey(config, full_name("instancesmap").c_str())) {
    const int n = almanac_GetKeyValues(map, 0, nullptr);
    std::vector<const char*> values(n > 0 ? static_cast<size_t>(n) : 0);
    const int got = n > 0 ? almanac_GetKeyValues(map, n, values.data()) : 0;
    for (int i = 0; i < got; ++i) ctx->instanceNames.emplace_back(values[i] ? values[i] : "");
  }

  ctx->replication = cfgeasy_IsTrue(value_of(config, "replication").value_or("").c_str()) ? 1 : 0;

  const auto main = value_of(config, "maindbfile");
  if (!main || main->empty()) return missing("maindbfile");
  if (!expand(pool, "maindbfile", *main, &ctx->mainDbFile)) return kConfigKey;
  if (ctx->mainDbFile.empty()) return missing("maindbfile");

  if (const auto temp = value_of(config, "tempddl")) {
    std::string expanded;
    if (!expand(pool, "tempddl", *temp, &expanded)) return kConfigKey;
    ctx->tempDdl = expanded;
  }

  ctx->locateReplicaTimeout = -1;
  if (ctx->replication) {
    const auto timeout = value_of(config, "locateReplicaTimeout");
    int32_t seconds = -1;
    const bool valid = timeout && sys_dectoi32(timeout->c_str(), &seconds) == 0 && seconds >= 0;
    if (valid) {
      ctx->locateReplicaTimeout = seconds;
    } else if (!ctx->replica) {
      return missing("locateReplicaTimeout");
    }
  }

  if (!ctx->instanceNames.empty()) {
    sys_log_debug("Instance Mapping Active: ");
    for (size_t i = 0; i < ctx->instanceNames.size(); ++i)
      sys_log_debug("\t[%d] = %s\n", static_cast<int>(i), ctx->instanceNames[i].c_str());
  }
  return 0;
}

}  // namespace

int read_config(apr_pool_t* pool, int argc, const char* const* argv, std::unique_ptr<LarderContext>* out) {
  out->reset();
  const int replica = decide_mode(argc, argv);

  std::unique_ptr<LarderContext> ctx;
  try {
    ctx = std::make_unique<LarderContext>();
  } catch (const std::bad_alloc&) {
    sys_log_error("Error allocating a new local memory pool");
    return kNoMemory;
  }
  ctx->pool = pool;
  ctx->replica = replica;
  ctx->componentName = environment("WARDENCOMPNAME").value_or("");
  ctx->nodeId = environment("CURNODEID").value_or("");

  const char* file = nullptr;
  int status = 0;
  ConfigPtr config(cfgeasy_ReadBundle(&file, &status));
  if (!file) {
    sys_log_error("Error getting configuration file name from environment variable");
    return kEnvironment;
  }
  if (!config) {
    sys_log_error("error %d loading config file: %s", status, file);
    return status != 0 ? status : kConfigKey;
  }
  if (const int rc = read_keys(pool, config.get(), ctx.get()); rc != 0) return rc;
  ctx->config = config.release();
  *out = std::move(ctx);
  return 0;
}

}  // namespace larder
