/*
 * inkdump: the driver library of a printer that prints into a file. Every
 * print appends the caller's bytes, unchanged, to the file named by the
 * parameter `Path`; its status is always ready.
 *
 * Parameter (name without regard to case; a missing value is ignored;
 * always 0):
 *   Path   the file prints are appended to (required by drv_start)
 *
 * Start: without Path "Path parameter is incorrect" and 7000. Else the
 * path is copied into the instance's pool (a copy that cannot be made ends
 * the process: the fatal assertion, exit status 3) and cut at its last "/"
 * or "\", whichever comes later; that folder is made with every missing
 * parent. What the making returns is not acted on: a print into a missing
 * folder reports it.
 * Print: open the file for appending (made when missing), write all the
 * bytes, close it; "Error opening file: %s. rc: %pm" or "Error writing %s
 * file. rc: %pm" at ERROR and 7000 when that fails. The file is closed
 * between prints, so it can be moved or emptied while the component runs.
 * Every other command, the status included, returns 0 and does nothing.
 *
 * A print holds the instance's lock from the open to the close, so two
 * prints of one peripheral (the host runs its messages on several threads)
 * never mix in the file; it closes the file on every path, and what it
 * allocates lives in a pool of its own, destroyed when the print ends, so
 * the instance's pool does not grow with the prints. The commands write no
 * output bytes: the output size comes back 0.
 */
#include <apr_file_io.h>
#include <apr_strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "peripherals/driver.h"

namespace inkdump {
namespace {

struct Instance {
  kitbag::PoolPtr pool;
  std::string type;
  std::string path;
  std::mutex lock;  // a whole print; the path
};

int32_t start(Instance& in, char* error, int32_t size) {
  if (in.path.empty()) {
    if (error && size > 0) std::snprintf(error, static_cast<size_t>(size), "Path parameter is incorrect");
    return SE_DRV_ERROR;
  }
  char* folder = apr_pstrmemdup(in.pool.get(), in.path.data(), in.path.size());
  sys_assert(folder);
  char* slash = std::strrchr(folder, '/');
  char* backslash = std::strrchr(folder, '\\');
  char* cut = !slash ? backslash : !backslash ? slash : std::max(slash, backslash);
  if (cut) {
    *cut = '\0';
    if (*folder) apr_dir_make_recursive(folder, APR_FPROT_OS_DEFAULT, in.pool.get());
  }
  return 0;
}

int32_t print(Instance& in, const void* input, apr_size_t size) {
  kitbag::PoolPtr pool = kitbag::make_subpool(in.pool.get());
  if (!pool) return SE_DRV_OUTOFMEM;
  apr_file_t* file = nullptr;
  apr_status_t rv = apr_file_open(&file, in.path.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND,
                                  APR_FPROT_OS_DEFAULT, pool.get());
  if (rv != APR_SUCCESS) {
    sys_log_error("Error opening file: %s. rc: %pm", in.path.c_str(), &rv);
    return SE_DRV_ERROR;
  }
  rv = size > 0 ? apr_file_write_full(file, input, size, nullptr) : APR_SUCCESS;
  const apr_status_t closed = apr_file_close(file);
  if (rv == APR_SUCCESS) rv = closed;
  if (rv != APR_SUCCESS) {
    sys_log_error("Error writing %s file. rc: %pm", in.path.c_str(), &rv);
    return SE_DRV_ERROR;
  }
  return 0;
}

}  // namespace
}  // namespace inkdump

using inkdump::Instance;

extern "C" int32_t drv_load(const char* type, const char* /*name*/, void** handle) {
  return kitbag::c_entry(int32_t{SE_DRV_OUTOFMEM}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    auto instance = std::make_unique<Instance>();
    instance->type = type ? type : "";
    instance->pool = kitbag::make_root_pool();
    if (!instance->pool) return SE_DRV_OUTOFMEM;
    *handle = instance.release();
    return 0;
  });
}

extern "C" int32_t drv_param(void* handle, const char* name, const char* value, char* /*error*/, int32_t /*size*/) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    auto* in = static_cast<Instance*>(handle);
    if (!in || !name || !value || apr_strnatcasecmp(name, "Path") != 0) return 0;
    std::lock_guard<std::mutex> guard(in->lock);
    in->path = value;
    return 0;
  });
}

extern "C" int32_t drv_start(void* handle, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* in = static_cast<Instance*>(handle);
    if (!in) return SE_BADPARAM;
    std::lock_guard<std::mutex> guard(in->lock);
    return inkdump::start(*in, error, size);
  });
}

extern "C" int32_t drv_command(void* handle, int32_t command, const void* input, int32_t* input_size,
                               void* /*output*/, int32_t* output_size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* in = static_cast<Instance*>(handle);
    if (!in) return SE_BADPARAM;
    if (output_size) *output_size = 0;
    if (command != DRV_CMD_PRN_PRINT) return 0;
    const int32_t count = input_size ? *input_size : 0;
    if (count < 0 || (count > 0 && !input)) return SE_BADPARAM;
    std::lock_guard<std::mutex> guard(in->lock);
    return inkdump::print(*in, input, static_cast<apr_size_t>(count));
  });
}

extern "C" int32_t drv_supports(void* /*handle*/, int32_t command) {
  return command == DRV_CMD_PRN_PRINT || command == DRV_CMD_PRN_GETSTATUS ? 1 : 0;
}

extern "C" int32_t drv_stop(void* /*handle*/) { return 0; }

extern "C" int32_t drv_unload(void* handle) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    std::unique_ptr<Instance> in(static_cast<Instance*>(handle));
    return 0;
  });
}
