// Calendar time: day numbers against an independent calendar, record
// conversions, the clock, strftime-style text and ISO-8601 both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kitbag/sys_err.h"
#include "kitbag/sys_time.h"
#include "support/log_capture.h"

namespace {

namespace chr = std::chrono;

void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

int64_t value_of(int y, int mo, int d, int h, int mi, int s) {
  time_rec r{y, mo, d, h, mi, s};
  return time_rec2time(nullptr, &r);
}

TEST(Calendar, DayNumbersMatchAnIndependentCalendarForYearsOneToNineThousand) {
  const chr::sys_days origin = chr::year{0} / chr::March / 1;
  for (chr::sys_days day = chr::year{1} / chr::January / 1; day <= chr::year{9999} / chr::December / 31;
       day += chr::days{1}) {
    chr::year_month_day ymd{day};
    date_rec d{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day()))};
    int64_t expected = (day - origin).count();
    ASSERT_EQ(days_from_date_rec(&d), expected) << d.year << "-" << d.month << "-" << d.day;

    // Sunday is 0 in the calendar library, 1 here (Saturday is 0).
    ASSERT_EQ(week_day(&d), static_cast<int>((chr::weekday{day}.c_encoding() + 1) % 7));

    // And back from a value in the middle of that day.
    time_rec r;
    time2time_rec(&r, expected * 86400 + 12 * 3600 + 34 * 60 + 56);
    ASSERT_EQ(r.year, d.year);
    ASSERT_EQ(r.month, d.month);
    ASSERT_EQ(r.day, d.day);
    ASSERT_EQ(r.hour, 12);
    ASSERT_EQ(r.minute, 34);
    ASSERT_EQ(r.second, 56);
  }
}

TEST(Calendar, EdgeValues) {
  date_rec origin{0, 3, 1}, epoch{1970, 1, 1};
  EXPECT_EQ(days_from_date_rec(&origin), 0);
  EXPECT_EQ(days_from_date_rec(&epoch), 719468);
  EXPECT_EQ(week_day(&epoch), 5);
  EXPECT_EQ(value_of(1970, 1, 1, 0, 0, 0), SYS_TIME_UNIX_EPOCH);

  struct Case {
    int64_t value;
    time_rec rec;
  } cases[] = {
      {SYS_TIME_UNIX_EPOCH, {1970, 1, 1, 0, 0, 0}},
      {-1, {0, 0, 0, 0, 0, 0}},
      {0, {0, 3, 1, 0, 0, 0}},
      {value_of(2000, 2, 29, 23, 59, 59), {2000, 2, 29, 23, 59, 59}},
      {value_of(1900, 3, 1, 0, 0, 0), {1900, 3, 1, 0, 0, 0}},
      {value_of(1900, 2, 29, 0, 0, 0), {1900, 3, 1, 0, 0, 0}},  // no such day: it is March 1st
      {value_of(400, 2, 29, 1, 2, 3), {400, 2, 29, 1, 2, 3}},    // leap day closing a 400-year cycle
      {value_of(2024, 2, 29, 0, 0, 0), {2024, 2, 29, 0, 0, 0}},  // leap day closing a 4-year cycle
      {value_of(2023, 12, 31, 0, 0, 0), {2023, 12, 31, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    time_rec r;
    time2time_rec(&r, c.value);
    EXPECT_EQ(r.year, c.rec.year) << c.value;
    EXPECT_EQ(r.month, c.rec.month) << c.value;
    EXPECT_EQ(r.day, c.rec.day) << c.value;
    EXPECT_EQ(r.hour, c.rec.hour) << c.value;
    EXPECT_EQ(r.minute, c.rec.minute) << c.value;
    EXPECT_EQ(r.second, c.rec.second) << c.value;
  }
}

TEST(Calendar, RecordFieldsOutOfRangeAddUpAndValueIsStored) {
  int64_t out = 0;
  time_rec r{2024, 3, 5, 25, 61, 61};  // 25:61:61 is the next day 02:02:01
  int64_t v = time_rec2time(&out, &r);
  EXPECT_EQ(out, v);
  EXPECT_EQ(v, value_of(2024, 3, 6, 2, 2, 1));
}

TEST(Calendar, PeriodsAndDayDifferences) {
  date_rec d;
  period_to_date_rec(&d, 20240305);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 5);
  date_rec from{2023, 12, 31}, to{2024, 3, 1};
  EXPECT_EQ(days_between_dates(&from, &to), 61);
  EXPECT_EQ(days_between_dates(&to, &from), -61);
  time_rec t{2024, 3, 1, 23, 0, 0};  // a time record stands in for a date record
  EXPECT_EQ(days_between_dates(&from, reinterpret_cast<const date_rec*>(&t)), 61);
}

TEST(Clock, NowMatchesTheSystemClockAndZone) {
  set_tz("XXX-1");  // one hour east of UTC, no daylight saving
  int64_t value = 0;
  int ms = -1, offset = -1, dst = -1;
  const int64_t unix_now = static_cast<int64_t>(std::time(nullptr));
  int64_t local = time_now(&value, &ms, &offset, &dst);
  EXPECT_EQ(local, value);
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 999);
  EXPECT_EQ(offset, 3600);
  EXPECT_EQ(dst, 0);
  EXPECT_NEAR(static_cast<double>(local - SYS_TIME_UNIX_EPOCH - 3600), static_cast<double>(unix_now), 2.0);

  int64_t gmt = time_now_gmt(nullptr, nullptr, &offset, &dst);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(dst, 0);
  EXPECT_NEAR(static_cast<double>(gmt - SYS_TIME_UNIX_EPOCH), static_cast<double>(unix_now), 2.0);
}

