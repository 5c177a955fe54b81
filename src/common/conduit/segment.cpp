/*
 * The queue segment's lists: free and used blocks, free and used
 * descriptors, and the FIFO of messages. A put takes blocks from the free
 * list and a descriptor from the free descriptors, copies the data and links
 * the descriptor at the tail; a take copies the head message out and gives
 * everything back. Every index read from the shared memory is range-checked
 * and every walk is bounded, so a segment damaged by a crashed peer gives
 * CONDUIT_ERR_STATE and never an access outside the segment. Failures leave
 * the segment unchanged.
 */
#include "segment.h"

#include <algorithm>
#include <cstring>

namespace conduit {
namespace {

bool valid_block(int32_t i) { return i >= 0 && i < CONDUIT_BLOCK_COUNT; }
bool valid_desc(int32_t i) { return i >= 0 && i < CONDUIT_MAX_MESSAGES; }

bool queue_consistent(const Segment& seg) {
  if ((seg.head == -1) != (seg.tail == -1)) return false;
  if (seg.head != -1 && (!valid_desc(seg.head) || !valid_desc(seg.tail))) return false;
  return true;
}

}  // namespace

void segment_reset(Segment& seg, int32_t owner) {
  const int32_t kept = owner != 0 ? owner : seg.owner;
  std::memset(&seg, 0, sizeof(seg));
  seg.signature = CONDUIT_SIGNATURE;
  seg.owner = kept;
  for (int32_t i = 0; i < CONDUIT_BLOCK_COUNT; ++i) seg.blocks[i].next = i + 1 < CONDUIT_BLOCK_COUNT ? i + 1 : -1;
  seg.free_blocks = 0;
  seg.used_blocks = -1;
  for (int32_t i = 0; i < CONDUIT_MAX_MESSAGES; ++i) {
    Descriptor& d = seg.descriptors[i];
    d = Descriptor{-1, -1, i + 1 < CONDUIT_MAX_MESSAGES ? i + 1 : -1, -1, 0, 0};
  }
  seg.free_descriptors = 0;
  seg.used_descriptors = -1;
  seg.head = -1;
  seg.tail = -1;
  seg.depth = 0;
  seg.pending_signals = 0;
  seg.consumer = 0;
}

int segment_put(Segment& seg, std::span<const uint8_t> data) {
  if (!queue_consistent(seg)) return CONDUIT_ERR_STATE;
  if (data.size() > static_cast<size_t>(CONDUIT_MAX_MESSAGE)) return CONDUIT_ERR_TOOLONG;
  if (data.empty()) return CONDUIT_ERR_EMPTY;
  const int32_t desc = seg.free_descriptors;
  if (desc == -1) return CONDUIT_ERR_FULL;
  if (!valid_desc(desc)) return CONDUIT_ERR_STATE;

  const auto n = static_cast<int32_t>(data.size());
  const int32_t k = (n + CONDUIT_BLOCK_SIZE - 1) / CONDUIT_BLOCK_SIZE;
  // Walk k blocks from the free head; nothing changes until all are found.
  int32_t first = seg.free_blocks;
  int32_t last = -1;
  int32_t cur = first;
  for (int32_t taken = 0; taken < k; ++taken) {
    if (cur == -1) return CONDUIT_ERR_MEMORY;
    if (!valid_block(cur)) return CONDUIT_ERR_STATE;
    last = cur;
    cur = seg.blocks[cur].next;
  }
  if (cur != -1 && !valid_block(cur)) return CONDUIT_ERR_STATE;
  const int32_t next_free_desc = seg.descriptors[desc].link;
  if (next_free_desc != -1 && !valid_desc(next_free_desc)) return CONDUIT_ERR_STATE;

  // Blocks: off the free list, onto the front of the used list.
  seg.free_blocks = cur;
  seg.blocks[last].next = seg.used_blocks;
  seg.used_blocks = first;
  // Descriptor: off the free list, onto the front of the used list.
  Descriptor& d = seg.descriptors[desc];
  seg.free_descriptors = next_free_desc;
  d.link = seg.used_descriptors;
  seg.used_descriptors = desc;
  d.first = first;
  d.blocks = k;
  d.length = n;

  size_t offset = 0;
  int32_t b = first;
  for (int32_t i = 0; i < k; ++i) {
    const size_t chunk = std::min<size_t>(CONDUIT_BLOCK_SIZE, data.size() - offset);
    std::memcpy(seg.blocks[b].data, data.data() + offset, chunk);
    seg.blocks[b].used = static_cast<int32_t>(chunk);
    offset += chunk;
    b = seg.blocks[b].next;
  }

  d.next = -1;
  d.prev = seg.tail;
  if (seg.tail != -1) seg.descriptors[seg.tail].next = desc;
  seg.tail = desc;
  if (seg.head == -1) seg.head = desc;
  seg.depth += 1;
  return CONDUIT_OK;
}

int segment_peek(const Segment& seg, int32_t& length) {
  length = 0;
  if (!queue_consistent(seg)) return CONDUIT_ERR_STATE;
  if (seg.head == -1) return CONDUIT_ERR_EMPTY;
  const Descriptor& d = seg.descriptors[seg.head];
  if (d.length < 0 || d.length > CONDUIT_MAX_MESSAGE) return CONDUIT_ERR_STATE;
  length = d.length;
  return CONDUIT_OK;
}

int segment_take(Segment& seg, std::span<uint8_t> out) {
  int32_t length = 0;
  int rc = segment_peek(seg, length);
  if (rc != CONDUIT_OK) return rc;
  if (out.size() < static_cast<size_t>(length)) return CONDUIT_ERR_STATE;
  const int32_t desc = seg.head;
  Descriptor& d = seg.descriptors[desc];
  if (d.next != -1 && !valid_desc(d.next)) return CONDUIT_ERR_STATE;
  if (d.blocks < 0 || d.blocks > CONDUIT_BLOCK_COUNT) return CONDUIT_ERR_STATE;
  if (d.blocks > 0 && !valid_block(d.first)) return CONDUIT_ERR_STATE;

  // Find the chain's last block and copy on the way (bounded by the block
  // count and by the message length).
  size_t offset = 0;
  int32_t last = -1;
  int32_t b = d.first;
  for (int32_t i = 0; i < d.blocks && b != -1; ++i) {
    if (!valid_block(b)) return CONDUIT_ERR_STATE;
    const int32_t used = seg.blocks[b].used;
    if (used < 0 || used > CONDUIT_BLOCK_SIZE) return CONDUIT_ERR_STATE;
    const size_t chunk = std::min<size_t>(static_cast<size_t>(used), static_cast<size_t>(length) - offset);
    if (chunk > 0) std::memcpy(out.data() + offset, seg.blocks[b].data, chunk);
    offset += chunk;
    last = b;
    b = seg.blocks[b].next;
  }
  if (offset != static_cast<size_t>(length)) return CONDUIT_ERR_STATE;

  // The chain's predecessor in the used-block list (bounded walk).
  int32_t pred = -1;
  if (last != -1) {
    int32_t cur = seg.used_blocks;
    int steps = 0;
    while (cur != d.first) {
      if (!valid_block(cur) || ++steps > CONDUIT_BLOCK_COUNT) return CONDUIT_ERR_STATE;
      pred = cur;
      cur = seg.blocks[cur].next;
    }
  }
  // The descriptor's predecessor in the used-descriptor list.
  int32_t dpred = -1;
  {
    int32_t cur = seg.used_descriptors;
    int steps = 0;
    while (cur != desc) {
      if (!valid_desc(cur) || ++steps > CONDUIT_MAX_MESSAGES) return CONDUIT_ERR_STATE;
      dpred = cur;
      cur = seg.descriptors[cur].link;
    }
  }

  // Checked everything: now change the segment.
  seg.head = d.next;
  if (seg.head == -1)
    seg.tail = -1;
  else
    seg.descriptors[seg.head].prev = -1;
  seg.depth -= 1;

  if (last != -1) {
    const int32_t after = seg.blocks[last].next;
    if (pred == -1)
      seg.used_blocks = after;
    else
      seg.blocks[pred].next = after;
    seg.blocks[last].next = seg.free_blocks;
    seg.free_blocks = d.first;
  }

  if (dpred == -1)
    seg.used_descriptors = d.link;
  else
    seg.descriptors[dpred].link = d.link;
  d = Descriptor{-1, -1, seg.free_descriptors, -1, 0, 0};
  seg.free_descriptors = desc;

  return length == 0 ? CONDUIT_ERR_EMPTY : CONDUIT_OK;
}

int segment_free_blocks(const Segment& seg) {
  int count = 0;
  for (int32_t cur = seg.free_blocks; cur != -1; cur = seg.blocks[cur].next) {
    if (!valid_block(cur) || ++count > CONDUIT_BLOCK_COUNT) return -1;
  }
  return count;
}

}  // namespace conduit
