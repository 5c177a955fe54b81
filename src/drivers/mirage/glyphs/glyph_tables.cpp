/*
 * Builds the glyph tables of glyph_tables.h from the font file and the C
 * library's code-page converters.
 *
 * The font is read once: each "CODE:HEX" line of a Basic Multilingual
 * Plane character whose HEX holds 32 digits (8 by 16 dots, one byte per
 * row) or 64 digits (16 by 16, two bytes per row) becomes up to 16 column
 * words (bit 15 the top row). Other lines are skipped. A single-width
 * record of a 16-dot-wide glyph folds each pair of columns into one; a
 * double-width record of an 8-dot-wide glyph leaves its right cell empty;
 * a character the font lacks gets an empty record (the key sets do not
 * depend on the font).
 */
#include "glyph_tables.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace mirage {
namespace {

constexpr const char* kDebianFontFile = "/usr/share/unifont/unifont.hex";

struct Glyph {
  std::array<uint16_t, 16> columns{};
  int width = 8;
};
using Font = std::unordered_map<uint16_t, Glyph>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One font line into the font; false for a line that is not a glyph of
// the plane.
bool read_glyph(const std::string& line, Font& font) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 6) return false;
  unsigned long code = 0;
  for (size_t i = 0; i < colon; ++i) {
    const int v = hex_value(line[i]);
    if (v < 0) return false;
    code = code * 16 + static_cast<unsigned long>(v);
  }
  std::string bits = line.substr(colon + 1);
  while (!bits.empty() && (bits.back() == '\r' || bits.back() == ' ')) bits.pop_back();
  if (code > 0xFFFF || (bits.size() != 32 && bits.size() != 64)) return false;
  Glyph glyph;
  glyph.width = bits.size() == 32 ? 8 : 16;
  const size_t digits_per_row = static_cast<size_t>(glyph.width / 4);
  for (size_t row = 0; row < 16; ++row) {
    for (size_t d = 0; d < digits_per_row; ++d) {
      const int v = hex_value(bits[row * digits_per_row + d]);
      if (v < 0) return false;
      for (int b = 0; b < 4; ++b) {
        if (v & (8 >> b)) glyph.columns[d * 4 + static_cast<size_t>(b)] |= static_cast<uint16_t>(0x8000u >> row);
      }
    }
  }
  font[static_cast<uint16_t>(code)] = glyph;
  return true;
}

std::unique_ptr<Font> read_font(const std::string& file, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "Cannot read the line display's font file " + file + ": " + std::strerror(errno) +
             " (install the Debian package unifont)";
    return nullptr;
  }
  auto font = std::make_unique<Font>();
  font->reserve(65536);
  std::string line;
  while (std::getline(in, line)) read_glyph(line, *font);
  if (font->empty()) {
    *error = "The line display's font file " + file + " holds no glyph";
    return nullptr;
  }
  return font;
}

void put_word(std::vector<uint8_t>& out, uint16_t word) {
  out.push_back(static_cast<uint8_t>(word & 0xFF));
  out.push_back(static_cast<uint8_t>(word >> 8));
}

void add_single(std::vector<uint8_t>& out, const Font& font, uint16_t key, uint16_t shown) {
  const auto it = font.find(shown);
  for (size_t c = 0; c < 8; ++c) {
    uint16_t word = 0;
    if (it != font.end()) {
      const Glyph& g = it->second;
      word = g.width == 8 ? g.columns[c] : static_cast<uint16_t>(g.columns[2 * c] | g.columns[2 * c + 1]);
    }
    put_word(out, word);
  }
  put_word(out, key);
}

void add_double(std::vector<uint8_t>& out, const Font& font, uint16_t key) {
  const auto it = font.find(key);
  for (size_t c = 0; c < 16; ++c) {
    uint16_t word = 0;
    if (it != font.end() && (c < 8 || it->second.width == 16)) word = it->second.columns[c];
    put_word(out, word);
  }
  put_word(out, key);
}

// One converter from a code page's bytes to UTF-32LE.
class Converter {
 public:
  explicit Converter(const char* page) : cd_(iconv_open("UTF-32LE", page)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The one character of the bytes, or -1 (not one character of the page).
  long decode(const uint8_t* bytes, size_t size) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[4] = {};
    std::memcpy(in, bytes, size);
    char* in_at = in;
    size_t in_left = size;
    char out[16] = {};
    char* out_at = out;
    size_t out_left = sizeof(out);
    if (iconv(cd_, &in_at, &in_left, &out_at, &out_left) == static_cast<size_t>(-1) || in_left != 0) return -1;
    if (sizeof(out) - out_left != 4) return -1;
    return static_cast<long>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8 |
                             static_cast<uint8_t>(out[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(out[3])) << 24);
  }

 private:
  iconv_t cd_;
};

