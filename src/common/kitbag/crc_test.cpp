// CRC-32 register updates: the check value, chaining and the empty cases.
#include <gtest/gtest.h>

#include <cstring>

#include "kitbag/sys_digest.h"

namespace {

TEST(CalcCrc, CheckStringFromAllOnesGivesValueBeforeFinalInversion) {
  const char* text = "123456789";
  const uint32_t crc = sys_calccrc(0xFFFFFFFFu, text, 9);
  EXPECT_EQ(crc, 0x340BC6D9u);
  EXPECT_EQ(~crc, 0xCBF43926u);  // the usual check value once inverted
}

// From a zero register, the byte 1 selects table entry 1 and the shifted register adds nothing, so
// the result is that entry itself.
TEST(CalcCrc, TableEntryOneIsTheReflectedPolynomialImage) {
  const unsigned char one = 1;
  EXPECT_EQ(sys_calccrc(0, &one, 1), 0x77073096u);
}

TEST(CalcCrc, ChainedUpdatesEqualOneUpdate) {
  const char* text = "The quick brown fox jumps over the lazy dog";
  const size_t n = std::strlen(text);
  const uint32_t whole = sys_calccrc(0xFFFFFFFFu, text, n);
  // Cuts at 0 and n make one of the two updates empty, which must leave the register unchanged.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, n - 1, n}) {
    uint32_t crc = sys_calccrc(0xFFFFFFFFu, text, cut);
    crc = sys_calccrc(crc, text + cut, n - cut);
    EXPECT_EQ(crc, whole) << "cut at " << cut;
  }
}

// A null pointer returns the start value even with length 5, so nothing is read.
TEST(CalcCrc, NoBytesReturnsTheStartValue) {
  EXPECT_EQ(sys_calccrc(0x12345678u, "abc", 0), 0x12345678u);
  EXPECT_EQ(sys_calccrc(0xFFFFFFFFu, nullptr, 5), 0xFFFFFFFFu);
}

}  // namespace
