/*
 * Path judgements of the update server and the launcher (sprout/paths.h).
 */
#include "sprout/paths.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace sprout {

// Judges path text by whole components, except resolve_path, which asks the file system;
// path_within expects paths that resolve_path has already made absolute and free of links.
bool path_within(std::string_view folder, std::string_view path) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (!path.starts_with(folder)) return false;
  // For the folder "/" the prefix already ends with the separator, so "/srv" passes here; the test
  // below would look at its "s".
  if (path.size() == folder.size() || folder == "/") return true;
  return path[folder.size()] == '/';
}

int resolve_path(const std::string& path, std::string* resolved) {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  // Given a null buffer, realpath allocates the result itself, so it must be released with free.
  const std::unique_ptr<char, Free> real(realpath(path.c_str(), nullptr));
  if (!real) return errno != 0 ? errno : ENOENT;
  *resolved = real.get();
  return 0;
}

bool is_absolute_anywhere(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return true;
  const char first = path.front();
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  return letter && path.size() >= 2 && path[1] == ':';
}

bool safe_relative_name(std::string_view name) {
  if (name.empty() || is_absolute_anywhere(name) || name.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // Only a whole part counts: "a/..b" passes, "a/../b" is refused.
    if (name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace sprout
