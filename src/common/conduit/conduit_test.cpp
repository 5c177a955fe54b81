// The queue operations in one process: limits, order, signals, the owner
// rule, consumer state, error texts, a damaged segment, the capacity check
// and the clean-up of the system resources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "checksys.h"
#include "kitbag/cxx/alloc_failures.h"
#include "queue.h"
#include "queue_fixture.h"
#include "segment.h"
#include "support/eventually.h"
#include "support/tracked.h"

namespace {

using conduit_test::get_bytes;
using conduit_test::pattern;
using conduit_test::ConduitQueueTest;
using namespace std::chrono_literals;

// The C interface takes lengths as int. The largest vector passed here is one byte over
// CONDUIT_MAX_MESSAGE, so the cast loses nothing.
int put_bytes(ConduitQueue* q, const std::vector<unsigned char>& data) {
  return conduit_put(q, data.data(), static_cast<int>(data.size()));
}

// Direct view of a queue's segment, as another process would see it.
class RawSegment {
 public:
  // Goes from the queue's name to its semaphore set, from the set to the segment id recorded
  // there, and attaches that id. When a step fails, seg_ stays null, so callers must check
  // attached() before they use seg().
  explicit RawSegment(const std::string& name) {
    const conduit::NamedSet set = conduit::find_set(conduit::digest_of(name + "_sem"));
    const int id = conduit::recorded_segment(set.segment);
    // shmat reports failure as the pointer value -1, not as null. A missing id is mapped to the
    // same value, so the one test below covers both failures.
    void* at = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (at != reinterpret_cast<void*>(-1)) seg_ = static_cast<conduit::Segment*>(at);
  }
  // Only detaches this view; the segment itself stays with the queue.
  ~RawSegment() {
    if (seg_) shmdt(seg_);
  }
  // A copy would hold the same address, and the second destructor would detach it again.
  RawSegment(const RawSegment&) = delete;
  RawSegment& operator=(const RawSegment&) = delete;
  bool attached() const { return seg_ != nullptr; }
  conduit::Segment& seg() { return *seg_; }

