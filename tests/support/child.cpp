/*
 * Child processes of the tests: fork and execve with every array and
 * descriptor made beforehand, bounded waits, kill by pid, always reaped.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// Starts a program with fork and execve, collects its output through a pipe and reaps it. The
// constructor prepares arguments, environment and descriptors, and the forked child only applies
// them. Later calls share pid_, status_ and out_: once status_ is set the process has been reaped,
// and its pid is not waited for or signalled again. run_child() puts these steps together for a
// program that should end within a limit.
extern char** environ;

namespace quenzo_test {

namespace {

using Clock = std::chrono::steady_clock;

// The test's environment with the changes applied.
std::vector<std::string> environment_with(const Environment& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Every changed name is dropped first, then added back only if it has a value. With A set to 1
    // and B without a value, an inherited A=0 and B=2 give just A=1.
    if (!changes.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The result points into the given strings, which must stay alive and unchanged until the exec.
// The closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Used between fork and exec, so it measures the text itself and calls nothing but write.
void write_text(int fd, const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  (void)!write(fd, text, n);
}

}  // namespace

// For a holder of 0 or less the path is empty, which the constructor takes as staying in the
// current network namespace.
std::string netns_of(pid_t holder) { return holder > 0 ? "/proc/" + std::to_string(holder) + "/ns/net" : ""; }

Child::Child(const std::vector<std::string>& args, const ChildOptions& options) {
  if (args.empty()) return;
  std::vector<std::string> argv_texts = args;
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = environment_with(options.env);
  std::vector<char*> envp = pointers(env_texts);

  int output = -1;  // the child's standard output and error
  int pipe_read = -1;
  switch (options.output) {
    case ChildOptions::Output::inherit:
      break;
    case ChildOptions::Output::pipe:
    case ChildOptions::Output::pipe_stdout: {
      int fds[2];
      // Close-on-exec keeps the pipe ends out of other programs the test starts; a stray write end
      // there would hold back the end of the output. The copies dup2 makes on 1 and 2 do not carry
      // the flag.
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      pipe_read = fds[0];
      output = fds[1];
      break;
    }
    case ChildOptions::Output::file:
      output = open(options.output_file.c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC | (options.truncate_output ? O_TRUNC : O_APPEND), 0600);
      if (output < 0) return;
      break;
    case ChildOptions::Output::discard:
      output = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (output < 0) return;
      break;
  }
  int netns = -1;
  if (!options.netns.empty()) {
    netns = open(options.netns.c_str(), O_RDONLY | O_CLOEXEC);
    // A namespace that cannot be opened is reported by the child (126).
  }
  // Worked out before the fork, as are the texts below: another thread may hold the allocator's
  // lock at that moment, and in the child nobody would release it.
  const bool only_stdout = options.output == ChildOptions::Output::pipe_stdout;
  const bool enter_netns = !options.netns.empty();
  const char* workdir = options.workdir.empty() ? nullptr : options.workdir.c_str();
  static const char kRefused[] = "cannot enter the network namespace\n";
  static const char kNoWorkdir[] = "cannot enter the working folder\n";
  const rlimit nocore{0, 0};
  const pid_t starter = getpid();

  pid_ = fork();
  if (pid_ == 0) {
    // Only system calls from here to the exec.
    if (options.end_with_starter) {
      // Linux ties this signal to the thread that forked, so it also comes when that thread ends
      // before the process does.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != starter) _exit(124);  // the starter ended before the request counted
    }
    if (output >= 0) {
      // Done before the steps that can fail, so their messages reach the chosen output.
      dup2(output, 1);
      if (!only_stdout) dup2(output, 2);
    }
    if (enter_netns && (netns < 0 || setns(netns, CLONE_NEWNET) != 0)) {
      write_text(2, kRefused);
      _exit(126);
    }
    if (workdir && chdir(workdir) != 0) {
      write_text(2, kNoWorkdir);
      _exit(125);
    }
    if (options.no_core_files) setrlimit(RLIMIT_CORE, &nocore);
    // The first argument must be a path, since execve does not search PATH. Returning at all means
    // failure, reported as 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its write end, or reading the pipe would not come to an end after the
  // child has gone.
  if (output >= 0) close(output);
  if (netns >= 0) close(netns);
  if (pid_ < 0) {
    if (pipe_read >= 0) close(pipe_read);
    return;
  }
  out_ = pipe_read;
}

Child::~Child() {
  kill_now();
  if (out_ >= 0) close(out_);
}

// Reaps the child as soon as it has ended and keeps the status, because waitpid hands it out only
// once.
bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int wstatus = 0;
  const pid_t done = waitpid(pid_, &wstatus, WNOHANG);
  if (done == pid_) {
    status_ = wstatus;
    return false;
  }
  return done == 0;
}

// Polls every 10 ms and looks at least once, even with a limit of 0. At the limit the child is
// left running and the result is empty.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// Gives -1 both for a child still running at the limit and for one ended by a signal.
int Child::exit_code(std::chrono::milliseconds limit) {
  const std::optional<int> status = wait(limit);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The status_ check matters because the system may give a reaped pid to another process.
bool Child::signal(int number) const { return pid_ > 0 && !status_ && ::kill(pid_, number) == 0; }

void Child::kill_now() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  // A signal to the test can interrupt the wait, which is then taken up again so that no zombie
  // stays behind.
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  status_ = wstatus;
}

std::string Child::line(std::chrono::milliseconds limit) {
  std::string text;
  if (out_ < 0) return text;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    // One byte at a time, so what follows the newline stays in the pipe for the next call. At the
    // limit or the end of the output, the part read so far is returned.
    if (read(out_, &c, 1) != 1) break;
    if (c == '\n') return text;
    text += c;
  }
  return text;
}

std::string Child::read_output(bool to_end, std::chrono::milliseconds limit) {
  std::string text;
  if (out_ < 0) return text;
  const auto until = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    // Waits in slices of at most 50 ms: 120 ms left gives 50, 30 gives 30, and a passed limit
    // gives 0. Without to_end it takes only what is already there.
    const int ready = poll(&p, 1, to_end ? static_cast<int>(left > 0 ? (left < 50 ? left : 50) : 0) : 0);
    if (ready > 0) {
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) break;  // every writer has closed it
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (!to_end || Clock::now() >= until) break;
  }
  return text;
}

ChildResult run_child(const std::vector<std::string>& args, std::chrono::milliseconds limit, ChildOptions options) {
  // Any other choice of output is overridden, since the result's text is read from the pipe.
  if (options.output != ChildOptions::Output::pipe_stdout) options.output = ChildOptions::Output::pipe;
  ChildResult result;
  Child child(args, options);
  if (child.pid() <= 0) return result;
  const auto until = Clock::now() + limit;
  // The pipe is drained while waiting, so a child that writes much never
  // blocks on it.
  while (child.running()) {
    if (Clock::now() >= until) {
      child.kill_now();
      result.killed = true;
      break;
    }
    // The 10 ms limit also paces the loop while the child is silent.
    result.output += child.read_output(true, std::chrono::milliseconds(10));
  }
  // What the child wrote before it ended; a descendant that keeps the pipe
  // open does not hold the test.
  result.output += child.read_output(true, std::chrono::milliseconds(200));
  const std::optional<int> status = child.status();
  // A child ended by a signal, as after the kill above, leaves the status at its default.
  if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  return result;
}

// The namespace is opened by the holder's pid, so the holder must still be alive when the child is
// started.
ChildResult run_child_in(pid_t holder, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ChildOptions options;
  options.netns = netns_of(holder);
  return run_child(args, limit, options);
}

}  // namespace quenzo_test
