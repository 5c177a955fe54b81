/*
 * The environment of a component's program: the list an entry gets from
 * its bundle (the hypervisor's standard variables, then the bundle's own),
 * the identity texts rewritten after a change of the node, and the array
 * each start hands to the child.
 *
 * The hypervisor's own environment is only read here, never changed: each
 * child gets an explicit environment array (the hypervisor's environment,
 * overlaid with the entry's own list, then WARDENACTIVE), so the variables
 * a bundle sets reach its own component only, and no setenv races the
 * other threads' getenv.
 */
#include "child_env.h"

#include <apr_strings.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"

extern "C" char** environ;

namespace {

std::string_view name_of(std::string_view text) {
  const size_t eq = text.find('=');
  return eq == std::string_view::npos ? std::string_view{} : text.substr(0, eq);
}

// The bundle directory: the location cut after its last '/' or '\'.
std::string bundle_directory(const char* location) {
  if (!location) return {};
  std::string_view text(location);
  const size_t cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? std::string{} : std::string(text.substr(0, cut + 1));
}

// The value of a variable of the hypervisor's own environment, or NULL.
const char* own_env(const char* name) { return std::getenv(name); }

// Sets NAME=VALUE in the environment being built: replaces the text of a
// name already there in place, else appends it. Texts without '=' are
// skipped.
void env_set(std::vector<std::string_view>* env, std::string_view text) {
  if (text.find('=') == std::string_view::npos) return;
  const std::string_view name = name_of(text);
  for (std::string_view& slot : *env) {
    if (slot.find('=') != std::string_view::npos && name_of(slot) == name) {
      slot = text;
      return;
    }
  }
  env->push_back(text);
}

// The entries every environment list begins with (child_env_list).
constexpr int kStandardEntries = 13;

// The child's environment: the hypervisor's own, overlaid with the entry's
// list in its order, WARDENACTIVE standing right behind the standard
// entries and overriding a bundle's own value. Nothing of another entry's
// list is kept: a bundle's variables reach its own component only.
const char* const* build_child_env(WardenState* state, const ProcessEntry* entry, apr_pool_t* pool) {
  const std::string_view active = state->active ? "WARDENACTIVE=1" : "WARDENACTIVE=0";
  std::vector<std::string_view> env;
  for (char** it = environ; it && *it; ++it) env.emplace_back(*it);
  int index = 0;
  for (char** it = entry->env; it && *it; ++it, ++index) {
    if (index == kStandardEntries) env_set(&env, active);
    env_set(&env, *it);
  }
  env_set(&env, active);
  auto** out = static_cast<const char**>(apr_pcalloc(pool, sizeof(char*) * (env.size() + 1)));
  if (!out) return nullptr;
  for (size_t i = 0; i < env.size(); ++i) {
    out[i] = apr_pstrmemdup(pool, env[i].data(), env[i].size());
    if (!out[i]) return nullptr;
  }
  return out;
}

}  // namespace

int child_env_list(WardenState* state, ProcessEntry* entry, const char* name, const char* location,
                   const char* const* envs, int32_t nenvs, int32_t instance) {
  const std::string bundledir = bundle_directory(location);
  if (nenvs < 0 || !envs) nenvs = 0;
  entry->env = static_cast<char**>(sys_calloc(sizeof(char*) * static_cast<size_t>(13 + nenvs + 1)));
  if (!entry->env) return SE_MEMORY;
  const char* path = own_env("PATH");
  const char* ldpath = own_env("LD_LIBRARY_PATH");
  const char* instnumber = own_env("INSTNUMBER");
  const std::string standard[13] = {
      std::string("WARDENIP=") + (state->address ? state->address : ""),
      "WARDENPORT=" + std::to_string(state->port),
      "WARDENCOMPPORT=" + std::to_string(entry->port),
      std::string("CURNODEID=") + (state->curnodeid ? state->curnodeid : ""),
      std::string("LOADERCFG=") + (location ? location : ""),
      "WARDENPID=" + std::to_string(static_cast<long>(getpid())),
      std::string("FISCALMODE=") + (state->fiscal ? "1" : "0"),
      "BUNDLEDIR=" + bundledir,
      std::string("WARDENCOMPNAME=") + name,
      std::string("WARDENTYPE=") + (state->slave ? "slave" : "master"),
      "INSTNUMBER=" + (instance != 0 ? std::to_string(instance) : std::string(instnumber ? instnumber : "")),
      path ? std::string("PATH=") + path + ":" + bundledir : std::string("PATH="),
      std::string("LD_LIBRARY_PATH=") + (ldpath ? ldpath : ""),
  };
  int32_t slot = 0;
  for (const std::string& text : standard) {
    entry->env[slot] = kitbag::tracked_strdup(text);
    if (!entry->env[slot++]) return SE_MEMORY;
  }
  for (int32_t i = 0; i < nenvs; ++i) {
    entry->env[slot] = kitbag::tracked_strdup(envs[i] ? envs[i] : "");
    if (!entry->env[slot++]) return SE_MEMORY;
  }
  return 0;
}

int process_set_identity(WardenState* state, ProcessEntry* entry) {
  if (!entry || !entry->env) return 0;
  for (char** it = entry->env; *it; ++it) {
    std::string text;
    if (strncasecmp(*it, "CURNODEID", 9) == 0) {
      text = std::string("CURNODEID=") + (state->curnodeid ? state->curnodeid : "");
    } else if (strncasecmp(*it, "WARDENTYPE", 10) == 0) {
      text = std::string("WARDENTYPE=") + (state->slave ? "slave" : "master");
    } else {
      continue;
    }
    char* copy = kitbag::tracked_strdup(text);
    if (!copy) return SE_MEMORY;
    sys_free(*it);
    *it = copy;
  }
  return 0;
}

int child_env_prepare(WardenState* state, ProcessEntry* entry) {
  entry->childenv = build_child_env(state, entry, entry->attrpool);
  return entry->childenv ? 0 : SE_APR_MEMORY;
}
