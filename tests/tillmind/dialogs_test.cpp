// Dialog boxes of the POS controller, the controller in this process
// against the fake hypervisor: a synchronous dialog's life from shown to
// gone, the timeout, the asynchronous dialog and its DIALOG_RESP event,
// answers to every open dialog, answers and updates of dialogs that are not
// open, an answer given before the requester waits, the stop while
// requesters wait, and the answer that must get through while dialogs fill
// the POS pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "model.h"
#include "support/params.h"
#include "support/tracked.h"

namespace tillmind_test {
namespace {

using quenzo_test::params;

// The controller's clock in these tests: microseconds the test sets.
std::atomic<apr_time_t> clock_usec{0};
apr_time_t dialogs_clock() { return clock_usec.load(); }

constexpr int64_t kLongWait = 120'000'000;  // a requester's bound, 120 s

class Dialogs : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    clock_usec = apr_time_from_sec(1'800'000'000);
    configure({}, {pos_group("POS1"), pos_group("POS2")});
    bytes_before_ = quenzo_test::tracked_bytes();
    ASSERT_EQ(start([](controller_ctx* ctl) { ctl->now = dialogs_clock; }), 0) << log_.text();
  }
  void TearDown() override {
    stop();
    for (std::thread& t : requesters_) t.join();
    model_event_sender_replace(nullptr);
    ControllerTest::TearDown();
  }

  // Sends the request on a thread of its own; its answer lands in the
  // fixture's record returned (read it after join_requesters).
  Answer& request_async(int32_t token, std::string data) {
    Answer* out = &answers_.emplace_back();
    requesters_.emplace_back([this, token, data = std::move(data), out] {
      *out = ask_pos(1, token, data, FM_PARAM, kLongWait);
    });
    return *out;
  }
  void join_requesters() {
    for (std::thread& t : requesters_) t.join();
    requesters_.clear();
  }

  // The data of the published events of the type, in order.
  std::vector<std::string> events_of(const std::string& type) const {
    std::vector<std::string> out;
    for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) {
      const std::vector<std::string> e = quenzo_test::split_params(r.payload);
      if (e.size() > 2 && e[2] == type) out.push_back(e[0]);
    }
    return out;
  }
  // Waits (bounded) for `n` events of the type; the last one, or "".
  std::string event_number(const std::string& type, size_t n) const {
    if (!quenzo_test::eventually([&] { return events_of(type).size() >= n; }, 30s)) return "";
    return events_of(type)[n - 1];
  }

  // The dialogs part of POS 1 as a change would write it now.
  std::string dialogs_part() {
    posctx* ctx = context(1);
    kitbag::AprLockGuard guard(ctx->mutex);
    kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder(nullptr);
    xmlstr_addTag(xml.get(), "Dialogs");
    xmlmodel_dialogbox(xml.get(), ctx);
    char* text = nullptr;
    xmlstr_getBuffer(xml.get(), &text, nullptr);
    return text;
  }
  int dialogs_listed() {
    posctx* ctx = context(1);
    kitbag::AprLockGuard guard(ctx->mutex);
    return static_cast<int>(ll_count(&ctx->model->dialogs));
  }
  apr_time_t answered_at(int id) {
    posctx* ctx = context(1);
    kitbag::AprLockGuard guard(ctx->mutex);
    for (posdialog* d = ctx->model->dialogs; d; d = reinterpret_cast<posdialog*>(d->link.next))
      if (d->id == id) return d->answered_at;
    return -1;
  }

  // Shows `n` synchronous dialogs on POS 1 that wait for their answers.
  // The POS pool makes a thread for a task only when none of its threads
  // is idle, and a thread woken for a task counts as idle until it runs:
  // dialogs sent at once could leave one queued behind the others' waits,
  // so they are sent one at a time, each once the one before is listed.
  void show_waiting_dialogs(int n) {
    for (int i = 0; i < n; ++i) {
      request_async(TK_POS_SHOWDIALOG, params({"1", "<Box/>"}));
      ASSERT_TRUE(quenzo_test::eventually([&] { return dialogs_listed() == i + 1; }, 30s)) << i;
    }
  }

