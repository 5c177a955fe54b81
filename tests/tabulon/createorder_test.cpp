// Order creation through the order service of the component (in this
// process, with the fake hypervisor delivering its events and answering
// them from the test's table, and the test persistence service handing out
// order ids): the events of a creation and ORDER_MODIFIED on its queue
// with nobody listening, code 8 while the POS has an order, order types and
// originators, listeners refusing or adding statements that fail, and the
// sequencer falling back to SQL for good.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orderlife.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

using namespace std::string_literals;
using quenzo_test::Reply;
using quenzo_test::Request;

// Drives order creation from the outside: each test sends a request through create() and compares
// the reply, the events that reached the fake hypervisor and the rows in the order database.
// Events are answered by subject from answers_, and a subject without an entry gets its own token
// back. Order ids come from sequence_ through the persistence script, or from the Sequencer table
// once service_own_token_ makes the service decline. SetUp installs both scripts and seeds that
// table before it starts the component, and session_ can be read after that.
class TabulonCreateOrder : public TabulonTest {
 protected:
  void SetUp() override {
    TabulonTest::SetUp();
    // The sequencer switch outlives a test: the fallback test ends with it at 0, so it is set to 1
    // here and again in TearDown.
    tabulon_set_sequencer_newmethod(1);
    start_persistence();
    persistence_->script([this](const Request& r) -> std::optional<Reply> {
      if (r.token != TK_PERSIST_SEQUENCER_INCREMENT) return std::nullopt;
      // Returning the request's own token instead of TK_SYS_ACK is what tells the component that
      // the service has no sequencer.
      if (service_own_token_) return Reply{TK_PERSIST_SEQUENCER_INCREMENT, FM_UNDEFINED, {}};
      return Reply{TK_SYS_ACK, FM_PARAM, std::to_string(++sequence_)};
    });
    hypervisor_.script([this](const Request& r) -> std::optional<Reply> {
      if (r.token != TK_EVT_EVENT) return std::nullopt;
      // The texts of an event start with its XML, then the subject at index 1 and the type at
      // index 2.
      const std::vector<std::string> values = r.texts();
      std::lock_guard<std::mutex> guard(lock_);
      if (values.size() > 1) {
        if (auto it = answers_.find(values[1]); it != answers_.end()) return it->second;
      }
      // Nobody acknowledged: the hypervisor hands back the event token.
      return Reply{TK_EVT_EVENT, FM_UNDEFINED, {}};
    });
    // The service's main database, where the order id sequencer lives.
    sqlite3* main = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/fake-main.db").c_str(), &main), SQLITE_OK);
    // Seeding 40 makes the first id taken from the table 41, which cannot be mistaken for the ids
    // counted from 1 by the script. The statement works whether or not the table already exists.
    EXPECT_EQ(sqlite3_exec(main,
                           "CREATE TABLE IF NOT EXISTS Sequencer (SeqNm VARCHAR(16) PRIMARY KEY, SeqNo INTEGER NOT "
                           "NULL DEFAULT 0); INSERT OR REPLACE INTO Sequencer VALUES ('OrderIdGen', 40)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(main);
    configure({sale_controller({}, "1")});
    ASSERT_TRUE(start_component()) << why_not_started();
    ASSERT_NE(session_ = in_process_record(), nullptr);
  }
  void TearDown() override {
    TabulonTest::TearDown();
    tabulon_set_sequencer_newmethod(1);
  }

  // An answer stays in force for every later event of that subject until another call replaces it.
  void answer(const std::string& subject, Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_[subject] = std::move(reply);
  }
  // The attributes are pasted into the XML as they are, so callers write the quotes themselves.
  Answer create(const std::string& attributes) {
    return ask("ORDERMGR1", TK_SLCTRL_OMGR_CREATEORDER, "<Request priceList=\"1\" " + attributes + "/>");
  }
  static std::string rc(const Answer& a) { return between(a.data, "rc=\"", "\""); }
  static std::string msg(const Answer& a) { return between(a.data, "msg=\"", "\""); }
  static std::string created(const Answer& a) { return between(a.data, "<Order orderId=\"", "\""); }
  // The events published so far: subject/type of each.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const Request& r : hypervisor_.requests(TK_EVT_EVENT)) {
      const auto values = r.texts();
      // Events with fewer than three texts are left out, since they have no type to show.
      if (values.size() > 2) out.push_back(values[1] + "/" + values[2]);
    }
    return out;
  }
  std::string one(const std::string& sql) {
    const auto values = column_of(session_, sql);
    // The marker keeps a query without rows apart from one that returns an empty value.
    return values.empty() ? "<none>" : values.front();
  }

