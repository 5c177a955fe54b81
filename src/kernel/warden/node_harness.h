/*
 * Test harness of node-level tests: one real `warden --service` process on
 * a scratch data directory of its own (loader.cfg and bundle files written
 * by the test), reached with the command-line client and with bus requests
 * at its own address and port, optionally started inside another network
 * namespace; and the second namespace of two-node tests, joined to the
 * test's own by a veth pair with 224.0.0.0/4 routed over it on both sides.
 *
 * Every process made here has a bounded life and is ended by its own pid;
 * the second namespace and its veth pair go with the process that holds
 * it. Where the namespace or the pair cannot be made, the reason is handed
 * back so that the test can skip.
 */
#ifndef WARDEN_NODE_HARNESS_H
#define WARDEN_NODE_HARNESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node_fixture.h"
#include "switchyard/message.h"
#include "switchyard/service.h"
#include "test_support.h"

namespace warden_test {

// Bundle files, FM_PARAM texts, event values and lookup replies are
// written as the single-node fixture writes them.
using warden_node_test::bundle_text;
using warden_node_test::event_values;
using warden_node_test::listed;
using warden_node_test::location;
using warden_node_test::params;

// A node configuration: identification (plus any further keys), a small
// worker pool, an empty Nodes group and the extra groups.
inline std::string node_config(const std::string& nodeid, const std::string& ip, int port,
                               const std::vector<Key>& identification = {}, const std::vector<Group>& extra = {}) {
  Group id{"Identification", {{"NodeId", {nodeid}}, {"IP", {ip}}, {"Port", {std::to_string(port)}}}, {}};
  id.keys.insert(id.keys.end(), identification.begin(), identification.end());
  std::vector<Group> groups = {
      id,
      Group{"Threadpool", {{"InitialThreadCount", {"2"}}, {"MaxThreadCount", {"8"}}, {"IdleThreadCount", {"2"}}}, {}},
      Group{"Nodes", {}, {}}};
  groups.insert(groups.end(), extra.begin(), extra.end());
  return config_text(groups);
}

// Runs the program like run_child, inside the network namespace of the
// process `holder` (0: the test's own).
inline ChildResult run_child_in(pid_t holder, const std::vector<std::string>& args, std::chrono::seconds limit) {
  return run_child(args, limit, holder > 0 ? "/proc/" + std::to_string(holder) + "/ns/net" : "");
}

// Polls the condition every 50 ms until it holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One `warden --service` on a data directory of its own.
class WardenNode {
 public:
  WardenNode(std::string address = "127.0.0.1", int port = 14000) : address_(std::move(address)), port_(port) {
    datadir_ = scratch_.path() + "/data";
    logfile_ = scratch_.path() + "/log/warden.log";
  }
  ~WardenNode() { kill_now(); }
  WardenNode(const WardenNode&) = delete;
  WardenNode& operator=(const WardenNode&) = delete;

