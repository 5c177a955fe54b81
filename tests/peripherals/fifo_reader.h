/*
 * Test support for the printer drivers' tests: a FIFO that stands for a
 * printer port or an output file, drained by a thread of the test into a
 * string until the reader goes. The reader opens its end without waiting
 * for a writer; it may shrink the pipe to `pipe_size` bytes, so that a
 * writer needs several writes for a long print (and two writers that are
 * not kept apart take turns at it). It can hold back its draining for a
 * while, so that writers pile up on a full pipe. Every wait is bounded.
 */
#ifndef PERIPHERALS_TEST_FIFO_READER_H
#define PERIPHERALS_TEST_FIFO_READER_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace periph_test {

class FifoReader {
 public:
  // Makes the FIFO (when `make`) and starts draining it.
  explicit FifoReader(const std::string& path, int pipe_size = 0, bool make = true) {
    if (make) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    if (pipe_size > 0) {
      EXPECT_GE(::fcntl(fd_, F_SETPIPE_SZ, pipe_size), pipe_size);
    }
    thread_ = std::thread([this] { drain(); });
  }
  ~FifoReader() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // What has come so far.
  std::string bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_.size();
  }

  // Stops draining (what the pipe holds stays there), and starts again.
  void hold() { held_ = true; }
  void release() { held_ = false; }

 private:
  void drain() {
    char buffer[4096];
    while (!stop_ && fd_ >= 0) {
      if (held_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
      if (n > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        bytes_.append(buffer, static_cast<size_t>(n));
      } else {
        // No writer (yet, or any more): poll says so at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::string bytes_;
};

}  // namespace periph_test

#endif
