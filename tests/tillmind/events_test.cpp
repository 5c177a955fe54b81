// The events the POS controller subscribes to, delivered by the fake
// hypervisor to the controller running in this process over the sample
// databases: cash drawers, the current order of a POS, the operator and
// business changes of another POS and an additional subject, each with the
// model parts and events that follow and the bad input that changes
// nothing; every handler answers before it works; an older order picture
// served after a newer one is dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "events.h"
#include "kitbag/cxx/lock.h"
#include "sample_persistence.h"
#include "support/params.h"
#include "switchyard/service.h"

namespace tillmind_test {
namespace {

using Texts = std::vector<std::string>;

// Holds the next event handler of one subject at the point where it has
// answered and not yet worked, until released (every wait bounded).
class HandlerGate {
 public:
  // The hook is a plain function pointer and carries no object, so the one gate lives in a
  // function-local static that both the tests and the controller's handler threads reach.
  static HandlerGate& instance() {
    static HandlerGate gate;
    return gate;
  }
  // One call holds one handler. The flags are reset under the lock before the hook goes in, so a
  // handler arriving at once sees the new subject and no release left from an earlier round.
  void arm(const std::string& subject) {
    std::lock_guard<std::mutex> lock(mutex_);
    subject_ = subject;
    armed_ = true;
    held_ = false;
    released_ = false;
    event_answered_hook_replace(&HandlerGate::hook);
  }
  // False means that no handler of the armed subject reached the hook within the bound. The tests
  // assert on it before they look at anything a held handler must not have done.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  bool holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    // held_ stays set after a release until the next arm, so released_ has to be looked at as
    // well.
    return held_ && !released_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    // The test and the held handler wait on the same condition variable with different predicates,
    // hence notify_all.
    changed_.notify_all();
  }
  void disarm() {
    // The hook comes out first so that no further handler can enter the gate; then a handler still
    // waiting inside is let go.
    event_answered_hook_replace(nullptr);
    release();
  }