 private:
  conduit::Segment* seg_ = nullptr;
};

// The memory is first filled with 0x5A, so a field that the reset forgot would show that pattern
// instead of a lucky zero.
TEST(ConduitSegment, ResetGivesTheDocumentedLayout) {
  auto seg = std::make_unique<conduit::Segment>();
  std::memset(seg.get(), 0x5A, sizeof(conduit::Segment));
  seg->owner = 42;
  conduit::segment_reset(*seg, 0);
  EXPECT_EQ(seg->signature, 0x02104B6Cu);
  EXPECT_EQ(seg->owner, 42);  // 0 keeps the owner
  // The free blocks form a chain of indexes: 0 leads to 1 and so on up to 8191, where -1 ends it.
  // free_blocks holds the first index, and -1 there or in used_blocks means an empty list.
  EXPECT_EQ(seg->blocks[0].next, 1);
  EXPECT_EQ(seg->blocks[8190].next, 8191);
  EXPECT_EQ(seg->blocks[8191].next, -1);
  EXPECT_EQ(seg->blocks[17].used, 0);
  EXPECT_EQ(seg->free_blocks, 0);
  EXPECT_EQ(seg->used_blocks, -1);
  EXPECT_EQ(seg->descriptors[0].link, 1);
  EXPECT_EQ(seg->descriptors[95].link, -1);
  // Descriptor 3 stands for those between the ends of the free chain: no neighbours, no first
  // block, no length.
  const conduit::Descriptor& d = seg->descriptors[3];
  EXPECT_EQ(d.prev, -1);
  EXPECT_EQ(d.next, -1);
  EXPECT_EQ(d.first, -1);
  EXPECT_EQ(d.blocks, 0);
  EXPECT_EQ(d.length, 0);
  EXPECT_EQ(seg->free_descriptors, 0);
  EXPECT_EQ(seg->used_descriptors, -1);
  EXPECT_EQ(seg->head, -1);
  EXPECT_EQ(seg->tail, -1);
  EXPECT_EQ(seg->depth, 0);
  EXPECT_EQ(seg->pending_signals, 0);
  EXPECT_EQ(seg->consumer, 0);
  conduit::segment_reset(*seg, 7);
  EXPECT_EQ(seg->owner, 7);
  // The count after the second reset shows that it builds the full chain again, whatever owner is
  // given.
  EXPECT_EQ(conduit::segment_free_blocks(*seg), 8192);
}

TEST(ConduitSegment, InterleavedPutsAndTakesGiveEveryBlockBack) {
  auto seg = std::make_unique<conduit::Segment>();
  conduit::segment_reset(*seg, 1);
  // Messages of 1, 2 and 3 blocks taken in order while others are queued.
  const auto a = pattern(4096, 1), b = pattern(4097, 2), c = pattern(9000, 3), d = pattern(1, 4);
  // A block holds 4096 bytes, so a takes 1 block, b with 4097 bytes takes 2, and c takes 3 (8192
  // bytes in two, 808 in the third). That makes the 6 missing below.
  ASSERT_EQ(conduit::segment_put(*seg, a), 0);
  ASSERT_EQ(conduit::segment_put(*seg, b), 0);
  ASSERT_EQ(conduit::segment_put(*seg, c), 0);
  EXPECT_EQ(conduit::segment_free_blocks(*seg), 8192 - 6);
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(conduit::segment_take(*seg, out), 0);
  EXPECT_EQ(out, a);
  // Put after a has left but while b and c are still queued, so blocks are taken and given back in
  // a different order from a plain fill and drain.
  ASSERT_EQ(conduit::segment_put(*seg, d), 0);
  for (const auto* expected : {&b, &c, &d}) {
    int32_t length = 0;
    // The peek gives the length of the next message without removing it, so the buffer can be
    // sized exactly before the take.
    ASSERT_EQ(conduit::segment_peek(*seg, length), 0);
    out.assign(static_cast<size_t>(length), 0);
    ASSERT_EQ(conduit::segment_take(*seg, out), 0);
    EXPECT_EQ(out, *expected);
  }
  // The free count alone could hide a wrong link, so the used lists of blocks and descriptors must
  // be empty as well.
  EXPECT_EQ(conduit::segment_free_blocks(*seg), 8192);
  EXPECT_EQ(seg->used_blocks, -1);
  EXPECT_EQ(seg->used_descriptors, -1);
  EXPECT_EQ(seg->depth, 0);
}

TEST(ConduitSegment, DamagedIndexesGiveStateErrors) {
  auto seg = std::make_unique<conduit::Segment>();
  struct Case {
    const char* what;
    void (*damage)(conduit::Segment&);
  };
  // Each function breaks one index or size of a queue holding a single 10-byte message. The values
  // lie just outside what the layout allows: 5000 is past the 96 descriptors, 9000 past the 8192
  // blocks, a length of 9000 needs 3 blocks where 1 is held, and 5000 used bytes exceed a block's
  // 4096.
  const Case cases[] = {
      {"head without tail", [](conduit::Segment& s) { s.tail = -1; }},
      {"head out of range", [](conduit::Segment& s) { s.head = s.tail = 5000; }},
      {"block out of range", [](conduit::Segment& s) { s.descriptors[s.head].first = 9000; }},
      {"length beyond blocks", [](conduit::Segment& s) { s.descriptors[s.head].length = 9000; }},
      {"used bytes too large", [](conduit::Segment& s) { s.blocks[s.descriptors[s.head].first].used = 5000; }},
  };
  for (const Case& c : cases) {
    // Starts from a fresh layout, because the damage of the previous case is still in the segment.
    conduit::segment_reset(*seg, 1);
    ASSERT_EQ(conduit::segment_put(*seg, pattern(10, 1)), 0);
    c.damage(*seg);
    // Large enough even for the forged length of 9000, so a short buffer cannot be the reason for
    // the error.
    std::vector<uint8_t> out(10000);
    EXPECT_EQ(conduit::segment_take(*seg, out), CONDUIT_ERR_STATE) << c.what;
  }
  conduit::segment_reset(*seg, 1);
  // The put side begins at the free list. -7 is neither a block index nor the end mark -1, so it
  // must answer a state error and not "no memory".
  seg->free_blocks = -7;
  EXPECT_EQ(conduit::segment_put(*seg, pattern(10, 1)), CONDUIT_ERR_STATE);
}

TEST_F(ConduitQueueTest, PutRefusesEmptyAndOversizedMessages) {
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  // A fresh handle has no error text; null is the answer until an operation fails.
  EXPECT_EQ(conduit_error_message(q), nullptr);
  // The length decides, not the pointer: one valid byte is passed with length 0.
  EXPECT_EQ(conduit_put(q, "x", 0), CONDUIT_ERR_EMPTY);
  EXPECT_STREQ(conduit_error_message(q), "User message is empty.");
  // One byte over the limit. The largest allowed size itself is accepted in the next test.
  std::vector<unsigned char> big(CONDUIT_MAX_MESSAGE + 1, 1);
  EXPECT_EQ(put_bytes(q, big), CONDUIT_ERR_TOOLONG);
  EXPECT_STREQ(conduit_error_message(q), "User message too long.");
  EXPECT_EQ(conduit_depth(q), 0);
}

TEST_F(ConduitQueueTest, LargestMessageFillsEveryBlockAndComesBackIntact) {
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  const auto big = pattern(CONDUIT_MAX_MESSAGE, 9);
  ASSERT_EQ(put_bytes(q, big), 0);
  // One descriptor is in use and 95 are free, but no block is, so even a single byte gets the
  // memory error and not the "full" one.
  EXPECT_EQ(conduit_put(q, "x", 1), CONDUIT_ERR_MEMORY);
  EXPECT_STREQ(conduit_error_message(q), "No available memory for the message, try again later.");
  EXPECT_EQ(conduit_depth(q), 1);
  std::vector<unsigned char> out;
  ASSERT_EQ(get_bytes(q, out), 0);
  EXPECT_TRUE(out == big);
  EXPECT_EQ(conduit_put(q, "x", 1), 0);
}

TEST_F(ConduitQueueTest, NinetySeventhPutIsRefusedUntilOneIsTaken) {
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  // Messages of 100 bytes take one block each, so 96 of them use 96 of the 8192 blocks. It is the
  // descriptors that run out, which gives CONDUIT_ERR_FULL.
  for (int i = 0; i < 96; ++i) ASSERT_EQ(put_bytes(q, pattern(100, i)), 0) << i;
  EXPECT_EQ(conduit_put(q, "x", 1), CONDUIT_ERR_FULL);
  EXPECT_STREQ(conduit_error_message(q), "Queue is full, try again later.");
  std::vector<unsigned char> out;
  ASSERT_EQ(get_bytes(q, out), 0);
  EXPECT_EQ(out, pattern(100, 0));
  EXPECT_EQ(conduit_put(q, "x", 1), 0);
  // One was taken and one put, 96 - 1 + 1, so the freed descriptor was used again.
  EXPECT_EQ(conduit_depth(q), 96);
}

TEST_F(ConduitQueueTest, MessagesComeOutInOrderAcrossBlockBoundaries) {
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  // Sizes on both sides of the block limit: 4095 and 4096 fit one block, 4097 and 8192 need two,
  // and 12289 = 3 * 4096 + 1 needs four, the last holding one byte.
  const size_t sizes[] = {1, 4095, 4096, 4097, 8192, 12289, 3};
  // The index is the seed of the pattern, so swapped messages would differ in content and not just
  // in size.
  for (size_t i = 0; i < std::size(sizes); ++i) ASSERT_EQ(put_bytes(q, pattern(sizes[i], int(i))), 0);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<unsigned char> out;
    ASSERT_EQ(get_bytes(q, out), 0);
    EXPECT_EQ(out, pattern(sizes[i], int(i))) << "message " << i;
  }
  EXPECT_EQ(conduit_depth(q), 0);
}

