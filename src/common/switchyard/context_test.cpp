// The bus context over real loopback connections: queue order and token
// ranges, getters, peeks, replies (one-way, twice, without release), the
// queue counts, service notices, creation failures and the shutdown.
#include "switchyard/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "context_internal.h"
#include "context_private.h"
#include "context_test_support.h"
#include "kitbag/sys_err.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tracked.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::eventually;
using switchyard_test::exchange;
using quenzo_test::LogCapture;
using switchyard_test::open_context;
using switchyard_test::payload_of;
using switchyard_test::Requester;
using quenzo_test::tracked_bytes;
using switchyard_test::wait_queued;

// Shuts the context down when a test leaves early, so getters still
// waiting in futures or threads declared before it are released.
class ShutdownOnExit {
 public:
  // Keeps the bare pointer without owning the context, so the context must outlive this guard. In
  // the fixture's tests it does, since MB_Finalize runs only in TearDown.
  explicit ShutdownOnExit(MB_Context* ctx) : ctx_(ctx) {}
  ~ShutdownOnExit() { MB_Shutdown(ctx_); }
  // A copy would shut the context down at the end of its own scope, possibly while the test still
  // needs it, so copying is ruled out.
  ShutdownOnExit(const ShutdownOnExit&) = delete;
  ShutdownOnExit& operator=(const ShutdownOnExit&) = delete;

 private:
  MB_Context* ctx_;
};

// Gives each test a live context of its own and holds it to a strict balance: a message handed out
// must be replied to or released before TearDown. Messages still untaken may stay, because
// finalising the context frees them.
class Context : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("WARDENPID");
    // Read before the context is opened, so the context's own memory is part of what must be given
    // back by the end.
    baseline_ = tracked_bytes();
    int status = -1;
    ctx_ = open_context("TESTCTX", &status);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(status, 0);
    ASSERT_GT(ctx_->port, 0);
  }
  void TearDown() override {
    // Null when opening failed or when the test finalised the context itself. A second MB_Finalize
    // on the same pointer would return SE_BADPARAM and fail the test.
    if (ctx_) {
      EXPECT_EQ(MB_Finalize(ctx_), 0);
    }
    // Must come after MB_Finalize, because entries of taken messages can stay allocated until
    // then.
    EXPECT_EQ(tracked_bytes(), baseline_);
  }

  // Sends a one-way frame, checks its acknowledgement and waits until it
  // is queued, so that the arrival order is the order of the calls.
  void queue_oneway(int32_t token, std::string_view payload = "") {
    // Picks the queue whose count is watched below, by the same rule as queue_of: 0 for priority
    // tokens, 1 for the others.
    const int queue = MB_IS_PRIORITY_TOKEN(token) ? 0 : 1;
    // The count includes taken messages until they are replied to, so the wait for one more works
    // even when a waiting getter takes the message at once. With one taken message outstanding,
    // before is 1 and the wait is for 2. A reply in the same queue meanwhile would upset this sum.
    const int32_t before = MB_GetQueueWaitingSize(ctx_, queue);
    int status = -1;
    MB_Message* ack = exchange(ctx_->port, token, payload, &status, MB_KIND_ONEWAY);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with the
    // message possibly not queued.
    ASSERT_NE(ack, nullptr) << status;
    EXPECT_EQ(ack->token, token);
    // The acknowledgement repeats the token but carries no payload, even when the request had one.
    EXPECT_EQ(ack->size, 0);
    EXPECT_EQ(ack->format, 0);
    EXPECT_EQ(ack->kind, MB_KIND_ONEWAY);
    EXPECT_EQ(ack->service, nullptr);
    MB_ReleaseMessage(ack);
    ASSERT_TRUE(wait_queued(ctx_, queue, before + 1));
  }

  // Takes the next message in range, failing the test instead of blocking
  // when none is queued.
  MB_Message* take(int32_t lowest = 0, int32_t highest = 0) {
    // Peeking does not block, unlike MB_GetMessage, so it serves as a test for a match. The pair
    // is only sound while no other getter runs on the context: one could take the message between
    // the two calls and leave the get waiting.
    MB_Message* peeked = MB_PeekMessage(ctx_, lowest, highest, __FILE__, __LINE__);
    if (!peeked) {
      ADD_FAILURE() << "nothing in range";
      return nullptr;
    }
    MB_ReleaseMessage(peeked);
    // Uses the same range as the peek, so it finds the message just seen. The result is marked
    // taken and is the caller's to reply to or release.
    return MB_GetMessage(ctx_, lowest, highest, __FILE__, __LINE__);
  }

  int64_t baseline_ = 0;
  MB_Context* ctx_ = nullptr;
};

// The two priority messages are sent third and fifth, yet come out first and second. The three
// normal ones follow in the order they were sent.
TEST_F(Context, PriorityMessagesComeFirstAndEachQueueKeepsArrivalOrder) {
  queue_oneway(TK_SLCTRL_OMGR_DOSALE, "n1");
  queue_oneway(TK_SLCTRL_OMGR_VOIDLINE, "n2");
  queue_oneway(TK_POS_GETMODEL, "p1");
  queue_oneway(TK_SLCTRL_OMGR_ORDERTOTAL, "n3");
  queue_oneway(TK_EVT_EVENT, "p2");
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {TK_POS_GETMODEL, "p1"},         {TK_EVT_EVENT, "p2"},           {TK_SLCTRL_OMGR_DOSALE, "n1"},
      {TK_SLCTRL_OMGR_VOIDLINE, "n2"}, {TK_SLCTRL_OMGR_ORDERTOTAL, "n3"}};
  for (const auto& [token, payload] : expected) {
    MB_Message* m = take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->token, token);
    EXPECT_EQ(payload_of(m), payload);
    EXPECT_EQ(m->kind, MB_KIND_ONEWAY);
    // Acknowledged already: the reply sends nothing.
    EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
  }
  // Entries are counted until their reply, so zero here shows that the five replies removed them
  // and not merely that they were taken.
  EXPECT_EQ(MB_GetQueueStatus(ctx_), 0);
}

