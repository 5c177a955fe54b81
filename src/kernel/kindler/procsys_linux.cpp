/*
 * The runner's operating-system calls on Linux. The process list and the
 * executables' paths come from procfs; processes are opened as pidfds
 * (pidfd_open), ended with pidfd_send_signal and waited for with
 * waitid(P_PIDFD, WNOHANG), which reaps a child and says ECHILD for any
 * other process, whose end the pidfd's readability tells. Programs are
 * started with posix_spawn, whose child only runs the file actions before
 * exec and reports a failed exec as the call's result.
 */
#include "procsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace kindler::procsys {

namespace {

// waitid's id type for a pidfd (linux/wait.h), which glibc's idtype_t
// does not list yet.
constexpr int kIdTypePidfd = 3;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

int read_link(const std::string& link, std::string* target) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == buffer.size()) return ENAMETOOLONG;
  buffer.resize(static_cast<size_t>(n));
  *target = std::move(buffer);
  return 0;
}

// The state letter of /proc/PID/stat (after the command name, which may
// itself hold parentheses); '?' when it cannot be read.
char process_state(pid_t pid) {
  std::ifstream in(proc_path(pid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return '?';
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

std::string command_name(pid_t pid) {
  std::ifstream in(proc_path(pid, "comm"));
  std::string name;
  std::getline(in, name);
  return name;
}

bool parse_pid(const char* text, pid_t* pid) {
  if (!*text) return false;
  long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || value > 4'194'304) return false;
    value = value * 10 + (*c - '0');
  }
  *pid = static_cast<pid_t>(value);
  return value > 0;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> list;
  DIR* proc = ::opendir("/proc");
  if (!proc) return list;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    if (!parse_pid(entry->d_name, &pid) || pid == self) continue;
    const char state = process_state(pid);
    if (state == '?' || state == 'Z' || state == 'X') continue;
    std::string path;
    const int rc = read_link(proc_path(pid, "exe"), &path);
    ProcessEntry found{pid, {}};
    if (rc == 0) {
      const size_t slash = path.rfind('/');
      found.name = slash == std::string::npos ? path : path.substr(slash + 1);
    } else if (rc == ENOENT) {
      continue;  // no executable: a kernel thread, or gone meanwhile
    } else {
      found.name = command_name(pid);
      if (found.name.empty()) continue;
    }
    list.push_back(std::move(found));
  }
  ::closedir(proc);
  std::sort(list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return list;
}

int executable_path(pid_t pid, std::string* path) { return read_link(proc_path(pid, "exe"), path); }

// ---- ProcessHandle ----

ProcessHandle::~ProcessHandle() { reset(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), stdin_writer_(other.stdin_writer_), ended_(other.ended_) {
  other.pid_ = 0;
  other.pidfd_ = other.stdin_writer_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    stdin_writer_ = other.stdin_writer_;
    ended_ = other.ended_;
    other.pid_ = 0;
    other.pidfd_ = other.stdin_writer_ = -1;
  }
  return *this;
}

void ProcessHandle::reset() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (stdin_writer_ >= 0) ::close(stdin_writer_);
  pid_ = 0;
  pidfd_ = stdin_writer_ = -1;
  ended_ = WaitResult{};
}

int ProcessHandle::attach(pid_t pid) {
  reset();
  const int fd = pidfd_open(pid);
  if (fd < 0) return errno;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  pid_ = pid;
  pidfd_ = fd;
  return 0;
}

int ProcessHandle::signal(int number) const {
  if (pidfd_ < 0) return EBADF;
  return ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0u) == 0 ? 0 : errno;
}

WaitResult ProcessHandle::poll() {
  if (ended_.ended || pidfd_ < 0) return ended_;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(kIdTypePidfd), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    if (info.si_pid == 0) return ended_;  // a child that still runs
    ended_.ended = ended_.status_known = true;
    if (info.si_code == CLD_EXITED) {
      ended_.status = info.si_status;
    } else {
      ended_.signal = info.si_status;
      ended_.status = 128 + info.si_status;
    }
    return ended_;
  }
  // Not a child of ours: only its end can be known.
  pollfd readable{pidfd_, POLLIN, 0};
  if (::poll(&readable, 1, 0) > 0) ended_.ended = true;
  return ended_;
}

bool ProcessHandle::wait_ended(int limit_ms) const {
  if (pidfd_ < 0) return true;
  pollfd readable{pidfd_, POLLIN, 0};
  return ::poll(&readable, 1, limit_ms) > 0;
}

// ---- ProcessStart ----

ProcessStart::~ProcessStart() {
  if (have_attributes_) posix_spawnattr_destroy(&attributes_);
  if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
  for (int fd : stdin_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

int ProcessStart::attributes(bool detached) {
  if (int rc = posix_spawnattr_init(&attributes_); rc != 0) return rc;
  have_attributes_ = true;
  // The program starts with the signal handling of a fresh process, not
  // with this one's (which ignores SIGPIPE).
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (detached) flags |= POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setsigdefault(&attributes_, &all); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) return rc;
  return posix_spawnattr_setflags(&attributes_, flags);
}

int ProcessStart::redirect(const std::string& folder) {
  if (::pipe2(stdin_pipe_, O_CLOEXEC) != 0) return errno;
  if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) return rc;
  have_actions_ = true;
  if (int rc = posix_spawn_file_actions_adddup2(&actions_, stdin_pipe_[0], STDIN_FILENO); rc != 0) return rc;
  if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()); rc != 0) return rc;
  // Standard output and error stay this process's own; nothing else of it
  // (its bus sockets, the descriptors it inherited) reaches the program.
  return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
}

int ProcessStart::start(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, ProcessHandle* handle) {
  if (!have_attributes_ || !have_actions_) return EINVAL;
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), envp.data()); rc != 0) {
    return rc;
  }
  ::close(stdin_pipe_[0]);
  stdin_pipe_[0] = -1;
  if (int rc = handle->attach(pid); rc != 0) {
    // Unwatchable: the child is ended and reaped rather than left running.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return rc;
  }
  handle->stdin_writer_ = stdin_pipe_[1];
  stdin_pipe_[1] = -1;
  return 0;
}

}  // namespace kindler::procsys
