/*
 * Test support: unique queue names per test process, removal of whatever a
 * test left in the system, and helper processes with a bounded life.
 */
#ifndef CONDUIT_QUEUE_FIXTURE_H
#define CONDUIT_QUEUE_FIXTURE_H

#include <apr_pools.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conduit/conduit.h"
#include "kitbag/sys_mem.h"

extern char** environ;

namespace conduit_test {

// A helper process started with posix_spawn; its standard output is a pipe.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all{CONDUIT_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, CONDUIT_HELPER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }

  // Reads one line of the helper's output, waiting at most `ms`.
  std::string line(int ms = 10000) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return text;
      text += c;
    }
    return text;
  }

  // Waits at most `ms` for the exit; the raw wait status, or -1 when it did
  // not end in time (it is then killed).
  int wait(int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // The exit code, or -1 for a helper that was killed or did not end.
  int exit_code(int ms = 20000) {
    const int status = wait(ms);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Gives each test unique queue names and removes their system resources at
// the end, so parallel runs never meet and nothing is left behind.
class ConduitQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sys_temp_pool(&pool_), 0); }

  void TearDown() override {
    for (ConduitQueue* q : open_) conduit_finalize(q);
    open_.clear();
    for (const std::string& name : names_) remove_resources(name);
    apr_pool_destroy(pool_);
  }

  std::string name(const std::string& tag) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = "cdt" + std::to_string(getpid()) + info->name() + tag;
    names_.push_back(n);
    return n;
  }

  ConduitQueue* open(const std::string& queue_name, int owner = 0, int reset = 0) {
    ConduitQueue* q = nullptr;
    char error[256] = "";
    EXPECT_EQ(conduit_initialize(queue_name.c_str(), owner, reset, &q, error, sizeof(error)), 0) << error;
    if (q) open_.push_back(q);
    return q;
  }

  void close(ConduitQueue* q) {
    std::erase(open_, q);
    conduit_finalize(q);
  }

  std::vector<conduit_ipc_entry*> resources(const std::string& queue_name) {
    std::vector<conduit_ipc_entry*> list;
    conduit_ipc_entry** info = conduit_ipc_info(pool_, queue_name.c_str());
    for (; info && *info; ++info) list.push_back(*info);
    return list;
  }

  void remove_resources(const std::string& queue_name) {
    for (conduit_ipc_entry* e : resources(queue_name)) conduit_ipc_clean(pool_, e, nullptr);
  }

  apr_pool_t* pool_ = nullptr;
  std::vector<std::string> names_;
  std::vector<ConduitQueue*> open_;
};

// The bytes of one test message.
inline std::vector<unsigned char> pattern(size_t size, int seed) {
  std::vector<unsigned char> data(size);
  for (size_t k = 0; k < size; ++k) data[k] = static_cast<unsigned char>((seed * 31 + k * 7 + (k >> 12)) & 0xFF);
  return data;
}

// Gets one message; returns the status and fills `out` (empty on failure,
// when no message may be handed out).
inline int get_bytes(ConduitQueue* q, std::vector<unsigned char>& out) {
  ConduitMessage* message = nullptr;
  const int rc = conduit_get(q, -1, &message);
  out.clear();
  if (rc == 0) {
    void* data = nullptr;
    int length = 0;
    conduit_message(message, &data, &length);
    out.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + length);
    conduit_release(message);
  } else {
    EXPECT_EQ(message, nullptr);
  }
  return rc;
}

}  // namespace conduit_test

#endif