// A requester that sends its one-way frames one after another finds each
// queued by the time its acknowledgement arrives, so they are taken in the
// order they were sent (a publisher's events keep their order).
TEST_F(Context, AOneWayFrameIsQueuedWhenItsAcknowledgementArrives) {
  constexpr int kFrames = 100;
  for (int i = 0; i < kFrames; ++i) {
    int status = -1;
    MB_Message* ack = exchange(ctx_->port, TK_SLCTRL_OMGR_DOSALE, std::to_string(i), &status, MB_KIND_ONEWAY);
    ASSERT_NE(ack, nullptr) << status;
    MB_ReleaseMessage(ack);
    // Checks the count directly instead of waiting with wait_queued, because a wait would hide a
    // frame queued after its acknowledgement. Nothing is taken in this loop, so frame 0 must give
    // 1 and frame 99 must give 100.
    ASSERT_EQ(MB_GetQueueWaitingSize(ctx_, 1), i + 1) << "frame " << i;
  }
  for (int i = 0; i < kFrames; ++i) {
    MB_Message* m = take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(payload_of(m), std::to_string(i));
    EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
  }
}

struct RangeCase {
  // Also becomes the test's name, so it has to be unique in the list and use only characters that
  // GoogleTest allows in names.
  const char* label;
  // Both bounds go unchanged to the peek and the get. The cases below show that 0 and 0 admit
  // priority tokens too, while 1 and 0 select the normal queue alone.
  int32_t lowest;
  int32_t highest;
  int32_t expected;  // 0: nothing in range
};

// GoogleTest finds this overload by argument-dependent lookup, so failures show the label instead
// of the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class ContextRange : public Context, public ::testing::WithParamInterface<RangeCase> {};

// The same four messages are queued for each case, and the peek and the get must choose the same
// one, since take() and other callers rely on the two agreeing.
TEST_P(ContextRange, TakesOnlyTokensInRange) {
  const RangeCase& c = GetParam();
  queue_oneway(TK_SLCTRL_OMGR_DOSALE);
  queue_oneway(TK_EVT_EVENT);
  queue_oneway(TK_CMP_START);
  queue_oneway(TK_PERSIST_LISTDBS);
  MB_Message* peeked = MB_PeekMessage(ctx_, c.lowest, c.highest, __FILE__, __LINE__);
  // MB_GetMessage would block here, as nothing matches, so the test ends after the peek. The four
  // messages stay queued and are freed when TearDown finalises the context.
  if (c.expected == 0) {
    EXPECT_EQ(peeked, nullptr);
    return;
  }
  ASSERT_NE(peeked, nullptr);
  EXPECT_EQ(peeked->token, c.expected);
  MB_ReleaseMessage(peeked);
  MB_Message* m = MB_GetMessage(ctx_, c.lowest, c.highest, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->token, c.expected);
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
}

// The expected token depends on queue order as well as on the bounds: NoBounds expects
// TK_EVT_EVENT although TK_SLCTRL_OMGR_DOSALE was sent before it, because the priority queue is
// searched first.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ContextRange,
    ::testing::Values(RangeCase{"Handshake", TK_CMP_TERM_NOW, TK_CMP_START, TK_CMP_START},
                      RangeCase{"NormalOnly", 1, 0, TK_SLCTRL_OMGR_DOSALE},
                      RangeCase{"NoBounds", 0, 0, TK_EVT_EVENT},
                      RangeCase{"UpperBoundOnly", 0, TK_CMP_START, TK_CMP_START},
                      RangeCase{"PersistenceFamily", TK_PERSIST_QUERYEXEC, TK_PERSIST_CHECKCONNECTION,
                                TK_PERSIST_LISTDBS},
                      RangeCase{"NothingMatches", TK_KDS_GETMODEL, TK_KDS_RELOAD, 0}),
    [](const ::testing::TestParamInfo<RangeCase>& param) { return std::string(param.param.label); });

// The priority message is both older and in the queue that is normally searched first, so only the
// range 1 to 0 can make the get pass it over.
TEST_F(Context, NormalRangeNeverTakesAPriorityToken) {
  queue_oneway(TK_CMP_TERM_NOW);
  queue_oneway(TK_SLCTRL_OMGR_DOSALE);
  MB_Message* m = take(1, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->token, TK_SLCTRL_OMGR_DOSALE);
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
  // The queues are not empty at this point. Null means that nothing fits the range, and the count
  // below confirms that the priority message is still there.
  EXPECT_EQ(MB_PeekMessage(ctx_, 1, 0, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 0), 1);
}