// What code page 858 shows at the control positions 0x01 to 0x1F.
constexpr uint16_t kControlGraphics[31] = {
    0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC,
    0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr uint16_t kHouse = 0x2302;  // what it shows at 0x7F

bool big5_standard(unsigned code) {
  return (code >= 0xA140 && code <= 0xA3BF) || (code >= 0xA440 && code <= 0xC67E) ||
         (code >= 0xC940 && code <= 0xF9D5);
}

// Shift-JIS bytes of a JIS X 0208 row and cell.
void shift_jis(int row, int cell, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>((row + 1) / 2 + (row <= 62 ? 0x80 : 0xC0));
  if (row & 1) {
    out[1] = static_cast<uint8_t>(cell + (cell <= 63 ? 0x3F : 0x40));
  } else {
    out[1] = static_cast<uint8_t>(cell + 0x9E);
  }
}

bool add_wide(std::vector<uint8_t>& out, const Font& font, int codepage, std::string* error) {
  const char* page = codepage == 932 ? "CP932" : codepage == 936 ? "CP936" : codepage == 949 ? "CP949" : "CP950";
  Converter keys(page);
  if (!keys.ok()) {
    *error = std::string("The C library has no converter for ") + page;
    return false;
  }
  auto add = [&](long unicode) {
    if (unicode <= 0 || unicode > 0xFFFF || unicode == 0x3000) return;
    add_double(out, font, static_cast<uint16_t>(unicode));
  };
  if (codepage == 950) {
    for (unsigned lead = 0xA1; lead <= 0xF9; ++lead) {
      for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
        const unsigned code = lead << 8 | trail;
        if ((trail > 0x7E && trail < 0xA1) || !big5_standard(code)) continue;
        const uint8_t bytes[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        add(keys.decode(bytes, 2));
      }
    }
    return true;
  }
  // A 94 by 94 set, its membership told by its EUC form.
  const char* euc = codepage == 932 ? "EUC-JP" : codepage == 936 ? "EUC-CN" : "EUC-KR";
  Converter member(euc);
  if (!member.ok()) {
    *error = std::string("The C library has no converter for ") + euc;
    return false;
  }
  for (int row = 1; row <= 94; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      const uint8_t euc_bytes[2] = {static_cast<uint8_t>(0xA0 + row), static_cast<uint8_t>(0xA0 + cell)};
      // KS X 1001's later editions added three symbols to row 2 (cells
      // 70-72): the set as first published ends before them.
      if (codepage == 949 && row == 2 && cell >= 70 && cell <= 72) continue;
      if (member.decode(euc_bytes, 2) < 0) continue;
      uint8_t bytes[2] = {euc_bytes[0], euc_bytes[1]};
      if (codepage == 932) shift_jis(row, cell, bytes);
      add(keys.decode(bytes, 2));
    }
  }
  return true;
}

std::unique_ptr<GlyphTables> build(int codepage, const Font& font, std::string* error) {
  auto tables = std::make_unique<GlyphTables>();
  std::vector<uint8_t>& single = tables->single;
  if (codepage == 858) {
    for (uint16_t key = 0x01; key <= 0x1F; ++key) add_single(single, font, key, kControlGraphics[key - 1]);
    for (uint16_t key = 0x21; key <= 0x7E; ++key) add_single(single, font, key, key);
    add_single(single, font, 0x7F, kHouse);
    Converter cp858("CP858");
    if (!cp858.ok()) {
      *error = "The C library has no converter for CP858";
      return nullptr;
    }
    for (unsigned byte = 0x80; byte <= 0xFE; ++byte) {
      const uint8_t b = static_cast<uint8_t>(byte);
      const long unicode = cp858.decode(&b, 1);
      if (unicode <= 0 || unicode > 0xFFFF) continue;
      add_single(single, font, static_cast<uint16_t>(unicode), static_cast<uint16_t>(unicode));
    }
    return tables;
  }
  for (uint16_t key = 0x21; key <= 0x7E; ++key) add_single(single, font, key, key);
  if (codepage == 932) {
    for (uint16_t key = 0xFF61; key <= 0xFF9F; ++key) add_single(single, font, key, key);
  }
  if (!add_wide(tables->wide, font, codepage, error)) return nullptr;
  return tables;
}

std::mutex tables_lock;
std::unique_ptr<Font> loaded_font;                          // under tables_lock
std::map<int, std::unique_ptr<GlyphTables>> built_tables;  // under tables_lock

}  // namespace

std::string glyph_font_file() {
  const char* file = std::getenv("MIRAGE_FONT_FILE");
  return file && *file ? std::string(file) : std::string(kDebianFontFile);
}

const GlyphTables* glyph_tables(int codepage, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (codepage != 858 && codepage != 932 && codepage != 936 && codepage != 949 && codepage != 950) {
    *error = "No glyph tables for code page " + std::to_string(codepage);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(tables_lock);
  auto found = built_tables.find(codepage);
  if (found != built_tables.end()) return found->second.get();
  if (!loaded_font) {
    loaded_font = read_font(glyph_font_file(), error);
    if (!loaded_font) return nullptr;
  }
  std::unique_ptr<GlyphTables> tables = build(codepage, *loaded_font, error);
  if (!tables) return nullptr;
  return built_tables.emplace(codepage, std::move(tables)).first->second.get();
}

}  // namespace mirage
