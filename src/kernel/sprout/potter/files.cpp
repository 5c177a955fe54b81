/*
 * The file mover's file work: path forms, the folder scan, the read and
 * replace checks, folder chains and the move itself.
 *
 * A move never truncates or writes a destination in place. On one file
 * system it is a rename. Across file systems the file is copied into
 * ".<name>.potter-part" beside the destination, with its permission bits
 * and times, flushed, renamed over the destination and the folder flushed;
 * only then is the source removed. So a destination holds its old or its
 * new content at every moment, whenever the mover is killed, and a copy
 * that fails (a full file system) removes its part file again so that the
 * rollback that follows finds the space it needs.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include "potter.h"
#include "potter_log.h"

namespace potter {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reported an error (a late write error).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind(kSeparator);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) { return folder + kSeparatorText + name; }

bool is_directory_entry(const std::string& folder, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat(join(folder, entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void flush_folder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

bool copy_content(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ssize_t done = 0;
    while (done < got) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;  // ENOSPC lands here
      done += put;
    }
  }
}

// Writes the part file: a link as a link, a file with its content, bits and
// times, flushed to disk.
bool write_part(const std::string& from, const struct stat& st, const std::string& part) {
  if (S_ISLNK(st.st_mode)) {
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(from.c_str(), target.data(), target.size() - 1);
    return length >= 0 && ::symlink(target.data(), part.c_str()) == 0;
  }
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return false;
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return copy_content(in.get(), out.get()) && ::fchmod(out.get(), st.st_mode & 07777) == 0 &&
         ::futimens(out.get(), times) == 0 && ::fsync(out.get()) == 0 && out.close();
}

bool copy_across(const std::string& from, const std::string& to_folder, const std::string& name) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return false;
  const std::string part = join(to_folder, "." + name + ".potter-part");
  ::unlink(part.c_str());  // left by a mover that was killed
  if (!write_part(from, st, part) || ::rename(part.c_str(), join(to_folder, name).c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  flush_folder(to_folder);
  ::unlink(from.c_str());  // the destination is whole; a source left behind is only staging
  return true;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string out(path);
  if (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  for (char& c : out) {
    if (c == '/' || c == '\\') c = kSeparator;
  }
  return out;
}

bool is_self_name(std::string_view path, std::string_view own_name) {
  const std::string_view a = last_component(path);
  const std::string_view b = last_component(own_name);
  constexpr std::string_view kExe = ".exe";
  const auto plus_exe = [&](std::string_view x, std::string_view y) {
    return x.size() == y.size() + kExe.size() && x.starts_with(y) && x.ends_with(kExe);
  };
  return a == b || plus_exe(a, b) || plus_exe(b, a);
}

bool isreadable(const std::string& folder, const std::string& name) {
  const std::string path = join(folder, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || ::access(path.c_str(), R_OK) == 0;
}

bool iswritable(const std::string& folder, const std::string& name, std::string_view own_name) {
  const std::string path = join(folder, name);
  if (is_self_name(path, own_name)) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (S_ISLNK(st.st_mode)) return true;
  for (int attempt = 1; attempt <= kWriteTries; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (attempt < kWriteTries) std::this_thread::sleep_for(std::chrono::milliseconds(kWriteRetryMs));
  }
  return false;
}

int port_scandir(MoverState& state, const std::string& source, const std::string& destination,
                 const std::string& sub) {
  if (source.empty() || destination.empty()) {
    POTTER_LOG(kError, "Invalid parameter in port_scandir() function call %s %s", source.c_str(), destination.c_str());
    return 1;
  }
  const std::string source_path = normalize_path(source) + kSeparatorText + sub;
  for (const FolderEntry& known : state.folders) {
    if (known.path == source_path) return 0;  // with case: file names are case-sensitive here
  }
  state.folders.push_front({source_path, FolderKind::source});
  const FolderEntry& from = state.folders.front();
  state.folders.push_front({normalize_path(destination) + kSeparatorText + sub, FolderKind::destination});
  const FolderEntry& to = state.folders.front();

  DIR* dir = ::opendir(from.path.c_str());
  if (!dir) {
    POTTER_LOG(kError, "Invalid file handle. Error is %u", static_cast<unsigned>(errno));
    return 1;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        POTTER_LOG(kError, "FindNextFile error. Error is %u", static_cast<unsigned>(errno));
        result = 1;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_directory_entry(from.path, *entry)) {
      result = port_scandir(state, from.path, to.path, name);
      if (result != 0) break;
    } else {
      state.files.push_front({&from, &to, name});
    }
  }
  ::closedir(dir);
  return result;
}

void port_mkdirs(const std::string& path) {
  const auto make = [](const std::string& prefix) {
    const std::string_view last = last_component(prefix);
    if (prefix.empty() || last == "." || last == "..") return;
    ::mkdir(prefix.c_str(), 0777);
  };
  for (size_t at = path.find(kSeparator); at != std::string::npos; at = path.find(kSeparator, at + 1))
    make(path.substr(0, at));
  make(path);
}

bool port_move(MoverState& state, const FolderEntry& source, const FolderEntry& destination, const std::string& name) {
  const std::string from = join(source.path, name);
  const std::string to = join(destination.path, name);
  bool moved = ::rename(from.c_str(), to.c_str()) == 0;
  if (!moved && errno == EXDEV) moved = copy_across(from, destination.path, name);
  if (moved) {
    state.moved_into.insert(destination.path);
    return true;
  }
  return is_self_name(from, state.own_name);
}

void flush_folders(const MoverState& state) {
  for (const std::string& folder : state.moved_into) flush_folder(folder);
}

}  // namespace potter
