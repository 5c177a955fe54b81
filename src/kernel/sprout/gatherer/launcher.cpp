/*
 * The launcher's passes. A pass reads its configuration and options, runs
 * the update step (a restore, nothing, the local update folder, or the
 * update server found on the network) and then:
 *   - files staged: starts the file mover with the launcher's pid, its
 *     program path and the staging folders, and the launcher ends (the
 *     mover starts it again once the files are in place);
 *   - otherwise: clears the staging and backup folders, starts the
 *     hypervisor and waits for it; its exit status is the pass's.
 * launcher_main runs passes until one ends with 0, 6 or 7. A pass that
 * ends within a second without starting the hypervisor (the update lock
 * held elsewhere, no multicast server) is followed by a pause that grows
 * from 5 s to 60 s, so such a node neither spins nor fills its log; after
 * a pass that searched the network or ran the hypervisor the next one
 * follows at once.
 *
 * Programs are started from the working folder by their file names
 * ("./potter", "./warden"), never searched on PATH, without a shell, with
 * the launcher's environment and standard handles.
 */
#include "launcher.h"

#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_strings.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "sprout/backup.h"
#include "sprout/tgz.h"
#include "staging.h"
#include "unfinished.h"

namespace gatherer {

namespace {

constexpr const char* kName = "gatherer";
constexpr const char* kMoverProgram = "./potter";
constexpr const char* kHypervisorProgram = "./warden";
constexpr const char* kErrorFlag = ".sprouterrorflag";
constexpr const char* kStaging = "../updates";
constexpr const char* kBackupFolder = SPROUT_BACKUP_FOLDER;
constexpr const char* kBackupArchive = SPROUT_BACKUP_ARCHIVE;
constexpr apr_interval_time_t kQuickPass = apr_time_from_sec(1);
constexpr apr_interval_time_t kFirstPause = apr_time_from_sec(5);
constexpr apr_interval_time_t kLongestPause = apr_time_from_sec(60);

// The staging folders the file mover installs, in its order: source and
// destination (empty: DataPath).
struct StagingPair {
  const char* source;
  const char* destination;
};
constexpr StagingPair kStagingPairs[] = {
    {"../updates/bin", "./"},          {"../updates/data", nullptr},    {"../updates/apache", "../apache"},
    {"../updates/chrome", "../chrome"}, {"../updates/python", "../python"}, {"../updates/src", "../src"},
    {"../updates/pgsql", "../pgsql"},
};

// The level's mask bit, from its first letter; 0 for an unknown level.
int level_bit(const char* level) {
  switch (level ? level[0] : '\0') {
    case 'T':
      return 1;
    case 'D':
      return 2;
    case 'I':
      return 4;
    case 'W':
      return 8;
    case 'E':
      return 16;
    case 'F':
      return 32;
    default:
      return 0;
  }
}

bool is_folder(const char* path, apr_pool_t* pool) {
  apr_finfo_t info;
  return apr_stat(&info, path, APR_FINFO_TYPE, pool) == APR_SUCCESS && info.filetype == APR_DIR;
}

// Starts the program from the working folder with the arguments (argv[0]
// is the program itself) and the launcher's environment and handles.
apr_status_t start_program(const std::vector<std::string>& args, apr_pool_t* pool, apr_proc_t* proc) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  apr_procattr_t* attr = nullptr;
  apr_status_t rc = apr_procattr_create(&attr, pool);
  if (rc == APR_SUCCESS) rc = apr_procattr_io_set(attr, APR_NO_PIPE, APR_NO_PIPE, APR_NO_PIPE);
  if (rc == APR_SUCCESS) rc = apr_procattr_cmdtype_set(attr, APR_PROGRAM_ENV);
  if (rc == APR_SUCCESS) rc = apr_procattr_error_check_set(attr, 1);
  if (rc == APR_SUCCESS) rc = apr_proc_create(proc, argv[0], argv.data(), nullptr, attr, pool);
  return rc;
}

// Restores the last backup into the staging folder: 0 when the file mover
// is to put it back, 2 when there is nothing to restore.
int restore(const inst& state) {
  sys_log_info("Restoring gatherer backup...");
  const int flag = ::open(kErrorFlag, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (flag < 0) {
    const apr_status_t rc = errno;
    sys_log_error("Error creating file: %s. rc: %pm", kErrorFlag, &rc);
  } else {
    ::close(flag);
  }
  remove_tree(kStaging);
  ::mkdir(kStaging, 0755);
  const char* archive = backup_to_restore();
  if (const int rc = untgz(archive, kStaging, 0, 0); rc != 0) {
    sys_log_error("Failed restoring backup file %s into the update directory %s (Error: %d)", archive, kStaging, rc);
    remove_tree(kStaging);
    return kUpdateNothing;
  }
  // Markers an earlier restore left in DataPath; the ones just restored
  // take effect in the pass the file mover starts (mainimpl).
  remove_sproutdelete(state.DataPath.c_str(), state.mempool);
  if (unfinished_install()) {
    // Until the file mover has put it back whole, the node holds neither
    // version: the pass it starts with --updated removes the backup.
    sys_log_info("Backup file restored into updates folder. Keeping backup file until the files are back: %s",
                 archive);
    return kUpdateStaged;
  }
  sys_log_info("Backup file restored into updates folder. Deleting backup file: %s", archive);
  ::unlink(archive);
  return kUpdateStaged;
}

// The update step of a pass: 0 staged, 1 error, 2 nothing to install, 3
// locked; kNoWarden when the network knows no update server at all.
int update_step(inst* state, const PassOptions& options, bool* changed, int* status) {
  if (options.first && options.recover) return restore(*state);
  if (options.first && state->updated) return kUpdateNothing;
  if (!state->LocalFolder.empty()) {
    if (state->LocalFolder == "disable") return kUpdateNothing;
    return update(state, nullptr);
  }
  return locate_update_server(state, changed, status);
}

void write_configuration(const inst& state, bool* changed) {
  if (writecfg(state, kConfigFile) != 0) {
    sys_log_error("Fatal error writing configuration file");
    *changed = false;
  }
}

// The file mover's arguments: the staging folders that exist, each with
// its destination.
std::vector<std::string> staged_pairs(const inst& state) {
  std::vector<std::string> pairs;
  for (const StagingPair& pair : kStagingPairs) {
    if (!is_folder(pair.source, state.mempool)) continue;
    pairs.emplace_back(pair.source);
    pairs.emplace_back(pair.destination ? pair.destination : state.DataPath);
  }
  return pairs;
}

// Starts the file mover for the staged pairs; the pass's status.
int start_mover(const inst& state, bool recover, const std::vector<std::string>& pairs) {
  std::vector<std::string> args = {kMoverProgram, std::to_string(::getpid()), state.program};
  if (recover) args.emplace_back("-r");
  args.insert(args.end(), pairs.begin(), pairs.end());
  sys_log_debug("Starting %s process", "potter");
  apr_proc_t proc{};
  const apr_status_t rc = start_program(args, state.mempool, &proc);
  if (rc != APR_SUCCESS) {
    sys_log_fatal("Error creating %s process. rc: %pm", "potter", &rc);
    return rc;
  }
  return 0;
}

// Starts the hypervisor and waits for it; its exit status (the signal's
// number when a signal ended it).
int run_hypervisor(const inst& state, PassReport* report) {
  std::vector<std::string> args = {kHypervisorProgram, "--service"};
  const auto add = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(option);
    args.push_back(value);
  };
  add("--tcp", state.HypervisorService);
  add("--type", state.HypervisorType);
  add("--data", state.DataPath);
  sys_log_debug("Starting %s process", "warden");
  apr_proc_t proc{};
  const apr_status_t rc = start_program(args, state.mempool, &proc);
  if (rc != APR_SUCCESS) {
    sys_log_fatal("Error creating %s process. rc: %pm", "warden", &rc);
    return rc;
  }
  report->hypervisor_started = true;
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_status_t waited = APR_SUCCESS;
  do {
    waited = apr_proc_wait(&proc, &code, &why, APR_WAIT);
  } while (APR_STATUS_IS_EINTR(waited));
  sys_log_debug("Process %s exited with code: %d", "warden", code);
  return code;
}

// The log file's path for the sink: kept for the life of the process.
std::string g_logfile;

}  // namespace

