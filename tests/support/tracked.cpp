/*
 * The tracked-bytes query of the tests.
 */
#include "support/tracked.h"

#include "kitbag/sys_mem.h"

namespace quenzo_test {

int64_t tracked_bytes() {
  sys_free(sys_calloc(1));
  return sys_memusage(nullptr, __FILE__, __LINE__);
}

}  // namespace quenzo_test
