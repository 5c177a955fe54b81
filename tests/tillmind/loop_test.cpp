// The POS controller's message loop and dispatch with test handlers, in
// this process: tokens without a handler, the common request check, the
// state check's refusal, and a request acting on the POS its parameter
// names whichever service it was sent to.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "dispatch.h"
#include "kitbag/cxx/lock.h"
#include "support/params.h"
#include "support/tracked.h"
#include "switchyard/cxx/reply.h"

namespace tillmind_test {
namespace {

// Answers TK_SYS_ACK with the POS id of the context it found.
void echo_posid(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 3, 2, &check)) return;
  switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, FM_PARAM, std::to_string(check.ctx->posid));
}

// Refuses TK_POS_USERLOGIN with 22 and a message.
int refuse_login(controller_ctx*, MB_Message* request, char* message, size_t size) {
  if (request->token != TK_POS_USERLOGIN) return 0;
  std::snprintf(message, size, "not now");
  request->token = TK_SYS_NAK;
  return 22;
}

const pos_handler_row kTestHandlers[] = {
    {TK_POS_SETLANG, echo_posid},
    {TK_POS_USERLOGIN, echo_posid},
    {TK_POS_GETSTATE, nullptr},
};

class Dispatch : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    configure({}, {pos_group("POS1"), pos_group("POS2")});
    ASSERT_EQ(start([](controller_ctx* ctl) {
                ctl->handlers = kTestHandlers;
                ctl->handler_count = std::size(kTestHandlers);
                ctl->verify = refuse_login;
              }),
              0)
        << log_.text();
  }
};

TEST_F(Dispatch, EveryRequestIsAnsweredOnceByItsHandlerOrRefused) {
  struct Case {
    const char* label;
    int service;  // the POS service it is sent to
    int32_t token;
    int32_t format;
    std::string data;
    int32_t answer;
    std::string answer_data;
    std::string warning;  // empty: no WARN line
  };
  const Case cases[] = {
      {"served", 1, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"1", "pt"}), TK_SYS_ACK, "1", ""},
      {"the POS of the parameter", 2, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"1", "pt"}, true), TK_SYS_ACK, "1", ""},
      {"a row without handler", 1, TK_POS_GETSTATE, FM_PARAM, quenzo_test::params({"1"}), TK_SYS_NAK, "", ""},
      {"a token without row", 1, TK_POS_GETMODEL, FM_PARAM, quenzo_test::params({"1"}), TK_SYS_NAK, "", ""},
      {"another format", 1, TK_POS_SETLANG, FM_STRING, "1", TK_SYS_NAK, "",
       "Received TK_POS_SETLANG with unkown format: " + std::to_string(FM_STRING)},
      {"too few parameters", 1, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"1"}), TK_SYS_NAK, "",
       "Received TK_POS_SETLANG with only 1 parameter(s). expected 2"},
      {"no data", 1, TK_POS_SETLANG, FM_PARAM, "", TK_SYS_NAK, "",
       "Received TK_POS_SETLANG with only 0 parameter(s). expected 2"},
      {"an unknown POS", 1, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"5", "pt"}), TK_SYS_NAK, "",
       "TK_POS_SETLANG - could not find context for posid: 5"},
      {"refused by the state check", 1, TK_POS_USERLOGIN, FM_PARAM, quenzo_test::params({"1", "op"}), TK_SYS_NAK,
       std::string("22\0not now", 10), "verify_state returned error code: 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    const Answer a = ask_pos(c.service, c.token, c.data, c.format);
    ASSERT_TRUE(a.arrived) << a.status;
    EXPECT_EQ(a.token, c.answer);
    EXPECT_EQ(a.data, c.answer_data);
    if (c.answer == TK_SYS_NAK && c.answer_data.size() > 0) {
      EXPECT_EQ(a.format, FM_STRING);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log_.contains("WARN", c.warning)) << log_.text();
    } else {
      EXPECT_FALSE(log_.contains("<WARN")) << log_.text();
    }
  }
}

}  // namespace
}  // namespace tillmind_test

namespace tillmind_test {
namespace {

// Holds the requests of the blocking handler until the test releases them
// or the controller stops (at most a minute either way).
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  int entered = 0;
  int answered = 0;
  std::atomic<int> rejected_ran{0};
  std::atomic<int> actions{0};
};
Gate* gate = nullptr;

void blocking(controller_ctx* ctl, MB_Message* request) {
  std::unique_lock<std::mutex> hold(gate->lock);
  ++gate->entered;
  gate->changed.notify_all();
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!gate->released && !ctl->stop.load() && std::chrono::steady_clock::now() < limit)
    gate->changed.wait_for(hold, 10ms);
  ++gate->answered;
  hold.unlock();
  answer_request(ctl, request, ctl->stop.load() ? TK_SYS_NAK : TK_SYS_ACK);
}

void must_not_run(controller_ctx* ctl, MB_Message* request) {
  ++gate->rejected_ran;
  answer_request(ctl, request, TK_SYS_ACK);
}

void action(controller_ctx* ctl, MB_Message* request) {
  ++gate->actions;
  answer_request(ctl, request, TK_SYS_ACK);
}

const pos_handler_row kGateHandlers[] = {
    {TK_POS_SETLANG, blocking},
    {TK_POS_SETPOD, must_not_run},
    {TK_POS_EXECUTEACTION, action},
};

