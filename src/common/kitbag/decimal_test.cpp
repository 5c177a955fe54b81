// Decimal fixed-point numbers: the documented cases of each operation in
// tables, the failure codes, and a property test that checks every
// operation against an exact reference built on a small big-integer type.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kitbag/true_decimal.h"

namespace {

// A failure is reported without ending the test. string2true_decimal writes the record only on
// success, so the caller then gets the zeroed record, which is the value 0.
true_decimal parse(const char* text) {
  true_decimal d{};
  EXPECT_EQ(string2true_decimal(&d, text), TD_OK) << text;
  return d;
}

// true_decimal2string empties the buffer before it checks the record, so an invalid record gives a
// failed check and an empty string, not leftover bytes.
std::string text_of(const true_decimal& d) {
  char buf[TD_TEXT_SIZE];
  EXPECT_EQ(true_decimal2string(buf, &d), TD_OK);
  return buf;
}

// Takes the length from ndigits and not from the terminator. Zero has no digits and gives "",
// which the tables below use for it.
std::string digits_of(const true_decimal& d) { return std::string(d.digits, d.ndigits); }

// ---------------------------------------------------------------- parsing

struct ParseCase {
  const char* text;
  int rc;
  // Significant digits without leading zeros; empty for zero.
  const char* digits;
  // -1, 0 or 1, with 0 exactly when there are no digits.
  int sign;
  int scale;
};

// Leading zeros are dropped, but trailing ones count as digits: "000123.4500" is 1234500 at scale
// 4. An exponent moves the scale: "12.5e1" has scale 1 - 1 = 0, and "1e2" would have -2, so two
// zeros are appended and the scale becomes 0. For a zero such as "0.0e5" a negative scale is
// simply set to 0.
TEST(TrueDecimalParse, AcceptsPlainTextAndExponents) {
  const ParseCase cases[] = {
      {"1.50", TD_OK, "150", 1, 2},
      {"-0.05", TD_OK, "5", -1, 2},
      {"1e2", TD_OK, "100", 1, 0},
      {"15e-3", TD_OK, "15", 1, 3},
      {"0.000", TD_OK, "", 0, 3},
      {" 12 ", TD_OK, "12", 1, 0},
      {"\t+7\t", TD_OK, "7", 1, 0},
      {"-0", TD_OK, "", 0, 0},
      {"000123.4500", TD_OK, "1234500", 1, 4},
      {".5", TD_OK, "5", 1, 1},
      {"5.", TD_OK, "5", 1, 0},
      {"1.001", TD_OK, "1001", 1, 3},
      {"0.0e5", TD_OK, "", 0, 0},
      {"2.5E+1", TD_OK, "25", 1, 0},
      {"12.5e1", TD_OK, "125", 1, 0},
      {"1e18", TD_OK, "1000000000000000000", 1, 0},
      {"9999999999999999999", TD_OK, "9999999999999999999", 1, 0},
      {"-0.0000000000000000000000000000001", TD_OK, "1", -1, 31},
      {"5e-99", TD_OK, "5", 1, 99},
      {"1e-0000000000000000000003", TD_OK, "1", 1, 3},
  };
  for (const auto& c : cases) {
    true_decimal d{};
    ASSERT_EQ(string2true_decimal(&d, c.text), c.rc) << c.text;
    EXPECT_EQ(digits_of(d), c.digits) << c.text;
    // For a number of 19 digits this reads digits[19], so the array needs a byte beyond the
    // largest digit count.
    EXPECT_EQ(d.digits[d.ndigits], '\0') << c.text;
    EXPECT_EQ(d.sign, c.sign) << c.text;
    EXPECT_EQ(d.scale, c.scale) << c.text;
  }
}

// The code depends on which limit is met first. "99e18" needs 2 + 18 = 20 digits and fails on
// precision, while "1e199" already fails on its exponent, before any zeros are appended. The
// exponent loop stops as soon as the value passes 198, so the very long exponent cannot overflow
// an int.
TEST(TrueDecimalParse, RefusesBadTextTooManyDigitsAndLargeScales) {
  // One fraction digit more than the parser reads on its way. With 198 zeros the final scale
  // decides: alone it is above 99, with "e99" it becomes 198 - 99 = 99 and is accepted.
  const std::string zeros199 = "0." + std::string(199, '0');
  const std::string zeros198 = "0." + std::string(198, '0');
  const struct {
    std::string text;
    int rc;
  } cases[] = {
      {"12345678901234567890", TD_EXCESSIVE_PRECISION},
      {"1.2345678901234567890", TD_EXCESSIVE_PRECISION},
      {"0.12345678901234567890", TD_EXCESSIVE_PRECISION},
      {"1e19", TD_EXCESSIVE_PRECISION},
      {"99e18", TD_EXCESSIVE_PRECISION},
      {"1e199", TD_SCALE_TOO_LARGE},
      {"1e-199", TD_SCALE_TOO_LARGE},
      {"1e99999999999999999999999", TD_SCALE_TOO_LARGE},
      {"5e-100", TD_SCALE_TOO_LARGE},
      {"0e-100", TD_SCALE_TOO_LARGE},
      {zeros199, TD_SCALE_TOO_LARGE},
      {zeros198, TD_SCALE_TOO_LARGE},  // 198 is read, but above 99 at the end
      {zeros198 + "e99", TD_OK},
      {"12a", TD_BAD_STRING},
      {"", TD_BAD_STRING},
      {"   ", TD_BAD_STRING},
      {".", TD_BAD_STRING},
      {"-", TD_BAD_STRING},
      {"+.", TD_BAD_STRING},
      {"e5", TD_BAD_STRING},
      {"1e", TD_BAD_STRING},
      {"1e+", TD_BAD_STRING},
      {"- 1", TD_BAD_STRING},
      {"1 2", TD_BAD_STRING},
      {"1.2.3", TD_BAD_STRING},
      {"--1", TD_BAD_STRING},
      {"0x10", TD_BAD_STRING},
      {"1,5", TD_BAD_STRING},
  };
  for (const auto& c : cases) {
    true_decimal d{};
    EXPECT_EQ(string2true_decimal(&d, c.text.c_str()), c.rc) << c.text;
  }
  true_decimal d{};
  // A missing text counts as bad input, a missing result as misuse; the result pointer is checked
  // first.
  EXPECT_EQ(string2true_decimal(&d, nullptr), TD_BAD_STRING);
  EXPECT_EQ(string2true_decimal(nullptr, "1"), TD_SOMETHING_WRONG);
}

// ------------------------------------------------------------- formatting

TEST(TrueDecimalFormat, WritesPlainDecimalText) {
  // For "15e-3" the record has 2 digits and scale 3, so no digit stands before the point: the text
  // gets "0.", one filling zero and then 15.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.50", "1.50"},      {"-0.05", "-0.05"},       {"0.000", "0.000"}, {"-0", "0"},
      {"1e2", "100"},        {"15e-3", "0.015"},       {"123.456", "123.456"}, {"-7", "-7"},
      {"0.5", "0.5"},        {"12345e-2", "123.45"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(parse(c.in)), c.out) << c.in;

  // The longest text of a valid record: 102 characters.
  true_decimal d = parse("-1e-99");
  const std::string longest = text_of(d);
  // One sign, "0." and 99 fraction digits: 1 + 2 + 99.
  EXPECT_EQ(longest.size(), 102u);
  EXPECT_EQ(longest, "-0." + std::string(98, '0') + "1");
}

// Each record starts as 12.5 (digits 125, scale 1) and breaks one rule of the data model; the last
// breaks it from a zeroed record. The operations must refuse it in whichever operand position it
// stands, because they would otherwise compute with a misread magnitude or read beyond the digits.
TEST(TrueDecimalFormat, RefusesInvalidRecordsWithEmptyText) {
  true_decimal good = parse("12.5");
  std::vector<true_decimal> bad(7, good);
  bad[0].ndigits = 25;     // past the digit text
  bad[1].scale = 200;      // would need more than 125 characters
  bad[2].sign = 0;         // digits without a sign
  bad[3].sign = 3;         // not a sign
  bad[4].digits[1] = 'x';  // not a digit
  bad[5].digits[0] = '0';  // a leading zero
  bad[6] = true_decimal{};
  bad[6].sign = -1;  // a sign without digits
  for (size_t i = 0; i < bad.size(); ++i) {
    // The text here makes the check below meaningful: the function has to empty the buffer even
    // when it fails.
    char buf[TD_TEXT_SIZE] = "unchanged";
    EXPECT_EQ(true_decimal2string(buf, &bad[i]), TD_SOMETHING_WRONG) << i;
    EXPECT_STREQ(buf, "") << i;
    true_decimal r{};
    // td_cmp sets its result to 0 before it looks at the operands, so this 7 must be gone after a
    // refusal.
    int cmp = 7;
    EXPECT_EQ(td_set_scale(&r, &bad[i], 2, TD_ROUND_UP), TD_SOMETHING_WRONG) << i;
    EXPECT_EQ(td_add(&r, &good, &bad[i]), TD_SOMETHING_WRONG) << i;
    EXPECT_EQ(td_sub(&r, &bad[i], &good), TD_SOMETHING_WRONG) << i;
    EXPECT_EQ(td_mul(&r, &good, &bad[i]), TD_SOMETHING_WRONG) << i;
    EXPECT_EQ(td_div(&r, &bad[i], &good, 2, TD_ROUND_UP), TD_SOMETHING_WRONG) << i;
    EXPECT_EQ(td_round_to_multiple(&r, &good, &bad[i], TD_ROUND_UP), TD_SOMETHING_WRONG) << i;
    EXPECT_EQ(td_cmp(&cmp, &good, &bad[i]), TD_SOMETHING_WRONG) << i;
    EXPECT_EQ(cmp, 0) << i;
  }
  EXPECT_EQ(true_decimal2string(nullptr, &good), TD_SOMETHING_WRONG);
  char buf[TD_TEXT_SIZE];
  EXPECT_EQ(true_decimal2string(buf, nullptr), TD_SOMETHING_WRONG);
  // A zeroed record is the value 0.
  const true_decimal zero{};
  EXPECT_EQ(true_decimal2string(buf, &zero), TD_OK);
  EXPECT_STREQ(buf, "0");
}

// ------------------------------------------------------- names and tables

TEST(TrueDecimalNames, CodesAndModesHaveTheirTexts) {
  EXPECT_STREQ(True_Decimal_Return_Code_Name(0), "true decimal: ok");
  EXPECT_STREQ(True_Decimal_Return_Code_Name(1), "true decimal: bad string");
  EXPECT_STREQ(True_Decimal_Return_Code_Name(2), "true decimal: excessive precision");
  EXPECT_STREQ(True_Decimal_Return_Code_Name(3), "true decimal: scale too large");
  EXPECT_STREQ(True_Decimal_Return_Code_Name(4), "true decimal: division by zero");
  EXPECT_STREQ(True_Decimal_Return_Code_Name(5), "true decimal: invalid rounding mode");
  EXPECT_STREQ(True_Decimal_Return_Code_Name(6), "true decimal: something is wrong");
  // Unknown codes and modes are formatted into one buffer per thread. Each text must be compared
  // before the next such call, which overwrites it.
  EXPECT_STREQ(True_Decimal_Return_Code_Name(7), "true decimal: invalid return code = 7");
  EXPECT_STREQ(True_Decimal_Return_Code_Name(-1), "true decimal: invalid return code = -1");

  const char* names[] = {"up", "down", "ceiling", "floor", "half_up", "half_down", "half_even"};
  for (int m = 0; m < 7; ++m) EXPECT_STREQ(Rounding_Mode_Name(m), names[m]);
  EXPECT_STREQ(Rounding_Mode_Name(7), "true decimal: invalid rounding mode = 7");
  EXPECT_STREQ(Rounding_Mode_Name(-3), "true decimal: invalid rounding mode = -3");

  // The table swaps ceiling and floor and keeps the other modes. A negative value is rounded on
  // its magnitude, where the two directions trade places: -1.001 by ceiling becomes 1.001 by
  // floor, giving 1.00 and so -1.00.
  const int expected[7] = {0, 1, 3, 2, 4, 5, 6};
  for (int m = 0; m < 7; ++m) EXPECT_EQ(neg2pos[m], expected[m]);
}

TEST(TrueDecimalNames, InvalidModesAreRefused) {
  const true_decimal x = parse("1.005");
  const true_decimal y = parse("3");
  true_decimal r{};
  // -1 and 7 lie directly outside the valid range 0 to 6. The mode must be refused before
  // rounding, which uses it as an index into neg2pos. td_round_to_multiple gets its refusal from
  // the division it starts with.
  for (int mode : {-1, 7, 100}) {
    EXPECT_EQ(td_set_scale(&r, &x, 2, mode), TD_INVALID_ROUNDING_MODE);
    EXPECT_EQ(td_div(&r, &x, &y, 2, mode), TD_INVALID_ROUNDING_MODE);
    EXPECT_EQ(td_round_to_multiple(&r, &x, &y, mode), TD_INVALID_ROUNDING_MODE);
  }
}

// -------------------------------------------------------------- rescaling

struct ScaleCase {
  const char* in;
  int scale;
  int mode;
  int rc;
  std::string out;  // text of the result
  // Kept beside the text so that a wrong digit count shows even where the text looks right.
  const char* digits;
};

// 1.005 to scale 2 divides 1005 by 10: quotient 100, remainder 5, an exact tie. Half up gives 101,
// half down 100, and half even stays at 100 because it is even, while 1.015 goes from the odd 101
// to 102. For 1.0051 the remainder is 51 of 100, so even half down rounds away. Going up, 1 at
// scale 18 fills 19 digits and scale 19 would need 20.
TEST(TrueDecimalSetScale, RoundsByEachMode) {
  const ScaleCase cases[] = {
      {"1.005", 2, TD_ROUND_HALF_UP, TD_OK, "1.01", "101"},
      {"1.005", 2, TD_ROUND_HALF_EVEN, TD_OK, "1.00", "100"},
      {"1.005", 2, TD_ROUND_HALF_DOWN, TD_OK, "1.00", "100"},
      {"1.0051", 2, TD_ROUND_HALF_DOWN, TD_OK, "1.01", "101"},
      {"1.015", 2, TD_ROUND_HALF_EVEN, TD_OK, "1.02", "102"},
      {"-1.005", 2, TD_ROUND_HALF_UP, TD_OK, "-1.01", "101"},
      {"-1.005", 2, TD_ROUND_HALF_DOWN, TD_OK, "-1.00", "100"},
      {"-1.001", 2, TD_ROUND_CEILING, TD_OK, "-1.00", "100"},
      {"-1.001", 2, TD_ROUND_FLOOR, TD_OK, "-1.01", "101"},
      {"-1.001", 2, TD_ROUND_UP, TD_OK, "-1.01", "101"},
      {"-1.001", 2, TD_ROUND_DOWN, TD_OK, "-1.00", "100"},
      {"1.001", 2, TD_ROUND_CEILING, TD_OK, "1.01", "101"},
      {"1.001", 2, TD_ROUND_FLOOR, TD_OK, "1.00", "100"},
      {"9.99", 1, TD_ROUND_UP, TD_OK, "10.0", "100"},
      {"0.004", 0, TD_ROUND_UP, TD_OK, "1", "1"},
      {"0.004", 0, TD_ROUND_HALF_UP, TD_OK, "0", ""},
      {"-0.004", 0, TD_ROUND_HALF_UP, TD_OK, "0", ""},
      {"-0.004", 0, TD_ROUND_FLOOR, TD_OK, "-1", "1"},
      {"-0.004", 0, TD_ROUND_CEILING, TD_OK, "0", ""},
      {"0.5", 0, TD_ROUND_HALF_EVEN, TD_OK, "0", ""},  // no digit kept: even
      {"0.5", 0, TD_ROUND_HALF_UP, TD_OK, "1", "1"},
      {"0.51", 0, TD_ROUND_HALF_DOWN, TD_OK, "1", "1"},
      {"1e-99", 0, TD_ROUND_UP, TD_OK, "1", "1"},
      {"1e-99", 0, TD_ROUND_HALF_UP, TD_OK, "0", ""},
      {"9999999999999999999e-99", 0, TD_ROUND_CEILING, TD_OK, "1", "1"},
      {"999999999999999999.9", 0, TD_ROUND_UP, TD_OK, "1000000000000000000", "1000000000000000000"},
      {"1.5", 3, TD_ROUND_DOWN, TD_OK, "1.500", "1500"},
      {"0.00", 5, TD_ROUND_UP, TD_OK, "0.00000", ""},  // zero keeps taking the scale
      {"0.00", 0, TD_ROUND_UP, TD_OK, "0", ""},
      {"0", 99, TD_ROUND_UP, TD_OK, "0." + std::string(99, '0'), ""},
      {"1", 100, TD_ROUND_UP, TD_SCALE_TOO_LARGE, "", ""},
      {"1", -1, TD_ROUND_UP, TD_SCALE_TOO_LARGE, "", ""},
      {"0", 100, TD_ROUND_UP, TD_SCALE_TOO_LARGE, "", ""},
      {"123456789012345678.9", 2, TD_ROUND_UP, TD_EXCESSIVE_PRECISION, "", ""},
      {"1", 18, TD_ROUND_UP, TD_OK, "1.000000000000000000", "1000000000000000000"},
      {"1", 19, TD_ROUND_UP, TD_EXCESSIVE_PRECISION, "", ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.in) + " -> " + std::to_string(c.scale) + " " + Rounding_Mode_Name(c.mode);
    const true_decimal x = parse(c.in);
    true_decimal r{};
    // Fatal, since the checks below would be read from a record that the call may not have
    // written.
    ASSERT_EQ(td_set_scale(&r, &x, c.scale, c.mode), c.rc) << what;
    if (c.rc != TD_OK) continue;
    EXPECT_EQ(text_of(r), c.out) << what;
    EXPECT_EQ(digits_of(r), c.digits) << what;
    EXPECT_EQ(r.scale, c.scale) << what;
    // A value rounded to zero has to lose its sign, as -0.004 does at scale 0; load() refuses a
    // record that has a sign but no digits.
    EXPECT_EQ(r.sign == 0, r.ndigits == 0) << what;
  }
}

// -------------------------------------------------------------- comparing

TEST(TrueDecimalCompare, OrdersBySignPositionAndDigits) {
  // For equal signs the position of the leading digit decides first: 10 has two whole digits and
  // 9.99 has one. Then digits are compared with missing ones taken as 0, which makes 1.5 and 1.50
  // equal. Negative pairs turn the outcome round.
  const struct {
    const char* x;
    const char* y;
    int want;
  } cases[] = {
      {"1.5", "1.50", 0},  {"-2", "1", -1},     {"0", "-3", 1},      {"0", "3", -1},
      {"0.00", "0", 0},    {"-1.5", "-1.50", 0}, {"10", "9.99", 1},   {"-10", "-9.99", -1},
      {"0.01", "0.1", -1}, {"1.51", "1.5", 1},  {"-1.51", "-1.5", -1}, {"123", "124", -1},
      {"5", "0", 1},       {"-5", "0", -1},     {"1e-99", "0", 1},   {"9999999999999999999", "1e-99", 1},
  };
  for (const auto& c : cases) {
    const true_decimal x = parse(c.x);
    const true_decimal y = parse(c.y);
    // Outside the possible results -1, 0 and 1, so a call that left it alone would be noticed.
    int got = 99;
    ASSERT_EQ(td_cmp(&got, &x, &y), TD_OK);
    EXPECT_EQ(got, c.want) << c.x << " vs " << c.y;
    // Swapping the operands must negate the answer, which also tests each pair with the zero or
    // the longer number on the other side.
    ASSERT_EQ(td_cmp(&got, &y, &x), TD_OK);
    EXPECT_EQ(got, -c.want) << c.y << " vs " << c.x;
  }
  const true_decimal one = parse("1");
  EXPECT_EQ(td_cmp(nullptr, &one, &one), TD_SOMETHING_WRONG);
}

// ------------------------------------------------------------- arithmetic

enum class Op { add, sub, mul };

// Sums take the larger scale and products the sum of both: 1.5 * 2.0 is 15 * 20 = 300 at scale 2,
// so "3.00". The digit limit applies to the magnitude without its point: 999999999999999999.9 +
// 0.1 reaches 10^19 and is refused, although its value has only 19 whole digits. Two zeros at
// scale 50 are refused as well, since the scale is checked before the product.
TEST(TrueDecimalArithmetic, AddSubtractMultiply) {
  const struct {
    Op op;
    const char* x;
    const char* y;
    int rc;
    const char* out;
  } cases[] = {
      {Op::sub, "5", "5", TD_OK, "0"},
      {Op::sub, "2.50", "2.5", TD_OK, "0.00"},
      {Op::add, "2.50", "-2.5", TD_OK, "0.00"},
      {Op::add, "1.5", "2.25", TD_OK, "3.75"},
      {Op::add, "0", "-5", TD_OK, "-5"},
      {Op::sub, "0", "5", TD_OK, "-5"},
      {Op::sub, "0.00", "-5", TD_OK, "5.00"},
      {Op::sub, "-5", "0", TD_OK, "-5"},
      {Op::add, "-1.25", "0.5", TD_OK, "-0.75"},
      {Op::sub, "1.25", "2", TD_OK, "-0.75"},
      {Op::sub, "-1.25", "-2", TD_OK, "0.75"},
      {Op::add, "9999999999999999999", "1", TD_EXCESSIVE_PRECISION, ""},
      {Op::sub, "-9999999999999999999", "1", TD_EXCESSIVE_PRECISION, ""},
      {Op::add, "9999999999999999999", "-1", TD_OK, "9999999999999999998"},
      {Op::add, "999999999999999999.9", "0.1", TD_EXCESSIVE_PRECISION, ""},
      {Op::add, "99999999999999999.9", "0.1", TD_OK, "100000000000000000.0"},
      // The operand at the common scale needs 20 digits.
      {Op::add, "1234567890123456789", "0.1", TD_EXCESSIVE_PRECISION, ""},
      {Op::mul, "1.5", "2.0", TD_OK, "3.00"},
      {Op::mul, "-1.5", "2", TD_OK, "-3.0"},
      {Op::mul, "-1.5", "-0.2", TD_OK, "0.30"},
      {Op::mul, "0.00", "-7.5", TD_OK, "0.000"},
      {Op::mul, "1e-50", "1e-50", TD_SCALE_TOO_LARGE, ""},
      {Op::mul, "0e-50", "0e-50", TD_SCALE_TOO_LARGE, ""},
      {Op::mul, "4294967296", "4294967296", TD_EXCESSIVE_PRECISION, ""},  // 2^64: 20 digits
      {Op::mul, "3037000499", "3037000499", TD_OK, "9223372030926249001"},
      {Op::mul, "9999999999", "999999999", TD_OK, "9999999989000000001"},
      {Op::mul, "9999999999", "9999999999", TD_EXCESSIVE_PRECISION, ""},
      {Op::mul, "99999999999", "9", TD_OK, "899999999991"},
  };
  for (const auto& c : cases) {
    const true_decimal x = parse(c.x);
    const true_decimal y = parse(c.y);
    true_decimal r{};
    const int rc = c.op == Op::add ? td_add(&r, &x, &y) : c.op == Op::sub ? td_sub(&r, &x, &y) : td_mul(&r, &x, &y);
    const std::string what = std::string(c.x) + (c.op == Op::add ? " + " : c.op == Op::sub ? " - " : " * ") + c.y;
    ASSERT_EQ(rc, c.rc) << what;
    // A refused operation has no result to compare.
    if (rc != TD_OK) continue;
    EXPECT_EQ(text_of(r), c.out) << what;
    EXPECT_EQ(r.sign == 0, r.ndigits == 0) << what;
  }
  // A product at the largest scale.
  const true_decimal a = parse("1e-50");
  // 50 + 49 = 99, so one more fraction digit in either factor would be refused.
  const true_decimal b = parse("1e-49");
  true_decimal r{};
  ASSERT_EQ(td_mul(&r, &a, &b), TD_OK);
  EXPECT_EQ(r.scale, 99);
  EXPECT_EQ(digits_of(r), "1");
}

TEST(TrueDecimalArithmetic, ResultMayBeAnOperand) {
  true_decimal x = parse("1.25");
  true_decimal y = parse("0.5");
  ASSERT_EQ(td_add(&x, &x, &y), TD_OK);
  EXPECT_EQ(text_of(x), "1.75");
  ASSERT_EQ(td_sub(&y, &x, &y), TD_OK);
  EXPECT_EQ(text_of(y), "1.25");
  ASSERT_EQ(td_mul(&x, &x, &x), TD_OK);
  EXPECT_EQ(text_of(x), "3.0625");
  ASSERT_EQ(td_div(&y, &x, &y, 3, TD_ROUND_HALF_UP), TD_OK);
  EXPECT_EQ(text_of(y), "2.450");
  ASSERT_EQ(td_set_scale(&y, &y, 1, TD_ROUND_UP), TD_OK);
  EXPECT_EQ(text_of(y), "2.5");
  true_decimal m = parse("0.25");
  // The multiple is overwritten by the result, so it has to be copied first. 3.0625 / 0.25 = 12.25
  // goes down to 12, 12 * 0.25 is 3.00, and the scale 4 of x makes it 3.0000.
  ASSERT_EQ(td_round_to_multiple(&m, &x, &m, TD_ROUND_DOWN), TD_OK);  // 3.0625 to 0.25
  EXPECT_EQ(text_of(m), "3.0000");
  true_decimal z = parse("7.3");
  const true_decimal step = parse("0.25");
  // Here x is overwritten: 29.2 goes up to 30, and 30 * 0.25 = 7.50 already has more fraction
  // digits than x, so no rescaling follows.
  ASSERT_EQ(td_round_to_multiple(&z, &z, &step, TD_ROUND_UP), TD_OK);
  EXPECT_EQ(text_of(z), "7.50");
}

// Scale 0 and mode 0 are valid, so the null pointer is the one reason for each refusal.
TEST(TrueDecimalArithmetic, NullPointersAreRefused) {
  const true_decimal one = parse("1");
  EXPECT_EQ(td_add(nullptr, &one, &one), TD_SOMETHING_WRONG);
  EXPECT_EQ(td_sub(nullptr, &one, &one), TD_SOMETHING_WRONG);
  EXPECT_EQ(td_mul(nullptr, &one, &one), TD_SOMETHING_WRONG);
  EXPECT_EQ(td_div(nullptr, &one, &one, 0, 0), TD_SOMETHING_WRONG);
  EXPECT_EQ(td_set_scale(nullptr, &one, 0, 0), TD_SOMETHING_WRONG);
  EXPECT_EQ(td_round_to_multiple(nullptr, &one, &one, 0), TD_SOMETHING_WRONG);
  true_decimal r{};
  EXPECT_EQ(td_add(&r, nullptr, &one), TD_SOMETHING_WRONG);
  EXPECT_EQ(td_div(&r, &one, nullptr, 0, 0), TD_SOMETHING_WRONG);
}

// --------------------------------------------------------------- division

struct DivCase {
  const char* x;
  const char* y;
  int scale;
  int mode;
  int rc;
  std::string out;
};

// 1 / 8 at scale 2 is 100 / 8 = 12 with remainder 4, exactly half, so half up gives 0.13 and half
// even 0.12; 3 / 8 gives 37 with the same tie and goes to the even 38. The last digit of
// 1.0000000001 lifts the remainder just above half. A zero divisor is reported before a zero
// dividend is considered.
TEST(TrueDecimalDivide, RoundsTheQuotient) {
  const DivCase cases[] = {
      {"10", "3", 2, TD_ROUND_DOWN, TD_OK, "3.33"},
      {"10", "3", 2, TD_ROUND_UP, TD_OK, "3.34"},
      {"-10", "3", 2, TD_ROUND_UP, TD_OK, "-3.34"},
      {"-10", "3", 2, TD_ROUND_CEILING, TD_OK, "-3.33"},
      {"10", "-3", 2, TD_ROUND_FLOOR, TD_OK, "-3.34"},
      {"-10", "-3", 2, TD_ROUND_FLOOR, TD_OK, "3.33"},
      {"2", "3", 0, TD_ROUND_HALF_EVEN, TD_OK, "1"},
      {"1.001", "1", 0, TD_ROUND_UP, TD_OK, "2"},
      {"1.001", "1", 0, TD_ROUND_HALF_UP, TD_OK, "1"},
      {"1", "8", 2, TD_ROUND_HALF_UP, TD_OK, "0.13"},
      {"1", "8", 2, TD_ROUND_HALF_DOWN, TD_OK, "0.12"},
      {"1", "8", 2, TD_ROUND_HALF_EVEN, TD_OK, "0.12"},
      {"3", "8", 2, TD_ROUND_HALF_EVEN, TD_OK, "0.38"},
      {"-1", "8", 2, TD_ROUND_HALF_EVEN, TD_OK, "-0.12"},
      {"1.0000000001", "8", 2, TD_ROUND_HALF_DOWN, TD_OK, "0.13"},  // a tie only by an unused digit
      {"9", "10", 0, TD_ROUND_HALF_UP, TD_OK, "1"},    // no whole quotient digit
      {"4", "10", 0, TD_ROUND_HALF_UP, TD_OK, "0"},
      {"1", "300", 0, TD_ROUND_UP, TD_OK, "1"},        // no quotient digit at all
      {"1", "300", 0, TD_ROUND_CEILING, TD_OK, "1"},
      {"-1", "300", 0, TD_ROUND_CEILING, TD_OK, "0"},
      {"-1", "300", 0, TD_ROUND_FLOOR, TD_OK, "-1"},
      {"1", "300", 0, TD_ROUND_DOWN, TD_OK, "0"},
      {"1", "300", 0, TD_ROUND_HALF_UP, TD_OK, "0"},
      {"1e-99", "9999999999999999999", 0, TD_ROUND_UP, TD_OK, "1"},
      {"1e-99", "7", 99, TD_ROUND_UP, TD_OK, "0." + std::string(98, '0') + "1"},
      {"1e-99", "7", 99, TD_ROUND_HALF_UP, TD_OK, "0." + std::string(99, '0')},
      {"0.00", "7", 4, TD_ROUND_UP, TD_OK, "0.0000"},
      {"7", "0", 2, TD_ROUND_UP, TD_DIVISION_BY_ZERO, ""},
      {"0", "0.00", 2, TD_ROUND_UP, TD_DIVISION_BY_ZERO, ""},
      {"7", "2", 100, TD_ROUND_UP, TD_SCALE_TOO_LARGE, ""},
      {"7", "2", -1, TD_ROUND_UP, TD_SCALE_TOO_LARGE, ""},
      {"9999999999999999999", "0.1", 0, TD_ROUND_DOWN, TD_EXCESSIVE_PRECISION, ""},  // 21 digits
      {"9999999999999999999", "1", 1, TD_ROUND_DOWN, TD_EXCESSIVE_PRECISION, ""},    // 20 digits
      {"9999999999999999999", "3", 0, TD_ROUND_DOWN, TD_OK, "3333333333333333333"},
      {"9999999999999999999", "1", 0, TD_ROUND_UP, TD_OK, "9999999999999999999"},
      {"9999999999999999999", "10", 0, TD_ROUND_UP, TD_OK, "1000000000000000000"},
      {"9999999999999999995", "0.5", 0, TD_ROUND_UP, TD_EXCESSIVE_PRECISION, ""},
      {"1999999999999999999", "2", 0, TD_ROUND_UP, TD_OK, "1000000000000000000"},
      {"1999999999999999999", "2", 0, TD_ROUND_HALF_DOWN, TD_OK, "999999999999999999"},
      {"9999999999999999999", "9.999999999999999999", 0, TD_ROUND_HALF_UP, TD_OK, "1000000000000000000"},
      {"1", "9999999999999999999", 37, TD_ROUND_DOWN, TD_OK, "0." + std::string(18, '0') + "1" + std::string(18, '0')},
      {"1", "9999999999999999999", 38, TD_ROUND_DOWN, TD_EXCESSIVE_PRECISION, ""},
      {"1", "3", 99, TD_ROUND_DOWN, TD_EXCESSIVE_PRECISION, ""},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.x) + " / " + c.y + " at " + std::to_string(c.scale) + " " + Rounding_Mode_Name(c.mode);
    const true_decimal x = parse(c.x);
    const true_decimal y = parse(c.y);
    true_decimal r{};
    // The digit limit has two stages in td_div: an estimate from the digit counts, then the
    // rounded quotient. 1 / 9999999999999999999 at scale 37 is estimated at 20 digits, passes and
    // turns out to have 19; at scale 38 the estimate is 21 and the call stops there.
    // 9999999999999999995 / 0.5 passes the estimate and fails on its real 20 digits.
    ASSERT_EQ(td_div(&r, &x, &y, c.scale, c.mode), c.rc) << what;
    if (c.rc != TD_OK) continue;
    EXPECT_EQ(text_of(r), c.out) << what;
    EXPECT_EQ(r.scale, c.scale) << what;
    EXPECT_EQ(r.sign == 0, r.ndigits == 0) << what;
  }
  // Zero divided at the largest scale stays zero with that scale.
  const true_decimal zero = parse("0");
  const true_decimal tiny = parse("1e-99");
  true_decimal r{};
  ASSERT_EQ(td_div(&r, &zero, &tiny, 99, TD_ROUND_UP), TD_OK);
  EXPECT_EQ(r.sign, 0);
  EXPECT_EQ(r.scale, 99);
}