  TabulonDbSession* session_ = nullptr;
  std::mutex lock_;
  std::map<std::string, Reply> answers_;
  std::atomic<int> sequence_{0};
  std::atomic<bool> service_own_token_{false};
};

TEST_F(TabulonCreateOrder, WithoutListenersEveryStepProceedsAndTheChangeIsPublished) {
  const Answer first = create("posId=\"1\"");
  ASSERT_EQ(first.token, TK_SYS_ACK) << first.data << log_.text();
  EXPECT_EQ(rc(first), "0");
  EXPECT_EQ(created(first), "1");
  // ORDER_MODIFIED is published after the reply, so the test has to wait for the fourth event
  // before comparing the list.
  ASSERT_TRUE(quenzo_test::eventually([&] { return events().size() >= 4; })) << log_.text();
  EXPECT_EQ(events(), (std::vector<std::string>{"PRE_NEW_ORDER/PRE_NEW_ORDER", "POST_NEW_ORDER/POST_NEW_ORDER",
                                                "ORDER_STATE/IN_PROGRESS", "ORDER_MODIFIED/CREATE_ORDER"}));
  const auto published = hypervisor_.requests(TK_EVT_EVENT);
  // Without an originatorId the originator is built from the POS number padded to four digits, so
  // posId 1 becomes POS0001.
  EXPECT_EQ(published[0].texts(),
            (std::vector<std::string>{"<Event subject=\"PRE_NEW_ORDER\" type=\"PRE_NEW_ORDER\" "
                                      "persistence=\"Persistence\"><OriginatorId id=\"POS0001\"/></Event>",
                                      "PRE_NEW_ORDER", "PRE_NEW_ORDER", "true", "1", "60"}));
  const auto modified = published[3].texts();
  EXPECT_EQ(modified[3], "false");
  // The queue name is a seventh text; PRE_NEW_ORDER above carries six and names no queue.
  EXPECT_EQ(modified[6], "ORDER_MODIFIED_QUEUE");
  EXPECT_NE(modified[0].find("orderId=\"1\""), std::string::npos);
  EXPECT_EQ(one("SELECT CurrentOrder || '|' || (SELECT StateId FROM orderdb.Orders WHERE OrderId=1) FROM "
                "orderdb.POS WHERE POSId=1"),
            "1|1");

  const Answer again = create("posId=\"1\"");
  EXPECT_EQ(rc(again), "8");
  EXPECT_EQ(msg(again), "There is already an order in progress for this POS");
  const Answer other = create("posId=\"2\"");
  EXPECT_EQ(rc(other), "0") << other.data;
  EXPECT_EQ(created(other), "2");
  // Three creations were sent but two ids were taken: the refused one stopped before asking for an
  // id, which is why POS 2 received 2 and not 3.
  EXPECT_EQ(persistence_->count(TK_PERSIST_SEQUENCER_INCREMENT), 2u);
}