TEST_F(Context, TwoGettersAndOneMessageGiveItToExactlyOne) {
  std::atomic<int> returned{0};
  std::atomic<MB_Message*> got[2] = {nullptr, nullptr};
  std::vector<std::thread> getters;
  for (int i = 0; i < 2; ++i) {
    getters.emplace_back([&, i] {
      // The slot is filled before the counter goes up, so once returned reads 1 the winner's
      // message can be read from got.
      got[i] = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
      ++returned;
    });
  }
  // Both threads must be counted as getters before the message is sent. Otherwise the first could
  // take it before the second had called, and the two would not compete for it.
  ASSERT_TRUE(eventually([&] { return ctx_->getters == 2; }));
  queue_oneway(TK_SLCTRL_OMGR_DOSALE, "only");
  ASSERT_TRUE(eventually([&] { return returned.load() == 1; }));
  // Leaves time for a wrongly woken second getter to return before the count is read again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(returned.load(), 1);
  MB_Message* winner = got[0] ? got[0].load() : got[1].load();
  ASSERT_NE(winner, nullptr);
  EXPECT_EQ(payload_of(winner), "only");
  EXPECT_EQ(MB_ReplyMessage(ctx_, winner, 0, 0, nullptr), 0);
  // The other one is released by the shutdown, with nothing.
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
  // The slots are read again only after both threads have ended, when the loser has stored its
  // null as well.
  for (auto& t : getters) t.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_TRUE(got[0] == nullptr || got[1] == nullptr);
}

// Getters that all wait for connections at the same time: each request
// reaches exactly one of them; one that arrives while every getter is busy
// waits in the queue for the next getter; the shutdown releases every
// getter still waiting.
TEST_F(Context, SeveralGettersWaitForConnectionsAtOnceAndEachRequestReachesOne) {
  constexpr int kGetters = 4;
  // Used twice: first for getters that each receive a request, later for getters that the shutdown
  // must release.
  auto start_getters = [&] {
    std::vector<std::future<MB_Message*>> getters;
    for (int i = 0; i < kGetters; ++i) {
      getters.push_back(std::async(std::launch::async, [&] { return MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__); }));
    }
    // An EXPECT, because an ASSERT returns without a value and so does not compile in a lambda
    // that returns the futures.
    EXPECT_TRUE(eventually([&] { return ctx_->getters == kGetters; }));
    return getters;
  };
  auto getters = start_getters();
  // The getter count alone does not tell how a getter waits. The pollers field does, and it
  // belongs to the queue lock, so each probe takes that lock.
  ASSERT_TRUE(eventually([&] {
    switchyard::AprLockGuard queue(ctx_->queuelock);
    return ctx_->priv->pollers == kGetters;
  }));

  // One request per getter, all at once, then one more while all are busy.
  std::vector<std::string> sent;
  // Makes five texts for four getters, numbered 0 to 4. The first four go out at once and sent[4]
  // is kept for the message that finds no getter waiting.
  for (int i = 0; i <= kGetters; ++i) sent.push_back("request " + std::to_string(i));
  std::vector<std::future<int>> senders;
  for (int i = 0; i < kGetters; ++i) {
    senders.push_back(std::async(std::launch::async, [&, i] {
      int status = -1;
      MB_ReleaseMessage(exchange(ctx_->port, TK_SLCTRL_OMGR_DOSALE, sent[i], &status, MB_KIND_ONEWAY));
      return status;
    }));
  }
  for (auto& s : senders) EXPECT_EQ(s.get(), 0);
  std::vector<std::string> taken;
  // Holding the four messages without a reply keeps their entries in the queue, so the later
  // queue_oneway starts from a count of 4 and waits for 5.
  std::vector<MB_Message*> held;
  for (auto& g : getters) {
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    MB_Message* m = g.get();
    ASSERT_NE(m, nullptr);
    taken.push_back(payload_of(m));
    held.push_back(m);
  }
  // The four getters have returned by now, so this message has nobody to wake and must stay queued
  // until the next MB_GetMessage call.
  queue_oneway(TK_SLCTRL_OMGR_DOSALE, sent[kGetters]);
  for (MB_Message* m : held) EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
  MB_Message* last = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(last, nullptr);
  taken.push_back(payload_of(last));
  EXPECT_EQ(MB_ReplyMessage(ctx_, last, 0, 0, nullptr), 0);
  // Separate connections may be served in any order, so the texts are compared as a set. The sent
  // list is already sorted because its numbers have one digit; with more than ten texts, "request
  // 10" would sort before "request 2" and sent would need sorting too.
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, sent);
  EXPECT_EQ(MB_GetQueueStatus(ctx_), 0);

  getters = start_getters();
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
  for (auto& g : getters) {
    ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(g.get(), nullptr);
  }
  EXPECT_EQ(ctx_->getters, 0);
}

TEST_F(Context, AMessageReachesTheGetterThatWantsItWhileARangedGetterWaitsToo) {
  // The ranged getter waits first, so a single wake-up would go to it.
  auto ranged = std::async(std::launch::async,
                           [&] { return MB_GetMessage(ctx_, TK_CMP_TERM_NOW, TK_CMP_START, __FILE__, __LINE__); });
  // The count shows that the ranged getter is already waiting, which fixes the order the test
  // depends on before the second getter starts.
  ASSERT_TRUE(eventually([&] { return ctx_->priv->ranged_waiters == 1; }));
  auto any = std::async(std::launch::async, [&] { return MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__); });
  // Has to be declared after both futures. Locals are destroyed in reverse order, and the
  // destructor of a std::async future waits for its thread, so the shutdown must come first or a
  // failed ASSERT would hang the test.
  ShutdownOnExit release_getters(ctx_);
  ASSERT_TRUE(eventually([&] { return ctx_->getters == 2; }));
  queue_oneway(TK_SLCTRL_OMGR_DOSALE, "for anyone");
  ASSERT_EQ(any.wait_for(5s), std::future_status::ready);
  MB_Message* m = any.get();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(payload_of(m), "for anyone");
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
  // The normal message may have woken the ranged getter, but it must go back to waiting instead of
  // returning null or a message outside its range.
  EXPECT_EQ(ranged.wait_for(20ms), std::future_status::timeout);
  queue_oneway(TK_CMP_START);
  ASSERT_EQ(ranged.wait_for(5s), std::future_status::ready);
  m = ranged.get();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->token, TK_CMP_START);
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
}