// The quotient is rounded to a whole number, multiplied back and, if x has the larger scale,
// extended to it. 7.3 / 0.25 = 29.2 gives 29 and 7.25; 12.5 / 5 = 2.5 gives 3 and, at scale 1,
// 15.0. Each of the three steps can pass 19 digits, and one refused case stands for each of them.
TEST(TrueDecimalRoundToMultiple, RoundsToWholeMultiples) {
  const struct {
    const char* x;
    const char* m;
    int mode;
    int rc;
    const char* out;
  } cases[] = {
      {"7.3", "0.25", TD_ROUND_HALF_UP, TD_OK, "7.25"},
      {"7.3", "0.25", TD_ROUND_UP, TD_OK, "7.50"},
      {"7.3", "0.25", TD_ROUND_DOWN, TD_OK, "7.25"},
      {"-7.3", "0.25", TD_ROUND_FLOOR, TD_OK, "-7.50"},
      {"-7.3", "0.25", TD_ROUND_CEILING, TD_OK, "-7.25"},
      {"7.375", "0.25", TD_ROUND_HALF_EVEN, TD_OK, "7.500"},  // 29.5 to 30, rescaled to x's scale
      {"7.125", "0.25", TD_ROUND_HALF_EVEN, TD_OK, "7.000"},  // 28.5 to 28
      {"7.125", "0.25", TD_ROUND_HALF_UP, TD_OK, "7.250"},
      {"12", "5", TD_ROUND_HALF_UP, TD_OK, "10"},
      {"12.5", "5", TD_ROUND_HALF_UP, TD_OK, "15.0"},
      {"0.1", "0.25", TD_ROUND_DOWN, TD_OK, "0.00"},
      {"0.1", "0.25", TD_ROUND_UP, TD_OK, "0.25"},
      {"7.3", "0", TD_ROUND_UP, TD_DIVISION_BY_ZERO, ""},
      {"9999999999999999999", "0.1", TD_ROUND_UP, TD_EXCESSIVE_PRECISION, ""},       // the quotient
      {"999999999999999999.9", "7", TD_ROUND_UP, TD_EXCESSIVE_PRECISION, ""},        // the rescale
      {"9999999999999999999", "7", TD_ROUND_UP, TD_EXCESSIVE_PRECISION, ""},         // the product
      {"9999999999999999999", "7", TD_ROUND_DOWN, TD_OK, "9999999999999999997"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.x) + " to " + c.m + " " + Rounding_Mode_Name(c.mode);
    const true_decimal x = parse(c.x);
    const true_decimal m = parse(c.m);
    true_decimal r{};
    ASSERT_EQ(td_round_to_multiple(&r, &x, &m, c.mode), c.rc) << what;
    if (c.rc != TD_OK) continue;
    EXPECT_EQ(text_of(r), c.out) << what;
  }
}

