/*
 * inkport: the driver library of a receipt printer on a parallel port. It
 * writes the caller's bytes to the port unchanged and judges the printer by
 * the port's status byte (port.h). Two commands: print and status.
 *
 * Parameters (names without regard to case; a missing value is ignored;
 * always 0):
 *   Port          the port device (required by drv_start)
 *   IgnoreStatus  "true" (any case) skips the readiness test (mask 0x7C);
 *                 any other value turns it on
 *   IgnorePaper   "true" skips the paper test (0x04); any other value
 *                 turns it on
 *
 * Print: opens the port when it is not open (7009 when it cannot be);
 * refuses a printer out of paper (7011, unless IgnorePaper) and one not
 * ready (7009, unless IgnoreStatus; the mask holds the paper bit too); a
 * status that cannot be read counts as ready. Then the write loop; when it
 * wrote nothing the port is closed, opened again and written once more.
 * After each write of n bytes the print waits n x 200 us (the printer's
 * pace); a remainder is written until a write takes nothing. A print that
 * did not write everything returns 7000 with "Error sending bytes to
 * parallel port (to write=%d, actually written=%d)" in the output buffer.
 * Status: 7009 before the port was ever opened (it is not opened here),
 * else the paper test, IgnoreStatus (0), the readiness test.
 *
 * Every command of an instance runs under the instance's lock: the host
 * runs the messages of one peripheral on several pool threads at once, and
 * two receipts written at the same time would interleave on the port (and
 * their reopenings race). The commands write no output bytes: the output
 * size comes back 0, and a failure text is NUL-terminated within the
 * capacity. Nothing is logged; the interface library reports the result.
 */
#include <apr_strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "port.h"

namespace inkport {
namespace {

// The printer takes about one byte every 200 us.
constexpr std::chrono::microseconds kPacePerByte{200};

struct Instance {
  std::mutex lock;  // every command
  PortHandle* port = nullptr;
  std::string type;
  std::string port_name;
  bool ignore_status = false;
  bool ignore_paper = false;
};

bool is_true(const char* value) { return apr_strnatcasecmp(value, "true") == 0; }

void pace(long bytes) {
  if (bytes > 0) port_sleep(kPacePerByte * bytes);
}

// The failure text of a print, within the output's capacity.
void write_failure(void* output, int32_t capacity, size_t to_write, long written) {
  if (!output || capacity <= 0) return;
  std::snprintf(static_cast<char*>(output), static_cast<size_t>(capacity),
                "Error sending bytes to parallel port (to write=%d, actually written=%d)", static_cast<int>(to_write),
                static_cast<int>(std::max(written, 0L)));
}

int32_t print(Instance& in, std::span<const unsigned char> input, void* output, int32_t capacity) {
  if (!in.port && !(in.port = port_open(in.port_name))) return SE_DRV_NOTCONNECTED;
  const uint8_t status = port_status(in.port).value_or(0);
  if (!in.ignore_paper && (status & kPaperEmpty)) return SE_DRV_OUTOFPAPER;
  if (!in.ignore_status && (status & kReadinessMask)) return SE_DRV_NOTCONNECTED;

  long written = port_write(in.port, input);
  if (written <= 0) {
    port_close(in.port);
    in.port = port_open(in.port_name);
    written = in.port ? port_write(in.port, input) : 0;
    if (written <= 0) {
      write_failure(output, capacity, input.size(), 0);
      return SE_DRV_ERROR;
    }
  }
  pace(written);
  auto total = static_cast<size_t>(written);
  while (total < input.size()) {
    const long more = port_write(in.port, input.subspan(total));
    if (more <= 0) break;
    total += static_cast<size_t>(more);
    pace(more);
  }
  if (total == input.size()) return 0;
  write_failure(output, capacity, input.size(), static_cast<long>(total));
  return SE_DRV_ERROR;
}

int32_t status(Instance& in) {
  if (!in.port) return SE_DRV_NOTCONNECTED;
  const uint8_t bits = port_status(in.port).value_or(0);
  if (!in.ignore_paper && (bits & kPaperEmpty)) return SE_DRV_OUTOFPAPER;
  if (in.ignore_status) return 0;
  return (bits & kReadinessMask) ? SE_DRV_NOTCONNECTED : 0;
}

}  // namespace
}  // namespace inkport

using inkport::Instance;

extern "C" int32_t drv_load(const char* type, const char* /*name*/, void** handle) {
  return kitbag::c_entry(int32_t{SE_DRV_OUTOFMEM}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    auto instance = std::make_unique<Instance>();
    instance->type = type ? type : "";
    *handle = instance.release();
    return 0;
  });
}

extern "C" int32_t drv_param(void* handle, const char* name, const char* value, char* /*error*/, int32_t /*size*/) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    auto* in = static_cast<Instance*>(handle);
    if (!in || !name || !value) return 0;
    std::lock_guard<std::mutex> guard(in->lock);
    if (apr_strnatcasecmp(name, "Port") == 0) {
      in->port_name = value;
    } else if (apr_strnatcasecmp(name, "IgnoreStatus") == 0) {
      in->ignore_status = inkport::is_true(value);
    } else if (apr_strnatcasecmp(name, "IgnorePaper") == 0) {
      in->ignore_paper = inkport::is_true(value);
    }
    return 0;
  });
}

extern "C" int32_t drv_start(void* handle, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* in = static_cast<Instance*>(handle);
    if (!in) return SE_BADPARAM;
    std::lock_guard<std::mutex> guard(in->lock);
    const bool can_write = error && size > 0;
    if (in->port_name.empty()) {
      if (can_write) std::snprintf(error, static_cast<size_t>(size), "Port parameter is incorrect");
      return SE_DRV_ERROR;
    }
    // A second start opens the port afresh.
    inkport::port_close(in->port);
    in->port = inkport::port_open(in->port_name);
    if (!in->port) {
      if (can_write) std::snprintf(error, static_cast<size_t>(size), "Error opening port %s (%d)", in->port_name.c_str(), -1);
      return SE_DRV_ERROR;
    }
    return 0;
  });
}

extern "C" int32_t drv_command(void* handle, int32_t command, const void* input, int32_t* input_size, void* output,
                               int32_t* output_size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* in = static_cast<Instance*>(handle);
    if (!in) return SE_BADPARAM;
    const int32_t capacity = output && output_size ? *output_size : 0;
    if (output_size) *output_size = 0;
    const int32_t count = input_size ? *input_size : 0;
    if (count < 0 || (count > 0 && !input)) return SE_BADPARAM;
    std::lock_guard<std::mutex> guard(in->lock);
    switch (command) {
      case DRV_CMD_PRN_PRINT:
        return inkport::print(*in, {static_cast<const unsigned char*>(input), static_cast<size_t>(count)}, output,
                              capacity);
      case DRV_CMD_PRN_GETSTATUS:
        return inkport::status(*in);
      default:
        return SE_DRV_ERROR;
    }
  });
}

extern "C" int32_t drv_supports(void* /*handle*/, int32_t command) {
  return command == DRV_CMD_PRN_PRINT || command == DRV_CMD_PRN_GETSTATUS ? 1 : 0;
}

extern "C" int32_t drv_stop(void* /*handle*/) { return 0; }

extern "C" int32_t drv_unload(void* handle) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    std::unique_ptr<Instance> in(static_cast<Instance*>(handle));
    if (in) inkport::port_close(in->port);
    return 0;
  });
}
