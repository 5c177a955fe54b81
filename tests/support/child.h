/*
 * Test support: child processes with a bounded life.
 *
 * `Child` starts a program with fork and execve. Everything the child needs
 * (argument and environment arrays, the output descriptor, the namespace
 * descriptor) is made before the fork, so that between fork and exec the
 * child only makes system calls: safe in a test process that runs threads.
 * Options: changes to the test's environment, a working folder, another
 * network namespace to enter, where the output goes, and no core files.
 * A child is ended by its own pid (SIGKILL) and always reaped: at the
 * latest by the destructor, so no child outlives its test.
 *
 * `run_child` runs a program to its end, its output collected, for at most
 * a given time; one that outlives it is killed.
 *
 * Exit statuses the child itself uses before exec: 124 the thread that
 * started it (with end_with_starter) ended at once, 125 the working folder
 * cannot be entered, 126 the network namespace cannot be entered, 127 the
 * program cannot be executed.
 */
#ifndef QUENZO_TEST_SUPPORT_CHILD_H
#define QUENZO_TEST_SUPPORT_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenzo_test {

// Environment changes: a value sets the variable, nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

// The namespace file of the network namespace of process `holder`
// ("/proc/PID/ns/net"); empty for 0 (the test's own).
std::string netns_of(pid_t holder);

struct ChildOptions {
  enum class Output {
    inherit,  // the test's own standard output and error
    pipe,     // both to a pipe the test reads (Child::line, run_child)
    pipe_stdout,  // standard output to the pipe, standard error the test's
    file,     // both appended to `output_file` (created when missing)
    discard,  // /dev/null
  };
  Environment env;
  std::string workdir;      // empty: the test's working folder
  std::string netns;        // a namespace file to enter; empty: the test's
  Output output = Output::inherit;
  std::string output_file;  // with Output::file
  bool truncate_output = false;  // with Output::file: empty it first
  bool no_core_files = false;    // RLIMIT_CORE 0, inherited by its children
  // SIGTERM to the child when the thread that started it ends (a test
  // that crashes leaves no server behind); for children started on a
  // thread that outlives them, such as the test's main thread.
  bool end_with_starter = false;
};

class Child {
 public:
  // Starts args[0] (a path; no PATH search) with the arguments. pid() is
  // -1 when it could not be started.
  explicit Child(const std::vector<std::string>& args, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has not ended; reaps it when it has.
  bool running();
  // The wait status once it has ended within `limit`, or nullopt while it
  // still runs (it is not killed).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // The exit code once it has exited within `limit`; -1 when it still runs
  // or was ended by a signal.
  int exit_code(std::chrono::milliseconds limit);
  // The wait status of a child that has ended (nullopt before).
  std::optional<int> status() const { return status_; }
  // Sends the signal while it has not been reaped.
  bool signal(int number) const;
  // Kills it by its pid and reaps it (nothing when it has ended).
  void kill_now();

  // With a pipe: the next line (without its newline), waiting at
  // most `limit`; what was read so far when the limit passes or the
  // output ends.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // With a pipe: what is in the pipe now, and, with `to_end`, all
  // output until every writer has closed it or `limit` passes.
  std::string read_output(bool to_end, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

struct ChildResult {
  int status = -1;      // exit status (0-255), or -1 when it did not exit normally
  bool killed = false;  // it outlived its limit and was killed
  std::string output;   // standard output and standard error
};

// Runs the program with the arguments and the options for at most
// `limit`, its standard output and error collected (only its standard
// output with Output::pipe_stdout); a child that outlives the limit is
// killed by its pid. Always reaped.
ChildResult run_child(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                      ChildOptions options = {});

// The same inside the network namespace of process `holder` (0: the
// test's own).
ChildResult run_child_in(pid_t holder, const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace quenzo_test

#endif