// ------------------------------------------------- exact reference model

// Unsigned big integer, 32-bit limbs, least significant first, no zero
// limb at the top. Enough for the reference: +, -, *, divmod, compare.
class Big {
 public:
  // Splits the value into low and high limbs and pushes nothing for zero, so zero is the empty
  // list. The implicit conversion from an integer is intended.
  Big(uint64_t v = 0) {  // NOLINT(google-explicit-constructor)
    while (v) {
      limbs_.push_back(static_cast<uint32_t>(v));
      v >>= 32;
    }
  }
  // The table is built on the first call. kLimit calls this while globals are being initialised,
  // which works because the table is local to the function. An exponent outside 0 to 399 makes
  // at() throw; the largest one needed is 99 + 99 = 198, in ref_div.
  static const Big& pow10(int e) {
    static const std::vector<Big> table = [] {
      std::vector<Big> t(400);
      t[0] = Big(1);
      for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * Big(10);
      return t;
    }();
    return table.at(static_cast<size_t>(e));
  }
  // Takes decimal digits from the left: "105" runs through 1, 10 and 105. An empty string gives
  // zero, matching a record without digits.
  static Big from_digits(const std::string& s) {
    Big r;
    for (char c : s) r = r * Big(10) + Big(static_cast<uint64_t>(c - '0'));
    return r;
  }
  // Right only while no zero limb stands at the top, which is why each operation ends with trim().
  bool zero() const { return limbs_.empty(); }
  bool odd() const { return !limbs_.empty() && (limbs_[0] & 1u); }

