/*
 * The node fixture of the hypervisor's node tests: a real `warden --service`
 * started by the test on a scratch data directory of bundles (test
 * components or /bin/sh), driven with the command-line client and with bus
 * requests, inside the test's private network namespace (the node binds
 * fixed ports). Every child has a bounded life and is ended by its pid; a
 * node that aborts leaves no core file behind.
 */
#ifndef WARDEN_NODE_FIXTURE_H
#define WARDEN_NODE_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netns/netns_guard.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace warden_node_test {

using warden_test::config_text;
using warden_test::Group;
using warden_test::Key;
using warden_test::run_child;
using warden_test::ScratchDir;

inline constexpr int kPort = 14000;

// A bundle file of one component; the policies are written only when
// given (empty: the key is left out).
inline std::string bundle_text(const std::string& name, const std::string& module,
                               const std::vector<std::string>& args, const std::string& initialstate = "automatic",
                               const std::string& onabnormal = "ignore", const std::string& onloadfailure = {}) {
  std::vector<Key> keys = {{"ExecutableModule", {module}}, {"InitialState", {initialstate}}};
  if (!onabnormal.empty()) keys.push_back({"OnAbnormalTermination", {onabnormal}});
  keys.push_back(Key{"Arguments", args, true});
  if (!onloadfailure.empty()) keys.push_back({"OnLoadFailure", {onloadfailure}});
  return config_text({Group{"Identification", {{"ComponentName", {name}}}, {}}, Group{"Process", keys, {}}});
}

// A reply to one bus request to the node.
struct Answer {
  int32_t token = 0;
  int32_t format = 0;
  std::string data;
  bool arrived = false;
  int status = 0;  // the send status when nothing arrived
};

// Sends one request to address:port and waits at most `timeout`
// microseconds for each of sending and the reply.
inline Answer ask_at(const std::string& address, int port, int32_t token, const std::string& data, int32_t format,
                     int64_t timeout = 10'000'000) {
  Answer answer;
  MB_Service* node = MB_CreateService(address.c_str(), port, nullptr, __FILE__, __LINE__);
  int status = 0;
  MB_Message* reply = MB_SendMessage(nullptr, node, static_cast<int32_t>(data.size()), token, format,
                                     data.empty() ? nullptr : data.data(), timeout, &status, __FILE__, __LINE__);
  MB_ReleaseService(node);
  answer.status = status;
  if (!reply) return answer;
  answer.arrived = true;
  answer.token = reply->token;
  answer.format = reply->format;
  if (reply->size > 0 && reply->data) answer.data.assign(reply->data, static_cast<size_t>(reply->size));
  MB_ReleaseMessage(reply);
  return answer;
}

// The same to the test node's own bus port.
inline Answer ask(int32_t token, const std::string& data, int32_t format, int64_t timeout = 10'000'000) {
  return ask_at("127.0.0.1", kPort, token, data, format, timeout);
}

// FM_PARAM data: every value followed by its NUL.
inline std::string params(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    out += v;
    out.push_back('\0');
  }
  return out;
}

// The seven values of TK_EVT_EVENT.
inline std::string event_values(const std::string& data, const std::string& subject, bool sync, int timeout_s,
                                const std::string& queue = {}) {
  return params({data, subject, "T", sync ? "true" : "false", "0", std::to_string(timeout_s), queue});
}

inline std::string location(const std::string& address, int port) {
  return address + std::string(1, '\0') + std::to_string(port) + std::string(1, '\0');
}

// One component of a --list document.
struct Listed {
  bool found = false;
  int status = -1;
  pid_t pid = 0;
  int port = 0;
  int restartcount = -1;
};

inline Listed listed(const std::string& list, const std::string& name) {
  Listed out;
  const std::regex line("<component name=\"" + name +
                        "\" [^>]* status=\"([0-9]+)\" pid=\"([0-9]+)\"[^>]* port=\"([0-9]+)\" "
                        "restartcount=\"([0-9]+)\"");
  std::smatch m;
  if (!std::regex_search(list, m, line)) return out;
  out.found = true;
  out.status = std::stoi(m[1]);
  out.pid = static_cast<pid_t>(std::stoi(m[2]));
  out.port = std::stoi(m[3]);
  out.restartcount = std::stoi(m[4]);
  return out;
}

class Node : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    datadir_ = scratch_.path() + "/data";
    logfile_ = scratch_.path() + "/log/warden.log";
    scratch_.write("data/bundles/loader.cfg",
                   config_text({Group{"Identification", {{"NodeId", {"store1"}}, {"IP", {"127.0.0.1"}},
                                                         {"Port", {std::to_string(kPort)}}}, {}},
                                Group{"Threadpool",
                                      {{"InitialThreadCount", {"2"}}, {"MaxThreadCount", {"8"}},
                                       {"IdleThreadCount", {"2"}}},
                                      {}},
                                Group{"Nodes", {}, {}}}));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) {
      const std::string out = scratch_.read("stdout.txt");
      const size_t from = out.size() > 8000 ? out.size() - 8000 : 0;
      std::printf("---- node output (last 8000 bytes) ----\n%s\n", out.substr(from).c_str());
    }
  }

  void add_bundle(const std::string& folder, const std::string& text) {
    scratch_.write("data/bundles/" + folder + "/loader.cfg", text);
  }

  // Starts `warden --service` with its output in a file; waits (bounded)
  // until it answers --list.
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& extra = {}) {
    spawn(env, extra);
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (client({"--list"}).status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the node did not answer --list";
  }

  // Starts `warden --service` with its output in a file, without waiting.
  void spawn(const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& extra = {}) {
    const std::string out = scratch_.path() + "/stdout.txt";
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      setenv("WARDENLOGFILE", logfile_.c_str(), 1);
      // A node that aborts writes no core file into the build folder.
      const rlimit nocore{0, 0};
      setrlimit(RLIMIT_CORE, &nocore);
      FILE* f = std::freopen(out.c_str(), "a", stdout);
      (void)f;
      dup2(1, 2);
      std::vector<std::string> args = {WARDEN_PROGRAM, "--service", "--data", datadir_};
      if (!extra.empty()) args.push_back(extra);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }

  warden_test::ChildResult client(const std::vector<std::string>& args) {
    std::vector<std::string> all = {WARDEN_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return run_child(all, std::chrono::seconds(30));
  }

  // Waits (bounded) for the node to end; its wait status, or -1 when it
  // still runs at the limit.
  int wait_status(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int wstatus = 0;
      if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        pid_ = -1;
        return wstatus;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Waits (bounded) for the node to end; its exit status, or -1.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const int wstatus = wait_status(limit);
    return wstatus != -1 && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  // Waits (bounded) until the log file holds the text.
  bool log_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return file_has("log/warden.log", text, limit);
  }

  // Waits (bounded) until the scratch file holds the text.
  bool file_has(const std::string& file, const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (scratch_.read(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Polls --list (bounded) until the component's entry satisfies `holds`;
  // returns the last entry seen.
  template <typename Pred>
  Listed wait_listed(const std::string& name, Pred holds, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Listed seen;
    do {
      seen = listed(client({"--list"}).output, name);
      if (holds(seen)) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
  }

  // Stops the node with --stop and expects it to end with 0.
  void stop() {
    EXPECT_EQ(client({"--stop"}).status, 0);
    EXPECT_EQ(wait_exit(), 0);
  }

  ScratchDir scratch_;
  std::string datadir_;
  std::string logfile_;
  pid_t pid_ = -1;
};

}  // namespace warden_node_test

#endif
