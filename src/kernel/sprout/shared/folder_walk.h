/*
 * The folder walk of sprout_shared (internal): the entries of one folder in
 * the order the file system lists them, each with its full path and its
 * kind, a symbolic link reported as a link (never followed). Used by the
 * backup's loader sync and marker removal and by the file list builder.
 */
#ifndef SPROUT_FOLDER_WALK_H
#define SPROUT_FOLDER_WALK_H

#include <apr_file_info.h>
#include <apr_pools.h>

#include <string>
#include <string_view>

namespace sprout_internal {

// The kind of entry at `path` without following a link; APR_NOFILE when
// there is none.
inline apr_filetype_e kind_of(const std::string& path, apr_pool_t* pool) {
  apr_finfo_t info;
  if (apr_stat(&info, path.c_str(), APR_FINFO_TYPE | APR_FINFO_LINK, pool) != APR_SUCCESS) return APR_NOFILE;
  return info.filetype;
}

// Calls visit(path, name, kind) for every entry of the folder but "." and
// ".." (its kind looked up when the listing does not tell it), until visit
// returns false. `folder` has no "/" at its end. Returns the status of
// opening the folder.
template <typename Visit>
apr_status_t each_entry(const std::string& folder, apr_pool_t* pool, Visit visit) {
  apr_dir_t* dir = nullptr;
  const apr_status_t rc = apr_dir_open(&dir, folder.c_str(), pool);
  if (rc != APR_SUCCESS) return rc;
  apr_finfo_t info;
  for (;;) {
    const apr_status_t read = apr_dir_read(&info, APR_FINFO_TYPE | APR_FINFO_NAME, dir);
    if (read != APR_SUCCESS && read != APR_INCOMPLETE) break;
    const std::string_view name = info.name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + std::string(name);
    const apr_filetype_e kind =
        info.filetype == APR_UNKFILE || info.filetype == APR_NOFILE ? kind_of(path, pool) : info.filetype;
    if (!visit(path, name, kind)) break;
  }
  apr_dir_close(dir);
  return APR_SUCCESS;
}

}  // namespace sprout_internal

#endif