  // More limbs means a larger number, again only for trimmed values. With equal counts the highest
  // limb that differs decides.
  friend int cmp(const Big& a, const Big& b) {
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (size_t i = a.limbs_.size(); i-- > 0;)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    return 0;
  }
  friend Big operator+(const Big& a, const Big& b) {
    Big r;
    uint64_t carry = 0;
    // Runs on while a carry is left, so a sum can gain a limb: 0xFFFFFFFF + 1 gives limb 0 with
    // carry 1, then a second limb 1. limb() supplies 0 past the end of the shorter operand.
    for (size_t i = 0; i < std::max(a.limbs_.size(), b.limbs_.size()) || carry; ++i) {
      uint64_t s = carry + a.limb(i) + b.limb(i);
      r.limbs_.push_back(static_cast<uint32_t>(s));
      carry = s >> 32;
    }
    r.trim();
    return r;
  }
  // a - b for a >= b.
  friend Big operator-(const Big& a, const Big& b) {
    Big r;
    int64_t borrow = 0;
    for (size_t i = 0; i < a.limbs_.size(); ++i) {
      // Two 32-bit limbs and a borrow of at most 1 leave a difference that fits 64 signed bits, so
      // its sign tells whether to borrow. For 2^32 - 1 the low limb is 0 - 1 = -1, which becomes
      // 0xFFFFFFFF with a borrow, and the high limb falls to 0 and is trimmed.
      int64_t s = static_cast<int64_t>(a.limb(i)) - b.limb(i) - borrow;
      borrow = s < 0;
      if (s < 0) s += int64_t{1} << 32;
      r.limbs_.push_back(static_cast<uint32_t>(s));
    }
    r.trim();
    return r;
  }
  friend Big operator*(const Big& a, const Big& b) {
    Big r;
    // A product never needs more limbs than both factors together, so the carry loop below stays
    // inside this size.
    r.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
    for (size_t i = 0; i < a.limbs_.size(); ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < b.limbs_.size() || carry; ++j) {
        // Cannot overflow: (2^32 - 1)^2 plus two further values of at most 2^32 - 1 is exactly
        // 2^64 - 1.
        uint64_t cur = r.limbs_[i + j] + carry + static_cast<uint64_t>(a.limbs_[i]) * b.limb(j);
        r.limbs_[i + j] = static_cast<uint32_t>(cur);
        carry = cur >> 32;
      }
    }
    // Removes an unused top limb, and reduces a product with zero to the empty list.
    r.trim();
    return r;
  }
  // Binary long division, shifting the remainder in place.
  static void divmod(const Big& a, const Big& b, Big& q, Big& r) {
    // Clearing the outputs first means q and r must not be the same objects as a or b. b must not
    // be zero; callers pass a power of ten or a divisor they have already checked.
    q = Big();
    r = Big();
    q.limbs_.assign(a.limbs_.size(), 0);
    // Takes the bits of a from the top; each step doubles r and adds the next bit. For 7 / 2, r
    // becomes 1, then 3 - 2 = 1 with a quotient bit, then 3 - 2 = 1 with another: q = 3, r = 1.
    for (size_t bit = a.limbs_.size() * 32; bit-- > 0;) {
      uint32_t carry = (a.limbs_[bit / 32] >> (bit % 32)) & 1u;
      for (auto& l : r.limbs_) {
        const uint32_t top = l >> 31;
        l = (l << 1) | carry;
        carry = top;
      }
      // A new limb is added only for a carry of 1, so r keeps no zero limb on top and the
      // comparison below stays valid.
      if (carry) r.limbs_.push_back(carry);
      // r was below b before the doubling, so now it is below 2 * b and one subtraction is enough.
      if (cmp(r, b) >= 0) {
        int64_t borrow = 0;
        // r is at least b and so has at least as many limbs; going over those of r covers both.
        for (size_t i = 0; i < r.limbs_.size(); ++i) {
          int64_t d = static_cast<int64_t>(r.limbs_[i]) - static_cast<int64_t>(b.limb(i)) - borrow;
          borrow = d < 0;
          r.limbs_[i] = static_cast<uint32_t>(d < 0 ? d + (int64_t{1} << 32) : d);
        }
        r.trim();
        q.limbs_[bit / 32] |= 1u << (bit % 32);
      }
    }
    q.trim();
  }
  // Zero gives an empty string and not "0", the same form in which a record holds zero.
  std::string str() const {
    std::string s;
    std::vector<uint32_t> v = limbs_;
    while (!v.empty()) {  // divide by 10 limb by limb
      uint64_t rem = 0;
      for (size_t i = v.size(); i-- > 0;) {
        // rem is below 10, so cur is below 10 * 2^32 and its tenth fits a 32-bit limb.
        const uint64_t cur = (rem << 32) | v[i];
        v[i] = static_cast<uint32_t>(cur / 10);
        rem = cur % 10;
      }
      s.push_back(static_cast<char>('0' + rem));
      while (!v.empty() && v.back() == 0) v.pop_back();
    }
    // The divisions yield the last digit first.
    std::reverse(s.begin(), s.end());
    return s;
  }

 private:
  // Reading past the top gives 0, which lets the operations treat numbers of different length
  // alike.
  uint64_t limb(size_t i) const { return i < limbs_.size() ? limbs_[i] : 0; }
  // Restores the rule that the top limb is not zero, on which cmp, zero and the division depend.
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<uint32_t> limbs_;
};

