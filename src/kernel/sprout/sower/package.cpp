/*
 * execute_sproutupdate: runs the package script "sproutupdate.py" with the
 * interpreter "pythonw" (found on PATH, or tried by its bare name), no
 * shell, with this process's environment, working folder, standard input
 * and standard error. The script runs on the request loop for as long as
 * it takes.
 *
 * When its output is wanted it arrives on a pipe read in pieces of at most
 * 1023 bytes; a read that brings nothing within a moment looks, without
 * waiting, whether the script has ended, so a program the script left
 * running with the pipe open cannot hold the loop once the script is gone.
 * The script is always waited for, so no ended child is left unreaped.
 */
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_thread_proc.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "sower.h"

namespace sower {

namespace {

constexpr apr_size_t kPiece = 1023;
// How long one read of the pipe waits before the script's end is checked.
constexpr apr_interval_time_t kReadWait = 100 * 1000;

int exit_code_of(int code, apr_exit_why_e why) { return (why & APR_PROC_SIGNAL) ? 128 + code : code; }

// Reads the script's output until it has ended; its exit code in *code.
void collect(apr_proc_t* proc, std::string* output, int* code) {
  std::array<char, kPiece> piece;
  int status = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  bool ended = false;
  for (;;) {
    apr_size_t got = piece.size();
    const apr_status_t rc = apr_file_read(proc->out, piece.data(), &got);
    if (rc == APR_SUCCESS && got > 0) {
      output->append(piece.data(), got);
      continue;
    }
    if (ended) break;  // drained after its end
    if (APR_STATUS_IS_EOF(rc) || (rc != APR_SUCCESS && !APR_STATUS_IS_TIMEUP(rc) && !APR_STATUS_IS_EAGAIN(rc))) {
      apr_proc_wait(proc, &status, &why, APR_WAIT);
      break;
    }
    ended = APR_STATUS_IS_CHILD_DONE(apr_proc_wait(proc, &status, &why, APR_NOWAIT));
  }
  apr_file_close(proc->out);
  *code = exit_code_of(status, why);
}

}  // namespace

int execute_sproutupdate(const SowerState& state, apr_pool_t* pool, const std::vector<std::string>& arguments,
                         int* exit_code, std::string* output) {
  apr_procattr_t* attr = nullptr;
  apr_status_t rc = apr_procattr_create(&attr, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error creating process attributes. rc: %pm", &rc);
    return rc;
  }
  rc = apr_procattr_io_set(attr, APR_NO_PIPE, output ? APR_CHILD_BLOCK : APR_NO_PIPE, APR_NO_PIPE);
  if (rc == APR_SUCCESS) rc = apr_procattr_cmdtype_set(attr, APR_PROGRAM_ENV);
  // A program that cannot be executed fails the start, not the script.
  if (rc == APR_SUCCESS) rc = apr_procattr_error_check_set(attr, 1);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error setting process attributes. rc: %pm", &rc);
    return rc;
  }

  std::array<char, 4096> found{};
  std::string program = kInterpreter;
  if (sys_findexe(kInterpreter, found.data(), found.size()) == 1) {
    program = found.data();
  } else {
    sys_log_debug("Could not locate python executable. attempting anyway");
  }
  std::vector<std::string> words = {kInterpreter, kScript, "--data", state.datafolder, "--sprout", state.root};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);

  apr_proc_t proc{};
  rc = apr_proc_create(&proc, program.c_str(), argv.data(), nullptr, attr, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error creating sub-process. rc: %pm", &rc);
    return rc;
  }
  sys_log_info("Created [%s] sub-process pid: [%d]", program.c_str(), static_cast<int>(proc.pid));

  int code = 0;
  if (output) {
    apr_file_pipe_timeout_set(proc.out, kReadWait);
    collect(&proc, output, &code);
    if (code != 0 && output->starts_with('<')) {
      std::fwrite(output->data(), 1, output->size(), stdout);
      std::fflush(stdout);
    }
  } else {
    int status = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    apr_proc_wait(&proc, &status, &why, APR_WAIT);
    code = exit_code_of(status, why);
  }
  sys_log_info("sub-process exit code: %d", code);
  *exit_code = code;
  return 0;
}

}  // namespace sower
