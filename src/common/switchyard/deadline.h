/*
 * Internal: the deadline of one bus exchange. A positive time-out (in
 * microseconds) ends at a fixed point of the monotonic clock; 0 means
 * "never wait" and a negative value "no limit", and neither ever passes.
 * arm() puts the time left onto a socket before each socket operation.
 */
#ifndef SWITCHYARD_DEADLINE_H
#define SWITCHYARD_DEADLINE_H

#include <apr_network_io.h>
#include <apr_time.h>

#include <chrono>

namespace switchyard {

class Deadline {
 public:
  explicit Deadline(apr_interval_time_t timeout)
      : timeout_(timeout),
        end_(std::chrono::steady_clock::now() + std::chrono::microseconds(timeout > 0 ? timeout : 0)) {}

  // Microseconds left; only meaningful for a positive time-out.
  apr_interval_time_t left() const {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    return duration_cast<microseconds>(end_ - std::chrono::steady_clock::now()).count();
  }

  bool passed() const { return timeout_ > 0 && left() <= 0; }

  // Sets the socket's own time-out to what is left: 0 (non-blocking) for a
  // zero time-out, -1 (blocking) without limit. False when the deadline has
  // passed, and then the socket is left as it was.
  bool arm(apr_socket_t* socket) const {
    if (timeout_ <= 0) {
      apr_socket_timeout_set(socket, timeout_ == 0 ? 0 : -1);
      return true;
    }
    const apr_interval_time_t remaining = left();
    if (remaining <= 0) return false;
    apr_socket_timeout_set(socket, remaining);
    return true;
  }

 private:
  apr_interval_time_t timeout_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace switchyard

#endif
