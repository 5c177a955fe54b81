/*
 * Internal: the stamps that order the tracked allocator's blocks (stamp.cpp
 * says how and why the order holds). A block allocated or resized after
 * another, in any thread that knew of the other, carries the later stamp.
 */
#ifndef KITBAG_STAMP_H
#define KITBAG_STAMP_H

#include <atomic>
#include <cstdint>

namespace kitbag {

// What a thread keeps of its stamps: the last one it made, and the token
// it writes into the stamp word to own it (0 until it first does).
struct StampThread {
  uint64_t last = 0;
  uint64_t token = 0;
};

// The stamp word, alone on its cache line: the token (even, never 0) of the
// one thread that stamps without reading the clock, or, with the low bit
// set, the time at which the word was last taken from its owner, shifted
// left by one.
struct alignas(64) StampWord {
  std::atomic<uint64_t> value{1};
};

// Both are reached directly from the allocator's fast path: hidden from the
// dynamic linker, and the thread's share at a fixed offset from the thread
// pointer (libkitbag is loaded with the program, or by dlopen into the room
// the C library keeps for such small thread data).
extern constinit thread_local StampThread stamp_thread [[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]];
extern constinit StampWord stamp_word [[gnu::visibility("hidden")]];

// The stamp when this thread does not own the word: read from the clock.
uint64_t stamp_by_clock(StampThread& self);

// The stamp of a block allocated or resized now: later than every stamp
// this thread made before and than every stamp of a block it learnt of;
// never 0. The owner of the word counts on from its last stamp.
[[gnu::always_inline]] inline uint64_t block_stamp() {
  StampThread& self = stamp_thread;
  if (stamp_word.value.load(std::memory_order_relaxed) == self.token) return ++self.last;
  return stamp_by_clock(self);
}

// True while the calling thread owns the stamp word, so that its next stamp
// reads no clock.
bool stamps_without_clock();

}  // namespace kitbag

#endif
