/*
 * The update run's file system steps (internal): the lock file, folders
 * made and checked without following symbolic links, files created anew
 * (never written through an entry that was there), and trees removed.
 * Every call returns 0 or the errno of the failing system call, which is
 * also its APR status for "%pm".
 */
#ifndef GATHERER_STAGING_H
#define GATHERER_STAGING_H

#include <string>
#include <string_view>

namespace gatherer {

// The update lock: a file locked exclusively without waiting. The holder
// removes the file while it still holds the lock, so a run that locks a
// file which is no longer the one at the path has not locked anything.
class UpdateLock {
 public:
  explicit UpdateLock(std::string path) : path_(std::move(path)) {}
  ~UpdateLock() { release(); }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  // True when this run holds the lock; otherwise the ERROR line says why
  // and the file is left as it was.
  bool acquire();
  // Removes the file (when it is still this lock's) and unlocks.
  void release();

 private:
  std::string path_;
  int fd_ = -1;
};

// Creates the folders of `relative` (each "/"-separated component) below
// `base`, one by one; a component that exists must be a real folder, not a
// link (ENOTDIR otherwise). `base` itself must exist.
int make_folders(const std::string& base, std::string_view relative);

// True when no folder on the way from `base` to `relative`'s last
// component is a symbolic link (components that do not exist end the
// check: nothing lies below them).
bool no_link_on_the_way(const std::string& base, std::string_view relative);

// Removes the path with everything below it, links as links; failures are
// ignored (a mount point stays, emptied).
void remove_tree(const std::string& path);

// Creates `path` as a new file with the permission bits `mode`, replacing
// an entry of that name (which is removed, never opened): the descriptor,
// or -errno.
int create_file(const std::string& path, unsigned mode);

}  // namespace gatherer

#endif
