/*
 * Internal: the deadline of one bus exchange. A positive time-out (in
 * microseconds) ends at a fixed point of the monotonic clock; 0 means
 * "never wait" and a negative value "no limit", and neither ever passes.
 */
#ifndef SWITCHYARD_DEADLINE_H
#define SWITCHYARD_DEADLINE_H

#include <chrono>
#include <cstdint>

namespace switchyard {

class Deadline {
 public:
  explicit Deadline(int64_t timeout)
      : timeout_(timeout),
        end_(std::chrono::steady_clock::now() + std::chrono::microseconds(timeout > 0 ? timeout : 0)) {}

  // Microseconds left; only meaningful for a positive time-out.
  int64_t left() const {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    return duration_cast<microseconds>(end_ - std::chrono::steady_clock::now()).count();
  }

  bool passed() const { return timeout_ > 0 && left() <= 0; }
  // A zero time-out: no operation waits.
  bool never_waits() const { return timeout_ == 0; }
  // A negative time-out: operations wait without limit.
  bool unlimited() const { return timeout_ < 0; }

 private:
  int64_t timeout_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace switchyard

#endif
