/*
 * The clock setter of the launcher's test build: each second it is asked
 * to set is appended to the file GATHERER_CLOCK_RECORD names (when set);
 * the machine's clock is never touched.
 */
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "gatherer.h"

namespace gatherer {

int set_system_clock(time_t seconds) {
  const char* path = std::getenv("GATHERER_CLOCK_RECORD");
  if (!path || !*path) return 0;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%lld\n", static_cast<long long>(seconds));
    std::fclose(f);
  }
  return 0;
}

}  // namespace gatherer
