// The log pipeline: the level filter of the sink, the cutting of component
// output into log lines (tags, the "<STDOUT> - " prefix, partial lines, long
// lines) and the writer thread with its rotation.
#include "logpipe.h"

#include <apr_queue.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "test_support.h"

namespace {

using quenzo_test::ScratchDir;
using warden_test::StateGuard;

class LogPipe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_queue_create(&state_->logqueue, WARDEN_LOGQUEUE_SIZE, state_->pool), APR_SUCCESS);
    entry_ = static_cast<ProcessEntry*>(sys_calloc(sizeof(ProcessEntry)));
  }
  void TearDown() override {
    drain();
    sys_free(entry_);
  }
  // The lines queued so far, taken out of the queue.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    void* item = nullptr;
    while (apr_queue_trypop(state_->logqueue, &item) == APR_SUCCESS) {
      out.emplace_back(static_cast<char*>(item));
      sys_free(item);
    }
    return out;
  }
  std::vector<std::string> feed(const std::string& text) {
    redirect_to_log(state_.state, entry_, text.data(), text.size());
    return drain();
  }
  StateGuard state_;
  ProcessEntry* entry_ = nullptr;
};

TEST_F(LogPipe, LevelBitsFollowTheFirstCharacter) {
  const std::vector<std::pair<const char*, uint32_t>> cases = {
      {"TRACE", 1}, {"DEBUG", 2}, {"INFO ", 4}, {"WARN ", 8}, {"ERROR", 16}, {"FATAL", 32}, {"X", 0}, {"", 0},
      {nullptr, 0}};
  for (const auto& [level, bit] : cases) EXPECT_EQ(warden_levelbit(level), bit) << (level ? level : "NULL");
}

TEST_F(LogPipe, TheMaskFiltersQueuedLines) {
  state_->logmask = 12;  // WARN and INFO
  warden_logfunc("<ERROR> e\n", "ERROR", state_.state);
  warden_logfunc("<INFO > i\n", "INFO ", state_.state);
  warden_logfunc("<WARN > w\n", "WARN ", state_.state);
  warden_logfunc("<DEBUG> d\n", "DEBUG", state_.state);
  EXPECT_EQ(drain(), (std::vector<std::string>{"<INFO > i\n", "<WARN > w\n"}));
  state_->logmask = 63;
  warden_logfunc("<ERROR> e\n", "ERROR", state_.state);
  EXPECT_EQ(drain(), (std::vector<std::string>{"<ERROR> e\n"}));
}

TEST_F(LogPipe, ComponentOutputBecomesLines) {
  struct Case {
    const char* name;
    uint32_t mask;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"tagged line unchanged", 63, {"<ERROR> broke\n"}, {"<ERROR> broke\n"}},
      {"tagged line dropped by the mask", 63 & ~16u, {"<ERROR> broke\n"}, {}},
      {"untagged line alone is not logged", 63, {"plain\n"}, {}},
      {"untagged line after a tagged one", 63, {"<INFO > a\nplain\r\n"}, {"<INFO > a\n", "<STDOUT> - plain\n"}},
      {"untagged line at the tagged line's level", 63 & ~4u, {"<INFO > a\nplain\n"}, {}},
      {"empty line after a tagged one", 63, {"<WARN > a\n\n"}, {"<WARN > a\n", "\n"}},
      {"tagged line across two reads", 63, {"<WARN > first ", "half\n"}, {"<WARN > first half\n"}},
      {"untagged rest after a tag", 63, {"<INFO > a\ntail"}, {"<INFO > a\n", "<STDOUT> - tail"}},
      {"untagged rest alone", 63, {"tail"}, {}},
  };
  for (const Case& c : cases) {
    state_->logmask = c.mask;
    entry_->partial[0] = '\0';
    std::vector<std::string> got;
    for (const std::string& read : c.reads) {
      for (std::string& line : feed(read)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST_F(LogPipe, LongLinesAreCut) {
  // A complete line longer than a log line is cut to 4095 characters.
  const std::string body(5000, 'x');
  std::vector<std::string> got = feed("<INFO > " + body + "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 4095u);
  EXPECT_EQ(got[0].rfind("<INFO > xxx", 0), 0u);

  // A partial line that would outgrow its buffer is logged at once.
  got = feed("<WARN > " + std::string(1500, 'y'));
  EXPECT_TRUE(got.empty());
  got = feed(std::string(1000, 'z'));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "<WARN > " + std::string(1500, 'y') + std::string(1000, 'z') + "\n");
  EXPECT_EQ(entry_->partial[0], '\0');
}

TEST_F(LogPipe, WriterRotatesPastFiveMebibytesKeepingTheConfiguredFiles) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/logs/deeper/warden.log";
  setenv("WARDENLOGFILE", path.c_str(), 1);
  setenv("WARDENMAXLOGFILES", "2", 1);
  // The copies on standard output are not wanted here.
  ASSERT_NE(std::freopen("/dev/null", "w", stdout), nullptr);
  sys_log_register_callback(warden_logfunc, state_.state);

  apr_thread_t* writer = nullptr;
  ASSERT_EQ(apr_thread_create(&writer, nullptr, thlogger, state_.state, state_->pool), APR_SUCCESS);
  // About 16 MiB in lines of 1 KiB: three rotations. The lines are paced
  // by the queue's room (half of it kept free for the writer's own lines),
  // so that none is dropped however slowly the writer runs.
  const std::string line = "<INFO > " + std::string(1015, 'a') + "\n";
  const auto has_room = [&] { return apr_queue_size(state_->logqueue) < WARDEN_LOGQUEUE_SIZE / 2; };
  for (int i = 0; i < 16 * 1024; ++i) {
    if (!quenzo_test::eventually(has_room, std::chrono::seconds(60), std::chrono::milliseconds(1))) {
      ADD_FAILURE() << "the writer stopped taking lines after " << i;
      break;
    }
    warden_logfunc(line.c_str(), "INFO ", state_.state);
  }
  EXPECT_TRUE(quenzo_test::eventually([&] { return apr_queue_size(state_->logqueue) == 0; }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(10)));
  sys_log_register_callback(nullptr, nullptr);
  apr_queue_term(state_->logqueue);
  apr_status_t ignored;
  apr_thread_join(&ignored, writer);

  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_LE(fs::file_size(path + ".1"), static_cast<uintmax_t>(WARDEN_LOGFILE_LIMIT + 64 * 1024));
  EXPECT_GT(fs::file_size(path + ".1"), static_cast<uintmax_t>(WARDEN_LOGFILE_LIMIT));
  // The current file begins with the line that triggered the rotation,
  // soon followed by the version line.
  const std::string current = scratch.read("logs/deeper/warden.log");
  EXPECT_EQ(current.rfind(line, 0), 0u);
  EXPECT_NE(current.find("WARDEN Version: 3.2.6"), std::string::npos);
}

}  // namespace
