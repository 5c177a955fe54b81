/*
 * codeeye: the driver library of a barcode scanner on a serial port.
 *
 * The scanner sends each code as a run of bytes closed by a suffix byte
 * (carriage return unless `suffix` says otherwise), whether or not anyone
 * reads. One reader thread per instance takes the port's bytes one at a
 * time; a caller asks for the next code with DRV_CMD_SCANNER_READ and is
 * handed exactly the bytes that arrived while its read was armed. Raw bytes
 * go to the scanner with DRV_CMD_IOCTL.
 *
 * Locking: the instance's one lock guards the armed read (caller's buffer,
 * capacity, bytes stored, completion), the stop count and the port's write
 * side. The reader's byte read runs outside it. Only one read is armed at
 * a time; a second read while one is armed is refused with SE_DRV_BUSY
 * (the host does not serialise callers, and replacing the armed buffer
 * would hand one caller the other's bytes). Whatever way a read returns,
 * it is disarmed before it returns, so no byte is stored into a buffer
 * whose call has ended.
 *
 * The reader's byte reads time out every 100 ms so that unload ends it
 * promptly. After a failed read (an unplugged adapter fails every read at
 * once) it waits, 10 ms growing to 1 s, before reading again, and logs the
 * failure once per run of failures; its own time-outs are not failures.
 *
 * No exception leaves an entry point (kitbag::c_entry).
 */
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "comm/serial.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "peripherals/driver.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultBytes = 256;
constexpr int kReaderTimeoutMs = 100;
constexpr auto kFirstBackoff = 10ms;
constexpr auto kLongestBackoff = 1000ms;

struct Scanner {
  std::string type;
  std::string name;

  // Settings (drv_param).
  std::string port_name;
  int baudrate = 9600;
  int databits = 8;
  int parity = SERIAL_PARITY_NONE;
  int stopbits = 1;
  int bytes = kDefaultBytes;
  int suffix = 13;

  serial_port* port = nullptr;  // from drv_start to drv_unload
  std::thread reader;

  std::mutex lock;  // everything below, and writes to the port
  std::condition_variable read_done;
  bool armed = false;     // a read waits for a code
  bool complete = false;  // its code is complete: later bytes are dropped
  unsigned char* buffer = nullptr;
  int capacity = 0;
  int stored = 0;
  uint64_t stops = 0;  // drv_stop calls so far

  // The reader's end (unload); its back-off waits on `stopping`.
  std::atomic<bool> stop_reader{false};
  std::condition_variable stopping;
};

Scanner* as_scanner(void* handle) { return static_cast<Scanner*>(handle); }

// Writes a text into a caller's buffer of `size` bytes, NUL-ended, cut to
// fit; returns the length written.
__attribute__((format(printf, 3, 4))) int put_text(char* buffer, int32_t size, const char* format, ...) {
  if (!buffer || size <= 0) return 0;
  va_list args;
  va_start(args, format);
  const int wanted = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
  va_end(args);
  return wanted < 0 ? 0 : std::min(wanted, static_cast<int>(size) - 1);
}

// A decimal number filling the whole text, or false.
bool decimal(std::string_view text, int& value) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && at == end;
}

void set_parameter(Scanner& scanner, std::string_view key, std::string_view value) {
  auto is = [&](const char* name) {
    return key.size() == std::strlen(name) && strncasecmp(key.data(), name, key.size()) == 0;
  };
  int number = 0;
  if (is("port")) {
    scanner.port_name = value;
  } else if (is("baudrate")) {
    if (decimal(value, number)) scanner.baudrate = number;
  } else if (is("databits")) {
    if (decimal(value, number)) scanner.databits = number;
  } else if (is("stopbits")) {
    if (decimal(value, number)) scanner.stopbits = number;
  } else if (is("parity")) {
    switch (std::tolower(static_cast<unsigned char>(value[0]))) {
      case 'n': scanner.parity = SERIAL_PARITY_NONE; break;
      case 'o': scanner.parity = SERIAL_PARITY_ODD; break;
      case 'e': scanner.parity = SERIAL_PARITY_EVEN; break;
      case 'm': scanner.parity = SERIAL_PARITY_MARK; break;
      case 's': scanner.parity = SERIAL_PARITY_SPACE; break;
      default: break;
    }
  } else if (is("bytes")) {
    if (decimal(value, number) && number >= 1 && number <= kDefaultBytes) {
      scanner.bytes = number;
    } else {
      scanner.bytes = kDefaultBytes;
      sys_log(SYS_LOG_WARN, "Invalid value for parameter Bytes, setting default to %d", kDefaultBytes);
    }
  } else if (is("suffix")) {
    if (decimal(value, number)) scanner.suffix = number & 0xFF;
  }
}