// 10^19 is the first magnitude with 20 digits, one more than a record holds.
const Big kLimit = Big::pow10(19);

// An exact expected outcome: code, and for code 0 the record's fields.
struct Expect {
  int rc = TD_OK;
  int sign = 0;
  std::string digits;
  int scale = 0;
};

// Applies the two rules for a finished result: a magnitude of 20 digits or more becomes an error,
// and a zero loses its sign but keeps its scale. value(-1, 0, 3) expects sign 0, no digits and
// scale 3.
Expect value(int sign, const Big& mag, int scale) {
  if (cmp(mag, kLimit) >= 0) return Expect{TD_EXCESSIVE_PRECISION, 0, "", 0};
  return Expect{TD_OK, mag.zero() ? 0 : sign, mag.str(), scale};
}

// The other fields are fillers; expect_result stops after the code when it is not TD_OK.
Expect failure(int rc) { return Expect{rc, 0, "", 0}; }

// num / den rounded by the mode, for an exact value of the given sign. The
// directed modes are decided on the signed value here, independently of
// the neg2pos table of the code under test.
int ties_seen = 0;  // exact ties met by round_ref, to show the cases reach them

// `num` and `den` are magnitudes; the sign matters only for ceiling and floor. For -29 / 4 the
// quotient is 7 with remainder 1: floor moves away from zero to 8, ceiling stays at 7.
Big round_ref(int sign, const Big& num, const Big& den, int mode) {
  Big q, r;
  Big::divmod(num, den, q, r);
  // An exact quotient is the same in each mode. Leaving here means the remainder is not zero
  // below, so TD_ROUND_UP can move away without a further test.
  if (r.zero()) return q;
  // Compares twice the remainder with the divisor, which avoids halving an odd divisor: -1 is
  // below half, 0 a tie, 1 above.
  const int half = cmp(r + r, den);
  if (half == 0) ++ties_seen;
  bool away = false;
  switch (mode) {
    case TD_ROUND_UP: away = true; break;
    case TD_ROUND_DOWN: away = false; break;
    case TD_ROUND_CEILING: away = sign > 0; break;
    case TD_ROUND_FLOOR: away = sign < 0; break;
    case TD_ROUND_HALF_UP: away = half >= 0; break;
    case TD_ROUND_HALF_DOWN: away = half > 0; break;
    case TD_ROUND_HALF_EVEN: away = half > 0 || (half == 0 && q.odd()); break;
    default: ADD_FAILURE() << "mode " << mode;
  }
  return away ? q + Big(1) : q;
}

