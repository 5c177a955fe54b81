/*
 * The file mover `potter`: its state and its functions.
 *
 *   potter PID CMD [-r] SOURCE DEST [SOURCE DEST ...]
 *
 * waits for the process PID (the launcher) to end, scans every SOURCE tree,
 * checks that each staged file can be read and each destination replaced,
 * moves the files into the DEST trees and starts CMD with "--updated" (all
 * moved) or "-r" (something failed: the launcher then rolls back). With
 * "-r" (recover mode) nothing fails the run.
 *
 * The program is single-threaded and uses nothing of the system's libraries:
 * it logs with potter_log and reaches the system through POSIX calls.
 */
#ifndef POTTER_POTTER_H
#define POTTER_POTTER_H

#include <sys/types.h>

#include <list>
#include <set>
#include <string>
#include <string_view>

namespace potter {

inline constexpr char kSeparator = '/';
inline constexpr const char* kSeparatorText = "/";

// Tries of the writable test and the pause after each failed one.
inline constexpr int kWriteTries = 10;
inline constexpr int kWriteRetryMs = 200;
// Longest wait for the launcher to end.
inline constexpr int kWaitForPidMs = 10'000;

enum class FolderKind { source = 0, destination = 1 };

// A folder of a scanned tree: the given folder normalised, the separator
// and the sub-folder's name (empty at the top, so the path then ends with
// the separator).
struct FolderEntry {
  std::string path;
  FolderKind kind;
};

struct FileEntry {
  const FolderEntry* source;
  const FolderEntry* destination;
  std::string name;
};

struct MoverState {
  pid_t pid = 0;
  std::string command;
  bool recover = false;
  std::string own_name;              // the program's first argument
  std::list<FolderEntry> folders;    // grows at the front
  std::list<FileEntry> files;        // grows at the front
  std::set<std::string> moved_into;  // destination folders to flush at the end
};

// Both checks of every file (read the source, replace the destination);
// false when one failed outside recover mode.
bool check_files(const MoverState& state);

// Creates the destination folders and moves every file, ".sproutversion"
// last; false when a move failed outside recover mode.
bool move_files(MoverState& state);

// Waits at most kWaitForPidMs for the process to end; returns at once when
// it has ended already (also when it is a zombie nobody reaped yet).
void wait_for_pid(pid_t pid);

// True when the two paths name the same program: equal last components, or
// one of them the other followed by ".exe".
bool is_self_name(std::string_view path, std::string_view own_name);

// The staged file exists and may be read; a symbolic link counts as
// readable by itself (it is moved as a link).
bool isreadable(const std::string& folder, const std::string& name);

// The destination may be replaced: the mover's own file, a path that does
// not exist, a link (replaced, never written through), or a file that an
// open for writing accepts within kWriteTries tries (a running program's
// file refuses it as busy).
bool iswritable(const std::string& folder, const std::string& name, std::string_view own_name);

// Removes one trailing "/" or "\\" and turns every "\\" into "/".
std::string normalize_path(std::string_view path);

// Adds the tree below source/sub to the state's lists; 0 or 1 (logged).
int port_scandir(MoverState& state, const std::string& source, const std::string& destination, const std::string& sub);

// Creates every folder of the path that is missing; failures are ignored.
void port_mkdirs(const std::string& path);

// Moves folder/name from the source to the destination folder so that the
// destination always holds either its old or its new content: a rename on
// one file system, else a copy into a file beside the destination, flushed
// and renamed over it, then the source removed. False when it failed
// (a failed move of the mover's own file is not a failure).
bool port_move(MoverState& state, const FolderEntry& source, const FolderEntry& destination, const std::string& name);

// Flushes the folders that received files, so the renames are on disk
// before the launcher starts again.
void flush_folders(const MoverState& state);

// Starts `command` with the one argument `option` in a session of its own,
// with only the standard descriptors, and does not wait for it.
bool start_command(const std::string& command, const char* option);

}  // namespace potter

#endif
