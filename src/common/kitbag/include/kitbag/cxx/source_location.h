/*
 * C++ only: kitbag::source_location, the caller's file, line and function
 * as a defaulted argument. It is std::source_location where the standard
 * library provides it; clang 14 with GCC's library does not (the library's
 * version needs a compiler built-in that clang gained later), and there it
 * is a small record filled from the built-ins both compilers have.
 */
#ifndef KITBAG_CXX_SOURCE_LOCATION_H
#define KITBAG_CXX_SOURCE_LOCATION_H

#include <source_location>

namespace kitbag {

#if defined(__cpp_lib_source_location)
using source_location = std::source_location;
#else
class source_location {
 public:
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace kitbag

#endif