// Holds one value twice: as the record given to the code under test and as an exact integer for
// the reference. make_operand fills both, and they must describe the same number.
struct Operand {
  true_decimal td{};
  int sign = 0;
  Big mag;
  int scale = 0;
};

// Fills the record field by field, so a fault in the parser cannot hide one in the arithmetic. The
// digits must be at most 19 with no leading zero, and the scale at most 99. The unused digit bytes
// stay zero, which the round-trip test compares.
Operand make_operand(int sign, const std::string& digits, int scale) {
  Operand o;
  o.sign = digits.empty() ? 0 : sign;
  o.mag = Big::from_digits(digits);
  o.scale = scale;
  o.td.ndigits = static_cast<uint8_t>(digits.size());
  std::memcpy(o.td.digits, digits.data(), digits.size());
  o.td.sign = static_cast<int8_t>(o.sign);
  o.td.scale = static_cast<uint8_t>(scale);
  return o;
}

// Random operands: every digit count 0..19 (small and full counts more
// often), runs of 9s and tie patterns (a 5 followed by zeros), both signs,
// scales 0..20 and now and then up to 99.
class Generator {
 public:
  // The fixed seed repeats the same operands on each run of a build, so a reported failure can be
  // reproduced.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Both ends are included.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  int scale() { return pick(0, 9) == 0 ? pick(0, 99) : pick(0, 20); }