 private:
  // Runs on the handler's own thread. Handlers of other subjects pass straight through.
  static void hook(const char* subject) {
    HandlerGate& gate = instance();
    std::unique_lock<std::mutex> lock(gate.mutex_);
    if (!gate.armed_ || gate.subject_ != subject) return;
    // Disarming before the wait lets a second event of the same subject pass while the first is
    // held, which the test of the late picture depends on.
    gate.armed_ = false;
    gate.held_ = true;
    gate.changed_.notify_all();
    // The wait gives up the mutex, so wait_held, holding, release and the hook calls of other
    // handlers can go on meanwhile.
    gate.changed_.wait_for(lock, std::chrono::seconds(20), [&] { return gate.released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string subject_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

class Events : public ControllerTest {
 protected:
  // The database row, the drawer service and the configuration are in place before start, so the
  // controller finds them when it builds its model.
  void SetUp() override {
    ControllerTest::SetUp();
    db_ = std::make_unique<SamplePersistence>(hypervisor_);
    // The period set here is the one the expected POS_CASH_DRAWER texts carry.
    ASSERT_EQ(db_->script("UPDATE tillmind.PosState SET State=2, BusinessPeriod=20261218 WHERE PosId=1;"), 0);
    // CD1 reports OPENED, so the first CLOSED event a test delivers for it is a real change.
    drawer_.on(TK_CDRAWER_GETSTATUS, [](const quenzo_test::Request&) { return Reply{TK_SYS_ACK, FM_STRING, "OPENED"}; });
    hypervisor_.locate("CD1", "127.0.0.1", drawer_.port());
    // SHARED is listed by both POS 1 and POS 2 so that a test can tell which of them takes its
    // event. POS 9 has no drawer. TICKET and NOTE are the additional subjects, spelled in the
    // letter case that the handlers match.
    configure({Key{"userControlType", {"QSR"}}, Key{"additionalEvents", {"TICKET", "NOTE"}, true}},
              {pos_group("POS1", {}, {Group{"UsedServices", {Key{"cashdrawer", {"CD1", "SHARED"}, true}}, {}}}),
               pos_group("POS2", {}, {Group{"UsedServices", {Key{"cashdrawer", {"SHARED"}}}, {}}}),
               pos_group("POS9")});
    ASSERT_EQ(start(), 0) << log_.text();
    // A client of the controller's own port, over which deliver sends events into it.
    component_.reset(MB_CreateService("127.0.0.1", port_, nullptr, __FILE__, __LINE__));
    ASSERT_NE(component_, nullptr);
  }
  void TearDown() override {
    // The gate opens before the stop, or a handler still held by a failed test would sit out its
    // wait while the controller shuts down. The database goes only after the controller that
    // queries it has stopped.
    HandlerGate::instance().disarm();
    stop();
    db_.reset();
    ControllerTest::TearDown();
  }

  // Delivers an event as the hypervisor does; the answer's token, or -1
  // when none came (a failed test).
  int32_t deliver(const Texts& values, bool final_nul = true) {
    int status = 0;
    MB_Message* reply = hypervisor_.ask(component_.get(), TK_EVT_EVENT, quenzo_test::params(values, final_nul),
                                        FM_PARAM, 10'000'000, &status);
    EXPECT_NE(reply, nullptr) << status;
    if (!reply) return -1;
    EXPECT_EQ(reply->size, 0);
    // The token is copied out because the reply is gone once released.
    const int32_t token = reply->token;
    MB_ReleaseMessage(reply);
    return token;
  }
  // The seven values of an event.
  static Texts event(const std::string& data, const std::string& subject, int value, const std::string& type = "T",
                     bool sync = false) {
    // The order of the values is fixed: data, subject, type, synchronous flag, integer, then two
    // constants. For example, event("", "POS_SYNC_STATE", 2, "OPERATORLOGIN") gives "",
    // POS_SYNC_STATE, OPERATORLOGIN, false, 2, 60 and an empty queue. Published events are read
    // back by the same positions.
    return {data, subject, type, sync ? "true" : "false", std::to_string(value), "60", ""};
  }
  // The events the controller published since `from` (their values).
  std::vector<Texts> published_since(size_t from) const {
    // `from` is a count taken earlier from the same record, so it doubles as the index of the
    // first newer event.
    std::vector<Texts> out;
    const std::vector<quenzo_test::Request> all = hypervisor_.requests(TK_EVT_EVENT);
    for (size_t i = from; i < all.size(); ++i) out.push_back(quenzo_test::split_params(all[i].payload));
    return out;
  }
  struct Order {
    int64_t id;
    int state;
    std::string picture;
  };
  Order order_of(int pos) {
    posctx* ctx = context(pos);
    kitbag::AprLockGuard guard(ctx->mutex);
    const posmodel* m = ctx->model;
    return Order{m->order_id, m->order_state, m->order_picture ? m->order_picture : "<none>"};
  }

  struct ServiceRelease {
    void operator()(MB_Service* s) const { MB_ReleaseService(s); }
  };
  std::unique_ptr<SamplePersistence> db_;
  FakeHypervisor drawer_;  // the drawer service "CD1"
  std::unique_ptr<MB_Service, ServiceRelease> component_;
};

// What one delivered event must publish: per event its subject, type and
// texts its data holds (or, for POS_CASH_DRAWER, its whole data).
struct Published {
  std::string subject;
  std::string type;
  Texts holds;
  std::string exactly;  // when not empty, the whole data
  std::string value;    // when not empty, the integer
};

// The published events are listed in sending order. An empty list means the event must leave the
// model as it was and send nothing.
struct EventCase {
  const char* label;
  Texts values;
  std::vector<Published> published;
  const char* warning;  // the WARN the handler logs, or none
};

// Compared as a whole with the event's data, so the tabs, the line breaks and the missing final
// newline count too.
std::string pos_cash_drawer(int pos, int period, const std::string& drawer, const std::string& status) {
  return "<Event subject=\"POS_CASH_DRAWER\" type=\"CASH_DRAWER\">\n\t<POSCashDrawer posid=\"" + std::to_string(pos) +
         "\" period=\"" + std::to_string(period) + "\" drawer=\"" + drawer + "\" status=\"" + status +
         "\"/>\n</Event>";
}

std::string drawer_event(const std::string& body) {
  return "<Event subject=\"CASH_DRAWER\" type=\"CASH_DRAWER\">" + body + "</Event>";
}

// The type inside the XML stays DOSALE even where a case delivers VOIDORDER or PAID; the type that
// varies is the one among the event's values.
std::string order_event(const std::string& picture) {
  return "<Event subject=\"ORDER_MODIFIED\" type=\"DOSALE\" persistence=\"Persistence\">" + picture + "</Event>";
}

// Orders 42 and 41 differ so that the void of 41 can be told from the void of the current order
// 42. Only kSale names its POS.
const std::string kSale = R"(<Order posId="1" orderId="42" stateId="1"><SaleLine itemCode="6001" qty="1"/></Order>)";
const std::string kVoided = R"(<Orders><Order orderId="42" stateId="4" businessPeriod="20261218"/></Orders>)";
const std::string kOtherVoided = R"(<Orders><Order orderId="41" stateId="4" businessPeriod="20261217"/></Orders>)";

TEST_F(Events, EachSubjectChangesTheModelAndPublishes) {
  const int period = 20261218;
  // The cases run in sequence on one controller, and each starts from the state the one before
  // left. The repeated CLOSED needs the first one, and both voids need order 42 to be current, so
  // reordering changes the expected results.
  const EventCase cases[] = {
      {"a drawer of POS 1 closes",
       event(drawer_event(R"(<CashDrawer name="CD1" status="CLOSED"/>)"), "CASH_DRAWER", 0),
       {{"POS1", "CASH_DRAWER", {R"(<CashDrawer name="CD1" status="CLOSED"/>)", "<CashDrawerStatus>CLOSED<"}, "", "1"},
        {"POS_CASH_DRAWER", "CASH_DRAWER", {}, pos_cash_drawer(1, period, "CD1", "CLOSED"), "1"}},
       nullptr},
      {"the same state again: no change, the drawer event still",
       event(drawer_event(R"(<CashDrawer name="CD1" status="CLOSED"/>)"), "CASH_DRAWER", 0),
       {{"POS_CASH_DRAWER", "CASH_DRAWER", {}, pos_cash_drawer(1, period, "CD1", "CLOSED"), "1"}},
       nullptr},
      {"a drawer of POS 1 and POS 2: only POS 1",
       event(drawer_event("\n  <CashDrawer name=\"SHARED\" status=\"OPENED\"/>\n"), "CASH_DRAWER", 0),
       {{"POS1", "CASH_DRAWER", {R"(<CashDrawer name="SHARED" status="OPENED"/>)", "<CashDrawerStatus>OPENED<"}, "", "1"},
        {"POS_CASH_DRAWER", "CASH_DRAWER", {}, pos_cash_drawer(1, period, "SHARED", "OPENED"), "1"}},
       nullptr},
      {"a CashDrawer that is the root", event(R"(<CashDrawer name="CD1" status="OPENED"/>)", "CASH_DRAWER", 0), {},
       "<CashDrawer> tag not found!"},
      {"a CashDrawer without status", event(drawer_event(R"(<CashDrawer name="CD1"/>)"), "CASH_DRAWER", 0), {},
       "'name' and 'status' attributes are mandatory"},
      {"malformed XML", event(drawer_event(R"(<CashDrawer name="CD1" status="OPENED">)"), "CASH_DRAWER", 0), {},
       "Error parsing event XML (error #"},
      {"an order in progress on POS 1",
       event(order_event(kSale), "ORDER_MODIFIED", 1, "DOSALE"),
       {{"POS1", "ORDER_MODIFIED", {"<CurrentOrder id=\"42\">", kSale + "</CurrentOrder>"}, "", "1"}},
       nullptr},
      {"the list picture of a void by order id of another order of POS 1: its order stays",
       event(order_event(kOtherVoided), "ORDER_MODIFIED", 1, "VOIDORDER"), {}, nullptr},
      {"the list picture of a void by order id, which names no POS: the POS of the integer",
       event(order_event(kVoided), "ORDER_MODIFIED", 1, "VOIDORDER"),
       {{"POS1", "ORDER_MODIFIED", {"<CurrentOrder id=\"42\">", kVoided + "</CurrentOrder>"}, "", "1"}},
       nullptr},
      {"a POS without current order", event(order_event(R"(<Order posId="1"/>)"), "ORDER_MODIFIED", 1, "PAID"),
       {{"POS1", "ORDER_MODIFIED", {"<CurrentOrder/>"}, "", "1"}},
       nullptr},
      {"an order of a POS this controller does not know",
       event(order_event(R"(<Order posId="5" orderId="7" stateId="1"/>)"), "ORDER_MODIFIED", 5, "DOSALE"), {}, nullptr},
      {"an additional subject for POS 2",
       event(R"(<Event subject="TICKET" type="T"><Ticket n="1"/></Event>)", "TICKET", 2),
       {{"POS2", "TICKET", {R"(<TICKET>)", R"(<Ticket n="1"/>)"}, "", "2"}},
       nullptr},
      {"the same body again: no change",
       event(R"(<Event subject="TICKET" type="T"><Ticket n="1"/></Event>)", "TICKET", 2), {}, nullptr},
      {"a second subject for every POS", event(R"(<Event subject="NOTE" type="T"><Note n="2"/></Event>)", "NOTE", 0),
       {{"POS1", "NOTE", {R"(<NOTE>)", R"(<Note n="2"/>)"}, "", "1"},
        {"POS2", "NOTE", {R"(<Note n="2"/>)"}, "", "2"},
        {"POS9", "NOTE", {R"(<Note n="2"/>)"}, "", "9"}},
       nullptr},
      {"a subject in another letter case", event(R"(<Event><Note n="3"/></Event>)", "note", 0), {}, nullptr},
      {"an event of two values", {drawer_event(R"(<CashDrawer name="CD1" status="OPENED"/>)"), "CASH_DRAWER"}, {},
       "Received an invalid event message (only 2 params)."},
  };
  const size_t first = hypervisor_.count(TK_EVT_EVENT);
  // A running total over the events sent during start. The first case adds 2, the second 1, and
  // the whole table 12, so a stray event shows up in a later case's slice or in the final count.
  size_t expected = first;
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = expected;
    EXPECT_EQ(deliver(c.values), TK_EVT_EVENT);
    expected += c.published.size();
    if (c.warning) {
      // The handler answers before it works, so the warning can come after deliver has returned
      // and has to be polled for.
      EXPECT_TRUE(quenzo_test::eventually([&] { return log_.contains("WARN", c.warning); })) << log_.text();
    }
    ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, expected));
    const std::vector<Texts> events = published_since(before);
    ASSERT_GE(events.size(), c.published.size());
    // Events are matched by position, so the order is checked too: the model change before
    // POS_CASH_DRAWER, and POS 1, 2, 9 for the NOTE event.
    for (size_t i = 0; i < c.published.size(); ++i) {
      const Published& p = c.published[i];
      const Texts& e = events[i];
      // An empty queue, the last value, reads back as none.
      ASSERT_GE(e.size(), 6u);
      const std::string queue = e.size() > 6 ? e[6] : "";
      EXPECT_EQ(e[1], p.subject);
      EXPECT_EQ(e[2], p.type);
      EXPECT_EQ(e[3], "false");
      if (!p.value.empty()) {
        EXPECT_EQ(e[4], p.value);
      }
      // An exact text marks POS_CASH_DRAWER, which is sent without a queue. A model change instead
      // names the queue of its POS, such as POS1_MODEL_QUEUE.
      if (!p.exactly.empty()) {
        EXPECT_EQ(e[0], p.exactly);
        EXPECT_EQ(e[5], "45");
        EXPECT_EQ(queue, "");
      } else {
        EXPECT_EQ(queue, p.subject + "_MODEL_QUEUE");
      }
      for (const std::string& text : p.holds) EXPECT_NE(e[0].find(text), std::string::npos) << text << "\n" << e[0];
    }
    // The extra checks are chosen by label text, so rewording a label in the table silently skips
    // them.
    if (std::string(c.label) == "an order in progress on POS 1") {
      const Order o = order_of(1);
      EXPECT_EQ(o.id, 42);
      EXPECT_EQ(o.state, 1);
      EXPECT_EQ(o.picture, kSale);
    }
    // A prefix test. This longer prefix must come before the shorter one below, which matches this
    // case as well and would expect state 4.
    if (std::string(c.label).rfind("the list picture of a void by order id of another", 0) == 0) {
      // A dropped picture publishes nothing, so the log line is the sign that the handler is done
      // and the order can be read.
      EXPECT_TRUE(quenzo_test::eventually([&] {
        return log_.contains("DEBUG", "ORDER_MODIFIED for posid 1 dropped: order 41 is not its current order 42");
      })) << log_.text();
      const Order o = order_of(1);
      EXPECT_EQ(o.id, 42);
      EXPECT_EQ(o.state, 1);
      EXPECT_EQ(o.picture, kSale);
    } else if (std::string(c.label).rfind("the list picture", 0) == 0) {
      // The void carries no posId, yet it is applied because the event's integer is 1 and its
      // order 42 is the current one.
      const Order o = order_of(1);
      EXPECT_EQ(o.id, 42);
      EXPECT_EQ(o.state, 4);  // no longer in progress
    }
    if (std::string(c.label) == "a POS without current order") {
      const Order o = order_of(1);
      // An Order element without orderId clears all three fields, leaving a null picture.
      EXPECT_EQ(o.id, 0);
      EXPECT_EQ(o.state, 0);
      EXPECT_EQ(o.picture, "<none>");
    }
  }
  // Nothing else was published, and the drawer shared with POS 2 stayed
  // closed there.
  EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), expected);
  posctx* two = context(2);
  kitbag::AprLockGuard guard(two->mutex);
  // SHARED is POS 2's only drawer, so the head of its list is the one to look at.
  EXPECT_EQ(two->model->drawers->opened, 0);
}

