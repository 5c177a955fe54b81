/*
 * Test support for the drivers' in-process tests: the contract's driver
 * entry points called the way an interface library calls them, with the
 * buffers it would give, and what came back. The test links the driver's
 * objects, so drv_load and the others are the driver under test.
 */
#ifndef PERIPHERALS_TEST_DRIVER_CALLS_H
#define PERIPHERALS_TEST_DRIVER_CALLS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "peripherals/driver.h"

namespace periph_test {

// What a command returned.
struct CommandResult {
  int32_t rc = -1;
  std::string text;         // the NUL-terminated text left in the output buffer
  int32_t output_size = 0;  // the output size on return
};

// drv_command with the input and an output buffer of exactly `capacity`
// bytes (so the sanitizer sees a write past it), filled with 0x5A first:
// a text without its NUL shows as the whole buffer.
inline CommandResult drv_call(void* handle, int32_t command, std::string_view input = {},
                              int32_t capacity = PERIPH_OUTPUT_SIZE) {
  std::vector<char> output(static_cast<size_t>(capacity), '\x5A');
  auto size = static_cast<int32_t>(input.size());
  CommandResult result;
  result.output_size = capacity;
  result.rc = drv_command(handle, command, input.empty() ? nullptr : input.data(), &size, output.data(),
                          &result.output_size);
  result.text.assign(output.data(), strnlen(output.data(), output.size()));
  return result;
}

// drv_start, with the text it left in a PERIPH_TEXT_SIZE buffer.
inline int32_t drv_start_text(void* handle, std::string* text) {
  char buffer[PERIPH_TEXT_SIZE] = {};
  const int32_t rc = drv_start(handle, buffer, sizeof(buffer));
  if (text) *text = buffer;
  return rc;
}

// drv_param, with the text it left.
inline int32_t drv_param_text(void* handle, const char* name, const char* value, std::string* text = nullptr) {
  char buffer[PERIPH_TEXT_SIZE] = {};
  const int32_t rc = drv_param(handle, name, value, buffer, sizeof(buffer));
  if (text) *text = buffer;
  return rc;
}

// Bytes 0..n-1 of a pattern that holds every byte value (NUL and 0xFF
// among them).
inline std::string every_byte(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

}  // namespace periph_test

#endif
