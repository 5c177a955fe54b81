/*
 * The glyph tables of the simulated line display: for each supported code
 * page (858, 932, 936, 949, 950) a table of single-width records and, for
 * the four East Asian pages, one of double-width records.
 *
 * Record layout (little-endian words):
 *   single width, 18 bytes: 8 words, one per dot column from the left;
 *                           bit 15 (0x8000) the top dot row, bit 0 the
 *                           bottom one (16 rows); then the 2-byte key, the
 *                           UTF-16 code unit of the character
 *   double width, 34 bytes: 16 words (the left cell's 8 columns, then the
 *                           right cell's 8), coded alike; then the key
 *
 * Neither the source tree nor the library carries glyph data: the tables
 * are made at first need from the 8 by 16 and 16 by 16 glyphs of the font
 * file the Debian package "unifont" installs (one "CODE:HEX" line per
 * glyph), and from the C library's converters (iconv) for the code pages:
 *   858        keys 0x01-0x1F (with the graphics the page shows there),
 *              0x21-0x7F, and the Unicode value of each byte 0x80-0xFE
 *   932        0x21-0x7E and the half-width katakana U+FF61-U+FF9F;
 *              double width: JIS X 0208
 *   936        0x21-0x7E; double width: GB 2312
 *   949        0x21-0x7E; double width: KS X 1001 as first published
 *   950        0x21-0x7E; double width: Big5 (symbols A140-A3BF, hanzi
 *              A440-C67E and C940-F9D5)
 * The double-width records follow the order of the page's own byte codes
 * and are keyed by the Unicode value the page's converter gives; the
 * ideographic space has none (no table has a glyph for a space).
 *
 * Thread safety: any thread. The font is read once per process, each code
 * page's tables are built once and kept for the life of the process (every
 * display of that page shares them). A failure is not kept: the next call
 * tries again.
 */
#ifndef MIRAGE_GLYPH_TABLES_H
#define MIRAGE_GLYPH_TABLES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirage {

constexpr size_t kSingleRecordSize = 18;
constexpr size_t kDoubleRecordSize = 34;

struct GlyphTables {
  std::vector<uint8_t> single;  // records of kSingleRecordSize bytes
  std::vector<uint8_t> wide;    // records of kDoubleRecordSize bytes

  size_t single_count() const { return single.size() / kSingleRecordSize; }
  size_t wide_count() const { return wide.size() / kDoubleRecordSize; }
};

// The tables of the code page. Null, with a text in *error, when the code
// page is not one of the five, when the font file cannot be read or holds
// no glyph, or when the C library lacks the page's converter.
const GlyphTables* glyph_tables(int codepage, std::string* error);

// The font file: $MIRAGE_FONT_FILE when set, else the file of Debian's
// "unifont" package.
std::string glyph_font_file();

// The key of a record (its last two bytes).
inline uint16_t record_key(const uint8_t* record, size_t size) {
  return static_cast<uint16_t>(record[size - 2] | (record[size - 1] << 8));
}
// Word k of a record.
inline uint16_t record_word(const uint8_t* record, size_t k) {
  return static_cast<uint16_t>(record[2 * k] | (record[2 * k + 1] << 8));
}

}  // namespace mirage

#endif
