/*
 * The threads that take the agent's requests off its request queue and run
 * them, without handing each request from a reader thread to a worker.
 *
 * `executors` + 1 threads share two roles. One thread at a time reads (it
 * waits on the queue); when it has an item and fewer than `executors` items
 * run, it runs the item itself and another thread takes over the reading,
 * so an item starts on the thread that the queue woke. When `executors`
 * items run already, the reader keeps the item in a waiting list, in the
 * order read, and reads on: the queue is emptied as fast as it fills
 * whatever the items do, as a reader with a pool of workers behind it
 * would. A thread that finishes an item runs the oldest waiting one before
 * it reads again.
 *
 * The end: `read` answers an empty pointer (the queue was signalled or
 * broken). Items that run finish, items still waiting are destroyed
 * without running, and serve() returns once every thread has ended.
 */
#ifndef SCULLERY_TAKERS_H
#define SCULLERY_TAKERS_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace scullery {

template <typename Item>
class RequestTakers {
 public:
  // Waits for the next item; an empty pointer ends the service.
  using Read = std::function<std::unique_ptr<Item>()>;
  // Runs one item (it owns it).
  using Run = std::function<void(std::unique_ptr<Item>)>;

  RequestTakers(int executors, Read read, Run run)
      : executors_(executors < 1 ? 1 : executors), read_(std::move(read)), run_(std::move(run)) {}
  RequestTakers(const RequestTakers&) = delete;
  RequestTakers& operator=(const RequestTakers&) = delete;

  // Whether the service is ending (`read` answered nothing); any thread.
  bool stopping() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopping_;
  }

  // Serves until `read` answers nothing and every thread has ended. Returns
  // the number of threads that served; fewer than two (a reader and one to
  // run) serve nothing, and `failure` then holds why a thread could not be
  // started.
  int serve(std::system_error* failure = nullptr) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = false;
      reading_ = true;  // no thread reads before all have started
    }
    for (int k = 0; k <= executors_; ++k) {
      try {
        threads.emplace_back([this] { take(); });
      } catch (const std::system_error& e) {
        if (failure) *failure = e;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      // With fewer threads, fewer items run at once, so that one thread is
      // always left to read.
      running_limit_ = static_cast<int>(threads.size()) - 1;
      stopping_ = threads.size() < 2;
      reading_ = false;
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
    std::deque<std::unique_ptr<Item>> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      dropped.swap(waiting_);
    }
    return threads.size() < 2 ? 0 : static_cast<int>(threads.size());
  }

 private:
  // One thread's life: run the oldest waiting item when one may run, read
  // when no thread reads, otherwise wait.
  void take() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stopping_ || may_run_waiting() || !reading_; });
      if (stopping_) return;
      if (may_run_waiting()) {
        std::unique_ptr<Item> item = std::move(waiting_.front());
        waiting_.pop_front();
        run_here(guard, std::move(item));
        continue;
      }
      reading_ = true;
      guard.unlock();
      std::unique_ptr<Item> item = read_();
      guard.lock();
      reading_ = false;
      if (!item) {
        stopping_ = true;
        wake_.notify_all();
        return;
      }
      if (running_ < running_limit_ && waiting_.empty()) {
        run_here(guard, std::move(item));
      } else {
        waiting_.push_back(std::move(item));  // this thread reads on, or runs the oldest
      }
    }
  }

  bool may_run_waiting() const { return !waiting_.empty() && running_ < running_limit_; }

  // Runs the item with the lock given up; a thread that waits takes over
  // the reading meanwhile.
  void run_here(std::unique_lock<std::mutex>& guard, std::unique_ptr<Item> item) {
    ++running_;
    const bool hand_over = !reading_;
    guard.unlock();
    if (hand_over) wake_.notify_one();
    run_(std::move(item));
    guard.lock();
    --running_;
  }

  const int executors_;
  Read read_;
  Run run_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Item>> waiting_;
  int running_ = 0;
  int running_limit_ = 0;
  bool reading_ = false;
  bool stopping_ = false;
};

}  // namespace scullery

#endif
