/*
 * The call record of the test libraries (the probe driver and the relay
 * interface): one line per call, appended to the file named by an
 * environment variable, each line written whole with one write so that
 * lines of concurrent threads and of both libraries never mix. Every line
 * ends with the caller's thread id and a monotonic time in milliseconds
 * (comparable between the test and its child processes).
 */
#ifndef PERIPHERALS_TEST_CALL_RECORD_H
#define PERIPHERALS_TEST_CALL_RECORD_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace periph_test {

// Milliseconds of the monotonic clock.
inline int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A pointer as the record writes it.
inline std::string pointer_text(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Appends "<line> tid=<thread id> t=<ms>" to the file named by `variable`;
// nothing when it is unset.
inline void record_call(const char* variable, const std::string& line) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return;
  const std::string whole =
      line + " tid=" + std::to_string(static_cast<long>(gettid())) + " t=" + std::to_string(monotonic_ms()) + "\n";
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, whole.data(), whole.size());
  close(fd);
}

}  // namespace periph_test

#endif
