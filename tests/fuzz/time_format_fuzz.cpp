/*
 * time_format with hostile formats, buffer sizes, values and zones. The
 * buffer (exactly `size` bytes, so a write past it is seen) is always
 * terminated; the text is the C library's strftime of the same moment
 * (taken through gmtime, independently of the library's calendar) when it
 * fits in size - 1 bytes, and empty when it does not. Formats with a zone
 * conversion (%z, %Z), whose text depends on the zone the process runs in,
 * are checked for termination and size only.
 *
 * Input: a zone byte, a size byte, 8 bytes of value (seconds since
 * 0000-03-01), then the format (up to a NUL).
 */
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kitbag/sys_time.h"

namespace {

constexpr const char* kZones[] = {"UTC", "Europe/Lisbon", "America/St_Johns", "Asia/Kathmandu", "Pacific/Chatham",
                                  "Australia/Lord_Howe", "XYZ+5:45", "nowhere/Nothing"};

// Conservatively: any z, Z or + in a format with a conversion.
bool has_zone_conversion(const std::string& format) {
  return format.find('%') != std::string::npos && format.find_first_of("zZ+") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  static int zone = -1;
  const int wanted = data[0] % static_cast<int>(sizeof kZones / sizeof kZones[0]);
  if (wanted != zone) {
    setenv("TZ", kZones[wanted], 1);
    tzset();
    zone = wanted;
  }
  const size_t capacity = data[1];
  int64_t value = 0;
  for (int i = 0; i < 8; ++i) value = static_cast<int64_t>(static_cast<uint64_t>(value) << 8 | data[2 + i]);
  // Mostly moments of the last and next few centuries; any value now and then.
  if (data[2] < 0xF0)
    value = SYS_TIME_UNIX_EPOCH + static_cast<int64_t>(static_cast<uint64_t>(value) % (uint64_t{400} * 366 * 86400));
  const std::string format(reinterpret_cast<const char*>(data + 10), size - 10);  // up to its first NUL
  const std::string text(format.c_str());

  std::vector<char> buffer(capacity, 'x');
  char* out = time_format(value, capacity ? buffer.data() : nullptr, capacity, text.c_str());
  if (capacity == 0) return 0;
  FUZZ_CHECK(out == buffer.data(), "another buffer returned");
  FUZZ_CHECK(std::memchr(buffer.data(), '\0', capacity) != nullptr, "text not terminated");
  if (has_zone_conversion(text)) return 0;

  const int64_t unix_seconds = value - SYS_TIME_UNIX_EPOCH;
  const time_t moment = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (unix_seconds < 0 || static_cast<int64_t>(moment) != unix_seconds || !gmtime_r(&moment, &tm)) return 0;
  // strftime's own text, in a buffer far larger than any the input asks for.
  std::string expected(capacity * 8 + 4096, '\0');
  // The format is the input's by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const size_t n = strftime(expected.data(), expected.size(), text.c_str(), &tm);
#pragma GCC diagnostic pop
  if (n == 0 && !text.empty()) return 0;  // strftime cannot say an empty text from a failure
  expected.resize(n);
  if (n < capacity) {
    FUZZ_CHECK(expected == buffer.data(), "format \"%s\" of %lld gave \"%s\", strftime \"%s\"", text.c_str(),
               static_cast<long long>(value), buffer.data(), expected.c_str());
  } else {
    FUZZ_CHECK(buffer[0] == '\0', "format \"%s\": a text of %zu bytes written into %zu", text.c_str(), n, capacity);
  }
  return 0;
}
