/*
 * Small open-addressing sets of addresses (linear probing). LiveSet keeps
 * a stamp with each address and, in place of deleting one, marks it as
 * released, so that the release and the next use of the same address each
 * cost one probe; PtrSet only grows. Not thread-safe: the tracked allocator
 * keeps them under its stripe locks. Nothing throws: an insert that needs
 * room the heap cannot give returns false and leaves the set as it was.
 * Internal to kitbag.
 */
#ifndef KITBAG_PTRSET_H
#define KITBAG_PTRSET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kitbag {

// Fibonacci hashing of an address without its alignment bits.
inline size_t address_hash(uintptr_t key) {
  return static_cast<size_t>((static_cast<uint64_t>(key >> 4) * 0x9E3779B97F4A7C15ull) >> 32);
}

struct StampedSlot {
  uintptr_t key = 0;
  uint64_t stamp = 0;
};

// Addresses (no deletion).
class PtrSet {
 public:
  bool contains(const void* p) const {
    if (count_ == 0) return false;
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    for (size_t i = slot(key);; i = (i + 1) & mask()) {
      if (keys_[i] == key) return true;
      if (keys_[i] == 0) return false;
    }
  }

  // True once the address is in the set; false when the set had to grow
  // and could not (then it is unchanged).
  bool insert(const void* p) noexcept {
    if ((count_ + 1) * 2 > keys_.size() && !grow()) return false;
    place(reinterpret_cast<uintptr_t>(p));
    return true;
  }

 private:
  size_t mask() const { return keys_.size() - 1; }

  size_t slot(uintptr_t key) const { return address_hash(key) & mask(); }

  // Under the room check of insert: the table has a free slot.
  void place(uintptr_t key) noexcept {
    size_t i = slot(key);
    while (keys_[i] != 0) {
      if (keys_[i] == key) return;
      i = (i + 1) & mask();
    }
    keys_[i] = key;
    ++count_;
  }

  // Doubles the table; the members move only once the new table exists.
  bool grow() noexcept {
    std::vector<uintptr_t> bigger;
    try {
      bigger.assign(keys_.empty() ? 64 : keys_.size() * 2, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    bigger.swap(keys_);
    count_ = 0;
    for (uintptr_t key : bigger) {
      if (key != 0) place(key);
    }
    return true;
  }

  std::vector<uintptr_t> keys_;
  size_t count_ = 0;
};

// Addresses, each either live with its stamp (never 0) or marked as
// released (stamp 0). A released address keeps its slot until it is used
// again (the heap hands the same addresses out again soon) or until more
// than `kept_marks` are marked when the table is full; then every mark is
// dropped at once and the table is rebuilt with the live members only.
class LiveSet {
 public:
  explicit LiveSet(size_t kept_marks) : kept_marks_(kept_marks) {}

  // The slot of the address, live or marked, or null.
  StampedSlot* find(const void* p) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    if (!slots_) return nullptr;
    for (size_t i = slot(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == 0) return nullptr;
    }
  }

  // Lists the address as live with the stamp (not 0), in its own slot if it
  // has one (marked or live), else in a free one. A mark is never taken
  // over by another address, so that a recent release stays known until
  // the marks are dropped. False (nothing changed) when the table had to
  // grow and could not.
  bool insert(const void* p, uint64_t stamp) noexcept {
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    if (slots_) {
      for (size_t i = slot(key);; i = (i + 1) & mask_) {
        StampedSlot& s = slots_[i];
        if (s.key == key) {
          if (s.stamp == 0) --marks_;
          s.stamp = stamp;
          return true;
        }
        if (s.key == 0) break;
      }
    }
    if ((used_ + 1) * 2 > (slots_ ? mask_ + 1 : 0) && !rebuild()) return false;
    StampedSlot& s = free_slot(key);
    s.key = key;
    s.stamp = stamp;
    ++used_;
    return true;
  }

  // Marks a live member's slot as released.
  void release(StampedSlot& s) {
    s.stamp = 0;
    ++marks_;
  }

  // Calls fn(slot) for every live member, in no particular order.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (size_t i = 0; slots_ && i <= mask_; ++i) {
      if (slots_[i].key != 0 && slots_[i].stamp != 0) fn(slots_[i]);
    }
  }

 private:
  size_t slot(uintptr_t key) const { return address_hash(key) & mask_; }

  // A free slot of the address's probe run (the table has one).
  StampedSlot& free_slot(uintptr_t key) {
    size_t i = slot(key);
    while (slots_[i].key != 0) i = (i + 1) & mask_;
    return slots_[i];
  }

  // Makes room for one more member: the marks go when there are more than
  // kept_marks_ of them, and the table doubles while the rest would fill
  // more than half of it. The members move only once the new table exists.
  bool rebuild() noexcept {
    const bool drop = marks_ > kept_marks_;
    const size_t kept = drop ? used_ - marks_ : used_;
    size_t size = slots_ ? mask_ + 1 : 64;
    while ((kept + 1) * 2 > size) size *= 2;
    std::unique_ptr<StampedSlot[]> table(new (std::nothrow) StampedSlot[size]());
    if (!table) return false;
    table.swap(slots_);
    const size_t old_size = table ? mask_ + 1 : 0;
    mask_ = size - 1;
    if (drop) {
      used_ -= marks_;
      marks_ = 0;
    }
    for (size_t i = 0; i < old_size; ++i) {
      const StampedSlot& s = table[i];
      if (s.key != 0 && (s.stamp != 0 || !drop)) free_slot(s.key) = s;
    }
    return true;
  }

  std::unique_ptr<StampedSlot[]> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;   // slots taken, live or marked
  size_t marks_ = 0;  // of which marked
  size_t kept_marks_;
};

}  // namespace kitbag

#endif