// One POS, so the POS pool has at most 8 threads; its requests block at
// the gate. The pool makes a thread for a pushed task only when none of
// its threads is idle, and a thread woken for a task still counts as idle
// until it runs: so the requests are sent one after the other until 8
// run, then 8 more, which wait in the queue.
class Overload : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    gate = &gate_;
    configure({}, {pos_group("POS1")});
    bytes_before_ = quenzo_test::tracked_bytes();
    // No persistence service runs here: the context is taken as loaded, so
    // that the state check lets the action through without a load.
    ASSERT_EQ(start([](controller_ctx* ctl) {
                ctl->handlers = kGateHandlers;
                ctl->handler_count = std::size(kGateHandlers);
                for (posctx* ctx = ctl->contexts; ctx; ctx = reinterpret_cast<posctx*>(ctx->link.next)) {
                  kitbag::AprLockGuard guard(ctx->mutex);
                  ctx->loaded = 1;
                }
              }),
              0)
        << log_.text();
  }
  void TearDown() override {
    release();
    for (std::thread& t : senders_) t.join();
    ControllerTest::TearDown();
    gate = nullptr;
  }

  // Sends `n` blocking requests, each on a thread of its own.
  void send_blocking(int n) {
    for (int i = 0; i < n; ++i) {
      senders_.emplace_back([this] {
        const Answer a = ask_pos(1, TK_POS_SETLANG, quenzo_test::params({"1", "pt"}), FM_PARAM, 120'000'000);
        std::lock_guard<std::mutex> guard(answers_lock_);
        answers_.push_back(a);
      });
    }
  }
  bool entered(int n) {
    const bool ok = quenzo_test::eventually([&] {
      std::lock_guard<std::mutex> guard(gate_.lock);
      return gate_.entered == n;
    }, 30s);
    if (!ok) {
      controller_ctx* ctl = ctl_;
      std::lock_guard<std::mutex> guard(gate_.lock);
      ADD_FAILURE() << "entered " << gate_.entered << " threads " << apr_thread_pool_threads_count(ctl->pos_pool)
                    << " busy " << apr_thread_pool_busy_count(ctl->pos_pool) << " idle "
                    << apr_thread_pool_idle_count(ctl->pos_pool) << " tasks " << apr_thread_pool_tasks_count(ctl->pos_pool);
    }
    return ok;
  }
  void fill_pos_pool() {
    for (int i = 1; i <= 8; ++i) {
      send_blocking(1);
      ASSERT_TRUE(entered(i));
    }
    send_blocking(8);
    ASSERT_TRUE(queued(8));
  }
  bool queued(apr_size_t n) {
    return quenzo_test::eventually([&] {
      controller_ctx* ctl = ctl_;
      return ctl && apr_thread_pool_tasks_count(ctl->pos_pool) == n;
    }, 30s);
  }
  void release() {
    std::lock_guard<std::mutex> guard(gate_.lock);
    gate_.released = true;
    gate_.changed.notify_all();
  }
  void join_senders() {
    for (std::thread& t : senders_) t.join();
    senders_.clear();
  }

  Gate gate_;
  int64_t bytes_before_ = 0;
  std::vector<std::thread> senders_;
  std::mutex answers_lock_;
  std::vector<Answer> answers_;
};

TEST_F(Overload, AFullPosPoolRefusesAtOnceWhileActionsStillRun) {
  ASSERT_NO_FATAL_FAILURE(fill_pos_pool());

  const Answer refused = ask_pos(1, TK_POS_SETPOD, quenzo_test::params({"1", "DT"}));
  EXPECT_TRUE(refused.arrived);
  EXPECT_EQ(refused.token, TK_SYS_NAK);
  EXPECT_EQ(refused.data, "");
  EXPECT_TRUE(log_.contains("WARN", "***ATTENTION POSMSG***: POS 1 - Busy: 8 // Task: 8")) << log_.text();
  EXPECT_TRUE(log_.contains("ERROR", "***ATTENTION POSMSG***: POS 1 - Request rejected Task Count: 8")) << log_.text();
  const Answer action = ask_pos(1, TK_POS_EXECUTEACTION, quenzo_test::params({"show", "1"}));
  EXPECT_EQ(action.token, TK_SYS_ACK);
  EXPECT_EQ(gate_.actions.load(), 1);

  release();
  join_senders();
  ASSERT_EQ(answers_.size(), 16u);
  for (const Answer& a : answers_) EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(gate_.answered, 16);
  EXPECT_EQ(gate_.rejected_ran.load(), 0);
}

// The stop while 8 handlers block and 8 tasks wait: the stop ends, the
// running handlers see the stop flag, the queued requests are never run
// and their connections close without an answer; everything the
// controller took is given back.
TEST_F(Overload, TheStopDropsQueuedRequestsUnansweredAndFreesEverything) {
  ASSERT_NO_FATAL_FAILURE(fill_pos_pool());

  EXPECT_EQ(ask_port(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
  int code = -1;
  ASSERT_TRUE(wait_stopped(60s, &code));
  EXPECT_EQ(code, 0);
  join_senders();
  ASSERT_EQ(answers_.size(), 16u);
  EXPECT_EQ(gate_.entered, 8);  // the queued ones never ran
  int unanswered = 0;
  for (const Answer& a : answers_) {
    EXPECT_NE(a.token, TK_SYS_ACK);
    if (!a.arrived) ++unanswered;
  }
  EXPECT_GE(unanswered, 8);
  EXPECT_EQ(quenzo_test::tracked_bytes(), bytes_before_);
}

}  // namespace
}  // namespace tillmind_test