TEST_F(ConduitQueueTest, SignalsAreServedBeforeQueuedMessages) {
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(put_bytes(q, pattern(10, i)), 0);
  ASSERT_EQ(conduit_signal(q), 0);
  // Signals are counted, not merged: two of them must answer two gets before the first message
  // comes out.
  ASSERT_EQ(conduit_signal(q), 0);
  std::vector<unsigned char> out;
  EXPECT_EQ(get_bytes(q, out), CONDUIT_SIGNALED);
  EXPECT_STREQ(conduit_error_message(q), "Queue was signaled.");
  EXPECT_EQ(get_bytes(q, out), CONDUIT_SIGNALED);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(get_bytes(q, out), 0);
    EXPECT_EQ(out, pattern(10, i));
  }
}

TEST_F(ConduitQueueTest, BlockedReaderThreadIsWokenByPutAndBySignal) {
  const std::string n = name("q");
  ConduitQueue* reader = open(n, 1);
  // A second handle on the same queue. It gives the same owner and no reset, so opening it does
  // not empty what the first one sees.
  ConduitQueue* writer = open(n, 1);
  ASSERT_TRUE(reader && writer);
  int got_rc = -1;
  std::vector<unsigned char> got;
  std::thread t([&] { got_rc = get_bytes(reader, got); });
  // Gives the reader time to fall asleep. If it is slower than that, it finds the message at once
  // and the results checked below are the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(put_bytes(writer, pattern(5000, 3)), 0);
  // got_rc and got are written by the thread, so they may be read only after the join.
  t.join();
  EXPECT_EQ(got_rc, 0);
  EXPECT_EQ(got, pattern(5000, 3));

  std::thread s([&] { got_rc = get_bytes(reader, got); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(conduit_signal(writer), 0);
  s.join();
  EXPECT_EQ(got_rc, CONDUIT_SIGNALED);
}

TEST_F(ConduitQueueTest, ABlockedReaderFindsAMessageWhoseWakeUpWasLost) {
  // A message queued while the reader sleeps, its wake-up never reaching the
  // reader's semaphore (given to a set removed and made again under the
  // reader).
  const std::string n = name("q");
  ConduitQueue* reader = open(n, 1);
  ASSERT_NE(reader, nullptr);
  // The id is needed to watch the semaphore from outside; the queue handle does not give it.
  const int sem = conduit::find_set(conduit::digest_of(n + "_sem")).id;
  ASSERT_NE(sem, -1);
  std::vector<unsigned char> got;
  auto get = std::async(std::launch::async, [&] { return get_bytes(reader, got); });
  // GETNCNT counts those waiting for the semaphore to rise. The message must not be queued before
  // this is above 0, or the reader would find it without ever sleeping.
  ASSERT_TRUE(quenzo_test::eventually([&] { return semctl(sem, 0, GETNCNT) > 0; }, 30s)) << "the reader never waited";
  {
    // Queued under the queue's lock, as a writer does, without the wake-up.
    const std::string lock_file = conduit::queue_lock_file(n);
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    // The queue's operations take this same lock, so the reader cannot look at the segment while
    // the raw put is changing its lists.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RawSegment raw(n);
    const int put = raw.attached() ? conduit::segment_put(raw.seg(), pattern(10, 4)) : -1;
    // Unlocked before the result is checked, because a failing ASSERT returns from the test and
    // would leave the reader locked out.
    flock(fd, LOCK_UN);
    ::close(fd);
    ASSERT_EQ(put, CONDUIT_OK);
  }
  // No wake-up was given, so the get can finish in this time only if the reader looks at the
  // segment again by itself.
  const bool found = get.wait_for(20s) == std::future_status::ready;
  if (!found) {
    EXPECT_EQ(conduit_signal(reader), 0);  // releases the sleeper; the test fails below
  }
  EXPECT_TRUE(found) << "the reader slept beside a queued message";
  // If the sleeper had to be released by the signal, it returns CONDUIT_SIGNALED and no bytes, so
  // the expected values follow found.
  EXPECT_EQ(get.get(), found ? 0 : CONDUIT_SIGNALED);
  EXPECT_EQ(got, found ? pattern(10, 4) : std::vector<unsigned char>{});
}

TEST_F(ConduitQueueTest, OwnerChangeAndResetFlagEmptyTheQueue) {
  const std::string n = name("q");
  ConduitQueue* first = open(n, 100);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(put_bytes(first, pattern(10, 1)), 0);
  ASSERT_EQ(conduit_set_consumer_state(first, 1), 0);

  struct Case {
    // Owner and reset flag are passed to the open. depth_after is also the expected consumer
    // state, since both are 1 when the queue is kept and 0 when it is emptied.
    int owner;
    int reset;
    int depth_after;
  };
  // Same owner or owner 0 without reset keep it; a new owner or the flag empty it.
  const Case cases[] = {{100, 0, 1}, {0, 0, 1}, {200, 0, 0}, {200, 1, 0}};
  for (const Case& c : cases) {
    // A case that emptied the queue leaves nothing for the next one to lose, so the message and
    // the consumer state are put back.
    if (conduit_depth(first) == 0) {
      ASSERT_EQ(put_bytes(first, pattern(10, 1)), 0);
      ASSERT_EQ(conduit_set_consumer_state(first, 1), 0);
    }
    ConduitQueue* other = open(n, c.owner, c.reset);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(conduit_depth(first), c.depth_after) << c.owner << "/" << c.reset;
    EXPECT_EQ(conduit_get_consumer_state(first), c.depth_after) << c.owner << "/" << c.reset;
    close(other);
  }
  ASSERT_EQ(put_bytes(first, pattern(10, 1)), 0);
  ASSERT_EQ(conduit_reset(first), 0);
  EXPECT_EQ(conduit_depth(first), 0);
  RawSegment raw(n);
  ASSERT_TRUE(raw.attached());
  // 200 was left by the third case. The handle that asked for the reset was opened with 100, and
  // that value does not come back.
  EXPECT_EQ(raw.seg().owner, 200);  // a reset keeps the owner
}

TEST_F(ConduitQueueTest, ConsumerStateRule) {
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(conduit_get_consumer_state(q), 0);
  // Any value other than 0 is stored as 1, negative ones included: 7 and -5 both read back as 1.
  const std::pair<int, int> steps[] = {{1, 1}, {-1, 1}, {0, 0}, {7, 1}, {-5, 1}};
  for (auto [set, expected] : steps) {
    EXPECT_EQ(conduit_set_consumer_state(q, set), 0);
    EXPECT_EQ(conduit_get_consumer_state(q), expected) << "after " << set;
  }
  EXPECT_EQ(conduit_get_consumer_state(nullptr), 0);
  EXPECT_EQ(conduit_getkey(nullptr), nullptr);
  EXPECT_EQ(conduit_error_message(nullptr), nullptr);
  EXPECT_STREQ(conduit_getkey(q), names_.back().c_str());
}

TEST_F(ConduitQueueTest, ForeignSignatureRefusesTheOpen) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, 1);
  ASSERT_NE(q, nullptr);
  RawSegment raw(n);
  ASSERT_TRUE(raw.attached());
  // Changed through the raw view while q is open, so the next open meets an existing segment that
  // does not carry the expected mark.
  raw.seg().signature = 0x12345678;
  ConduitQueue* other = nullptr;
  char error[256] = "";
  // No handle comes out of a refused open, so the text goes to the caller's buffer instead of
  // conduit_error_message.
  EXPECT_EQ(conduit_initialize(n.c_str(), 1, 0, &other, error, sizeof(error)), CONDUIT_ERR_SIGNATURE);
  EXPECT_EQ(other, nullptr);
  EXPECT_STREQ(error, "Invalid shared memory segment signature (reason: -1)");
  EXPECT_EQ(conduit_initialize("", 1, 0, &other, error, sizeof(error)), CONDUIT_ERR_CREATE);
}

