/*
 * What every fuzz target shares: the check that stops the run on a wrong
 * result, a silent log (a parser's WARN lines would cost more than the
 * parsing) and the process set-up done once.
 */
#ifndef QUENZO_FUZZ_SUPPORT_H
#define QUENZO_FUZZ_SUPPORT_H

#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace quenzo_fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif
