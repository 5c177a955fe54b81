/*
 * The backup of an unfinished install (unfinished.h). An earlier archive,
 * when there is one, always wins over the marked archive beside it: it is
 * removed only once a marked archive holds all of it.
 */
#include "unfinished.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "sprout/tgz.h"
#include "staging.h"

namespace gatherer {

namespace {

namespace fs = std::filesystem;

constexpr const char* kArchive = SPROUT_BACKUP_ARCHIVE;
constexpr const char* kMerged = SPROUT_BACKUP_FOLDER "/merged.tgz";
constexpr std::string_view kDeleteSuffix = SPROUT_DELETE_SUFFIX;

bool is_file(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

void flush_backup_folder() {
  const int fd = ::open(SPROUT_BACKUP_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Marks the backup archive as the whole backup of a staged install.
bool mark_staged() {
  const int fd = create_file(kStagedMark, 0644);
  if (fd < 0) {
    const int rc = -fd;
    sys_log_error("Error creating file: %s. rc: %pm", kStagedMark, &rc);
    return false;
  }
  ::close(fd);
  flush_backup_folder();
  return true;
}

// The installed file an entry stands for: a deletion marker stands for the
// loader file it deletes.
std::string restored_file(std::string_view entry) {
  if (entry.size() > kDeleteSuffix.size() && entry.ends_with(kDeleteSuffix))
    entry.remove_suffix(kDeleteSuffix.size());
  return std::string(entry);
}

int take_earlier(const char* name, void* user) {
  static_cast<std::set<std::string>*>(user)->insert(restored_file(name));
  return 1;
}

int take_if_new(const char* name, void* user) {
  return static_cast<std::set<std::string>*>(user)->contains(restored_file(name)) ? 0 : 1;
}

// merged.tgz: every entry of the earlier archive, then each entry of the
// run's archive whose file the earlier one does not hold. 0 or a status.
int merge(bool written) {
  tgz_archive* out = tgzcreate(kMerged);
  if (!out) return SE_APR_FILEOPEN;
  std::set<std::string> earlier;
  int rc = tgzcopy(out, kEarlierArchive, take_earlier, &earlier);
  if (rc == 0 && written) rc = tgzcopy(out, kArchive, take_if_new, &earlier);
  const int closed = tgzclose(out);
  return rc != 0 ? rc : closed;
}

}  // namespace

const char* backup_to_restore() { return is_file(kEarlierArchive) ? kEarlierArchive : kArchive; }

bool unfinished_install() { return is_file(kEarlierArchive) || (is_file(kArchive) && is_file(kStagedMark)); }

int clear_backup_folder() {
  if (!is_file(kEarlierArchive) && is_file(kArchive) && is_file(kStagedMark) &&
      ::rename(kArchive, kEarlierArchive) != 0) {
    return errno;
  }
  if (!is_file(kEarlierArchive)) {
    remove_tree(SPROUT_BACKUP_FOLDER);
    return ::mkdir(SPROUT_BACKUP_FOLDER, 0755) == 0 ? 0 : errno;
  }
  sys_log_warn("An earlier install did not complete: its backup %s is kept until an install completes",
               kEarlierArchive);
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(SPROUT_BACKUP_FOLDER, ec)) {
    if (entry.path() != fs::path(kEarlierArchive)) remove_tree(entry.path().string());
  }
  return ec ? ec.value() : 0;
}

bool seal_backup(bool written) {
  if (!is_file(kEarlierArchive)) {
    if (!written) {
      remove_tree(SPROUT_BACKUP_FOLDER);
      return true;
    }
    return mark_staged();
  }
  if (const int rc = merge(written); rc != 0) {
    sys_log_error("Error merging the backup %s of an unfinished install into %s (Error: %d)", kEarlierArchive,
                  kArchive, rc);
    ::unlink(kMerged);
    return false;
  }
  if (::rename(kMerged, kArchive) != 0) {
    const int rc = errno;
    sys_log_error("Error replacing %s with %s. rc: %pm", kArchive, kMerged, &rc);
    ::unlink(kMerged);
    return false;
  }
  if (!mark_staged()) return false;
  ::unlink(kEarlierArchive);
  flush_backup_folder();
  sys_log_info("Backup of the unfinished install merged into %s", kArchive);
  return true;
}

bool keep_unfinished_backup() {
  if (!is_file(kEarlierArchive)) return is_file(kArchive) && is_file(kStagedMark);
  // The mark first: until the rename the earlier archive still wins.
  if (!mark_staged()) return true;
  if (::rename(kEarlierArchive, kArchive) != 0) {
    const int rc = errno;
    sys_log_error("Error replacing %s with %s. rc: %pm", kArchive, kEarlierArchive, &rc);
  }
  flush_backup_folder();
  return true;
}

}  // namespace gatherer