TEST_F(TabulonCreateOrder, OrderTypesAndOriginators) {
  struct Case {
    const char* attributes;
    // Type names are matched with their case: "refund" falls back to type 0 just as an empty type
    // does, while "REFUND" gives 1.
    const char* type_and_originator;
  } cases[] = {
      {"posId=\"12\" orderType=\"refund\"", "0|POS0012"},
      {"posId=\"13\" orderType=\"REFUND\" originatorId=\"KIOSK 2\"", "1|KIOSK 2"},
      {"posId=\"14\" orderType=\"SKIPCAR\" orderSubType=\"drive\"", "3|POS0014"},
      {"posId=\"15\" orderType=\"\"", "0|POS0015"},
  };
  // Each case has a POS of its own, because the order it creates stays in progress and would turn
  // the next creation on that POS into code 8.
  for (const Case& c : cases) {
    const Answer a = create(c.attributes);
    ASSERT_EQ(rc(a), "0") << c.attributes << a.data;
    EXPECT_EQ(one("SELECT TypeId || '|' || OriginatorId FROM orderdb.Orders WHERE OrderId=" + created(a)),
              c.type_and_originator)
        << c.attributes;
  }
}

TEST_F(TabulonCreateOrder, ListenersRefuseOrAddStatementsThatRollBackWithTheCreation) {
  struct Case {
    const char* name;
    // A listener's answer is a code, a NUL, and then a message when the code is not 0 or further
    // statements when it is. The s suffix keeps the embedded NULs, which a plain literal would cut
    // at.
    Reply reply;
    const char* code;
    const char* message;
  } cases[] = {
      {"refused with a message", Reply{TK_SYS_ACK, FM_PARAM, "5\0Order blocked"s}, "5", "Order blocked"},
      {"refused without a message", Reply{TK_SYS_ACK, FM_PARAM, "7"s}, "7", nullptr},
      {"a failing second statement",
       Reply{TK_SYS_ACK, FM_PARAM,
             "0\0INSERT INTO orderdb.SaleType (TypeId, TypeDescr) VALUES (77, 'T77')\0INSERT INTO NoSuchTable VALUES (1)"s},
       "21", nullptr},
  };
  for (const Case& c : cases) {
    answer("POST_NEW_ORDER", c.reply);
    const Answer a = create("posId=\"3\"");
    EXPECT_EQ(rc(a), c.code) << c.name << a.data;
    if (c.message) {
      EXPECT_EQ(msg(a), c.message) << c.name;
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM orderdb.Orders"), "0") << c.name;
    // In the third case the insert of 77 succeeds before the missing table fails, so a count of 0
    // shows that the listener's own first statement was undone together with the order.
    EXPECT_EQ(one("SELECT COUNT(*) FROM orderdb.SaleType WHERE TypeId=77"), "0") << c.name;
  }
  // Accepted with statements: they commit with the order.
  answer("POST_NEW_ORDER",
         Reply{TK_SYS_ACK, FM_PARAM, "0\0INSERT INTO orderdb.SaleType (TypeId, TypeDescr) VALUES (77, 'T77')"s});
  // POS 3 is accepted now, which also shows that the three failed creations left no current order
  // behind.
  EXPECT_EQ(rc(create("posId=\"3\"")), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orderdb.SaleType WHERE TypeId=77"), "1");
}

TEST_F(TabulonCreateOrder, AServiceWithoutSequencerMakesEveryOrderUseTheSequencerTable) {
  service_own_token_ = true;
  const Answer first = create("posId=\"1\"");
  const Answer second = create("posId=\"2\"");
  ASSERT_EQ(rc(first), "0") << first.data << log_.text();
  ASSERT_EQ(rc(second), "0") << second.data;
  EXPECT_EQ(created(first), "41");
  EXPECT_EQ(created(second), "42");
  // The first creation asked the service and was declined; the second went straight to the table,
  // so the count stays at 1.
  EXPECT_EQ(persistence_->count(TK_PERSIST_SEQUENCER_INCREMENT), 1u);
  EXPECT_EQ(tabulon_sequencer_newmethod(), 0);
}

}  // namespace
}  // namespace tabulon_test
