/*
 * The Linux parallel port behind inkport's seam (port.h).
 *
 * Open: the device path for reading and writing, without creating it,
 * without blocking, and not shared: an exclusive advisory lock, so a second
 * opener (another peripheral, another process) is refused while this one
 * holds the port. The descriptor closes with the device object.
 *
 * A write attempt waits with poll for the port to take bytes and writes
 * what it takes until all is out or the attempt's total time-out has
 * passed. A port whose driver offers no poll (it always says ready) answers
 * a busy printer with EAGAIN again and again; from the second refusal in a
 * row the attempt pauses a millisecond, so it never spins. Interrupted
 * calls are repeated; any other failure ends the attempt with what it
 * wrote.
 *
 * The status is the line-printer status request (LPGETSTATUS) mapped onto
 * the driver's bits (status_from_line_printer, table in port.h). A device
 * that is no line printer (a file, a FIFO) refuses the request: no status.
 */
#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "port.h"

namespace inkport {
namespace {

using Clock = std::chrono::steady_clock;

class LinuxPort : public PortDevice {
 public:
  explicit LinuxPort(int fd) : fd_(fd) {}
  ~LinuxPort() override { ::close(fd_); }
  LinuxPort(const LinuxPort&) = delete;
  LinuxPort& operator=(const LinuxPort&) = delete;

  size_t write(std::span<const unsigned char> bytes, std::chrono::milliseconds total) override {
    const auto deadline = Clock::now() + total;
    size_t written = 0;
    bool refused = false;  // the last write after a ready poll took nothing
    while (written < bytes.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        refused = false;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Once is a race with another writer; twice in a row is a port
        // whose poll always says ready.
        if (refused) std::this_thread::sleep_for(std::min(std::chrono::milliseconds(1), left));
        refused = true;
      } else {
        break;
      }
    }
    return written;
  }

  std::optional<uint8_t> status() override {
    int lp = 0;
    if (::ioctl(fd_, LPGETSTATUS, &lp) != 0) return std::nullopt;
    return status_from_line_printer(lp);
  }

 private:
  int fd_;
};

}  // namespace

uint8_t status_from_line_printer(int lp_status) {
  uint8_t bits = 0;
  if (lp_status & LP_POUTPA) bits |= kPaperEmpty;
  if (!(lp_status & LP_PSELECD)) bits |= kOffLine;
  if (!(lp_status & LP_PERRORP)) bits |= kPowerOff;
  if (!(lp_status & LP_PBUSY)) bits |= kBusy;
  return bits;
}

std::unique_ptr<PortDevice> open_platform_port(const std::string& name) {
  if (name.empty()) return nullptr;
  int fd = -1;
  do {
    fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxPort>(fd);
}

}  // namespace inkport
