/*
 * A scriptable parallel port for inkport's tests, installed in place of the
 * platform's (port.h). It plays one printer behind any port name:
 *   - the status byte it reports, or a status query that fails;
 *   - how many bytes it takes per write attempt and how many in all (after
 *     that every attempt takes nothing, at once: the fake takes no time);
 *   - whether opening it succeeds.
 * It records the bytes it took, the write attempts, the opens and the
 * closes. Every device it opened shares this one state, so a port closed
 * and opened again by the driver is the same printer. One FakePort at a
 * time; it installs itself when made and puts the platform's opener back
 * when it goes. Any thread. A WaitRecorder beside it makes the driver's
 * waits take no time either, and shows what the driver owed.
 */
#ifndef INKPORT_PORT_FAKE_H
#define INKPORT_PORT_FAKE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port.h"

namespace inkport {

class FakePort {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  FakePort();
  ~FakePort();
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;

  // ---- script ----
  void set_status(std::optional<uint8_t> status);
  // Bytes taken per attempt, and in all from now on.
  void accept(size_t per_attempt, size_t in_all = kUnlimited);
  void refuse_opens(bool refuse);

  // ---- record ----
  std::string taken() const;
  int attempts() const;
  int opens() const;
  int closes() const;
  std::string last_name() const;

 private:
  friend class FakeDevice;
  static std::unique_ptr<PortDevice> open(const std::string& name);

  mutable std::mutex lock_;
  std::optional<uint8_t> status_ = 0;
  size_t per_attempt_ = kUnlimited;
  size_t left_ = kUnlimited;
  bool refuse_opens_ = false;
  std::string taken_;
  int attempts_ = 0;
  int opens_ = 0;
  int closes_ = 0;
  std::string last_name_;
  PortOpener previous_ = nullptr;
};

// Waits that take no time: while one lives, every wait of the driver (its
// pace and the write loop's pauses) is recorded instead of slept. One at a
// time; it puts the sleeper before it back when it goes. Any thread.
class WaitRecorder {
 public:
  WaitRecorder();
  ~WaitRecorder();
  WaitRecorder(const WaitRecorder&) = delete;
  WaitRecorder& operator=(const WaitRecorder&) = delete;

  // The waits since the start or the last take, in order; then forgotten.
  std::vector<std::chrono::microseconds> take();

 private:
  static void record(std::chrono::microseconds duration);

  mutable std::mutex lock_;
  std::vector<std::chrono::microseconds> waits_;
  Sleeper previous_ = nullptr;
};

}  // namespace inkport

#endif
