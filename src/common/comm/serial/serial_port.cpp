/*
 * The serial port layer (comm/serial.h) over a table of terminal calls
 * (comm/serial_terminal.h).
 *
 * The registry owns every handle from open to close; each call first finds
 * its handle there under the registry's lock, so a stale or foreign
 * pointer is refused without being touched. A name is reserved in the
 * registry before the port is opened, so two threads opening one name
 * cannot both succeed; a failed open removes the reservation again.
 *
 * Reads poll: they wait for the descriptor when the table can (poll(2)),
 * or sleep 1 ms after an empty read, until the count or the time-out is
 * reached. A port that reports input and then yields none has hung up (its
 * device is gone): that read fails instead of polling it for ever.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/serial.h"
#include "comm/serial_terminal.h"
#include "kitbag/cxx/c_entry.h"

struct serial_port {
  std::string name;
  int fd = -1;
  pid_t owner = 0;  // the process that opened it
  const comm_serial::TerminalCalls* calls = nullptr;
};

namespace comm_serial {
namespace {

std::mutex registry_lock;
std::vector<std::unique_ptr<serial_port>> registry;  // under registry_lock
const TerminalCalls* terminal = nullptr;             // under registry_lock; null: posix_terminal()

// The handle when it is registered and open, else null.
serial_port* find_open(serial_port* port) {
  std::lock_guard<std::mutex> guard(registry_lock);
  for (const auto& entry : registry) {
    if (entry.get() == port) return port->fd >= 0 ? port : nullptr;
  }
  return nullptr;
}

// Removes the handle from the registry and hands it back.
std::unique_ptr<serial_port> unregister(serial_port* port) {
  std::lock_guard<std::mutex> guard(registry_lock);
  auto at = std::find_if(registry.begin(), registry.end(), [&](const auto& entry) { return entry.get() == port; });
  if (at == registry.end()) return nullptr;
  std::unique_ptr<serial_port> owned = std::move(*at);
  registry.erase(at);
  return owned;
}

int close_retrying(const serial_port& port) {
  int rc;
  do {
    rc = port.calls->close(port.fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Raw mode at 9600 bit/s, applied at once.
bool set_raw_9600(const serial_port& port) {
  struct termios attributes {};
  if (port.calls->tcgetattr(port.fd, &attributes) != 0) return false;
  attributes.c_iflag = INPCK;
  attributes.c_oflag = 0;
  attributes.c_lflag = 0;
  attributes.c_cflag = CS8 | CREAD | CLOCAL;
  attributes.c_cc[VMIN] = 0;
  attributes.c_cc[VTIME] = 0;
  if (port.calls->cfsetispeed(&attributes, B9600) != 0 || port.calls->cfsetospeed(&attributes, B9600) != 0) {
    return false;
  }
  return port.calls->tcsetattr(port.fd, TCSANOW, &attributes) == 0;
}

constexpr struct {
  long bits_per_second;
  long code;
} kSpeeds[] = {
    {0, B0},           {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
    {1800, B1800},     {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},   {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000}, {14400, kSpeed14400}, {28800, kSpeed28800}, {128000, kSpeed128000},
    {256000, kSpeed256000},
};

// Reads until `count` bytes came or the time-out passed: the bytes read,
// or -1 when the port failed.
int read_polling(const serial_port& port, unsigned char* buffer, int count, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  int got = 0;
  while (got < count) {
    int remaining_ms = -1;
    if (timeout_ms >= 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (elapsed >= timeout_ms) return got;
      remaining_ms = static_cast<int>(timeout_ms - elapsed);
    }
    bool ready = false;
    if (port.calls->wait_readable) {
      const int waited = port.calls->wait_readable(port.fd, remaining_ms);
      if (waited < 0) return -1;
      if (waited == 0) continue;
      ready = true;
    }
    const ssize_t n = port.calls->read(port.fd, buffer + got, static_cast<size_t>(count - got));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (n > 0) {
      got += static_cast<int>(n);
      continue;
    }
    // Reported ready, yet nothing to read: the other end hung up.
    if (ready && n == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

}  // namespace

long speed_code(long bits_per_second) {
  for (const auto& speed : kSpeeds) {
    if (speed.bits_per_second == bits_per_second) return speed.code;
  }
  return -1;
}

const TerminalCalls* set_terminal(const TerminalCalls* calls) {
  std::lock_guard<std::mutex> guard(registry_lock);
  const TerminalCalls* previous = terminal ? terminal : &posix_terminal();
  terminal = calls;
  return previous;
}

}  // namespace comm_serial

using namespace comm_serial;

extern "C" serial_port* serial_port_open(const char* name, int* error) {
  if (error) *error = -1;
  if (!name || !*name) return nullptr;
  // The name is reserved in the registry first; building the entry may run
  // out of memory, which fails the open (NULL) like a taken name.
  serial_port* port = kitbag::c_entry_ptr([&]() -> serial_port* {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (const auto& entry : registry) {
      if (entry->name == name) return nullptr;
    }
    auto reserved = std::make_unique<serial_port>();
    reserved->name = name;
    reserved->owner = getpid();
    reserved->calls = terminal ? terminal : &posix_terminal();
    serial_port* entry = reserved.get();
    registry.push_back(std::move(reserved));
    return entry;
  });
  if (!port) return nullptr;
  int fd;
  do {
    fd = port->calls->open(name, O_RDWR | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    unregister(port);
    return nullptr;
  }
  port->fd = fd;
  if (!set_raw_9600(*port)) {
    close_retrying(*port);
    unregister(port);
    return nullptr;
  }
  if (error) *error = 0;
  return port;
}

extern "C" int serial_port_configure(serial_port* handle, int speed, int databits, int stopbits, int parity) {
  serial_port* port = find_open(handle);
  if (!port) return 1;
  const long code = speed_code(speed);
  struct termios attributes {};
  if (port->calls->tcgetattr(port->fd, &attributes) != 0) return 1;

  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (databits < 5 || databits > 8) return 1;
  attributes.c_cflag = (attributes.c_cflag & ~CSIZE) | kSizes[databits - 5];

  switch (stopbits) {
    case 1: attributes.c_cflag &= ~CSTOPB; break;
    case 2: attributes.c_cflag |= CSTOPB; break;
    case 3: attributes.c_cflag = (attributes.c_cflag & ~CSIZE) | CS5; break;
    default: return 1;
  }

  constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
  static constexpr tcflag_t kParities[] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR, PARENB | CMSPAR};
  if (parity < SERIAL_PARITY_NONE || parity > SERIAL_PARITY_SPACE) {
    std::printf("Parity missed %i\n", parity);
    std::fflush(stdout);
    return 1;
  }
  attributes.c_cflag = (attributes.c_cflag & ~kParityBits) | kParities[parity];

  if (speed == 0) {
    int lines = 0;
    if (port->calls->get_modem_lines(port->fd, &lines) != 0) return 1;
    if (port->calls->set_modem_lines(port->fd, lines & ~TIOCM_DTR) != 0) return 1;
  }
  // An unlisted speed, or one of the layer's own codes, which the terminal
  // interface cannot carry, keeps the port's speed.
  if (code >= 0 && (code & ~static_cast<long>(CBAUD)) == 0) {
    if (port->calls->cfsetispeed(&attributes, static_cast<speed_t>(code)) != 0 ||
        port->calls->cfsetospeed(&attributes, static_cast<speed_t>(code)) != 0) {
      return 1;
    }
  }
  return port->calls->tcsetattr(port->fd, TCSANOW, &attributes) == 0 ? 0 : 1;
}

extern "C" int serial_port_read(serial_port* handle, void* buffer, int count, int timeout_ms) {
  serial_port* port = find_open(handle);
  if (!port || !buffer || count < 0) return -1;
  return read_polling(*port, static_cast<unsigned char*>(buffer), count, timeout_ms);
}

extern "C" int serial_port_next_byte(serial_port* handle, int timeout_ms) {
  serial_port* port = find_open(handle);
  if (!port) return SERIAL_PORT_FAILED;
  unsigned char byte = 0;
  const int got = read_polling(*port, &byte, 1, timeout_ms);
  if (got < 0) return SERIAL_PORT_FAILED;
  return got == 1 ? byte : SERIAL_PORT_TIMEOUT;
}

extern "C" int serial_port_read_byte(serial_port* handle, int timeout_ms) {
  const int byte = serial_port_next_byte(handle, timeout_ms);
  return byte < 0 ? -1 : byte;
}

extern "C" int serial_port_write(serial_port* handle, const void* buffer, int count) {
  serial_port* port = find_open(handle);
  if (!port || !buffer || count <= 0) return 0;
  ssize_t written;
  do {
    written = port->calls->write(port->fd, buffer, static_cast<size_t>(count));
  } while (written < 0 && errno == EINTR);
  return written < 0 ? 0 : static_cast<int>(written);
}

extern "C" void serial_port_close(serial_port* handle) {
  std::unique_ptr<serial_port> port = unregister(handle);
  if (port && port->fd >= 0) close_retrying(*port);
}
