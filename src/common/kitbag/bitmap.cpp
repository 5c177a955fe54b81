/*
 * The growable bitmap with 1-based bit numbers. The map only grows, new words
 * are zero, and every access checks the bit number against the map first, so
 * bit 0, negative numbers and bits beyond the map read as clear. A map that
 * cannot grow ends the process through the fatal assertion (a caller cannot
 * go on without the bit it asked to set).
 */
#include "kitbag/sys_bitmap.h"

#include <algorithm>
#include <cstring>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace {

constexpr int32_t words_for(int32_t n) {
  return n <= 0 ? 0 : static_cast<int32_t>((static_cast<int64_t>(n) + 31) / 32);
}

// Grows to `words` words (never shrinks).
void grow(bmp* bitmap, int32_t words, const char* file, int line) {
  if (words <= bitmap->words) return;
  size_t bytes = static_cast<size_t>(words) * sizeof(uint32_t);
  auto* map = static_cast<uint32_t*>(bitmap->map ? sys_memrealloc(bitmap->map, bytes, nullptr, file, line)
                                                  : sys_memcalloc(bytes, nullptr, file, line));
  if (!map) sys_assert_failed("bitmap->map", "_bmp_setsize", __FILE__, __LINE__);
  std::memset(map + bitmap->words, 0, static_cast<size_t>(words - bitmap->words) * sizeof(uint32_t));
  bitmap->map = map;
  bitmap->words = words;
}

}  // namespace

extern "C" int32_t _bmp_setsize(bmp* bitmap, int32_t n, const char* file, int line) {
  if (!bitmap) return 0;
  int32_t needed = words_for(n);
  grow(bitmap, needed, file, line);
  return needed;
}

extern "C" void bmp_setbit(int32_t n, bmp* bitmap, int value) {
  if (!bitmap || n <= 0) return;
  _bmp_setsize(bitmap, n, __FILE__, __LINE__);
  uint32_t mask = 1u << ((n - 1) % 32);
  uint32_t& word = bitmap->map[(n - 1) / 32];
  word = value == 1 ? (word | mask) : (word & ~mask);
}

extern "C" int bmp_check(int32_t n, const bmp* bitmap) {
  if (!bitmap || n <= 0 || !bitmap->map || (n - 1) / 32 >= bitmap->words) return 0;
  return (bitmap->map[(n - 1) / 32] & (1u << ((n - 1) % 32))) != 0;
}

extern "C" int bmp_checklist(const bmp* bitmap, const int32_t* list) {
  if (!bitmap || !list) return 0;
  for (; *list != 0; ++list) {
    if (!bmp_check(*list, bitmap)) return 0;
  }
  return 1;
}

extern "C" void _bmp_merge(bmp* target, const bmp* source, const char* file, int line) {
  if (!target || !source || !source->map) return;
  grow(target, source->words, file, line);
  for (int32_t i = 0; i < source->words; ++i) target->map[i] |= source->map[i];
}

extern "C" int _bmp_and(const bmp* a, const bmp* b, bmp* result) {
  if (!a || !b || !result) return 0;
  int32_t aw = a->map ? a->words : 0;
  int32_t bw = b->map ? b->words : 0;
  int32_t common = std::min(aw, bw);
  grow(result, common, __FILE__, __LINE__);

  bool shared = false;
  bool subset = true;
  for (int32_t i = 0; i < aw; ++i) {
    uint32_t bword = i < bw ? b->map[i] : 0;
    if (a->map[i] & bword) shared = true;
    if (a->map[i] & ~bword) subset = false;
  }
  for (int32_t i = 0; i < result->words; ++i) result->map[i] = i < common ? a->map[i] & b->map[i] : 0;
  if (!shared) return 0;
  return subset ? 2 : 1;
}

extern "C" void bmp_clear(bmp* bitmap) {
  if (!bitmap || !bitmap->map) return;
  std::memset(bitmap->map, 0, static_cast<size_t>(bitmap->words) * sizeof(uint32_t));
}

extern "C" void bmp_delete(bmp* bitmap) {
  if (!bitmap) return;
  sys_memrelease(bitmap->map, nullptr, __FILE__, __LINE__);
  bitmap->map = nullptr;
  bitmap->words = 0;
}
