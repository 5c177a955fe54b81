/*
 * The frame of the sample interface libraries: one DeviceInterface per
 * logical peripheral, made by the library's make_interface, behind the
 * five interface entry points of the device contract (defined once, in
 * device_interface.cpp, for every library).
 *
 * What the frame does for every library:
 *   itf_param    param(): by default hands the key to the driver (drv_param)
 *   itf_start    start(): by default drv_start
 *   itf_message  handle() decides the answer; the frame sends it (always,
 *                whatever happened: TK_SYS_NAK when handle() failed), as
 *                FM_STRING when it has data, and leaves the log text and
 *                status for the host
 *   itf_unload   ends the library's watcher thread (stop flag, then
 *                drv_stop to wake a read in progress, then join), then
 *                drv_stop and drv_unload
 * The default handle() is the relay: a device token (family 0x06) becomes
 * drv_command with the token's low 16 bits when drv_supports says yes,
 * answered TK_SYS_ACK with the driver's output for 0, else TK_SYS_NAK with
 * the driver's text or the status text.
 *
 * Threads: param, start and unload come from the host's message thread,
 * handle from its pool threads (several at once); the watcher runs on a
 * thread of its own. The driver is called only through its table.
 */
#ifndef PERIPHERALS_EXAMPLES_DEVICE_INTERFACE_H
#define PERIPHERALS_EXAMPLES_DEVICE_INTERFACE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "peripherals/driver.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"

namespace periph_itf {

// How long the watchers wait for their device at a time, and how long they
// pause after a failure: a stop is noticed within this time.
inline constexpr std::chrono::milliseconds kWatchPeriod{500};

// The answer to one message and what the host logs about it.
struct Answer {
  int32_t token = 0;   // TK_SYS_ACK, TK_SYS_NAK or the message's own
  std::string data;    // the reply's FM_STRING data (none when empty)
  int32_t status = 0;  // itf_message's result: non-zero is logged as an error
  std::string log;     // the text for the log (a warning with status 0)
};

// A thread that runs a loop until it is asked to stop.
class Watcher {
 public:
  Watcher() = default;
  ~Watcher() { join(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Runs `loop` on a new thread; the loop ends when stopping() is true.
  void start(std::function<void()> loop);
  // Sets the stop flag and wakes pause().
  void request_stop();
  void join();
  bool stopping() const;
  // Waits for the time or the stop request: false when stopping.
  bool pause(std::chrono::milliseconds time);

 private:
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class DeviceInterface {
 public:
  DeviceInterface(MB_EasyContext* bus, std::string name, periph_drv_table* drivers)
      : bus_(bus), name_(std::move(name)), drivers_(drivers) {}
  virtual ~DeviceInterface() = default;
  DeviceInterface(const DeviceInterface&) = delete;
  DeviceInterface& operator=(const DeviceInterface&) = delete;

  virtual int32_t param(const char* key, const char* value, char* text, int32_t size);
  virtual int32_t start(char* text, int32_t size);
  virtual Answer handle(const MB_Message& message);
  // Ends the watcher, then stops and releases the driver.
  void unload();

  MB_EasyContext* bus() const { return bus_; }
  const std::string& name() const { return name_; }

 protected:
  // The relay of a device token (the default handle).
  Answer relay(const MB_Message& message);
  // drv_supports through the table: true for 1.
  bool supports(int32_t command) const;
  // drv_command with a buffer of `capacity` bytes. The output is the bytes
  // the driver reported (cut to the buffer), or, after a failure that
  // reported none, the text it left in the buffer.
  int32_t command(int32_t code, const void* input, int32_t input_size, std::string* output = nullptr,
                  int32_t capacity = PERIPH_OUTPUT_SIZE) const;
  // Publishes an asynchronous event whose subject and type are `subject`,
  // on the queue; false (logged) when it did not reach the hypervisor.
  bool publish(const char* subject, const std::string& data, const char* queue) const;
  // Starts the library's watcher thread (once, from start()).
  void watch(std::function<void()> loop) { watcher_.start(std::move(loop)); }
  Watcher& watcher() { return watcher_; }

 private:
  MB_EasyContext* bus_;
  std::string name_;
  periph_drv_table* drivers_;
  Watcher watcher_;
};

// Made by each library: the instance for one logical peripheral.
std::unique_ptr<DeviceInterface> make_interface(MB_EasyContext* bus, const char* name, periph_drv_table* drivers);

}  // namespace periph_itf

#endif
