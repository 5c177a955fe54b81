/*
 * Path and environment helpers: {NAME} expansion of configured paths
 * (bounded, so a variable that refers to itself ends with SE_CYCLIC instead
 * of looping; a value beginning with "/" behind a "/" joins at one "/"), the check of the environment a component is started with,
 * finding a program along PATH and a library in a directory, and temporary
 * file names. Outputs are always NUL-terminated and cut to the caller's size.
 */
#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "pathutil_internal.h"

namespace {

// Copies the text into the output, cut to size (size > 0).
void copy_cut(std::string_view text, char* output, size_t size) {
  size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(output, text.data(), n);
  output[n] = '\0';
}

// A regular file or a symbolic link (not followed).
bool is_file_or_link(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Writes the candidate when it fits whole; a cut path would name another file.
bool take_if_fits(const std::string& candidate, char* output, size_t size) {
  if (candidate.size() >= size) return false;
  std::memcpy(output, candidate.c_str(), candidate.size() + 1);
  return true;
}

// sys_parsefilepath's expansion, with its pool and its checked arguments.
int expand_path(apr_pool_t* pool, const char* path, char* output, size_t size) {
  std::string current(path);
  for (int replaced = 0;; ++replaced) {
    size_t open = current.find('{');
    size_t close = open == std::string::npos ? std::string::npos : current.find('}', open + 1);
    if (close == std::string::npos) {
      if (replaced == 0) copy_cut(path, output, size);
      return 0;
    }
    if (replaced == SYS_PARSEFILEPATH_MAXEXPAND) {
      sys_log_error("Too many references expanded in path '%s'", path);
      return SE_CYCLIC;
    }
    std::string name = current.substr(open + 1, close - open - 1);
    char* value = nullptr;
    apr_status_t rv = apr_env_get(&value, name.c_str(), pool);
    if (rv != APR_SUCCESS) {
      if (replaced == 0) copy_cut(path, output, size);
      return rv;
    }
    // A value that starts with "/" behind a text that ends with one joins
    // at a single "/" ("{A}/x/{A}" with A=/a gives /a/x/a).
    size_t keep = open;
    if (keep > 0 && current[keep - 1] == '/' && value[0] == '/') --keep;
    current = current.substr(0, keep) + value + current.substr(close + 1);
    copy_cut(current, output, size);
    current.resize(std::strlen(output));  // later passes read the cut text, as the output holds it
  }
}

// sys_findexe's search, with its checked arguments.
int find_exe(const char* name, char* output, size_t size) {
  if (is_file_or_link(name) && take_if_fits(name, output, size)) return 1;
  if (std::strpbrk(name, "/\\")) return 0;
  const char* env = std::getenv("PATH");
  std::string_view dirs(env ? env : "");
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + '/' + name;
    if (is_file_or_link(candidate.c_str()) && take_if_fits(candidate, output, size)) return 1;
  }
  output[0] = '\0';
  return 0;
}

}  // namespace

extern "C" int sys_parsefilepath(apr_pool_t* pool, const char* path, char* output, size_t size) {
  if (!path || !output || size == 0) return SE_BADPARAM;
  kitbag::PoolPtr own;
  if (!pool) {
    own = kitbag::make_temp_pool();
    if (!own) return -1;
    pool = own.get();
  }
  return kitbag::c_entry(-1, [&] { return expand_path(pool, path, output, size); });
}

extern "C" int sys_check_env_vars(void) {
  kitbag::PoolPtr mp = kitbag::make_temp_pool();
  if (!mp) sys_assert_failed("mp", "sys_check_env_vars", __FILE__, __LINE__);
  apr_pool_t* raw = mp.get();
  for (const char* name : {"WARDENDATADIR", "BUNDLEDIR", "LOADERCFG"}) {
    char* value = nullptr;
    if (apr_env_get(&value, name, raw) != APR_SUCCESS || !value || !*value) {
      sys_log_error("Missing required environment variable: %s", name);
      return 1;
    }
    apr_finfo_t info;
    if (apr_stat(&info, value, APR_FINFO_TYPE, raw) != APR_SUCCESS) {
      sys_log_error("Invalid environment variable: %s (%s)", name, value);
      return 1;
    }
  }
  return 0;
}

extern "C" int sys_findexe(const char* name, char* output, size_t size) {
  if (!output || !name || !*name || size == 0) return 22;
  output[0] = '\0';
  return kitbag::c_entry(0, [&] { return find_exe(name, output, size); }, [&] { output[0] = '\0'; });
}

extern "C" int sys_findlib(const char* directory, const char* name, char* output, size_t size) {
  if (!name || !*name) return 0;
  kitbag::PoolPtr pool = kitbag::make_temp_pool();
  if (!pool) return 0;
  apr_pool_t* raw = pool.get();
  const char* root = directory && *directory ? directory : nullptr;  // NULL: the current directory

  const char* candidates[] = {apr_pstrcat(raw, "lib", name, ".so", nullptr), name};
  for (const char* file : candidates) {
    char* joined = nullptr;
    if (apr_filepath_merge(&joined, root, file, 0, raw) != APR_SUCCESS) {
      joined = root ? apr_pstrcat(raw, root, "/", file, nullptr) : apr_pstrdup(raw, file);
    }
    apr_finfo_t info;
    apr_status_t rv = apr_stat(&info, joined, APR_FINFO_TYPE, raw);
    if (APR_STATUS_IS_ENOENT(rv)) continue;
    if (output && size > 0) copy_cut(joined, output, size);
    return 1;
  }
  return 0;
}

namespace kitbag {
void format_tempname(const char* directory, const char* prefix, int millisecond, char* output, size_t size) {
  if (!prefix) prefix = "";
  if (!directory || !*directory) {
    apr_snprintf(output, size, "%s%x.tmp", prefix, static_cast<unsigned>(millisecond));
  } else if (directory[std::strlen(directory) - 1] == '/') {
    apr_snprintf(output, size, "%s%s%x.tmp", directory, prefix, static_cast<unsigned>(millisecond));
  } else {
    apr_snprintf(output, size, "%s%c%s%x.tmp", directory, '/', prefix, static_cast<unsigned>(millisecond));
  }
}
}  // namespace kitbag

extern "C" int sys_gettempname(const char* directory, const char* prefix, char* output, size_t size) {
  if (!output || size == 0) return SE_BADPARAM;
  int millisecond = static_cast<int>(apr_time_usec(apr_time_now()) / 1000);
  kitbag::format_tempname(directory, prefix, millisecond, output, size);
  return 0;
}
