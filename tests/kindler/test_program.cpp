/*
 * kindler_test_program: the outside program of the runner's tests. A test
 * copies it into its scratch folder under a name of its own (a running
 * copy is recognised by its executable's name and folder), so that the
 * runner can never take another test's copy, or anything else, for its
 * program. A test tool, not part of any deliverable.
 *
 *   kindler_test_program [--exit N] [--after MS] [--on-file] [--ignore-term]
 *                        [--limit SECONDS] [ARGUMENT ...]
 *
 * With the environment variable KINDLER_TEST_RECORD naming a folder, it
 * first writes FOLDER/PID.start (whole, by a rename) with the lines
 *   pid PID
 *   ppid PID
 *   session-leader 0|1
 *   stdin-pipe 0|1    whether standard input is a pipe
 *   fds N N ...       its open descriptors
 *   sigign HEX        the mask of ignored signals it started with
 *   start-ns NS       CLOCK_MONOTONIC when it started
 *   cwd FOLDER
 *   arg TEXT          one per argument, argument 0 first
 *   env NAME=VALUE    one per environment entry
 * and when it ends on its own FOLDER/PID.end with "exit N" and
 * "end-ns NS".
 *
 * It ends with status --exit (default 0) after --after milliseconds, or,
 * with --on-file, once FOLDER/PID.exit exists; without either it runs until
 * it is killed. --ignore-term ignores SIGTERM. Its life is always bounded:
 * after --limit seconds (default 120) it ends with status 99. Unknown
 * arguments are only recorded; a bad option value ends it with 2.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

struct Options {
  int exit_status = 0;
  long after_ms = -1;
  bool on_file = false;
  bool ignore_term = false;
  long limit_s = 120;
};

bool number(const char* text, long lowest, long highest, long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < lowest || n > highest) return false;
  *value = n;
  return true;
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::string open_descriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return list;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
    list += (list.empty() ? "" : " ") + std::string(entry->d_name);
  }
  ::closedir(dir);
  return list;
}

std::string ignored_signals() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "?";
}

bool stdin_is_pipe() {
  struct stat info {};
  return ::fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode);
}

// Writes the file whole: a reader never sees half of it.
void write_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << text;
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    long value = 0;
    if (arg == "--exit" && i + 1 < argc) {
      if (!number(argv[++i], 0, 255, &value)) return 2;
      o.exit_status = static_cast<int>(value);
    } else if (arg == "--after" && i + 1 < argc) {
      if (!number(argv[++i], 0, 3'600'000, &o.after_ms)) return 2;
    } else if (arg == "--limit" && i + 1 < argc) {
      if (!number(argv[++i], 1, 3600, &o.limit_s)) return 2;
    } else if (arg == "--on-file") {
      o.on_file = true;
    } else if (arg == "--ignore-term") {
      o.ignore_term = true;
    }
  }
  const long long started = monotonic_ns();
  const std::string ignored = ignored_signals();
  if (o.ignore_term) ::signal(SIGTERM, SIG_IGN);
  const char* folder = std::getenv("KINDLER_TEST_RECORD");
  const std::string base = folder && *folder ? std::string(folder) + "/" + std::to_string(::getpid()) : "";
  if (!base.empty()) {
    std::string text;
    text += "pid " + std::to_string(::getpid()) + "\n";
    text += "ppid " + std::to_string(::getppid()) + "\n";
    text += std::string("session-leader ") + (::getsid(0) == ::getpid() ? "1" : "0") + "\n";
    text += std::string("stdin-pipe ") + (stdin_is_pipe() ? "1" : "0") + "\n";
    text += "fds " + open_descriptors() + "\n";
    text += "sigign " + ignored + "\n";
    text += "start-ns " + std::to_string(started) + "\n";
    text += "cwd " + std::filesystem::current_path().string() + "\n";
    for (int i = 0; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
    for (char** e = environ; *e; ++e) text += "env " + std::string(*e) + "\n";
    write_whole(base + ".start", text);
  }

  const auto begun = std::chrono::steady_clock::now();
  int status = 99;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - begun >= std::chrono::seconds(o.limit_s)) break;
    if (o.after_ms >= 0 && now - begun >= std::chrono::milliseconds(o.after_ms)) {
      status = o.exit_status;
      break;
    }
    if (o.on_file && !base.empty() && std::filesystem::exists(base + ".exit")) {
      status = o.exit_status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!base.empty()) {
    write_whole(base + ".end", "exit " + std::to_string(status) + "\nend-ns " + std::to_string(monotonic_ns()) + "\n");
  }
  return status;
}
