/*
 * The file mover's tests: a scratch node (working folder "work" with a fake
 * launcher, staging folders "updates/bin" and "updates/data", data folder
 * "data"), the fake launcher that records how it was started, and a pid of
 * a process that has ended.
 */
#ifndef SPROUT_TESTS_POTTER_NODE_H
#define SPROUT_TESTS_POTTER_NODE_H

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace potter_test {

// How the launcher was started: its arguments ($0 first), whether it leads
// a session of its own, and the descriptors it was handed.
struct Launch {
  std::vector<std::string> args;
  bool own_session = false;
  std::vector<std::string> descriptors;
};

// Writes a launcher script at `path` that records its start in
// "<path>.launched" (written whole, then renamed into place).
inline void write_launcher(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  quenzo_test::write_text(path,
                          "#!/bin/sh\n"
                          "out=\"$0.launched\"\n"
                          "{\n"
                          "  for a in \"$0\" \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                          "  set -- $(cat /proc/$$/stat)\n"
                          "  printf 'pid %s session %s\\n' \"$1\" \"$6\"\n"
                          "  printf 'fds %s\\n' \"$(ls /proc/$$/fd | tr '\\n' ' ')\"\n"
                          "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
  ::chmod(path.c_str(), 0755);
}

// The launcher's record once it has started (bounded wait), or nothing.
inline std::optional<Launch> wait_for_launch(const std::string& launcher,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string record = launcher + ".launched";
  if (!quenzo_test::eventually([&] { return std::filesystem::exists(record); }, limit)) return std::nullopt;
  Launch launch;
  std::istringstream in(quenzo_test::read_text(record));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("arg ")) launch.args.push_back(line.substr(4));
    if (line.starts_with("pid ")) {
      std::istringstream words(line);
      std::string pid_word, pid, session_word, session;
      words >> pid_word >> pid >> session_word >> session;
      launch.own_session = pid == session;
    }
    if (line.starts_with("fds ")) {
      std::istringstream words(line.substr(4));
      for (std::string fd; words >> fd;) launch.descriptors.push_back(fd);
    }
  }
  return launch;
}

// The id of a process that has ended and been reaped.
inline pid_t ended_pid() {
  quenzo_test::Child child({"/bin/true"});
  child.wait(std::chrono::seconds(10));
  return child.pid();
}

class PotterNode {
 public:
  PotterNode() : root_("potter") {
    for (const char* folder : {"work", "updates/bin", "updates/data", "data"})
      std::filesystem::create_directories(root_.file(folder));
    write_launcher(launcher());
  }
  const quenzo_test::ScratchDir& root() const { return root_; }
  std::string launcher() const { return root_.file("work/launcher.sh"); }
  std::string work() const { return root_.file("work"); }

 private:
  quenzo_test::ScratchDir root_;
};

}  // namespace potter_test

#endif
