/*
 * potter: the file mover (potter.h). The run: arguments, the wait for the
 * launcher, the scan of every staged tree, the checks, the moves and the
 * start of the launcher.
 *
 * Exit code: 1 after an argument error (usage printed, nothing moved or
 * started); the scan's status when a scan fails (nothing moved, nothing
 * started); otherwise 1 when a check or a move failed outside recover mode
 * (the launcher is started with "-r"), else 0 (started with "--updated").
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "potter.h"
#include "potter_log.h"

namespace {

constexpr const char* kUsage =
    "Quenzo Sprout File Copier application.\n\nUsage:\n  %s PID CMD [-r] SOURCE DEST [SOURCE DEST ...]\n\n"
    "  PID     process id to wait for ending before the copy\n"
    "  CMD     command to execute after the copy\n"
    "  -r      optional \"is recover\" flag\n"
    "  SOURCE  source directory to copy\n"
    "  DEST    destination directory to copy\n\n";

int usage(const char* program) {
  std::printf(kUsage, program ? program : "potter");
  std::fflush(stdout);
  return 1;
}

// A process id: decimal digits only, above 0 and within pid_t.
pid_t parse_pid(std::string_view text) {
  if (text.empty() || text.size() > 9) return 0;
  pid_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace potter;
  const char* program = argc > 0 ? argv[0] : nullptr;
  if (argc - 1 < 4) {
    POTTER_LOG(kError, "Wrong number of parameters");
    return usage(program);
  }
  MoverState state;
  state.own_name = program ? program : "potter";
  state.pid = parse_pid(argv[1]);
  if (state.pid == 0) {
    POTTER_LOG(kError, "Invalid PID");
    return usage(program);
  }
  state.command = argv[2];
  int first_pair = 3;
  if (std::string_view(argv[3]) == "-r") {
    state.recover = true;
    first_pair = 4;
  }
  if ((argc - first_pair) % 2 != 0) {
    POTTER_LOG(kError, "Wrong number of parameters");
    return usage(program);
  }

  wait_for_pid(state.pid);

  for (int i = first_pair; i + 1 < argc; i += 2) {
    port_mkdirs(argv[i + 1]);
    const int rc = port_scandir(state, argv[i], argv[i + 1], "");
    if (rc != 0) {
      POTTER_LOG(kError, "Error %d scanning source directory: [%s]", rc, argv[i]);
      return rc;
    }
  }

  bool ok = check_files(state);
  std::printf("Copying files\n");
  std::fflush(stdout);
  if (ok) ok = move_files(state);
  std::printf("\n");
  std::fflush(stdout);
  POTTER_LOG(kDebug, "File copy finished");
  flush_folders(state);

  // The launcher's path and its option stay two whole arguments, however
  // long the path: a cut option would leave the node without a launcher.
  const char* option = ok ? "--updated" : "-r";
  const std::string command = state.command;
  state.files.clear();
  state.folders.clear();
  POTTER_LOG(kDebug, "Calling process '%s %s'", command.c_str(), option);
  start_command(command, option);
  return ok ? 0 : 1;
}
