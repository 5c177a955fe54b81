/*
 * A small open-addressing set of addresses (linear probing, deletion by
 * backward shift). Not thread-safe: the tracked allocator keeps it under its
 * instance lock. Nothing throws: an insert that needs room the heap cannot
 * give returns false and leaves the set as it was. Internal to kitbag.
 */
#ifndef KITBAG_PTRSET_H
#define KITBAG_PTRSET_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kitbag {

class PtrSet {
 public:
  bool contains(const void* p) const {
    if (count_ == 0) return false;
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    for (size_t i = slot(key);; i = (i + 1) & mask()) {
      if (slots_[i] == key) return true;
      if (slots_[i] == 0) return false;
    }
  }

  // True once the address is in the set; false when the set had to grow
  // and could not (then it is unchanged).
  bool insert(const void* p) noexcept {
    if ((count_ + 1) * 2 > slots_.size() && !grow()) return false;
    place(reinterpret_cast<uintptr_t>(p));
    return true;
  }

  bool erase(const void* p) {
    if (count_ == 0) return false;
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    size_t i = slot(key);
    while (slots_[i] != key) {
      if (slots_[i] == 0) return false;
      i = (i + 1) & mask();
    }
    // Backward shift: pull later members of the probe run into the hole.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask(); slots_[j] != 0; j = (j + 1) & mask()) {
      size_t home = slot(slots_[j]);
      bool movable = (j > hole) ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
    --count_;
    return true;
  }

  void clear() noexcept {
    std::vector<uintptr_t>().swap(slots_);
    count_ = 0;
  }

  size_t size() const { return count_; }

 private:
  size_t mask() const { return slots_.size() - 1; }

  size_t slot(uintptr_t key) const {
    // Fibonacci hashing of the address without its alignment bits.
    uint64_t h = static_cast<uint64_t>(key >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & mask();
  }

  // Under the room check of insert: the table has a free slot.
  void place(uintptr_t key) noexcept {
    size_t i = slot(key);
    while (slots_[i] != 0) {
      if (slots_[i] == key) return;
      i = (i + 1) & mask();
    }
    slots_[i] = key;
    ++count_;
  }

  // Doubles the table; the members move only once the new table exists.
  bool grow() noexcept {
    std::vector<uintptr_t> bigger;
    try {
      bigger.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    bigger.swap(slots_);
    count_ = 0;
    for (uintptr_t k : bigger) {
      if (k != 0) place(k);
    }
    return true;
  }

  std::vector<uintptr_t> slots_;
  size_t count_ = 0;
};

}  // namespace kitbag

#endif
