/*
 * Numbers of requests and of the configuration. A request's number reads
 * like atoi (leading blanks, an optional sign, digits up to the first other
 * character, none gives 0) but never overflows: a value outside the signed
 * 32-bit range reads as 0. A configuration number must be the whole text.
 */
#include <cctype>
#include <cstdint>
#include <limits>

#include "bursar.h"

namespace bursar {
namespace {

constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax = std::numeric_limits<int32_t>::max();

// Digits from `p`, as long as they keep within 32 bits (with the sign);
// *end after the last digit; false when the value leaves the range.
bool digits(const char*& p, bool negative, int64_t* value) {
  int64_t v = 0;
  bool inside = true;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (inside) v = v * 10 + (*p - '0');
    if (v > kMax + 1) inside = false;
  }
  if (negative) v = -v;
  if (v < kMin || v > kMax) inside = false;
  *value = inside ? v : 0;
  return inside;
}

}  // namespace

int32_t read_number(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  digits(p, negative, &value);
  return static_cast<int32_t>(value);
}

std::optional<int32_t> strict_number(std::string_view text) {
  const std::string copy(text);
  const char* p = copy.c_str();
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
  int64_t value = 0;
  if (!digits(p, negative, &value) || *p != '\0') return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace bursar