#ifdef KITBAG_ALLOC_FAILURES
TEST_F(ConduitQueueTest, FailedBufferAllocationLeavesTheMessageQueued) {
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(put_bytes(q, pattern(6000, 5)), 0);
  std::vector<unsigned char> out;
  {
    // Fails the first tracked allocation inside this scope, which is the get's message buffer. The
    // scope must end before the second get, which needs its allocation to work.
    kitbag::FailingAllocation fail(1);
    EXPECT_EQ(get_bytes(q, out), CONDUIT_ERR_MEMORY);
  }
  EXPECT_STREQ(conduit_error_message(q), "Memory pool allocation failure.");
  // The message leaves the queue only once there is memory to hand it over in, so the failed get
  // loses nothing.
  EXPECT_EQ(conduit_depth(q), 1);
  ASSERT_EQ(get_bytes(q, out), 0);
  EXPECT_EQ(out, pattern(6000, 5));
}

// Attaching, putting, getting and detaching with each tracked allocation of
// the round failing in turn (the attach itself takes its memory from APR
// pools and the shared segment, so only the message buffer is tracked): the
// failing get answers its status, the message stays for the next get, and
// the tracked bytes are back at the end.
TEST_F(ConduitQueueTest, EveryFailingAllocationOfAnAttachedRoundLeavesNothing) {
  const std::string n = name("q");
  auto round = [&](std::vector<unsigned char>& out) {
    ConduitQueue* q = nullptr;
    char error[256] = "";
    // The reset flag gives each round an empty queue, so a message left by a failed round cannot
    // be taken for the new one.
    int rc = conduit_initialize(n.c_str(), 1, 1, &q, error, sizeof(error));
    if (rc == CONDUIT_OK) rc = put_bytes(q, pattern(3000, 7));
    if (rc == CONDUIT_OK) rc = get_bytes(q, out);
    // Runs after a failed put or get too; only a failed open, which leaves q null, has nothing to
    // close.
    if (q) conduit_finalize(q);
    return rc;
  };
  std::vector<unsigned char> out;
  // A round that succeeds is counted first, and the count then says how many failing rounds to
  // run.
  const int64_t allocations = kitbag::tracked_allocations_of([&] { ASSERT_EQ(round(out), CONDUIT_OK); });
  ASSERT_EQ(allocations, 1);
  for (int64_t nth = 1; nth <= allocations; ++nth) {
    const int64_t before = quenzo_test::tracked_bytes();
    int rc;
    {
      kitbag::FailingAllocation fail(nth);
      rc = round(out);
    }
    EXPECT_EQ(rc, CONDUIT_ERR_MEMORY) << nth;
    // Measured after the round has closed its handle, so bytes still held by the failed get would
    // show here.
    EXPECT_EQ(quenzo_test::tracked_bytes(), before) << nth;
  }
}
#endif

