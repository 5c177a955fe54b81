// The fake network receipt printer of the tests (fake_printer.h).
#include "peripherals/fake_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace periph_test {
namespace {

// take() relies on the first byte occurring only once in this sequence: after a mismatch a match
// can only start again at 1 or 0.
constexpr unsigned char kStatusRequest[] = {0x10, 0x04, 0x01};
// Bounds one poll in serve(), so stopping_ and the control flags are looked at again even if no
// wake-up comes.
constexpr int kTurnMs = 20;

}  // namespace

// Every failure returns with port_ 0, listener_ -1 and no thread, a state stop() copes with. The
// thread starts last because serve() uses the listener and the pipe.
FakePrinter::FakePrinter(uint8_t status, int port) : status_(status) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  socklen_t length = sizeof(address);
  // getsockname overwrites address with the bound one; for port 0 that is where the chosen port
  // comes from.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  // Both ends are non-blocking: wake() must not wait on a full pipe, and serve() reads until
  // nothing is left.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listener_);
    listener_ = -1;
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

FakePrinter::~FakePrinter() { stop(); }

void FakePrinter::stop() {
  // Set before the wake-up, so that the woken thread sees it. The join comes before any close,
  // since the thread still uses these descriptors. A second call finds no thread to join and every
  // descriptor at -1, so the destructor may follow an explicit stop().
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  for (Peer& peer : peers_) ::close(peer.fd);
  peers_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void FakePrinter::wake() {
  if (wake_[1] < 0) return;
  // A full pipe already holds a wake-up.
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

void FakePrinter::set_status(uint8_t status) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = status;
    // A flag, not a queue: two calls before the next turn of serve() send one byte, the later
    // status.
    report_ = true;
  }
  wake();
}

void FakePrinter::answer_with(uint8_t status) {
  std::lock_guard<std::mutex> guard(lock_);
  status_ = status;
}

void FakePrinter::silent(bool quiet) {
  std::lock_guard<std::mutex> guard(lock_);
  // While silent, requests are still recorded and counted, and a set_status() report is still
  // sent.
  silent_ = quiet;
}

void FakePrinter::close_after(size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // Compared with the bytes since each connection began. One already at a newly set limit ends
  // when its next bytes come.
  close_after_ = bytes;
}

void FakePrinter::drop_connections() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    drop_ = true;
  }
  wake();
}

std::string FakePrinter::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

std::string FakePrinter::take_received() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(received_, std::string());
}

int FakePrinter::connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_;
}

int FakePrinter::open_connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  // serve() erases closed peers before it releases lock_, so each entry counted here is open.
  return static_cast<int>(peers_.size());
}

int FakePrinter::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void FakePrinter::reset(Peer& peer) {
  // Linger on with a time of zero makes close() send a reset instead of an orderly end.
  const linger hard{1, 0};
  ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(peer.fd);
  // Only marks the peer: callers still hold a reference or iterator into peers_, so serve() erases
  // it afterwards.
  peer.fd = -1;
}

void FakePrinter::take(Peer& peer, const unsigned char* bytes, size_t n) {
  // With a limit of 10 and 8 bytes received, 5 new bytes are cut to 2. The inner min keeps the
  // subtraction from wrapping when the limit was lowered below what has come.
  if (close_after_ > 0) n = std::min(n, close_after_ - std::min(close_after_, peer.received));
  received_.append(reinterpret_cast<const char*>(bytes), n);
  peer.received += n;
  // The last bytes of a connection to be closed: its answers are held back
  // (MSG_MORE) and leave with the end of the connection in one segment, so
  // the driver never sees an answer of a connection that is still open.
  const bool last = close_after_ > 0 && peer.received >= close_after_;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == kStatusRequest[peer.matched]) {
      ++peer.matched;
    } else {
      // The byte that breaks a match may begin the next: 0x10 0x10 0x04 0x01 goes 1, 1, 2, 3 and
      // counts as one request. The count is kept in the peer, so a request may be split over
      // several reads.
      peer.matched = bytes[i] == kStatusRequest[0] ? 1 : 0;
    }
    if (peer.matched == static_cast<int>(sizeof(kStatusRequest))) {
      peer.matched = 0;
      ++requests_;
      if (!silent_) ::send(peer.fd, &status_, 1, MSG_NOSIGNAL | (last ? MSG_MORE : 0));
    }
  }
  if (last) {
    ::shutdown(peer.fd, SHUT_WR);
    reset(peer);
  }
}

void FakePrinter::serve() {
  unsigned char buffer[4096];
  while (!stopping_) {
    // Built anew each turn: the pipe at 0, the listener at 1, the peers from 2 on.
    std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (Peer& peer : peers_) {
        if (drop_) reset(peer);
        // A peer dropped in this turn has fd -1 by now and gets no report.
        if (report_ && peer.fd >= 0) ::send(peer.fd, &status_, 1, MSG_NOSIGNAL);
      }
      drop_ = report_ = false;
      std::erase_if(peers_, [](const Peer& p) { return p.fd < 0; });
      for (const Peer& peer : peers_) polled.push_back({peer.fd, POLLIN, 0});
    }
    // Waits without lock_, so the controls can be set meanwhile.
    if (::poll(polled.data(), polled.size(), kTurnMs) <= 0) continue;
    if (polled[0].revents & POLLIN) {
      char drained[64];
      while (::read(wake_[0], drained, sizeof(drained)) > 0) {
      }
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (polled[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        peers_.push_back(Peer{fd});
        ++connections_;
      }
    }
    for (size_t i = 2; i < polled.size(); ++i) {
      if (!polled[i].revents) continue;
      auto peer = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.fd == polled[i].fd; });
      if (peer == peers_.end()) continue;
      // Errors and hang-ups lead here too, and recv tells them apart. MSG_DONTWAIT keeps it from
      // blocking while lock_ is held.
      const ssize_t n = ::recv(peer->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        take(*peer, buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(peer->fd);
        peer->fd = -1;
      }
    }
    std::erase_if(peers_, [](const Peer& p) { return p.fd < 0; });
  }
}

}  // namespace periph_test
