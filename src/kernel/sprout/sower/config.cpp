/*
 * read_configuration: the data folder, the repository root and its version
 * text, each step ending start-up with its status and ERROR line.
 *
 * The root is created (with its parents) readable by everyone but writable
 * by its owner only: every node of the store installs and runs what the
 * repository holds, so no other local user may put files there.
 */
#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_file_io.h>

#include <memory>
#include <new>
#include <vector>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "sower.h"

namespace sower {

namespace {

constexpr const char* kRootKey = "SproutServer.rootFolder";
constexpr const char* kDefaultRoot = "../sprout";
constexpr apr_fileperms_t kRootPermissions = APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE | APR_FPROT_GREAD |
                                             APR_FPROT_GEXECUTE | APR_FPROT_WREAD | APR_FPROT_WEXECUTE;
constexpr apr_fileperms_t kVersionPermissions = APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD;

struct ConfigRelease {
  void operator()(almanac_config* config) const { almanac_Release(config); }
};

// The configured root with its {NAME} references expanded, made absolute.
int root_folder(almanac_config* config, apr_pool_t* pool, std::string* root) {
  const char* configured = cfgeasy_GetKeyValue(config, kRootKey, kDefaultRoot);
  if (!configured || !*configured) configured = kDefaultRoot;
  std::vector<char> expanded(kRootMax, '\0');
  apr_status_t rc = sys_parsefilepath(pool, configured, expanded.data(), expanded.size());
  char* absolute = nullptr;
  // A reference to an unset variable cannot name the intended folder.
  if (rc == APR_SUCCESS) rc = apr_filepath_merge(&absolute, nullptr, expanded.data(), 0, pool);
  if (rc != APR_SUCCESS || !absolute) {
    if (rc == APR_SUCCESS) rc = APR_EBADPATH;
    sys_log_error("Error convertion path to absolute: %s. rc: %pm", expanded.data(), &rc);
    return SE_APR_PATHMERGE;
  }
  *root = absolute;
  return 0;
}

// Reads the version text, writing "1" into an empty or new file.
int version_text(const std::string& root, apr_pool_t* pool, std::string* version) {
  const std::string path = root + "/.sproutversion";
  apr_file_t* file = nullptr;
  apr_status_t rc =
      apr_file_open(&file, path.c_str(), APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY,
                    kVersionPermissions, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error opening file: %s. rc: %pm", path.c_str(), &rc);
    return SE_APR_FILEOPEN;
  }
  std::vector<char> text(kVersionMax + 1, '\0');
  apr_size_t got = 0;
  rc = apr_file_read_full(file, text.data(), kVersionMax, &got);
  if (rc != APR_SUCCESS && !APR_STATUS_IS_EOF(rc)) {
    sys_log_error("Error reading .sproutversion file contents. rc: %pm", &rc);
    apr_file_close(file);
    return SE_APR_FILEOPEN;
  }
  *version = text.data();  // up to the first NUL
  if (version->empty()) {
    apr_size_t one = 1;
    rc = apr_file_write_full(file, "1", one, nullptr);
    if (rc != APR_SUCCESS) {
      sys_log_error("Error writing .sproutversion file. rc: %pm", &rc);
      apr_file_close(file);
      return SE_APR_FILEOPEN;
    }
    version->push_back('1');  // it is empty here
  }
  apr_file_close(file);
  return 0;
}

int configure(SowerState* state) {
  if (const int rc = sys_check_env_vars(); rc != 0) {
    sys_log_error("Invalid environment variable detected. ABORTING!");
    return rc;
  }
  apr_pool_t* made = nullptr;
  apr_status_t rc = apr_pool_create(&made, nullptr);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error on apr_pool_create. rc: %pm", &rc);
    return SE_APR_MEMPOOL;
  }
  const kitbag::PoolPtr pool(made);

  char* datadir = nullptr;
  rc = apr_env_get(&datadir, "WARDENDATADIR", pool.get());
  if (rc != APR_SUCCESS) {
    sys_log_error("Error reading WARDENDATADIR env var. rc: %pm", &rc);
    return rc;
  }
  char* absolute = nullptr;
  rc = apr_filepath_merge(&absolute, nullptr, datadir, 0, pool.get());
  if (rc != APR_SUCCESS) {
    sys_log_error("Error on apr_filepath_merge. rc: %pm", &rc);
    return rc;
  }
  state->datafolder = absolute;

  const char* file = nullptr;
  int status = 0;
  const std::unique_ptr<almanac_config, ConfigRelease> config(cfgeasy_ReadBundle(&file, &status));
  if (!file) {
    rc = APR_ENOENT;  // what the environment answers for a variable it lacks
    sys_log_error("Error getting configuration file name from environment variable. rc: %pm", &rc);
    return SE_APR_ENVGET;
  }
  if (!config) {
    sys_log_error("Failed to load configuration file (%s). err: %d", file, status);
    return status;
  }

  std::string root;
  if (const int failed = root_folder(config.get(), pool.get(), &root); failed != 0) return failed;
  apr_dir_make_recursive(root.c_str(), kRootPermissions, pool.get());  // a failure shows at the version file
  std::string version;
  if (const int failed = version_text(root, pool.get(), &version); failed != 0) return failed;
  state->root = root;
  state->version = version;
  return 0;
}

}  // namespace

int read_configuration(SowerState* state) {
  try {
    return configure(state);
  } catch (const std::bad_alloc&) {
    return SE_MEMORY;
  }
}

}  // namespace sower
