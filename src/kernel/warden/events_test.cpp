// Event routing driven directly: the hypervisor's bus context is a real
// context on a loopback port, the test takes each request from it (as the
// message loop would) and hands it to the routing; the listeners are fake
// components (bus contexts that answer from a script and record what they
// received). No multicast: the state has no announcer.
#include "events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/fake_hypervisor.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

using quenzo_test::Answer;
using quenzo_test::FakeHypervisor;
using quenzo_test::LogCapture;
using quenzo_test::Reply;
using quenzo_test::Request;
using warden_test::StateGuard;

// Builds the FM_PARAM text of one event through the shared test helper. With the default empty
// queue name, evt_queue would return 0 and leave the event to evt_event; tests of the queues pass
// a name.
std::string event_payload(const std::string& subject, bool sync, int timeout, const std::string& queue = "",
                          const std::string& data = "<x/>", const std::string& type = "T") {
  return quenzo_test::event_payload(
      {.data = data, .subject = subject, .type = type, .synchronous = sync, .timeout_s = timeout, .queue = queue});
}

// The tests follow one pattern: send() asks from a second thread because the asker waits for its
// answer, take() fetches the request on the test's thread, a routing function consumes and answers
// it, and get() on the future then returns. Calling get() before the routing function would wait
// for an answer nobody has given yet.
class EventRouting : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice to the system, so tests do not collide on a fixed number. The real
    // port is read back from the context below.
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = -1;
    state_->context = MB_Initialize(own, "Hypervisor", &status, __FILE__, __LINE__);
    // Released before the assertion, so a failed start does not leave the service behind.
    MB_ReleaseService(own);
    ASSERT_NE(state_->context, nullptr) << status;
    // Both send() and the refusal of the hypervisor's own port in evt_subscription depend on this
    // being the port the context really listens on.
    state_->port = state_->context->port;
    ASSERT_EQ(warden_set_text(&state_->address, "127.0.0.1"), 0);
    ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1"), 0);
  }
  void TearDown() override {
    // The queues go first, while the context still exists: events still waiting are answered with
    // TK_SYS_NAK through it, and the queue threads are joined before it is finalized.
    evt_queues_shutdown(state_.state);
    if (state_->context) {
      MB_Shutdown(state_->context);
      MB_Finalize(state_->context);
      // Cleared so that nothing that later cleans up the state meets the finalized context.
      state_->context = nullptr;
    }
  }

  // Sends a request to the hypervisor's context from another thread.
  std::future<Answer> send(int32_t token, std::string payload, int32_t format = FM_PARAM, bool oneway = false) {
    // Copied to a local so that the lambda captures the number and the other thread does not read
    // the state while a test may change it.
    const int port = state_->port;
    // The future of std::async waits for its thread when it is destroyed, so a request has to be
    // answered even in a test that does not look at the answer.
    return std::async(std::launch::async, [=] {
      if (oneway) {
        Answer a;
        // A one-way request has no reply, so the status of the sending is all that is filled in;
        // token and data keep their defaults.
        a.status = quenzo_test::tell("127.0.0.1", port, token, payload, format, 10'000'000, "Hypervisor");
        return a;
      }
      return quenzo_test::ask("127.0.0.1", port, token, payload, format, 30'000'000, "Hypervisor");
    });
  }
  // The next request taken from the hypervisor's context.
  MB_Message* take() { return MB_GetMessage(state_->context, 0, 0, __FILE__, __LINE__); }

  // evt_subscription takes the subscription lock itself, so a test must not hold it when it calls
  // this or unsubscribe().
  int subscribe(const std::string& subjects, int port, const std::string& address = "127.0.0.1") {
    return evt_subscription(state_.state, state_->sublock, state_->subscriptions, 1, subjects.c_str(), address.c_str(),
                            port, 1);
  }
  int unsubscribe(const std::string& subjects, int port, const std::string& address = "127.0.0.1") {
    return evt_subscription(state_.state, state_->sublock, state_->subscriptions, 0, subjects.c_str(), address.c_str(),
                            port, 1);
  }
  // Listener ports of a subject in table order.
  std::vector<int> listeners(const std::string& subject) {
    std::vector<int> out;
    // An unknown subject and one without listeners both come back as an empty list. The table is
    // read without its lock, so no other thread may be changing subscriptions at that moment.
    auto* s =
        static_cast<EventSubscription*>(apr_hash_get(state_->subscriptions, subject.c_str(), APR_HASH_KEY_STRING));
    // The cast from list node back to listener works because links is the first member of
    // EventListener.
    for (EventListener* l = s ? s->listeners : nullptr; l; l = reinterpret_cast<EventListener*>(l->links.next)) {
      out.push_back(l->port);
    }
    return out;
  }

  StateGuard state_;
};

