// Tracked memory: the block header and guard, error reports for repeated
// and damaged releases, the leak report and the growable buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_mem.h"
#include "stamp.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

sys_memhdr* header_of(void* p) { return reinterpret_cast<sys_memhdr*>(static_cast<char*>(p) - sizeof(sys_memhdr)); }

// Frees a block that the allocator deliberately left allocated (damaged or
// reported as leaked), so the sanitizer's leak check stays quiet.
void free_abandoned(void* p) { std::free(header_of(p)); }

struct Reports {
  std::vector<std::string> texts;
  std::vector<sys_memhdr*> headers;
};

void collect(sys_memhdr* hdr, const char* msg, void* user) {
  auto* r = static_cast<Reports*>(user);
  r->headers.push_back(hdr);
  r->texts.emplace_back(msg ? msg : "");
}

class TrackedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = sys_membegin(__FILE__, __LINE__);
    ASSERT_NE(inst_, nullptr);
    sys_memerror(inst_, collect, &reports_, __FILE__, __LINE__);
  }
  void TearDown() override { sys_memdestroy(&inst_); }

  sys_meminst* inst_ = nullptr;
  Reports reports_;
};

TEST_F(TrackedMemory, BlockCarriesHeaderGuardAndZeroedData) {
  auto* p = static_cast<unsigned char*>(sys_memcalloc(24, inst_, "src/a/alloc.c", 70000));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0);
  sys_memhdr* hdr = header_of(p);
  EXPECT_EQ(hdr->state, SYS_MEM_LIVE);
  EXPECT_EQ(hdr->size, 24u);
  EXPECT_STREQ(hdr->file, "src/a/alloc.c");
  EXPECT_EQ(hdr->line, 70000 % 65536);  // recorded modulo 65536
  int64_t guard;
  std::memcpy(&guard, p + 24, sizeof guard);  // right behind the data, unaligned
  EXPECT_EQ(guard, SYS_MEM_GUARD);
  EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 24);
  EXPECT_EQ(sys_memlink(inst_), hdr);
  EXPECT_EQ(inst_->newest, hdr);
  sys_memrelease(p, inst_, __FILE__, __LINE__);
  EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 0);
  EXPECT_TRUE(reports_.texts.empty());
}

TEST_F(TrackedMemory, ListIsNewestFirstAndResizeMovesBlockToHead) {
  void* a = sys_memcalloc(10, inst_, "a.c", 1);
  void* b = sys_memcalloc(20, inst_, "b.c", 2);
  EXPECT_EQ(sys_memlink(inst_), header_of(b));
  EXPECT_EQ(header_of(b)->older, header_of(a));
  EXPECT_EQ(header_of(a)->newer, header_of(b));
  std::memset(a, 'x', 10);
  a = sys_memrealloc(a, 4000, inst_, "c.c", 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(a), 10), std::string(10, 'x'));
  EXPECT_EQ(sys_memlink(inst_), header_of(a));
  EXPECT_EQ(inst_->newest, header_of(a));
  EXPECT_EQ(header_of(a)->older, header_of(b));
  EXPECT_STREQ(header_of(a)->file, "c.c");
  EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 4020);
  sys_memrelease(a, inst_, __FILE__, __LINE__);
  sys_memrelease(b, inst_, __FILE__, __LINE__);
  EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 0);
}

TEST_F(TrackedMemory, ReleasingNullDoesNothingAndWritesNothing) {
  ::testing::internal::CaptureStderr();
  sys_memrelease(nullptr, inst_, __FILE__, __LINE__);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(reports_.texts.empty());
}

TEST_F(TrackedMemory, SecondReleaseIsReportedAsRepeatedWithoutTouchingFreedMemory) {
  void* p = sys_memcalloc(32, inst_, __FILE__, __LINE__);
  void* other = sys_memcalloc(32, inst_, __FILE__, __LINE__);
  sys_memrelease(p, inst_, "first.c", 10);
  ::testing::internal::CaptureStderr();
  sys_memrelease(p, inst_, "second.c", 11);  // the sanitizer would flag any read of the freed header
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(reports_.texts.size(), 1u);
  EXPECT_THAT(reports_.texts[0], MatchesRegex("sys_free repeated on CLI 0x[0-9a-f]+ \\(HDR 0x[0-9a-f]+\\) - second\\.c\\(11\\)"));
  EXPECT_EQ(err, reports_.texts[0] + "\n");
  EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 32);  // the second release changed nothing
  EXPECT_EQ(sys_memlink(inst_), header_of(other));
  sys_memrelease(other, inst_, __FILE__, __LINE__);
}

