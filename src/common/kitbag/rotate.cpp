/*
 * Numbered rotation of a log file: once the file has reached its size limit
 * the oldest kept copy is deleted, the others move up by one and the file
 * itself becomes path.1. Missing numbers are skipped, so gaps survive.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace {

// The rotation works from the highest number down, so that a regular file has been moved on or
// deleted before its name is needed for the next one. Each step first asks is_regular_file, which
// is also false for a missing path. The first failed delete or rename is logged and ends the run,
// and the moves already made stay.
bool is_regular_file(const char* path, apr_pool_t* pool) {
  apr_finfo_t info;
  return apr_stat(&info, path, APR_FINFO_TYPE, pool) == APR_SUCCESS && info.filetype == APR_REG;
}

}  // namespace

extern "C" int sys_rotate_log_file(const char* path, int64_t limit, int kept_files) {
  kitbag::PoolPtr pool = kitbag::make_temp_pool();
  if (!pool) {
    apr_status_t st = APR_ENOMEM;
    sys_log_as(SYS_LOG_ERROR, "sys_rotate_log_file", "Error calling apr_pool_create. rc: %pm",
                &st);
    return SE_APR_MEMPOOL;
  }
  apr_pool_t* raw = pool.get();
  apr_status_t rv = APR_SUCCESS;

  apr_finfo_t info;
  // A file that cannot be examined, such as a missing one, counts as nothing to rotate, not as an
  // error. A size equal to the limit does rotate.
  if (apr_stat(&info, path, APR_FINFO_SIZE, raw) != APR_SUCCESS || info.size < limit) return SE_SUCCESS;

  const char* oldest = apr_psprintf(raw, "%s.%d", path, kept_files);
  if (is_regular_file(oldest, raw)) {
    rv = apr_file_remove(oldest, raw);
    if (rv != APR_SUCCESS) {
      sys_log_as(SYS_LOG_ERROR, "sys_rotate_log_file", "Error deleting file '%s'. rc: %pm",
                  oldest, &rv);
      return SE_APR_FILEWRITE;
    }
  }

  // With kept_files 3, path.3 is gone by now, path.2 becomes path.3 and path.1 becomes path.2.
  // With 1 the loop does not run.
  for (int i = kept_files - 1; i >= 1; --i) {
    const char* from = apr_psprintf(raw, "%s.%d", path, i);
    if (!is_regular_file(from, raw)) continue;
    const char* to = apr_psprintf(raw, "%s.%d", path, i + 1);
    rv = apr_file_rename(from, to, raw);
    // Going on would let the next rename replace the file that could not be moved.
    if (rv != APR_SUCCESS) {
      sys_log_as(SYS_LOG_ERROR, "sys_rotate_log_file", "Error moving file '%s' to '%s'. rc: %pm",
                  from, to, &rv);
      return SE_APR_FILEWRITE;
    }
  }

  const char* first = apr_psprintf(raw, "%s.1", path);
  rv = apr_file_rename(path, first, raw);
  if (rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, "sys_rotate_log_file", "Error moving file '%s' to '%s'. rc: %pm",
                path, first, &rv);
    return SE_APR_FILEWRITE;
  }
  return SE_SUCCESS;
}