// The cases run in order on one table and build on each other: "the same again" needs the first
// subscription, and "unsubscribe again" gives 2 because the case before it removed the listener.
// Moving a case changes the expected codes.
TEST_F(EventRouting, SubscriptionResultCodes) {
  struct Case {
    const char* title;
    bool subscribe;
    std::string subjects;
    int port;
    std::string address;
    int expected;
  };
  const int own = state_->port;
  const std::vector<Case> cases = {
      {"first subscription", true, "ORDER", 20001, "127.0.0.1", 0},
      {"the same again", true, "ORDER", 20001, "127.0.0.1", SE_ALREADY},
      {"a named host", true, "H", 20003, "localhost", 0},
      {"the same host in capitals", true, "H", 20003, "LOCALHOST", SE_ALREADY},
      {"two subjects", true, "A B", 20001, "127.0.0.1", 0},
      {"two subjects, both there", true, "A B", 20001, "127.0.0.1", 0},
      {"unsubscribe a stranger", false, "NEVER", 20001, "127.0.0.1", 2},
      {"unsubscribe", false, "ORDER", 20001, "127.0.0.1", 0},
      {"unsubscribe again", false, "ORDER", 20001, "127.0.0.1", 2},
      {"port 0", true, "ORDER", 0, "127.0.0.1", SE_BADPARAM},
      {"port above 65535", true, "ORDER", 65536, "127.0.0.1", SE_BADPARAM},
      {"negative port", true, "ORDER", -5, "127.0.0.1", SE_BADPARAM},
      {"the hypervisor's own port", true, "ORDER", own, "127.0.0.1", SE_BADPARAM},
      {"the highest port", true, "ORDER", 65535, "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    const int rc = c.subscribe ? subscribe(c.subjects, c.port, c.address) : unsubscribe(c.subjects, c.port, c.address);
    EXPECT_EQ(rc, c.expected) << c.title;
  }
  // The repeated "A B" returned 0, yet each subject has one listener: with several subjects a
  // result of 0 does not tell whether anything was added.
  EXPECT_EQ(listeners("A"), std::vector<int>{20001});
  EXPECT_EQ(listeners("B"), std::vector<int>{20001});
  // Port 20001 was unsubscribed and the refused ports 0, 65536, -5 and the own port left no trace,
  // so the last case's listener stands alone.
  EXPECT_EQ(listeners("ORDER"), std::vector<int>{65535});
  // An empty piece between two blanks is a subject too.
  EXPECT_EQ(subscribe("X  Y", 20002), 0);
  // "X  Y" splits at each blank into "X", "" and "Y", so the listener is also found under the
  // empty subject.
  EXPECT_EQ(listeners(""), std::vector<int>{20002});
}

TEST_F(EventRouting, SubscribeRequestAnswersTheCodeAndUsesTheSenderAddress) {
  struct Case {
    int32_t token;
    std::string payload;
    int32_t reply;
    std::string data;
  };
  const std::string own = std::to_string(state_->port);
  const std::vector<Case> cases = {
      {TK_EVT_SUBSCRIBE,
       std::string("POS1 POS2\0"
                   "10.9.9.9\0"
                   "20010\0",
                   25),
       TK_SYS_ACK, std::string("0\0", 2)},
      {TK_EVT_SUBSCRIBE,
       std::string("POS1\0"
                   "x\0"
                   "20010\0",
                   13),
       TK_SYS_ACK, std::string("13\0", 3)},
      {TK_EVT_UNSUBSCRIBE,
       std::string("POS9\0"
                   "x\0"
                   "20010\0",
                   13),
       TK_SYS_NAK, std::string("2\0", 2)},
      {TK_EVT_SUBSCRIBE, "LOOP" + std::string(1, '\0') + "x" + std::string(1, '\0') + own + std::string(1, '\0'),
       TK_SYS_NAK, std::string("7\0", 2)},
      {TK_EVT_SUBSCRIBE,
       std::string("POS1\0"
                   "x\0"
                   "nonsense\0",
                   16),
       TK_SYS_NAK, std::string("7\0", 2)},
      {TK_EVT_SUBSCRIBE,
       std::string("POS1\0"
                   "x\0",
                   7),
       TK_SYS_NAK, ""},
  };
  for (const Case& c : cases) {
    std::future<Answer> answer = send(c.token, c.payload);
    MB_Message* m = take();
    ASSERT_NE(m, nullptr);
    evt_handle_subscribe(state_.state, m);
    const Answer a = answer.get();
    EXPECT_EQ(a.token, c.reply) << c.payload;
    EXPECT_EQ(a.data, c.data) << c.payload;
    // The last case has two values instead of three and is refused without data, so there is no
    // format to check.
    if (!c.data.empty()) {
      EXPECT_EQ(a.format, FM_STRING);
    }
  }
  auto* s = static_cast<EventSubscription*>(apr_hash_get(state_->subscriptions, "POS2", APR_HASH_KEY_STRING));
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->listeners, nullptr);
  EXPECT_STREQ(s->listeners->address, "127.0.0.1") << "the sender's address, not the one in the request";
}