  int64_t bytes_before_ = 0;
  std::deque<Answer> answers_;
  std::vector<std::thread> requesters_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Dialogs, ASynchronousDialogAnswersItsRequesterWithTheResponseBytes) {
  const Answer& shown = request_async(TK_POS_SHOWDIALOG, params({"1", R"(<?xml version="1.0"?><Box a="1"/>)"}));
  const std::string open = event_number("DIALOG", 1);
  EXPECT_TRUE(has(open, R"(<PosDialog id="10001" timeout="0">)")) << open;
  EXPECT_TRUE(has(open, R"(<Box a="1"/>)")) << open;
  EXPECT_FALSE(has(open, "<?xml")) << open;

  const std::string response("yes\0no", 6);
  const Answer answer = ask_pos(1, TK_POS_DIALOGRESP, params({"1", "10001", response}, true));
  EXPECT_EQ(answer.token, TK_SYS_ACK);
  join_requesters();
  EXPECT_EQ(shown.token, TK_SYS_ACK);
  EXPECT_EQ(shown.format, FM_STRING);
  EXPECT_EQ(shown.data, response);

  const std::string closed = event_number("DIALOG", 2);
  EXPECT_TRUE(has(closed, R"(<CloseDialogBox id="10001"/>)")) << closed;
  EXPECT_FALSE(has(closed, "PosDialog")) << closed;
  ASSERT_TRUE(quenzo_test::eventually([&] { return answered_at(10001) > 0; }));
  const apr_time_t answered = answered_at(10001);
  clock_usec = answered + 9'999'999;
  EXPECT_TRUE(has(dialogs_part(), R"(<CloseDialogBox id="10001"/>)"));
  clock_usec = answered + 10'000'000;
  EXPECT_EQ(dialogs_part(), "<Dialogs/>\n");
  EXPECT_EQ(dialogs_listed(), 0);

  // Answered once only.
  EXPECT_EQ(ask_pos(1, TK_POS_DIALOGRESP, params({"1", "10001", "again"})).token, TK_SYS_NAK);
  EXPECT_TRUE(log_.contains("WARN", "TK_POS_DIALOGRESP - could not find dialog for dlgid: 10001")) << log_.text();
}

TEST_F(Dialogs, ADialogNobodyAnswersTimesOutClosedAndGone) {
  const auto began = std::chrono::steady_clock::now();
  const Answer shown = ask_pos(1, TK_POS_SHOWDIALOG, params({"1", "<Box/>", "2000"}), FM_PARAM, kLongWait);
  EXPECT_GE(quenzo_test::seconds_since(began), 1.9);
  EXPECT_EQ(shown.token, TK_SYS_NAK);
  EXPECT_EQ(shown.data, "");
  EXPECT_TRUE(has(event_number("DIALOG", 1), R"(<PosDialog id="10001" timeout="2000">)"));
  const std::string closed = event_number("DIALOG", 2);
  EXPECT_TRUE(has(closed, R"(<CloseDialogBox id="10001"/>)")) << closed;
  EXPECT_EQ(dialogs_part(), "<Dialogs/>\n");
  EXPECT_TRUE(log_.contains("DEBUG", "Timed out waiting for dialog response from POS 1")) << log_.text();
  EXPECT_EQ(ask_pos(1, TK_POS_DIALOGRESP, params({"1", "10001"})).token, TK_SYS_NAK);
}

