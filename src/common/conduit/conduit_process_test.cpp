// The queues between processes: every case starts real helper processes
// (conduit_helper) with a bounded life and checks how they ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <cstring>

#include "keys.h"
#include "queue.h"
#include "queue_fixture.h"

namespace {

using conduit_test::ConduitQueueTest;
using conduit_test::get_bytes;
using conduit_test::Helper;
using conduit_test::pattern;

using ConduitProcessTest = ConduitQueueTest;

// The message i of the helper's seeded runs.
std::vector<unsigned char> helper_message(int index, int size, int seed) {
  std::vector<unsigned char> data(static_cast<size_t>(size));
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>((seed + index + k) & 0xFF);
  if (size >= 4) std::memcpy(data.data(), &index, 4);
  return data;
}

// Waits (bounded, generously for a loaded machine) until a process is
// blocked on the queue's wake-up semaphore.
bool reader_is_waiting(const std::vector<conduit_ipc_entry*>& listed, const std::string& key) {
  for (conduit_ipc_entry* e : listed) {
    if (std::string(e->type) != "sem" || key != e->key) continue;
    for (int i = 0; i < 24000; ++i) {
      if (semctl(e->id, 0, GETNCNT) > 0) return true;
      usleep(5000);
    }
  }
  return false;
}

TEST_F(ConduitProcessTest, LargestMessageRoundTripsIntactThroughAnotherProcess) {
  const std::string in = name("in"), out = name("out");
  ConduitQueue* to_helper = open(in, getpid(), 1);
  ConduitQueue* from_helper = open(out, getpid(), 1);
  ASSERT_TRUE(to_helper && from_helper);
  Helper echo({"echo", in, out});
  const auto big = pattern(CONDUIT_MAX_MESSAGE, 17);
  ASSERT_EQ(conduit_put(to_helper, big.data(), static_cast<int>(big.size())), 0);
  std::vector<unsigned char> back;
  ASSERT_EQ(get_bytes(from_helper, back), 0);
  EXPECT_TRUE(back == big);
  ASSERT_EQ(conduit_signal(to_helper), 0);
  EXPECT_EQ(echo.exit_code(), 0);
}

TEST_F(ConduitProcessTest, OrderIsKeptAcrossProcessesBothWays) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, getpid(), 1);
  ASSERT_NE(q, nullptr);
  Helper producer({"put", n, "60", "5000", "3"});
  for (int i = 0; i < 60; ++i) {
    std::vector<unsigned char> got;
    ASSERT_EQ(get_bytes(q, got), 0);
    ASSERT_EQ(got, helper_message(i, 5000, 3)) << "message " << i;
  }
  EXPECT_EQ(producer.exit_code(), 0);

  for (int i = 0; i < 60; ++i) {
    const auto m = helper_message(i, 300, 8);
    ASSERT_EQ(conduit_put(q, m.data(), 300), 0);
  }
  Helper consumer({"get", n, "60", "300", "8"});
  EXPECT_EQ(consumer.exit_code(), 0);
  EXPECT_EQ(conduit_depth(q), 0);
}

TEST_F(ConduitProcessTest, NinetySeventhPutFromAnotherProcessIsRefused) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, getpid(), 1);
  ASSERT_NE(q, nullptr);
  Helper filler({"fill", n});
  EXPECT_EQ(filler.line(), "Queue is full, try again later.");
  EXPECT_EQ(filler.exit_code(), 96);
  EXPECT_EQ(conduit_depth(q), 96);
}

TEST_F(ConduitProcessTest, SignalFromAnotherProcessOvertakesQueuedMessages) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, getpid(), 1);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(conduit_put(q, pattern(50, i).data(), 50), 0);
  Helper signaller({"signal", n});
  EXPECT_EQ(signaller.exit_code(), 0);
  std::vector<unsigned char> got;
  EXPECT_EQ(get_bytes(q, got), CONDUIT_SIGNALED);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(get_bytes(q, got), 0);
    EXPECT_EQ(got, pattern(50, i));
  }
}

TEST_F(ConduitProcessTest, BlockedGetInAnotherProcessIsWokenByPutOrSignal) {
  struct Case {
    const char* what;
    bool signal;
    int exit_code;
  };
  const Case cases[] = {{"put", false, 0}, {"signal", true, CONDUIT_SIGNALED}};
  for (const Case& c : cases) {
    const std::string n = name(c.what);
    ConduitQueue* q = open(n, getpid(), 1);
    ASSERT_NE(q, nullptr);
    Helper waiter({"wait", n});
    ASSERT_EQ(waiter.line(), "ready") << c.what;
    ASSERT_TRUE(reader_is_waiting(resources(n), n + "_sem")) << c.what;
    if (c.signal)
      ASSERT_EQ(conduit_signal(q), 0);
    else
      ASSERT_EQ(conduit_put(q, "wake", 4), 0);
    EXPECT_EQ(waiter.exit_code(), c.exit_code) << c.what;
  }
}

