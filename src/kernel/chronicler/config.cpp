/*
 * The component's configuration: the folder of the audit files
 * (`Chronicler.output_folder`, {NAME} references replaced by environment
 * values, created with its parents) and whether stored texts are encoded
 * (`Chronicler.encode`: only "false", in any case, turns it off).
 */
#include <apr_file_io.h>
#include <strings.h>

#include <cstdlib>
#include <vector>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "chronicler.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace chronicler {

// Fills *out only after every step has succeeded, so on failure the caller's pointer is unchanged.
// The pool is kept in the store and must outlive it.
int read_config(apr_pool_t* pool, std::unique_ptr<AuditStore>* out) {
  // Holds the temporary allocations of the path calls and is released on every return.
  const kitbag::PoolPtr work = kitbag::make_subpool(pool);
  if (!work) {
    sys_log_error("Error allocating a new local memory pool");
    return SE_MEMORY;
  }
  const char* file = nullptr;
  int status = 0;
  almanac_config* config = cfgeasy_ReadBundle(&file, &status);
  // Checked before the configuration itself, because the next error line prints this name.
  if (!file) {
    sys_log_error("Error getting configuration file name from environment variable");
    return SE_APR_ENVGET;
  }
  if (!config) {
    sys_log_error("error %d loading config file: %s", status, file);
    // A missing configuration with status 0 would look like success to the caller, so SE_CFGLOAD
    // takes its place.
    return status != 0 ? status : SE_CFGLOAD;
  }
  // Releases the configuration on every later return, after the last use of folder and encode.
  struct Release {
    almanac_config* config;
    ~Release() { almanac_Release(config); }
  } release{config};

  const char* folder = cfgeasy_GetKeyValue(config, "Chronicler.output_folder", kDefaultOutputFolder);
  std::vector<char> expanded(8192);
  if (sys_parsefilepath(work.get(), folder, expanded.data(), expanded.size()) != 0) {
    sys_log_error("Error building output folder");
    return kOutputFolderStatus;
  }
  if (apr_dir_make_recursive(expanded.data(), APR_OS_DEFAULT, work.get()) != APR_SUCCESS) {
    sys_log_error("Error creating output folder");
    return kOutputFolderStatus;
  }
  const char* encode = cfgeasy_GetKeyValue(config, "Chronicler.encode", nullptr);

  auto store = std::make_unique<AuditStore>();
  store->pool = pool;
  store->output_folder = expanded.data();
  // An absent key gives nullptr, which strcasecmp cannot take, and leaves encoding on. "FALSE"
  // compares equal and turns it off; "no" does not.
  store->encode = !(encode && strcasecmp(encode, "false") == 0);
  *out = std::move(store);
  return 0;
}

}  // namespace chronicler
