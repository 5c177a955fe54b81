/*
 * Decimal fixed-point numbers (true_decimal): parsing, formatting,
 * rescaling, comparison and the four operations with seven rounding modes.
 *
 * A record holds at most 19 digits, so its magnitude always fits an unsigned
 * 64-bit integer; each operation reads its operands into such integers,
 * computes exactly in 128-bit arithmetic and writes the digit text back.
 * Rounding looks at the exact remainder (compared with half the divisor),
 * so every result is the exactly rounded value or an error code, never an
 * approximation. Operands are copied before the result is written, so a
 * result may be one of the operands. Nothing here allocates or locks.
 */
#include "kitbag/true_decimal.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

constexpr int kMaxDigits = TD_MAX_DIGITS;
constexpr int kMaxScale = TD_MAX_SCALE;
// Most fraction digits and largest exponent the parser accepts on its way
// to the final scale.
constexpr int kMaxParsedScale = 198;

// 10^0 .. 10^38; 10^38 is the largest power of ten below 2^128.
constexpr int kMaxPow10 = 38;
constexpr std::array<u128, kMaxPow10 + 1> make_pow10() {
  std::array<u128, kMaxPow10 + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow10; ++i) t[i] = t[i - 1] * 10;
  return t;
}
constexpr auto pow10 = make_pow10();
constexpr u128 kLimit = pow10[kMaxDigits];  // first magnitude with 20 digits

constexpr std::array<std::string_view, 7> code_texts = {
    "true decimal: ok",
    "true decimal: bad string",
    "true decimal: excessive precision",
    "true decimal: scale too large",
    "true decimal: division by zero",
    "true decimal: invalid rounding mode",
    "true decimal: something is wrong",
};

constexpr std::array<std::string_view, 7> mode_names = {
    "up", "down", "ceiling", "floor", "half_up", "half_down", "half_even",
};

// Texts of unknown codes and modes; one per thread so that concurrent
// callers never write into a text another thread is reading.
thread_local char unknown_text[64];

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool valid_mode(int mode) { return mode >= TD_ROUND_UP && mode <= TD_ROUND_HALF_EVEN; }

// A record read into integers: value = sign * mag * 10^-scale.
struct Number {
  int sign = 0;
  int ndigits = 0;
  int scale = 0;
  uint64_t mag = 0;
};

// Checks the rules of the data model while reading a record into integers,
// so that no operation reads past the digit text or misreads a malformed
// record; false for such a record or NULL.
bool load(const true_decimal* d, Number* n) {
  if (!d || d->ndigits > kMaxDigits || d->scale > kMaxScale) return false;
  if (d->sign < -1 || d->sign > 1 || (d->sign == 0) != (d->ndigits == 0)) return false;
  if (d->ndigits > 0 && d->digits[0] == '0') return false;
  uint64_t mag = 0;
  for (int i = 0; i < d->ndigits; ++i) {
    if (!is_digit(d->digits[i])) return false;
    mag = mag * 10 + static_cast<uint64_t>(d->digits[i] - '0');
  }
  n->sign = d->sign;
  n->ndigits = d->ndigits;
  n->scale = d->scale;
  n->mag = mag;
  return true;
}

bool valid(const true_decimal* d) {
  Number unused;
  return load(d, &unused);
}

// Digit count of a magnitude below 10^19.
int count_digits(uint64_t mag) {
  int n = 0;
  while (n < kMaxDigits && mag >= static_cast<uint64_t>(pow10[n])) ++n;
  return n;
}

// Writes sign * mag * 10^-scale; mag must be below 10^19.
void store(true_decimal* r, int sign, u128 wide, int scale) {
  uint64_t mag = static_cast<uint64_t>(wide);
  std::memset(r->digits, 0, sizeof r->digits);
  const int n = count_digits(mag);
  for (int i = n - 1; i >= 0; --i) {
    r->digits[i] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  }
  r->ndigits = static_cast<uint8_t>(n);
  r->sign = static_cast<int8_t>(n == 0 ? 0 : sign);
  r->scale = static_cast<uint8_t>(scale);
}