// One byte from the port for the armed read, if any.
void take_byte(Scanner& scanner, int byte) {
  std::lock_guard<std::mutex> guard(scanner.lock);
  if (!scanner.armed || scanner.complete) return;
  if (byte == scanner.suffix || scanner.stored >= scanner.capacity) {
    scanner.complete = true;
    scanner.read_done.notify_all();
    return;
  }
  scanner.buffer[scanner.stored++] = static_cast<unsigned char>(byte);
}

void read_codes(Scanner& scanner) {
  auto backoff = 0ms;
  while (!scanner.stop_reader.load()) {
    const int byte = serial_port_next_byte(scanner.port, kReaderTimeoutMs);
    if (byte == SERIAL_PORT_TIMEOUT) continue;
    if (byte == SERIAL_PORT_FAILED) {
      if (backoff == 0ms) {
        sys_log(SYS_LOG_ERROR, "Error reading serial port %s for %s; reading again at growing intervals",
                scanner.port_name.c_str(), scanner.name.c_str());
      }
      backoff = backoff == 0ms ? kFirstBackoff : std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
      std::unique_lock<std::mutex> guard(scanner.lock);
      scanner.stopping.wait_for(guard, backoff, [&] { return scanner.stop_reader.load(); });
      continue;
    }
    if (backoff != 0ms) {
      sys_log(SYS_LOG_INFO, "Serial port %s of %s reads again", scanner.port_name.c_str(), scanner.name.c_str());
      backoff = 0ms;
    }
    take_byte(scanner, byte);
  }
}

int32_t scanner_read(Scanner& scanner, const void* input, const int32_t* input_size, void* output,
                     int32_t* output_size) {
  if (!input || !input_size || *input_size < static_cast<int32_t>(sizeof(int32_t)) || !output || !output_size) {
    if (output_size) *output_size = 0;
    return SE_BADPARAM;
  }
  int32_t timeout_ms = 0;
  std::memcpy(&timeout_ms, input, sizeof timeout_ms);

  std::unique_lock<std::mutex> guard(scanner.lock);
  if (scanner.armed) {
    *output_size = 0;
    return SE_DRV_BUSY;
  }
  scanner.armed = true;
  scanner.complete = false;
  scanner.buffer = static_cast<unsigned char*>(output);
  scanner.capacity = std::max(*output_size, 0);
  scanner.stored = 0;
  *output_size = 0;

  const uint64_t stops = scanner.stops;
  auto done = [&] { return scanner.complete || scanner.stops != stops; };
  int32_t result = 0;
  if (timeout_ms == -1) {
    scanner.read_done.wait(guard, done);
  } else if (timeout_ms > 0) {
    if (!scanner.read_done.wait_for(guard, std::chrono::milliseconds(timeout_ms), done)) result = SE_DRV_TIMEOUT;
  }
  if (result == 0) *output_size = scanner.stored;
  scanner.armed = false;
  scanner.complete = false;
  scanner.buffer = nullptr;
  scanner.capacity = 0;
  scanner.stored = 0;
  return result;
}

int32_t raw_write(Scanner& scanner, const void* input, const int32_t* input_size, void* output,
                  int32_t* output_size) {
  const int32_t count = input && input_size ? *input_size : 0;
  if (count < 1) {
    const int length = put_text(static_cast<char*>(output), output_size ? *output_size : 0,
                                "Invalid size: %d. Expected at least one byte to send.", count);
    if (output_size) *output_size = length;
    return SE_BADPARAM;
  }
  int written = 0;
  {
    std::lock_guard<std::mutex> guard(scanner.lock);
    written = serial_port_write(scanner.port, input, count);
  }
  if (output_size) *output_size = 0;
  if (written == count) return 0;
  sys_log(SYS_LOG_ERROR, "Error sending command to serial port (to write=%d, actually written=%d)", count, written);
  return SE_DRV_ERROR;
}

}  // namespace

