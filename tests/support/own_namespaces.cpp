/*
 * New namespaces for the test process (own_namespaces.h).
 */
#include "support/own_namespaces.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quenzo_test {
namespace {

// The flush comes before the check, since a buffered write that the kernel refuses would otherwise
// go unnoticed.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Reads errno, so call it straight after the failure.
bool refuse(std::string* why, const std::string& text) {
  if (why) *why = text + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool unshare_as_root(int flags, const std::string& what, std::string* why) {
  // Read before unshare: in a new user namespace without a map, both calls give the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(flags) != 0) return refuse(why, "cannot make the " + what + " namespace (unshare)");
    return true;
  }
  if (::unshare(CLONE_NEWUSER | flags) != 0)
    return refuse(why, "cannot make a user and " + what + " namespace (unshare)");
  // Without privileges, the kernel accepts a gid_map only after setgroups is denied.
  write_file("/proc/self/setgroups", "deny");
  // For user 1000 the line is "0 1000 1": one id, seen inside as 0.
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return refuse(why, "cannot map the user to root in its namespace");
  return true;
}

}  // namespace quenzo_test
