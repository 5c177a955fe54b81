/*
 * Test helpers of the archive and backup tests: archives written entry by
 * entry with libarchive (so a test can make any archive, hostile ones
 * included), an archive's entries read back, and a folder tree described
 * as one text per path for comparisons.
 */
#ifndef SPROUT_ARCHIVE_TEST_SUPPORT_H
#define SPROUT_ARCHIVE_TEST_SUPPORT_H

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace sprout_test {

// One entry to write: 'f' file, 'd' folder, 'l' symbolic link to `link`,
// 'h' hard link to the entry `link`, 'c' character device.
struct EntrySpec {
  EntrySpec(std::string n, char t = 'f', std::string c = {}, std::string l = {})
      : name(std::move(n)), type(t), content(std::move(c)), link(std::move(l)) {}
  std::string name;
  char type;
  std::string content;
  std::string link;
};

inline bool write_archive(const std::string& path, const std::vector<EntrySpec>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const EntrySpec& spec : entries) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, spec.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (spec.type) {
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, spec.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, spec.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(spec.content.size()));
    }
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && !spec.content.empty())
      ok = archive_write_data(a, spec.content.data(), spec.content.size()) == static_cast<la_ssize_t>(spec.content.size());
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// An entry as read back: its kind ('f', 'd', 'l'), content or link target,
// and permission bits.
struct ArchivedEntry {
  char type = 'f';
  std::string content;
  std::string link;
  unsigned perm = 0;
  bool operator==(const ArchivedEntry&) const = default;
};

// Every entry of a gzip-compressed tar archive by name; empty when it
// cannot be read.
inline std::map<std::string, ArchivedEntry> read_archive(const std::string& path) {
  std::map<std::string, ArchivedEntry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      ArchivedEntry item;
      item.perm = archive_entry_perm(e);
      if (archive_entry_filetype(e) == AE_IFDIR) item.type = 'd';
      if (archive_entry_filetype(e) == AE_IFLNK) {
        item.type = 'l';
        item.link = archive_entry_symlink(e);
      }
      char buffer[65536];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) item.content.append(buffer, static_cast<size_t>(n));
      out[archive_entry_pathname(e)] = item;
    }
  }
  archive_read_free(a);
  return out;
}

// Every path below `root` (relative, sorted) with its kind, permission
// bits, content or link target, and modification second.
inline std::map<std::string, std::string> describe_tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string text = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      text += "link " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      text += "folder";
    } else {
      text += "file " + quenzo_test::read_text(it->path()) + " @" + std::to_string(st.st_mtim.tv_sec);
    }
    out[fs::relative(it->path(), root).string()] = text;
  }
  return out;
}

}  // namespace sprout_test

#endif
