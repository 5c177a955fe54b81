// Addresses, byte order, number parsing, case helpers and tracked texts.
#include <apr_errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"

namespace {

TEST(InetAddr, ParsesDottedTextWithBases) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  for (Case c : {Case{"192.168.1.10", 0xC0A8010Au}, Case{"10.1", 0x0A010000u}, Case{"0x7f.0.0.01", 0x7F000001u},
                 Case{"010.0.0.0", 0x08000000u}, Case{"1.2.3.4.5", 0x01020304u}, Case{"", 0u},
                 Case{"0.0.0.256", 0x00000100u}, Case{"0.0.1.256", 0x00000100u}, Case{"255.255.255.255", 0xFFFFFFFFu}}) {
    EXPECT_EQ(sys_inet_addr(c.text), c.value) << c.text;
  }
  EXPECT_EQ(sys_inet_addr(nullptr), 0u);
}

TEST(InetNtoa, WritesFourDecimalPartsCutToSize) {
  char buf[16];
  EXPECT_STREQ(sys_inet_ntoa(buf, sizeof buf, 0xC0A8010Au), "192.168.1.10");
  EXPECT_STREQ(sys_inet_ntoa(buf, sizeof buf, 0xFFFFFFFFu), "255.255.255.255");
  char small[6];
  EXPECT_STREQ(sys_inet_ntoa(small, sizeof small, 0xC0A8010Au), "192.1");
  EXPECT_EQ(sys_inet_ntoa(nullptr, 4, 1), nullptr);
}

TEST(ByteOrder, SwapsBytes) {
  EXPECT_EQ(sys_bswap32(0x11223344u), 0x44332211u);
  // The same result as sys_bswap32, which it calls.
  EXPECT_EQ(sys_htonl(0x11223344u), 0x44332211u);
  EXPECT_EQ(sys_bswap64(0x1122334455667788ull), 0x8877665544332211ull);
  EXPECT_EQ(sys_bswap16(0xAABB1122u), 0xAABB2211u);
}

// One text with what both base-detecting readers make of it: the value and error flag of
// sys_atoi64, then those of sys_atoi32. The two differ where a number fits 64 bits but not 32.
struct NumberCase {
  const char* text;
  int64_t value64;
  int error64;
  int32_t value32;
  int error32;
};

class NumberParsing : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberParsing, ConvertsOrFlags) {
  const NumberCase& c = GetParam();
  // Neither 0 nor 1, so the check below shows that the flag is written on success as well as on
  // failure.
  int error = -1;
  EXPECT_EQ(sys_atoi64(c.text, &error), c.value64);
  EXPECT_EQ(error, c.error64);
  error = -1;
  EXPECT_EQ(sys_atoi32(c.text, &error), c.value32);
  EXPECT_EQ(error, c.error32);
  // The flag is optional, and leaving it out does not change the value.
  EXPECT_EQ(sys_atoi32(c.text, nullptr), c.value32);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumberParsing,
    ::testing::Values(NumberCase{"0x7fffffff", 2147483647, 0, 2147483647, 0},
                      NumberCase{"2147483648", 2147483648LL, 0, 0, 1},
                      NumberCase{"-2147483648", -2147483648LL, 0, INT32_MIN, 0},
                      NumberCase{"-2147483649", -2147483649LL, 0, 0, 1}, NumberCase{"12abc", 0, 1, 0, 1},
                      NumberCase{"010", 8, 0, 8, 0}, NumberCase{"08", 0, 1, 0, 1}, NumberCase{"0X1F", 31, 0, 31, 0},
                      NumberCase{"  -42", -42, 0, -42, 0}, NumberCase{"+7", 7, 0, 7, 0},
                      NumberCase{"42 ", 0, 1, 0, 1}, NumberCase{"", 0, 0, 0, 0}, NumberCase{"abc", 0, 1, 0, 1},
                      NumberCase{"99999999999999999999", INT64_MAX, 0, 0, 1},
                      NumberCase{"-99999999999999999999", INT64_MIN, 0, 0, 1}));

// The strict base-10 readers: one table, each text read by all three.
struct DecimalCase {
  const char* text;
  // An empty optional, here and in the next two fields, means that the reader must refuse the
  // text.
  std::optional<int64_t> i64;
  std::optional<int32_t> i32;
  std::optional<uint64_t> u64;
};