TEST_F(Events, AnOperatorChangeOnOnePosReloadsTheOthers) {
  // The operator is written straight to the database behind the running controller, so Ann can
  // reach the published models only through a fresh read.
  ASSERT_EQ(db_->script("UPDATE tillmind.PosState SET OperatorId=5, OperatorName='Ann', OpState=2 WHERE PosId IN (1,9);"
                        "INSERT INTO tillmind.UserCount(PosId,BusinessPeriod,OperatorId,OperatorName) "
                        "VALUES(1,20261218,5,'Ann');"),
            0);
  const size_t before = hypervisor_.count(TK_EVT_EVENT);
  // Marks where the statements sent from here on begin, leaving out those of the start.
  const size_t asked = db_->service().count();
  // The integer names the POS that made the change. It is the one left out, so of 1, 2 and 9 two
  // changes follow.
  EXPECT_EQ(deliver(event("", "POS_SYNC_STATE", 2, "OPERATORLOGIN")), TK_EVT_EVENT);
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before + 2));
  const std::vector<Texts> events = published_since(before);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0][1], "POS1");
  EXPECT_EQ(events[1][1], "POS9");
  for (const Texts& e : events) {
    EXPECT_EQ(e[2], "OPERATORLOGIN");
    EXPECT_NE(e[0].find(R"(<Operator id="5" name="Ann" state="LOGGEDIN")"), std::string::npos) << e[0];
  }
  // The two POS were read again from the database, POS 2 was not.
  std::string statements;
  const std::vector<quenzo_test::Request> requests = db_->service().requests();
  for (size_t i = asked; i < requests.size(); ++i) statements += requests[i].payload + "\n";
  EXPECT_NE(statements.find("S.PosId=1"), std::string::npos) << statements;
  EXPECT_NE(statements.find("S.PosId=9"), std::string::npos) << statements;
  EXPECT_EQ(statements.find("S.PosId=2"), std::string::npos) << statements;

  // A business change carries the state part.
  EXPECT_EQ(deliver(event("", "POS_SYNC_STATE", 1, "businessBegin")), TK_EVT_EVENT);
  // Two from the login and two from this change. POS 1 is now the source, so POS 2 and 9 publish.
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before + 4));
  const std::vector<Texts> business = published_since(before + 2);
  ASSERT_EQ(business.size(), 2u);
  EXPECT_EQ(business[0][1], "POS2");
  EXPECT_EQ(business[1][1], "POS9");
  for (const Texts& e : business) EXPECT_NE(e[0].find("<PosState "), std::string::npos) << e[0];
}

