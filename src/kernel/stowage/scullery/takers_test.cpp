// The request takers: every request read runs once, at most the executors'
// count at once; reading goes on while every executor is busy; at the end
// running requests finish and waiting ones are dropped unrun.
#include "takers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.h"

namespace scullery {
namespace {

using namespace std::chrono_literals;

// One request; counts its end, run or not.
struct Item {
  Item(int n, std::atomic<int>& ended) : number(n), ends(ended) {}
  ~Item() { ends.fetch_add(1); }
  int number;
  std::atomic<int>& ends;
};

TEST(RequestTakers, RunEveryItemOnceWithAtMostTheExecutorsAtOnce) {
  const struct {
    int executors;
    int items;
  } cases[] = {{1, 200}, {3, 400}, {8, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executors);
    std::atomic<int> ended{0};
    std::mutex lock;
    std::condition_variable all_ran;
    std::multiset<int> ran;
    int next = 0;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    RequestTakers<Item> takers(
        c.executors,
        [&]() -> std::unique_ptr<Item> {
          if (next < c.items) return std::make_unique<Item>(++next, ended);
          // The end only once every item ran (bounded: a lost item fails below).
          std::unique_lock<std::mutex> guard(lock);
          all_ran.wait_for(guard, 30s, [&] { return static_cast<int>(ran.size()) == c.items; });
          return nullptr;
        },
        [&](std::unique_ptr<Item> item) {
          const int now = running.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          if (item->number % 7 == 0) std::this_thread::sleep_for(1ms);
          running.fetch_sub(1);
          std::lock_guard<std::mutex> guard(lock);
          ran.insert(item->number);
          all_ran.notify_all();
        });
    EXPECT_EQ(takers.serve(), c.executors + 1);
    ASSERT_EQ(static_cast<int>(ran.size()), c.items);
    EXPECT_EQ(*ran.begin(), 1);
    EXPECT_EQ(*ran.rbegin(), c.items);
    EXPECT_EQ(std::set<int>(ran.begin(), ran.end()).size(), ran.size()) << "an item ran twice";
    EXPECT_LE(most.load(), c.executors);
    EXPECT_EQ(ended.load(), c.items);
  }
}

TEST(RequestTakers, ReadOnWhileEveryExecutorIsBusyAndDropWaitingItemsAtTheEnd) {
  constexpr int kExecutors = 2;
  constexpr int kWaiting = 3;
  std::atomic<int> ended{0};
  std::atomic<int> reads{0};
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::set<int> ran;
  RequestTakers<Item> takers(
      kExecutors,
      [&]() -> std::unique_ptr<Item> {
        const int n = reads.fetch_add(1) + 1;
        if (n <= kExecutors + kWaiting) return std::make_unique<Item>(n, ended);
        return nullptr;  // the end, while both executors still hold their item
      },
      [&](std::unique_ptr<Item> item) {
        std::unique_lock<std::mutex> guard(lock);
        ran.insert(item->number);
        opened.wait_for(guard, 30s, [&] { return open; });
      });
  std::future<int> served = std::async(std::launch::async, [&] { return takers.serve(); });
  // The executors are held, yet every item is read and the end comes.
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return takers.stopping() && ran.size() == kExecutors;
      },
      30s, 5ms));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(ran, (std::set<int>{1, 2}));
    open = true;
  }
  opened.notify_all();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get(), kExecutors + 1);
  EXPECT_EQ(ran, (std::set<int>{1, 2})) << "an item waiting at the end ran";
  EXPECT_EQ(reads.load(), kExecutors + kWaiting + 1);
  EXPECT_EQ(ended.load(), kExecutors + kWaiting) << "every item, run or dropped, is freed";
}

TEST(RequestTakers, EndAtOnceWhenTheFirstReadAnswersNothing) {
  int runs = 0;
  RequestTakers<Item> takers(4, [] { return std::unique_ptr<Item>(); }, [&](std::unique_ptr<Item>) { ++runs; });
  EXPECT_EQ(takers.serve(), 5);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(takers.stopping());
}

}  // namespace
}  // namespace scullery
