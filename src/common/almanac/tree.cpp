/*
 * The configuration tree: creating and releasing it, walking its lists,
 * looking groups and keys up by name and reading values. Every node and
 * every text read from a file lives in the tree's pool; texts set by the
 * editing calls are tracked blocks that the pool releases (see edit.cpp),
 * so almanac_Release frees everything at once. Reading a value goes
 * through the environment override (override.cpp).
 */
#include <apr_general.h>
#include <apr_strings.h>


#include "almanac/almanac.h"
#include "almanac_internal.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

// Callers may pass null when they don't want the code.
void set_status(int* status, int value) {
  if (status != nullptr) *status = value;
}

}  // namespace

extern "C" {

// Builds an empty tree whose record lies inside the pool it owns. Each failure logs, stores a code
// and returns null, with a pool that was already created destroyed first.
almanac_config* almanac_New(int* status) {
  apr_pool_t* pool = nullptr;
  // APR has to be initialised before a pool can be created; if that fails, the pool step is
  // skipped and its code is the one logged.
  apr_status_t rc = kitbag::ensure_apr();
  if (rc == APR_SUCCESS) rc = apr_pool_create(&pool, nullptr);
  if (rc != APR_SUCCESS) {
    char text[256];
    sys_log_error("Failed to create a memory pool (%d): %s", rc, apr_strerror(rc, text, sizeof text));
    set_status(status, SE_APR_MEMPOOL);
    return nullptr;
  }
  // Zeroed memory leaves the group list empty, so a walk over a new tree ends at once.
  auto* config = static_cast<almanac_config*>(apr_pcalloc(pool, sizeof(almanac_config)));
  if (config == nullptr) {
    sys_log_error("Memory pool allocation failure (apr_pcalloc)");
    apr_pool_destroy(pool);
    set_status(status, SE_APR_MEMORY);
    return nullptr;
  }
  config->pool = pool;
  config->groups = apr_hash_make(pool);
  if (config->groups == nullptr) {
    sys_log_error("Failed to create the Level 1 groups hash table (apr_hash_make)");
    // Frees the record as well, since it was allocated from this pool.
    apr_pool_destroy(pool);
    set_status(status, SE_APR_MEMORY);
    return nullptr;
  }
  set_status(status, SE_SUCCESS);
  return config;
}

// Group, key and text pointers obtained from the tree are invalid afterwards. Null is accepted.
void almanac_Release(almanac_config* config) {
  if (config == nullptr) return;
  // The record lives in its own pool; everything goes with it.
  apr_pool_destroy(config->pool);
}

// This and the accessors below pass null through, so calls can be chained without checks: the
// first key of a group that wasn't found is simply null.
almanac_group* almanac_GetFirstGroup(almanac_config* config) { return config ? config->first : nullptr; }
almanac_group* almanac_GetNextGroup(almanac_group* group) { return group ? group->next : nullptr; }
almanac_group* almanac_GetFirstChildGroup(almanac_group* group) { return group ? group->child : nullptr; }
almanac_key* almanac_GetFirstKey(almanac_group* group) { return group ? group->keys : nullptr; }
almanac_key* almanac_GetNextKey(almanac_key* key) { return key ? key->next : nullptr; }
const char* almanac_GetGroupName(almanac_group* group) { return group ? group->name : nullptr; }
const char* almanac_GetGroupDescr(almanac_group* group) { return group ? group->descr : nullptr; }
const char* almanac_GetKeyName(almanac_key* key) { return key ? key->name : nullptr; }
const char* almanac_GetKeyDescr(almanac_key* key) { return key ? key->descr : nullptr; }
uint32_t almanac_GetKeyType(almanac_key* key) { return key ? key->type : 0; }

// Counts the entries of the name table, not the nodes of the list.
int almanac_CountLevel1Groups(almanac_config* config) {
  return config ? static_cast<int>(apr_hash_count(config->groups)) : 0;
}

// APR_HASH_KEY_STRING makes APR measure the name itself; the match is exact, including case.
almanac_group* almanac_GetGroupLevel1ByName(almanac_config* config, const char* name) {
  if (config == nullptr || name == nullptr) return nullptr;
  return static_cast<almanac_group*>(apr_hash_get(config->groups, name, APR_HASH_KEY_STRING));
}

// Looks in this group's own table only, so a nested path takes one call per level.
almanac_group* almanac_GetGroupByName(almanac_group* group, const char* name) {
  if (group == nullptr || name == nullptr) return nullptr;
  return static_cast<almanac_group*>(apr_hash_get(group->groups, name, APR_HASH_KEY_STRING));
}

almanac_key* almanac_GetKeyByName(almanac_group* group, const char* name) {
  if (group == nullptr || name == nullptr) return nullptr;
  return static_cast<almanac_key*>(apr_hash_get(group->keytable, name, APR_HASH_KEY_STRING));
}

// With a null array it returns the stored count and ignores any override, so the two modes can
// differ: a key with three stored values and an active override reports 3, yet a call with an
// array fills in one text and returns 1.
int almanac_GetKeyValues(almanac_key* key, int maximum, const char** array) {
  if (key == nullptr) return 0;
  const int stored = key->values ? key->values->nelts : 0;
  if (array == nullptr) return stored;
  // Must precede the override, which writes array[0] without looking at maximum again.
  if (maximum < 1) return 0;
  if (const char* text = almanac_detail::override_text(key)) {
    array[0] = text;
    return 1;
  }
  // Three stored values and a maximum of 2 give 2. A key without a value array has stored 0, so
  // the loop never touches the null pointer.
  const int n = stored < maximum ? stored : maximum;
  for (int i = 0; i < n; ++i) array[i] = APR_ARRAY_IDX(key->values, i, const char*);
  return n;
}

// For an array key this is the first item, or the override when there is one. Null means no key or
// no value.
const char* almanac_GetKeyValue(almanac_key* key) {
  const char* value = nullptr;
  return almanac_GetKeyValues(key, 1, &value) == 1 ? value : nullptr;
}

// A missing group, a missing key and a key without values all give null here.
const char* almanac_GetKeyValueByName(almanac_group* group, const char* name) {
  return almanac_GetKeyValue(almanac_GetKeyByName(group, name));
}

// Tests the pointer and not the text, so an empty override text would still count.
int almanac_IsKeyOverridden(almanac_key* key) {
  return key != nullptr && almanac_detail::override_text(key) != nullptr ? 1 : 0;
}

}  // extern "C"