TEST_F(Context, ShutdownReleasesAWaitingGetterAtOnce) {
  std::promise<std::chrono::steady_clock::time_point> released;
  std::thread getter([&] {
    EXPECT_EQ(MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__), nullptr);
    // The time is read in the getter's own thread, so it marks the moment of release and not the
    // moment when the test looks.
    released.set_value(std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(eventually([&] { return ctx_->getters == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
  auto when = released.get_future();
  ASSERT_EQ(when.wait_for(0s), std::future_status::ready) << "the shutdown returned before the getter left";
  EXPECT_LT(when.get() - start, 1s);  // woken by the shutdown, not by any time-out
  getter.join();
  EXPECT_EQ(ctx_->getters, 0);
  // A closing context refuses every further get, peek and reply.
  EXPECT_EQ(MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(MB_PeekMessage(ctx_, 0, 0, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(isvalidctx(ctx_), SE_MB_ERR);
  // A context that is shut down but not finalised is still in the live list: getctx finds it while
  // isvalidctx refuses it. A repeated shutdown is accepted as well, so TearDown can still finalise
  // it.
  EXPECT_EQ(getctx(ctx_), ctx_);
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
}

TEST_F(Context, OneWayMessageIsAcknowledgedBeforeItIsTakenAndItsReplySendsNothing) {
  Requester requester(ctx_->port);
  ASSERT_TRUE(requester.connected());
  ASSERT_EQ(requester.send(TK_SLCTRL_OMGR_DOSALE, "payload", MB_KIND_ONEWAY, FM_STRING), 0);
  int status = -1;
  // No getter has been called yet, so the acknowledgement can only come from the context itself,
  // not from a replier.
  MB_Message* ack = requester.receive(&status);
  ASSERT_NE(ack, nullptr) << status;
  EXPECT_EQ(ack->token, TK_SLCTRL_OMGR_DOSALE);
  EXPECT_EQ(ack->size, 0);
  EXPECT_EQ(ack->data, nullptr);
  MB_ReleaseMessage(ack);
  // The requester is gone before the message is taken, so the later reply has to succeed without a
  // connection.
  requester.close();

  ASSERT_TRUE(wait_queued(ctx_, 1, 1));
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  // The message keeps its own size, format and data.
  EXPECT_EQ(m->format, FM_STRING);
  EXPECT_EQ(payload_of(m), "payload");
  // One byte past the payload is a terminating zero that size does not count, so text payloads can
  // be read as C strings.
  EXPECT_EQ(m->data[m->size], '\0');
  EXPECT_STREQ(m->sender, "127.0.0.1");
  const char reply[] = "ignored";
  // The literal takes 8 bytes with its terminator, so the size passed is 7. The reply reports
  // success although nothing is sent, which lets a taker treat one-way messages and requests
  // alike.
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, sizeof reply - 1, FM_STRING, reply), 0);
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 1), 0);
}

TEST_F(Context, ReplyGoesBackOnTheRequestsConnectionWithTheTokenTheReplierSet) {
  // The exchange blocks until the reply arrives, so it needs its own thread while the test plays
  // the replier.
  auto requester = std::async(std::launch::async, [&] {
    int status = -1;
    MB_Message* reply = exchange(ctx_->port, TK_SLCTRL_OMGR_DOSALE, "question", &status);
    EXPECT_EQ(status, 0);
    return reply;
  });
  ASSERT_TRUE(wait_queued(ctx_, 1, 1));
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(payload_of(m), "question");
  EXPECT_EQ(m->kind, MB_KIND_REQUEST);
  // The token of the reply is read from the request message, so a replier changes it in place
  // before replying. Left alone, the reply carries the request's token, as the next test shows.
  m->token = TK_SYS_ACK;
  const std::string answer = "answer";
  // A successful MB_ReplyMessage also releases the message, so m must not be touched after this
  // line.
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, static_cast<int32_t>(answer.size()), FM_STRING, answer.data()), 0);
  MB_Message* reply = requester.get();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SYS_ACK);
  EXPECT_EQ(reply->format, FM_STRING);
  EXPECT_EQ(reply->kind, MB_KIND_REQUEST);
  EXPECT_EQ(reply->service, nullptr);
  EXPECT_EQ(payload_of(reply), "answer");
  MB_ReleaseMessage(reply);
  EXPECT_EQ(MB_GetQueueStatus(ctx_), 0);
}

TEST_F(Context, RequestsNamedServiceIsKeptAndReplyWithoutDataIsEmpty) {
  auto requester = std::async(std::launch::async, [&] {
    Requester r(ctx_->port);
    EXPECT_EQ(r.send(TK_SLCTRL_OMGR_DOSALE, "", MB_KIND_REQUEST, 0, "ORDERMGR3"), 0);
    int status = -1;
    MB_Message* reply = r.receive(&status);
    r.close();
    return reply;
  });
  ASSERT_TRUE(wait_queued(ctx_, 1, 1));
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->service, "ORDERMGR3");
  // An empty payload arrives as a null pointer, not as an empty string, so takers must check size
  // or data before reading.
  EXPECT_EQ(m->data, nullptr);
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
  MB_Message* reply = requester.get();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SLCTRL_OMGR_DOSALE);
  EXPECT_EQ(reply->size, 0);
  MB_ReleaseMessage(reply);
}

