/*
 * Test support of the hypervisor's tests: a scratch data directory with
 * configuration files written into it, a capture of the log lines, a
 * WardenState made for a test, and running a program as a child with a
 * bounded life (killed by its pid at the limit, always reaped).
 */
#ifndef WARDEN_TEST_SUPPORT_H
#define WARDEN_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_log.h"
#include "process.h"
#include "warden_state.h"

namespace warden_test {

namespace fs = std::filesystem;

// A directory of its own under the temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "warden-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes the file (making its folders) and returns its full path.
  std::string write(const std::string& relative, const std::string& content) const {
    const fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file.string();
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(fs::path(path_) / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

// Builds a configuration file: groups of keys with one value or an array.
struct Key {
  std::string name;
  std::vector<std::string> values;
  bool array = false;
};
struct Group {
  std::string name;
  std::vector<Key> keys;
  std::vector<Group> groups;
};

inline void write_group(std::ostringstream& out, const Group& group) {
  out << "<group name=\"" << group.name << "\">";
  for (const Key& key : group.keys) {
    out << "<key name=\"" << key.name << "\">";
    if (key.array) {
      out << "<array>";
      for (const std::string& v : key.values) out << "<string>" << v << "</string>";
      out << "</array>";
    } else if (!key.values.empty()) {
      out << "<string>" << key.values.front() << "</string>";
    }  // a key without values gets no value element
    out << "</key>";
  }
  for (const Group& child : group.groups) write_group(out, child);
  out << "</group>";
}

inline std::string config_text(const std::vector<Group>& groups) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n<config version=\"1.0\">";
  for (const Group& group : groups) write_group(out, group);
  out << "</config>\n";
  return out.str();
}

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture() { sys_log_register_callback(&LogCapture::sink, this); }
  ~LogCapture() { sys_log_register_callback(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // Whether a line of the level holds the text.
  bool has(const std::string& level, const std::string& text) const {
    for (const std::string& line : lines()) {
      if (line.rfind("<" + level, 0) == 0 && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static void sink(const char* line, const char* /*level*/, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// A state for a test, destroyed with everything in it.
struct StateGuard {
  WardenState* state = nullptr;
  StateGuard() {
    int status = -1;
    state = warden_state_create(&status);
    EXPECT_EQ(status, 0);
  }
  ~StateGuard() { warden_state_destroy(state); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  WardenState* operator->() const { return state; }
};

// The entries of the table in order.
inline std::vector<ProcessEntry*> table(WardenState* state) {
  std::vector<ProcessEntry*> out;
  for (ProcessEntry* e = state->processes; e; e = reinterpret_cast<ProcessEntry*>(e->links.next)) out.push_back(e);
  return out;
}

inline std::vector<std::string> names(WardenState* state) {
  std::vector<std::string> out;
  for (ProcessEntry* e : table(state)) out.emplace_back(e->name);
  return out;
}

struct ChildResult {
  int status = -1; // exit status (0-255), or -1 when it did not exit normally
  bool killed = false; // it outlived its limit and was killed
  std::string output; // standard output and standard error
};

// Runs the program with the arguments, its output collected, for at most
// `limit`; a child that outlives it is killed by its pid. Always reaped.
// With `netns` (a namespace file such as /proc/PID/ns/net) the child
// enters that network namespace before it runs the program; one it cannot
// enter ends with 126. Everything the child needs is made before the fork:
// between fork and exec it only makes system calls.
inline ChildResult run_child(const std::vector<std::string>& args, std::chrono::seconds limit,
                             const std::string& netns = "") {
  ChildResult result;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  static const char kRefused[] = "cannot enter the network namespace\n";
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!netns.empty()) {
      const int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        (void)!write(2, kRefused, sizeof(kRefused) - 1);
        _exit(126);
      }
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      result.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  close(fds[0]);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

}  // namespace warden_test

#endif
