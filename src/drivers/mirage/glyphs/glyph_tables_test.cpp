// The line display's glyph tables: the counts and key order of each code
// page made from the installed font, and, on a small font file of the
// test's own, the transposition of a glyph into column words and the
// failures of a missing or empty font file. Each case runs in a process of
// its own, so a case may point the tables at its own font before the first
// build.
#include "glyph_tables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace mirage {
namespace {

std::vector<uint16_t> keys(const std::vector<uint8_t>& records, size_t size) {
  std::vector<uint16_t> out;
  for (size_t at = 0; at + size <= records.size(); at += size) out.push_back(record_key(&records[at], size));
  return out;
}

std::vector<uint16_t> words(const uint8_t* record, size_t n) {
  std::vector<uint16_t> out;
  for (size_t k = 0; k < n; ++k) out.push_back(record_word(record, k));
  return out;
}

const uint8_t* find_record(const std::vector<uint8_t>& records, size_t size, uint16_t key) {
  for (size_t at = 0; at + size <= records.size(); at += size) {
    if (record_key(&records[at], size) == key) return &records[at];
  }
  return nullptr;
}

TEST(GlyphTables, EachCodePageHasItsRecordCountsAndNoSpace) {
  const struct {
    int codepage;
    size_t single, wide;
    uint16_t first_wide_key;  // the page's first double-byte character
  } cases[] = {
      {858, 253, 0, 0},
      {932, 157, 6878, 0x3001},
      {936, 94, 7444, 0x3001},
      {949, 94, 8223, 0x3001},
      // Big5's symbols, frequent and less frequent hanzi; no count is
      // asked of it.
      {950, 94, 13460, 0xFF0C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codepage);
    std::string error;
    const GlyphTables* tables = glyph_tables(c.codepage, &error);
    ASSERT_NE(tables, nullptr) << error;
    EXPECT_EQ(tables->single.size() % kSingleRecordSize, 0u);
    EXPECT_EQ(tables->wide.size() % kDoubleRecordSize, 0u);
    EXPECT_EQ(tables->single_count(), c.single);
    EXPECT_EQ(tables->wide_count(), c.wide);
    if (c.wide) {
      EXPECT_EQ(keys(tables->wide, kDoubleRecordSize).front(), c.first_wide_key);
    }
    for (const auto& [records, size] : {std::pair{&tables->single, kSingleRecordSize}, {&tables->wide, kDoubleRecordSize}}) {
      for (uint16_t key : keys(*records, size)) {
        EXPECT_NE(key, 0x0020);
        EXPECT_NE(key, 0x3000);
      }
    }
    EXPECT_EQ(glyph_tables(c.codepage, nullptr), tables) << "built once";
  }
}

TEST(GlyphTables, SingleWidthKeysComeInThePagesOrder) {
  const GlyphTables* cp858 = glyph_tables(858, nullptr);
  ASSERT_NE(cp858, nullptr);
  std::vector<uint16_t> expected;
  for (uint16_t k = 0x01; k <= 0x1F; ++k) expected.push_back(k);
  for (uint16_t k = 0x21; k <= 0x7F; ++k) expected.push_back(k);
  // Bytes 0x80, 0x81, ... of code page 858, and its euro sign at 0xD5.
  const std::vector<uint16_t> k858 = keys(cp858->single, kSingleRecordSize);
  ASSERT_EQ(k858.size(), 253u);
  EXPECT_EQ(std::vector<uint16_t>(k858.begin(), k858.begin() + 126), expected);
  EXPECT_EQ(k858[126], 0x00C7);
  EXPECT_EQ(k858[127], 0x00FC);
  EXPECT_EQ(k858[126 + 0xD5 - 0x80], 0x20AC);
  EXPECT_EQ(k858.back(), 0x25A0);

  const GlyphTables* cp932 = glyph_tables(932, nullptr);
  ASSERT_NE(cp932, nullptr);
  const std::vector<uint16_t> k932 = keys(cp932->single, kSingleRecordSize);
  ASSERT_EQ(k932.size(), 157u);
  EXPECT_EQ(k932[0], 0x21);
  EXPECT_EQ(k932[93], 0x7E);
  EXPECT_EQ(k932[94], 0xFF61);
  EXPECT_EQ(k932.back(), 0xFF9F);
}

TEST(GlyphTables, TheInstalledFontGivesTheEuroAndHiraganaA) {
  const GlyphTables* cp858 = glyph_tables(858, nullptr);
  const GlyphTables* cp932 = glyph_tables(932, nullptr);
  ASSERT_TRUE(cp858 && cp932);
  for (const uint8_t* record : {find_record(cp858->single, kSingleRecordSize, 0x20AC),
                                find_record(cp858->single, kSingleRecordSize, 0x0041)}) {
    ASSERT_NE(record, nullptr);
    EXPECT_NE(words(record, 8), std::vector<uint16_t>(8, 0));
  }
  const uint8_t* a = find_record(cp932->wide, kDoubleRecordSize, 0x3042);
  ASSERT_NE(a, nullptr);
  const std::vector<uint16_t> w = words(a, 16);
  EXPECT_NE(std::vector<uint16_t>(w.begin(), w.begin() + 8), std::vector<uint16_t>(8, 0)) << "left half";
  EXPECT_NE(std::vector<uint16_t>(w.begin() + 8, w.end()), std::vector<uint16_t>(8, 0)) << "right half";
  // The key after the words, little-endian.
  EXPECT_EQ(a[32], 0x42);
  EXPECT_EQ(a[33], 0x30);
}

// A font of three glyphs: "A" with the top-left and bottom-right dots and
// row 5 set, a wide U+3042 with the top row's two end dots, and a wide
// U+263A (shown at key 0x01 of code page 858) with its top row set.
std::string small_font() {
  std::string a = "80000000" "00FF0000" "00000000" "00000001";
  std::string wide_a = "8001";
  for (int row = 1; row < 16; ++row) wide_a += "0000";
  std::string smiley = "FFFF";
  for (int row = 1; row < 16; ++row) smiley += "0000";
  return "0041:" + a + "\n3042:" + wide_a + "\nnot a glyph\n263A:" + smiley + "\n";
}

TEST(GlyphTables, GlyphRowsBecomeColumnWordsWithTheTopRowInBit15) {
  quenzo_test::ScratchDir dir;
  setenv("MIRAGE_FONT_FILE", dir.write("font.hex", small_font()).c_str(), 1);
  const GlyphTables* cp858 = glyph_tables(858, nullptr);
  const GlyphTables* cp932 = glyph_tables(932, nullptr);
  ASSERT_TRUE(cp858 && cp932);
  const uint8_t* a = find_record(cp858->single, kSingleRecordSize, 0x41);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(words(a, 8),
            (std::vector<uint16_t>{0x8400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0401}));
  // A wide glyph in a single-width cell: each pair of columns folded.
  const uint8_t* smiley = find_record(cp858->single, kSingleRecordSize, 0x01);
  ASSERT_NE(smiley, nullptr);
  EXPECT_EQ(words(smiley, 8), std::vector<uint16_t>(8, 0x8000));
  // Characters the font lacks keep their records, empty.
  const uint8_t* b = find_record(cp858->single, kSingleRecordSize, 0x42);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(words(b, 8), std::vector<uint16_t>(8, 0));
  EXPECT_EQ(cp858->single_count(), 253u);

  const uint8_t* wide = find_record(cp932->wide, kDoubleRecordSize, 0x3042);
  ASSERT_NE(wide, nullptr);
  std::vector<uint16_t> expected(16, 0);
  expected[0] = 0x8000;
  expected[15] = 0x8000;
  EXPECT_EQ(words(wide, 16), expected);
  EXPECT_EQ(cp932->wide_count(), 6878u);
}

TEST(GlyphTables, AMissingOrEmptyFontFileIsAnErrorAndIsTriedAgain) {
  quenzo_test::ScratchDir dir;
  const std::string missing = dir.file("missing.hex");
  setenv("MIRAGE_FONT_FILE", missing.c_str(), 1);
  std::string error;
  EXPECT_EQ(glyph_tables(858, &error), nullptr);
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  EXPECT_NE(error.find("unifont"), std::string::npos) << error;

  setenv("MIRAGE_FONT_FILE", dir.write("empty.hex", "nothing here\n").c_str(), 1);
  error.clear();
  EXPECT_EQ(glyph_tables(858, &error), nullptr);
  EXPECT_NE(error.find("holds no glyph"), std::string::npos) << error;

  setenv("MIRAGE_FONT_FILE", dir.write("font.hex", small_font()).c_str(), 1);
  EXPECT_NE(glyph_tables(858, &error), nullptr) << "a failure is not kept";
  EXPECT_EQ(glyph_tables(437, &error), nullptr);
  EXPECT_NE(error.find("437"), std::string::npos);
}

}  // namespace
}  // namespace mirage
