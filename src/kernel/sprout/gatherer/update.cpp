/*
 * update: one update run (gatherer.h), its steps in order: the lock, the
 * staging folder cleared, the installed and the repository versions, the
 * backup folder, the platform, the file list (requested, or built over the
 * local update folder), the clock, each element, the version file, the
 * loader sync, and the end, which runs whatever happened.
 *
 * The end keeps a run all or nothing: with result 1 the staging and backup
 * folders go, after the loader files that the sync deleted are put back
 * from the backup; the file mover's own new file replaces "potter" only
 * when nothing failed. The backup of an install that never completed is
 * kept through every run until one completes (unfinished.h). The lock is
 * released last, its file removed while it is still held.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_hash.h>
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gatherer.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "kitbag/xmlstr.h"
#include "listxml.h"
#include "owners.h"
#include "run.h"
#include "sprout/backup.h"
#include "sprout/filelist.h"
#include "sprout/tgz.h"
#include "staging.h"
#include "unfinished.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace gatherer {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockFile = ".gatherer-lock";
constexpr const char* kVersionFile = ".sproutversion";
constexpr const char* kListCopy = ".xmlfiles";
constexpr const char* kBackupFolder = SPROUT_BACKUP_FOLDER;
constexpr const char* kStagedVersion = "../updates/bin/.sproutversion";
constexpr size_t kInstalledVersionMax = 127;
// The list request's node id, NUL and platform are built in this many bytes.
constexpr size_t kListRequestMax = 256;

bool is_folder(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The installed version: at most 127 bytes of ".sproutversion", empty when
// there is none. False after a read error (logged).
bool installed_version(apr_pool_t* pool, std::string* version) {
  apr_file_t* file = nullptr;
  if (apr_file_open(&file, kVersionFile, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, pool) != APR_SUCCESS) {
    version->clear();
    return true;
  }
  char text[kInstalledVersionMax];
  apr_size_t got = 0;
  const apr_status_t rc = apr_file_read_full(file, text, sizeof(text), &got);
  apr_file_close(file);
  if (rc != APR_SUCCESS && !APR_STATUS_IS_EOF(rc)) {
    sys_log_error("Error reading version file contents. rc: %pm", &rc);
    return false;
  }
  version->assign(text, got);
  return true;
}

// The repository's version text; false after a failure (logged).
bool getnewversion(const RunContext& run, std::string* version) {
  if (!run.server) {
    const std::string path = run.state->LocalFolder + "/" + kVersionFile;
    apr_finfo_t info;
    apr_status_t rc = apr_stat(&info, path.c_str(), APR_FINFO_SIZE, run.pool);
    if (rc != APR_SUCCESS) {
      sys_log_warn("Error getting file size: %s. rc: %pm", path.c_str(), &rc);
      return false;
    }
    apr_file_t* file = nullptr;
    rc = apr_file_open(&file, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, run.pool);
    if (rc != APR_SUCCESS) {
      sys_log_error("Error opening file for reading: %s. rc: %pm", path.c_str(), &rc);
      return false;
    }
    std::string text(static_cast<size_t>(info.size), '\0');
    apr_size_t got = 0;
    if (!text.empty()) apr_file_read_full(file, text.data(), text.size(), &got);
    apr_file_close(file);
    text.resize(got);
    *version = text;
    return true;
  }
  int status = 0;
  const MessagePtr reply(sndmsg(run.state->limits.retries, run.server, 0, TK_SPROUT_GETVERSION, FM_STRING, nullptr,
                                run.state->limits.version_timeout, &status, __FILE__, __LINE__));
  if (!reply || reply->token != TK_SYS_ACK) {
    sys_log_error("Error getting sprout server global files version. err: %d", status);
    return false;
  }
  version->assign(reply->data && reply->size > 0 ? reply->data : "", reply->size > 0 ? reply->size : 0);
  return true;
}

// The file list text; false after a failure (logged).
bool getnewfiles(const RunContext& run, const std::string& platform, std::string* text) {
  const inst& state = *run.state;
  if (!run.server) {
    const XmlPtr xml = kitbag::make_xml_builder("UTF-8");
    if (!xml) {
      sys_log_error("Out of memory calling xmlstr_new.");
      return false;
    }
    const int rc = build_sprout_filelist(state.LocalFolder.c_str(), state.NodeId.c_str(), platform.c_str(),
                                         state.UseTimestamp ? 0 : 1, xml.get(), nullptr, nullptr);
    char* built = nullptr;
    uint32_t length = 0;
    if (rc != 0 || xmlstr_getBuffer(xml.get(), &built, &length) != 0) {
      sys_log_error("Error build local files list. err: %d", rc);
      return false;
    }
    text->assign(built, length);
    return true;
  }
  char request[kListRequestMax] = {};
  const int written = std::snprintf(request, sizeof(request), "%s%c%s", state.NodeId.c_str(), '\0', platform.c_str());
  const int32_t size = written < 0 ? 0 : std::min(written, static_cast<int>(sizeof(request)) - 1);
  int status = 0;
  const MessagePtr reply(sndmsg(state.limits.retries, run.server, size, TK_SPROUT_LISTFILES, FM_PARAM, request,
                                state.limits.list_timeout, &status, __FILE__, __LINE__));
  if (!reply || reply->token != TK_SYS_ACK) {
    sys_log_error("Error getting list of files from the sprout server. err: %d", status);
    return false;
  }
  *text = reply->data && reply->size > 0 ? std::string(reply->data) : std::string();  // up to its first NUL
  return true;
}

// Replaces ".xmlfiles" with the list text; false after a failure (logged).
bool keep_list_copy(apr_pool_t* pool, const std::string& text) {
  apr_file_t* file = nullptr;
  apr_status_t rc = apr_file_open(&file, kListCopy, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE,
                                  APR_FPROT_OS_DEFAULT, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error creating file: %s. rc: %pm", kListCopy, &rc);
    return false;
  }
  rc = apr_file_write_full(file, text.data(), text.size(), nullptr);
  const apr_status_t closed = apr_file_close(file);
  if (rc == APR_SUCCESS) rc = closed;
  if (rc != APR_SUCCESS) {
    sys_log_error("Error writing file: %s. rc: %pm", kListCopy, &rc);
    return false;
  }
  sys_log_info("SPROUT CLIENT - XML File Created...");
  return true;
}

// The clock from the list's ServerInfo time stamp (local time of the
// server, daylight-saving rule of that date); every failure only logged.
void set_datetime(const ParsedList& list) {
  const ListElement* info = nullptr;
  for (const ListElement& e : list.children) {
    if (e.name == "ServerInfo") {
      info = &e;
      break;
    }
  }
  const std::string* stamp = info ? info->attribute("timestamp") : nullptr;
  if (!stamp) return;
  const bool digits = stamp->find_first_not_of("0123456789") == std::string::npos;
  if (stamp->size() != SPROUT_TIMESTAMP_LENGTH || !digits) {
    sys_log_error("Invalid date/time: %s", stamp->c_str());
    return;
  }
  sys_log_info("Setting date/time to: %s", stamp->c_str());
  auto field = [&](size_t at, size_t length) { return std::stoi(stamp->substr(at, length)); };
  std::tm local{};
  local.tm_year = field(0, 4) - 1900;
  local.tm_mon = field(4, 2) - 1;
  local.tm_mday = field(6, 2);
  local.tm_hour = field(8, 2);
  local.tm_min = field(10, 2);
  local.tm_sec = field(12, 2);
  local.tm_isdst = -1;  // the rule that applies to that date
  const time_t seconds = std::mktime(&local);
  const int rc = seconds == static_cast<time_t>(-1) ? EINVAL : set_system_clock(seconds);
  if (rc != 0) sys_log_warn("Error setting local time. errno: %d", rc);
}

// Backs up the installed version text, so that a rollback puts it back
// with the files; a node without one gets an empty text back, which reads
// as no version as well.
void backup_version(RunContext& run) {
  inst& state = *run.state;
  struct stat info {};
  if (::lstat(kVersionFile, &info) == 0) {
    backupfile(&state.backup_written, &state.archive, run.pool, kVersionFile, "bin", kVersionFile);
    return;
  }
  const std::string empty = std::string(kBackupFolder) + "/.empty-version";
  const int fd = create_file(empty, 0644);
  if (fd < 0) return;
  ::close(fd);
  backupfile(&state.backup_written, &state.archive, run.pool, empty.c_str(), "bin", kVersionFile);
  ::unlink(empty.c_str());
}

// Writes the repository's version into the staged bin folder: 0 or 1.
int stage_version(RunContext& run, const std::string& version) {
  backup_version(run);
  if (const int rc = make_folders("..", "updates/bin"); rc != 0) {
    sys_log_error("Error opening or creating file: %s. rc: %pm", kStagedVersion, &rc);
    return kUpdateError;
  }
  const int fd = create_file(kStagedVersion, 0644);
  if (fd < 0) {
    const int rc = -fd;
    sys_log_error("Error opening or creating file: %s. rc: %pm", kStagedVersion, &rc);
    return kUpdateError;
  }
  int rc = 0;
  for (size_t done = 0; done < version.size() && rc == 0;) {
    const ssize_t put = ::write(fd, version.data() + done, version.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) rc = put < 0 ? errno : EIO;
    done += put > 0 ? static_cast<size_t>(put) : 0;
  }
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) {
    sys_log_error("Error writing .sproutversion file. rc: %pm", &rc);
    return kUpdateError;
  }
  return kUpdateStaged;
}

// After a failed run whose loader sync deleted loader files: each loader
// file of the data section that the archive holds and DataPath no longer
// has is put back.
void restore_deleted_loaders(const inst& state) {
  const std::string folder = std::string(kBackupFolder) + "/restore";
  if (untgz(SPROUT_BACKUP_ARCHIVE, folder.c_str(), 0, 0) != 0) return;
  const fs::path data = fs::path(folder) / "data";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = fs::relative(it->path(), data, ec).generic_string();
    if (ec || !sprout_is_loader_name(name.c_str())) continue;
    const std::string local = state.DataPath + "/" + name;
    struct stat info {};
    if (::lstat(local.c_str(), &info) == 0) continue;
    const size_t slash = name.rfind('/');
    if (!no_link_on_the_way(state.DataPath, name) ||
        make_folders(state.DataPath, slash == std::string::npos ? "" : name.substr(0, slash)) != 0)
      continue;
    fs::copy_file(it->path(), local, fs::copy_options::none, ec);
    if (ec) {
      sys_log_error("Error restoring loader file: %s. %s", local.c_str(), ec.message().c_str());
    } else {
      sys_log_info("Restored loader file: %s", local.c_str());
    }
  }
}

// Steps 3 to 16; the result before the end.
int run_steps(RunContext& run, bool* synced) {
  inst& state = *run.state;
  remove_tree(kStaging);

  std::string installed;
  if (!installed_version(run.pool, &installed)) return kUpdateError;
  std::string version;
  if (!getnewversion(run, &version)) return kUpdateError;
  // After an install that did not complete the version text may be either
  // one: every file is checked.
  if (state.Force == 0 && installed == version && !unfinished_install()) return kUpdateNothing;

  sys_log_info("SPROUT CLIENT - checking for updates...");
  run.loaders = apr_hash_make(run.pool);
  if (!run.loaders) {
    sys_log_error("Out of memory creating hash-table");
    return kUpdateError;
  }
  if (const int rc = clear_backup_folder(); rc != 0) {
    sys_log_error("Error creating directory: %s. rc: %pm", kBackupFolder, &rc);
    return kUpdateError;
  }

  const std::string platform = getplatform(run.pool, state.limits.platform_wait);
  sys_log_info("Platform detected: %s", platform.c_str());

  std::string text;
  if (!getnewfiles(run, platform, &text)) {
    sys_log_info("SPROUT CLIENT - No new files to Update...");
    return kUpdateError;
  }
  if (!keep_list_copy(run.pool, text)) return kUpdateError;

  ParsedList list;
  std::string message;
  const int parsed = parse_list(text, &list, &message);
  if (parsed < 0) {
    sys_log_error("Error creating XML parser");
    return kUpdateError;
  }
  if (parsed > 0) {
    sys_log_warn("Error parsing XML (error #%d: %s).", parsed, message.c_str());
    return kUpdateError;
  }

  if (run.server && state.NoTimeSync == 0) set_datetime(list);

  for (const ListElement& element : list.children) {
    if (updatefile(run, element) != 0) {
      const std::string* serverpath = element.attribute("serverpath");
      sys_log_error("Error Updating file: %s", serverpath ? serverpath->c_str() : "");
      return kUpdateError;
    }
  }

  if (installed != version) {
    if (const int rc = stage_version(run, version); rc != kUpdateStaged) return rc;
  }

  *synced = true;
  if (apr_status_t rc =
          syncbundles(state.DataPath.c_str(), run.loaders, &state.backup_written, &state.archive, run.pool);
      rc != APR_SUCCESS) {
    sys_log_error("Error synchronizing loader files. rc: %pm", &rc);
    return kUpdateError;
  }
  return kUpdateStaged;
}

// Step 17: the end of every run that held the lock.
int finish(RunContext& run, int result, bool synced) {
  inst& state = *run.state;
  if (state.archive) {
    tgzclose(state.archive);
    state.archive = nullptr;
  }
  // The new file mover takes the old one's place only when nothing failed.
  if (run.mover_staged && result != kUpdateError && ::rename(kMoverNew, kMover) != 0) {
    const int rc = errno;
    sys_log_error("Error replacing %s with %s. rc: %pm", kMover, kMoverNew, &rc);
    result = kUpdateError;
  }
  if (run.mover_staged) ::unlink(kMoverNew);
  if (result == kUpdateError && synced && state.backup_written) restore_deleted_loaders(state);
  // Staged files: the backup is sealed (merged with the backup of an
  // unfinished install, marked) before the file mover may touch a file.
  if (result != kUpdateError && is_folder(kStaging) && !seal_backup(state.backup_written != 0))
    result = kUpdateError;
  if (result == kUpdateError) {
    remove_tree(kStaging);
    // The backup of an unfinished install stays for the rollback.
    if (!keep_unfinished_backup()) remove_tree(kBackupFolder);
    return result;
  }
  if (is_folder(kStaging)) {
    sys_log_debug("Updates found");
    return kUpdateStaged;
  }
  // Every file is the repository's: an unfinished install is complete now.
  if (!state.backup_written || unfinished_install()) remove_tree(kBackupFolder);
  sys_log_debug("Updates not found...");
  return kUpdateNothing;
}

}  // namespace

int update(inst* state, const MB_Service* server) {
  apr_pool_t* made = nullptr;
  const apr_status_t created = apr_pool_create(&made, state->mempool);
  if (created != APR_SUCCESS) {
    sys_log_error("Error creating memory pool. rc: %d", created);
    return kUpdateError;
  }
  const kitbag::PoolPtr pool(made);
  UpdateLock lock(kLockFile);
  if (!lock.acquire()) return kUpdateLocked;

  RunContext run;
  run.state = state;
  run.server = server;
  run.pool = pool.get();
  state->backup_written = 0;
  bool synced = false;
  int result = kUpdateError;
  try {
    result = run_steps(run, &synced);
  } catch (const std::exception& e) {
    sys_log_error("Update run failed: %s", e.what());
    result = kUpdateError;
  }
  return finish(run, result, synced);
}

}  // namespace gatherer
