/*
 * C++ only: a text that is one unsigned number in strtoul's notations
 * (hexadecimal after "0x" or "0X", octal after a leading 0, decimal
 * otherwise), read strictly: the whole text is digits of its notation, with
 * no sign, blank or second prefix, where strtoul would stop early or read
 * nothing as 0. Leading zeros are still the number. Pure, any thread.
 */
#ifndef KITBAG_CXX_UNSIGNED_TEXT_H
#define KITBAG_CXX_UNSIGNED_TEXT_H

#include <optional>
#include <string_view>

namespace kitbag {

struct UnsignedText {
  unsigned long value;  // the number, when it fits
  bool overflow;        // the digits are a number past unsigned long
};

// The number the whole text is, or nothing when it is not one.
inline std::optional<UnsignedText> read_unsigned_text(std::string_view text) {
  unsigned long base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  UnsignedText number{0, false};
  for (const char c : text) {
    unsigned long digit = base;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned long>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned long>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned long>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    if (number.overflow || number.value > (~0UL - digit) / base) {
      number.overflow = true;
      continue;
    }
    number.value = number.value * base + digit;
  }
  return number;
}

}  // namespace kitbag

#endif
