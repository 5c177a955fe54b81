// The object pool: zeroed objects, reuse of recycled ones, the recycle
// callback, destruction, threads, and the abort on a foreign address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_pool.h"

namespace {

// Each test that uses a pool creates its own and ends with syspool_destroy, so no lists or
// callbacks pass from one test to the next. Objects are used as Record, whose number and text show
// whether old bytes survive a trip through the free list. Recycled gathers the addresses the pool
// hands to its recycle callback. The death tests send log lines to stderr, because EXPECT_EXIT
// matches its pattern against what the dying child process writes there.
struct Record {
  int64_t id;
  char text[40];
};

// The pool calls back through a plain function pointer, so note is static and finds its object
// through the user pointer. The instance must outlive syspool_destroy, which calls back for
// objects still in use.
struct Recycled {
  std::vector<void*> objects;
  static void note(void* object, void* user) { static_cast<Recycled*>(user)->objects.push_back(object); }
};

void log_to_stderr(const char* line, const char*, void*) { std::fputs(line, stderr); }

TEST(Pool, GetGivesZeroedDistinctObjects) {
  syspool* pool = syspool_create(sizeof(Record), __FILE__, __LINE__);
  ASSERT_NE(pool, nullptr);
  auto* a = static_cast<Record*>(syspool_get(pool));
  auto* b = static_cast<Record*>(syspool_get(pool));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->id, 0);
  // The last byte of the text shows that the zeroing reaches the end of the object, not just its
  // first field.
  EXPECT_EQ(a->text[39], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(max_align_t), 0u);
  std::memset(a, 0x5A, sizeof *a);  // the whole object is usable
  syspool_destroy(pool);
}

TEST(Pool, RecycledObjectComesBackZeroed) {
  syspool* pool = syspool_create(sizeof(Record), __FILE__, __LINE__);
  auto* a = static_cast<Record*>(syspool_get(pool));
  a->id = 42;
  std::strcpy(a->text, "left over");
  syspool_recycle(pool, a);
  auto* again = static_cast<Record*>(syspool_get(pool));
  // syspool_get looks in the free list before it allocates, and the node just given back is the
  // only one there, so the address must be the same.
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->id, 0);
  EXPECT_STREQ(again->text, "");
  syspool_destroy(pool);
}

TEST(Pool, RecycleCallbackRunsOnRecycleAndOnDestroyOfObjectsInUse) {
  syspool* pool = syspool_create(sizeof(Record), __FILE__, __LINE__);
  Recycled seen;
  syspool_callback_recycle(pool, Recycled::note, &seen);
  void* a = syspool_get(pool);
  void* b = syspool_get(pool);
  void* c = syspool_get(pool);
  syspool_recycle(pool, b);
  EXPECT_THAT(seen.objects, ::testing::ElementsAre(b));
  // Emptied so that the check after destroy sees only the calls made by destroy.
  seen.objects.clear();
  syspool_destroy(pool);  // b is in the free list: no callback for it
  // The order is left open because it follows the used list: a new node goes in behind the first,
  // so three gets give a, c, b.
  EXPECT_THAT(seen.objects, ::testing::UnorderedElementsAre(a, c));
}

TEST(Pool, DestroyReleasesEveryNode) {
  // Read before the pool exists, so that the pool's own block must be released too, not only its
  // nodes.
  int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  syspool* pool = syspool_create(sizeof(Record), __FILE__, __LINE__);
  std::vector<void*> out;
  for (int i = 0; i < 10; ++i) out.push_back(syspool_get(pool));
  // Gives back indices 0, 2, 4, 6 and 8: destroy then finds five nodes in the free list and five
  // in the used list, which it releases in separate steps.
  for (int i = 0; i < 5; ++i) syspool_recycle(pool, out[static_cast<size_t>(i) * 2]);
  syspool_destroy(pool);
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
}

TEST(Pool, NullPoolIsHarmless) {
  EXPECT_EQ(syspool_get(nullptr), nullptr);
  // The pool is checked before the object is searched for, so this returns instead of reaching the
  // abort.
  syspool_recycle(nullptr, nullptr);
  syspool_callback_recycle(nullptr, nullptr, nullptr);
  syspool_destroy(nullptr);
}

TEST(Pool, ThreadsShareAPool) {
  syspool* pool = syspool_create(sizeof(Record), __FILE__, __LINE__);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool, t] {
      for (int i = 0; i < 500; ++i) {
        auto* r = static_cast<Record*>(syspool_get(pool));
        if (!r || r->id != 0) std::abort();
        // Never 0, even for thread 0, so a reused object that was not cleared fails the check
        // above.
        r->id = t + 1;
        syspool_recycle(pool, r);
      }
    });
  }
  // After the joins no thread touches the pool, so its lists can be read below without the lock.
  for (auto& th : threads) th.join();
  // Every object came back, and no more were made than were ever out at once.
  EXPECT_EQ(pool->used, nullptr);
  int32_t kept = _ll_count(&pool->freelist);
  EXPECT_GE(kept, 1);
  // A thread holds one object at a time, and a node is allocated only when the free list is empty,
  // so four threads can never need a fifth.
  EXPECT_LE(kept, 4);
  syspool_destroy(pool);
}

using PoolDeathTest = ::testing::Test;

TEST_F(PoolDeathTest, RecyclingAForeignAddressAborts) {
  syspool* pool = syspool_create(sizeof(Record), "creator.c", 77);
  ASSERT_NE(pool, nullptr);
  Record foreign{};
  sys_log_register_callback(log_to_stderr, nullptr);
  // The abort happens in a child process; the pool in this process is untouched and can still be
  // destroyed below.
  EXPECT_EXIT(syspool_recycle(pool, &foreign), ::testing::KilledBySignal(SIGABRT),
              "<FATAL> .* - Attempted to recycle an invalid object: 0x[0-9A-F]+ - creator: creator.c:77; "
              "\\[.* - syspool_recycle - ");
  sys_log_register_callback(nullptr, nullptr);
  syspool_destroy(pool);
}

TEST_F(PoolDeathTest, RecyclingTwiceAborts) {
  syspool* pool = syspool_create(sizeof(Record), "creator.c", 78);
  void* a = syspool_get(pool);
  syspool_recycle(pool, a);
  sys_log_register_callback(log_to_stderr, nullptr);
  // The first recycle moved the node to the free list, and the search walks only the used list, so
  // the same address now counts as foreign.
  EXPECT_EXIT(syspool_recycle(pool, a), ::testing::KilledBySignal(SIGABRT), "Attempted to recycle an invalid object");
  sys_log_register_callback(nullptr, nullptr);
  syspool_destroy(pool);
}

}  // namespace