TEST_F(Dialogs, AnAsynchronousDialogAnswersAtOnceAndSendsItsResponseAsAnEvent) {
  const Answer shown = ask_pos(1, TK_POS_SHOWDIALOG, params({"1", "<Ask/>", "0", "TRUE"}));
  EXPECT_EQ(shown.token, TK_SYS_ACK);
  EXPECT_EQ(shown.format, FM_STRING);
  EXPECT_EQ(shown.data, "10001");
  const std::string open = event_number("DIALOG", 1);
  EXPECT_TRUE(has(open, R"(<PosDialog id="10001" timeout="0" asynch="true">)")) << open;
  EXPECT_TRUE(events_of("DIALOG_RESP").empty());

  EXPECT_EQ(ask_pos(1, TK_POS_DIALOGRESP, params({"1", "10001", "fine & dandy"})).token, TK_SYS_ACK);
  ASSERT_TRUE(quenzo_test::eventually([&] { return events_of("DIALOG_RESP").size() == 1; }, 30s));
  std::vector<std::string> values;
  for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) {
    std::vector<std::string> e = quenzo_test::split_params(r.payload);
    if (e.size() > 2 && e[2] == "DIALOG_RESP") values = e;
  }
  ASSERT_GE(values.size(), 6u);
  EXPECT_EQ(values[0],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Event subject=\"DIALOG_RESP\" type=\"DIALOG_RESP\">\n"
            "\t<Dialog id=\"10001\">\n"
            "\t\t<Response>fine &amp; dandy</Response>\n"
            "\t</Dialog>\n"
            "</Event>\n");
  EXPECT_EQ(values[1], "DIALOG_RESP");
  EXPECT_EQ(values[3], "false");
  EXPECT_EQ(values[4], "1");
  EXPECT_EQ(values[5], "900");
  EXPECT_TRUE(has(event_number("DIALOG", 2), R"(<CloseDialogBox id="10001"/>)"));
}

TEST_F(Dialogs, MinusOneAnswersEveryOpenDialogOfThePos) {
  ASSERT_NO_FATAL_FAILURE(show_waiting_dialogs(3));
  // A dialog of another POS is not answered.
  EXPECT_EQ(ask_pos(2, TK_POS_DIALOGRESP, params({"2", "-1", "x"})).token, TK_SYS_NAK);

  EXPECT_EQ(ask_pos(1, TK_POS_DIALOGRESP, params({"1", "-1", "all"})).token, TK_SYS_ACK);
  join_requesters();
  for (const Answer& a : answers_) {
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.data, "all");
  }
  EXPECT_EQ(ask_pos(1, TK_POS_DIALOGRESP, params({"1", "-1", "all"})).token, TK_SYS_NAK);
}

TEST_F(Dialogs, AnUpdateReachesOnlyAnOpenDialog) {
  EXPECT_EQ(ask_pos(1, TK_POS_SHOWDIALOG, params({"1", "<Old/>", "0", "true"})).data, "10001");
  ASSERT_FALSE(event_number("DIALOG", 1).empty());
  struct Case {
    const char* label;
    std::vector<std::string> values;
    int32_t answer;
    std::string log;  // the line logged, "" for none
  };
  const Case cases[] = {
      {"no XML", {"1", "10001"}, TK_SYS_NAK, "Error allocating memory for dialog box XML"},
      {"an unknown dialog", {"1", "10009", "<New/>"}, TK_SYS_NAK, "TK_POS_UPDATEDIALOG - could not find dialog for dlgid: 10009"},
      {"the dialog of another POS", {"2", "10001", "<New/>"}, TK_SYS_NAK,
       "TK_POS_UPDATEDIALOG - could not find dialog for dlgid: 10001"},
      {"updated, without its declaration", {"1", "10001", R"(<?xml version="1.0"?><New/>)"}, TK_SYS_ACK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    const size_t before = events_of("DIALOG").size();
    EXPECT_EQ(ask_pos(std::atoi(c.values[0].c_str()), TK_POS_UPDATEDIALOG, params(c.values)).token, c.answer);
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.contains(c.log)) << log_.text();
      EXPECT_EQ(events_of("DIALOG").size(), before);
    }
  }
  const std::string updated = event_number("DIALOG", 2);
  EXPECT_TRUE(has(updated, "<New/>")) << updated;
  EXPECT_FALSE(has(updated, "<Old/>")) << updated;
  EXPECT_FALSE(has(updated, "<?xml")) << updated;

  // Once answered it is no longer open.
  EXPECT_EQ(ask_pos(1, TK_POS_DIALOGRESP, params({"1", "10001"})).token, TK_SYS_ACK);
  EXPECT_EQ(ask_pos(1, TK_POS_UPDATEDIALOG, params({"1", "10001", "<Late/>"})).token, TK_SYS_NAK);
}

