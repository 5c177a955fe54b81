/*
 * The checks and the moves over the scanned file list, in list order (the
 * last file found first), except that the installed version text
 * ".sproutversion" moves after every other file: an install that fails or
 * is killed part way leaves the old version text with the files, so the
 * launcher's next update run compares every file again instead of taking
 * the node for up to date. Outside recover mode the first failure stops
 * the moves with its ERROR line; in recover mode each failure is a WARN
 * line and the work goes on.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "potter.h"
#include "potter_log.h"

namespace potter {

namespace {

constexpr std::string_view kVersionFile = ".sproutversion";

}  // namespace

bool check_files(const MoverState& state) {
  for (const FileEntry& file : state.files) {
    const char* from = file.source->path.c_str();
    const char* to = file.destination->path.c_str();
    const char* name = file.name.c_str();
    if (!isreadable(file.source->path, file.name)) {
      if (!state.recover) {
        POTTER_LOG(kError, "%s/%s is not readable. Aborting copy process.", from, name);
        return false;
      }
      POTTER_LOG(kWarn, "%s/%s is not readable. Continuing anyway (recover mode).", from, name);
    }
    if (!iswritable(file.destination->path, file.name, state.own_name)) {
      if (!state.recover) {
        POTTER_LOG(kError, "%s/%s is not writable. Aborting copy process.", to, name);
        return false;
      }
      POTTER_LOG(kWarn, "%s/%s is not writable. Continuing anyway (recover mode).", to, name);
    }
  }
  return true;
}

bool move_files(MoverState& state) {
  for (const FolderEntry& folder : state.folders) {
    if (folder.kind == FolderKind::destination) port_mkdirs(folder.path);
  }
  std::vector<const FileEntry*> order;
  for (const FileEntry& file : state.files)
    if (file.name != kVersionFile) order.push_back(&file);
  for (const FileEntry& file : state.files)
    if (file.name == kVersionFile) order.push_back(&file);
  for (const FileEntry* entry : order) {
    const FileEntry& file = *entry;
    std::fputc('.', stdout);
    std::fflush(stdout);
    if (port_move(state, *file.source, *file.destination, file.name)) continue;
    const char* from = file.source->path.c_str();
    const char* to = file.destination->path.c_str();
    const char* name = file.name.c_str();
    if (!state.recover) {
      POTTER_LOG(kError, "Error copying [%s%s%s] -> [%s%s%s]", from, kSeparatorText, name, to, kSeparatorText, name);
      return false;
    }
    POTTER_LOG(kWarn, "Error copying [%s%s%s] -> [%s%s%s]. Continuing anyway (recover mode)", from, kSeparatorText,
               name, to, kSeparatorText, name);
  }
  return true;
}

}  // namespace potter