TEST_F(Events, EveryHandlerAnswersBeforeItWorks) {
  struct Case {
    Texts values;
    // Also keeps the rounds apart: waiting for this many makes the next round's starting count
    // exact.
    size_t publishes;  // events the handler sends once released
  };
  const Case cases[] = {
      {event(drawer_event(R"(<CashDrawer name="CD1" status="CLOSED"/>)"), "CASH_DRAWER", 0, "CASH_DRAWER", true), 2},
      {event(order_event(kSale), "ORDER_MODIFIED", 1, "DOSALE", true), 1},
      {event("", "POS_SYNC_STATE", 2, "OPERATORLOGIN", true), 2},
      {event(R"(<Event subject="TICKET" type="T"><Ticket n="9"/></Event>)", "TICKET", 1, "T", true), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[1]);
    const size_t before = hypervisor_.count(TK_EVT_EVENT);
    // Armed before the delivery, or the handler could run past the hook unheld.
    HandlerGate::instance().arm(c.values[1]);
    EXPECT_EQ(deliver(c.values), TK_EVT_EVENT);
    ASSERT_TRUE(HandlerGate::instance().wait_held());
    // The publisher has its answer while the handler has done nothing yet.
    EXPECT_TRUE(HandlerGate::instance().holding());
    EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), before);
    HandlerGate::instance().release();
    EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before + c.publishes));
  }
}

