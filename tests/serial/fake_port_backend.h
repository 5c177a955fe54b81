/*
 * Test support for the terminal emulation: a port backend that plays the
 * platform's serial devices. It records every setting, time-out, queue
 * size, line function and event mask it is given, serves bytes and error
 * states the test queues, fails any operation once on request, and
 * completes overlapped reads and writes at once or later, as the test
 * says. A read waits as the platform's would: until its count has arrived,
 * its total time-out passes, or the test releases it; every wait is
 * bounded (10 s) so that a fault fails a test instead of hanging it.
 */
#ifndef QUENZO_TEST_SERIAL_FAKE_PORT_BACKEND_H
#define QUENZO_TEST_SERIAL_FAKE_PORT_BACKEND_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comm/serial_emulation.h"

namespace quenzo_test {

class FakePortBackend : public comm_serial::PortBackend {
 public:
  using Settings = comm_serial::DeviceSettings;
  using Timeouts = comm_serial::DeviceTimeouts;

  // What one device has been given and holds.
  struct DeviceRecord {
    bool open = false;
    uint32_t in_queue_size = 0, out_queue_size = 0;
    Settings settings;
    Timeouts timeouts;
    int settings_applied = 0;
    std::vector<LineFunction> line_functions;
    std::vector<uint32_t> event_masks;
    std::string written;
    std::string input;          // bytes not yet read
    uint32_t errors = 0;        // reported (and cleared) by the next error-state read
    uint32_t out_queue = 0;     // bytes not yet sent
    uint32_t modem_status = 0;
    int reads_started = 0;
  };

  // A device that exists (open fails for any other name).
  void add_device(const std::string& name);
  // The next call of the operation (its name: "open", "setup_queues",
  // "create_event", "get_properties", "get_settings", "set_settings",
  // "get_timeouts", "set_timeouts", "clear_errors", "get_modem_status",
  // "line_function", "set_event_mask", "wait_comm_event", "start_read",
  // "start_write", "overlapped_result") fails with `error`.
  void fail_next(const std::string& operation, uint32_t error);
  // Answers the next reads start with before anything else (such as
  // kBrokenPipe), each with the bytes it moves.
  void answer_next_read(uint32_t answer, const std::string& bytes = {});
  // Reads and writes complete later (kIoPending) instead of at once.
  void defer_reads(bool later);
  void defer_writes(bool later);

  // The device's side: bytes arriving, errors, modem lines, events.
  void feed(const std::string& name, const std::string& bytes);
  void set_errors(const std::string& name, uint32_t errors);
  void set_out_queue(const std::string& name, uint32_t bytes);
  void set_modem_status(const std::string& name, uint32_t status);
  void raise_events(const std::string& name, uint32_t events);
  // Ends every pending read with what has arrived.
  void release_reads();

  DeviceRecord record(const std::string& name) const;
  int open_events() const;

  uint32_t open(const std::string& name, Device* device) override;
  uint32_t close(Device device) override;
  uint32_t setup_queues(Device device, uint32_t in, uint32_t out) override;
  uint32_t get_properties(Device device) override;
  uint32_t get_settings(Device device, Settings* settings) override;
  uint32_t set_settings(Device device, const Settings& settings) override;
  uint32_t get_timeouts(Device device, Timeouts* timeouts) override;
  uint32_t set_timeouts(Device device, const Timeouts& timeouts) override;
  uint32_t clear_errors(Device device, comm_serial::DeviceErrors* state) override;
  uint32_t get_modem_status(Device device, uint32_t* status) override;
  uint32_t line_function(Device device, LineFunction function) override;
  uint32_t set_event_mask(Device device, uint32_t mask) override;
  uint32_t wait_comm_event(Device device, uint32_t* events, Overlapped* overlapped) override;
  uint32_t start_read(Device device, void* buffer, uint32_t count, uint32_t* done, Overlapped* overlapped) override;
  uint32_t start_write(Device device, const void* buffer, uint32_t count, uint32_t* done,
                       Overlapped* overlapped) override;
  uint32_t overlapped_result(Device device, Overlapped* overlapped, uint32_t* done, bool wait) override;
  uint32_t create_event(Event* event) override;
  uint32_t close_event(Event event) override;
  uint32_t wait_event_object(Event event, uint32_t timeout_ms) override;
  std::string message(uint32_t error) override;

 private:
  enum Kind : uintptr_t { kNone, kRead, kWrite, kWait };
  struct Pending {
    unsigned char* buffer = nullptr;
    uint32_t count = 0;
    uint32_t written = 0;
    std::chrono::steady_clock::time_point deadline{};
    bool timed = false;
  };

  // With the lock held: the scripted failure of the operation, or 0.
  uint32_t scripted(const std::string& operation);
  DeviceRecord* device_of(Device device);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> names_;  // a device handle is its index + 1
  std::map<std::string, DeviceRecord> devices_;
  std::map<std::string, uint32_t> failures_;
  std::deque<std::pair<uint32_t, std::string>> read_answers_;
  std::map<Device, Pending> pending_reads_;
  std::map<Device, uint32_t> raised_events_;
  bool defer_reads_ = false;
  bool defer_writes_ = false;
  bool released_ = false;
  int events_made_ = 0;
  int events_open_ = 0;
};

}  // namespace quenzo_test

#endif