TEST_F(Context, ASecondReplyIsRefusedAndReplyingWithoutReleaseLeavesTheMessageAsItWas) {
  auto requester = std::async(std::launch::async, [&] {
    int status = -1;
    return exchange(ctx_->port, TK_SLCTRL_OMGR_ORDERPICT, "abc", &status);
  });
  ASSERT_TRUE(wait_queued(ctx_, 1, 1));
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  // Copies only the struct, so its pointers still lead to the original's memory. The payload is
  // saved separately, with one extra byte for the terminator, to detect a change made through
  // those pointers.
  const MB_Message before = *m;
  const std::string data_before(m->data, static_cast<size_t>(m->size) + 1);
  const std::string answer = "reply data";
  // The final 0 asks for a reply without a release, so m stays valid and remains the test's to
  // free.
  EXPECT_EQ(MB_ReplyMessageEx(ctx_, m, static_cast<int32_t>(answer.size()), FM_XML, answer.data(), 0), 0);
  EXPECT_EQ(std::memcmp(&before, m, sizeof before), 0);
  EXPECT_EQ(std::string(m->data, static_cast<size_t>(m->size) + 1), data_before);
  MB_Message* reply = requester.get();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(payload_of(reply), answer);
  MB_ReleaseMessage(reply);

  LogCapture log;
  // The first reply removed the message's queue entry, and without an entry there is no connection
  // to answer on. The refusal does not free the message, which is why it can be passed again and
  // must be released by hand at the end.
  EXPECT_EQ(MB_ReplyMessageEx(ctx_, m, 0, 0, nullptr, 0), SE_MB_ERR);
  EXPECT_TRUE(log.contains("Message not found"));
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), SE_MB_ERR);
  // No longer queued: the message is its owner's to release.
  MB_ReleaseMessage(m);
}

TEST_F(Context, ReplyingWithTheRequestsOwnDataEchoesItAndFreesIt) {
  auto requester = std::async(std::launch::async, [&] {
    int status = -1;
    return exchange(ctx_->port, TK_SLCTRL_OMGR_DOSALE, "echo me", &status);
  });
  ASSERT_TRUE(wait_queued(ctx_, 1, 1));
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  // The payload lies in the very message that the call frees, so the data must be sent before the
  // release. Freeing first would send freed memory.
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, m->size, FM_STRING, m->data), 0);
  MB_Message* reply = requester.get();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(payload_of(reply), "echo me");
  MB_ReleaseMessage(reply);
  // TearDown finds every tracked byte given back.
}

TEST_F(Context, ReplyRefusesBadArguments) {
  queue_oneway(TK_SLCTRL_OMGR_DOSALE);
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MB_ReplyMessage(ctx_, nullptr, 0, 0, nullptr), SE_BADPARAM);
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 4, FM_STRING, nullptr), SE_BADPARAM);
  // This message was not received by the context, so no queue entry holds it. It lives on the
  // stack, and the refusal must leave it alone.
  MB_Message stranger{};
  EXPECT_EQ(MB_ReplyMessage(ctx_, &stranger, 0, 0, nullptr), SE_MB_ERR);
  // The message can still be answered after the refused calls, which shows that bad arguments do
  // not end its entry.
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
}

// Three outcomes are tried: sent, refused for bad arguments, and refused by a closing context. The
// caller gives up the message in each of them, so a release after MB_ReplyAndRelease would free it
// twice, whatever the status.
TEST_F(Context, ReplyAndReleaseConsumesTheMessageAlsoWhenTheReplyCannotGo) {
  queue_oneway(TK_SLCTRL_OMGR_DOSALE, "sent");
  queue_oneway(TK_SLCTRL_OMGR_VOIDLINE, "bad");
  queue_oneway(TK_SLCTRL_OMGR_ORDERTOTAL, "late");
  MB_Message* sent = take();
  MB_Message* bad = take();
  MB_Message* late = take();
  ASSERT_NE(sent, nullptr);
  ASSERT_NE(bad, nullptr);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(MB_ReplyAndRelease(ctx_, sent, 0, 0, nullptr), 0);
  EXPECT_EQ(MB_ReplyAndRelease(ctx_, bad, 4, FM_STRING, nullptr), SE_BADPARAM);
  // All three messages were taken earlier, so the shutdown leaves the last one to its taker, and
  // the next call must still free it.
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
  EXPECT_EQ(MB_ReplyAndRelease(ctx_, late, 0, 0, nullptr), SE_MB_NOTINIT);
  // TearDown finds every tracked byte given back.
}

