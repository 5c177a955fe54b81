/*
 * The backup entries of an update run, the loader sync and the removal of
 * restored deletion markers (backup.h).
 *
 * Paths are built as strings and handed to APR; every folder walked gets a
 * sub-pool of its own, so a deep tree costs one folder's handles at a time.
 * The empty marker file behind a ".sproutdelete" entry is made inside the
 * backup folder: a marker left there by a crash is never applied, while one
 * left beside a live loader file would make the next rollback delete that
 * file.
 */
#include "sprout/backup.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_fnmatch.h>
#include <apr_strings.h>

#include <string>
#include <string_view>

#include "folder_walk.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

using sprout_internal::each_entry;
using sprout_internal::kind_of;

// No trailing slash: is_loader_name() tests for the slash itself, and sync_bundles() appends the
// name to a base that already ends in one.
constexpr std::string_view kBundles = "bundles";
constexpr std::string_view kSuffix = SPROUT_DELETE_SUFFIX;
// One fixed name, used again for each marker entry: add_delete_marker() creates it, archives it
// under the loader's name and removes it.
constexpr const char* kMarkerFile = SPROUT_BACKUP_FOLDER "/.empty" SPROUT_DELETE_SUFFIX;

// The view points into `path`, so it lives no longer than the caller's string. A path without a
// slash is returned whole.
std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The pattern covers the whole name and minds case: "loader.cfg" matches because "*" may stand for
// nothing, while "myloader.cfg" and "loader.cfg.bak" do not.
bool loader_file_name(std::string_view file) {
  return apr_fnmatch("loader*.cfg", std::string(file).c_str(), 0) == APR_SUCCESS;
}

// "../data/x.cfg" gives "../data". A bare name gives an empty string, which the caller takes as no
// folder to make.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// `file` is what gets archived and `localpath` only what the log names; they differ for a deletion
// marker. `*written` is set on success and otherwise left alone, so it adds up over a run and must
// start at 0.
int add_entry(int* written, tgz_archive* archive, const char* file, const std::string& entry, const char* localpath) {
  const int rc = tgzappend(archive, file, entry.c_str());
  if (rc != 0) {
    sys_log_error("Failed to create new file in %s file [%s] [%d]", SPROUT_BACKUP_ARCHIVE, localpath, rc);
    return SE_APR_FILEWRITE;
  }
  *written = 1;
  return 0;
}

// Records that the loader did not exist before the update. For "data/bundles/kds/loader_kds.cfg"
// the archive gets an empty entry "data/bundles/kds/loader_kds.cfg.sproutdelete", which
// remove_markers() acts on once it is restored.
int add_delete_marker(int* written, tgz_archive* archive, apr_pool_t* pool, const char* localpath,
                      const std::string& entry) {
  const std::string folder = folder_of(localpath);
  // The result is not checked, because the marker is made elsewhere and can be archived without
  // this folder.
  if (!folder.empty()) apr_dir_make_recursive(folder.c_str(), APR_OS_DEFAULT, pool);

  apr_file_t* marker = nullptr;
  // Truncating empties a file left from an earlier run, so the entry has no content.
  const apr_status_t rc = apr_file_open(&marker, kMarkerFile, APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_TRUNCATE,
                                        APR_OS_DEFAULT, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error creating file: %s. rc: %pm", kMarkerFile, &rc);
    return SE_APR_FILEOPEN;
  }
  apr_file_close(marker);
  const int status = add_entry(written, archive, kMarkerFile, entry + std::string(kSuffix), localpath);
  // Removed whether or not the append worked; the caller gets the append's status.
  apr_file_remove(kMarkerFile, pool);
  return status;
}

// One folder of the loader sync; `base` ends with "/".
apr_status_t sync_folder(const std::string& folder, const std::string& base, apr_hash_t* loaders, int* written,
                         tgz_archive** archive, apr_pool_t* parent) {
  kitbag::PoolPtr pool = kitbag::make_subpool(parent);
  if (!pool) return APR_ENOMEM;
  apr_status_t result = APR_SUCCESS;
  // Set for regular files that stay. Links and subfolders that stay are not noted, but removing a
  // folder that is not empty fails, so they keep it too.
  bool kept_file = false;
  const apr_status_t opened =
      each_entry(folder, pool.get(), [&](const std::string& path, std::string_view name, apr_filetype_e kind) {
        if (kind == APR_DIR) {
          // The subfolder is finished first, so with a/b/loader_b.cfg unlisted, b goes, then a,
          // then bundles itself.
          const apr_status_t sub = sync_folder(path, base, loaders, written, archive, pool.get());
          if (sub == APR_SUCCESS) return true;
          if (result == APR_SUCCESS) result = sub;
          return false;  // a folder that failed ends this one's scan
        }
        if (kind != APR_REG) return true;
        // Cuts the path down to the form of the list's keys: with base "/n/data/",
        // "/n/data/bundles/pos/loader_pos.cfg" becomes "bundles/pos/loader_pos.cfg".
        const std::string below = path.substr(base.size());
        if (!loader_file_name(name) || apr_hash_get(loaders, below.c_str(), APR_HASH_KEY_STRING)) {
          kept_file = true;
          return true;
        }
        backupfile(written, archive, pool.get(), path.c_str(), "data", below.c_str());
        sys_log_debug("Deleting file: %s...", path.c_str());
        const apr_status_t rc = apr_file_remove(path.c_str(), pool.get());
        if (rc != APR_SUCCESS) {
          sys_log_error("Error deleting file: %s. rc: %pm", path.c_str(), &rc);
          kept_file = true;
          if (result == APR_SUCCESS) result = rc;  // the first failure counts, wherever it lies
        }
        // A failed removal does not end this folder's scan; its status, returned at the end, ends
        // the parent's.
        return true;
      });
  if (opened != APR_SUCCESS) {
    sys_log_warn("Error opening directory: %s. rc: %pm", folder.c_str(), &opened);
    // A folder that does not exist has no loaders to remove, so it counts as success.
    return APR_STATUS_IS_ENOENT(opened) ? APR_SUCCESS : opened;
  }
  if (!kept_file && apr_dir_remove(folder.c_str(), pool.get()) == APR_SUCCESS)
    sys_log_debug("Deleted directory: %s", folder.c_str());
  return result;
}

