/*
 * Test support: the one bounded wait of the tests. Polls a condition until
 * it holds or the limit passes; the condition is always tried at least
 * once, and once more at the limit. Also the seconds since a moment.
 */
#ifndef QUENZO_TEST_SUPPORT_EVENTUALLY_H
#define QUENZO_TEST_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace quenzo_test {

template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quenzo_test

#endif
