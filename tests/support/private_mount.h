/*
 * Test support: a private mount namespace for the rest of the test process,
 * in which a test mounts small file systems (a full disk on demand) and
 * read-only folders without touching the machine's own mounts.
 *
 * The namespace is entered by the calling thread (make the object on the
 * test's main thread, before starting children: they inherit it). As root
 * it is a mount namespace alone; otherwise a user namespace that maps the
 * caller to root comes first, which needs a process without other threads.
 * When neither can be made, ok() is false and why() says why: the test
 * skips with that reason. Mounts made here are undone by the destructor;
 * the namespace ends with the process (CTest runs one test per process).
 */
#ifndef QUENZO_TEST_SUPPORT_PRIVATE_MOUNT_H
#define QUENZO_TEST_SUPPORT_PRIVATE_MOUNT_H

#include <cstddef>
#include <string>
#include <vector>

namespace quenzo_test {

class PrivateMounts {
 public:
  PrivateMounts();
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // A fresh file system of `bytes` bytes over the folder (made when
  // missing); what the folder held is hidden while it is mounted.
  bool mount_small(const std::string& folder, size_t bytes);
  // The folder made read-only in place.
  bool bind_read_only(const std::string& folder);
  // Undoes what was mounted over the folder (before the test removes its
  // scratch folder, which cannot remove a mount point); false when nothing
  // of this object's is mounted there.
  bool unmount(const std::string& folder);

 private:
  bool failed(const std::string& what);

  bool ok_ = false;
  std::string why_;
  std::vector<std::string> mounted_;
};

}  // namespace quenzo_test

#endif
