/*
 * getplatform: the node's platform name, printed by the node's own Python
 * interpreter "../python/bin/python" running a one-line script.
 *
 * The interpreter's whole run is bounded: its output is read and its end
 * awaited until one deadline; an interpreter still running then gets the
 * termination signal (and, when it does not end within a second, the kill
 * signal) while it is still an unreaped child, so a signal can never reach
 * another process that took over a reaped id. A hung interpreter costs the
 * node's start the wait, not the start itself.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>

#include "gatherer.h"
#include "kitbag/sys_log.h"

namespace gatherer {

namespace {

constexpr const char* kFallback = "linux-redhat-x86_64";
constexpr const char* kInterpreter = "../python/bin/python";
constexpr const char* kScript =
    "import platform; import sys; sys.stdout.write('{0}{1}-{2}'.format((platform.system() or '').lower(), "
    "'-{0}'.format(platform.dist()[0].lower()) if platform.dist()[0] else '', "
    "platform.machine()).replace('-debian-', '-ubuntu-').replace('windows-AMD64','windows-x86'))";
constexpr size_t kMaxOutput = 127;
constexpr apr_interval_time_t kPoll = 50 * 1000;
constexpr apr_interval_time_t kKillGrace = apr_time_from_sec(1);

// Waits until the child has ended or the deadline passes: true when it
// ended (and is reaped).
bool ended_by(apr_proc_t* proc, apr_time_t deadline) {
  for (;;) {
    int code = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    if (APR_STATUS_IS_CHILD_DONE(apr_proc_wait(proc, &code, &why, APR_NOWAIT))) return true;
    if (apr_time_now() >= deadline) return false;
    apr_sleep(kPoll);
  }
}

// Up to kMaxOutput bytes of the child's output, read until it closes its
// output or the deadline passes.
std::string read_output(apr_file_t* out, apr_time_t deadline) {
  std::string text;
  std::array<char, kMaxOutput> buffer{};
  while (text.size() < kMaxOutput) {
    const apr_interval_time_t left = deadline - apr_time_now();
    if (left <= 0) break;
    apr_file_pipe_timeout_set(out, std::min(left, kPoll));
    apr_size_t got = kMaxOutput - text.size();
    const apr_status_t rc = apr_file_read(out, buffer.data(), &got);
    if (rc == APR_SUCCESS) {
      text.append(buffer.data(), got);
    } else if (!APR_STATUS_IS_TIMEUP(rc) && !APR_STATUS_IS_EAGAIN(rc)) {
      break;  // the end of its output
    }
  }
  return text;
}

}  // namespace

std::string getplatform(apr_pool_t* pool, int64_t wait) {
  char* cwd = nullptr;
  if (apr_filepath_get(&cwd, 0, pool) != APR_SUCCESS) return kFallback;
  char* interpreter = nullptr;
  apr_finfo_t info;
  if (apr_filepath_merge(&interpreter, cwd, kInterpreter, 0, pool) != APR_SUCCESS ||
      apr_stat(&info, interpreter, APR_FINFO_TYPE, pool) != APR_SUCCESS || info.filetype != APR_REG) {
    sys_log_error("Local python not found on path %s. Unable to determine current platform reliably.",
                  interpreter ? interpreter : kInterpreter);
    return kFallback;
  }

  apr_procattr_t* attr = nullptr;
  apr_status_t rc = apr_procattr_create(&attr, pool);
  if (rc == APR_SUCCESS) rc = apr_procattr_io_set(attr, APR_NO_PIPE, APR_CHILD_BLOCK, APR_NO_PIPE);
  if (rc == APR_SUCCESS) rc = apr_procattr_cmdtype_set(attr, APR_PROGRAM_ENV);
  if (rc == APR_SUCCESS) rc = apr_procattr_error_check_set(attr, 1);  // not executable: a start failure
  const char* argv[] = {interpreter, "-c", kScript, nullptr};
  apr_proc_t proc{};
  if (rc == APR_SUCCESS) rc = apr_proc_create(&proc, interpreter, argv, nullptr, attr, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error running python to determine platform: %pm", &rc);
    return kFallback;
  }

  const apr_time_t deadline = apr_time_now() + wait;
  const std::string output = read_output(proc.out, deadline);
  apr_file_close(proc.out);
  if (!ended_by(&proc, deadline)) {
    // Still our unreaped child: its id cannot belong to another process.
    apr_proc_kill(&proc, SIGTERM);
    if (!ended_by(&proc, apr_time_now() + kKillGrace)) {
      apr_proc_kill(&proc, SIGKILL);
      int code = 0;
      apr_exit_why_e why = APR_PROC_EXIT;
      apr_proc_wait(&proc, &code, &why, APR_WAIT);
    }
  }
  return output.empty() ? kFallback : output;
}

}  // namespace gatherer