extern "C" int32_t drv_load(const char* type, const char* name, void** handle) {
  return kitbag::c_entry(SE_DRV_OUTOFMEM, [&]() -> int32_t {
    if (!handle) return SE_DRV_PARAMINVALID;
    *handle = nullptr;
    if (!type || !name) return SE_DRV_PARAMINVALID;
    auto scanner = std::make_unique<Scanner>();
    scanner->type = type;
    scanner->name = name;
    *handle = scanner.release();
    return 0;
  });
}

extern "C" int32_t drv_param(void* handle, const char* name, const char* value, char* /*error*/, int32_t /*size*/) {
  return kitbag::c_entry(0, [&]() -> int32_t {
    if (handle && name && value && *value) set_parameter(*as_scanner(handle), name, value);
    return 0;
  });
}

extern "C" int32_t drv_start(void* handle, char* error, int32_t size) {
  return kitbag::c_entry(SE_DRV_ERROR, [&]() -> int32_t {
    if (!handle) return SE_DRV_ERROR;
    Scanner& scanner = *as_scanner(handle);
    if (scanner.port) return 0;  // started already
    if (scanner.port_name.empty()) {
      put_text(error, size, "Port parameter is incorrect");
      return SE_DRV_ERROR;
    }
    int status = 0;
    serial_port* port = serial_port_open(scanner.port_name.c_str(), &status);
    if (!port) {
      put_text(error, size, "Error opening port %s (%d)", scanner.port_name.c_str(), status);
      return SE_DRV_ERROR;
    }
    sys_log(SYS_LOG_DEBUG, "Setting serial port parameters to: baudrate: %d, databits: %d, stopbits: %d, parity: %d",
            scanner.baudrate, scanner.databits, scanner.stopbits, scanner.parity);
    // A configuration the port refuses leaves it as open set it (raw, 9600
    // bit/s, 8N1); a speed it does not list keeps its speed.
    serial_port_configure(port, scanner.baudrate, scanner.databits, scanner.stopbits, scanner.parity);
    scanner.port = port;
    scanner.stop_reader = false;
    try {
      scanner.reader = std::thread(read_codes, std::ref(scanner));
    } catch (const std::system_error& e) {
      scanner.port = nullptr;
      serial_port_close(port);
      put_text(error, size, "Error creating port %s reader thread (%d)", scanner.port_name.c_str(), e.code().value());
      return SE_DRV_ERROR;
    }
    return 0;
  });
}

extern "C" int32_t drv_command(void* handle, int32_t command, const void* input, int32_t* input_size, void* output,
                               int32_t* output_size) {
  return kitbag::c_entry(SE_DRV_ERROR, [&]() -> int32_t {
    if (!handle) return SE_DRV_ERROR;
    Scanner& scanner = *as_scanner(handle);
    switch (command) {
      case DRV_CMD_SCANNER_READ: return scanner_read(scanner, input, input_size, output, output_size);
      case DRV_CMD_IOCTL: return raw_write(scanner, input, input_size, output, output_size);
      default: return SE_DRV_ERROR;
    }
  });
}

extern "C" int32_t drv_supports(void* /*handle*/, int32_t command) {
  return command == DRV_CMD_SCANNER_READ || command == DRV_CMD_IOCTL ? 1 : 0;
}

extern "C" int32_t drv_stop(void* handle) {
  return kitbag::c_entry(0, [&]() -> int32_t {
    if (!handle) return 0;
    Scanner& scanner = *as_scanner(handle);
    std::lock_guard<std::mutex> guard(scanner.lock);
    ++scanner.stops;
    scanner.read_done.notify_all();
    return 0;
  });
}

extern "C" int32_t drv_unload(void* handle) {
  return kitbag::c_entry(0, [&]() -> int32_t {
    std::unique_ptr<Scanner> scanner(as_scanner(handle));
    if (!scanner) return 0;
    {
      std::lock_guard<std::mutex> guard(scanner->lock);
      scanner->stop_reader = true;
      scanner->stopping.notify_all();
    }
    if (scanner->reader.joinable()) scanner->reader.join();
    serial_port_close(scanner->port);
    return 0;
  });
}