TEST_F(ConduitQueueTest, QueuedEmptyMessageGivesItsBlocksAndDescriptorBack) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, 1);
  ASSERT_NE(q, nullptr);
  // 5000 bytes take 2 blocks and the 10-byte message takes 1. After the damaged one is dropped
  // only that 1 is still in use, hence 8192 - 1 below.
  ASSERT_EQ(put_bytes(q, pattern(5000, 1)), 0);
  ASSERT_EQ(put_bytes(q, pattern(10, 2)), 0);
  RawSegment raw(n);
  ASSERT_TRUE(raw.attached());
  raw.seg().descriptors[raw.seg().head].length = 0;  // as a damaged peer might leave it
  std::vector<unsigned char> out;
  // The get answers an error yet still removes the message. If it stayed at the head, it would
  // block those behind it.
  EXPECT_EQ(get_bytes(q, out), CONDUIT_ERR_EMPTY);
  EXPECT_STREQ(conduit_error_message(q), "Failed to retrieve a message from the queue.");
  EXPECT_EQ(conduit_depth(q), 1);
  EXPECT_EQ(conduit::segment_free_blocks(raw.seg()), 8192 - 1);
  ASSERT_EQ(get_bytes(q, out), 0);
  EXPECT_EQ(out, pattern(10, 2));
  EXPECT_EQ(conduit::segment_free_blocks(raw.seg()), 8192);
  // All 96 descriptors are free again.
  for (int i = 0; i < 96; ++i) ASSERT_EQ(conduit_put(q, "y", 1), 0) << i;
}