// A released address stays known as released while other blocks come and
// go around it (enough of them to make the bookkeeping grow), and an
// address a resize moved away from is known as released too.
TEST_F(TrackedMemory, ReleasedAddressIsRecognisedAfterOtherBlocksCameAndWent) {
  struct Case {
    const char* name;
    // Takes the block, gives it back (or moves it) and returns what the
    // caller still holds.
    std::vector<void*> (*between)(void* block, sys_meminst* inst);
  };
  const Case cases[] = {
      {"released, then many blocks allocated and half of them released",
       [](void* block, sys_meminst* inst) {
         sys_memrelease(block, inst, "first.c", 1);
         std::vector<void*> held;
         for (int i = 0; i < 600; ++i) {
           // Of the same size, so from the same heap region (the heap
           // does not hand the released address out again here).
           void* other = sys_memcalloc(32, inst, __FILE__, __LINE__);
           EXPECT_NE(other, block);
           if (i % 2 == 0) {
             sys_memrelease(other, inst, __FILE__, __LINE__);
           } else {
             held.push_back(other);
           }
         }
         return held;
       }},
      {"moved by a resize",
       [](void* block, sys_meminst* inst) {
         void* blocker = sys_memcalloc(32, inst, __FILE__, __LINE__);
         void* moved = sys_memrealloc(block, 100000, inst, "grow.c", 2);
         EXPECT_NE(moved, nullptr);
         EXPECT_NE(moved, block);
         return std::vector<void*>{blocker, moved};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_ = Reports{};
    void* block = sys_memcalloc(32, inst_, __FILE__, __LINE__);
    const std::vector<void*> held = c.between(block, inst_);
    const int32_t inuse = sys_memusage(inst_, __FILE__, __LINE__);
    ::testing::internal::CaptureStderr();
    sys_memrelease(block, inst_, "again.c", 3);  // the sanitizer would flag any read of the freed header
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(reports_.texts.size(), 1u);
    EXPECT_THAT(reports_.texts[0], MatchesRegex("sys_free repeated on CLI 0x[0-9a-f]+ \\(HDR 0x[0-9a-f]+\\) - again\\.c\\(3\\)"));
    EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), inuse);
    for (void* p : held) sys_memrelease(p, inst_, __FILE__, __LINE__);
    EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 0);
    EXPECT_EQ(reports_.texts.size(), 1u);
  }
}

// An error callback may use the allocator itself: reports are made
// outside the instance lock.
TEST(TrackedMemoryCallback, CallbackMayAllocateFromTheSameInstance) {
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  ASSERT_NE(inst, nullptr);
  struct Seen {
    sys_meminst* inst;
    int calls = 0;
  } seen{inst};
  sys_memerror(
      inst,
      [](sys_memhdr*, const char*, void* user) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        void* scratch = sys_memcalloc(16, s->inst, __FILE__, __LINE__);
        sys_memrelease(scratch, s->inst, __FILE__, __LINE__);
      },
      &seen, __FILE__, __LINE__);
  void* p = sys_memcalloc(8, inst, __FILE__, __LINE__);
  sys_memrelease(p, inst, __FILE__, __LINE__);
  ::testing::internal::CaptureStderr();
  sys_memrelease(p, inst, __FILE__, __LINE__);
  EXPECT_EQ(sys_memrealloc(p, 4, inst, __FILE__, __LINE__), nullptr);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(sys_memusage(inst, __FILE__, __LINE__), 0);
  sys_memdestroy(&inst);
}

