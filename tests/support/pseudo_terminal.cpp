/*
 * Test support: the pseudo-terminal of pseudo_terminal.h, on posix_openpt.
 * The master is non-blocking; receive() waits with poll(2) up to its limit.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quenzo_test {

// Opens a pseudo-terminal master and moves bytes through it with bounded waits. The constructor
// fills port_ only after the master is granted and unlocked, so a failure leaves it empty. send()
// writes first and polls when there is no room; receive() polls first and then reads, and drain()
// is receive() with a count out of reach. After close_master() the descriptor is -1 and receive()
// returns empty at once.
PseudoTerminal::PseudoTerminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return;
  }
  char name[128] = {};
  if (ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "no slave name: " << std::strerror(errno);
    return;
  }
  port_ = name;
}

PseudoTerminal::~PseudoTerminal() { close_master(); }

void PseudoTerminal::close_master() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool PseudoTerminal::send(std::string_view bytes) const {
  size_t sent = 0;
  // At most 1000 rounds with waits of 10 ms: a slave nobody reads fails the send after about 10 s
  // instead of hanging the test.
  for (int attempt = 0; sent < bytes.size() && attempt < 1000; ++attempt) {
    const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      struct pollfd entry{master_, POLLOUT, 0};
      ::poll(&entry, 1, 10);
    }
  }
  return sent == bytes.size();
}

std::string PseudoTerminal::receive(size_t count, std::chrono::milliseconds limit) const {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && master_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd entry{master_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    // The cap keeps bytes beyond `count` in the terminal for the next call.
    const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // Linux answers EIO on a master whose slave is closed; what came before is still returned.
      break;
    }
  }
  return got;
}

std::string PseudoTerminal::drain(std::chrono::milliseconds quiet) const {
  return receive(static_cast<size_t>(-1) / 2, quiet);
}

}  // namespace quenzo_test
