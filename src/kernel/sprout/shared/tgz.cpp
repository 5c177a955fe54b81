/*
 * The gzip-compressed tar archives of tgz.h over libarchive.
 *
 * Writing: one pax-format tar stream through libarchive's gzip filter into
 * a file descriptor of our own, so that tgzclose can flush the file and its
 * folder to disk before the update that relies on the backup goes on.
 *
 * Reading: untgz accepts only gzip-compressed tar. Before libarchive writes
 * an entry, the entry is checked here (name, link target, no link on the
 * way) and its path is rewritten below the target's resolved path; the
 * secure-extraction flags of libarchive (no "..", no extraction through a
 * symbolic link) stay on as a second line. Link targets may climb with ".."
 * only at their start and never above the target, so that every link stays
 * inside the target even when links point at links.
 */
#include "sprout/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

// Writes gzip-compressed tar archives entry by entry, and unpacks or copies existing ones under
// the same entry name rules. A handle from create takes any number of append and copy_entries
// calls and ends in close_archive, which completes the stream and frees the handle. For
// extraction, extract_into resolves the target folder, then extract passes each header through
// prepare_entry before the disk writer sees it. Those checks look at what earlier entries left on
// disk, so entries must be checked and written one after the other. Work stops at the first
// failure, which comes back as a status.
struct tgz_archive {
  int fd = -1;
  archive* writer = nullptr;
  // Kept for close_archive, which flushes the folder holding the file, and for the messages of
  // copy_failure.
  std::string path;
};

namespace {

constexpr size_t kBlock = 64 * 1024;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;
using Writer = std::unique_ptr<archive, WriterFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and the second close could hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes what the caller now owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Splits at every "/" and keeps empty parts: "a//b" gives "a", "", "b", and "bin/" gives "bin",
// "". Even an empty path yields one part, so callers may pop_back without a check. The parts point
// into the caller's string and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool name_acceptable(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (std::string_view part : components(name)) {
    if (part == "..") return false;
  }
  return true;
}

// Number of real folders between the target and the entry's own folder.
int folder_depth(std::string_view name) {
  int depth = 0;
  std::vector<std::string_view> parts = components(name);
  // The last part is the entry itself and does not count: "data/./x" has depth 1, "x" has depth 0.
  parts.pop_back();
  for (std::string_view part : parts) {
    if (!part.empty() && part != ".") ++depth;
  }
  return depth;
}

// A link target climbs only at its start, and no higher than the target.
bool link_stays_inside(std::string_view entry_name, std::string_view link) {
  if (link.empty() || link.front() == '/') return false;
  int climb = 0;
  bool descending = false;
  for (std::string_view part : components(link)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The name before this ".." may itself be a link, and ".." would then climb from where that
      // link leads instead of undoing the step. Counting parts cannot tell, so the form is refused
      // altogether.
      if (descending) return false;
      ++climb;
    } else {
      descending = true;
    }
  }
  // The target "../bin/lib" climbs one level: fine for the entry "data/x" with depth 1, refused
  // for "x" with depth 0.
  return climb <= folder_depth(entry_name);
}

