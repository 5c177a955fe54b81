/*
 * Path pieces shared by the file services of libcupboard: the folder and
 * the base of a path cut at its last "/" or "\", and a plain existence
 * test. They allocate only the folder text, in the caller's pool.
 */
#include <apr_file_info.h>
#include <apr_strings.h>

#include "internal.h"

namespace cupboard {

namespace {

const char* last_separator(const char* path) {
  const char* cut = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  return cut;
}

}  // namespace

const char* folder_part(apr_pool_t* pool, const char* path) {
  const char* cut = path ? last_separator(path) : nullptr;
  if (!cut) return nullptr;
  return apr_pstrmemdup(pool, path, static_cast<apr_size_t>(cut - path));
}

const char* base_part(const char* path) {
  const char* cut = last_separator(path);
  return cut ? cut + 1 : path;
}

bool file_exists(apr_pool_t* pool, const char* path) {
  apr_finfo_t info;
  return path && apr_stat(&info, path, APR_FINFO_TYPE, pool) == APR_SUCCESS;
}

}  // namespace cupboard