TEST_F(ConduitProcessTest, ManyRoundTripsBetweenProcessesKeepWorking) {
  // Every round trip makes each process wait once and wake the other once;
  // undo-recorded semaphore changes would stop at 32,767 per process.
  const std::string in = name("in"), out = name("out");
  ConduitQueue* to_helper = open(in, getpid(), 1);
  ConduitQueue* from_helper = open(out, getpid(), 1);
  ASSERT_TRUE(to_helper && from_helper);
  Helper echo({"echo", in, out});
  std::vector<unsigned char> back;
  for (int i = 0; i < 33000; ++i) {
    ASSERT_EQ(conduit_put(to_helper, &i, 4), 0) << i << ": " << conduit_error_message(to_helper);
    ASSERT_EQ(get_bytes(from_helper, back), 0) << i << ": " << conduit_error_message(from_helper);
    ASSERT_EQ(std::memcmp(back.data(), &i, 4), 0);
  }
  ASSERT_EQ(conduit_signal(to_helper), 0);
  EXPECT_EQ(echo.exit_code(), 0);
}

TEST_F(ConduitProcessTest, LeftoversOfAKilledProcessAreListedAndCleaned) {
  const std::string n = name("q");
  Helper holder({"hold", n});
  ASSERT_EQ(holder.line(), "ready");
  const pid_t pid = holder.pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const int status = holder.wait();
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const auto listed = resources(n);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_STREQ(listed[0]->type, "shm");
  EXPECT_EQ(listed[0]->cpid, pid);
  EXPECT_EQ(listed[0]->lpid, pid);
  EXPECT_STREQ(listed[1]->type, "sem");
  for (conduit_ipc_entry* e : listed) {
    int err = -1;
    EXPECT_EQ(conduit_ipc_clean(pool_, e, &err), 0) << e->type << " " << e->key;
    EXPECT_EQ(err, 0);
  }
  EXPECT_TRUE(resources(n).empty());
  shmid_ds ds{};
  EXPECT_EQ(shmctl(listed[0]->id, IPC_STAT, &ds), -1);
  EXPECT_EQ(access(listed[0]->keyfile, F_OK), -1);

  // The name is usable again, and the new queue starts empty.
  ConduitQueue* q = open(n, getpid(), 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(conduit_depth(q), 0);
}

TEST_F(ConduitProcessTest, QueueLeftByAKilledProcessIsTakenOverByANewOwner) {
  const std::string n = name("q");
  Helper holder({"hold", n});
  ASSERT_EQ(holder.line(), "ready");
  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  ASSERT_NE(holder.wait(), -1);
  // Not cleaned: the segment survived with its message; a new owner empties it.
  ConduitQueue* keep = open(n, 0, 0);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(conduit_depth(keep), 1);
  ConduitQueue* owner = open(n, getpid(), 0);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(conduit_depth(owner), 0);
  ASSERT_EQ(conduit_put(owner, "ab", 2), 0);
  std::vector<unsigned char> got;
  ASSERT_EQ(get_bytes(keep, got), 0);
  EXPECT_EQ(got, (std::vector<unsigned char>{'a', 'b'}));
}

TEST_F(ConduitProcessTest, LockOfAProcessKilledWhileHoldingItIsFreeAgain) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, getpid(), 1);
  ASSERT_NE(q, nullptr);
  Helper holder({"lock", n});
  ASSERT_EQ(holder.line(), "ready");
  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  ASSERT_NE(holder.wait(), -1);
  // In a helper, so that a lock left taken ends in its alarm, not in a hung test.
  Helper producer({"put", n, "1", "16", "5"});
  EXPECT_EQ(producer.exit_code(), 0);
  std::vector<unsigned char> got;
  ASSERT_EQ(get_bytes(q, got), 0);
  EXPECT_EQ(got, helper_message(0, 16, 5));
}