// Holds the first DIALOG change of the controller (its requester's mutex
// released for the send) until the test lets it go.
struct SendGate {
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
  bool released = false;
};
SendGate send_gate;

int gated_sender(MB_EasyContext* bus, const char* subject, const char* type, const char* data, int32_t value,
                 const char* queue, int64_t timeout) {
  {
    std::unique_lock<std::mutex> hold(send_gate.lock);
    if (send_gate.armed && std::strcmp(type, "DIALOG") == 0) {
      send_gate.armed = false;
      send_gate.held = true;
      send_gate.changed.notify_all();
      send_gate.changed.wait_for(hold, 60s, [] { return send_gate.released; });
    }
  }
  int status = 0;
  MB_ReleaseMessage(MB_EasyEvtSend(bus, subject, type, data, 0, value, queue, timeout, &status, __FILE__, __LINE__));
  return status;
}

TEST_F(Dialogs, AnAnswerGivenBeforeTheRequesterWaitsIsNotLost) {
  {
    std::lock_guard<std::mutex> guard(send_gate.lock);
    send_gate.held = false;
    send_gate.released = false;
    send_gate.armed = true;
  }
  model_event_sender_replace(gated_sender);
  const Answer& shown = request_async(TK_POS_SHOWDIALOG, params({"1", "<Box/>"}));
  {
    std::unique_lock<std::mutex> hold(send_gate.lock);
    ASSERT_TRUE(send_gate.changed.wait_for(hold, 30s, [] { return send_gate.held; }));
  }
  // The dialog is listed and its requester has not waited yet.
  EXPECT_EQ(ask_pos(1, TK_POS_DIALOGRESP, params({"1", "10001", "early"})).token, TK_SYS_ACK);
  {
    std::lock_guard<std::mutex> guard(send_gate.lock);
    send_gate.released = true;
  }
  send_gate.changed.notify_all();
  join_requesters();
  EXPECT_EQ(shown.token, TK_SYS_ACK);
  EXPECT_EQ(shown.data, "early");
}

TEST_F(Dialogs, TheStopAnswersWaitingRequestersAndFreesEverything) {
  ASSERT_NO_FATAL_FAILURE(show_waiting_dialogs(2));
  EXPECT_EQ(ask_port(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
  int code = -1;
  ASSERT_TRUE(wait_stopped(60s, &code));
  EXPECT_EQ(code, 0);
  join_requesters();
  ASSERT_EQ(answers_.size(), 2u);
  for (const Answer& a : answers_) {
    EXPECT_TRUE(a.arrived) << a.status;
    EXPECT_EQ(a.token, TK_SYS_NAK);
  }
  EXPECT_EQ(quenzo_test::tracked_bytes(), bytes_before_);
}

// One POS: its POS pool has at most 8 threads, and 8 dialogs without
// timeout hold them all.
class DialogsFillThePool : public Dialogs {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    configure({}, {pos_group("POS1")});
    ASSERT_EQ(start(), 0) << log_.text();
  }
};

TEST_F(DialogsFillThePool, AnAnswerStillGetsThroughAndFreesThem) {
  ASSERT_NO_FATAL_FAILURE(show_waiting_dialogs(8));
  for (int i = 0; i < 7; ++i) request_async(TK_POS_SETINFOMSG, params({"1", "busy"}));
  ASSERT_TRUE(quenzo_test::eventually([&] { return apr_thread_pool_tasks_count(ctl_.load()->pos_pool) == 7; }, 30s));

  const Answer answer = ask_pos(1, TK_POS_DIALOGRESP, params({"1", "-1", "go"}), FM_PARAM, 30'000'000);
  EXPECT_TRUE(answer.arrived) << answer.status;
  EXPECT_EQ(answer.token, TK_SYS_ACK);
  join_requesters();
  ASSERT_EQ(answers_.size(), 15u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(answers_[i].token, TK_SYS_ACK) << i;
    EXPECT_EQ(answers_[i].data, "go") << i;
  }
  for (size_t i = 8; i < 15; ++i) EXPECT_EQ(answers_[i].token, TK_SYS_ACK) << i;
}

}  // namespace
}  // namespace tillmind_test