TEST(Format, StrftimeFieldsComeFromTheValue) {
  char buf[128];
  int64_t v = value_of(2024, 3, 5, 14, 7, 9);
  EXPECT_STREQ(time_format(v, buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a %b %j"), "2024-03-05 14:07:09 Tue Mar 065");
  EXPECT_STREQ(time_format(value_of(1970, 1, 1, 0, 0, 0), buf, sizeof buf, "%a %b %d %H:%M:%S %Y"),
               "Thu Jan 01 00:00:00 1970");
  EXPECT_STREQ(time_format(value_of(2000, 12, 31, 0, 0, 0), buf, sizeof buf, "%A %j"), "Sunday 366");
}

// A text that does not fit the buffer leaves it empty and terminated (the
// C library's strftime leaves it unterminated and APR reports success), and
// the failure is logged; a text that just fits is written whole.
TEST(Format, TextThatDoesNotFitLeavesAnEmptyTerminatedBuffer) {
  const int64_t v = value_of(2024, 3, 5, 14, 7, 9);
  struct Case {
    const char* format;
    size_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"%Y-%m-%d", 11, "2024-03-05"},  // ten characters and the NUL
      {"%Y-%m-%d", 10, ""},
      {"%Y-%m-%d", 1, ""},
      {"%a %b %d %H:%M:%S %Y", 8, ""},
      {"", 4, ""},
      {"plain", 6, "plain"},
      // A conversion left open at the end keeps the text strftime gives it.
      {"y %4", 16, "y   %4"},
      {"100%", 16, "100%"},
      {"%E", 16, "%E"},
  };
  quenzo_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " in " + std::to_string(c.size));
    log.clear();
    char buf[64];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(time_format(v, buf, c.size, c.format), buf);
    ASSERT_LT(strnlen(buf, c.size), c.size) << "not terminated";
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(buf[c.size], 'X');  // nothing written past the size
    EXPECT_EQ(log.contains("WARN", "formating date/time"), std::string(c.expected).empty() && *c.format != '\0')
        << log.text();
  }
}

struct IsoCase {
  const char* text;
  int to_utc;
  int status;
  int64_t expected;
};

TEST(Iso8601, ParsesEachFormByLength) {
  set_tz("XXX-1");
  const int64_t base = value_of(2024, 3, 5, 14, 7, 9);
  const IsoCase cases[] = {
      {"2024-03-05", 0, 0, value_of(2024, 3, 5, 0, 0, 0)},
      {"2024-03-05", 1, 0, value_of(2024, 3, 4, 23, 0, 0)},
      {"2024-03-05T14:07:09", 0, 0, base},
      {"2024-03-05T14:07:09", 1, 0, base - 3600},
      {"2024-03-05T14:07:09Z", 0, 0, base},
      {"2024-03-05T14:07:09Z", 1, 0, base},
      {"2024-03-05T14:07:09.999", 1, 0, base - 3600},  // the fraction is ignored
      {"2024-03-05T14:07:09+02:30", 1, 0, value_of(2024, 3, 5, 11, 37, 9)},
      {"2024-03-05T14:07:09-02:30", 1, 0, value_of(2024, 3, 5, 16, 37, 9)},
      {"2024-03-05T14:07:09+02:30", 0, 0, base},  // wall clock when not asked for UTC
  };
  for (const auto& c : cases) {
    int64_t v = -7;
    EXPECT_EQ(sys_iso86012time(c.text, &v, c.to_utc), c.status) << c.text;
    EXPECT_EQ(v, c.expected) << c.text << " utc=" << c.to_utc;
  }
}

