/*
 * Test support: the bytes in use in the process's tracked-memory instance,
 * to check that a call gives back everything it took.
 *
 *   const int64_t before = quenzo_test::tracked_bytes();
 *   ... the call, its results released ...
 *   EXPECT_EQ(quenzo_test::tracked_bytes(), before);
 */
#ifndef QUENZO_TEST_SUPPORT_TRACKED_H
#define QUENZO_TEST_SUPPORT_TRACKED_H

#include <cstdint>

namespace quenzo_test {

// Bytes in use now (the default instance is made first, so the query
// itself logs nothing).
int64_t tracked_bytes();

}  // namespace quenzo_test

#endif
