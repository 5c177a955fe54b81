/*
 * The raw anchor of the bus benchmarks: a plain TCP connection per
 * request on loopback, the same frame bytes each way, the requester
 * closing first and the server waiting for that close. RawServer accepts
 * on 127.0.0.1 at a port the system chooses, with a number of accepting
 * threads, each of which reads one frame's bytes, writes them back, waits
 * for the requester's close and closes; raw_exchange is the requester's
 * side. Header only: each benchmark program includes it once. Every read
 * and write is bounded by the time-out.
 */
#ifndef QUENZO_BENCH_RAW_EXCHANGE_H
#define QUENZO_BENCH_RAW_EXCHANGE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quenzo_bench {

namespace raw_detail {

inline bool write_all(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool read_all(int fd, char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, bytes, n, 0);
    if (r <= 0) return false;
    bytes += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Send and receive time-outs of `timeout_us` microseconds.
inline void set_timeouts(int fd, int64_t timeout_us) {
  timeval tv{static_cast<time_t>(timeout_us / 1'000'000), static_cast<suseconds_t>(timeout_us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace raw_detail

// The raw anchor's server: `threads` accepting threads, frames of
// `frame_bytes` bytes. port() is 0 when it could not listen.
class RawServer {
 public:
  RawServer(size_t frame_bytes, int threads, int64_t timeout_us = 10'000'000) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
      return;
    }
    port_ = ntohs(any.sin_port);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, frame_bytes, timeout_us] {
        std::vector<char> buffer(frame_bytes);
        while (!stop_) {
          const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          raw_detail::set_timeouts(fd, timeout_us);
          if (raw_detail::read_all(fd, buffer.data(), buffer.size()))
            raw_detail::write_all(fd, buffer.data(), buffer.size());
          char byte = 0;
          [[maybe_unused]] const ssize_t closed = ::recv(fd, &byte, 1, 0);
          ::close(fd);
        }
      });
    }
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int32_t port() const { return port_; }

 private:
  int listener_ = -1;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One raw exchange: connect, the frame's bytes, the reply's (as many), the
// requester's close (its sending side first).
inline bool raw_exchange(int32_t port, const std::vector<char>& frame, std::vector<char>& reply,
                         int64_t timeout_us = 10'000'000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  raw_detail::set_timeouts(fd, timeout_us);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                  raw_detail::write_all(fd, frame.data(), frame.size()) &&
                  raw_detail::read_all(fd, reply.data(), reply.size());
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return ok;
}

}  // namespace quenzo_bench

#endif