TEST_F(ConduitQueueTest, DamagedQueueIsReportedNotFollowed) {
  const std::string n = name("q");
  ConduitQueue* q = open(n, 1);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(put_bytes(q, pattern(10, 1)), 0);
  RawSegment raw(n);
  ASSERT_TRUE(raw.attached());
  // A queue with a head but no tail contradicts itself. Both get and put must notice this before
  // they follow or extend the list.
  raw.seg().tail = -1;
  std::vector<unsigned char> out;
  EXPECT_EQ(get_bytes(q, out), CONDUIT_ERR_STATE);
  EXPECT_EQ(put_bytes(q, pattern(10, 1)), CONDUIT_ERR_STATE);
  EXPECT_STREQ(conduit_error_message(q), "Unexpected queue state.");
}

TEST_F(ConduitQueueTest, ClosingTheLastHandleLeavesNothingBehind) {
  const std::string n = name("q");
  ConduitQueue* a = open(n, 1);
  ConduitQueue* b = open(n, 1);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(conduit_put(a, "x", 1), 0);
  // Noted while the queue exists: the ids and the lock file's path are asked of the system again
  // after the last close.
  const auto listed = resources(n);
  ASSERT_EQ(listed.size(), 2u);  // the segment and the wake-up semaphore
  EXPECT_STREQ(listed[0]->type, "shm");
  EXPECT_EQ(listed[0]->cpid, getpid());
  EXPECT_EQ(std::string(listed[0]->key), n + "_shm");
  EXPECT_STREQ(listed[1]->type, "sem");
  EXPECT_EQ(std::string(listed[1]->key), n + "_sem");
  EXPECT_EQ(std::string(listed[0]->keyfile), conduit::queue_lock_file(n));
  // rfind with position 0 can match only at the start, so this tests that the path begins with the
  // fixture's own directory.
  EXPECT_EQ(std::string(listed[0]->keyfile).rfind(tmp_->path() + "/conduit_lock_", 0), 0u);
  EXPECT_EQ(access(listed[0]->keyfile, F_OK), 0);
  close(a);
  EXPECT_EQ(conduit_depth(b), 1);  // still there for the other handle
  close(b);
  EXPECT_TRUE(resources(n).empty());
  // Gone from the system's tables, not only unlisted, and the lock file with them.
  shmid_ds shm{};
  // Asks for the old id directly, so a segment that merely lost its name would still be found.
  EXPECT_EQ(shmctl(listed[0]->id, IPC_STAT, &shm), -1);
  EXPECT_EQ(semctl(listed[1]->id, 0, GETVAL), -1);
  EXPECT_EQ(access(listed[0]->keyfile, F_OK), -1);
}