  Operand operand() {
    int n;
    // Out of ten draws on average one gives zero, three give 1 to 4 digits, two give 16 to 19 and
    // four give any count from 1 to 19. Short numbers let products succeed; long ones press
    // against the digit limit.
    switch (pick(0, 9)) {
      case 0: n = 0; break;
      case 1: case 2: case 3: n = pick(1, 4); break;
      case 4: case 5: n = pick(16, 19); break;
      default: n = pick(1, 19); break;
    }
    std::string digits(static_cast<size_t>(n), '0');
    const int pattern = pick(0, 9);
    // The first digit is drawn from 1 to 9, because a record with a leading zero is invalid.
    for (int i = 0; i < n; ++i) digits[static_cast<size_t>(i)] = static_cast<char>('0' + pick(i == 0 ? 1 : 0, 9));
    if (n > 0 && pattern == 0) {
      std::fill(digits.begin(), digits.end(), '9');
    } else if (n > 1 && pattern <= 2) {
      // The position is at least 1, so the leading digit stays as drawn. With n = 5 and at = 2 the
      // digits end in 500, which is a tie when three of them are dropped.
      const int at = pick(0, 1) ? n - 1 : pick(1, n - 1);  // ...d5 or ...d5000
      digits[static_cast<size_t>(at)] = '5';
      std::fill(digits.begin() + at + 1, digits.end(), '0');
    } else if (n > 1 && pattern == 3) {
      // Zeros begin at the second digit or later, for the same reason.
      std::fill(digits.begin() + pick(1, n - 1), digits.end(), '0');
    }
    return make_operand(pick(0, 1) ? 1 : -1, digits, scale());
  }

 private:
  // Each draw advances this state, so an added or removed pick() changes the operands that follow,
  // and with them the tallies the tests check.
  std::mt19937 rng_;
};

// How often each code came back, to show that the random cases reach the
// failure paths as well as the main one.
using Tally = std::array<int, 7>;

// ASSERT_EQ leaves only this helper, not the test that called it. Callers therefore look at
// HasFatalFailure() and return, or one wrong code would be followed by thousands of rounds.
void expect_result(const Expect& want, int rc, const true_decimal& got, const std::string& what, Tally& tally) {
  ASSERT_EQ(rc, want.rc) << what;
  // Counted after the code has matched, so the tally holds confirmed outcomes.
  ++tally.at(static_cast<size_t>(rc));
  if (rc != TD_OK) return;
  EXPECT_EQ(got.sign, want.sign) << what;
  EXPECT_EQ(digits_of(got), want.digits) << what;
  EXPECT_EQ(got.digits[got.ndigits], '\0') << what;
  EXPECT_EQ(got.scale, want.scale) << what;
}

// Plain text of the operand for failure messages.
std::string show(const Operand& o) {
  char buf[TD_TEXT_SIZE];
  true_decimal2string(buf, &o.td);
  return buf;
}

// With the mode taken as i % 7, each rounding mode gets about 714 of these rounds.
constexpr int kRounds = 5000;

// One fraction covers raising and dropping digits: mag * 10^scale over 10^x.scale. 1.005 to scale
// 2 is 100500 / 1000, quotient 100 with remainder 500, a tie. A negative scale is not handled
// here, and the caller keeps it at 0 or above.
Expect ref_set_scale(const Operand& x, int scale, int mode) {
  if (scale > TD_MAX_SCALE) return failure(TD_SCALE_TOO_LARGE);
  return value(x.sign, round_ref(x.sign, x.mag * Big::pow10(scale), Big::pow10(x.scale), mode), scale);
}

// `y_factor` is 1 for a sum and -1 for a difference, and flips the sign of y.
Expect ref_add(const Operand& x, const Operand& y, int y_factor) {
  const int scale = std::max(x.scale, y.scale);
  const Big a = x.mag * Big::pow10(scale - x.scale);
  const Big b = y.mag * Big::pow10(scale - y.scale);
  // Each operand is brought to the common scale first, within 19 digits.
  if (cmp(a, kLimit) >= 0 || cmp(b, kLimit) >= 0) return failure(TD_EXCESSIVE_PRECISION);
  const int sa = x.sign;
  const int sb = y.sign * y_factor;
  // Also takes the case of two zeros, where the sum is zero and value() clears the sign.
  if (sa == sb || sb == 0) return value(sa, a + b, scale);
  if (sa == 0) return value(sb, b, scale);
  // With opposite signs the smaller magnitude is taken from the larger, as the subtraction
  // requires, and the larger one gives its sign. 1.25 - 2 compares 125 with 200 and yields -75 at
  // scale 2.
  const int c = cmp(a, b);
  return c >= 0 ? value(sa, a - b, scale) : value(sb, b - a, scale);
}

// The scale is tested before the product, so zeros with too large a joint scale fail too, as in
// td_mul.
Expect ref_mul(const Operand& x, const Operand& y) {
  if (x.scale + y.scale > TD_MAX_SCALE) return failure(TD_SCALE_TOO_LARGE);
  return value(x.sign * y.sign, x.mag * y.mag, x.scale + y.scale);
}

Expect ref_div(const Operand& x, const Operand& y, int scale, int mode) {
  if (y.sign == 0) return failure(TD_DIVISION_BY_ZERO);
  if (scale > TD_MAX_SCALE) return failure(TD_SCALE_TOO_LARGE);
  const int sign = x.sign * y.sign;
  // x / y * 10^scale written with whole numbers: the scale of y moves to the numerator and that of
  // x to the denominator, so no exponent is negative. 1 / 8 at scale 2 is 100 / 8.
  return value(sign, round_ref(sign, x.mag * Big::pow10(scale + y.scale), y.mag * Big::pow10(x.scale), mode), scale);
}

