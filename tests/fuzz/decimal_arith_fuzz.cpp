/*
 * Decimal arithmetic checked against 128-bit integers: td_add, td_sub,
 * td_mul, td_div, td_cmp and td_set_scale on two valid records give exactly
 * the value and scale the integers give (rounded by the same mode), or the
 * failure code the integers say (more than 19 digits, a scale above 99, a
 * zero divisor), and every result is a valid record.
 *
 * Input: an operation byte, a rounding-mode byte, a scale byte, then for
 * each operand 8 bytes of magnitude (taken modulo 10^19), a sign byte and a
 * scale byte (0-99). Where the integers cannot hold the exact value (a
 * scale step beyond 38 digits) only the code and the record are checked.
 */
#include <cstring>
#include <optional>
#include <set>

#include "fuzz_support.h"
#include "kitbag/true_decimal.h"

namespace {

using i128 = __int128;
constexpr uint64_t kLimit = 10'000'000'000'000'000'000ull;  // 10^19

i128 pow10(int n) {
  i128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

int digit_count(i128 v) {
  if (v < 0) v = -v;
  int n = 0;
  for (; v != 0; v /= 10) ++n;
  return n;
}

bool valid(const true_decimal& d) {
  if (d.ndigits > TD_MAX_DIGITS || d.scale > TD_MAX_SCALE) return false;
  if (std::strlen(d.digits) != d.ndigits) return false;
  for (int i = 0; i < d.ndigits; ++i)
    if (d.digits[i] < '0' || d.digits[i] > '9') return false;
  if (d.ndigits > 0 && d.digits[0] == '0') return false;
  return d.ndigits == 0 ? d.sign == 0 : (d.sign == 1 || d.sign == -1);
}

true_decimal make(uint64_t magnitude, int sign, int scale) {
  true_decimal d{};
  magnitude %= kLimit;
  if (magnitude != 0) {
    char text[24];
    int n = 0;
    for (uint64_t m = magnitude; m; m /= 10) text[n++] = static_cast<char>('0' + m % 10);
    for (int i = 0; i < n; ++i) d.digits[i] = text[n - 1 - i];
    d.ndigits = static_cast<uint8_t>(n);
    d.sign = static_cast<int8_t>(sign);
  }
  d.scale = static_cast<uint8_t>(scale);
  return d;
}

i128 value_of(const true_decimal& d) {
  i128 v = 0;
  for (int i = 0; i < d.ndigits; ++i) v = v * 10 + (d.digits[i] - '0');
  return d.sign < 0 ? -v : v;
}

// n / d rounded by the mode.
i128 round_div(i128 n, i128 d, int mode) {
  i128 q = n / d;
  const i128 r = n % d;
  if (r == 0) return q;
  const int sign = (n < 0) != (d < 0) ? -1 : 1;
  const i128 ar = r < 0 ? -r : r;
  const i128 ad = d < 0 ? -d : d;
  const int half = ar < ad - ar ? -1 : (ar == ad - ar ? 0 : 1);  // remainder against half the divisor
  switch (mode) {
    case TD_ROUND_UP: return q + sign;
    case TD_ROUND_DOWN: return q;
    case TD_ROUND_CEILING: return sign > 0 ? q + 1 : q;
    case TD_ROUND_FLOOR: return sign < 0 ? q - 1 : q;
    case TD_ROUND_HALF_UP: return half >= 0 ? q + sign : q;
    case TD_ROUND_HALF_DOWN: return half > 0 ? q + sign : q;
    default: return half > 0 || (half == 0 && q % 2 != 0) ? q + sign : q;
  }
}

// What an operation must give: the value at a scale, or one of the codes.
struct Expected {
  std::set<int> codes;  // TD_OK among them when `value` is set
  std::optional<i128> value;
  int scale = 0;
};

Expected result_or_too_long(i128 v, int scale) {
  if (digit_count(v) > TD_MAX_DIGITS) return {{TD_EXCESSIVE_PRECISION}, std::nullopt, 0};
  return {{TD_OK}, v, scale};
}

// x scaled up by `steps` digits, when the integers hold it (nullopt: more
// than 19 digits for certain).
std::optional<i128> scaled(i128 x, int steps) {
  if (x == 0) return 0;
  if (digit_count(x) + steps > TD_MAX_DIGITS) return std::nullopt;
  return x * pow10(steps);
}

Expected add_or_sub(i128 x, int sx, i128 y, int sy, bool subtract) {
  const int scale = sx > sy ? sx : sy;
  const auto a = scaled(x, scale - sx);
  const auto b = scaled(y, scale - sy);
  if (!a || !b) return {{TD_EXCESSIVE_PRECISION}, std::nullopt, 0};
  return result_or_too_long(subtract ? *a - *b : *a + *b, scale);
}

Expected multiply(i128 x, int sx, i128 y, int sy) {
  const int scale = sx + sy;
  Expected e = result_or_too_long(x * y, scale);
  if (scale > TD_MAX_SCALE) e = {{TD_SCALE_TOO_LARGE, TD_EXCESSIVE_PRECISION}, std::nullopt, 0};
  return e;
}

Expected rescale(i128 x, int sx, int scale, int mode) {
  if (scale > TD_MAX_SCALE) return {{TD_SCALE_TOO_LARGE}, std::nullopt, 0};
  if (mode < 0 || mode > 6) return {{TD_INVALID_ROUNDING_MODE}, std::nullopt, 0};
  if (scale >= sx) {
    const auto a = scaled(x, scale - sx);
    if (!a) return {{TD_EXCESSIVE_PRECISION}, std::nullopt, 0};
    return {{TD_OK}, *a, scale};
  }
  const int drop = sx - scale;
  // Beyond 20 dropped digits the value is below a tenth of a unit: it
  // rounds as 1 / 10^21 would.
  if (drop > 20) return {{TD_OK}, x == 0 ? 0 : round_div(x < 0 ? -1 : 1, pow10(21), mode), scale};
  return result_or_too_long(round_div(x, pow10(drop), mode), scale);
}

Expected divide(i128 x, int sx, i128 y, int sy, int scale, int mode) {
  if (y == 0) return {{TD_DIVISION_BY_ZERO, TD_SCALE_TOO_LARGE, TD_INVALID_ROUNDING_MODE}, std::nullopt, 0};
  if (scale > TD_MAX_SCALE) return {{TD_SCALE_TOO_LARGE, TD_INVALID_ROUNDING_MODE}, std::nullopt, 0};
  if (mode < 0 || mode > 6) return {{TD_INVALID_ROUNDING_MODE}, std::nullopt, 0};
  // q = x * 10^(scale - sx + sy) / y
  const int e = scale - sx + sy;
  i128 n = x, d = y;
  if (e >= 0) {
    if (digit_count(x) + e > 38) return {{TD_OK, TD_EXCESSIVE_PRECISION}, std::nullopt, 0};
    n = x * pow10(e);
  } else {
    if (digit_count(y) - e > 38) return {{TD_OK, TD_EXCESSIVE_PRECISION}, std::nullopt, 0};
    d = y * pow10(-e);
  }
  return result_or_too_long(round_div(n, d, mode), scale);
}

void check(int rc, const true_decimal& result, const Expected& e, const char* what) {
  FUZZ_CHECK(e.codes.count(rc), "%s: code %d", what, rc);
  if (rc != TD_OK) return;
  FUZZ_CHECK(valid(result), "%s: an invalid record", what);
  if (!e.value) return;
  const i128 got = value_of(result);
  FUZZ_CHECK(got == *e.value && result.scale == e.scale, "%s: %lld (low 64 bits) at scale %d, expected %lld at %d",
             what, static_cast<long long>(got), result.scale, static_cast<long long>(*e.value), e.scale);
}

uint64_t read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 23) return 0;
  const int op = data[0] % 6;
  const int mode = data[1] % 8;  // 7 is out of range
  const int scale = data[2] % 104;  // a few above 99
  const true_decimal x = make(read64(data + 3), data[11] & 1 ? -1 : 1, data[12] % 100);
  const true_decimal y = make(read64(data + 13), data[21] & 1 ? -1 : 1, data[22] % 100);
  const i128 xv = value_of(x), yv = value_of(y);
  true_decimal result;
  std::memset(&result, 0x5A, sizeof result);
  switch (op) {
    case 0: check(td_add(&result, &x, &y), result, add_or_sub(xv, x.scale, yv, y.scale, false), "add"); break;
    case 1: check(td_sub(&result, &x, &y), result, add_or_sub(xv, x.scale, yv, y.scale, true), "sub"); break;
    case 2: check(td_mul(&result, &x, &y), result, multiply(xv, x.scale, yv, y.scale), "mul"); break;
    case 3: check(td_div(&result, &x, &y, scale, mode), result, divide(xv, x.scale, yv, y.scale, scale, mode), "div"); break;
    case 4: check(td_set_scale(&result, &x, scale, mode), result, rescale(xv, x.scale, scale, mode), "set_scale"); break;
    default: {
      int order = 99;
      FUZZ_CHECK(td_cmp(&order, &x, &y) == TD_OK, "cmp code");
      // Bring both to the larger scale; a value that would pass 38 digits
      // outweighs any other.
      const int s = x.scale > y.scale ? x.scale : y.scale;
      int expected;
      if (xv == 0 || yv == 0) {
        expected = xv < yv ? -1 : (xv > yv ? 1 : 0);
      } else if (digit_count(xv) + s - x.scale <= 38 && digit_count(yv) + s - y.scale <= 38) {
        const i128 a = xv * pow10(s - x.scale);
        const i128 b = yv * pow10(s - y.scale);
        expected = a < b ? -1 : (a > b ? 1 : 0);
      } else {
        expected = (digit_count(xv) + s - x.scale > 38 ? (xv > 0 ? 1 : -1) : (yv > 0 ? -1 : 1));
      }
      FUZZ_CHECK(order == expected, "cmp %d, expected %d", order, expected);
      break;
    }
  }
  // The result may be an operand.
  true_decimal in_place = x;
  if (op == 0) {
    const int rc = td_add(&in_place, &in_place, &y);
    check(rc, in_place, add_or_sub(xv, x.scale, yv, y.scale, false), "add in place");
  }
  return 0;
}