TEST_F(EventRouting, ListenerDocumentEscapesSubjects) {
  ASSERT_EQ(subscribe("A<&\"B", 20001), 0);
  int32_t size = 0;
  char* doc = evt_listeners_document(state_.state, &size);
  ASSERT_NE(doc, nullptr);
  // The text is copied by its reported size before it is freed. The comparison below ends exactly
  // at </listeners>, so the size must not count a closing NUL.
  const std::string text(doc, static_cast<size_t>(size));
  sys_free(doc);
  const std::string head =
      "<?xml version=\"1.0\"?>\n<!-- TK_EVT_GETLISTENERS "
      "response file generated at ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The generation time between the fixed head and this mark changes from run to run, so the
  // document is compared before and after it.
  const size_t end = text.find(" -->\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(end), " -->\n<listeners hypervisor=\"Hypervisor\" version=\"" WARDEN_VERSION
                              "\">\n\t<subject id=\"A&lt;&amp;&quot;B\">\n\t\t<listener "
                              "ip=\"127.0.0.1\" port=\"20001\"/>\n"
                              "\t</subject>\n</listeners>");
}

TEST_F(EventRouting, AsynchronousEventReachesEveryListenerAndIsAcknowledgedAtOnce) {
  FakeHypervisor a, b, c, other;
  for (FakeHypervisor* f : {&a, &b, &c}) ASSERT_EQ(subscribe("NEWS", f->port()), 0);
  ASSERT_EQ(subscribe("ELSE", other.port()), 0);
  std::future<Answer> answer = send(TK_EVT_EVENT, event_payload("NEWS", false, 5));
  MB_Message* m = take();
  ASSERT_NE(m, nullptr);
  evt_event(state_.state, m, 1);
  const Answer got = answer.get();
  EXPECT_EQ(got.token, TK_SYS_ACK);
  EXPECT_TRUE(got.data.empty());
  // One-way sending gives no sign of arrival, so each listener has to be waited for; the
  // acknowledgement to the publisher says nothing about it.
  for (FakeHypervisor* f : {&a, &b, &c}) {
    ASSERT_TRUE(f->wait_for(TK_EVT_EVENT, 1));
    const Request r = f->requests(TK_EVT_EVENT)[0];
    EXPECT_EQ(r.kind, MB_KIND_ONEWAY);
    EXPECT_EQ(r.texts()[1], "NEWS");
  }
  EXPECT_EQ(other.count(TK_EVT_EVENT), 0u);
}

TEST_F(EventRouting, SynchronousEventStopsAtTheFirstAcknowledgement) {
  FakeHypervisor first, second, third, fourth;
  first.answer_events(Reply{TK_SYS_NAK, 0, {}});
  second.answer_events(Reply{TK_SYS_NAK, 0, {}});
  // The 19 bytes are "0" with its NUL, the 16 characters of the statement and the literal's
  // closing NUL. The publisher must get them back unchanged, together with the FM_PARAM format.
  third.answer_events(Reply{TK_SYS_ACK, FM_PARAM, std::string("0\0UPDATE t SET a=1", 19)});
  for (FakeHypervisor* f : {&first, &second, &third, &fourth}) ASSERT_EQ(subscribe("VETO", f->port()), 0);
  std::future<Answer> answer = send(TK_EVT_EVENT, event_payload("VETO", true, 5));
  MB_Message* m = take();
  ASSERT_NE(m, nullptr);
  evt_event(state_.state, m, 1);
  const Answer got = answer.get();
  EXPECT_EQ(got.token, TK_SYS_ACK);
  EXPECT_EQ(got.format, FM_PARAM);
  EXPECT_EQ(got.data, std::string("0\0UPDATE t SET a=1", 19));
  // The two refusals move the event on to the next listener and the third one's acknowledgement
  // ends it, hence three deliveries and none for the fourth. No waiting is needed, as synchronous
  // deliveries are over when the publisher has its answer.
  EXPECT_EQ(first.count(TK_EVT_EVENT) + second.count(TK_EVT_EVENT) + third.count(TK_EVT_EVENT), 3u);
  EXPECT_EQ(fourth.count(TK_EVT_EVENT), 0u);
}

TEST_F(EventRouting, SynchronousEventWithoutListenersComesBackUnhandled) {
  std::future<Answer> answer = send(TK_EVT_EVENT, event_payload("NOBODY", true, 5));
  MB_Message* m = take();
  ASSERT_NE(m, nullptr);
  evt_event(state_.state, m, 1);
  const Answer got = answer.get();
  // The event's own token as the reply tells the publisher that nobody handled it, distinct from
  // an acknowledgement and from a refusal.
  EXPECT_EQ(got.token, TK_EVT_EVENT);
  EXPECT_TRUE(got.data.empty());
}

TEST_F(EventRouting, ListenerTimeOutEndsTheDeliveryWithNak) {
  FakeHypervisor slow, next;
  slow.script([](const Request& r) -> std::optional<Reply> {
    // The listener holds the event for 2.5 s while the event allows 1 s, so the wait for it runs
    // out.
    if (r.token == TK_EVT_EVENT) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return std::nullopt;
  });
  ASSERT_EQ(subscribe("LATE", slow.port()), 0);
  ASSERT_EQ(subscribe("LATE", next.port()), 0);
  std::future<Answer> answer = send(TK_EVT_EVENT, event_payload("LATE", true, 1));
  MB_Message* m = take();
  ASSERT_NE(m, nullptr);
  evt_event(state_.state, m, 1);
  const Answer got = answer.get();
  EXPECT_EQ(got.token, TK_SYS_NAK);
  // A listener that answers TK_SYS_NAK passes the event on, but one that times out ends the
  // delivery. The check relies on listeners being asked in the order they subscribed: were this
  // one asked first, it would have received the event.
  EXPECT_EQ(next.count(TK_EVT_EVENT), 0u);
}

TEST_F(EventRouting, MalformedEventIsRefusedWithBadParam) {
  LogCapture log;
  // Three values in 12 bytes (4+1, 4+1, 1+1) where an event needs seven. The reply is the text
  // "7", the SE_BADPARAM code, with its NUL.
  std::future<Answer> answer = send(TK_EVT_EVENT, std::string("<x/>\0SUBJ\0T\0", 12));
  MB_Message* m = take();
  ASSERT_NE(m, nullptr);
  evt_event(state_.state, m, 1);
  const Answer got = answer.get();
  EXPECT_EQ(got.token, TK_SYS_NAK);
  EXPECT_EQ(got.data, std::string("7\0", 2));
  EXPECT_TRUE(log.contains("ERROR", "bad message received - token:TK_EVT_EVENT format: 2 qty:3"));
}

TEST_F(EventRouting, StoppedComponentLosesItsListenersWhateverTheHypervisorAddress) {
  ASSERT_EQ(subscribe("ORDER_MODIFIED", 15007, "127.0.0.1"), 0);
  ASSERT_EQ(subscribe("ORDER_MODIFIED", 15008, "127.0.0.1"), 0);
  auto* e = static_cast<ProcessEntry*>(sys_calloc(sizeof(ProcessEntry)));
  e->name = sys_strdup("gone", nullptr, __FILE__, __LINE__);
  e->address = sys_strdup("10.1.2.3", nullptr, __FILE__,
                          __LINE__);  // the hypervisor's configured address
  e->port = 15007;
  // From here on the entry is linked into the state's list, so the test does not release it
  // itself.
  ll_insert(&state_->processes, nullptr, e);
  // waitprocess is called with the instance lock held. The subscription lock comes after the
  // instance lock, so it must not be held here.
  WARDEN_LOCK(state_.state);
  waitprocess(state_.state, e, apr_time_now());  // not running: returns at once
  WARDEN_UNLOCK(state_.state);
  EXPECT_EQ(listeners("ORDER_MODIFIED"), std::vector<int>{15008});
}

// The message loop's part for events: queue, or deliver directly.
class QueueLoop {
 public:
  explicit QueueLoop(WardenState* state) : state_(state), thread_([this] { run(); }) {}
  // Shutting the context down makes MB_GetMessage return null, which ends run(); joining first
  // would wait forever. The context stays shut afterwards, so a test must have its answers before
  // the loop goes out of scope.
  ~QueueLoop() {
    MB_Shutdown(state_->context);
    thread_.join();
  }
  QueueLoop(const QueueLoop&) = delete;
  QueueLoop& operator=(const QueueLoop&) = delete;

 private:
  void run() {
    while (MB_Message* m = MB_GetMessage(state_->context, 0, 0, __FILE__, __LINE__)) {
      // When evt_queue returns 0 the message is still the loop's, and evt_event then delivers,
      // answers and consumes it.
      if (!evt_queue(state_, m)) evt_event(state_, m, 1);
    }
  }
  WardenState* state_;
  // Declared after state_ because members are initialised in this order and the new thread reads
  // state_ at once.
  std::thread thread_;
};

TEST_F(EventRouting, OneQueueDeliversInArrivalOrder) {
  // The listener takes one connection after the other and records each
  // event before it acknowledges it, and the queue sends the next event
  // only once the last one is acknowledged: what it records is the order in
  // which the queue delivered, however the machine schedules the threads.
  quenzo_test::FakePeer ordered([](const quenzo_test::Received& r) {
    return quenzo_test::FakePeer::Answer::reply(r.token);
  });
  ordered.start();
  ASSERT_EQ(subscribe("MODEL", ordered.port()), 0);
  constexpr int kEvents = 20;
  {
    QueueLoop loop(state_.state);
    for (int i = 0; i < kEvents; ++i) {
      // Waiting for each answer before the next send fixes the arrival order; twenty senders
      // running at once would arrive in any order.
      const Answer a = send(TK_EVT_EVENT, event_payload("MODEL", false, 120, "QUEUE_A", std::to_string(i))).get();
      EXPECT_EQ(a.token, TK_SYS_ACK);
    }
    // The wait stays inside the loop's scope, so the queue can finish its deliveries before the
    // context is shut down.
    EXPECT_TRUE(quenzo_test::eventually([&] { return ordered.count() >= static_cast<size_t>(kEvents); },
                                        std::chrono::seconds(120), std::chrono::milliseconds(10)));
    EXPECT_EQ(evt_queue_count(state_.state), 1);
  }
  std::vector<std::string> seen;
  for (const quenzo_test::Received& r : ordered.received()) {
    EXPECT_EQ(r.token, TK_EVT_EVENT);
    EXPECT_EQ(r.kind, MB_KIND_ONEWAY);
    seen.push_back(r.payload.substr(0, r.payload.find('\0')));  // the event's data, its first value
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(seen, expected);
}

TEST_F(EventRouting, DifferentQueuesRunInParallel) {
  // Queue A's synchronous event is held by its listener until queue B's
  // event has arrived (bounded): one thread for both queues would wait in vain.
  std::atomic<bool> b_arrived{false};
  std::atomic<bool> waited_in_vain{false};
  FakeHypervisor holder, other;
  holder.script([&](const Request& r) -> std::optional<Reply> {
    if (r.token != TK_EVT_EVENT) return std::nullopt;
    // The limit of 5 s is below the event's own 10 s, so a blocked queue B shows up as
    // waited_in_vain and not as a listener time-out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!b_arrived && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_in_vain = !b_arrived;
    return Reply{TK_SYS_ACK, FM_STRING, "held"};
  });
  other.script([&](const Request& r) -> std::optional<Reply> {
    if (r.token == TK_EVT_EVENT) b_arrived = true;
    return std::nullopt;
  });
  ASSERT_EQ(subscribe("HOLD", holder.port()), 0);
  ASSERT_EQ(subscribe("OTHER", other.port()), 0);
  QueueLoop loop(state_.state);
  std::future<Answer> held = send(TK_EVT_EVENT, event_payload("HOLD", true, 10, "QUEUE_A"));
  // Waits up to 200 x 10 ms for queue A's thread, so that B's event is sent when A already exists.
  for (int i = 0; i < 200 && evt_queue_count(state_.state) < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(send(TK_EVT_EVENT, event_payload("OTHER", false, 5, "QUEUE_B")).get().token, TK_SYS_ACK);
  const Answer a = held.get();
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.data, "held");
  EXPECT_FALSE(waited_in_vain) << "queue B was held up behind queue A";
}

TEST_F(EventRouting, IdleQueueIsDroppedAndMadeAgainForItsNextEvent) {
  // The setting takes no state, so it holds for the whole process and would carry over into later
  // tests; it is put back further down.
  evt_set_queue_idle(100);
  FakeHypervisor listener;
  ASSERT_EQ(subscribe("MODEL", listener.port()), 0);
  {
    QueueLoop loop(state_.state);
    for (const char* queue : {"IDLE_Q", "OTHER_Q"}) {
      EXPECT_EQ(send(TK_EVT_EVENT, event_payload("MODEL", false, 5, queue, "first")).get().token, TK_SYS_ACK);
    }
    ASSERT_TRUE(listener.wait_for(TK_EVT_EVENT, 2));
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The count covers queues whose thread runs, so it can reach 0 while the records of both
      // names are still in the table.
      dropped = evt_queue_count(state_.state) == 0;
    }
    EXPECT_TRUE(dropped) << "idle queues end their threads";
    // Back to 30 s before new events are sent; with 100 ms the queues could be gone again before
    // the count of 2 is checked.
    evt_set_queue_idle(0);
    // The same name again reuses its record; a new name sweeps the other one.
    EXPECT_EQ(send(TK_EVT_EVENT, event_payload("MODEL", false, 5, "IDLE_Q", "second")).get().token, TK_SYS_ACK);
    EXPECT_EQ(send(TK_EVT_EVENT, event_payload("MODEL", false, 5, "NEW_Q", "third")).get().token, TK_SYS_ACK);
    // Four in total: the two "first" events and the "second" and "third" ones.
    ASSERT_TRUE(listener.wait_for(TK_EVT_EVENT, 4));
    EXPECT_EQ(evt_queue_count(state_.state), 2);
  }
  EXPECT_EQ(apr_hash_count(state_->eventqueues), 2u) << "the retired queue OTHER_Q was freed";
}

TEST_F(EventRouting, ShutdownAnswersWaitingEventsWithNak) {
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  FakeHypervisor holder;
  holder.script([&](const Request& r) -> std::optional<Reply> {
    if (r.token != TK_EVT_EVENT) return std::nullopt;
    holding = true;
    // The bound keeps a failed test from hanging and stays below the event's 10 s, so the first
    // event still ends with an acknowledgement.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!release && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Reply{TK_SYS_ACK, 0, {}};
  });
  ASSERT_EQ(subscribe("HOLD", holder.port()), 0);
  std::vector<std::future<Answer>> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(send(TK_EVT_EVENT, event_payload("HOLD", true, 10, "HELD_Q", std::to_string(i))));
    MB_Message* m = take();
    ASSERT_NE(m, nullptr);
    // The test plays the message loop itself here, with no QueueLoop, so nothing is still queueing
    // events when the shut-down begins.
    ASSERT_EQ(evt_queue(state_.state, m), 1);
  }
  // The first event is with the listener; the other two wait in the queue.
  for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the shut-down began before the queue thread had taken the first event, that one would be
  // refused as well and the expected acknowledgement would be missing.
  ASSERT_TRUE(holding);
  // evt_queues_shutdown joins the queue thread, which is waiting for the listener, so the release
  // has to come from another thread. The 300 ms let the shut-down reach the waiting events first;
  // released too early, the queue thread could deliver the second one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  evt_queues_shutdown(state_.state);
  releaser.join();
  std::vector<int32_t> tokens;
  for (auto& f : sent) tokens.push_back(f.get().token);
  // Sorted so that the comparison is about how many events were acknowledged and refused, not
  // about which; the expected list is in ascending token order.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<int32_t>{TK_SYS_ACK, TK_SYS_NAK, TK_SYS_NAK}));
  EXPECT_EQ(apr_hash_count(state_->eventqueues), 0u);
}

TEST_F(EventRouting, QueueThreadsAreCapped) {
  LogCapture log;
  std::vector<std::future<Answer>> sent;
  std::vector<MB_Message*> taken;
  // The loop runs to 64 inclusive, which makes 65 names, Q0 to Q64. The first 64 get a queue and
  // the last one is turned away, so the test delivers it directly.
  for (int i = 0; i <= EVT_MAX_QUEUES; ++i) {
    sent.push_back(send(TK_EVT_EVENT, event_payload("NOONE", false, 5, "Q" + std::to_string(i))));
    MB_Message* m = take();
    ASSERT_NE(m, nullptr);
    const int queued = evt_queue(state_.state, m);
    if (i < EVT_MAX_QUEUES) {
      EXPECT_EQ(queued, 1) << i;
    } else {
      EXPECT_EQ(queued, 0);
      evt_event(state_.state, m, 1);
    }
  }
  for (auto& f : sent) EXPECT_EQ(f.get().token, TK_SYS_ACK);
  // Emptied queues keep their threads for the idle time, so this needs the default of 30 s and not
  // a short one left over from another test.
  EXPECT_EQ(evt_queue_count(state_.state), EVT_MAX_QUEUES);
  EXPECT_TRUE(log.contains("ERROR",
                      "Too many event queues (64): the events of "
                      "queue [Q64] are delivered directly"));
}

TEST_F(EventRouting, AuditEventsCarryTheirExactXml) {
  state_->slave = 1;
  state_->active = 0;
  state_->fiscal = 1;
  // From here on the state's port no longer matches the context, so send() cannot be used in this
  // test.
  state_->port = 14000;
  ASSERT_EQ(warden_set_text(&state_->curnodeid, "node<1>_slave"), 0);
  const int64_t when = INT64_C(1781700000) * 1000000;  // 2026-06-17 12:40:00 UTC
  struct Case {
    int32_t code;
    const char* type;
  };
  for (const Case c : {Case{WARDEN_AUDIT_STARTUP, "WARDENSTARTUP"}, Case{WARDEN_AUDIT_SHUTDOWN, "WARDENSHUTDOWN"},
                       Case{WARDEN_AUDIT_RESTART, "WARDENRESTART"}}) {
    char* xml = warden_audit_xml(c.code, state_.state, nullptr, when);
    ASSERT_NE(xml, nullptr);
    // The values come from the state set above: slave 1 appears as type="1", and the node name has
    // its angle brackets escaped.
    EXPECT_EQ(std::string(xml), std::string("<Event subject=\"WARDENAUDIT\" type=\"") + c.type +
                                    "\"><Hypervisor period=\"20260617\" time=\"12:40:00\" "
                                    "node=\"node&lt;1&gt;_slave\" "
                                    "type=\"1\" active=\"0\" fiscal=\"1\" ip=\"127.0.0.1\" "
                                    "port=\"14000\"/></Event>");
    sys_free(xml);
  }
  auto* e = static_cast<ProcessEntry*>(sys_calloc(sizeof(ProcessEntry)));
  e->name = sys_strdup("tab&ulon", nullptr, __FILE__, __LINE__);
  e->exepath = sys_strdup("/opt/bin/tabulon", nullptr, __FILE__, __LINE__);
  e->status = PROCESS_RUNNING;
  e->proc.pid = 4242;
  e->restartcount = 3;
  addservice(&e->services, "SALECTRL", "ORDERMGR\"1", "127.0.0.1", 15001);
  // A service without a type is written as type="" instead of being left out, and services appear
  // in the order they were added.
  addservice(&e->services, nullptr, "PRODUCTMGR1", "127.0.0.1", 15001);
  char* xml = warden_audit_xml(WARDEN_AUDIT_COMPSTATE, state_.state, e, when);
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(std::string(xml),
            "<Event subject=\"WARDENAUDIT\" type=\"WARDENCOMPSTATE\"><Hypervisor "
            "period=\"20260617\" time=\"12:40:00\" "
            "node=\"node&lt;1&gt;_slave\" componentName=\"tab&amp;ulon\" "
            "exeName=\"/opt/bin/tabulon\" status=\"1\" "
            "pid=\"4242\" restartCount=\"3\"><Services><Service "
            "name=\"ORDERMGR&quot;1\" type=\"SALECTRL\" "
            "port=\"15001\" ip=\"127.0.0.1\"/><Service name=\"PRODUCTMGR1\" "
            "type=\"\" port=\"15001\" "
            "ip=\"127.0.0.1\"/></Services></Hypervisor></Event>");
  sys_free(xml);
  releaseServices(&e->services);
  // Cleared so that neither the next document nor releaseprocess walks the freed list.
  e->services = nullptr;
  xml = warden_audit_xml(WARDEN_AUDIT_COMPSTATE, state_.state, e, when);
  ASSERT_NE(xml, nullptr);
  // Without services the element is still written, as an opening and a closing tag.
  EXPECT_NE(std::string(xml).find("<Services></Services>"), std::string::npos);
  sys_free(xml);
  EXPECT_EQ(warden_audit_xml(WARDEN_AUDIT_COMPSTATE, state_.state, nullptr, when), nullptr);
  // 5 is one past WARDEN_AUDIT_COMPSTATE, the highest code.
  EXPECT_EQ(warden_audit_xml(5, state_.state, e, when), nullptr);
  // This entry was never linked into the state's list, so the test has to release it.
  releaseprocess(&e);
}

TEST_F(EventRouting, AuditEventGoesOneWayToItsListeners) {
  FakeHypervisor audit;
  ASSERT_EQ(subscribe("WARDENAUDIT", audit.port()), 0);
  EXPECT_EQ(warden_async_notify(WARDEN_AUDIT_STARTUP, state_.state, nullptr), 0);
  ASSERT_TRUE(audit.wait_for(TK_EVT_EVENT, 1));
  const Request r = audit.requests(TK_EVT_EVENT)[0];
  EXPECT_EQ(r.kind, MB_KIND_ONEWAY);
  EXPECT_EQ(r.format, FM_PARAM);
  const std::vector<std::string> v = r.texts();
  ASSERT_EQ(v.size(), 7u);
  // Just the beginning is compared, because the period and time that follow are those of the
  // moment of sending.
  EXPECT_EQ(v[0].rfind("<Event subject=\"WARDENAUDIT\" "
                       "type=\"WARDENSTARTUP\"><Hypervisor period=",
                       0),
            0u);
  // "false" makes the event asynchronous and the empty last value names no queue.
  EXPECT_EQ(std::vector<std::string>(v.begin() + 1, v.end()),
            (std::vector<std::string>{"WARDENAUDIT", "WARDENSTARTUP", "false", "0", "-1", ""}));
  // A component state event cannot be built without its entry, so it is refused with a code the
  // caller can see.
  EXPECT_EQ(warden_async_notify(WARDEN_AUDIT_COMPSTATE, state_.state, nullptr), SE_BADPARAM);
}

}  // namespace
