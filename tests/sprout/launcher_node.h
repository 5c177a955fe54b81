/*
 * The launcher's tests: a scratch node laid out as the launcher expects
 * it, "work" (the working folder: the launcher, a fake or real file mover
 * and hypervisor, "gatherer.cfg"), "data" (DataPath "../data"),
 * "python/bin/python" (a fake interpreter naming the platform) and "repo"
 * (a local update folder or a server's repository), with the launcher's
 * log file "log/gatherer.log".
 *
 * The fake hypervisor "work/warden" records each start (its arguments,
 * whether "../updates" and "../sproutbkp" exist, the data folder's files)
 * in "work/warden.record" and ends as "work/warden.exits" says for that
 * start: one line per start, an exit status or "signal N"; 0 past the
 * last line. The fake file mover "work/potter" records its arguments in
 * "work/potter.record" (written beside it and renamed: whole) and ends.
 *
 * Processes started here are the test's children (killed by pid, reaped);
 * a launcher that the real file mover started is found by its working
 * folder and ended by its pid when the test leaves it running.
 */
#ifndef SPROUT_TESTS_LAUNCHER_NODE_H
#define SPROUT_TESTS_LAUNCHER_NODE_H

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace launcher_test {

namespace fs = std::filesystem;

inline constexpr const char* kPlatform = "linux-test-x86_64";

inline constexpr const char* kFakeHypervisor = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
n=$(( $(cat "$here/warden.count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$here/warden.count"
{
  printf 'start %s:' "$n"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'
  if [ -e ../updates ]; then echo "updates present"; else echo "updates absent"; fi
  if [ -e ../sproutbkp ]; then echo "sproutbkp present"; else echo "sproutbkp absent"; fi
  (cd ../data 2>/dev/null && find . -type f | sort | sed 's/^\./data /')
} >> "$here/warden.record"
code=$(sed -n "${n}p" "$here/warden.exits" 2>/dev/null)
case "$code" in
  signal*) ulimit -c 0; kill -"${code#signal }" $$ ;;
esac
exit "${code:-0}"
)sh";

inline constexpr const char* kFakeMover = R"sh(#!/bin/sh
for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$(dirname "$0")/potter.record.part"
mv "$(dirname "$0")/potter.record.part" "$(dirname "$0")/potter.record"
)sh";

// The pids of processes whose working folder is `folder` or below it
// (reads /proc only).
inline std::vector<pid_t> processes_in(const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  const std::string top = fs::weakly_canonical(folder, ec).string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_ec).string();
    if (!link_ec && (cwd == top || cwd.starts_with(top + "/")))
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

class LauncherNode {
 public:
  explicit LauncherNode(const std::string& launcher) {
    for (const char* folder : {"work", "data", "log", "repo"}) fs::create_directories(dir(folder));
    root_.write("python/bin/python", std::string("#!/bin/sh\nprintf '") + kPlatform + "'\n");
    ::chmod(dir("python/bin/python").c_str(), 0755);
    fs::create_symlink(launcher, dir("work/gatherer"));
  }
  ~LauncherNode() {
    // Launchers the file mover started (and what they started) end with
    // the test.
    for (pid_t pid : processes_in(root_.path())) ::kill(pid, SIGKILL);
  }
  LauncherNode(const LauncherNode&) = delete;
  LauncherNode& operator=(const LauncherNode&) = delete;

  const quenzo_test::ScratchDir& root() const { return root_; }
  std::string dir(const std::string& relative) const { return root_.file(relative); }
  std::string read(const std::string& relative) const { return root_.read(relative); }
  std::string write(const std::string& relative, const std::string& content, mode_t mode = 0644) const {
    const std::string path = root_.write(relative, content);
    ::chmod(path.c_str(), mode);
    return path;
  }
  void config(const std::string& text) const { write("work/gatherer.cfg", text); }
  std::string config() const { return read("work/gatherer.cfg"); }

  // The fake hypervisor with the exits of its starts ("200", "signal 6").
  void fake_hypervisor(const std::vector<std::string>& exits = {}) const {
    write("work/warden", kFakeHypervisor, 0755);
    std::string lines;
    for (const std::string& e : exits) lines += e + "\n";
    write("work/warden.exits", lines);
  }
  void fake_mover() const { write("work/potter", kFakeMover, 0755); }
  // A program of the build in the working folder under its own name.
  void link_program(const std::string& name, const std::string& path) const {
    fs::create_symlink(path, dir("work/" + name));
  }

  // The starts the fake hypervisor recorded ("start N: args"), and its
  // whole record.
  std::vector<std::string> hypervisor_starts() const {
    std::vector<std::string> starts;
    std::istringstream in(read("work/warden.record"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("start ")) starts.push_back(line);
    return starts;
  }
  std::string hypervisor_record() const { return read("work/warden.record"); }
  // The fake file mover's arguments, one per line ($0 first); waits
  // (bounded) for the mover, which the launcher does not wait for.
  std::vector<std::string> mover_args() const {
    quenzo_test::eventually([&] { return fs::exists(dir("work/potter.record")); }, std::chrono::seconds(10));
    std::vector<std::string> args;
    std::istringstream in(read("work/potter.record"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  std::string log() const { return read("log/gatherer.log"); }

  // The launcher's environment: its log file, the build's libraries.
  quenzo_test::ChildOptions options(const quenzo_test::Environment& env = {}) const {
    quenzo_test::ChildOptions o;
    o.workdir = dir("work");
    o.env["WARDENLOGFILE"] = dir("log/gatherer.log");
    o.env["WARDENLOGLEVEL"] = std::nullopt;
    o.env["GATHERER_CLOCK_RECORD"] = dir("log/clock.record");
    for (const auto& [name, value] : env) o.env[name] = value;
    o.no_core_files = true;
    return o;
  }
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"./gatherer"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Runs the launcher to its end (at most `limit`).
  quenzo_test::ChildResult run(const std::vector<std::string>& args,
                               std::chrono::milliseconds limit = std::chrono::seconds(60),
                               const quenzo_test::Environment& env = {}) const {
    quenzo_test::ChildOptions o = options(env);
    o.output = quenzo_test::ChildOptions::Output::pipe_stdout;
    return quenzo_test::run_child(command(args), limit, o);
  }
  // Starts the launcher, its output in "log/stdout.txt".
  std::unique_ptr<quenzo_test::Child> spawn(const std::vector<std::string>& args,
                                            const quenzo_test::Environment& env = {}) const {
    quenzo_test::ChildOptions o = options(env);
    o.output = quenzo_test::ChildOptions::Output::file;
    o.output_file = dir("log/stdout.txt");
    return std::make_unique<quenzo_test::Child>(command(args), o);
  }

  // Waits (bounded) until the log holds the text `n` times.
  bool log_count(const std::string& text, size_t n, std::chrono::milliseconds limit) const {
    return quenzo_test::eventually([&] { return count(log(), text) >= n; }, limit, std::chrono::milliseconds(20));
  }
  static size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  quenzo_test::ScratchDir root_{"gatherer"};
};

// A configuration file's text: the elements in order, with a text each.
inline std::string config_file(const std::vector<std::pair<std::string, std::string>>& elements) {
  std::string text = "<SproutClient>\n";
  for (const auto& [name, value] : elements) text += "  <" + name + ">" + value + "</" + name + ">\n";
  return text + "</SproutClient>\n";
}

}  // namespace launcher_test

#endif
