/*
 * The log pipeline of the node service. Every log line of the hypervisor
 * (through the sink warden_logfunc) and every line its components write to
 * standard output enters one bounded queue; one writer thread takes them in
 * queue order, copies each to standard output and to the log file, and
 * rotates the file when it has grown past 5 MiB, so lines are never
 * interleaved and never reordered. Lines are filtered by the state's level
 * mask before they are queued. What components write to standard error is
 * copied unfiltered to the hypervisor's standard error.
 */
#include "logpipe.h"

#include <apr_queue.h>
#include <apr_strings.h>
#include <apr_portable.h>
#include <apr_thread_proc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"

namespace {

constexpr apr_size_t kPipeRead = 2047;
constexpr size_t kLineMax = 4095;
constexpr size_t kPartialMax = PROCESS_PARTIAL_LINE - 1;
constexpr int kQueueAttempts = 5;
// The output thread's longest wait: new processes and the stop are seen
// within it.
constexpr int kOutputPauseMs = 200;
// After a wake-up, the writers get this long to add to what waits, so that
// a busy node costs a look at every pipe per batch rather than per line.
constexpr apr_interval_time_t kOutputBatchUs = 1000;

// The tag of a line: the text after a leading "<" up to the next ">", at
// most 31 characters; empty when the line does not begin with a tag.
std::string_view line_tag(std::string_view line) {
  if (line.size() < 2 || line[0] != '<' || line[1] == '>') return {};
  std::string_view rest = line.substr(1);
  size_t end = rest.find('>');
  if (end == std::string_view::npos) end = rest.size();
  if (end > 31) end = 31;
  return rest.substr(0, end);
}

void log_component_line(WardenState* state, std::string_view level, std::string_view text) {
  if (text.size() > kLineMax) text = text.substr(0, kLineMax);
  const std::string line(text);
  const std::string tag(level);
  warden_logfunc(line.c_str(), tag.c_str(), state);
}

// Creates the folders of the log file's path (owner-only access).
void make_parent_folders(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) return;
  const std::string folder = path.substr(0, cut);
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) return;
  apr_dir_make_recursive(folder.c_str(), APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE, pool.get());
}

int kept_files() {
  const char* text = std::getenv("WARDENMAXLOGFILES");
  if (!text || !*text) return WARDEN_LOGFILES_KEPT;
  const long value = std::strtol(text, nullptr, 10);
  return value < 1 ? WARDEN_LOGFILES_KEPT : static_cast<int>(value);
}

// What the logger thread takes from the environment: the log file and the
// rotated files kept.
struct LoggerSettings {
  std::string file;
  int kept = WARDEN_LOGFILES_KEPT;
};

LoggerSettings read_logger_settings() {
  LoggerSettings settings;
  if (const char* name = std::getenv("WARDENLOGFILE"); name && *name) settings.file = name;
  settings.kept = kept_files();
  return settings;
}

// Taken by warden_logger_settings before the thread starts (the thread's
// creation orders the write before its reads); unset, the thread reads
// the environment itself.
std::optional<LoggerSettings> g_logger_settings;

apr_file_t* open_log(const std::string& path, apr_pool_t* pool, bool truncate, int64_t* size) {
  apr_file_t* file = nullptr;
  const apr_int32_t flags =
      APR_FOPEN_WRITE | APR_FOPEN_CREATE | (truncate ? APR_FOPEN_TRUNCATE : APR_FOPEN_APPEND) | APR_FOPEN_BUFFERED;
  if (apr_file_open(&file, path.c_str(), flags, APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS) return nullptr;
  *size = 0;
  apr_finfo_t info;
  if (!truncate && apr_file_info_get(&info, APR_FINFO_SIZE, file) == APR_SUCCESS) *size = info.size;
  return file;
}

// Reads what is waiting on one of a component's pipes without blocking.
apr_size_t read_pipe(apr_file_t* pipe, char* buffer) {
  if (!pipe) return 0;
  apr_size_t size = kPipeRead;
  if (apr_file_read(pipe, buffer, &size) != APR_SUCCESS) return 0;
  buffer[size] = '\0';
  return size;
}

void watch_pipe(apr_file_t* pipe, std::vector<pollfd>& watched) {
  apr_os_file_t fd = -1;
  if (pipe && apr_os_file_get(&fd, pipe) == APR_SUCCESS && fd >= 0) watched.push_back(pollfd{fd, POLLIN, 0});
}

}  // namespace

