/*
 * Internal: the layout of a queue segment and the list operations on it.
 * Nothing here locks; the caller holds the segment lock. Every index read
 * from the segment is checked before use, so a damaged segment gives
 * CONDUIT_ERR_STATE instead of a stray access.
 */
#ifndef CONDUIT_SEGMENT_H
#define CONDUIT_SEGMENT_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "conduit/conduit.h"

namespace conduit {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the segment is little-endian");

struct Block {
  int32_t next;
  uint8_t data[CONDUIT_BLOCK_SIZE];
  int32_t used;
};

struct Descriptor {
  int32_t prev;   // previous message in the queue
  int32_t next;   // next message in the queue
  int32_t link;   // free or used descriptor list
  int32_t first;  // first block
  int32_t blocks;
  int32_t length;
};

struct Segment {
  uint32_t signature;
  int32_t owner;
  Block blocks[CONDUIT_BLOCK_COUNT];
  int32_t free_blocks;
  int32_t used_blocks;
  Descriptor descriptors[CONDUIT_MAX_MESSAGES];
  int32_t free_descriptors;
  int32_t used_descriptors;
  int32_t head;
  int32_t tail;
  int32_t depth;
  int32_t pending_signals;
  int32_t consumer;
};

static_assert(sizeof(Block) == 4104);
static_assert(sizeof(Descriptor) == 24);
static_assert(offsetof(Segment, blocks) == 8);
static_assert(offsetof(Segment, free_blocks) == 33619976);
static_assert(offsetof(Segment, descriptors) == 33619984);
static_assert(offsetof(Segment, free_descriptors) == 33622288);
static_assert(offsetof(Segment, head) == 33622296);
static_assert(offsetof(Segment, consumer) == 33622312);
static_assert(sizeof(Segment) == CONDUIT_SEGMENT_SIZE);

// Zeroes the segment and sets every field to its value after a reset. An
// owner of 0 keeps the segment's owner.
void segment_reset(Segment& seg, int32_t owner);

// Appends a copy of the data. Returns 0, 9, 12, 13, 16 or 6; on failure the
// segment is unchanged.
int segment_put(Segment& seg, std::span<const uint8_t> data);

// Length of the oldest message: 0 and the length (which may be 0) when one
// is queued, CONDUIT_ERR_EMPTY when the queue is empty, 9 when the queue is
// inconsistent.
int segment_peek(const Segment& seg, int32_t& length);

// Takes the oldest message off the queue into `out` (exactly its length, as
// given by segment_peek) and gives its blocks and descriptor back. Returns 0,
// 13 for a message of length 0 (its blocks and descriptor are given back
// too), or 9.
int segment_take(Segment& seg, std::span<uint8_t> out);

// Number of free blocks (for tests and checks); -1 when the list is damaged.
int segment_free_blocks(const Segment& seg);

}  // namespace conduit

#endif