  const ScratchDir& scratch() const { return scratch_; }
  const std::string& datadir() const { return datadir_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string tcp() const { return address_ + ":" + std::to_string(port_); }

  // Writes loader.cfg (see node_config) for this node's address and port.
  void configure(const std::string& nodeid, const std::vector<Key>& identification = {},
                 const std::vector<Group>& extra = {}) {
    scratch_.write("data/bundles/loader.cfg", node_config(nodeid, address_, port_, identification, extra));
  }
  void add_bundle(const std::string& folder, const std::string& text) {
    scratch_.write("data/bundles/" + folder + "/loader.cfg", text);
  }
  // The working directory of the node started next (default: the test's).
  void set_workdir(const std::string& path) { workdir_ = path; }

  // Starts `warden --service` (inside the namespace of `holder` when not
  // 0), its output in stdout.txt, without waiting.
  void spawn(const std::vector<std::pair<std::string, std::string>>& env = {},
             const std::vector<std::string>& extra = {}, pid_t holder = 0) {
    // Everything the child needs is made before the fork: between fork
    // and exec it only makes system calls.
    const std::string out = scratch_.path() + "/stdout.txt";
    const std::string ns = "/proc/" + std::to_string(holder) + "/ns/net";
    std::vector<std::string> args = {WARDEN_PROGRAM, "--service", "--data", datadir_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::pair<std::string, std::string>> settings = env;
    settings.emplace_back("WARDENLOGFILE", logfile_);
    std::vector<std::string> texts;
    for (char** e = environ; *e; ++e) {
      const std::string text = *e;
      const std::string name = text.substr(0, text.find('='));
      const bool replaced =
          std::any_of(settings.begin(), settings.end(), [&](const auto& setting) { return setting.first == name; });
      if (!replaced) texts.push_back(text);
    }
    for (const auto& [name, value] : settings) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
      pid_ = -1;
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (holder > 0) {
        const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      }
      if (!workdir_.empty() && chdir(workdir_.c_str()) != 0) _exit(125);
      dup2(output, 1);
      dup2(output, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(output);
    started_ = std::chrono::steady_clock::now();
  }

  // spawn, then waits (bounded) until the node answers --list. False when
  // it does not (or ended).
  bool start(const std::vector<std::pair<std::string, std::string>>& env = {},
             const std::vector<std::string>& extra = {}, pid_t holder = 0) {
    spawn(env, extra, holder);
    if (pid_ <= 0) return false;
    return eventually([&] { return running() && client({"--list"}).status == 0; }, std::chrono::seconds(20));
  }

  // Whether the node's process has not ended (reaps it when it has).
  bool running() {
    if (pid_ <= 0) return false;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      return false;
    }
    return true;
  }

  // The client with --tcp this node's address and port.
  ChildResult client(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {WARDEN_PROGRAM, "--tcp", tcp()};
    all.insert(all.end(), args.begin(), args.end());
    return run_child(all, std::chrono::seconds(30));
  }

  warden_node_test::Answer ask(int32_t token, const std::string& data, int32_t format,
                               int64_t timeout_usec = 10'000'000) const {
    return warden_node_test::ask_at(address_, port_, token, data, format, timeout_usec);
  }

  // Waits (bounded) for the node to end: its exit status (0-255), or -1
  // when it did not end in time or was killed by a signal.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    eventually([&] { return !running(); }, limit);
    return pid_ > 0 ? -1 : exit_status_;
  }

  std::string log() const { return scratch_.read("log/warden.log"); }
  std::string output() const { return scratch_.read("stdout.txt"); }
  bool log_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // The tail of the node's output, for a failing test's message.
  std::string output_tail(size_t bytes = 6000) const {
    const std::string out = output();
    return out.substr(out.size() > bytes ? out.size() - bytes : 0);
  }

  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  ScratchDir scratch_;
  std::string address_;
  int port_;
  std::string datadir_;
  std::string logfile_;
  std::string workdir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// The second network namespace of a two-node test: held by a child
// process of the test, joined to the test's namespace by a veth pair
// (local end `local_address`, far end `far_address`, both /24), with lo up
// and 224.0.0.0/4 routed to the veth on both sides. Must be made in the
// test's own private namespace.
class SecondNamespace {
 public:
  static constexpr const char* kLocalAddress = "10.199.0.1";
  static constexpr const char* kFarAddress = "10.199.0.2";

  SecondNamespace() = default;
  ~SecondNamespace() { release(); }
  SecondNamespace(const SecondNamespace&) = delete;
  SecondNamespace& operator=(const SecondNamespace&) = delete;

  // Makes everything; false with the reason in *why when anything fails
  // (what was made is taken down again).
  bool make(std::string* why) {
    int ready[2];
    int hold[2];
    if (pipe(ready) != 0) return fail(why, "pipe: " + std::string(std::strerror(errno)));
    if (pipe(hold) != 0) {
      close(ready[0]);
      close(ready[1]);
      return fail(why, "pipe: " + std::string(std::strerror(errno)));
    }
    holder_ = fork();
    if (holder_ == 0) {
      close(ready[0]);
      close(hold[1]);
      const char verdict = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &verdict, 1);
      close(ready[1]);
      // Holds the namespace until the test closes its end (or dies); a
      // bounded life in any case.
      alarm(600);
      char ignored;
      (void)!read(hold[0], &ignored, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (holder_ < 0) {
      close(ready[0]);
      return fail(why, "fork: " + std::string(std::strerror(errno)));
    }
    char verdict = 'n';
    const bool answered = read(ready[0], &verdict, 1) == 1;
    close(ready[0]);
    if (!answered || verdict != 'y') return fail(why, "unshare(CLONE_NEWNET) refused in the holder process");

    const std::string pid = std::to_string(holder_);
    const std::string ip = ip_program();
    if (ip.empty()) return fail(why, "ip (iproute2) not found");
    struct Step {
      bool far;
      std::vector<std::string> args;
    };
    const std::vector<Step> steps = {
        {false, {ip, "link", "add", kLocal, "type", "veth", "peer", "name", kFar, "netns", pid}},
        {false, {ip, "addr", "add", std::string(kLocalAddress) + "/24", "dev", kLocal}},
        {false, {ip, "link", "set", kLocal, "up"}},
        {false, {ip, "route", "replace", "224.0.0.0/4", "dev", kLocal}},
        {true, {ip, "link", "set", "lo", "up"}},
        {true, {ip, "addr", "add", std::string(kFarAddress) + "/24", "dev", kFar}},
        {true, {ip, "link", "set", kFar, "up"}},
        {true, {ip, "route", "replace", "224.0.0.0/4", "dev", kFar}},
    };
    for (const Step& step : steps) {
      const ChildResult r = run_child_in(step.far ? holder_ : 0, step.args, std::chrono::seconds(10));
      if (r.status != 0) {
        std::string text;
        for (const std::string& a : step.args) text += a + " ";
        return fail(why, text + "failed: " + r.output);
      }
    }
    // Both ends must be up before multicast is joined on them.
    const bool up = eventually(
        [&] {
          return link_up(0, kLocal) && link_up(holder_, kFar);
        },
        std::chrono::seconds(10));
    if (!up) return fail(why, "the veth pair did not come up");
    return true;
  }

  // The pid whose namespace is the second one (for spawn and run_child_in).
  pid_t holder() const { return holder_; }

  // Ends the holder (the namespace and the veth pair go with it); the
  // local end of the pair goes with the far one.
  void release() {
    if (hold_ >= 0) {
      close(hold_);
      hold_ = -1;
    }
    if (holder_ > 0) {
      int wstatus = 0;
      bool ended = eventually([&] { return waitpid(holder_, &wstatus, WNOHANG) == holder_; }, std::chrono::seconds(5));
      if (!ended) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
      }
      holder_ = -1;
    }
  }

 private:
  static constexpr const char* kLocal = "qzveth0";
  static constexpr const char* kFar = "qzveth1";

  bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    release();
    return false;
  }

  static std::string ip_program() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
  }

  static bool link_up(pid_t holder, const char* name) {
    const ChildResult r = run_child_in(holder, {ip_program(), "-o", "link", "show", name}, std::chrono::seconds(10));
    return r.status == 0 && r.output.find("state UP") != std::string::npos;
  }

  pid_t holder_ = -1;
  int hold_ = -1;
};

// Processes whose command line holds the text (such as a scratch folder of
// the test): their pids. Reads /proc only.
inline std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((entry.path() / "cmdline").c_str(), "rb");
    if (!f) continue;
    std::string cmdline;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) cmdline.append(buffer, n);
    std::fclose(f);
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

}  // namespace warden_test

#endif
