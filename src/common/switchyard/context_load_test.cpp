// The bus context under load: many requesters against a few takers, and
// contexts torn down again and again while requesters keep sending. The
// test command runs sanitized, so a touch of freed memory or a leak fails
// the run; descriptors and tracked bytes must come back to where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "context_test_support.h"
#include "kitbag/sys_err.h"
#include "support/eventually.h"
#include "support/tracked.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::eventually;
using switchyard_test::exchange;
using switchyard_test::open_context;
using switchyard_test::open_descriptors;
using switchyard_test::payload_of;
using quenzo_test::tracked_bytes;

// Takes messages until the context closes and answers each with its own
// payload under TK_SYS_ACK. A reply the closing context refuses leaves the
// message to the taker, who releases it.
void serve(MB_Context* ctx, std::atomic<int>* replies) {
  for (;;) {
    MB_Message* m = MB_GetMessage(ctx, 0, 0, __FILE__, __LINE__);
    if (!m) return;
    m->token = TK_SYS_ACK;
    const int rs = MB_ReplyMessage(ctx, m, m->size, FM_STRING, m->data);
    if (rs == SE_MB_NOTINIT) {
      MB_ReleaseMessage(m);
    } else if (replies) {
      ++*replies;
    }
  }
}

TEST(ContextLoad, EveryRequestOfSixteenClientsIsAnsweredByFourTakers) {
  constexpr int kClients = 16;
  constexpr int kRequests = 2000;
  constexpr int kTakers = 4;
  const int64_t bytes_before = tracked_bytes();
  const int fds_before = open_descriptors();

  MB_Context* ctx = open_context("LOAD");
  ASSERT_NE(ctx, nullptr);
  const int32_t port = ctx->port;
  std::atomic<int> replies{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) takers.emplace_back(serve, ctx, &replies);

  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string source = "127.0.0." + std::to_string(c + 2);
      for (int n = 0; n < kRequests; ++n) {
        const std::string question = "client " + std::to_string(c) + " request " + std::to_string(n);
        int status = -1;
        MB_Message* reply = exchange(port, TK_SLCTRL_OMGR_DOSALE, question, &status, MB_KIND_REQUEST,
                                     switchyard_test::kClientTimeout, source.c_str());
        if (reply && reply->token == TK_SYS_ACK && payload_of(reply) == question) {
          ++answered;
        } else {
          if (wrong++ == 0) ADD_FAILURE() << "first failed request: status " << status;
        }
        MB_ReleaseMessage(reply);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(wrong.load(), 0);
  // A client has its answer as soon as the reply is on the wire; the taker
  // counts it and the context unlists the message a moment later.
  eventually([&] { return replies.load() == kClients * kRequests && MB_GetQueueStatus(ctx) == 0; });
  EXPECT_EQ(replies.load(), kClients * kRequests);
  EXPECT_EQ(MB_GetQueueStatus(ctx), 0);

  EXPECT_EQ(MB_Finalize(ctx), 0);
  for (auto& t : takers) t.join();
  EXPECT_EQ(tracked_bytes(), bytes_before);
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST(ContextLoad, ContextsTornDownWhileClientsKeepSendingLeaveNothingBehind) {
  constexpr int kCycles = 100;
  constexpr int kClients = 2;
  constexpr int kTakers = 2;
  const int64_t bytes_before = tracked_bytes();
  const int fds_before = open_descriptors();

  std::atomic<int32_t> target{0};
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string source = "127.0.0." + std::to_string(c + 2);
      while (!stop.load()) {
        const int32_t port = target.load();
        if (port == 0) {
          std::this_thread::yield();
          continue;
        }
        int status = -1;
        MB_Message* reply =
            exchange(port, TK_SLCTRL_OMGR_DOSALE, "keep going", &status, MB_KIND_REQUEST, apr_time_from_sec(2),
                     source.c_str());
        if (reply) ++answered;
        MB_ReleaseMessage(reply);
      }
    });
  }

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    MB_Context* ctx = open_context("CYCLE");
    ASSERT_NE(ctx, nullptr) << "cycle " << cycle;
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) takers.emplace_back(serve, ctx, nullptr);
    const int before = answered.load();
    target = ctx->port;
    // Some traffic is served, then the context goes while requests fly.
    eventually([&] { return answered.load() >= before + 3; }, 2000ms, 1ms);
    EXPECT_EQ(MB_Finalize(ctx), 0);
    for (auto& t : takers) t.join();
  }
  target = 0;
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_GT(answered.load(), kCycles);
  EXPECT_EQ(tracked_bytes(), bytes_before);
  EXPECT_EQ(open_descriptors(), fds_before);
}

}  // namespace
