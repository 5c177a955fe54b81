/*
 * The operating-system side of the outside-program runner, and nothing
 * else: the list of running processes, opening one of them, reading the
 * path of its executable, starting a program, ending a process with a
 * signal and asking, without blocking, whether a process has ended.
 *
 * Processes are held as process file descriptors (pidfd), so a signal or a
 * wait always reaches the process that was opened, never a later one that
 * got its id. Only a child of this process has an exit status to read; of
 * any other process the handle tells only that it has ended.
 *
 * Every call returns 0 or the errno of the failing system call (which is
 * also the APR status of that failure). Any thread may call them; a handle
 * is used by one thread at a time (the runner holds its lock around waits).
 */
#ifndef KINDLER_PROCSYS_H
#define KINDLER_PROCSYS_H

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kindler::procsys {

// One entry of the process list.
struct ProcessEntry {
  pid_t pid = 0;
  // The file name (without folder) of its executable; for a process whose
  // executable cannot be read (another user's), its command name.
  std::string name;
};

// The running processes in ascending id order. Left out: this process
// itself and processes that have ended and wait to be reaped.
std::vector<ProcessEntry> list_processes();

// The full path of the executable of `pid` into *path: 0 or the errno.
int executable_path(pid_t pid, std::string* path);

// What a non-blocking wait found.
struct WaitResult {
  bool ended = false;
  bool status_known = false;  // only for a child of this process
  int status = 0;             // exit code, or 128 + the signal that ended it
  int signal = 0;             // the signal that ended it, 0 for an exit
};

// An open process: its id and pidfd, and for a program started here the
// writing end of its standard input. Closed with the handle.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  pid_t pid() const { return pid_; }
  bool open() const { return pidfd_ >= 0; }

  // Opens the process `pid`: 0, or the errno (ESRCH when it is gone).
  int attach(pid_t pid);
  // Sends the signal: 0 or the errno (ESRCH once it has been reaped).
  int signal(int number) const;
  // Whether it has ended, without blocking; a child is reaped here and its
  // status kept, so asking again gives the same answer.
  WaitResult poll();
  // Blocks at most `limit_ms` milliseconds until the process has ended
  // (without reaping it; poll tells the rest). True when it has.
  bool wait_ended(int limit_ms) const;

 private:
  friend class ProcessStart;
  void reset();

  pid_t pid_ = 0;
  int pidfd_ = -1;
  int stdin_writer_ = -1;
  WaitResult ended_;
};

// The preparation of one program start, in the order the runner logs it.
class ProcessStart {
 public:
  ProcessStart() = default;
  ~ProcessStart();
  ProcessStart(const ProcessStart&) = delete;
  ProcessStart& operator=(const ProcessStart&) = delete;

  // The start attributes: default signal handling and an empty signal
  // mask in the program; with `detached` a session of its own, away from
  // this process's controlling terminal. 0 or the errno.
  int attributes(bool detached);
  // The working folder, standard input a pipe that is never written,
  // standard output and error this process's own, no other descriptor
  // inherited. 0 or the errno.
  int redirect(const std::string& folder);
  // Starts `program` (run directly, no shell; a relative name is taken in
  // the working folder) with the argument vector and the environment
  // ("NAME=value" entries). 0 with *handle open, or the errno (the
  // program's own when it cannot be run: ENOENT, EACCES, ENOEXEC ...).
  int start(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, ProcessHandle* handle);

 private:
  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
  bool have_attributes_ = false;
  bool have_actions_ = false;
  int stdin_pipe_[2] = {-1, -1};
};

}  // namespace kindler::procsys

#endif