TEST_F(TrackedMemory, AddressNeverHandedOutIsReportedInvalid) {
  alignas(16) static char foreign[128];
  ::testing::internal::CaptureStderr();
  sys_memrelease(foreign + 64, inst_, "wild.c", 5);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("sys_free invalid on CLI"));
  ASSERT_EQ(reports_.texts.size(), 1u);
  EXPECT_EQ(sys_memrealloc(foreign + 64, 10, inst_, "wild.c", 6), nullptr);
  ASSERT_EQ(reports_.texts.size(), 2u);
  EXPECT_THAT(reports_.texts[1], HasSubstr("sys_memrealloc invalid on CLI"));
}

TEST_F(TrackedMemory, OverrunIsReportedAndBlockLeftUnlistedUncountedAllocated) {
  auto* p = static_cast<char*>(sys_memcalloc(16, inst_, __FILE__, __LINE__));
  void* keep = sys_memcalloc(8, inst_, __FILE__, __LINE__);
  p[16] = 'X';  // one byte past the end: into the guard
  ::testing::internal::CaptureStderr();
  sys_memrelease(p, inst_, "over.c", 42);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(reports_.texts.size(), 1u);
  EXPECT_THAT(reports_.texts[0], MatchesRegex("sys_free invalid on CLI 0x[0-9a-f]+ \\(HDR 0x[0-9a-f]+\\) - over\\.c\\(42\\)"));
  EXPECT_EQ(reports_.headers[0], header_of(p));
  EXPECT_EQ(err, reports_.texts[0] + "\n");
  EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 8);
  EXPECT_EQ(sys_memlink(inst_), header_of(keep));
  EXPECT_EQ(header_of(keep)->older, nullptr);
  EXPECT_EQ(header_of(p)->state, 0);  // still readable: not freed

  // Releasing it again is reported, not crashed on.
  sys_memrelease(p, inst_, "over.c", 43);
  EXPECT_EQ(reports_.texts.size(), 2u);
  sys_memrelease(keep, inst_, __FILE__, __LINE__);
  free_abandoned(p);
}

TEST_F(TrackedMemory, ResizeOfDamagedBlockIsRefused) {
  auto* p = static_cast<char*>(sys_memcalloc(5, inst_, __FILE__, __LINE__));
  p[5] = 0;
  EXPECT_EQ(sys_memrealloc(p, 50, inst_, "re.c", 9), nullptr);
  ASSERT_EQ(reports_.texts.size(), 1u);
  EXPECT_THAT(reports_.texts[0], HasSubstr("sys_realloc invalid on CLI"));
  EXPECT_EQ(sys_memusage(inst_, __FILE__, __LINE__), 0);
  free_abandoned(p);
}

TEST(TrackedMemoryMessages, BadArgumentsAreReportedOnStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sys_memrealloc(nullptr, 10, nullptr, "n.c", 1), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "sys_memrealloc: trying to realloc a NULL pointer n.c 1\n");
  EXPECT_EQ(glomeminst, nullptr);  // nothing allocated, no default created

  int dummy;
  ::testing::internal::CaptureStderr();
  sys_memrelease(&dummy, nullptr, "n.c", 2);
  EXPECT_EQ(sys_memrealloc(&dummy, 4, nullptr, "n.c", 3), nullptr);
  EXPECT_EQ(sys_memusage(nullptr, "n.c", 4), 0);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "sys_memrelease: instance not found n.c 2\n"
            "sys_memrealloc: invalid instance n.c 3\n"
            "sys_memusage: invalid instance n.c 4\n");

  sys_meminst bogus{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sys_memcalloc(4, &bogus, "m.c", 1), nullptr);
  sys_memrelease(&dummy, &bogus, "m.c", 2);
  EXPECT_EQ(sys_memusage(&bogus, "m.c", 3), 0);
  sys_memerror(&bogus, nullptr, nullptr, "m.c", 4);
  EXPECT_EQ(sys_memfinish(&bogus, "m.c", 5), 0);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "sys_memcalloc: magic number does not match m.c 1\n"
            "sys_memrelease: magic number does not match m.c 2\n"
            "sys_memusage: magic number does not match m.c 3\n"
            "sys_memerror: magic number does not match m.c 4\n"
            "sys_memfinish: magic number does not match m.c 5\n");
}