// An integer quotient with what rounding needs of the remainder.
struct Quotient {
  u128 q = 0;
  int half = -1;         // remainder compared with half the divisor: -1, 0, 1
  bool inexact = false;  // remainder is not zero
};

Quotient divide(u128 num, u128 den) {
  Quotient d;
  d.q = num / den;
  const u128 rem = num % den;
  d.inexact = rem != 0;
  const u128 twice = rem * 2;  // rem < den <= 10^38, so no overflow
  d.half = twice < den ? -1 : (twice == den ? 0 : 1);
  return d;
}

// The quotient rounded by the mode; `sign` is the sign of the exact value,
// and a negative value is rounded on its magnitude through neg2pos.
u128 round_quotient(const Quotient& d, int sign, int mode) {
  const int m = sign < 0 ? neg2pos[mode] : mode;
  bool add = false;
  switch (m) {
    case TD_ROUND_UP:
    case TD_ROUND_CEILING:
      add = d.inexact;
      break;
    case TD_ROUND_HALF_UP:
      add = d.half >= 0;
      break;
    case TD_ROUND_HALF_DOWN:
      add = d.half > 0;
      break;
    case TD_ROUND_HALF_EVEN:
      add = d.half > 0 || (d.half == 0 && (d.q & 1) != 0);
      break;
    default:  // down, floor
      break;
  }
  return add ? d.q + 1 : d.q;
}

// mag * 10^exp (exp >= 0) when it stays below 10^19, with ndigits the digit
// count of mag; false when it does not.
bool scale_up(u128& mag, int ndigits, int exp) {
  if (mag == 0) return true;
  if (ndigits + exp > kMaxDigits) return false;
  mag *= pow10[exp];
  return true;
}

int add_signed(true_decimal* result, const true_decimal* x, const true_decimal* y, int y_factor) {
  Number a;
  Number b;
  if (!result || !load(x, &a) || !load(y, &b)) return TD_SOMETHING_WRONG;
  const int scale = a.scale > b.scale ? a.scale : b.scale;
  u128 ma = a.mag;
  u128 mb = b.mag;
  if (!scale_up(ma, a.ndigits, scale - a.scale) || !scale_up(mb, b.ndigits, scale - b.scale))
    return TD_EXCESSIVE_PRECISION;
  const i128 sum = static_cast<i128>(ma) * a.sign + static_cast<i128>(mb) * (b.sign * y_factor);
  const u128 mag = static_cast<u128>(sum < 0 ? -sum : sum);
  if (mag >= kLimit) return TD_EXCESSIVE_PRECISION;
  store(result, sum < 0 ? -1 : 1, mag, scale);
  return TD_OK;
}

}  // namespace

