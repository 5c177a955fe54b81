/*
 * inkport's parallel port: the one seam between the driver and the
 * platform, and the process-wide registry of open port handles.
 *
 * The seam (PortDevice) is what the driver needs of a port: a device
 * opened by name, a write attempt bounded by a total time-out, and the
 * one-byte printer status in the driver's five bits below. The Linux
 * implementation (port_linux.cpp) opens the device path, writes through
 * poll and asks the line-printer status; a test installs an opener of its
 * own (port_fake.h) to play a printer.
 *
 * The registry keeps every handle the driver opened (the name copy and the
 * device). Writing, asking the status and closing check the handle against
 * it, so a handle that was closed or never opened is refused instead of
 * used. Any thread may call these functions; the registry takes its own
 * lock only to look a handle up or change the list, never across a write,
 * and a handle is written and closed by one thread at a time (the driver's
 * instance lock sees to that).
 */
#ifndef INKPORT_PORT_H
#define INKPORT_PORT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace inkport {

// The printer status bits the driver judges.
inline constexpr uint8_t kPaperEmpty = 0x04;
inline constexpr uint8_t kOffLine = 0x08;
inline constexpr uint8_t kPowerOff = 0x10;
inline constexpr uint8_t kNotConnected = 0x20;
inline constexpr uint8_t kBusy = 0x40;
// Any of the five: the printer is not ready (the paper bit included).
inline constexpr uint8_t kReadinessMask = 0x7C;

// The write loop: each attempt may take this long in total, 20 attempts in
// a row that write nothing end it, 10 ms apart.
inline constexpr std::chrono::milliseconds kWriteTimeout{2000};
inline constexpr int kWriteFailures = 20;
inline constexpr std::chrono::milliseconds kWritePause{10};

// One open port of the platform.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // One write attempt: as many of the bytes as the port takes within
  // `total`. Returns the count written; 0 when none went out in time or
  // the write failed.
  virtual size_t write(std::span<const unsigned char> bytes, std::chrono::milliseconds total) = 0;
  // The printer status in the bits above; nullopt when the port cannot be
  // asked.
  virtual std::optional<uint8_t> status() = 0;
};

// Opens the named device for reading and writing, not shared, existing
// devices only; nullptr when it cannot.
using PortOpener = std::unique_ptr<PortDevice> (*)(const std::string& name);

// The platform's opener (Linux: port_linux.cpp).
std::unique_ptr<PortDevice> open_platform_port(const std::string& name);

// Linux: the line-printer status register (the LPGETSTATUS answer) in the
// driver's bits:
//   register bit                       driver bit
//   0x20 paper out, set                0x04 paper empty
//   0x10 selected, clear               0x08 off-line
//   0x08 no error, clear (nFault low)  0x10 power off
//   0x80 not busy, clear               0x40 busy
//   (no line)                          0x20 not connected: never set
// The acknowledge line (0x40) and the low three bits are not judged.
uint8_t status_from_line_printer(int lp_status);

// Replaces the opener that port_open uses (nullptr: the platform's) and
// returns the one before. For tests; call it while no port is opened.
PortOpener set_port_opener(PortOpener opener);

// ---- waiting ----

// How the driver waits: the printer's pace after a write and the pause
// between write attempts. The default sleeps the calling thread; a test
// whose port takes no time installs one that records what was owed.
using Sleeper = void (*)(std::chrono::microseconds);

// Waits through the installed sleeper.
void port_sleep(std::chrono::microseconds duration);

// Replaces the sleeper (nullptr: the thread's own sleep) and returns the
// one before. For tests; call it while no command runs.
Sleeper set_sleeper(Sleeper sleeper);

// ---- the registry ----

struct PortHandle;

// Registers a handle for the name and opens the device. nullptr when it
// cannot be opened (the handle is dropped again): the driver's -1.
PortHandle* port_open(const std::string& name);

// Closes the device and removes the handle; a handle that is not
// registered (nullptr included) is left alone.
void port_close(PortHandle* handle);

// Writes all of the bytes in attempts of kWriteTimeout each: an attempt
// that writes bytes moves on and clears the failure count, one that writes
// nothing is a failure; after kWriteFailures failures in a row the loop
// stops, otherwise it pauses kWritePause and tries again. Returns the bytes
// written, or -1 for a handle that is not registered or an empty buffer.
long port_write(PortHandle* handle, std::span<const unsigned char> bytes);

// The printer status; nullopt when the query fails or the handle is not
// registered.
std::optional<uint8_t> port_status(PortHandle* handle);

// How many handles are registered (for tests).
size_t port_count();

}  // namespace inkport

#endif