TEST_F(ConduitQueueTest, NamesWhoseKeysCollideGetSeparateQueues) {
  const auto [a, b] = conduit_test::colliding_names(name("k"));
  // An empty first name means that the search found no pair.
  ASSERT_FALSE(a.empty()) << "no two names with the same first key";
  names_.push_back(a);
  names_.push_back(b);
  ConduitQueue* qa = open(a, 1);
  ASSERT_NE(qa, nullptr);
  ASSERT_EQ(put_bytes(qa, pattern(100, 1)), 0);
  // Made second, with a reset and another owner: a's queue keeps its message.
  ConduitQueue* qb = open(b, 2, 1);
  ASSERT_NE(qb, nullptr);
  EXPECT_EQ(conduit_depth(qa), 1);
  EXPECT_EQ(conduit_depth(qb), 0);

  const auto la = resources(a), lb = resources(b);
  ASSERT_EQ(la.size(), 2u);
  ASSERT_EQ(lb.size(), 2u);
  // Separate ids show that b moved on to another key instead of joining the set and segment that a
  // already held.
  EXPECT_NE(la[0]->id, lb[0]->id) << "one segment for both names";
  EXPECT_NE(la[1]->id, lb[1]->id) << "one semaphore for both names";

  // A reader of b waits; what is put on a never reaches it.
  std::vector<unsigned char> got;
  auto reader = std::async(std::launch::async, [&] { return get_bytes(qb, got); });
  // b's reader must be asleep on its own semaphore before a gets a message, otherwise a wake-up
  // sent to the wrong set could go unnoticed.
  ASSERT_TRUE(quenzo_test::eventually([&] { return semctl(lb[1]->id, 0, GETNCNT) > 0; }, 30s))
      << "b's reader never waited";
  ASSERT_EQ(put_bytes(qa, pattern(200, 2)), 0);
  // A timeout is the good result here: the reader is still waiting although a now holds two
  // messages.
  EXPECT_EQ(reader.wait_for(2500ms), std::future_status::timeout) << "b's reader took a's message";
  ASSERT_EQ(conduit_signal(qb), 0);
  // Ends the reader's use of got, which the gets below fill again from this thread.
  EXPECT_EQ(reader.get(), CONDUIT_SIGNALED);
  ASSERT_EQ(conduit_depth(qa), 2);
  ASSERT_EQ(get_bytes(qa, got), 0);
  EXPECT_EQ(got, pattern(100, 1));
  ASSERT_EQ(get_bytes(qa, got), 0);
  EXPECT_EQ(got, pattern(200, 2));

  // Closing a (its last handle) removes a's resources alone.
  close(qa);
  EXPECT_TRUE(resources(a).empty());
  ASSERT_EQ(resources(b).size(), 2u);
  // A full put and get on b shows that its set and segment still work, not just that they are
  // listed.
  ASSERT_EQ(put_bytes(qb, pattern(10, 3)), 0);
  ASSERT_EQ(get_bytes(qb, got), 0);
  EXPECT_EQ(got, pattern(10, 3));
}

TEST_F(ConduitQueueTest, BusyQueueNeverOverflowsItsWakeUpCount) {
  // A reader that never has to wait never takes a wake-up; the count must not
  // grow to the system's semaphore maximum (32,767) and fail the puts.
  ConduitQueue* q = open(name("q"), 1);
  ASSERT_NE(q, nullptr);
  std::vector<unsigned char> out;
  // Each round leaves the queue empty, so a refused put could not come from a lack of blocks or
  // descriptors.
  for (int i = 0; i < 33000; ++i) {
    ASSERT_EQ(conduit_put(q, "z", 1), 0) << i << ": " << conduit_error_message(q);
    ASSERT_EQ(get_bytes(q, out), 0);
  }
}