// A reply refused for bad arguments while the message still sits in its
// entry of a live context: the entry ends with its connection (the
// requester sees it close without a reply, the counts go down), the message
// is freed only then, and the requests that come next each get their own
// reply on their own connection. For every way of refusing.
TEST_F(Context, ARefusedReplyAndReleaseEndsTheEntryAndLaterRequestsGetTheirOwnReplies) {
  // A second live context is needed for the case where the reply names a context that does not
  // hold the message. The entry must then end in the context that does hold it.
  MB_Context* other = open_context("OTHERCTX");
  ASSERT_NE(other, nullptr);
  struct Case {
    const char* what;
    MB_Context* context;  // the context the reply names
    int32_t size;
    const void* data;
    int status;
  };
  const Case cases[] = {
      {"size without data", ctx_, 4, nullptr, SE_BADPARAM},
      {"negative size", ctx_, -1, "x", SE_BADPARAM},
      {"another live context", other, 0, nullptr, SE_MB_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Requester refused(ctx_->port);
    ASSERT_TRUE(refused.connected());
    ASSERT_EQ(refused.send(TK_SLCTRL_OMGR_DOSALE, "refused"), 0);
    ASSERT_TRUE(wait_queued(ctx_, 1, 1));
    MB_Message* m = take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MB_ReplyAndRelease(c.context, m, c.size, FM_STRING, c.data), c.status);
    // No wait is needed, since the entry is ended within the call itself.
    EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 1), 0);
    int status = 0;
    EXPECT_EQ(refused.receive(&status), nullptr);
    EXPECT_NE(status, SE_TIMEOUT);  // ended at once, not left open

    // The follow-up requests would expose an entry left behind with a pointer to the freed message
    // or to a closed connection, as new allocations and descriptors may reuse the same values.
    for (int i = 0; i < 3; ++i) {
      const std::string text = "next " + std::to_string(i);
      auto next = std::async(std::launch::async, [&] {
        int got = -1;
        MB_Message* reply = exchange(ctx_->port, TK_SLCTRL_OMGR_VOIDLINE, text, &got);
        EXPECT_EQ(got, 0);
        return reply;
      });
      ASSERT_TRUE(wait_queued(ctx_, 1, 1));
      MB_Message* n = take();
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(payload_of(n), text);
      n->token = TK_SYS_ACK;
      EXPECT_EQ(MB_ReplyMessage(ctx_, n, static_cast<int32_t>(text.size()), FM_STRING, text.data()), 0);
      MB_Message* reply = next.get();
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(payload_of(reply), text);
      MB_ReleaseMessage(reply);
    }
  }
  // Opened after the fixture took its baseline, so it must be finalised here or TearDown would
  // count its memory as lost.
  EXPECT_EQ(MB_Finalize(other), 0);
  // TearDown finds every tracked byte given back.
}

TEST_F(Context, ReplyTimeOutIsFifteenSecondsOrOneSecondPerWholeMebibyte) {
  struct Case {
    int32_t size;
    int64_t seconds;
  };
  const int32_t mib = 1024 * 1024;
  // The values sit around the point where size takes over from the 15 second minimum. One byte
  // short of 16 MiB holds 15 whole MiB and gives 15 s, 16 MiB gives 16 s, and 5 bytes beyond 20
  // MiB add nothing to 20 s.
  for (const Case& c : {Case{0, 15}, Case{1024, 15}, Case{15 * mib, 15}, Case{16 * mib - 1, 15},
                        Case{16 * mib, 16}, Case{20 * mib, 20}, Case{20 * mib + 5, 20}}) {
    EXPECT_EQ(switchyard::reply_timeout(c.size), apr_time_from_sec(c.seconds)) << c.size;
  }
}

TEST_F(Context, PeekReturnsAnIndependentCopyOfTheFirstMessageInRange) {
  EXPECT_EQ(MB_PeekMessage(ctx_, 0, 0, __FILE__, __LINE__), nullptr);
  queue_oneway(TK_SLCTRL_OMGR_DOSALE, "A");
  queue_oneway(TK_SLCTRL_OMGR_VOIDLINE, "B");
  // Equal bounds select a single token, so the search must pass over "A", which is at the head of
  // the same queue.
  MB_Message* copy = MB_PeekMessage(ctx_, TK_SLCTRL_OMGR_VOIDLINE, TK_SLCTRL_OMGR_VOIDLINE, __FILE__, __LINE__);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->token, TK_SLCTRL_OMGR_VOIDLINE);
  EXPECT_EQ(payload_of(copy), "B");
  EXPECT_STREQ(copy->sender, "127.0.0.1");
  MB_Message* first = MB_GetMessage(ctx_, TK_SLCTRL_OMGR_VOIDLINE, TK_SLCTRL_OMGR_VOIDLINE, __FILE__, __LINE__);
  ASSERT_NE(first, nullptr);
  // Neither the message nor its data is shared with the copy, so either can be released while the
  // other is still in use.
  EXPECT_NE(first, copy);
  EXPECT_NE(first->data, copy->data);
  MB_ReleaseMessage(copy);
  // A taken message is no longer peeked.
  EXPECT_EQ(MB_PeekMessage(ctx_, TK_SLCTRL_OMGR_VOIDLINE, TK_SLCTRL_OMGR_VOIDLINE, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(MB_ReplyMessage(ctx_, first, 0, 0, nullptr), 0);
}

TEST_F(Context, QueueStatusAndSizesCountTakenEntriesUntilTheReply) {
  EXPECT_EQ(MB_GetQueueStatus(ctx_), 0);
  queue_oneway(TK_CMP_GETSERVICES);
  EXPECT_EQ(MB_GetQueueStatus(ctx_), MB_QUEUE_PRIORITY_BIT);
  queue_oneway(TK_SLCTRL_OMGR_DOSALE);
  // Both bits are set, as each queue now holds a message.
  EXPECT_EQ(MB_GetQueueStatus(ctx_), 0x0C000000);
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  // The get without a range took the priority message, yet its queue still counts 1. The count
  // covers messages being worked on as well as those waiting, and drops to 0 only after the reply.
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 0), 1);
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 1), 1);
  // There are only queues 0 and 1. Any caller that sums or compares sizes has to treat -1 as an
  // error and not as a count.
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 2), -1);
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
  EXPECT_EQ(MB_GetQueueStatus(ctx_), MB_QUEUE_NORMAL_BIT);
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 0), 0);
}

