/*
 * What every fuzz target shares: the check that stops the run on a wrong
 * result, a silent log (a parser's WARN lines would cost more than the
 * parsing) and the process set-up done once.
 */
#ifndef QUENZO_FUZZ_SUPPORT_H
#define QUENZO_FUZZ_SUPPORT_H

#include <apr_general.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "kitbag/sys_log.h"

// Stops the run with the failed condition and a message: libFuzzer keeps
// the input that led here as a crash.
#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                       \
      std::fputc('\n', stderr);                                                \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace quenzo_fuzz {

// APR initialised and log lines dropped; called from LLVMFuzzerInitialize.
inline void init_process() {
  apr_initialize();
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
}

// Writes the pieces, in turn, as the whole of the file at `path` (made when
// missing); false when the file cannot be opened or written. Plain system
// calls: a stream's buffer, allocated for every input, costs more under the
// sanitizers than the write itself.
inline bool write_file(const char* path, std::initializer_list<std::string_view> pieces) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::string_view piece : pieces) {
    while (ok && !piece.empty()) {
      const ssize_t n = write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) piece.remove_prefix(static_cast<size_t>(n));
    }
  }
  return close(fd) == 0 && ok;
}

}  // namespace quenzo_fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif
