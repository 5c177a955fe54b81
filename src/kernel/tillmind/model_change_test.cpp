// Model-change events through a fake hypervisor: the seven values of the
// event, the failed send, the context's mutex free while the event is
// sent, the events of one POS leaving in the order of their model writes,
// and a finished action reported exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus_fixture.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "support/eventually.h"

namespace tillmind_test {
namespace {

using namespace std::chrono_literals;

// A sender that holds its first event until the test opens the gate, then
// hands every event to the bus; it records the data of each call as it
// begins.
struct HeldSender {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline bool gate_open = false;
  static inline std::vector<std::string> calls;

  // Runs on the thread that called notify_model_change, after that thread has given up the
  // context's mutex, so blocking here keeps the turn but not the model.
  static int send(MB_EasyContext* bus, const char* subject, const char* type, const char* data, int32_t value,
                  const char* queue, int64_t timeout) {
    {
      std::unique_lock<std::mutex> guard(lock);
      // The call is counted before the wait, so call_count() reaches 1 while the first event is
      // still unsent; that is how a test knows the sender is being held.
      calls.emplace_back(data);
      changed.notify_all();
      // Only the first call waits: a second one finds two entries and goes straight on. The wait
      // gives up the lock, so call_count() and open() still work, and the 30 s limit ends the hold
      // if the gate stays shut.
      if (calls.size() == 1) changed.wait_for(guard, 30s, [] { return gate_open; });
    }
    int status = 0;
    MB_Message* ack = MB_EasyEvtSend(bus, subject, type, data, 0, value, queue, timeout, &status, __FILE__, __LINE__);
    MB_ReleaseMessage(ack);
    return status;
  }
  static size_t call_count() {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  }
  static void open() {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock the waiter tests it with, so the wake-up cannot fall between its test and
    // its sleep.
    gate_open = true;
    changed.notify_all();
  }
};

class ModelChange : public BusTest {
 protected:
  void TearDown() override {
    // The sender is global to the process, so a replacement left in place would carry over into
    // later tests.
    model_event_sender_replace(nullptr);
    BusTest::TearDown();
  }

  // Sets the language and publishes it, as a handler does.
  int change_language(const char* language) {
    // notify_model_change needs the mutex held and returns with it held, so the guard's unlock at
    // scope end stays balanced.
    kitbag::AprLockGuard guard(pos_.ctx->mutex);
    sys_free(pos_.model()->language);
    pos_.model()->language = dup(language);
    return notify_model_change(bus_, pos_.ctx, "LANGUAGE", xmlmodel_language);
  }
};

TEST_F(ModelChange, PublishesThePartAsAnAsynchronousPosEventOnItsQueue) {
  EXPECT_EQ(change_language("en"), 0);
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 1));
  const std::vector<std::vector<std::string>> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // In order: data, subject, type, synchronous flag, integer (the POS id), time-out and queue. The
  // 45'000'000 microseconds of the sender arrive as "45" seconds.
  EXPECT_EQ(sent[0], (std::vector<std::string>{
                         "<Event subject=\"POS3\" type=\"LANGUAGE\">\n\t<Language name=\"en\"/>\n</Event>\n", "POS3",
                         "LANGUAGE", "false", "3", "45", "POS3_MODEL_QUEUE"}));
}

TEST_F(ModelChange, ReturnsTheMutexHeldAsItFoundIt) {
  kitbag::AprLockGuard guard(pos_.ctx->mutex);
  ASSERT_EQ(notify_model_change(bus_, pos_.ctx, "SCREEN", xmlmodel_screen), 0);
  bool free_elsewhere = true;
  // Another thread has to probe: a trylock by the thread that already holds the mutex would not
  // show whether others are shut out.
  std::thread other([&] {
    free_elsewhere = apr_thread_mutex_trylock(pos_.ctx->mutex) == APR_SUCCESS;
    if (free_elsewhere) apr_thread_mutex_unlock(pos_.ctx->mutex);
  });
  other.join();
  EXPECT_FALSE(free_elsewhere);
}

TEST_F(ModelChange, AFailedSendIsReportedAndReturned) {
  MB_EasyFinalize(bus_);
  // The port is changed between closing the old bus context and making the new one, which replaces
  // bus_ so that change_language sends through it.
  setenv("WARDENPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
  int status = 0;
  bus_ = MB_EasyInitialize("POSController", &status, __FILE__, __LINE__);
  ASSERT_NE(bus_, nullptr);
  EXPECT_NE(change_language("en"), 0);
  EXPECT_TRUE(log_.contains("WARN", "Could not send event subject 'POS3' to HttpInterface. rc: "));
}

TEST_F(ModelChange, TheMutexIsFreeWhileTheEventIsSent) {
  // These members are static and outlive a test; a leftover entry would keep the first call from
  // being held.
  HeldSender::calls.clear();
  HeldSender::gate_open = false;
  model_event_sender_replace(HeldSender::send);
  std::thread first([&] { change_language("one"); });
  ASSERT_TRUE(quenzo_test::eventually([] { return HeldSender::call_count() == 1; }, 10s, 5ms));

  // The send is held; another request of the POS changes the model.
  const bool taken =
      quenzo_test::eventually([&] { return apr_thread_mutex_trylock(pos_.ctx->mutex) == APR_SUCCESS; }, 5s, 5ms);
  if (taken) {
    // The held event's text was built before the mutex was released, so this write does not alter
    // it.
    sys_free(pos_.model()->language);
    pos_.model()->language = dup("changed meanwhile");
    apr_thread_mutex_unlock(pos_.ctx->mutex);
  }
  HeldSender::open();
  first.join();
  // Checked only after the gate is open and the thread joined, so a failure still lets the sender
  // finish.
  EXPECT_TRUE(taken);
  EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 1));
}

TEST_F(ModelChange, EventsOfOnePosLeaveInTheOrderOfTheirWrites) {
  HeldSender::calls.clear();
  HeldSender::gate_open = false;
  model_event_sender_replace(HeldSender::send);
  std::thread first([&] { change_language("one"); });
  ASSERT_TRUE(quenzo_test::eventually([] { return HeldSender::call_count() == 1; }, 10s, 5ms));
  std::thread second([&] { change_language("two"); });
  // The second change has written its part once it took its ticket.
  ASSERT_TRUE(quenzo_test::eventually(
      [&] {
        kitbag::AprLockGuard guard(pos_.ctx->mutex);
        // The first change took ticket 0 and the second takes 1, leaving the counter at 2. It
        // grows with the context's mutex held, so reading it under that mutex is enough.
        return pos_.ctx->notify_ticket == 2;
      },
      10s, 5ms));
  // Its send must wait for the first one: it does not begin meanwhile.
  EXPECT_FALSE(quenzo_test::eventually([] { return HeldSender::call_count() > 1; }, 300ms, 5ms));
  // The first send returns and moves notify_turn from 0 to 1, the number the second thread waits
  // for.
  HeldSender::open();
  first.join();
  second.join();

  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 2));
  const std::vector<std::vector<std::string>> sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0][0].find("name=\"one\""), std::string::npos) << sent[0][0];
  EXPECT_NE(sent[1][0].find("name=\"two\""), std::string::npos) << sent[1][0];
  EXPECT_STREQ(pos_.model()->language, "two");
}

// ---- a finished action is reported once ----

std::vector<std::string> recorded;
// Never touches the bus, so callers may pass a null one. It takes no lock, as the action tests
// send from a single thread.
int record_event(MB_EasyContext*, const char*, const char*, const char* data, int32_t, const char*, int64_t) {
  recorded.emplace_back(data);
  return 0;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ActionReports : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { model_event_sender_replace(nullptr); }
};

// Writing the actions part removes the finished ones, so whichever output is written first carries
// the result and the other must lack it.
TEST_P(ActionReports, AFinishedActionIsReportedOnceWhicheverComesFirst) {
  const bool event_first = GetParam();
  recorded.clear();
  model_event_sender_replace(record_event);
  TestPos pos(2);
  pos.add_action(1, true, true, 2, "QUJD");
  // An unfinished action must appear in neither output and stay in the list.
  pos.add_action(2, false, false, 0, nullptr);

  std::string document;
  auto write_document = [&] {
    kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
    kitbag::AprLockGuard guard(pos.ctx->mutex);
    xmlmodel_full(xml.get(), pos.ctx);
    char* text = nullptr;
    xmlstr_getBuffer(xml.get(), &text, nullptr);
    document = text;
  };
  auto send_event = [&] {
    kitbag::AprLockGuard guard(pos.ctx->mutex);
    notify_model_change(nullptr, pos.ctx, "ACTION_RESULT", xmlmodel_actions);
  };
  if (event_first) {
    send_event();
    write_document();
  } else {
    write_document();
    send_event();
  }
  ASSERT_EQ(recorded.size(), 1u);
  // Joining both outputs makes one count cover them: a result lost gives 0, one reported twice
  // gives 2.
  const std::string both = recorded[0] + document;
  EXPECT_EQ(occurrences(both, "<ActionResult actionId=\"1\""), 1u);
  EXPECT_EQ(occurrences(event_first ? recorded[0] : document, "<ActionResult actionId=\"1\""), 1u);
  EXPECT_EQ(occurrences(both, "actionId=\"2\""), 0u);
  // Action 1 left the list when it was reported; action 2 is the one that remains.
  EXPECT_EQ(ll_count(&pos.model()->actions), 1);
}

INSTANTIATE_TEST_SUITE_P(Model, ActionReports, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& c) {
                           return c.param ? "EventFirst" : "DocumentFirst";
                         });

}  // namespace
}  // namespace tillmind_test