TEST(ConduitCheck, CapacityRule) {
  struct Case {
    const char* what;
    int count;
    conduit::IpcLimits limits;
    int expected;
  };
  // The results are 0 for enough, 15 when a limit on segments, sets or semaphores is too low, and
  // 1 when only the memory in all is short. The "too small" segment of 32 MiB equals 8192 * 4096,
  // the message bytes alone, with no room for links and descriptors. Limits left out count as
  // unknown and are not held against the system. Ten queues need 10 sets, so 9 fails and exactly
  // 10 passes.
  const Case cases[] = {
      {"unknown limits", 4, {}, 0},
      {"roomy", 4, {1ull << 40, 1ull << 30, 4096, 32000, 1024000, 4096}, 0},
      {"segment too small", 1, {32u << 20, 1ull << 30, 4096, 32000, 1024000, 4096}, 15},
      {"too few segments", 10, {1ull << 40, 1ull << 30, 8, 32000, 1024000, 4096}, 15},
      {"too few semaphore sets", 10, {1ull << 40, 1ull << 30, 4096, 9, 1024000, 4096}, 15},
      {"too few semaphores in all", 10, {1ull << 40, 1ull << 30, 4096, 32000, 10 * conduit::kSetSize - 1, 4096}, 15},
      {"sets too small", 1, {1ull << 40, 1ull << 30, 4096, 32000, 1024000, 4096, conduit::kSetSize - 1}, 15},
      {"sets just large enough", 10,
       {1ull << 40, 1ull << 30, 4096, 10, 10 * conduit::kSetSize, 4096, conduit::kSetSize}, 0},
      {"little memory in all", 10, {1ull << 40, 50000, 4096, 32000, 1024000, 4096}, 1},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(conduit::check_ipc_limits(c.count, c.limits, text), c.expected) << c.what;
    // A text is written for good results as well as bad ones.
    EXPECT_FALSE(text.empty()) << c.what;
  }
  std::string text;
  // A count of 0 is treated as 1, as the number in the text shows.
  conduit::check_ipc_limits(0, {}, text);
  EXPECT_EQ(text, "The system should be able to run the specified number of queues (1).");
  char buffer[256];
  // Reads the real limits, so the machine running the test must have room for three queues.
  EXPECT_EQ(conduit_checksys(3, buffer, sizeof(buffer)), 0);  // this machine
  EXPECT_STREQ(buffer, "The system should be able to run the specified number of queues (3).");
}

TEST_F(ConduitQueueTest, IpcInfoOfUnknownNameIsEmptyAndCleanRefusesBadEntries) {
  conduit_ipc_entry** info = conduit_ipc_info(pool_, name("none").c_str());
  ASSERT_NE(info, nullptr);
  // The list ends with a null entry. An unknown name gives a list with just that end mark, while a
  // null pool gives no list at all.
  EXPECT_EQ(info[0], nullptr);
  EXPECT_EQ(conduit_ipc_info(nullptr, "x"), nullptr);
  // Starts at 0, so the non-zero value checked below must come from the failed clean.
  int err = 0;
  conduit_ipc_entry bogus{"shm", "k", "/nonexistent", -1, 0, 0};
  EXPECT_EQ(conduit_ipc_clean(pool_, &bogus, &err), 1);
  EXPECT_NE(err, 0);
  EXPECT_EQ(conduit_ipc_clean(pool_, nullptr, &err), 1);
}

TEST_F(ConduitQueueTest, SemaphoreTestOpensReleasesAndAcquires) {
  const std::string n = name("sem");
  EXPECT_EQ(conduit_test_sem(n.c_str(), 0, 1, 0), 0);  // create and release
  EXPECT_EQ(conduit_test_sem(n.c_str(), 1, 1, 1), 0);  // create with 1 and take it
  EXPECT_EQ(conduit_test_sem(n.c_str(), 0, 0, 0), 0);  // open (made) and release
  EXPECT_EQ(conduit_test_sem(nullptr, 0, 0, 0), 1);
  // System V semaphores stop at 32,767, so the system refuses 40000 and the call answers 1.
  EXPECT_EQ(conduit_test_sem(n.c_str(), 40000, 1, 0), 1);  // no semaphore holds that count
  // The calls above made their own semaphore and must also remove it, including the one whose
  // start value was refused.
  EXPECT_EQ(conduit::find_set(conduit::digest_of(n)).id, -1) << "a semaphore made by the test stayed";

  // A queue's wake-up semaphore by its name: the open leaves it in place.
  const std::string q = name("q");
  ConduitQueue* queue = open(q, 1);
  ASSERT_NE(queue, nullptr);
  const int set = conduit::find_set(conduit::digest_of(q + "_sem")).id;
  ASSERT_NE(set, -1);
  EXPECT_EQ(conduit_test_sem((q + "_sem").c_str(), 0, 0, 0), 0);
  // The release is visible on the queue's own set, so the call opened that one and did not make
  // another.
  EXPECT_EQ(semctl(set, 0, GETVAL), 1);
  EXPECT_EQ(conduit::find_set(conduit::digest_of(q + "_sem")).id, set);
}

}  // namespace
