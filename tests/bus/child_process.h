/*
 * Test support: a child process started with posix_spawn from a program
 * path, its arguments and changes to the test's environment, waited for
 * with a bound and killed by its pid when it outlives its test (the
 * destructor kills and reaps it, so no child survives its test), and the
 * lines of a file that a child writes, read as they appear.
 */
#ifndef BUS_CHILD_PROCESS_H
#define BUS_CHILD_PROCESS_H

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bus_test {

class ChildProcess {
 public:
  // Environment changes: a value sets the variable, nullopt removes it.
  using Environment = std::map<std::string, std::optional<std::string>>;

  ChildProcess(const std::string& path, const std::vector<std::string>& arguments, const Environment& changes = {}) {
    std::vector<std::string> args{path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
      if (value) env.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 when the program could not be started.
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // The wait status once the child has ended, or nullopt when it is still
  // running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running()) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (done < 0 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  // The exit code once the child has exited within `limit`; -1 when it is
  // still running or ended by a signal.
  int exit_code(std::chrono::milliseconds limit) {
    const std::optional<int> status = wait(limit);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // Sends the signal to the child's pid while it has not been reaped.
  bool signal(int number) const { return running() && ::kill(pid_, number) == 0; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The complete lines of a file (none when it does not exist).
inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    lines.push_back(line);
  }
  return lines;
}

// Waits (bounded) until the file holds at least `n` complete lines.
inline std::vector<std::string> wait_for_lines(const std::string& path, size_t n,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> lines = file_lines(path);
  while (lines.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = file_lines(path);
  }
  return lines;
}

}  // namespace bus_test

#endif