// True when a folder on the way from the target to `name` is a link.
bool passes_through_link(const std::string& root, std::string_view name) {
  std::vector<std::string_view> parts = components(name);
  // The last part is not looked at here; prepare_entry treats it according to the entry's type.
  parts.pop_back();
  std::string path = root;
  for (std::string_view part : parts) {
    if (part.empty() || part == ".") continue;
    path += '/';
    path += part;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;  // nothing below it exists yet
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Prints with an explicit length because a string_view need not end in NUL, and hands the status
// back so that a caller can refuse and return in one statement.
int refuse(const char* archive_path, std::string_view name, const char* why, int status) {
  sys_log_error("Refused entry [%.*s] of archive %s: %s", static_cast<int>(name.size()), name.data(), archive_path,
                why);
  return status;
}

// Checks one entry and rewrites its paths below `root`; 0 or a status.
int prepare_entry(archive_entry* entry, const std::string& root, const char* archive_path) {
  const char* raw = archive_entry_pathname(entry);
  // A copy, since the entry's own path is overwritten further down. A missing name becomes empty
  // and is refused next.
  const std::string name = raw ? raw : "";
  if (!name_acceptable(name)) return refuse(archive_path, name, "absolute name or \"..\" component", SE_BADPARAM);
  if (passes_through_link(root, name))
    return refuse(archive_path, name, "it would be written through a link", SE_BADPARAM);

  const char* hardlink = archive_entry_hardlink(entry);
  const mode_t type = archive_entry_filetype(entry);
  // Asked before the type, because a hard link is marked by its link name and not by a file type
  // of its own.
  if (hardlink) {
    if (!name_acceptable(hardlink) || passes_through_link(root, hardlink))
      return refuse(archive_path, name, "hard link to a file outside the target", SE_BADPARAM);
    const std::string linked = root + "/" + hardlink;
    struct stat st {};
    // A second name for a symbolic link would put it at another depth: "a/b/c" pointing to
    // "../../x" stays inside, but the same link as "h" at the top would climb two levels above the
    // target.
    if (::lstat(linked.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refuse(archive_path, name, "hard link to a symbolic link", SE_BADPARAM);
    // The linked name counts from the target folder; left relative, it would be looked up from the
    // working directory.
    archive_entry_copy_hardlink(entry, linked.c_str());
  } else if (type == AE_IFLNK) {
    // This text is not rewritten: it is relative to the link's own folder, which moves along with
    // the entry.
    const char* target = archive_entry_symlink(entry);
    if (!target || !link_stays_inside(name, target))
      return refuse(archive_path, name, "link leading outside the target", SE_BADPARAM);
  } else if (type == AE_IFDIR) {
    struct stat st {};
    // Covers a folder name without a trailing slash. For "lnk/" the last part is empty, so
    // passes_through_link has already examined "lnk" itself.
    if (::lstat((root + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refuse(archive_path, name, "it would be written through a link", SE_BADPARAM);
  } else if (type != AE_IFREG) {
    return refuse(archive_path, name, "neither a file, a folder nor a link", SE_NOTSUPPORTED);
  }
  // From here on the entry carries an absolute path, which is why extract keeps its own copy of
  // the name for messages.
  archive_entry_copy_pathname(entry, (root + "/" + name).c_str());
  // Keeps only the read, write and execute bits: 04755 becomes 0755.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return 0;
}

int read_failure(archive* reader, const char* archive_path) {
  const char* why = archive_error_string(reader);
  sys_log_error("Cannot read archive %s: %s", archive_path, why ? why : "damaged");
  return SE_APR_FILEREAD;
}

int write_failure(archive* writer, const char* archive_path, const char* name) {
  const char* why = archive_error_string(writer);
  sys_log_error("Cannot extract [%s] of archive %s: %s", name, archive_path, why ? why : "write failed");
  return SE_APR_FILEWRITE;
}

int copy_data(archive* reader, archive* writer, const char* archive_path, const char* name) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return 0;
    // ARCHIVE_WARN is negative and worse results lie below it, so a mere warning does not end the
    // copy.
    if (rc < ARCHIVE_WARN) return read_failure(reader, archive_path);
    // The offset is passed on because the blocks of a sparse entry need not adjoin.
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
      return write_failure(writer, archive_path, name);
  }
}

int extract(const Fd& fd, const char* path, const std::string& root) {
  Reader reader(archive_read_new());
  Writer writer(archive_write_disk_new());
  if (!reader || !writer) return SE_MEMORY;
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), fd.get(), kBlock) != ARCHIVE_OK) return read_failure(reader.get(), path);
  // UNLINK removes an existing file or link first, so that the entry replaces it. The paths are
  // absolute by the time they arrive here, so libarchive's flag against absolute paths cannot be
  // set as well.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc < ARCHIVE_WARN) return read_failure(reader.get(), path);
    // libarchive also reads uncompressed input, so the filter has to be asked for once the first
    // header was read. This comes before the end test below, so that an empty file is an error and
    // not an archive without entries.
    if (first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
      sys_log_error("Cannot read archive %s: not gzip-compressed", path);
      return SE_APR_FILEREAD;
    }
    first = false;
    if (rc == ARCHIVE_EOF) break;

    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (const int refused = prepare_entry(entry, root, path)) return refused;
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return write_failure(writer.get(), path, name.c_str());
    // Folders, links and empty files have no content to copy.
    if (archive_entry_size(entry) > 0) {
      if (const int failed = copy_data(reader.get(), writer.get(), path, name.c_str())) return failed;
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return write_failure(writer.get(), path, name.c_str());
  }
  // Closing sets the folder times that were held back, since writing files into a folder changes
  // its time; a failure here therefore still fails the extraction.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return write_failure(writer.get(), path, "(folder times)");
  return 0;
}

int append_link(tgz_archive* tgz, const char* file, const struct stat& st, const char* name) {
  std::array<char, PATH_MAX> target{};
  // readlink does not add a NUL, so the target text is built below from the returned length.
  const ssize_t length = ::readlink(file, target.data(), target.size() - 1);
  if (length < 0) return SE_APR_FILEOPEN;
  Entry entry(archive_entry_new());
  if (!entry) return SE_MEMORY;
  archive_entry_copy_stat(entry.get(), &st);
  // For a link, lstat gives the length of the target text as size. A link entry has no content, so
  // that size would announce bytes that never follow.
  archive_entry_set_size(entry.get(), 0);
  archive_entry_copy_pathname(entry.get(), name);
  archive_entry_copy_symlink(entry.get(), std::string(target.data(), static_cast<size_t>(length)).c_str());
  if (archive_write_header(tgz->writer, entry.get()) < ARCHIVE_WARN) return SE_APR_FILEWRITE;
  return 0;
}

int append_file(tgz_archive* tgz, const char* file, const char* name) {
  // append has already looked at the path, but it can change in between. With O_NOFOLLOW a link
  // put in its place fails with ELOOP, and the fstat below judges the file that was really opened.
  Fd fd(::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ELOOP ? SE_NOTSUPPORTED : SE_APR_FILEOPEN;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SE_APR_FILEOPEN;
  if (!S_ISREG(st.st_mode)) return SE_NOTSUPPORTED;

  Entry entry(archive_entry_new());
  if (!entry) return SE_MEMORY;
  archive_entry_copy_stat(entry.get(), &st);  // the size is fixed here: a file that grows is cut at it
  archive_entry_copy_pathname(entry.get(), name);
  if (archive_write_header(tgz->writer, entry.get()) < ARCHIVE_WARN) return SE_APR_FILEWRITE;

  std::vector<char> buffer(kBlock);
  off_t left = st.st_size;
  while (left > 0) {
    // Never asks for more than the header announced: 300 KiB takes four reads of 64 KiB and one of
    // 44 KiB when each read is filled.
    const ssize_t got = ::read(fd.get(), buffer.data(), static_cast<size_t>(std::min<off_t>(left, kBlock)));
    // A signal interrupted the call before any byte was read, so the same read is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return SE_APR_FILEREAD;  // libarchive pads the entry; the caller hears it is not whole
    if (archive_write_data(tgz->writer, buffer.data(), static_cast<size_t>(got)) != got) return SE_APR_FILEWRITE;
    left -= got;
  }
  return 0;
}

// Flushing a file does not by itself make its name in the folder survive a crash, so the folder is
// flushed too. This is best effort: a failure is not reported. A path such as "a.tgz" has an empty
// parent, for which "." is opened.
void flush_folder_of(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

tgz_archive* create(const char* path) {
  // The file is created or emptied before the writer is set up, so a failure further down leaves
  // an empty file behind.
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (fd.get() < 0) return nullptr;
  Writer writer(archive_write_new());
  if (!writer) return nullptr;
  if (archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_open_fd(writer.get(), fd.get()) != ARCHIVE_OK)
    return nullptr;
  auto tgz = std::make_unique<tgz_archive>();
  tgz->path = path;
  // Ownership moves only after the steps that can throw; until then Writer and Fd clean up on
  // every way out.
  tgz->writer = writer.release();
  tgz->fd = fd.release();
  return tgz.release();
}

int append(tgz_archive* tgz, const char* file, const char* entry) {
  if (!name_acceptable(entry)) return SE_BADPARAM;
  struct stat st {};
  // lstat, not stat, so that a symbolic link is seen as the link and goes to append_link.
  if (::lstat(file, &st) != 0) return SE_APR_FILEOPEN;
  if (S_ISLNK(st.st_mode)) return append_link(tgz, file, st, entry);
  if (!S_ISREG(st.st_mode)) return SE_NOTSUPPORTED;
  return append_file(tgz, file, entry);
}

int close_archive(tgz_archive* tgz) {
  std::unique_ptr<tgz_archive> owned(tgz);
  // Writes the end of the tar stream and the last gzip bytes, so it must come before fsync. Even a
  // warning counts as a failure here. The later steps run whatever the status, so that the writer
  // and the descriptor are released in each case.
  int status = archive_write_close(owned->writer) == ARCHIVE_OK ? 0 : SE_APR_FILEWRITE;
  archive_write_free(owned->writer);
  if (::fsync(owned->fd) != 0) status = SE_APR_FILEWRITE;
  if (::close(owned->fd) != 0) status = SE_APR_FILEWRITE;
  flush_folder_of(owned->path);
  return status;
}

int extract_into(const char* path, const char* target) {
  // Opened before the folder is made, so a missing archive leaves no new target folder behind.
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    sys_log_error("Cannot open archive %s: %s", path, std::strerror(errno));
    return SE_APR_FILEOPEN;
  }
  std::error_code ec;
  // The error code is not looked at: realpath and stat below decide whether the target is usable,
  // whether it was just made or existed before.
  std::filesystem::create_directories(target, ec);
  // SECURE_SYMLINKS objects to links on the whole path, so a target that is itself reached through
  // a link must be resolved first.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(target, nullptr), &std::free);
  struct stat st {};
  if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    sys_log_error("Cannot extract archive %s: %s is not a folder", path, target);
    return SE_APR_FILEOPEN;
  }
  return extract(fd, path, resolved.get());
}

int copy_failure(tgz_archive* tgz, const std::string& name) {
  const char* why = archive_error_string(tgz->writer);
  sys_log_error("Cannot write [%s] into archive %s: %s", name.c_str(), tgz->path.c_str(), why ? why : "write failed");
  return SE_APR_FILEWRITE;
}

int copy_entries(tgz_archive* tgz, const char* path, tgz_entry_fn keep, void* user) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    sys_log_error("Cannot open archive %s: %s", path, std::strerror(errno));
    return SE_APR_FILEOPEN;
  }
  Reader reader(archive_read_new());
  if (!reader) return SE_MEMORY;
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), fd.get(), kBlock) != ARCHIVE_OK) return read_failure(reader.get(), path);
  std::vector<char> buffer(kBlock);
  // The step in the loop head also runs on continue, so passing over the first entry still clears
  // the flag.
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc < ARCHIVE_WARN) return read_failure(reader.get(), path);
    if (first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
      sys_log_error("Cannot read archive %s: not gzip-compressed", path);
      return SE_APR_FILEREAD;
    }
    if (rc == ARCHIVE_EOF) return 0;
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (!name_acceptable(name)) return refuse(path, name, "absolute name or \"..\" component", SE_BADPARAM);
    const mode_t type = archive_entry_filetype(entry);
    // Comes after the name check, so a folder entry with a refused name still ends the copy.
    if (type == AE_IFDIR) continue;
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFLNK))
      return refuse(path, name, "neither a file nor a link", SE_NOTSUPPORTED);
    // The filter is asked about files and links only. Content of an entry it leaves out is skipped
    // by the next archive_read_next_header.
    if (keep && keep(name.c_str(), user) == 0) continue;
    if (archive_write_header(tgz->writer, entry) < ARCHIVE_WARN) return copy_failure(tgz, name);
    if (type != AE_IFREG) continue;
    for (;;) {
      // archive_read_data fills the holes of a sparse entry with zeros, so the bytes written add
      // up to the size in the copied header.
      const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) return read_failure(reader.get(), path);
      if (archive_write_data(tgz->writer, buffer.data(), static_cast<size_t>(got)) != got)
        return copy_failure(tgz, name);
    }
  }
}

}  // namespace

