/*
 * The update run's file system steps (staging.h), on POSIX calls so that
 * no step follows a symbolic link it did not mean to.
 */
#include "staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kitbag/sys_log.h"

namespace gatherer {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool UpdateLock::acquire() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    const int rc = errno;
    sys_log_error("Error opening lock file [%s]. Perhaps another sprout client instance is already running? rc: %pm",
                  path_.c_str(), &rc);
    return false;
  }
  int rc = ::flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  if (rc == 0) {
    // The previous holder removes its file before it unlocks: a file
    // locked after that is no longer the one at the path.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd_, &locked) != 0 || ::stat(path_.c_str(), &named) != 0 || !same_file(locked, named)) rc = EWOULDBLOCK;
  }
  if (rc != 0) {
    sys_log_error("Error locking file [%s]. Perhaps another sprout client instance is already running? rc: %pm",
                  path_.c_str(), &rc);
    ::close(fd_);  // never removed: it may be the holder's file
    fd_ = -1;
    return false;
  }
  return true;
}

void UpdateLock::release() {
  if (fd_ < 0) return;
  struct stat locked {};
  struct stat named {};
  if (::fstat(fd_, &locked) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_file(locked, named))
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

int make_folders(const std::string& base, std::string_view relative) {
  std::string path = base;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    path += "/";
    path += part;
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  }
  return 0;
}

bool no_link_on_the_way(const std::string& base, std::string_view relative) {
  std::string path = base;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) return true;  // the last component is the entry itself
    path += "/";
    path += relative.substr(start, slash - start);
    start = slash + 1;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return true;
    if (S_ISLNK(info.st_mode)) return false;
  }
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

int create_file(const std::string& path, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd >= 0 ? fd : -errno;
}

}  // namespace gatherer