extern "C" {

const int neg2pos[7] = {TD_ROUND_UP,      TD_ROUND_DOWN,      TD_ROUND_FLOOR,    TD_ROUND_CEILING,
                        TD_ROUND_HALF_UP, TD_ROUND_HALF_DOWN, TD_ROUND_HALF_EVEN};

const char* True_Decimal_Return_Code_Name(int code) {
  if (code >= 0 && code < static_cast<int>(code_texts.size())) return code_texts[static_cast<size_t>(code)].data();
  std::snprintf(unknown_text, sizeof unknown_text, "true decimal: invalid return code = %d", code);
  return unknown_text;
}

const char* Rounding_Mode_Name(int mode) {
  if (valid_mode(mode)) return mode_names[static_cast<size_t>(mode)].data();
  std::snprintf(unknown_text, sizeof unknown_text, "true decimal: invalid rounding mode = %d", mode);
  return unknown_text;
}

int string2true_decimal(true_decimal* result, const char* text) {
  if (!result) return TD_SOMETHING_WRONG;
  if (!text) return TD_BAD_STRING;
  const char* p = text;
  while (is_blank(*p)) ++p;
  int sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;

  char digits[kMaxDigits];
  int n = 0;
  int scale = 0;
  bool seen = false;  // a digit or a zero was read
  while (*p == '0') {
    seen = true;
    ++p;
  }
  for (; is_digit(*p); ++p) {
    if (n == kMaxDigits) return TD_EXCESSIVE_PRECISION;
    digits[n++] = *p;
    seen = true;
  }
  if (*p == '.') {
    ++p;
    if (n == 0) {
      for (; *p == '0'; ++p) {
        seen = true;
        if (++scale > kMaxParsedScale) return TD_SCALE_TOO_LARGE;
      }
    }
    for (; is_digit(*p); ++p) {
      if (n == kMaxDigits) return TD_EXCESSIVE_PRECISION;
      digits[n++] = *p;
      seen = true;
      if (++scale > kMaxParsedScale) return TD_SCALE_TOO_LARGE;
    }
  }
  if (!seen) return TD_BAD_STRING;
  if (n == 0) sign = 0;

  if (*p == 'e' || *p == 'E') {
    ++p;
    int exp_sign = 1;
    if (*p == '+' || *p == '-') exp_sign = *p++ == '-' ? -1 : 1;
    if (!is_digit(*p)) return TD_BAD_STRING;
    int exp = 0;
    for (; is_digit(*p); ++p) {
      exp = exp * 10 + (*p - '0');
      if (exp > kMaxParsedScale) return TD_SCALE_TOO_LARGE;
    }
    scale -= exp_sign * exp;
  }
  if (scale < 0) {
    if (n > 0) {
      if (n - scale > kMaxDigits) return TD_EXCESSIVE_PRECISION;
      for (; scale < 0; ++scale) digits[n++] = '0';
    }
    scale = 0;
  }
  if (scale > kMaxScale) return TD_SCALE_TOO_LARGE;
  while (is_blank(*p)) ++p;
  if (*p != '\0') return TD_BAD_STRING;

  std::memset(result->digits, 0, sizeof result->digits);
  std::memcpy(result->digits, digits, static_cast<size_t>(n));
  result->ndigits = static_cast<uint8_t>(n);
  result->sign = static_cast<int8_t>(sign);
  result->scale = static_cast<uint8_t>(scale);
  return TD_OK;
}

int true_decimal2string(char* text, const true_decimal* number) {
  if (!text) return TD_SOMETHING_WRONG;
  text[0] = '\0';
  if (!valid(number)) return TD_SOMETHING_WRONG;
  const int n = number->ndigits;
  const int scale = number->scale;
  const int whole = n - scale;  // digits before the point
  char* out = text;
  if (number->sign < 0) *out++ = '-';
  if (whole > 0) {
    std::memcpy(out, number->digits, static_cast<size_t>(whole));
    out += whole;
  } else {
    *out++ = '0';
  }
  if (scale > 0) {
    *out++ = '.';
    for (int i = n; i < scale; ++i) *out++ = '0';
    for (int i = whole > 0 ? whole : 0; i < n; ++i) *out++ = number->digits[i];
  }
  *out = '\0';
  return TD_OK;
}

int td_set_scale(true_decimal* result, const true_decimal* number, int scale, int mode) {
  Number a;
  if (!result || !load(number, &a)) return TD_SOMETHING_WRONG;
  if (scale < 0 || scale > kMaxScale) return TD_SCALE_TOO_LARGE;
  if (!valid_mode(mode)) return TD_INVALID_ROUNDING_MODE;
  u128 mag = a.mag;
  if (scale >= a.scale) {
    if (!scale_up(mag, a.ndigits, scale - a.scale)) return TD_EXCESSIVE_PRECISION;
  } else {
    const int drop = a.scale - scale;
    Quotient d;
    if (drop <= kMaxPow10) {
      d = divide(mag, pow10[drop]);
    } else {  // 10^drop is far above twice any 19-digit magnitude
      d.inexact = mag != 0;
    }
    mag = round_quotient(d, a.sign, mode);
  }
  store(result, a.sign, mag, scale);
  return TD_OK;
}

int td_cmp(int* result, const true_decimal* x, const true_decimal* y) {
  if (result) *result = 0;
  if (!result || !valid(x) || !valid(y)) return TD_SOMETHING_WRONG;
  if (x->sign != y->sign || x->sign == 0) {
    *result = x->sign != 0 ? x->sign : -y->sign;
    return TD_OK;
  }
  // Same non-zero sign: the leading digit's position first, then digits.
  const int lead_x = x->ndigits - x->scale;
  const int lead_y = y->ndigits - y->scale;
  int cmp = lead_x < lead_y ? -1 : (lead_x > lead_y ? 1 : 0);
  const int n = x->ndigits > y->ndigits ? x->ndigits : y->ndigits;
  for (int i = 0; cmp == 0 && i < n; ++i) {
    const char dx = i < x->ndigits ? x->digits[i] : '0';
    const char dy = i < y->ndigits ? y->digits[i] : '0';
    cmp = dx < dy ? -1 : (dx > dy ? 1 : 0);
  }
  *result = cmp * x->sign;
  return TD_OK;
}

int td_add(true_decimal* result, const true_decimal* x, const true_decimal* y) {
  return add_signed(result, x, y, 1);
}

int td_sub(true_decimal* result, const true_decimal* x, const true_decimal* y) {
  return add_signed(result, x, y, -1);
}

int td_mul(true_decimal* result, const true_decimal* x, const true_decimal* y) {
  Number a;
  Number b;
  if (!result || !load(x, &a) || !load(y, &b)) return TD_SOMETHING_WRONG;
  const int scale = a.scale + b.scale;
  if (scale > kMaxScale) return TD_SCALE_TOO_LARGE;
  const u128 mag = static_cast<u128>(a.mag) * b.mag;
  if (mag >= kLimit) return TD_EXCESSIVE_PRECISION;
  store(result, a.sign * b.sign, mag, scale);
  return TD_OK;
}

int td_div(true_decimal* result, const true_decimal* x, const true_decimal* y, int scale, int mode) {
  Number a;
  Number b;
  if (!result || !load(x, &a) || !load(y, &b)) return TD_SOMETHING_WRONG;
  if (b.sign == 0) return TD_DIVISION_BY_ZERO;
  if (scale < 0 || scale > kMaxScale) return TD_SCALE_TOO_LARGE;
  if (!valid_mode(mode)) return TD_INVALID_ROUNDING_MODE;
  if (a.sign == 0) {
    store(result, 0, 0, scale);
    return TD_OK;
  }
  // |x / y| * 10^scale = a.mag * 10^exp / b.mag. Its integer part has at
  // most `digits` digits (the first of them possibly zero).
  const int exp = scale + b.scale - a.scale;
  const int digits = a.ndigits + exp - b.ndigits + 1;
  if (digits > kMaxDigits + 1) return TD_EXCESSIVE_PRECISION;
  const int sign = a.sign * b.sign;
  Quotient d;
  if (exp >= 0) {
    // a.ndigits + exp <= 19 + b.ndigits <= 38, so the dividend fits.
    d = divide(static_cast<u128>(a.mag) * pow10[exp], b.mag);
  } else if (b.ndigits - exp <= kMaxPow10) {
    d = divide(a.mag, static_cast<u128>(b.mag) * pow10[-exp]);
  } else {  // the divisor is far above twice the dividend
    d.inexact = true;
  }
  const u128 mag = round_quotient(d, sign, mode);
  if (mag >= kLimit) return TD_EXCESSIVE_PRECISION;
  store(result, sign, mag, scale);
  return TD_OK;
}

int td_round_to_multiple(true_decimal* result, const true_decimal* x, const true_decimal* multiple, int mode) {
  if (!result || !valid(x) || !valid(multiple)) return TD_SOMETHING_WRONG;
  const true_decimal m = *multiple;  // the result may be x or the multiple
  const int x_scale = x->scale;
  true_decimal q;
  int rc = td_div(&q, x, &m, 0, mode);
  if (rc != TD_OK) return rc;
  rc = td_mul(result, &q, &m);
  if (rc != TD_OK) return rc;
  if (m.scale < x_scale) rc = td_set_scale(result, result, x_scale, mode);
  return rc;
}

}  // extern "C"