uint32_t warden_levelbit(const char* level) {
  if (!level) return 0;
  switch (level[0]) {
    case 'T': return SYS_LOGMASK_TRACE;
    case 'D': return SYS_LOGMASK_DEBUG;
    case 'I': return SYS_LOGMASK_INFO;
    case 'W': return SYS_LOGMASK_WARN;
    case 'E': return SYS_LOGMASK_ERROR;
    case 'F': return SYS_LOGMASK_FATAL;
    default: return 0;
  }
}

void warden_logfunc(const char* line, const char* level, void* usrptr) {
  auto* state = static_cast<WardenState*>(usrptr);
  if (!line || !state || state->magic != WARDEN_MAGIC || !state->logqueue) return;
  if ((warden_levelbit(level) & __atomic_load_n(&state->logmask, __ATOMIC_RELAXED)) == 0) return;
  char* copy = sys_strdup(line, nullptr, __FILE__, __LINE__);
  if (!copy) return;
  apr_status_t rc = APR_SUCCESS;
  for (int attempt = 0; attempt < kQueueAttempts; ++attempt) {
    rc = apr_queue_trypush(state->logqueue, copy);
    if (rc == APR_SUCCESS) return;
    if (rc == APR_EOF) break;
    if (attempt + 1 < kQueueAttempts) apr_sleep(100000);
  }
  if (rc != APR_EOF) {
    std::fprintf(stderr, "[%s:%d] %s: Log queue is becoming full (rc=%d), this should not happen\n", __FILE__,
                 __LINE__, "warden_logfunc", rc);
    std::fflush(stderr);
    apr_sleep(100000);
  }
  sys_free(copy);
}

int64_t warden_logwrite(const char* line, apr_file_t* file) {
  const size_t length = std::strlen(line);
  std::fwrite(line, 1, length, stdout);
  if (!file) return 0;
  apr_size_t written = length;
  if (apr_file_write_full(file, line, length, &written) != APR_SUCCESS) return static_cast<int64_t>(written);
  return static_cast<int64_t>(written);
}

void warden_logger_settings(void) { g_logger_settings = read_logger_settings(); }

void warden_abort(WardenState* state) {
  for (int i = 0; i < 40 && state && state->logqueue && apr_queue_size(state->logqueue) > 0; ++i) {
    apr_sleep(apr_time_from_msec(50));
  }
  apr_sleep(apr_time_from_msec(100));
  std::abort();
}

void* APR_THREAD_FUNC thlogger(apr_thread_t* /*thread*/, void* usrptr) {
  auto* state = static_cast<WardenState*>(usrptr);
  const LoggerSettings settings = g_logger_settings ? *g_logger_settings : read_logger_settings();
  const int kept = settings.kept;
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  const std::string& path = settings.file;
  apr_file_t* file = nullptr;
  int64_t written = 0;
  if (!path.empty() && pool) {
    make_parent_folders(path);
    file = open_log(path, pool.get(), false, &written);
  }
  for (;;) {
    void* item = nullptr;
    const apr_status_t rc = apr_queue_pop(state->logqueue, &item);
    if (rc == APR_EINTR) {
      apr_sleep(5000);
      continue;
    }
    if (rc != APR_SUCCESS) break;
    if (file && written > WARDEN_LOGFILE_LIMIT) {
      apr_file_close(file);
      file = nullptr;
      sys_rotate_log_file(path.c_str(), WARDEN_LOGFILE_LIMIT, kept);
      file = open_log(path, pool.get(), true, &written);
      written = 0;
      sys_log_info("WARDEN Version: %s", WARDEN_VERSION);
    }
    written += warden_logwrite(static_cast<char*>(item), file);
    sys_free(item);
    while (written <= WARDEN_LOGFILE_LIMIT && apr_queue_trypop(state->logqueue, &item) == APR_SUCCESS) {
      written += warden_logwrite(static_cast<char*>(item), file);
      sys_free(item);
    }
    std::fflush(stdout);
    if (file) apr_file_flush(file);
  }
  std::fflush(stdout);
  if (file) {
    apr_file_flush(file);
    apr_file_close(file);
  }
  return nullptr;
}