void gatherer_logfunc(const char* line, const char* level, void* usrptr) {
  const char* mask_text = std::getenv("WARDENLOGLEVEL");
  const int mask = mask_text ? std::atoi(mask_text) : SYS_LOGMASK_ALL;
  if ((mask & level_bit(level)) == 0) return;
  const size_t length = std::strlen(line);
  std::fwrite(line, 1, length, stdout);
  std::fflush(stdout);
  const char* path = static_cast<const char*>(usrptr);
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const apr_status_t rc = errno;
    char text[1024];
    apr_snprintf(text, sizeof(text), "[%s:%d] %s: Error opening log file [%s]. rc: %pm\n", __FILE__, __LINE__,
                 "gatherer_logfunc", path, &rc);
    std::fputs(text, stderr);
    return;
  }
  for (size_t done = 0; done < length;) {
    const ssize_t put = ::write(fd, line + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  ::close(fd);
}

int mainimpl(int argc, const char* const* argv, bool first, PassReport* report) {
  sys_setcompname(kName);
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  inst state;
  state.mempool = pool.get();
  if (!state.mempool) sys_assert_failed("inst.mempool", __func__, __FILE__, __LINE__);
  state.DataPath.clear();  // "../data" only when neither the file nor the options set it

  const char* logfile = std::getenv("WARDENLOGFILE");
  if (logfile && *logfile) {
    g_logfile = logfile;
    sys_log_register_callback(gatherer_logfunc, g_logfile.data());
  }

  state.program = argc > 0 && argv[0] ? argv[0] : kName;
  readcfg(&state, kConfigFile);
  PassOptions options;
  options.first = first;
  if (const int ended = parse_options(&state, argc, argv, &options); ended >= 0) return ended;
  if (state.DataPath.empty()) state.DataPath = "../data";
  if (options.changed) write_configuration(state, &options.changed);

  int status = 0;
  const int result = update_step(&state, options, &options.changed, &status);
  if (result == kNoWarden) {
    sys_log_error("Could not find any Hypervisor running Sprout Server.");
    if (options.changed) write_configuration(state, &options.changed);
    return kUpdateNothing;
  }
  if (options.changed) write_configuration(state, &options.changed);

  switch (result) {
    case kUpdateStaged: {
      // The mover refuses to run without a folder to install, and would
      // then never start the launcher again.
      const std::vector<std::string> pairs = staged_pairs(state);
      if (!pairs.empty()) return start_mover(state, options.first && options.recover, pairs);
      sys_log_info("Nothing staged to install");
      break;
    }
    case kUpdateLocked:
      sys_log_error("Aborting Sprout Client");
      return 1;
    case kUpdateError:
      sys_log_error("Gatherer exiting with ERROR...");
      break;
    default:
      break;
  }
  // The hypervisor never starts on an install that did not complete: the
  // node goes back to the version installed before it (whose backup is
  // kept until then), and the next pass the hypervisor asks for tries the
  // update again. The pass after the file mover (--updated) is the
  // completed install itself.
  if (!(first && state.updated) && unfinished_install()) {
    sys_log_warn("An earlier install did not complete: rolling back to the version installed before it");
    if (restore(state) == kUpdateStaged) {
      const std::vector<std::string> pairs = staged_pairs(state);
      if (!pairs.empty()) return start_mover(state, true, pairs);
    }
    sys_log_error("Could not roll back the unfinished install; starting the files in place");
  }
  remove_tree(kStaging);
  remove_tree(kBackupFolder);
  // The deletion markers of a restore: the file mover has just put them
  // into DataPath with the restored files.
  if (first && state.updated) remove_sproutdelete(state.DataPath.c_str(), state.mempool);
  return run_hypervisor(state, report);
}

int launcher_main(int argc, const char* const* argv) {
  int status = 0;
  if (kitbag::ensure_apr() != APR_SUCCESS) return 3;
  apr_interval_time_t pause = kFirstPause;
  for (bool first = true;; first = false) {
    PassReport report;
    const apr_time_t began = apr_time_now();
    status = mainimpl(argc, argv, first, &report);
    if (status == 0 || status == 6 || status == 7) break;
    if (report.hypervisor_started || apr_time_now() - began >= kQuickPass) {
      pause = kFirstPause;
      continue;
    }
    sys_log_info("Next pass in %d s", static_cast<int>(apr_time_sec(pause)));
    apr_sleep(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return status;
}

}  // namespace gatherer
