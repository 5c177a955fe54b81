/*
 * The kitchen display's key-code reading (galley's parse_keycode).
 *   - A text is a key code exactly when the whole of it is one unsigned
 *     number of the unsigned long range in one notation: decimal, hex
 *     after "0x" or "0X", octal after a leading 0; the value is that
 *     number. Checked against the standard library's reading.
 *   - Every value reads back from each of its notations (decimal, both
 *     hex prefixes in both letter cases, octal, and with leading zeros
 *     in octal).
 *
 * Input: the text, bytes as they are (NULs included); its first eight
 * bytes are also the value written out.
 */
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "galley.h"

namespace {

// The number the text is, read by std::from_chars in the notation its
// prefix says.
std::optional<unsigned long> reference(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // from_chars takes a sign for no unsigned type, but would take a
  // second "0x" as digits of nothing: only digits are left to it.
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void check_reads(const std::string& text, unsigned long value) {
  const std::optional<unsigned long> read = galley::parse_keycode(text);
  FUZZ_CHECK(read && *read == value, "'%s' read as %s%lu for %lu", text.c_str(), read ? "" : "nothing ",
             read ? *read : 0UL, value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<unsigned long> read = galley::parse_keycode(text);
  const std::optional<unsigned long> expected = reference(text);
  FUZZ_CHECK(read == expected, "'%.*s' read as %s%lu, a key code %s%lu", static_cast<int>(size), text.data(),
             read ? "" : "nothing ", read ? *read : 0UL, expected ? "" : "of nothing ", expected ? *expected : 0UL);

  unsigned long value = 0;
  std::memcpy(&value, data, std::min(size, sizeof value));
  char written[80];
  std::snprintf(written, sizeof written, "%lu", value);
  check_reads(written, value);
  std::snprintf(written, sizeof written, "0x%lx", value);
  check_reads(written, value);
  std::snprintf(written, sizeof written, "0X%lX", value);
  check_reads(written, value);
  std::snprintf(written, sizeof written, "0%lo", value);
  check_reads(written, value);
  std::snprintf(written, sizeof written, "0%040lo", value);
  check_reads(written, value);
  return 0;
}
