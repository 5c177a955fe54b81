/*
 * Small open-addressing sets of addresses (linear probing, deletion by
 * backward shift); the stamped kind keeps a 64-bit value with each address.
 * Not thread-safe: the tracked allocator keeps them under its stripe locks.
 * Nothing throws: an insert that needs room the heap cannot give returns
 * false and leaves the set as it was. Internal to kitbag.
 */
#ifndef KITBAG_PTRSET_H
#define KITBAG_PTRSET_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kitbag {

struct AddressSlot {
  uintptr_t key = 0;
};

struct StampedSlot {
  uintptr_t key = 0;
  uint64_t stamp = 0;
};

template <typename Slot>
class BasicPtrSet {
 public:
  static constexpr bool kStamped = sizeof(Slot) > sizeof(uintptr_t);

  bool contains(const void* p) const {
    if (count_ == 0) return false;
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    for (size_t i = slot(key);; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return true;
      if (slots_[i].key == 0) return false;
    }
  }

  // True once the address is in the set (with the stamp, for the stamped
  // kind); false when the set had to grow and could not (then it is
  // unchanged).
  bool insert(const void* p, uint64_t stamp = 0) noexcept {
    if ((count_ + 1) * 2 > slots_.size() && !grow()) return false;
    Slot s{};
    s.key = reinterpret_cast<uintptr_t>(p);
    if constexpr (kStamped) s.stamp = stamp;
    place(s);
    return true;
  }

  bool erase(const void* p) {
    if (count_ == 0) return false;
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    size_t i = slot(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == 0) return false;
      i = (i + 1) & mask();
    }
    // Backward shift: pull later members of the probe run into the hole.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask(); slots_[j].key != 0; j = (j + 1) & mask()) {
      size_t home = slot(slots_[j].key);
      bool movable = (j > hole) ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --count_;
    return true;
  }

  void clear() noexcept {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
  }

  // Empties the set and keeps its room, so that filling it again costs no
  // allocation.
  void forget_all() noexcept {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
  }

  size_t size() const { return count_; }

  // Calls fn(slot) for every member, in no particular order.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (const Slot& s : slots_) {
      if (s.key != 0) fn(s);
    }
  }

 private:
  size_t mask() const { return slots_.size() - 1; }

  size_t slot(uintptr_t key) const {
    // Fibonacci hashing of the address without its alignment bits.
    uint64_t h = static_cast<uint64_t>(key >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & mask();
  }

  // Under the room check of insert: the table has a free slot.
  void place(const Slot& s) noexcept {
    size_t i = slot(s.key);
    while (slots_[i].key != 0) {
      if (slots_[i].key == s.key) {
        slots_[i] = s;
        return;
      }
      i = (i + 1) & mask();
    }
    slots_[i] = s;
    ++count_;
  }

  // Doubles the table; the members move only once the new table exists.
  bool grow() noexcept {
    std::vector<Slot> bigger;
    try {
      bigger.assign(slots_.empty() ? 64 : slots_.size() * 2, Slot{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    bigger.swap(slots_);
    count_ = 0;
    for (const Slot& s : bigger) {
      if (s.key != 0) place(s);
    }
    return true;
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

using PtrSet = BasicPtrSet<AddressSlot>;
using StampedPtrSet = BasicPtrSet<StampedSlot>;

}  // namespace kitbag

#endif