TEST(Iso8601, RefusesOtherShapesWithValueZero) {
  const char* refused[] = {
      "",
      "2024-03-5",
      "2024-03-05 14:07:09Z",       // blank in place of the T
      "2024-03-05T14:07:09X",       // 20 characters without Z
      "2024-03-05T14:07:09,123",    // 23 characters without a point
      "2024-03-05T14:07:09*02:30",  // 25 characters without a sign
      "2024-03-05T14:07:09+0230x",  // no colon in the zone
      "2024/03/05",
      "2024-03-05T14-07:09",
      "2024-03-05T14:07:09.1234",
      " 2024-03-05",
  };
  for (const char* text : refused) {
    int64_t v = 99;
    EXPECT_EQ(sys_iso86012time(text, &v, 1), SE_BADPARAM) << "'" << text << "'";
    EXPECT_EQ(v, 0) << text;
  }
  int64_t v = 99;
  EXPECT_EQ(sys_iso86012time(nullptr, &v, 0), SE_BADPARAM);
  EXPECT_EQ(v, 0);
}

TEST(Iso8601, WritesWithAndWithoutZone) {
  char buf[27];
  const int64_t v = value_of(2024, 3, 5, 13, 0, 0);
  set_tz("XXX-1");
  EXPECT_EQ(sys_time2iso8601(v, buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "2024-03-05T14:00:00+01:00");
  EXPECT_EQ(sys_time2iso8601(v, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "2024-03-05T13:00:00");

  set_tz("XXX+5:30");  // five and a half hours west of UTC
  EXPECT_EQ(sys_time2iso8601(v, buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "2024-03-05T07:30:00-05:30");

  set_tz("UTC0");
  EXPECT_EQ(sys_time2iso8601(v, buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "2024-03-05T13:00:00Z");

  // Text written with a zone reads back to the same value.
  set_tz("XXX-1");
  ASSERT_EQ(sys_time2iso8601(v, buf, sizeof buf, 1), 0);
  int64_t back = 0;
  EXPECT_EQ(sys_iso86012time(buf, &back, 1), 0);
  EXPECT_EQ(back, v);
}

// The zone's shift near the ends of the value's range is checked
// arithmetic (the sanitizer stops an overflowing addition): beyond the
// range the text is refused like a short buffer.
TEST(Iso8601, ValuesShiftedBeyondTheRangeAreRefused) {
  struct Case {
    const char* tz;
    int64_t value;
    int status;
  };
  const Case cases[] = {
      {"XXX-14", INT64_MAX, SE_BADPARAM},         // east: the value grows past the largest
      {"XXX-14", INT64_MAX - 50400, 0},           // just inside
      {"XXX+12", INT64_MIN, SE_BADPARAM},         // west: below the smallest
      {"UTC0", INT64_MAX, 0},                     // no shift
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.value));
    set_tz(c.tz);
    char buf[40] = "junk";
    EXPECT_EQ(sys_time2iso8601(c.value, buf, sizeof buf, 1), c.status);
    if (c.status != 0) {
      EXPECT_STREQ(buf, "");
    }
  }
}

TEST(Iso8601, SmallBuffersAreRefusedOrCutTheZone) {
  set_tz("XXX-1");
  const int64_t v = value_of(2024, 3, 5, 13, 0, 0);
  char buf[32] = "junk";
  EXPECT_EQ(sys_time2iso8601(v, buf, 24, 0), SE_BADPARAM);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(sys_time2iso8601(v, buf, 25, 0), 0);
  EXPECT_STREQ(buf, "2024-03-05T13:00:00");
  EXPECT_EQ(sys_time2iso8601(v, buf, 26, 1), 0);
  EXPECT_STREQ(buf, "2024-03-05T14:00:00+01:0");  // the complete form needs 27 bytes
}

}  // namespace
