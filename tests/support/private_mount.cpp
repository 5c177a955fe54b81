/*
 * The private mount namespace of the tests (private_mount.h).
 */
#include "support/private_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/own_namespaces.h"

namespace quenzo_test {

// Moves the calling thread into a mount namespace of its own, then mounts and unmounts there. ok_
// is set last, and both mounting methods return at once without it, so a failed set-up leads to no
// mounts in the machine's namespace. mounted_ records the mount points in order; unmount() and the
// destructor work from its back, so stacked mounts come off newest first.
PrivateMounts::PrivateMounts() {
  if (!unshare_as_root(CLONE_NEWNS, "mount", &why_)) return;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failed("cannot make the mounts private");
    return;
  }
  ok_ = true;
}

PrivateMounts::~PrivateMounts() {
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

bool PrivateMounts::failed(const std::string& what) {
  why_ = what + ": " + std::strerror(errno);
  return false;
}

bool PrivateMounts::mount_small(const std::string& folder, size_t bytes) {
  if (!ok_) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("quenzo-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return failed("cannot mount a small file system on " + folder);
  mounted_.push_back(folder);
  return true;
}

bool PrivateMounts::bind_read_only(const std::string& folder) {
  if (!ok_) return false;
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("cannot bind " + folder);
  mounted_.push_back(folder);
  // The kernel ignores MS_RDONLY on the first bind, so it takes this remount. The folder is
  // already in mounted_: a failure here still gets the bind undone.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return failed("cannot make " + folder + " read-only");
  return true;
}

bool PrivateMounts::unmount(const std::string& folder) {
  const auto it = std::find(mounted_.rbegin(), mounted_.rend(), folder);
  if (it == mounted_.rend()) return false;
  ::umount2(folder.c_str(), MNT_DETACH);
  // base() refers to the element after the one the reverse iterator shows, hence the std::next.
  mounted_.erase(std::next(it).base());
  return true;
}

}  // namespace quenzo_test
