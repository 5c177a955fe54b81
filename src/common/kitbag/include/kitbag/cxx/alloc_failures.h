/*
 * C++ only, test builds only: a scope in which one tracked allocation fails
 * (kitbag/sys_mem.h, sys_memfail_*), for the tables that make every
 * allocation of a call fail in turn:
 *
 *   const int64_t n = kitbag::tracked_allocations_of([&] { run_and_clean_up(); });
 *   for (int64_t i = 1; i <= n; ++i) {
 *     const int64_t before = quenzo_test::tracked_bytes();  // tests/support
 *     {
 *       kitbag::FailingAllocation fail(i);
 *       status = call();
 *     }
 *     EXPECT ... status is the call's documented failure ... clean up ...
 *     EXPECT_EQ(quenzo_test::tracked_bytes(), before);
 *   }
 *
 * Only the allocations of the thread that arms the switch count and fail:
 * the call must make its allocations on the calling thread.
 */
#ifndef KITBAG_CXX_ALLOC_FAILURES_H
#define KITBAG_CXX_ALLOC_FAILURES_H

#include <cstdint>

#include "kitbag/sys_mem.h"

#ifdef KITBAG_ALLOC_FAILURES

namespace kitbag {

// The tracked allocations the call attempts (nothing fails).
template <typename Call>
int64_t tracked_allocations_of(Call&& call) {
  sys_memfail_off();
  call();
  const int64_t count = sys_memfail_count();
  sys_memfail_off();
  return count;
}

// The n-th tracked allocation from here on (1: the next) fails, once; the
// provoked failures end with the scope.
class FailingAllocation {
 public:
  explicit FailingAllocation(int64_t nth) { sys_memfail_nth(nth); }
  ~FailingAllocation() { sys_memfail_off(); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace kitbag

#endif
#endif