TEST(DecimalText, ReadsOnlyBaseTenNumbersWithinRange) {
  // "08" and "010" are plain decimals here, unlike in the table above. The long numbers come in
  // pairs around a limit: 2147483647 is the last that fits int32_t and 2147483648 the first that
  // doesn't, and the negative side reaches one further. "-0" is 0 for the signed readers, but the
  // unsigned one refuses the sign itself.
  const DecimalCase cases[] = {
      {"0", 0, 0, 0u},
      {"08", 8, 8, 8u},
      {"010", 10, 10, 10u},
      {" \t42\r\n", 42, 42, 42u},
      {"+7", 7, 7, 7u},
      {"-1", -1, -1, std::nullopt},
      {"-0", 0, 0, std::nullopt},
      {"2147483647", 2147483647, 2147483647, 2147483647u},
      {"2147483648", 2147483648LL, std::nullopt, 2147483648u},
      {"-2147483648", -2147483648LL, INT32_MIN, std::nullopt},
      {"-2147483649", -2147483649LL, std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt, std::nullopt},
      {"x", std::nullopt, std::nullopt, std::nullopt},
      {"- 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt, std::nullopt},  // a digit of another script
  };
  for (const DecimalCase& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is no row's value, so finding it again after a refusal proves that the output was left
    // alone.
    int64_t i64 = 99;
    EXPECT_EQ(sys_dectoi64(c.text, &i64), c.i64 ? 0 : SE_BADPARAM);
    EXPECT_EQ(i64, c.i64.value_or(99));
    int32_t i32 = 99;
    EXPECT_EQ(sys_dectoi32(c.text, &i32), c.i32 ? 0 : SE_BADPARAM);
    EXPECT_EQ(i32, c.i32.value_or(99));
    uint64_t u64 = 99;
    EXPECT_EQ(sys_dectou64(c.text, &u64), c.u64 ? 0 : SE_BADPARAM);
    EXPECT_EQ(u64, c.u64.value_or(99u));
  }
  // Null is refused on either side, as text or as output.
  int64_t i64 = 0;
  EXPECT_EQ(sys_dectoi64(nullptr, &i64), SE_BADPARAM);
  EXPECT_EQ(sys_dectoi64("1", nullptr), SE_BADPARAM);
  EXPECT_EQ(sys_dectoi32("1", nullptr), SE_BADPARAM);
  EXPECT_EQ(sys_dectou64("1", nullptr), SE_BADPARAM);
}

TEST(NumberText, NullTextIsAnError) {
  int error = 0;
  EXPECT_EQ(sys_atoi64(nullptr, &error), 0);
  EXPECT_EQ(error, 1);
  // Set back to 0, or the 1 from the call before would satisfy the next check.
  error = 0;
  EXPECT_EQ(sys_atoi32(nullptr, &error), 0);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(sys_atoi64(nullptr, nullptr), 0);
}

TEST(Power, MultipliesRepeatedly) {
  EXPECT_EQ(sys_power(10, 0), 1);
  EXPECT_EQ(sys_power(10, 3), 1000);
  EXPECT_EQ(sys_power(-2, 3), -8);
  EXPECT_EQ(sys_power(2, 62), INT64_C(1) << 62);
  EXPECT_EQ(sys_power(2, -1), 0);
  // Six squarings turn 2 into 2^64, which is 0 in 64 bits, and the one set bit of 64 multiplies it
  // into the result.
  EXPECT_EQ(sys_power(2, 64), 0);   // wraps like 64 multiplications
  // 3^41 is 36472996377170786403; taking away 2^64 once leaves the number given. It is above
  // INT64_MAX, so the signed result is negative.
  EXPECT_EQ(sys_power(3, 41), static_cast<int64_t>(UINT64_C(18026252303461234787)));  // 3^41 mod 2^64
}

TEST(CaseHelpers, ChangeInPlace) {
  // An array rather than a pointer to a literal, since the helpers write into it.
  char text[] = "MiXeD 123 ok";
  EXPECT_EQ(sys_strupr(text), text);
  EXPECT_STREQ(text, "MIXED 123 OK");
  EXPECT_STREQ(sys_strlwr(text), "mixed 123 ok");
  EXPECT_EQ(sys_strlwr(nullptr), nullptr);
  EXPECT_EQ(sys_memicmp("Hello", "hELLO", 5), 0);
  // The result is the difference of the upper-case letters, here -1, not just a sign.
  EXPECT_EQ(sys_memicmp("abc", "abd", 3), 'C' - 'D');
  EXPECT_EQ(sys_memicmp("abc", "abd", 2), 0);
  EXPECT_GT(sys_memicmp("b", "A", 1), 0);
}

TEST(TrackedText, StrdupCopiesIntoTheInstance) {
  // An instance of its own, so that the usage read below counts this copy alone.
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  char* copy = sys_strdup("config", inst, __FILE__, __LINE__);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "config");
  // Six letters and the terminator.
  EXPECT_EQ(sys_memusage(inst, __FILE__, __LINE__), 7);
  sys_memrelease(copy, inst, __FILE__, __LINE__);
  EXPECT_EQ(sys_strdup(nullptr, inst, __FILE__, __LINE__), nullptr);
  sys_memdestroy(&inst);
}

