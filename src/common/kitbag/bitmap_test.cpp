// The 1-based bitmap: growth across words, checks, lists, merge and the three
// answers of _bmp_and.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "kitbag/sys_bitmap.h"

namespace {

class Bitmaps : public ::testing::Test {
 protected:
  // Tests may already have emptied a map themselves; bmp_delete resets the pointer and the word
  // count, so a second call finds an empty map.
  void TearDown() override {
    bmp_delete(&a);
    bmp_delete(&b);
    bmp_delete(&r);
  }
  static void set(bmp* m, std::initializer_list<int32_t> bits) {
    for (int32_t n : bits) bmp_setbit(n, m, 1);
  }

  // The maps must start zeroed: grow takes a null map as the sign to allocate afresh instead of
  // reallocating.
  bmp a{};
  bmp b{};
  bmp r{};
};

TEST_F(Bitmaps, SetSizeAnswersWordsNeededAndNeverShrinks) {
  struct Case {
    int32_t n;
    int32_t needed;
    int32_t words_after;
  };
  // All cases run on the same map, so their order counts. The last asks for 3 bits after 65 bits
  // grew the map to three words: the answer is the one word needed, while the size stays three.
  for (Case c : {Case{0, 0, 0}, Case{-5, 0, 0}, Case{1, 1, 1}, Case{32, 1, 1}, Case{33, 2, 2}, Case{64, 2, 2},
                 Case{65, 3, 3}, Case{3, 1, 3}}) {
    EXPECT_EQ(bmp_setsize(&a, c.n), c.needed) << c.n;
    EXPECT_EQ(a.words, c.words_after) << c.n;
  }
  EXPECT_EQ(bmp_setsize(nullptr, 10), 0);
}

TEST_F(Bitmaps, BitThirtyTwoIsTheTopOfWordZero) {
  bmp_setbit(32, &a, 1);
  ASSERT_EQ(a.words, 1);
  // Bit n sits at position (n - 1) % 32, which is 31 for bit 32.
  EXPECT_EQ(a.map[0], 0x80000000u);
}

TEST_F(Bitmaps, BitThirtyThreeGrowsToASecondWord) {
  bmp_setbit(1, &a, 1);
  bmp_setbit(33, &a, 1);
  ASSERT_EQ(a.words, 2);
  EXPECT_EQ(a.map[0], 1u);
  EXPECT_EQ(a.map[1], 1u);
  bmp_setbit(100, &a, 1);  // grows over two more words, new words zero
  ASSERT_EQ(a.words, 4);
  EXPECT_EQ(a.map[2], 0u);
  // Bit 100 has index 99, which falls in word 99 / 32 = 3 at position 99 % 32 = 3.
  EXPECT_EQ(a.map[3], 1u << 3);
  EXPECT_NE(bmp_check(33, &a), 0);
  EXPECT_NE(bmp_check(100, &a), 0);
  EXPECT_EQ(bmp_check(99, &a), 0);
}

TEST_F(Bitmaps, OnlyValueOneSets) {
  bmp_setbit(5, &a, 1);
  EXPECT_NE(bmp_check(5, &a), 0);
  // Any value other than 1 clears the bit, even a non-zero one.
  bmp_setbit(5, &a, 2);
  EXPECT_EQ(bmp_check(5, &a), 0);
  bmp_setbit(5, &a, 1);
  bmp_setbit(5, &a, 0);
  EXPECT_EQ(bmp_check(5, &a), 0);
}

TEST_F(Bitmaps, BitZeroNegativeAndBeyondTheMapReadClear) {
  bmp_setbit(0, &a, 1);
  bmp_setbit(-3, &a, 1);
  // Invalid bit numbers return before the map is sized, so nothing is allocated.
  EXPECT_EQ(a.words, 0);
  set(&a, {1});
  EXPECT_EQ(bmp_check(0, &a), 0);
  EXPECT_EQ(bmp_check(-1, &a), 0);
  EXPECT_EQ(bmp_check(33, &a), 0);
  EXPECT_EQ(bmp_check(1, nullptr), 0);
  EXPECT_EQ(bmp_check(1, &b), 0);  // empty map
}

TEST_F(Bitmaps, CheckListNeedsEveryBit) {
  set(&a, {2, 40});
  const int32_t both[] = {2, 40, 0};
  const int32_t one_missing[] = {2, 41, 0};
  const int32_t empty[] = {0};
  EXPECT_EQ(bmp_checklist(&a, both), 1);
  EXPECT_EQ(bmp_checklist(&a, one_missing), 0);
  // An empty list has no bit that could be missing, so it passes.
  EXPECT_EQ(bmp_checklist(&a, empty), 1);
  EXPECT_EQ(bmp_checklist(nullptr, both), 0);
}

TEST_F(Bitmaps, MergeGrowsTheTargetAndOrsTheWords) {
  set(&a, {1});
  set(&b, {2, 70});
  bmp_merge(&a, &b);
  // Bit 70 lies in word 69 / 32 = 2, so the target needs three words.
  EXPECT_EQ(a.words, 3);
  for (int32_t n : {1, 2, 70}) EXPECT_NE(bmp_check(n, &a), 0) << n;
  bmp_merge(&b, &a);  // larger source into equal size: no change in size
  EXPECT_EQ(b.words, 3);
  EXPECT_NE(bmp_check(1, &b), 0);
}

TEST_F(Bitmaps, AndAnswersSubsetSharedOrDisjoint) {
  struct Case {
    std::initializer_list<int32_t> a;
    std::initializer_list<int32_t> b;
    int expected;
  };
  // The answer is 2 when every bit of a is also in b, 1 when only some are, and 0 when none is
  // shared. In {1, 40} against {1}, b has no second word, so bit 40 counts as missing and the
  // answer is 1. An empty a shares nothing and gives 0, although it is formally a subset.
  for (const Case& c : {Case{{1}, {1, 2}, 2}, Case{{1}, {2}, 0}, Case{{1, 3}, {1}, 1}, Case{{1, 40}, {1}, 1},
                        Case{{40}, {1, 40, 80}, 2}, Case{{}, {1}, 0}}) {
    // Setting bits only adds to a map, so those of the previous case must go first.
    bmp_delete(&a);
    bmp_delete(&b);
    bmp_delete(&r);
    set(&a, c.a);
    set(&b, c.b);
    // Sizing the result to the longer input lets the loop below also check words that the shorter
    // input lacks.
    bmp_setsize(&r, 32 * std::max(a.words, b.words));
    EXPECT_EQ(bmp_and(&a, &b, &r), c.expected);
    for (int32_t n = 1; n <= 32 * r.words; ++n) {
      EXPECT_EQ(bmp_check(n, &r) != 0, bmp_check(n, &a) != 0 && bmp_check(n, &b) != 0) << n;
    }
  }
}

TEST_F(Bitmaps, AndZeroesResultWordsBeyondTheShorterInput) {
  set(&a, {1, 33});
  set(&b, {1});
  set(&r, {64, 96});  // three words of stale bits
  // Only the first word is common to both inputs, so the stale second and third words have to be
  // overwritten with zero.
  EXPECT_EQ(bmp_and(&a, &b, &r), 1);
  ASSERT_EQ(r.words, 3);
  EXPECT_EQ(r.map[0], 1u);
  EXPECT_EQ(r.map[1], 0u);
  EXPECT_EQ(r.map[2], 0u);
}

TEST_F(Bitmaps, AndGrowsAResultThatIsTooSmall) {
  set(&a, {1, 40});
  set(&b, {40});
  EXPECT_EQ(bmp_and(&a, &b, &r), 1);
  // The result started empty and grew to the two words both inputs have.
  ASSERT_EQ(r.words, 2);
  EXPECT_NE(bmp_check(40, &r), 0);
  EXPECT_EQ(bmp_check(1, &r), 0);
  // A null result gives 0 even though the inputs share bit 40.
  EXPECT_EQ(bmp_and(&a, &b, nullptr), 0);
}

TEST_F(Bitmaps, ClearKeepsSizeAndDeleteEmpties) {
  set(&a, {3, 50});
  bmp_clear(&a);
  // Clearing zeroes the words but keeps the allocation, unlike the delete below.
  EXPECT_EQ(a.words, 2);
  EXPECT_EQ(bmp_check(3, &a), 0);
  EXPECT_EQ(bmp_check(50, &a), 0);
  bmp_delete(&a);
  EXPECT_EQ(a.words, 0);
  EXPECT_EQ(a.map, nullptr);
  bmp_clear(nullptr);
  bmp_delete(nullptr);
}

}  // namespace
