/*
 * ISO-8601 text: sys_iso86012time must give 0 or SE_BADPARAM with value 0;
 * a time it reads that sys_time2iso8601 can write as four-digit years must
 * read back to the same value, with and without the zone. The zone is UTC
 * (set before anything reads it), so every run is the same.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_time.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // read to its first NUL
  for (const int to_utc : {0, 1}) {
    int64_t value = 12345;
    const int rc = sys_iso86012time(text.c_str(), &value, to_utc);
    if (rc != 0) {
      FUZZ_CHECK(rc == SE_BADPARAM && value == 0, "\"%s\" gave %d with value %lld", text.c_str(), rc,
                 static_cast<long long>(value));
      continue;
    }
    // Values before year 0 have no text; fields out of range that carry
    // past year 9999 have no four-digit one.
    if (value < 0) continue;
    for (const int zone : {0, 1}) {
      char buffer[32];
      FUZZ_CHECK(sys_time2iso8601(value, buffer, sizeof buffer, zone) == 0, "value %lld of \"%s\" does not format",
                 static_cast<long long>(value), text.c_str());
      const size_t length = std::strlen(buffer);
      if (length != (zone ? 20u : 19u)) continue;
      int64_t again = -1;
      FUZZ_CHECK(sys_iso86012time(buffer, &again, zone) == 0 && again == value,
                 "\"%s\" gives %lld, written \"%s\", which reads %lld", text.c_str(), static_cast<long long>(value),
                 buffer, static_cast<long long>(again));
    }
  }
  return 0;
}