// Splits in the default instance, copies the pieces out and frees every block, so callers can
// compare plain strings and check for leaks.
std::vector<std::string> split(const char* text, const char* sep, int32_t* count) {
  // A pointer that is neither null nor usable: it must have been overwritten with null by the time
  // the count is 0.
  char** array = reinterpret_cast<char**>(0x1);
  *count = sys_tokenparse(nullptr, &array, text, sep, __FILE__, __LINE__);
  std::vector<std::string> out;
  if (*count == 0) {
    EXPECT_EQ(array, nullptr);
    return out;
  }
  for (int32_t i = 0; i < *count; ++i) {
    // A string can't be built from null, so a missing piece gets a visible mark and fails the
    // comparison.
    out.emplace_back(array[i] ? array[i] : "<null>");
    // Each piece is a block of its own and has to go before the array that holds its address.
    sys_free(array[i]);
  }
  // Checks the null slot that closes the array, which has to be read before the array is freed.
  EXPECT_EQ(array[*count], nullptr);
  sys_free(array);
  return out;
}

TEST(TokenParse, SplitsAtEverySeparatorKeepingEmptyPieces) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> pieces;
  };
  // In "one::two::::three" the four colons are two separators with an empty piece between them. In
  // "name:type|other" the colon is ordinary text.
  const std::vector<Case> cases = {
      {"a||b", "|", {"a", "", "b"}},
      {"abc", "|", {"abc"}},
      {"|a|", "|", {"", "a", ""}},
      {"|", "|", {"", ""}},
      {"one::two::::three", "::", {"one", "two", "", "three"}},
      {"name:type|other", "|", {"name:type", "other"}},
  };
  // split allocates from the same null instance, so equal usage before and after means that the
  // pieces and arrays were all freed.
  int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  for (const Case& c : cases) {
    int32_t count = 0;
    EXPECT_EQ(split(c.text, c.sep, &count), c.pieces) << c.text;
    EXPECT_EQ(count, static_cast<int32_t>(c.pieces.size()));
  }
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
}

TEST(TokenParse, EmptyTextOrSeparatorGivesNothing) {
  int32_t count = -1;
  EXPECT_TRUE(split("", "|", &count).empty());
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(split("abc", "", &count).empty());
  EXPECT_TRUE(split(nullptr, "|", &count).empty());
  // Without a place for the array, nothing is split.
  EXPECT_EQ(sys_tokenparse(nullptr, nullptr, "a|b", "|", __FILE__, __LINE__), 0);
}

TEST(Mprintf, FormatsIntoAnExactBlock) {
  char* text = nullptr;
  // 3 + 1 + 1 + 1 + 5 characters: "%05.1f" pads 2.5 with zeros to "002.5".
  EXPECT_EQ(sys_mprintf(&text, nullptr, __FILE__, __LINE__, "%s-%d-%05.1f", "pos", 7, 2.5), 11);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "pos-7-002.5");
  sys_free(text);
}

TEST(Mprintf, UsesTheAprFormatter) {
  char* text = nullptr;
  apr_status_t st = APR_ENOENT;
  // "%pm" is APR's own format: it takes a pointer to a status and prints its message, which the C
  // library's printf does not do.
  int32_t len = sys_mprintf(&text, nullptr, __FILE__, __LINE__, "rc: %pm", &st);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(len, static_cast<int32_t>(std::string(text).size()));
  EXPECT_NE(std::string(text), "rc: ");
  // The message differs between systems, so only the prefix is compared; rfind from position 0 can
  // match only at the start.
  EXPECT_EQ(std::string(text).rfind("rc: ", 0), 0u);
  sys_free(text);
}

TEST(Mprintf, EmptyResultGivesNullAndZero) {
  // Starts out non-null to show that the call itself stores the null.
  char* text = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(sys_mprintf(&text, nullptr, __FILE__, __LINE__, "%s", ""), 0);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
