/*
 * SQLite as the fuzz targets that use it set it up, once per process and
 * before any connection is opened.
 */
#ifndef QUENZO_FUZZ_SQLITE_SUPPORT_H
#define QUENZO_FUZZ_SQLITE_SUPPORT_H

#include <sqlite3.h>

#include "fuzz_support.h"

namespace quenzo_fuzz {

// SQLite's memory statistics off: they take a lock and ask the allocator
// for the size of every block allocated and released (under
// AddressSanitizer a lookup each time), and nothing in the targets or the
// components reads them.
inline void sqlite_without_memory_statistics() {
  const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  FUZZ_CHECK(rc == SQLITE_OK, "SQLite was set up too late: %d", rc);
}

}  // namespace quenzo_fuzz

#endif