// A folder that cannot be opened or given a pool is passed over without an error.
void remove_markers(const std::string& folder, apr_pool_t* parent) {
  kitbag::PoolPtr pool = kitbag::make_subpool(parent);
  if (!pool) return;
  each_entry(folder, pool.get(), [&](const std::string& path, std::string_view, apr_filetype_e kind) {
    if (kind == APR_DIR) {
      remove_markers(path, pool.get());
    } else if (path.size() > kSuffix.size() && path.ends_with(kSuffix)) {
      // "../data/a.cfg.sproutdelete" names "../data/a.cfg". The suffix is compared with case.
      const std::string named = path.substr(0, path.size() - kSuffix.size());
      sys_log_info("Recovery bundle re-synchronization. Deleting flag file: %s", path.c_str());
      apr_file_remove(path.c_str(), pool.get());
      sys_log_info("Recovery bundle re-synchronization. Deleting file: %s", named.c_str());
      apr_file_remove(named.c_str(), pool.get());
    }
    return true;
  });
}

// The size test comes before the index. "bundlesx/loader.cfg" fails because an "x" stands where
// the slash must be.
bool is_loader_name(std::string_view name) {
  if (!name.starts_with(kBundles) || name.size() <= kBundles.size() || name[kBundles.size()] != '/') return false;
  return loader_file_name(last_component(name));
}

int backup_entry(int* backup_written, tgz_archive** archive, apr_pool_t* pool, const char* localpath,
                 const char* section, const char* name) {
  if (!backup_written || !archive || !pool || !localpath || !section || !name) return SE_BADPTR;
  // The archive is opened by the first call, even if that call then adds nothing, so only
  // `*backup_written` tells whether it has entries.
  if (!*archive) {
    *archive = tgzcreate(SPROUT_BACKUP_ARCHIVE);
    if (!*archive) {
      sys_log_error("Failed to create backup tgz file for binaries [%s]", SPROUT_BACKUP_ARCHIVE);
      return SE_APR_FILEOPEN;
    }
  }
  const std::string entry = std::string(section) + "/" + name;
  const apr_filetype_e kind = kind_of(localpath, pool);
  // A loader with no file or link in its place needs a marker. Other missing files get no entry at
  // all.
  if (std::string_view(section) == "data" && is_loader_name(name) && kind != APR_REG && kind != APR_LNK)
    return add_delete_marker(backup_written, *archive, pool, localpath, entry);
  if (kind == APR_NOFILE) return 0;
  return add_entry(backup_written, *archive, localpath, entry, localpath);
}

apr_status_t sync_bundles(const char* datapath, apr_hash_t* loaders, int* backup_written, tgz_archive** archive,
                          apr_pool_t* pool) {
  if (!datapath || !loaders || !backup_written || !archive || !pool) return APR_EINVAL;
  char* absolute = nullptr;
  // With no root given, APR resolves a relative path against the working folder and returns an
  // absolute one.
  const apr_status_t rc = apr_filepath_merge(&absolute, nullptr, datapath, 0, pool);
  if (rc != APR_SUCCESS) return rc;
  std::string base = absolute;
  if (!base.ends_with('/')) base += '/';
  return sync_folder(base + std::string(kBundles), base, loaders, backup_written, archive, pool);
}

}  // namespace

extern "C" {

int sprout_is_loader_name(const char* name) {
  return kitbag::c_entry(0, [&] { return name && is_loader_name(name) ? 1 : 0; });
}

// The caller owns `*archive`: it starts as null, stays open from call to call and is closed by the
// caller.
int backupfile(int* backup_written, tgz_archive** archive, apr_pool_t* pool, const char* localpath, const char* section,
               const char* name) {
  return kitbag::c_entry(static_cast<int>(SE_MEMORY),
                         [&] { return backup_entry(backup_written, archive, pool, localpath, section, name); });
}

// `loaders` is used as a set, keyed by the path below `datapath`; the values are never read but
// must not be null.
apr_status_t syncbundles(const char* datapath, apr_hash_t* loaders, int* backup_written, tgz_archive** archive,
                         apr_pool_t* pool) {
  return kitbag::c_entry(static_cast<apr_status_t>(APR_ENOMEM),
                         [&] { return sync_bundles(datapath, loaders, backup_written, archive, pool); });
}

void remove_sproutdelete(const char* folder, apr_pool_t* pool) {
  kitbag::c_entry_void([&] {
    if (!folder || !pool) return;
    // Trailing slashes are dropped before paths are joined below the folder; a lone "/" is kept.
    std::string top = folder;
    while (top.size() > 1 && top.ends_with('/')) top.pop_back();
    remove_markers(top, pool);
  });
}

}  // extern "C"