TEST_F(Context, ServiceNoticeRunsTheCallbackBeforeItIsQueued) {
  struct Seen {
    int calls = 0;
    int32_t queued_at_call = -1;
    std::string data;
    MB_Context* ctx = nullptr;
  } seen;
  seen.ctx = ctx_;
  // A lambda without captures converts to a plain function pointer, so the test's state has to
  // travel through the user pointer.
  setsvcallback(
      ctx_,
      [](void* user, MB_Message* m) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->queued_at_call = s->ctx->queued;
        s->data = payload_of(m);
        m->token = TK_WARDEN_SERVICEOFFLINE;  // the message is queued as the callback left it
      },
      &seen);
  // The payload contains zero bytes, so its length is given: 9+1 for the name, 5+1, 8+1 and 5 make
  // 30. The literal is split after two of the zeros because "\010" and "\015" would be read as
  // octal escapes.
  queue_oneway(TK_WARDEN_SERVICEONLINE, std::string("ORDERMGR3\0ORDER\0" "10.0.0.5\0" "15002", 30));
  queue_oneway(TK_SLCTRL_OMGR_DOSALE);
  // Still 1 after the second message, so an ordinary token does not run the callback.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.queued_at_call, 0);
  EXPECT_EQ(seen.data.substr(0, 9), "ORDERMGR3");
  MB_Message* m = MB_GetMessage(ctx_, 0, 0, __FILE__, __LINE__);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->token, TK_WARDEN_SERVICEOFFLINE);
  EXPECT_EQ(MB_ReplyMessage(ctx_, m, 0, 0, nullptr), 0);
}

TEST_F(Context, AFrameThatCannotBeReadIsDroppedAndTheContextGoesOn) {
  LogCapture log;
  {
    Requester r(ctx_->port);
    ASSERT_TRUE(r.connected());
    // The text has 18 characters, and the array is filled up with zeros to the 20 bytes that are
    // sent.
    const char garbage[20] = "not a frame at all";
    apr_size_t len = sizeof garbage;
    ASSERT_EQ(apr_socket_send(r.socket(), garbage, &len), APR_SUCCESS);
    r.close();
  }
  // The frame is read on another thread, so the test waits for the log line before it checks that
  // nothing was queued.
  ASSERT_TRUE(eventually([&] { return log.contains("Error receiving buffer: 2016"); }));
  EXPECT_EQ(MB_GetQueueStatus(ctx_), 0);
  queue_oneway(TK_SLCTRL_OMGR_DOSALE);
  EXPECT_EQ(MB_GetQueueWaitingSize(ctx_, 1), 1);
}

TEST_F(Context, ShutdownDropsUntakenMessagesAndLeavesTakenOnesToTheirTaker) {
  queue_oneway(TK_SLCTRL_OMGR_DOSALE, "taken");
  queue_oneway(TK_SLCTRL_OMGR_VOIDLINE, "1");
  queue_oneway(TK_SLCTRL_OMGR_VOIDLINE, "2");
  queue_oneway(TK_SLCTRL_OMGR_VOIDLINE, "3");
  MB_Message* taken = MB_GetMessage(ctx_, TK_SLCTRL_OMGR_DOSALE, TK_SLCTRL_OMGR_DOSALE, __FILE__, __LINE__);
  ASSERT_NE(taken, nullptr);
  const int64_t with_four = tracked_bytes();
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
  // The drop comes from the shutdown alone, before any finalisation: the three untaken messages
  // are freed at that point.
  EXPECT_LT(tracked_bytes(), with_four);
  // The entry of the taken message outlives the shutdown and is freed at finalisation. Its message
  // can still be read, and its taker has to release it.
  EXPECT_EQ(ctx_->queued, 1);
  EXPECT_EQ(payload_of(taken), "taken");
  // A closing context refuses the reply; the message stays its taker's.
  LogCapture log;
  EXPECT_EQ(MB_ReplyMessage(ctx_, taken, 0, 0, nullptr), SE_MB_NOTINIT);
  EXPECT_TRUE(log.contains("Attempted to reply a message with an invalid context"));
  MB_ReleaseMessage(taken);
}

TEST_F(Context, ARequesterWaitingForAnUntakenRequestSeesTheShutdown) {
  auto requester = std::async(std::launch::async, [&] {
    int status = -1;
    MB_Message* reply = exchange(ctx_->port, TK_SLCTRL_OMGR_DOSALE, "never answered", &status);
    EXPECT_EQ(reply, nullptr);
    return status;
  });
  ASSERT_TRUE(wait_queued(ctx_, 1, 1));
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
  ASSERT_EQ(requester.wait_for(5s), std::future_status::ready);
  // The status tells a connection that ended from a reply that timed out, so a requester learns of
  // the shutdown without waiting out its time limit.
  EXPECT_EQ(requester.get(), SE_MB_RECEIVE);
}

