/*
 * The private IPC namespace of the tests (private_ipc.h).
 */
#include "support/private_ipc.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace quenzo_test {
namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

struct Outcome {
  bool ok = false;
  std::string why;
};

Outcome enter() {
  Outcome outcome;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWIPC) != 0) {
      outcome.why = std::string("cannot make an IPC namespace (unshare): ") + std::strerror(errno);
      return outcome;
    }
    outcome.ok = true;
    return outcome;
  }
  if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
    outcome.why = std::string("cannot make a user and IPC namespace (unshare): ") + std::strerror(errno);
    return outcome;
  }
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    outcome.why = "cannot map the user to root in its namespace";
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

}  // namespace

bool enter_private_ipc(std::string* why) {
  static std::once_flag once;
  static Outcome outcome;
  std::call_once(once, [] { outcome = enter(); });
  if (why) *why = outcome.why;
  return outcome.ok;
}

}  // namespace quenzo_test