// For 7.3 and 0.25 by half up, 7300 / 250 = 29.2 gives 29, and 29 * 25 = 725 at scale 2 is 7.25.
Expect ref_round_to_multiple(const Operand& x, const Operand& m, int mode) {
  const Expect q = ref_div(x, m, 0, mode);
  if (q.rc != TD_OK) return q;
  const Big product = Big::from_digits(q.digits) * m.mag;
  if (cmp(product, kLimit) >= 0) return failure(TD_EXCESSIVE_PRECISION);
  const int scale = std::max(x.scale, m.scale);
  // The quotient is whole, so the product has the scale of m. Going to the larger scale only
  // appends zeros and needs no rounding.
  return value(q.sign * m.sign, product * Big::pow10(scale - m.scale), scale);
}

TEST(TrueDecimalProperty, SetScaleMatchesExactRounding) {
  Generator g(1);
  Tally tally{};
  for (int i = 0; i < kRounds; ++i) {
    const Operand x = g.operand();
    // One draw in thirteen reaches up to 110, so that scales above 99 and their refusal occur.
    int scale = g.pick(0, 12) == 0 ? g.pick(0, 110) : g.pick(0, 22);
    // In a third of the rounds the target lies 1 to 4 digits below the scale of x, where the tie
    // patterns of the generator take effect; max keeps it from going negative.
    if (g.pick(0, 2) == 0) scale = std::max(0, x.scale - g.pick(1, 4));  // drop a few digits
    const int mode = i % 7;
    true_decimal r{};
    const int rc = td_set_scale(&r, &x.td, scale, mode);
    expect_result(ref_set_scale(x, scale, mode), rc, r,
                  show(x) + " to scale " + std::to_string(scale) + " " + Rounding_Mode_Name(mode), tally);
    if (HasFatalFailure()) return;
  }
  // These minimums guard the test itself: if the generator drifted towards one outcome, the
  // comparison could pass while testing little.
  EXPECT_GT(tally[TD_OK], kRounds / 2);
  EXPECT_GT(tally[TD_EXCESSIVE_PRECISION], 0);
  EXPECT_GT(tally[TD_SCALE_TOO_LARGE], 0);
  // Without enough exact ties the three half modes would hardly be told apart.
  EXPECT_GT(ties_seen, 50);
}

TEST(TrueDecimalProperty, AddAndSubMatchExactSums) {
  Generator g(2);
  Tally tally{};
  for (int i = 0; i < kRounds; ++i) {
    const Operand x = g.operand();
    // One time in ten both operands are equal, so the difference cancels to a zero that must have
    // no sign.
    const Operand y = g.pick(0, 9) == 0 ? x : g.operand();
    true_decimal r{};
    int rc = td_add(&r, &x.td, &y.td);
    expect_result(ref_add(x, y, 1), rc, r, show(x) + " + " + show(y), tally);
    true_decimal in_place = y.td;  // the result written over an operand
    rc = td_sub(&in_place, &x.td, &in_place);
    expect_result(ref_add(x, y, -1), rc, in_place, show(x) + " - " + show(y), tally);
    if (HasFatalFailure()) return;
  }
  // Each round adds two results, so this asks for success in more than half of the 10000.
  EXPECT_GT(tally[TD_OK], kRounds);
  EXPECT_GT(tally[TD_EXCESSIVE_PRECISION], 0);
}

TEST(TrueDecimalProperty, MulMatchesExactProducts) {
  Generator g(3);
  Tally tally{};
  for (int i = 0; i < kRounds; ++i) {
    const Operand x = g.operand();
    const Operand y = g.operand();
    true_decimal r{};
    const int rc = td_mul(&r, &x.td, &y.td);
    expect_result(ref_mul(x, y), rc, r, show(x) + " * " + show(y), tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally[TD_OK], kRounds / 4);
  EXPECT_GT(tally[TD_EXCESSIVE_PRECISION], 0);
  // Comes from the one draw in ten whose scale reaches up to 99: two such scales can add up to
  // more than 99.
  EXPECT_GT(tally[TD_SCALE_TOO_LARGE], 0);
}

TEST(TrueDecimalProperty, DivMatchesExactRoundedQuotients) {
  Generator g(4);
  Tally tally{};
  for (int i = 0; i < kRounds; ++i) {
    const Operand x = g.operand();
    const Operand y = g.operand();
    // Stays within 0 to 99, which is why the tally below asks for no refused scale.
    const int scale = g.scale();
    const int mode = i % 7;
    true_decimal r{};
    const int rc = td_div(&r, &x.td, &y.td, scale, mode);
    expect_result(ref_div(x, y, scale, mode), rc, r,
                  show(x) + " / " + show(y) + " at " + std::to_string(scale) + " " + Rounding_Mode_Name(mode), tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally[TD_OK], kRounds / 4);
  EXPECT_GT(tally[TD_EXCESSIVE_PRECISION], 0);
  // Reached through the operands without digits, about one in ten.
  EXPECT_GT(tally[TD_DIVISION_BY_ZERO], 0);
  EXPECT_GT(ties_seen, 0);
}

TEST(TrueDecimalProperty, RoundToMultipleMatchesExactMultiples) {
  Generator g(5);
  Tally tally{};
  for (int i = 0; i < kRounds; ++i) {
    const Operand x = g.operand();
    const Operand m = g.operand();
    const int mode = i % 7;
    true_decimal r{};
    const int rc = td_round_to_multiple(&r, &x.td, &m.td, mode);
    // The reference divides, multiplies and rescales in the same order as the code under test, so
    // a refusal in any of the steps has to match as well.
    expect_result(ref_round_to_multiple(x, m, mode), rc, r,
                  show(x) + " to a multiple of " + show(m) + " " + Rounding_Mode_Name(mode), tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally[TD_OK], kRounds / 4);
  EXPECT_GT(tally[TD_EXCESSIVE_PRECISION], 0);
  EXPECT_GT(tally[TD_DIVISION_BY_ZERO], 0);
  EXPECT_GT(ties_seen, 0);
}

TEST(TrueDecimalProperty, TextRoundTripsAndComparisonIsExact) {
  Generator g(6);
  for (int i = 0; i < kRounds; ++i) {
    const Operand x = g.operand();
    const Operand y = g.operand();
    char buf[TD_TEXT_SIZE];
    // Fatal, because the parser reads this text next.
    ASSERT_EQ(true_decimal2string(buf, &x.td), TD_OK);
    true_decimal back{};
    ASSERT_EQ(string2true_decimal(&back, buf), TD_OK) << buf;
    // Compares whole records, including the digit bytes beyond ndigits: both sides clear them. It
    // also shows that the text keeps the scale, so 1.50 does not come back as 1.5.
    EXPECT_EQ(std::memcmp(&back, &x.td, sizeof back), 0) << buf;

    // Both magnitudes are brought to the larger scale without a digit limit, so the reference
    // order is exact even where td_add would refuse the pair.
    const int scale = std::max(x.scale, y.scale);
    const Big a = x.mag * Big::pow10(scale - x.scale);
    const Big b = y.mag * Big::pow10(scale - y.scale);
    int want;
    if (x.sign != y.sign) {
      want = x.sign > y.sign ? 1 : -1;
    } else {
      // For two negative values the larger magnitude is the smaller number, so the sign turns the
      // comparison round; for two zeros it gives 0.
      want = cmp(a, b) * x.sign;
    }
    int got = 99;
    ASSERT_EQ(td_cmp(&got, &x.td, &y.td), TD_OK);
    EXPECT_EQ(got, want) << show(x) << " vs " << show(y);
  }
}

}  // namespace
