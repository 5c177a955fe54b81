/*
 * The stamps of the tracked allocator's blocks. The leak report lists the
 * blocks in the order of their stamps, so a block allocated or resized
 * after another, in any thread that learnt of the other through anything
 * (a lock, a signal, a queue), must carry the later stamp; blocks of
 * threads that knew nothing of each other may come in either order.
 *
 * A stamp is read from the clock (the processor's time-stamp counter when
 * the system's clock runs on it, else the monotonic clock), which every
 * thread reads in step: a thread that learnt of a block reads the clock
 * after that block's stamp was read. Reading the clock costs about as much
 * as the rest of an allocation, though, and a thread that allocates alone
 * needs no clock to stay in order with itself. So one thread at a time may
 * own the stamp word and count on from its last stamp without the clock;
 * every other thread still reads the clock and, when it finds the word
 * owned, takes it away.
 *
 * Why the order holds. Let O own the word (its claim C is the value its
 * fast stamp loads) and let X make a stamp t, by the clock, that O learns
 * of before its next fast stamp s. X reads t from the clock, then (after a
 * fence that lets nothing later start before the clock has its value)
 * loads the word:
 *   - If X's load sees C, or anything written after C, X writes the word
 *     (taking it from O, or claiming it) or someone already did; O learns
 *     of X's stamp through something X did afterwards, so O's load sees
 *     that write or a later one, never C: O reads the clock.
 *   - Else X's load ran before C was visible. O writes C, waits until
 *     every thread sees it (a full fence), and only then reads the clock
 *     for the time c its fast stamps count on from: X's read came before,
 *     so t <= c, and every fast stamp of O is at least c + 1 > t.
 * The stamp of a claiming thread's own block is the time it read before it
 * loaded the word, like any stamp by the clock.
 * The other way round, O's fast stamps never run ahead of the clock: each
 * adds 1 to a time read from the clock, and between two of them the
 * allocation takes a lock with an atomic exchange, which lasts far longer
 * than one tick of either clock. A thread that learns of O's block reads
 * the clock later still, so its stamp is later. When the next owner P
 * claims the word after O's last fast load saw C, that load ran before P's
 * claim (or the write that took the word from O) was visible, so P's time
 * c is past every stamp of O.
 *
 * The word is only read while several threads allocate: a thread claims it
 * only when it has found the word unowned and untouched for a while (its
 * last owner taken out at least kQuiet ago), so busy threads take it from
 * each other a few times in such a while, not at every allocation.
 */
#include "stamp.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <cstring>

namespace kitbag {

constinit thread_local StampThread stamp_thread [[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]];
constinit StampWord stamp_word [[gnu::visibility("hidden")]];

namespace {

// How long the word stays unowned after it was taken from its owner before
// a thread may claim it again: in nanoseconds about 130 us, in counter ticks
// 30 to 65 us (a counter of 2 to 4 GHz).
constexpr int64_t kQuiet = int64_t{1} << 17;

std::atomic<uint64_t> last_token{0};

// Whether the system's clock runs on the time-stamp counter, which every
// processor then reads in step: the stamps can come from it directly.
bool counter_is_the_clock() {
#if defined(__x86_64__)
  const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = "";
  const ssize_t n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  return n >= 3 && std::strncmp(name, "tsc", 3) == 0 && (n == 3 || name[3] == '\n');
#else
  return false;
#endif
}

// Nothing that follows starts before the clock read that precedes it has
// its value.
inline void after_clock_read() {
#if defined(__x86_64__)
  _mm_lfence();
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The time now, read once everything before has run and every earlier
// read has its value, and before anything after it starts. A plain `rdtsc`
// may run before an earlier read has its value: a thread that has just
// read where another thread's new block is could then stamp its own block
// before that one.
uint64_t read_clock() {
#if defined(__x86_64__)
  static const bool counter = counter_is_the_clock();
  if (counter) {
    unsigned processor = 0;
    const uint64_t now = __rdtscp(&processor);
    after_clock_read();
    return now;
  }
#endif
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  after_clock_read();
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t stamp_by_clock(StampThread& self) {
  const uint64_t now = read_clock();
  uint64_t stamp = now > self.last ? now : self.last + 1;
  if (stamp == 0) stamp = 1;  // 0 marks a released address in the live set
  self.last = stamp;
  const uint64_t word = stamp_word.value.load(std::memory_order_relaxed);
  if ((word & 1) == 0) {
    // Another thread's token (ours is never here when the fast path failed).
    stamp_word.value.store((now << 1) | 1, std::memory_order_relaxed);
  } else if (static_cast<int64_t>(now - (word >> 1)) >= kQuiet) {
    if (self.token == 0) self.token = (last_token.fetch_add(1, std::memory_order_relaxed) + 1) << 1;
    stamp_word.value.store(self.token, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__x86_64__)
    _mm_lfence();  // the clock is read once the claim is seen by all
#endif
    // This block keeps the stamp read before the word was loaded; the fast
    // stamps that follow count on from a time read after the claim.
    const uint64_t claimed = read_clock();
    if (claimed > self.last) self.last = claimed;
  }
  return stamp;
}

bool stamps_without_clock() { return stamp_word.value.load(std::memory_order_relaxed) == stamp_thread.token; }

}  // namespace kitbag
