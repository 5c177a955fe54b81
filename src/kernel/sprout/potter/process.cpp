/*
 * The file mover's process work: waiting for the launcher, which is not its
 * child, and starting the launcher again.
 *
 * The wait uses a pidfd, which becomes readable when the process ends (a
 * zombie counts as ended); where pidfds are not available it polls the
 * process's existence. The start uses posix_spawn without a shell: the
 * program path and its option are two arguments, whatever their length;
 * the child gets a session of its own (no controlling terminal), the
 * standard descriptors only, default signal handling and an empty mask.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "potter.h"
#include "potter_log.h"

extern char** environ;

namespace potter {
namespace {

using Clock = std::chrono::steady_clock;

// Ended, or a zombie that its parent has not reaped yet.
bool has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

void poll_until_ended(pid_t pid, Clock::time_point until) {
  while (!has_ended(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

void wait_for_pid(pid_t pid) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kWaitForPidMs);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return;  // it has ended already
    poll_until_ended(pid, until);
    return;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    const int rc = ::poll(&watch, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

bool start_command(const std::string& command, const char* option) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return false;
  }
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::string program = command;
  std::string argument = option;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int rc = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    POTTER_LOG(kError, "Error starting process '%s'. Error is %d", command.c_str(), rc);
    return false;
  }
  return true;
}

}  // namespace potter