bool drain_component_output(WardenState* state, ProcessEntry* entry, warden_output_fn out) {
  char buffer[kPipeRead + 1];
  bool any = false;
  if (apr_size_t n = read_pipe(entry->proc.err, buffer); n > 0) {
    std::fwrite(buffer, 1, n, stderr);
    std::fflush(stderr);
    any = true;
  }
  if (apr_size_t n = read_pipe(entry->proc.out, buffer); n > 0) {
    if (out) out(state, entry, buffer, n);
    any = true;
  }
  return any;
}

void* APR_THREAD_FUNC thstd(apr_thread_t* /*thread*/, void* usrptr) {
  auto* state = static_cast<WardenState*>(usrptr);
  std::vector<pollfd> watched;
  bool woke_empty = false;
  while (!state->output_stop) {
    bool any = false;
    watched.clear();
    {
      const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
      for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
        if (e->status == PROCESS_NEW || e->proc.pid <= 0) continue;
        if (drain_component_output(state, e, redirect_to_log)) any = true;
        watch_pipe(e->proc.out, watched);
        watch_pipe(e->proc.err, watched);
      }
    }
    if (any) {
      woke_empty = false;
      continue;
    }
    // Waits for the next output rather than sleeping through it: a
    // component that writes more than its pipe holds within one pause
    // would be held in its writes. A wake-up that brought nothing (a
    // pipe whose writers are gone reads as ready until its process is
    // reaped) pauses instead, so that such a pipe costs no busy loop.
    if (woke_empty || watched.empty()) {
      apr_sleep(apr_time_from_msec(kOutputPauseMs));
      woke_empty = false;
      continue;
    }
    // A descriptor closed and reused after the lock was given back only
    // wakes this wait early.
    woke_empty = ::poll(watched.data(), watched.size(), kOutputPauseMs) > 0;
    if (woke_empty) apr_sleep(kOutputBatchUs);
  }
  sys_log_info("process stdout/stderr thread is exiting.");
  return nullptr;
}

void redirect_to_log(WardenState* state, ProcessEntry* entry, const char* text, size_t size) {
  if (!state || !entry || !text) return;
  std::string_view input(text, size);
  std::string current;  // level of the last tagged line of this text
  std::string partial(entry->partial, strnlen(entry->partial, sizeof entry->partial));
  auto store_partial = [&] {
    const size_t n = partial.size() < kPartialMax ? partial.size() : kPartialMax;
    std::memcpy(entry->partial, partial.data(), n);
    entry->partial[n] = '\0';
  };
  size_t start = 0;
  for (;;) {
    const size_t end = input.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!partial.empty()) {
      const std::string tag(line_tag(partial));
      current = tag;
      log_component_line(state, tag, partial + std::string(line) + "\n");
      partial.clear();
    } else if (std::string_view tag = line_tag(line); !tag.empty()) {
      current = std::string(tag);
      log_component_line(state, tag, std::string(line) + "\n");
    } else if (!current.empty()) {
      log_component_line(state, current, line.empty() ? std::string("\n") : "<STDOUT> - " + std::string(line) + "\n");
    }
  }
  std::string_view rest = input.substr(start);
  if (!rest.empty()) {
    if (!partial.empty() || !line_tag(rest).empty()) {
      if (partial.size() + rest.size() > kPartialMax) {
        const std::string whole = partial + std::string(rest);
        const std::string tag(line_tag(whole));
        log_component_line(state, tag, whole + "\n");
        partial.clear();
      } else {
        partial += rest;
      }
    } else if (!current.empty()) {
      log_component_line(state, current, "<STDOUT> - " + std::string(rest));
    }
  }
  store_partial();
}
