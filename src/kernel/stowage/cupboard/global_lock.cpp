/*
 * The lock file shared by the processes of one component.
 *
 * The file's name comes from the environment the hypervisor hands every
 * component (BUNDLEDIR, CURNODEID, WARDENCOMPNAME); it holds no data, only
 * its advisory lock state matters. Every failure to build the name is 12.
 */
#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>

#include "cupboard/sqldb_lock.h"
#include "internal.h"

namespace {

constexpr size_t kNameMax = 4096;
constexpr char kSeparator = '/';

// The lock file's path in `pool`, or NULL when it cannot be built.
const char* lock_file_name(apr_pool_t* pool) {
  char *node = nullptr, *component = nullptr, *bundle = nullptr;
  if (apr_env_get(&node, "CURNODEID", pool) != APR_SUCCESS || apr_env_get(&component, "WARDENCOMPNAME", pool) != APR_SUCCESS ||
      apr_env_get(&bundle, "BUNDLEDIR", pool) != APR_SUCCESS)
    return nullptr;
  size_t length = strlen(bundle);
  while (length > 0 && (bundle[length - 1] == '/' || bundle[length - 1] == '\\')) bundle[--length] = '\0';
  char* cwd = nullptr;
  if (apr_filepath_get(&cwd, APR_FILEPATH_NATIVE, pool) != APR_SUCCESS) return nullptr;
  char* folder = nullptr;
  if (apr_filepath_merge(&folder, cwd, bundle, APR_FILEPATH_NATIVE, pool) != APR_SUCCESS) return nullptr;
  length = strlen(folder);
  while (length > 1 && folder[length - 1] == '/') folder[--length] = '\0';
  const char* name = apr_psprintf(pool, "%s%c%s_%s.flock", folder, kSeparator, node, component);
  return strlen(name) <= kNameMax ? name : nullptr;
}

}  // namespace

extern "C" int initializeGlobalLock(apr_pool_t* pool, apr_file_t** file) {
  if (!pool || !file) return EINVAL;
  const char* name = lock_file_name(pool);
  if (!name) return ENOMEM;
  if (cupboard::file_exists(pool, name)) {
    apr_status_t rv = apr_file_remove(name, pool);
    if (rv != APR_SUCCESS) return rv;
  }
  return apr_file_open(file, name, APR_FOPEN_CREATE | APR_FOPEN_EXCL | APR_FOPEN_WRITE,
                       APR_FPROT_UREAD | APR_FPROT_UWRITE, pool);
}

extern "C" int attachGlobalLock(apr_pool_t* pool, apr_file_t** file) {
  if (!pool || !file) return EINVAL;
  const char* name = lock_file_name(pool);
  if (!name) return ENOMEM;
  if (!cupboard::file_exists(pool, name)) return APR_ENOSTAT;
  return apr_file_open(file, name, APR_FOPEN_WRITE, APR_FPROT_OS_DEFAULT, pool);
}

extern "C" int destroyGlobalLock(apr_file_t** file) {
  if (!file || !*file) return EINVAL;
  apr_status_t rv = apr_file_close(*file);
  if (rv == APR_SUCCESS) *file = nullptr;
  return rv;
}

extern "C" int globalLock(apr_file_t* file) {
  if (!file) return EINVAL;
  return apr_file_lock(file, APR_FLOCK_EXCLUSIVE);
}

extern "C" int globalUnlock(apr_file_t* file) {
  if (!file) return EINVAL;
  return apr_file_unlock(file);
}
