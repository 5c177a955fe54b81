/*
 * The checks and the moves over the scanned file list, in list order (the
 * last file found first). Outside recover mode the first failure stops
 * them with its ERROR line; in recover mode each failure is a WARN line and
 * the work goes on.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "potter.h"
#include "potter_log.h"

namespace potter {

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
  for (const FileEntry& file : state.files) {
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
