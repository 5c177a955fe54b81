/*
 * bmp: a growable bitmap with 1-based bit numbers. Bit n (n >= 1) is bit
 * (n - 1) mod 32 of word (n - 1) / 32; bit 0 does not exist and reads as
 * clear. The map is a tracked block. Every function accepts a NULL bitmap
 * and then does nothing or answers 0. Bitmaps have no lock: their owners
 * guard them.
 */
#ifndef KITBAG_SYS_BITMAP_H
#define KITBAG_SYS_BITMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bmp {
  int32_t words; /* number of 32-bit words in map */
  uint32_t* map; /* tracked block, NULL when words is 0 */
} bmp;

/* Number of words needed to hold bit n (ceil(n / 32); 0 for n <= 0). Grows
 * the map to that many words when it is smaller (new words zero) with the
 * caller's file and line; never shrinks. A failed allocation ends the
 * process through the fatal assertion on "bitmap->map". */
int32_t _bmp_setsize(bmp* bitmap, int32_t n, const char* file, int line);

/* Grows the map to hold bit n, then sets the bit when value is 1 and clears
 * it for any other value. n <= 0 does nothing. */
void bmp_setbit(int32_t n, bmp* bitmap, int value);

/* Non-zero when bit n is set; 0 for n <= 0 or a bit beyond the map. */
int bmp_check(int32_t n, const bmp* bitmap);

/* 1 when every bit number of the list (ended by 0) is set, else 0; an empty
 * list gives 1, a NULL bitmap or list 0. */
int bmp_checklist(const bmp* bitmap, const int32_t* list);

/* Grows the target to the source's word count when smaller, then ORs the
 * source's words into it. */
void _bmp_merge(bmp* target, const bmp* source, const char* file, int line);

/* 0 when a and b share no set bit, 2 when every set bit of a is also set in
 * b, 1 otherwise. The result receives a AND b for every word index both
 * inputs have and zero for every further word; a result with fewer words
 * than the shorter input is grown to that size first. Any NULL gives 0. */
int _bmp_and(const bmp* a, const bmp* b, bmp* result);

/* Clears every word (the size stays). */
void bmp_clear(bmp* bitmap);

/* Releases the map; words becomes 0 and map NULL. */
void bmp_delete(bmp* bitmap);

#ifdef __cplusplus
}
#endif

#define bmp_setsize(bitmap, n) _bmp_setsize((bitmap), (n), __FILE__, __LINE__)
#define bmp_merge(target, source) _bmp_merge((target), (source), __FILE__, __LINE__)
#define bmp_and(a, b, result) _bmp_and((a), (b), (result))

#endif
