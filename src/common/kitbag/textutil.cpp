/*
 * Text and number helpers: dotted IPv4 text, byte swaps, checked number
 * parsing with base detection and strictly in base 10, integer powers, in-place case changes,
 * case-blind comparison, and texts made in tracked memory (copies, split
 * pieces, formatted texts). Nothing here keeps state between calls.
 */
#include <apr_strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"

extern "C" uint32_t sys_inet_addr(const char* text) {
  if (!text) return 0;
  uint32_t value = 0;
  std::string_view rest(text);
  // Whatever follows the fourth part is ignored.
  for (int part = 0; part < 4; ++part) {
    size_t dot = rest.find('.');
    // The number stops at the dot, as strtoull does: no copy of the part needed.
    unsigned long long number = std::strtoull(rest.data(), nullptr, 0);
    value |= static_cast<uint32_t>(number << (8 * (3 - part)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return value;
}

// The text is cut to fit `size`, terminator included; 16 bytes hold the longest address.
extern "C" char* sys_inet_ntoa(char* buffer, size_t size, uint32_t value) {
  if (!buffer) return nullptr;
  apr_snprintf(buffer, size, "%d.%d.%d.%d", static_cast<int>((value >> 24) & 0xFF),
               static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
               static_cast<int>(value & 0xFF));
  return buffer;
}

// Swaps only the two low bytes and keeps the upper half: 0xAABB1122 becomes 0xAABB2211.
extern "C" uint32_t sys_bswap16(uint32_t value) {
  return (value & 0xFFFF0000u) | ((value & 0xFFu) << 8) | ((value >> 8) & 0xFFu);
}

extern "C" uint32_t sys_bswap32(uint32_t value) { return __builtin_bswap32(value); }

extern "C" uint64_t sys_bswap64(uint64_t value) { return __builtin_bswap64(value); }

extern "C" uint32_t sys_htonl(uint32_t value) { return sys_bswap32(value); }

// The base follows the prefix, so "010" is 8. `error` may be null, but then a result of 0 can't be
// told from a failure.
extern "C" int64_t sys_atoi64(const char* text, int* error) {
  if (!text) {
    if (error) *error = 1;
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 0);
  // strtoll stops at the first character it can't use, so the text counts only if that is its end.
  // "12abc" and "42 " fail, and so does "08", because 8 is no octal digit.
  bool whole = end && *end == '\0';
  if (error) *error = whole ? 0 : 1;
  return whole ? static_cast<int64_t>(value) : 0;
}

// Converts in 64 bits first so that a value outside 32 bits is seen rather than cut: "2147483648"
// gives 0 with the error set.
extern "C" int32_t sys_atoi32(const char* text, int* error) {
  int failed = 0;
  int64_t value = sys_atoi64(text, &failed);
  if (!failed && (value < INT32_MIN || value > INT32_MAX)) {
    failed = 1;
    value = 0;
  }
  if (error) *error = failed;
  return static_cast<int32_t>(value);
}

namespace {

// A fixed set of four characters, independent of the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The number between the blanks: its sign ('+', '-' or 0) and its digits.
// False when the text is not an optional sign and one or more digits.
bool decimal_parts(const char* text, char* sign, std::string_view* digits) {
  // `digits` is a view into `text` and lives no longer than it. The outputs mean something only
  // when the result is true.
  if (!text) return false;
  std::string_view rest(text);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  *sign = 0;
  // Takes one sign at most. In "- 1" the blank left after it fails the digit check; a lone "+"
  // leaves nothing and fails too.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    *sign = rest.front();
    rest.remove_prefix(1);
  }
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  *digits = rest;
  return true;
}

// The digits as an unsigned number no larger than `limit`; false beyond it.
bool accumulate(std::string_view digits, uint64_t limit, uint64_t* out) {
  uint64_t number = 0;
  for (char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `number` can't wrap. With the limit 9223372036854775807 and
    // 922337203685477580 read so far, a 7 still fits, but an 8 lowers the bound to
    // 922337203685477579 and is refused. `limit` must be at least 9, or the subtraction would
    // wrap.
    if (number > (limit - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *out = number;
  return true;
}

}  // namespace

// Any minus sign is refused, even in "-0". `value` is written only on success.
extern "C" int sys_dectou64(const char* text, uint64_t* value) {
  char sign = 0;
  std::string_view digits;
  uint64_t number = 0;
  if (!value || !decimal_parts(text, &sign, &digits) || sign == '-' || !accumulate(digits, UINT64_MAX, &number))
    return SE_BADPARAM;
  *value = number;
  return 0;
}

// The sign is applied last, by unsigned subtraction, so that the magnitude 2^63 becomes INT64_MIN
// without signed overflow.
extern "C" int sys_dectoi64(const char* text, int64_t* value) {
  char sign = 0;
  std::string_view digits;
  uint64_t magnitude = 0;
  if (!value || !decimal_parts(text, &sign, &digits)) return SE_BADPARAM;
  // The negative range reaches one further than the positive one.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (sign == '-' ? 1u : 0u);
  if (!accumulate(digits, limit, &magnitude)) return SE_BADPARAM;
  *value = sign == '-' ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return 0;
}

extern "C" int sys_dectoi32(const char* text, int32_t* value) {
  int64_t wide = 0;
  if (!value || sys_dectoi64(text, &wide) != 0 || wide < INT32_MIN || wide > INT32_MAX) return SE_BADPARAM;
  *value = static_cast<int32_t>(wide);
  return 0;
}

extern "C" int64_t sys_power(int64_t base, int32_t exponent) {
  if (exponent < 0) return 0;
  // Square-and-multiply modulo 2^64: the same bits as repeated multiplication.
  uint64_t result = 1;
  uint64_t factor = static_cast<uint64_t>(base);
  // For 10^3 the exponent bits are 11: result becomes 10 and factor 100, then result becomes 1000.
  for (uint32_t e = static_cast<uint32_t>(exponent); e != 0; e >>= 1) {
    if (e & 1u) result *= factor;
    factor *= factor;
  }
  return static_cast<int64_t>(result);
}

extern "C" char* sys_strlwr(char* text) {
  if (!text) return nullptr;
  // The cast matters: tolower is undefined for negative values other than EOF, which a plain char
  // can hold.
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

extern "C" char* sys_strupr(char* text) {
  if (!text) return nullptr;
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

// Compares exactly `count` bytes and does not stop at a zero byte, so both blocks must be that
// long.
extern "C" int sys_memicmp(const void* x, const void* y, size_t count) {
  const auto* a = static_cast<const unsigned char*>(x);
  const auto* b = static_cast<const unsigned char*>(y);
  for (size_t i = 0; i < count; ++i) {
    int ua = std::toupper(a[i]);
    int ub = std::toupper(b[i]);
    if (ua != ub) return ua - ub;
  }
  return 0;
}

extern "C" char* sys_strdup(const char* text, sys_meminst* inst, const char* file, int line) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  // The extra byte is the terminator. It is not written below, so the block has to come back
  // zeroed.
  auto* copy = static_cast<char*>(sys_memcalloc(len + 1, inst, file, line));
  if (!copy) return nullptr;
  std::memcpy(copy, text, len);
  return copy;
}

extern "C" int32_t sys_tokenparse(sys_meminst* inst, char*** array, const char* text, const char* separator,
                                  const char* file, int line) {
  if (!array) return 0;
  *array = nullptr;
  if (!text || !separator || !*text || !*separator) return 0;
  std::string_view all(text);
  std::string_view sep(separator);

  // One more piece than separators. The search resumes after the whole separator, so matches don't
  // overlap.
  size_t pieces = 1;
  for (size_t at = all.find(sep); at != std::string_view::npos; at = all.find(sep, at + sep.size())) ++pieces;
  if (pieces > INT32_MAX - 1) return 0;

  // The spare last slot stays null and marks the end of the array.
  auto** out = static_cast<char**>(sys_memcalloc((pieces + 1) * sizeof(char*), inst, file, line));
  if (!out) return 0;
  size_t start = 0;
  for (size_t i = 0; i < pieces; ++i) {
    size_t at = all.find(sep, start);
    std::string_view piece = all.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    auto* copy = static_cast<char*>(sys_memcalloc(piece.size() + 1, inst, file, line));
    // A piece that could not be allocated stays null in its slot and is still counted, so callers
    // must check each one.
    if (copy) std::memcpy(copy, piece.data(), piece.size());
    out[i] = copy;
    // After a trailing separator `start` equals the text's length, which substr accepts, giving
    // the empty last piece of "|a|".
    start = at == std::string_view::npos ? all.size() : at + sep.size();
  }
  *array = out;
  return static_cast<int32_t>(pieces);
}

extern "C" int32_t sys_mprintf(char** text, sys_meminst* inst, const char* file, int line, const char* format, ...) {
  if (!text) return 0;
  *text = nullptr;
  if (!format) return 0;
  va_list ap;
  va_start(ap, format);
  // The counting pass uses up `ap`, so the writing pass needs its own copy, ended on each way out.
  va_list again;
  va_copy(again, ap);
  apr_size_t len = apr_vsnprintf(nullptr, 0, format, ap);  // counting pass
  va_end(ap);
  // An empty result is reported like a failure: null text and 0. The upper bound keeps the length
  // within int32_t.
  if (len == 0 || len >= INT32_MAX) {
    va_end(again);
    return 0;
  }
  auto* out = static_cast<char*>(sys_memcalloc(len + 1, inst, file, line));
  if (!out) {
    va_end(again);
    return 0;
  }
  apr_vsnprintf(out, len + 1, format, again);
  va_end(again);
  *text = out;
  return static_cast<int32_t>(len);
}