TEST_F(Context, AFinalisedContextIsGoneForEveryCall) {
  MB_Context* gone = ctx_;
  EXPECT_EQ(MB_Finalize(ctx_), 0);
  // Keeps TearDown from finalising the context a second time.
  ctx_ = nullptr;
  // The pointer now leads to freed memory, so each call has to look it up among the live contexts
  // before reading through it.
  EXPECT_EQ(MB_Finalize(gone), SE_BADPARAM);
  EXPECT_EQ(MB_Shutdown(gone), SE_BADPARAM);
  EXPECT_EQ(getctx(gone), nullptr);
  EXPECT_EQ(isvalidctx(gone), SE_MB_ERR);
  EXPECT_EQ(MB_GetMessage(gone, 0, 0, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(MB_PeekMessage(gone, 0, 0, __FILE__, __LINE__), nullptr);
  // A context that is gone reports the same 0 as one with empty queues. Only
  // MB_GetQueueWaitingSize, with its -1, tells the two apart.
  EXPECT_EQ(MB_GetQueueStatus(gone), 0);
  EXPECT_EQ(MB_GetQueueWaitingSize(gone, 0), -1);
  MB_Message m{};
  EXPECT_EQ(MB_ReplyMessage(gone, &m, 0, 0, nullptr), SE_MB_NOTINIT);
  EXPECT_EQ(MB_Finalize(nullptr), SE_BADPARAM);
  EXPECT_EQ(MB_Shutdown(nullptr), SE_BADPARAM);
}

TEST_F(Context, OutgoingConnectionsAreAbortedByTheShutdown) {
  Requester a(ctx_->port);
  Requester b(ctx_->port);
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());
  EXPECT_EQ(switchyard::context_track_outgoing(ctx_, a.fd()), 0);
  EXPECT_EQ(switchyard::context_track_outgoing(ctx_, b.fd()), 0);
  // True goes to the first caller to remove the descriptor, and a repeat gets false. As a is no
  // longer listed, only b is left for the shutdown to end.
  EXPECT_TRUE(switchyard::context_untrack_outgoing(ctx_, a.fd()));
  EXPECT_FALSE(switchyard::context_untrack_outgoing(ctx_, a.fd()));
  // b waits for a reply that never comes until the shutdown cuts it short.
  auto waiting = std::async(std::launch::async, [&] {
    char byte = 0;
    apr_size_t len = 1;
    return apr_socket_recv(b.socket(), &byte, &len);
  });
  // Shows that the receive is really blocked, so the end of file seen later follows the shutdown.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(MB_Shutdown(ctx_), 0);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), APR_EOF);
  // False tells the owner that the shutdown has already ended the connection in both directions.
  // The descriptor itself is still open and must be closed by its owner, as is done below.
  EXPECT_FALSE(switchyard::context_untrack_outgoing(ctx_, b.fd()));
  EXPECT_EQ(switchyard::context_track_outgoing(ctx_, b.fd()), SE_MB_NOTINIT);
  a.close();
  b.close();
}

TEST(ContextCreation, RefusesAMissingServiceOrName) {
  const int64_t baseline = tracked_bytes();
  char address[] = "127.0.0.1";
  MB_Service service{address, 0, nullptr};
  int status = -1;
  LogCapture log;
  EXPECT_EQ(MB_Initialize(&service, "", &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  EXPECT_EQ(MB_Initialize(&service, nullptr, &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  EXPECT_EQ(MB_Initialize(nullptr, "X", &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_BADPARAM);
  // Missing arguments are reported through the status alone, without an error in the log.
  EXPECT_FALSE(log.contains("ERROR"));
  EXPECT_EQ(tracked_bytes(), baseline);
}

TEST(ContextCreation, ABusyPortGivesTheBindStatusAndLeavesNoContext) {
  const int64_t baseline = tracked_bytes();
  MB_Context* first = open_context("FIRST");
  ASSERT_NE(first, nullptr);
  const int64_t with_one = tracked_bytes();
  char address[] = "127.0.0.1";
  // Reusing the port of a live context makes the bind fail, which tests the path where creation
  // stops halfway.
  MB_Service service{address, first->port, nullptr};
  int status = -1;
  LogCapture log;
  EXPECT_EQ(MB_Initialize(&service, "SECOND", &status, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(status, SE_APR_BIND);
  EXPECT_TRUE(log.contains("Error binding address: 127.0.0.1:" + std::to_string(first->port)));
  // Compared with the level while the first context is live, so it covers whatever the failed
  // creation had already allocated.
  EXPECT_EQ(tracked_bytes(), with_one);
  // Only the first context is live: finalising all of them frees just it.
  EXPECT_EQ(MB_FinalizeAll(), 0);
  EXPECT_EQ(getctx(first), nullptr);
  EXPECT_EQ(tracked_bytes(), baseline);
}

TEST(ContextCreation, AServiceWithoutAddressListensOnTheLoopback) {
  // Port 0 lets the system choose a free port, and the context's port field then tells where to
  // connect.
  MB_Service service{nullptr, 0, nullptr};
  int status = -1;
  MB_Context* ctx = MB_Initialize(&service, "NOADDRESS", &status, __FILE__, __LINE__);
  ASSERT_NE(ctx, nullptr) << status;
  int rs = -1;
  MB_Message* ack = exchange(ctx->port, TK_SLCTRL_OMGR_DOSALE, "", &rs, MB_KIND_ONEWAY);
  EXPECT_NE(ack, nullptr) << rs;
  MB_ReleaseMessage(ack);
  EXPECT_EQ(MB_Finalize(ctx), 0);
}

TEST(ContextCreation, FinalizeAllEndsEveryLiveContext) {
  const int64_t baseline = tracked_bytes();
  MB_Context* a = open_context("A");
  MB_Context* b = open_context("B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a->name, "A");
  EXPECT_EQ(isvalidctx(a), 0);
  EXPECT_EQ(MB_FinalizeAll(), 0);
  EXPECT_EQ(getctx(a), nullptr);
  EXPECT_EQ(getctx(b), nullptr);
  // With no live context left the call still succeeds, so it can be repeated at exit.
  EXPECT_EQ(MB_FinalizeAll(), 0);
  EXPECT_EQ(tracked_bytes(), baseline);
}

}  // namespace
