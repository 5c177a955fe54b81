/*
 * The terminal calls of a platform with the POSIX terminal interface: the
 * system's own, with the modem-line requests and poll(2) wrapped to the
 * table's fixed signatures.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "comm/serial_terminal.h"

namespace comm_serial {
namespace {

int open_port(const char* name, int flags) { return ::open(name, flags); }

int get_modem_lines(int fd, int* lines) { return ::ioctl(fd, TIOCMGET, lines); }

int set_modem_lines(int fd, int lines) { return ::ioctl(fd, TIOCMSET, &lines); }

int wait_readable(int fd, int timeout_ms) {
  struct pollfd entry {};
  entry.fd = fd;
  entry.events = POLLIN;
  const int rc = ::poll(&entry, 1, timeout_ms);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  if (entry.revents & POLLNVAL) return -1;
  // A hang-up or an error is reported as ready: the read that follows
  // tells what is left.
  return 1;
}

}  // namespace

const TerminalCalls& posix_terminal() {
  static const TerminalCalls calls{
      open_port,         ::close,       ::read,          ::write,         ::tcgetattr,   ::tcsetattr,
      ::cfsetispeed,     ::cfsetospeed, get_modem_lines, set_modem_lines, wait_readable,
  };
  return calls;
}

}  // namespace comm_serial
