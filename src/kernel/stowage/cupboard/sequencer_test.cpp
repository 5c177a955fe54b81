// Sequencers: counting, resetting, failures that hand out no value, two
// processes sharing one counter, and the event published to a fake
// hypervisor.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "cupboard_fixture.h"
#include "support/fake_hypervisor.h"
#include "support/ports.h"
#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/tokens.h"

namespace {

// Exercises incrementSequencer and resetSequencer on a real database, comparing the value handed
// out with the value stored. The base fixture opens one connection and seeds two counters at 0;
// the derived one adds a bus connected to a fake hypervisor, which records the published events
// and can be told how to answer. One test forks two writers that open their own connections, to
// show that no number is issued twice or skipped.
const char* const kTable =
    "CREATE TABLE IF NOT EXISTS Sequencer (SeqNm VARCHAR(16) PRIMARY KEY,SeqNo INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO Sequencer(SeqNm) VALUES('OrderIdGen'), ('It''s');";

class Sequencer : public CupboardTest {
 protected:
  void SetUp() override {
    CupboardTest::SetUp();
    conn_ = open(path("main.db"));
    exec(conn_, kTable);
  }
  std::string value_of(const std::string& name) {
    std::string quoted;
    for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    auto r = rows(conn_, "SELECT SeqNo FROM Sequencer WHERE SeqNm = '" + quoted + "'");
    return r.empty() ? "<none>" : r[0];
  }
  SqlDBConn* conn_ = nullptr;
};

TEST_F(Sequencer, CountsAndResets) {
  uint64_t value = 99;
  ASSERT_EQ(incrementSequencer(pool_, conn_, "OrderIdGen", nullptr, &value), 0);
  EXPECT_EQ(value, 1u);
  // A null text resets to 0.
  ASSERT_EQ(resetSequencer(pool_, conn_, "OrderIdGen", nullptr, nullptr, &value), 0);
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(resetSequencer(pool_, conn_, "OrderIdGen", "41", nullptr, &value), 0);
  EXPECT_EQ(value, 41u);
  ASSERT_EQ(incrementSequencer(pool_, conn_, "OrderIdGen", nullptr, &value), 0);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(value_of("OrderIdGen"), "42");
  // The reset binds its value as text; the CAST in the statement keeps the stored value an
  // integer.
  EXPECT_EQ(rows(conn_, "SELECT typeof(SeqNo) FROM Sequencer WHERE SeqNm = 'OrderIdGen'"),
            (std::vector<std::string>{"integer"}));

  // A name holding a quote is a name.
  ASSERT_EQ(incrementSequencer(pool_, conn_, "It's", nullptr, &value), 0);
  EXPECT_EQ(value, 1u);
  // The name is bound as a parameter, so the whole string is compared with SeqNm and matches no
  // row. The result is 20014 (APR_EGENERAL) and the other counter stays at 42.
  EXPECT_EQ(incrementSequencer(pool_, conn_, "x' OR '1'='1", nullptr, &value), 20014);
  EXPECT_EQ(value_of("OrderIdGen"), "42");
}

TEST_F(Sequencer, FailuresHandOutNoValue) {
  uint64_t value = 7;
  EXPECT_EQ(incrementSequencer(pool_, conn_, "Missing", nullptr, &value), 20014);
  EXPECT_EQ(value, 7u);
  // Text that is not a plain decimal is refused with 22 (EINVAL) before a transaction begins.
  EXPECT_EQ(resetSequencer(pool_, conn_, "OrderIdGen", "12abc", nullptr, &value), 22);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(rows(conn_, "SELECT count(*) FROM Sequencer WHERE SeqNo <> 0"), (std::vector<std::string>{"0"}));

  // A commit that fails (a deferred foreign key left broken) rolls back.
  exec(conn_,
       "PRAGMA foreign_keys=ON;"
       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER broken AFTER UPDATE ON Sequencer WHEN NEW.SeqNo = 2 BEGIN INSERT INTO child VALUES(5); END;");
  // The trigger fires only when the value becomes 2, so this first increment commits normally.
  ASSERT_EQ(incrementSequencer(pool_, conn_, "OrderIdGen", nullptr, &value), 0);
  EXPECT_EQ(value, 1u);
  // The update to 2 inserts a child row without a parent. The key is deferred, so the update
  // itself succeeds and only the commit fails; value keeps its 1 because it is assigned after a
  // successful commit.
  const int rv = incrementSequencer(pool_, conn_, "OrderIdGen", nullptr, &value);
  // The low byte holds the primary code, so both the plain 19 and the extended foreign key code
  // 787 (19 + 3 * 256) pass.
  EXPECT_EQ(rv & 0xff, SQLITE_CONSTRAINT) << rv;
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(value_of("OrderIdGen"), "1");
  sqlDBUpdateConnectionStatus(conn_);
  EXPECT_EQ(conn_->in_trans, 0);

  // A connection already inside a transaction cannot begin another.
  exec(conn_, "BEGIN");
  // The nested BEGIN fails and the call returns at once without rolling back, so the caller's
  // transaction is still open for the ROLLBACK below.
  EXPECT_NE(incrementSequencer(pool_, conn_, "It's", nullptr, &value), 0);
  exec(conn_, "ROLLBACK");

  SqlDBConn closed{};
  // A zeroed connection has no handle and gives 9 (EBADF).
  EXPECT_EQ(incrementSequencer(pool_, &closed, "OrderIdGen", nullptr, &value), 9);
}

TEST_F(Sequencer, TwoProcessesShareOneCounter) {
  constexpr int kEach = 500;
  // The main database of the system connections runs in WAL mode.
  exec(conn_, "PRAGMA journal_mode=wal");
  std::vector<pid_t> children;
  for (int n = 0; n < 2; ++n) {
    const std::string out = path("values" + std::to_string(n));
    // The child opens its own pool and connection, because an SQLite connection must not be
    // carried across a fork.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      apr_pool_t* pool = nullptr;
      apr_pool_create(&pool, nullptr);
      SqlDBConn conn{};
      // _exit ends the child without running the test framework's or the parent's cleanup; codes 2
      // and 3 tell a failed open from a failed increment.
      if (sqlDBConnOpen(pool, &conn, path("main.db").c_str(), 0) != 0) _exit(2);
      std::ofstream file(out);
      for (int i = 0; i < kEach; ++i) {
        uint64_t value = 0;
        int rv = -1;
        // The other process may hold the lock, so an attempt can fail. A failed attempt is rolled
        // back and hands out nothing, so retrying leaves neither a gap nor a duplicate.
        for (int attempt = 0; attempt < 20 && rv != 0; ++attempt) rv = incrementSequencer(pool, &conn, "OrderIdGen", nullptr, &value);
        if (rv != 0) _exit(3);
        file << value << "\n";
      }
      // _exit runs no destructors, so buffered values would be lost without this close.
      file.close();
      sqlDBConnClose(&conn);
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = -1;
    bool ended = false;
    // Polls for up to 12000 * 10 ms, about two minutes per child, so a hung child cannot block the
    // run. One that overruns is killed and reaped, and then fails the WIFEXITED check.
    for (int i = 0; i < 12000 && !ended; ++i) {
      ended = waitpid(child, &status, WNOHANG) == child;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::set<uint64_t> seen;
  size_t total = 0;
  for (int n = 0; n < 2; ++n) {
    std::istringstream in(read_file(path("values" + std::to_string(n))));
    for (uint64_t v; in >> v; ++total) seen.insert(v);
  }
  EXPECT_EQ(total, 2u * kEach);
  // As many distinct values as values read means no duplicates; with 1 as the smallest and 1000 as
  // the largest, there are no gaps either.
  EXPECT_EQ(seen.size(), 2u * kEach);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 2u * kEach);
  EXPECT_EQ(value_of("OrderIdGen"), std::to_string(2 * kEach));
}

class SequencerEvent : public Sequencer {
 protected:
  // The environment has to name the fake hypervisor's port before MB_EasyInitialize is called.
  void SetUp() override {
    Sequencer::SetUp();
    hypervisor_ = std::make_unique<quenzo_test::FakeHypervisor>();
    ASSERT_NE(hypervisor_->port(), 0);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_->port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    unsetenv("WARDENPID");
    int status = -1;
    bus_ = MB_EasyInitialize("larder", &status, __FILE__, __LINE__);
    ASSERT_EQ(status, 0);
    ASSERT_NE(bus_, nullptr);
  }
  // The bus is finalized while the hypervisor is still running, and the database fixture goes
  // last. The null check covers a setup that stopped early.
  void TearDown() override {
    if (bus_) MB_EasyFinalize(bus_);
    hypervisor_.reset();
    Sequencer::TearDown();
  }
  std::unique_ptr<quenzo_test::FakeHypervisor> hypervisor_;
  MB_EasyContext* bus_ = nullptr;
};

TEST_F(SequencerEvent, TheNewValueIsPublishedWithItsExactData) {
  uint64_t value = 0;
  ASSERT_EQ(resetSequencer(pool_, conn_, "OrderIdGen", "41", bus_, &value), 0);
  ASSERT_EQ(incrementSequencer(pool_, conn_, "OrderIdGen", bus_, &value), 0);
  EXPECT_EQ(value, 42u);
  const auto events = hypervisor_->requests(TK_EVT_EVENT);
  ASSERT_EQ(events.size(), 2u);
  // The reset published 41 first, so the increment's event is the second one.
  const auto texts = events[1].texts();
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts[0], "<Event subject=\"REPLICATE_SEQUENCER\" type=\"OrderIdGen\"><Seq no=\"42\"/></Event>");
  EXPECT_EQ(texts[1], "REPLICATE_SEQUENCER");
  EXPECT_EQ(texts[2], "OrderIdGen");
  EXPECT_EQ(texts[3], "true");
  EXPECT_EQ(texts[4], "0");
  EXPECT_EQ(texts[5], "-1");
  EXPECT_EQ(events[0].texts()[0], "<Event subject=\"REPLICATE_SEQUENCER\" type=\"OrderIdGen\"><Seq no=\"41\"/></Event>");
  EXPECT_FALSE(log_.contains("[REPLICATION]"));

  // Without a handle nothing is published; a missing sequencer publishes
  // nothing either.
  ASSERT_EQ(incrementSequencer(pool_, conn_, "OrderIdGen", nullptr, &value), 0);
  EXPECT_EQ(incrementSequencer(pool_, conn_, "Missing", bus_, &value), 20014);
  // Still two: a null bus skips publishing, and a missing name fails at the update, before
  // anything is sent.
  EXPECT_EQ(hypervisor_->count(TK_EVT_EVENT), 2u);
}

TEST_F(SequencerEvent, NoReplicaIsLoggedAndTheValueStillCounts) {
  // A refusal only makes publish() log a warning; the commit follows regardless, so the value is
  // stored and handed out.
  hypervisor_->answer_events(quenzo_test::Reply{TK_SYS_NAK, FM_UNDEFINED, {}});
  uint64_t value = 0;
  ASSERT_EQ(incrementSequencer(pool_, conn_, "It's", bus_, &value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(value_of("It's"), "1");
  EXPECT_TRUE(log_.contains("[REPLICATION] Failed to replicate the sequencer [It's] current value [1]. No replica instance is "
                     "active. Continuing anyway ..."));
  const auto events = hypervisor_->requests(TK_EVT_EVENT);
  ASSERT_EQ(events.size(), 1u);
  // The apostrophe needs no escaping inside a double-quoted attribute.
  EXPECT_EQ(events[0].texts()[0], "<Event subject=\"REPLICATE_SEQUENCER\" type=\"It's\"><Seq no=\"1\"/></Event>");
}

}  // namespace
