/*
 * C++ only: owning pointers and text copies in tracked memory
 * (kitbag/sys_mem.h, default instance).
 *
 * A TrackedPtr releases its block with sys_memrelease, naming the file and
 * line that adopted the block, so a release error points at the owner.
 * tracked_strdup copies a string_view into a tracked, NUL-terminated block
 * named after the caller's file and line. Any thread may use them; a
 * pointer belongs to one thread at a time.
 */
#ifndef KITBAG_CXX_TRACKED_H
#define KITBAG_CXX_TRACKED_H

#include <cstring>
#include <memory>
#include <string_view>

#include "kitbag/cxx/source_location.h"
#include "kitbag/sys_mem.h"

namespace kitbag {

// Releases a tracked block of the default instance.
struct TrackedFree {
  const char* file = __FILE__;
  int line = __LINE__;
  void operator()(void* block) const noexcept { sys_memrelease(block, nullptr, file, line); }
};

template <typename T>
using TrackedPtr = std::unique_ptr<T, TrackedFree>;

// Takes ownership of a tracked block (NULL gives an empty pointer).
template <typename T>
TrackedPtr<T> adopt_tracked(T* block, kitbag::source_location where = kitbag::source_location::current()) {
  return TrackedPtr<T>(block, TrackedFree{where.file_name(), static_cast<int>(where.line())});
}

// A zeroed tracked block of `count` T (T trivially constructible: the block
// is not constructed), or an empty pointer when memory is short.
template <typename T>
TrackedPtr<T> tracked_calloc(size_t count = 1, kitbag::source_location where = kitbag::source_location::current()) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  if (count > SIZE_MAX / sizeof(T)) return TrackedPtr<T>(nullptr, TrackedFree{where.file_name(), 0});
  void* block = sys_memcalloc(count * sizeof(T), nullptr, where.file_name(), static_cast<int>(where.line()));
  return TrackedPtr<T>(static_cast<T*>(block), TrackedFree{where.file_name(), static_cast<int>(where.line())});
}

// A tracked, NUL-terminated copy of the text (which may hold NUL bytes; they
// are copied), or NULL when memory is short. The caller owns it and
// releases it with sys_free (or hands it to adopt_tracked).
inline char* tracked_strdup(std::string_view text, kitbag::source_location where = kitbag::source_location::current()) {
  auto* copy = static_cast<char*>(sys_memcalloc(text.size() + 1, nullptr, where.file_name(),
                                                static_cast<int>(where.line())));
  if (copy && !text.empty()) std::memcpy(copy, text.data(), text.size());
  return copy;
}

}  // namespace kitbag

#endif
