/*
 * The environment override of a key's value. When CFGOVERRIDE is "yes" (any
 * case) and BUNDLEDIR and LOADERCFG are set, a key reads as the text of the
 * variable named
 *   <last directory of BUNDLEDIR>_<LOADERCFG below BUNDLEDIR, without its
 *   last four characters>_<top-level group>_..._<own group>_<key>
 * when that variable exists. The text handed out is a copy in the tree's
 * pool; the copy is kept with the key and reused while the variable keeps
 * the same text, so reading a key again and again does not grow the pool.
 * Nothing here changes the stored values.
 */
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "almanac_internal.h"

namespace {

// The variable name of the key's override, or empty when the override
// cannot apply (switched off, or BUNDLEDIR or LOADERCFG missing or short).
std::string override_name(const almanac_key* key) {
  const char* enabled = std::getenv("CFGOVERRIDE");
  if (enabled == nullptr || apr_strnatcasecmp(enabled, "yes") != 0) return {};
  const char* bundledir = std::getenv("BUNDLEDIR");
  const char* loadercfg = std::getenv("LOADERCFG");
  if (bundledir == nullptr || loadercfg == nullptr) return {};
  const std::string_view cfg(loadercfg);
  if (cfg.size() <= 4) return {};

  // A: the last directory name of BUNDLEDIR ("/" separates).
  std::string_view dir(bundledir);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (const size_t slash = dir.rfind('/'); slash != std::string_view::npos) dir.remove_prefix(slash + 1);

  // B: LOADERCFG after the length of BUNDLEDIR, without the extension. A
  // file outside the bundle directory contributes its own file name.
  std::string_view file;
  const std::string_view bundle(bundledir);
  if (cfg.substr(0, bundle.size()) == bundle) {
    file = cfg.size() >= bundle.size() + 4 ? cfg.substr(bundle.size(), cfg.size() - bundle.size() - 4)
                                           : std::string_view{};
  } else {
    std::string_view base = cfg;
    if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    file = base.size() >= 4 ? base.substr(0, base.size() - 4) : std::string_view{};
  }

  std::vector<std::string_view> groups;
  for (const almanac_group* g = key->group; g != nullptr; g = g->parent) groups.emplace_back(g->name);
  std::string name;
  name.append(dir).append("_").append(file);
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) name.append("_").append(*it);
  name.append("_").append(key->name);
  return name;
}

}  // namespace

namespace almanac_detail {

const char* override_text(almanac_key* key) {
  if (key == nullptr || key->group == nullptr || key->name == nullptr) return nullptr;
  std::string name;
  try {
    name = override_name(key);
  } catch (const std::bad_alloc&) {
    return nullptr;  // no memory for the name: the stored values stand
  }
  if (name.empty()) return nullptr;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return nullptr;
  if (key->override == nullptr || std::strcmp(key->override, value) != 0) {
    key->override = apr_pstrdup(key->group->config->pool, value);
  }
  return key->override;
}

}  // namespace almanac_detail
