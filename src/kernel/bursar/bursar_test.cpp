// Bursar's pure parts: how request numbers and the addend are read, the
// password digest (against digests made with openssl by the sample
// deployment's users_digest.sh) and its comparison, and the USER_PUNCH text.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "bursar.h"

namespace {

// Feeds free functions of bursar.h fixed inputs and compares what they return with written-out
// results, so no Record or Connection is needed. The tests share no state and can run in any
// order. The two number tests mark the difference between a lenient reader, which turns bad text
// into 0, and a strict one, which gives no value.
TEST(BursarNumbers, RequestNumbersReadLikeDecimalsThatNeverOverflow) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // The sign must touch its digits, so " - 3" reads as 0. Range is judged by the value and not by
  // the digit count: a long run of leading zeros still gives 17, while 2147483648, one past the
  // maximum, gives 0 and is not clamped.
  const Case cases[] = {
      {"42", 42},          {"  \t42", 42},         {"+7", 7},           {"-15", -15},
      {"12abc", 12},       {"abc", 0},             {"", 0},             {"-", 0},
      {" - 3", 0},         {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
      {"2147483648", 0},   {"-2147483649", 0},     {"99999999999999999999", 0},
      {"0000000000000000000000017", 17},
  };
  for (const Case& c : cases) EXPECT_EQ(bursar::read_number(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(bursar::read_number(nullptr), 0);
}

TEST(BursarNumbers, TheAddendMustBeAWholeSigned32BitDecimal) {
  EXPECT_EQ(bursar::strict_number("1357924680"), 1357924680);
  EXPECT_EQ(bursar::strict_number("-2147483648"), INT_MIN);
  EXPECT_EQ(bursar::strict_number("+5"), 5);
  // read_number takes 12 from both "12x" and " 12"; here the trailing letter or leading blank
  // leaves no value.
  for (const char* bad : {"", "-", "12x", " 12", "2147483648", "0x10", "1e3"})
    EXPECT_FALSE(bursar::strict_number(bad).has_value()) << '"' << bad << '"';
}

TEST(BursarDigest, TheKeyIsTheWrappedSumAndCaseDoesNotMatter) {
  struct Case {
    int32_t user;
    const char* password;
    const char* digest;  // users_digest.sh USER 1357924680 PASSWORD
  };
  // For the second user 1000000000 + 1357924680 = 2357924680, which less 4294967296 is
  // -1937042616. That negative text is the key, so a sum kept in 64 bits would give another
  // digest.
  const Case cases[] = {
      {1, "1234", "674f366fdefaee1e1ecf924f10c6b757"},
      {1000000000, "9999", "62e90f5a8f2b8f1a07424756af9e7f70"},  // the sum wraps
  };
  for (const Case& c : cases) {
    std::string digest;
    ASSERT_EQ(bursar::password_digest(c.user, 1357924680, c.password, &digest), 0);
    EXPECT_EQ(digest, c.digest);
  }
  EXPECT_TRUE(bursar::same_digest("6730EA60F29EA2DAFDA1A52FBF30F09A", "674f366fdefaee1e1ecf924f10c6b757"));
  EXPECT_FALSE(bursar::same_digest("6730ea60f29ea2dafda1a52fbf30f09b", "674f366fdefaee1e1ecf924f10c6b757"));
  // A 31-digit prefix must fail too, so lengths count in the comparison.
  EXPECT_FALSE(bursar::same_digest("6730ea60f29ea2dafda1a52fbf30f09", "674f366fdefaee1e1ecf924f10c6b757"));
  EXPECT_FALSE(bursar::same_digest("", "674f366fdefaee1e1ecf924f10c6b757"));
}

TEST(BursarEvent, ManagerAttributesOnlyForAManagerAndEveryTextEscaped) {
  bursar::Punch punch;
  punch.period = 20261217;
  punch.user = 7;
  punch.type = 1;
  EXPECT_EQ(bursar::user_punch_event(punch, "", "2026-12-17T10:00:00"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Event subject=\"USER_PUNCH\" type=\"USER_PUNCH\"><TimePunch "
            "operatorId=\"7\" operatorName=\"\" businessPeriod=\"20261217\" type=\"1\" breakPenalty=\"-1\" "
            "dateTime=\"2026-12-17T10:00:00\" deptCode=\"-1\" tipAmt=\"0\"/></Event>");
  punch.manager = 5;
  punch.reason = 3;
  punch.department = "K'<&\">";
  // XML 1.0 has no form for byte 1, even escaped, so '?' takes its place.
  punch.tip = "1\x01";
  EXPECT_EQ(bursar::user_punch_event(punch, "Ann & \"Co\"", "t"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Event subject=\"USER_PUNCH\" type=\"USER_PUNCH\"><TimePunch "
            "operatorId=\"7\" operatorName=\"Ann &amp; &quot;Co&quot;\" businessPeriod=\"20261217\" type=\"1\" "
            "breakPenalty=\"-1\" dateTime=\"t\" managerId=\"5\" reasonCode=\"3\" "
            "deptCode=\"K&apos;&lt;&amp;&quot;&gt;\" tipAmt=\"1?\"/></Event>");
}

}  // namespace