extern "C" {

int tgz_entry_name_ok(const char* name) {
  return kitbag::c_entry(0, [&] { return name && name_acceptable(name) ? 1 : 0; });
}

tgz_archive* tgzcreate(const char* path) {
  return kitbag::c_entry_ptr([&] { return path ? create(path) : nullptr; });
}

int tgzappend(tgz_archive* tgz, const char* file, const char* entry) {
  return kitbag::c_entry(static_cast<int>(SE_MEMORY), [&] {
    if (!tgz || !file || !entry) return static_cast<int>(SE_BADPTR);
    return append(tgz, file, entry);
  });
}

int tgzclose(tgz_archive* tgz) {
  return kitbag::c_entry(static_cast<int>(SE_APR_FILEWRITE), [&] { return tgz ? close_archive(tgz) : 0; });
}

int tgzcopy(tgz_archive* tgz, const char* path, tgz_entry_fn keep, void* user) {
  return kitbag::c_entry(static_cast<int>(SE_MEMORY), [&] {
    if (!tgz || !path) return static_cast<int>(SE_BADPTR);
    return copy_entries(tgz, path, keep, user);
  });
}

int untgz(const char* path, const char* target, int flags, int reserved) {
  return kitbag::c_entry(static_cast<int>(SE_MEMORY), [&] {
    if (!path || !target) return static_cast<int>(SE_BADPTR);
    // Tested before anything is opened or created, so such a call changes nothing on disk.
    if (flags != 0 || reserved != 0) return static_cast<int>(SE_BADPARAM);
    return extract_into(path, target);
  });
}

}  // extern "C"