TEST_F(ConduitProcessTest, ForeignSemaphoreSetsAtTheNamesKeysArePassedOverAndLeftAlone) {
  // What other programs or other names may hold at a name's keys: a single
  // semaphore left at 0 (as earlier versions made them), and a set of the
  // queues' own size carrying another name's tag.
  const std::string n = name("q");
  const conduit::Digest tag = conduit::digest_of(n + "_sem");
  const int single = semget(conduit::probe_key(tag, 0), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(single, -1) << std::strerror(errno);
  ASSERT_EQ(semctl(single, 0, SETVAL, 0), 0);
  conduit::NamedSet other;
  bool created = false;
  ASSERT_EQ(conduit::make_set(conduit::digest_of(name("other") + "_sem"), 0, other, created), 0);
  ASSERT_TRUE(created);
  // Moved to the name's second key, where the queue would look next.
  const int foreign = semget(conduit::probe_key(tag, 1), conduit::kSetSize, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(foreign, -1) << std::strerror(errno);
  std::vector<unsigned short> values(conduit::kSetSize);
  ASSERT_EQ(semctl(other.id, 0, GETALL, values.data()), 0);
  ASSERT_EQ(semctl(foreign, 0, SETALL, values.data()), 0);
  ASSERT_EQ(conduit::remove_set(other.id), 0);

  Helper holder({"hold", n});  // makes the queue and puts one message
  ASSERT_EQ(holder.line(), "ready");
  ConduitQueue* q = open(n, 0, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(conduit_depth(q), 1);
  const auto listed = resources(n);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[1]->id, single);
  EXPECT_NE(listed[1]->id, foreign);

  // Closing and cleaning the queue leaves both where they were, unchanged.
  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  ASSERT_NE(holder.wait(), -1);
  close(q);
  EXPECT_TRUE(resources(n).empty());
  EXPECT_EQ(semctl(single, 0, GETVAL), 0);
  std::vector<unsigned short> after(conduit::kSetSize);
  EXPECT_EQ(semctl(foreign, 0, GETALL, after.data()), 0);
  EXPECT_EQ(after, values);
  semctl(single, 0, IPC_RMID);
  semctl(foreign, 0, IPC_RMID);
}

TEST_F(ConduitProcessTest, KilledHolderOfACollidingNameIsCleanedByItsNameAlone) {
  const auto [a, b] = conduit_test::colliding_names(name("k"));
  ASSERT_FALSE(a.empty()) << "no two names with the same first key";
  names_.push_back(a);
  names_.push_back(b);
  // a takes the shared key first; b's queue lives at its next key.
  Helper holder({"hold", a});
  ASSERT_EQ(holder.line(), "ready");
  ConduitQueue* qb = open(b, getpid(), 1);
  ASSERT_NE(qb, nullptr);
  ASSERT_EQ(conduit_put(qb, "bee", 3), 0);
  const auto b_before = resources(b);
  ASSERT_EQ(b_before.size(), 2u);

  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  const int status = holder.wait();
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const auto leftovers = resources(a);
  ASSERT_EQ(leftovers.size(), 2u);
  EXPECT_EQ(leftovers[0]->cpid, holder.pid());
  for (conduit_ipc_entry* e : leftovers) {
    EXPECT_NE(e->id, b_before[0]->id);
    EXPECT_NE(e->id, b_before[1]->id);
    int err = -1;
    EXPECT_EQ(conduit_ipc_clean(pool_, e, &err), 0) << e->type << " " << err;
  }
  EXPECT_TRUE(resources(a).empty());

  // b is untouched: a new handle finds it (past the now free first key)
  // with its message.
  const auto b_after = resources(b);
  ASSERT_EQ(b_after.size(), 2u);
  EXPECT_EQ(b_after[0]->id, b_before[0]->id);
  EXPECT_EQ(b_after[1]->id, b_before[1]->id);
  ConduitQueue* again = open(b, 0, 0);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(conduit_depth(again), 1);  // (a get below would wait for ever on another queue)
  EXPECT_EQ(resources(b).size(), 2u);

  // a opens again by its name, empty, a queue of its own.
  ConduitQueue* qa = open(a, getpid(), 0);
  ASSERT_NE(qa, nullptr);
  EXPECT_EQ(conduit_depth(qa), 0);
  ASSERT_EQ(conduit_put(qa, "ay", 2), 0);
  ASSERT_EQ(conduit_depth(again), 1);
  ASSERT_EQ(conduit_depth(qa), 1);
  std::vector<unsigned char> got;
  ASSERT_EQ(get_bytes(again, got), 0);
  EXPECT_EQ(got, (std::vector<unsigned char>{'b', 'e', 'e'}));
  ASSERT_EQ(get_bytes(qa, got), 0);
  EXPECT_EQ(got, (std::vector<unsigned char>{'a', 'y'}));
}

TEST_F(ConduitProcessTest, LastOfSeveralProcessesToCloseRemovesEverything) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, getpid(), 1);
  ASSERT_NE(q, nullptr);
  Helper waiter({"wait", n});
  ASSERT_EQ(waiter.line(), "ready");
  const auto listed = resources(n);
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(reader_is_waiting(listed, n + "_sem"));
  close(q);
  // The waiter still has it: everything stays.
  EXPECT_EQ(resources(n).size(), 2u);
  EXPECT_EQ(access(conduit::queue_lock_file(n).c_str(), F_OK), 0);
  // A third process wakes the waiter; both close, the waiter last.
  Helper signaller({"signal", n});
  EXPECT_EQ(signaller.exit_code(), 0);
  EXPECT_EQ(waiter.exit_code(), CONDUIT_SIGNALED);
  EXPECT_TRUE(resources(n).empty());
  shmid_ds ds{};
  EXPECT_EQ(shmctl(listed[0]->id, IPC_STAT, &ds), -1);
  EXPECT_EQ(semctl(listed[1]->id, 0, GETVAL), -1);
  EXPECT_EQ(access(conduit::queue_lock_file(n).c_str(), F_OK), -1);
}

}  // namespace