TEST(TrackedMemoryDefault, FirstAllocationCreatesDefaultOnceAcrossThreads) {
  ASSERT_EQ(glomeminst, nullptr);
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocks; ++i) blocks.push_back(sys_calloc(static_cast<size_t>(1 + i % 200)));
      for (void* b : blocks) sys_free(b);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(glomeminst, nullptr);
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), 0);
  EXPECT_EQ(sys_memlink(nullptr), nullptr);
  EXPECT_EQ(glomeminst->newest, nullptr);
  EXPECT_EQ(sys_memfinish(nullptr, __FILE__, __LINE__), 0);
  EXPECT_EQ(glomeminst, nullptr);
}

class LeakReport : public ::testing::Test {
 protected:
  quenzo_test::ScratchDir scratch_{"kitbag-leak"};
  quenzo_test::WorkingFolder inside_{scratch_.path()};
};

// One line of a leak report, with the slot of the block it stands for.
struct ReportLine {
  int slot;
  std::string file;
  int line;
  size_t size;
};

// The list the report must show after a script of steps (each with its
// thread, kind, slot, size and line): newest first, as the steps made it.
template <typename Step>
std::vector<ReportLine> newest_first_list(const std::vector<Step>& script, const char* const* files) {
  std::vector<ReportLine> model;
  auto unlist = [&model](int slot) {
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->slot == slot) {
        model.erase(it);
        return;
      }
    }
  };
  for (const Step& step : script) {
    if (step.kind != Step::alloc) unlist(step.slot);
    if (step.kind != Step::release)
      model.insert(model.begin(), ReportLine{step.slot, files[step.thread], step.line, step.size});
  }
  return model;
}

// Makes one step of a script on its block.
template <typename Step>
void make_step(const Step& step, void*& block, sys_meminst* inst, const char* file) {
  if (step.kind == Step::alloc) {
    block = sys_memcalloc(step.size, inst, file, step.line);
  } else if (step.kind == Step::resize) {
    block = sys_memrealloc(block, step.size, inst, file, step.line);
  } else {
    sys_memrelease(block, inst, file, 0);
    block = nullptr;
  }
}

// Finishes the instance and checks that the bytes in use and the report's
// lines, in their order, are those of the list.
void expect_report_of(sys_meminst* inst, const std::vector<ReportLine>& model) {
  int64_t total = 0;
  std::string expected;
  for (const ReportLine& l : model) {
    total += static_cast<int64_t>(l.size);
    expected += "file:" + l.file + " line:" + std::to_string(l.line) + " size:" + std::to_string(l.size) + "\n";
  }
  ASSERT_FALSE(model.empty());
  EXPECT_EQ(sys_memusage(inst, __FILE__, __LINE__), total);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sys_memfinish(inst, __FILE__, __LINE__), total);
  ::testing::internal::GetCapturedStderr();

  std::ifstream in("memleak.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string report = ss.str();
  const size_t body = report.find("\n\n");
  ASSERT_NE(body, std::string::npos) << report;
  EXPECT_EQ(report.substr(body + 2), expected + "\n<\n\n\n");
}

TEST_F(LeakReport, TwoLeakedBlocksAreReportedNewestFirst) {
  setenv("WARDENLOGMEMLEAK", "1", 1);
  void* a = sys_memcalloc(100, nullptr, "src/x/first.c", 11);
  void* b = sys_memcalloc(23, nullptr, "second.c", 22);
  void* c = sys_memcalloc(7, nullptr, "freed.c", 33);
  sys_free(c);
  Reports reports;
  sys_memerror(nullptr, collect, &reports, __FILE__, __LINE__);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sys_memfinish(nullptr, __FILE__, __LINE__), 123);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "memory leak detected, memory report created: \"memleak.log\"\n");
  EXPECT_EQ(glomeminst, nullptr);
  ASSERT_EQ(reports.headers.size(), 1u);
  EXPECT_EQ(reports.headers[0], nullptr);

  std::ifstream in("memleak.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string report = ss.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(report, m,
                               std::regex("> memory leak report: [A-Z][a-z]{2} [A-Z][a-z]{2} \\d{2} "
                                          "\\d{2}:\\d{2}:\\d{2} \\d{4} \\(pid: (\\d+)\\)\n\n"
                                          "file:second\\.c line:22 size:23\n"
                                          "file:src/x/first\\.c line:11 size:100\n"
                                          "\n<\n\n\n")))
      << report;
  EXPECT_EQ(std::stoi(m[1]), getpid());
  free_abandoned(a);
  free_abandoned(b);
}

