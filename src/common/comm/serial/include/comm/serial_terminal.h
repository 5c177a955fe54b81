/*
 * C++ only: the terminal calls under the serial port layer (comm/serial.h).
 *
 * The layer reaches a port only through one table of calls with the POSIX
 * terminal interface's meaning (Linux flag and speed values). On a platform
 * that has the interface the table holds the system's own calls
 * (posix_terminal); on one without it, the calls of the termios-style
 * emulation over the platform's serial communication calls. A port keeps
 * the table it was opened with. Tests swap the table for new ports to watch
 * or replace a call (set_terminal).
 */
#ifndef COMM_SERIAL_TERMINAL_H
#define COMM_SERIAL_TERMINAL_H

#include <sys/types.h>
#include <termios.h>

#include <cstddef>

namespace comm_serial {

struct TerminalCalls {
  // open(2) with the flags O_RDWR | O_NONBLOCK | O_NOCTTY: a descriptor or -1.
  int (*open)(const char* name, int flags);
  int (*close)(int fd);
  // read(2), write(2): bytes moved, 0, or -1 with errno.
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*tcgetattr)(int fd, struct termios* attributes);
  int (*tcsetattr)(int fd, int action, const struct termios* attributes);
  int (*cfsetispeed)(struct termios* attributes, speed_t speed);
  int (*cfsetospeed)(struct termios* attributes, speed_t speed);
  // ioctl TIOCMGET / TIOCMSET: 0 or -1.
  int (*get_modem_lines)(int fd, int* lines);
  int (*set_modem_lines)(int fd, int lines);
  // Waits until the descriptor has something to read or `timeout_ms`
  // passes (-1: no limit): 1 ready, 0 the time passed, -1 an error. May
  // be null: the layer then sleeps 1 ms after every empty read.
  int (*wait_readable)(int fd, int timeout_ms);
};

// The platform's own terminal interface.
const TerminalCalls& posix_terminal();

// The calls that serial_port_open gives the ports it opens from now on;
// returns the previous table. Null puts posix_terminal back. The table
// must outlive every port opened with it.
const TerminalCalls* set_terminal(const TerminalCalls* calls);

// The speed code of a speed in bit/s (B0 .. B4000000 and the layer's own
// codes for 14400, 28800, 128000 and 256000), or -1 for an unlisted speed.
long speed_code(long bits_per_second);

// The layer's own speed codes; they lie outside the speed bits (CBAUD), so
// the terminal interface cannot set them.
constexpr long kSpeed14400 = 1010001;
constexpr long kSpeed28800 = 1010002;
constexpr long kSpeed128000 = 1010003;
constexpr long kSpeed256000 = 1010004;

}  // namespace comm_serial

#endif
