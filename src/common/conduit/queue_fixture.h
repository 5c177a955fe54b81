/*
 * Test support: unique queue names per test process, removal of whatever a
 * test left in the system, and helper processes with a bounded life (on the
 * shared child runner).
 */
#ifndef CONDUIT_QUEUE_FIXTURE_H
#define CONDUIT_QUEUE_FIXTURE_H

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <utility>

#include "conduit/conduit.h"
#include "keys.h"
#include "kitbag/sys_mem.h"
#include "support/child.h"
#include "support/private_ipc.h"
#include "support/scratch_dir.h"

namespace conduit_test {

// A helper process (tests/programs/conduit_helper) with its standard output
// on a pipe the test reads line by line; killed by its pid and reaped at
// the end of its test at the latest.
class Helper : public quenzo_test::Child {
 public:
  explicit Helper(const std::vector<std::string>& args) : Child(with_program(args), options()) {}

  // The limits below are generous upper bounds: a helper (a sanitizer
  // build loading QtCore) may take many seconds to start on a loaded
  // machine, and a test only waits that long when something is wrong.
  // The exit code, or -1 for a helper that was killed or did not end
  // within `limit`.
  int exit_code(std::chrono::milliseconds limit = std::chrono::seconds(120)) { return Child::exit_code(limit); }
  // The raw wait status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) { return Child::wait(limit).value_or(-1); }
  // The next line of its output, or what came before `limit` passed.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(120)) { return Child::line(limit); }

 private:
  static std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> all{CONDUIT_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static quenzo_test::ChildOptions options() {
    quenzo_test::ChildOptions o;
    o.output = quenzo_test::ChildOptions::Output::pipe_stdout;
    return o;
  }
};

// Gives each test unique queue names and removes their system resources at
// the end, so parallel runs never meet and nothing is left behind. Each test
// process has its own IPC namespace where one can be made, so that what a
// test lists of the machine's System V tables is only its own, and its own
// temporary folder (TMPDIR, inherited by its helpers) for the queues' lock
// files: at the end, after every handle is closed and every resource of its
// names removed, that folder must be empty.
class ConduitQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!quenzo_test::enter_private_ipc(&why)) RecordProperty("shared_ipc_namespace", why);
    ASSERT_EQ(sys_temp_pool(&pool_), 0);
    tmp_ = std::make_unique<quenzo_test::ScratchDir>("conduit-tmp");
    if (const char* before = std::getenv("TMPDIR")) tmpdir_before_ = before;
    setenv("TMPDIR", tmp_->path().c_str(), 1);
  }

  void TearDown() override {
    for (ConduitQueue* q : open_) conduit_finalize(q);
    open_.clear();
    for (const std::string& name : names_) remove_resources(name);
    apr_pool_destroy(pool_);
    std::string left;
    for (const std::string& entry : tmp_->entries()) left += " " + entry;
    EXPECT_TRUE(left.empty()) << "left in the temporary folder:" << left;
    if (tmpdir_before_)
      setenv("TMPDIR", tmpdir_before_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    tmp_.reset();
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
  std::unique_ptr<quenzo_test::ScratchDir> tmp_;
  std::optional<std::string> tmpdir_before_;
};

// Two queue names, both beginning with `prefix`, whose semaphore sets have
// the same first System V key (found by trying names; a pair turns up after
// about 80,000 on average); empty names when none was found.
inline std::pair<std::string, std::string> colliding_names(const std::string& prefix) {
  std::vector<std::pair<key_t, int>> keys;
  for (int tried = 0, next_look = 1 << 17; tried < (1 << 22); next_look *= 2) {
    for (; tried < next_look; ++tried)
      keys.emplace_back(conduit::probe_key(conduit::digest_of(prefix + std::to_string(tried) + "_sem"), 0), tried);
    std::vector<std::pair<key_t, int>> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i].first == sorted[i - 1].first)
        return {prefix + std::to_string(sorted[i - 1].second), prefix + std::to_string(sorted[i].second)};
  }
  return {};
}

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