// Threads that allocate, resize and release in an order fixed by a baton
// passed outside the allocator (so only the clock and the allocator's own
// bookkeeping can order their blocks), while another thread allocates and
// releases all along: the report holds exactly the lines, in the order and
// with the total, of one newest-first list that saw the same steps.
TEST_F(LeakReport, ThreadsLeaveTheReportOfOneNewestFirstList) {
  setenv("WARDENLOGMEMLEAK", "1", 1);
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  ASSERT_NE(inst, nullptr);

  struct Step {
    int thread;
    enum Kind { alloc, resize, release } kind;
    int slot;
    size_t size;
    int line;
  };
  constexpr int kThreads = 4;
  constexpr int kSlots = 48;
  const char* const files[kThreads] = {"alpha.c", "beta.c", "gamma.c", "delta.c"};
  std::vector<Step> script;
  std::vector<bool> used(kSlots, false);
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (int i = 0; i < 400; ++i) {
    const int thread = static_cast<int>(next(kThreads));
    const int slot = static_cast<int>(next(kSlots));
    const size_t size = 1 + next(i % 7 == 0 ? 9000 : 300);
    if (!used[static_cast<size_t>(slot)]) {
      script.push_back({thread, Step::alloc, slot, size, 1000 + i});
      used[static_cast<size_t>(slot)] = true;
    } else if (next(3) == 0) {
      script.push_back({thread, Step::resize, slot, size, 1000 + i});
    } else {
      script.push_back({thread, Step::release, slot, 0, 0});
      used[static_cast<size_t>(slot)] = false;
    }
  }

  const std::vector<ReportLine> model = newest_first_list(script, files);

  std::vector<void*> blocks(kSlots, nullptr);
  std::mutex baton;
  std::condition_variable turn_changed;
  size_t turn = 0;
  std::atomic<bool> done{false};
  std::thread noise([&] {
    std::vector<void*> mine;
    while (!done.load()) {
      for (int i = 0; i < 32; ++i) mine.push_back(sys_memcalloc(static_cast<size_t>(8 + i * 40), inst, "noise.c", i));
      for (void* b : mine) sys_memrelease(b, inst, "noise.c", 0);
      mine.clear();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_lock<std::mutex> lock(baton);
      for (;;) {
        turn_changed.wait(lock, [&] { return turn == script.size() || script[turn].thread == t; });
        if (turn == script.size()) return;
        const Step& step = script[turn];
        void*& block = blocks[static_cast<size_t>(step.slot)];
        lock.unlock();
        make_step(step, block, inst, files[t]);
        lock.lock();
        ++turn;
        turn_changed.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  noise.join();

  expect_report_of(inst, model);
  for (void* b : blocks) {
    if (b) free_abandoned(b);
  }
}

// Threads take turns by a baton outside the allocator, in stretches where
// one of them allocates alone (and stamps its blocks without the clock) and
// stretches where another thread allocates all along; some turns begin by
// allocating alone until the turn's thread owns the stamps, others go
// straight to their step, so that a thread that owned the stamps steps
// again after others did. The report is exactly that of one newest-first
// list that saw the same steps.
TEST_F(LeakReport, TurnsAloneAndTogetherLeaveTheReportOfOneNewestFirstList) {
  setenv("WARDENLOGMEMLEAK", "1", 1);
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  ASSERT_NE(inst, nullptr);

  struct Step {
    int thread;
    enum Kind { alloc, resize, release } kind;
    int slot;
    size_t size;
    int line;
    bool own_first;  // allocate alone until the stamps are this thread's
    bool together;   // the noise thread allocates during this step
  };
  constexpr int kThreads = 3;
  constexpr int kSlots = 24;
  const char* const files[kThreads] = {"north.c", "south.c", "east.c"};
  std::vector<Step> script;
  std::vector<bool> used(kSlots, false);
  uint32_t seed = 4242;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  bool together = false;
  int stretch = 0;
  for (int i = 0; i < 240; ++i) {
    if (stretch-- == 0) {
      together = !together;
      stretch = 4 + static_cast<int>(next(12));
    }
    const int thread = static_cast<int>(next(kThreads));
    const int slot = static_cast<int>(next(kSlots));
    const size_t size = 1 + next(i % 5 == 0 ? 5000 : 200);
    const bool own_first = !together && next(2) == 0;
    if (!used[static_cast<size_t>(slot)]) {
      script.push_back({thread, Step::alloc, slot, size, 2000 + i, own_first, together});
      used[static_cast<size_t>(slot)] = true;
    } else if (next(3) == 0) {
      script.push_back({thread, Step::resize, slot, size, 2000 + i, own_first, together});
    } else {
      script.push_back({thread, Step::release, slot, 0, 0, own_first, together});
      used[static_cast<size_t>(slot)] = false;
    }
  }

  const std::vector<ReportLine> model = newest_first_list(script, files);

  // The noise thread allocates while `noisy` holds and says when it has
  // stopped, so that a stretch alone has no other thread allocating.
  std::mutex noise_mutex;
  std::condition_variable noise_changed;
  bool noisy = false, noise_parked = true, noise_done = false;
  std::thread noise([&] {
    std::vector<void*> mine;
    std::unique_lock<std::mutex> lock(noise_mutex);
    for (;;) {
      noise_parked = !noisy;
      noise_changed.notify_all();
      noise_changed.wait(lock, [&] { return noisy || noise_done; });
      if (noise_done) return;
      noise_parked = false;
      lock.unlock();
      for (int i = 0; i < 16; ++i) mine.push_back(sys_memcalloc(static_cast<size_t>(16 + i * 24), inst, "noise.c", i));
      for (void* b : mine) sys_memrelease(b, inst, "noise.c", 0);
      mine.clear();
      lock.lock();
    }
  });
  auto set_noise = [&](bool on) {
    std::unique_lock<std::mutex> lock(noise_mutex);
    noisy = on;
    noise_changed.notify_all();
    return on || noise_changed.wait_for(lock, std::chrono::seconds(30), [&] { return noise_parked; });
  };

  std::vector<void*> blocks(kSlots, nullptr);
  std::mutex baton;
  std::condition_variable turn_changed;
  size_t turn = 0;
  std::atomic<int> owned_steps{0}, wanted_owned{0};
  std::atomic<bool> noise_stopped{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_lock<std::mutex> lock(baton);
      for (;;) {
        turn_changed.wait(lock, [&] { return turn == script.size() || script[turn].thread == t; });
        if (turn == script.size()) return;
        const Step& step = script[turn];
        void*& block = blocks[static_cast<size_t>(step.slot)];
        lock.unlock();
        if (!set_noise(step.together)) noise_stopped = false;
        if (step.own_first) {
          ++wanted_owned;
          for (int i = 0; i < 200000 && !kitbag::stamps_without_clock(); ++i) {
            sys_memrelease(sys_memcalloc(40, inst, "warm.c", i), inst, "warm.c", 0);
          }
          if (kitbag::stamps_without_clock()) ++owned_steps;
        }
        make_step(step, block, inst, files[t]);
        lock.lock();
        ++turn;
        turn_changed.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(noise_mutex);
    noise_done = true;
    noise_changed.notify_all();
  }
  noise.join();
  EXPECT_TRUE(noise_stopped.load());
  // Every turn that allocated alone first made its step without the clock.
  EXPECT_GT(wanted_owned.load(), 20);
  EXPECT_EQ(owned_steps.load(), wanted_owned.load());

  expect_report_of(inst, model);
  for (void* b : blocks) {
    if (b) free_abandoned(b);
  }
}

TEST_F(LeakReport, SwitchedOffOrUnsetWritesNothing) {
  for (const char* value : {"0", static_cast<const char*>(nullptr)}) {
    if (value) {
      setenv("WARDENLOGMEMLEAK", value, 1);
    } else {
      unsetenv("WARDENLOGMEMLEAK");
    }
    sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
    void* p = sys_memcalloc(64, inst, __FILE__, __LINE__);
    // The switch is read once per process: the first finish decides.
    EXPECT_EQ(sys_memfinish(inst, __FILE__, __LINE__), 0);
    EXPECT_FALSE(fs::exists("memleak.log"));
    free_abandoned(p);
  }
}

TEST(CopyBuffer, EmptyBufferStartsWithSpareRoomAndStaysTerminated) {
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  int32_t capacity = 0, length = 0;
  char* buffer = nullptr;
  EXPECT_EQ(_sys_copybuffer(&capacity, &length, &buffer, "", 0, inst, __FILE__, __LINE__), 0);
  EXPECT_EQ(buffer, nullptr);  // nothing appended, nothing allocated

  EXPECT_EQ(_sys_copybuffer(&capacity, &length, &buffer, "0123456789", 10, inst, __FILE__, __LINE__), 0);
  EXPECT_EQ(capacity, 8212);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(header_of(buffer)->size, 8213u);
  EXPECT_STREQ(buffer, "0123456789");

  std::string big(9000, 'b');
  EXPECT_EQ(_sys_copybuffer(&capacity, &length, &buffer, big.data(), 9000, inst, __FILE__, __LINE__), 0);
  EXPECT_EQ(capacity, 10 + 2 * 9000);
  EXPECT_EQ(length, 9010);
  EXPECT_EQ(std::string(buffer), "0123456789" + big);
  sys_memrelease(buffer, inst, __FILE__, __LINE__);
  sys_memdestroy(&inst);
  EXPECT_EQ(inst, nullptr);
}

TEST(CopyBufferDeathTest, NullArgumentsEndTheProcessWithStatusThree) {
  int32_t capacity = 0, length = 0;
  char* buffer = nullptr;
  EXPECT_EXIT(_sys_copybuffer(nullptr, &length, &buffer, "x", 1, nullptr, __FILE__, __LINE__),
              ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(_sys_copybuffer(&capacity, &length, &buffer, nullptr, 1, nullptr, __FILE__, __LINE__),
              ::testing::ExitedWithCode(3), "");
}

TEST(TempPool, PoolOwnsItsAllocator) {
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(sys_temp_pool(&pool), 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(apr_pool_allocator_get(pool) != nullptr, true);
  EXPECT_EQ(apr_allocator_owner_get(apr_pool_allocator_get(pool)), pool);
  EXPECT_NE(apr_palloc(pool, 1000), nullptr);
  apr_pool_destroy(pool);  // frees the allocator too; the sanitizer checks the rest
}

#ifdef KITBAG_ALLOC_FAILURES
// The test builds' provoked failures: which allocation fails, how many are
// counted, and that a provoked failed resize leaves nothing allocated.
TEST(ProvokedFailures, FailTheChosenAllocationsAndCountEveryAttempt) {
  struct Case {
    const char* label;
    void (*arm)();
    std::vector<bool> succeeds;  // of six allocations in a row
  };
  const Case cases[] = {
      {"first", [] { sys_memfail_nth(1); }, {false, true, true, true, true, true}},
      {"third, once", [] { sys_memfail_nth(3); }, {true, true, false, true, true, true}},
      {"every one after two", [] { sys_memfail_after(2); }, {true, true, false, false, false, false}},
      {"every one", [] { sys_memfail_after(0); }, {false, false, false, false, false, false}},
      {"none", [] { sys_memfail_off(); }, {true, true, true, true, true, true}},
      {"disarmed by n = 0", [] { sys_memfail_nth(0); }, {true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    const int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
    c.arm();
    std::vector<bool> got;
    for (int i = 0; i < 6; ++i) {
      void* block = sys_calloc(8);
      got.push_back(block != nullptr);
      sys_free(block);
    }
    EXPECT_EQ(sys_memfail_count(), 6) << c.label;
    sys_memfail_off();
    EXPECT_EQ(got, c.succeeds) << c.label;
    EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before) << c.label;
  }
}

TEST(ProvokedFailures, AFailedResizeGivesTheOldBlockBack) {
  const int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  void* block = sys_calloc(100);
  ASSERT_NE(block, nullptr);
  sys_memfail_nth(1);
  EXPECT_EQ(sys_realloc(block, 200), nullptr);
  sys_memfail_off();
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
  sys_free(block);  // reported as repeated, never read (the sanitizer would see it)
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
}
#endif

}  // namespace