TEST_F(Events, AnOlderOrderPictureServedLateIsDropped) {
  // Both pictures have the same order id and state, so neither of those tells which is older. Only
  // the order of arrival does.
  const std::string first = R"(<Order posId="1" orderId="50" stateId="1"><SaleLine itemCode="1"/></Order>)";
  const std::string second =
      R"(<Order posId="1" orderId="50" stateId="1"><SaleLine itemCode="1"/><SaleLine itemCode="2"/></Order>)";
  const size_t before = hypervisor_.count(TK_EVT_EVENT);
  HandlerGate::instance().arm("ORDER_MODIFIED");
  EXPECT_EQ(deliver(event(order_event(first), "ORDER_MODIFIED", 1, "DOSALE")), TK_EVT_EVENT);
  ASSERT_TRUE(HandlerGate::instance().wait_held());
  // The second picture is served while the first one's handler is held.
  EXPECT_EQ(deliver(event(order_event(second), "ORDER_MODIFIED", 1, "DOSALE")), TK_EVT_EVENT);
  // The second picture must be applied and published before the first handler goes on, or there
  // would be no newer one to drop it for.
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before + 1));
  HandlerGate::instance().release();
  // Once this line is logged the late handler has made its decision, so the picture and the event
  // count below are not read too early.
  EXPECT_TRUE(quenzo_test::eventually([&] { return log_.contains("DEBUG", "ORDER_MODIFIED for posid 1 dropped"); }))
      << log_.text();
  // Both arrival numbers written (the log's formatter reads no "ll").
  EXPECT_THAT(log_.text(), ::testing::ContainsRegex("dropped: a later one \\([0-9]+, this [0-9]+\\) is applied"));

  EXPECT_EQ(order_of(1).picture, second);
  const std::vector<Texts> events = published_since(before);
  // One event for two deliveries: the dropped picture published nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back()[2], "ORDER_MODIFIED");
  EXPECT_NE(events.back()[0].find(second + "</CurrentOrder>"), std::string::npos) << events.back()[0];
}

}  // namespace
}  // namespace tillmind_test
