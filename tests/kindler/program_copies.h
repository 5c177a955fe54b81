/*
 * Test support of the runner's tests: the test program copied into a
 * folder of the test's scratch folder under a name of its own ("kt" and
 * the scratch folder's unique suffix), so that the runner can recognise no
 * other test's copy, nor anything else, as its program; the records its
 * copies write (see test_program.cpp); ending one copy; and the copies
 * that run, read from /proc. Copies that still run when the test ends
 * (started by the test itself or by the runner it started) are killed by
 * their pid. Also the environment of a kindler started by the test.
 */
#ifndef KINDLER_TEST_PROGRAM_COPIES_H
#define KINDLER_TEST_PROGRAM_COPIES_H

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace kindler_test {

// What a copy of the test program recorded about itself at its start.
struct Recorded {
  pid_t pid = 0;
  pid_t ppid = 0;
  long long start_ns = 0;
  std::string cwd;
  std::map<std::string, std::string> fields;
  std::vector<std::string> args;
  std::vector<std::string> env;

  bool has_env(const std::string& entry) const { return std::find(env.begin(), env.end(), entry) != env.end(); }
};

inline Recorded parse_record(const std::string& text) {
  Recorded r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "arg") {
      r.args.push_back(value);
    } else if (key == "env") {
      r.env.push_back(value);
    } else {
      r.fields[key] = value;
    }
  }
  r.pid = static_cast<pid_t>(std::atol(r.fields["pid"].c_str()));
  r.ppid = static_cast<pid_t>(std::atol(r.fields["ppid"].c_str()));
  r.start_ns = std::atoll(r.fields["start-ns"].c_str());
  r.cwd = r.fields["cwd"];
  return r;
}

class TestProgram {
 public:
  // Copies the program into `folder` (relative to the scratch folder) and
  // makes the record folder "rec".
  TestProgram(const quenzo_test::ScratchDir& scratch, const std::string& folder = "prog")
      : folder_(scratch.file(folder)), records_(scratch.file("rec")) {
    const std::string base = std::filesystem::path(scratch.path()).filename().string();
    name_ = "kt" + base.substr(base.rfind('-') + 1);
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(records_);
    std::filesystem::copy_file(KINDLER_TEST_PROGRAM, path());
  }
  ~TestProgram() {
    for (pid_t pid : running()) ::kill(pid, SIGKILL);
  }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }
  std::string path() const { return folder_ + "/" + name_; }
  // The record folder, for KINDLER_TEST_RECORD.
  const std::string& records() const { return records_; }

  // Every copy that has started so far, in order of start.
  std::vector<Recorded> started() const {
    std::vector<Recorded> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(records_, ec)) {
      if (entry.path().extension() != ".start") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all.push_back(parse_record(text.str()));
    }
    std::sort(all.begin(), all.end(), [](const Recorded& a, const Recorded& b) { return a.start_ns < b.start_ns; });
    return all;
  }
  // Waits (bounded) until at least `n` copies have started; all of them.
  std::vector<Recorded> wait_started(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    std::vector<Recorded> all;
    quenzo_test::eventually([&] { return (all = started()).size() >= n; }, limit);
    return all;
  }

  // Tells a copy started with --on-file to end.
  void end(pid_t pid) const { std::ofstream(records_ + "/" + std::to_string(pid) + ".exit").put('\n'); }

  // The copies that run now (by the path of their executable), zombies
  // left out.
  std::vector<pid_t> running() const {
    std::vector<pid_t> pids;
    const std::string wanted = std::filesystem::weakly_canonical(path()).string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (ec || exe.string() != wanted) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
      pids.push_back(pid);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
  }
  bool wait_running(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return quenzo_test::eventually([&] { return running().size() == n; }, limit);
  }

 private:
  std::string folder_;
  std::string records_;
  std::string name_;
};

// The environment of a kindler run by a (fake) hypervisor at
// `hypervisor_port` on 127.0.0.1: its own bus port, its configuration file
// and the record folder of the program copies it starts.
inline quenzo_test::Environment kindler_environment(int hypervisor_port, int port, const std::string& config,
                                                    const std::string& records) {
  return {{"WARDENIP", "127.0.0.1"},
          {"WARDENPORT", std::to_string(hypervisor_port)},
          {"WARDENCOMPPORT", std::to_string(port)},
          {"WARDENPID", std::to_string(::getpid())},
          {"LOADERCFG", config},
          {"KINDLER_TEST_RECORD", records}};
}

}  // namespace kindler_test

#endif
