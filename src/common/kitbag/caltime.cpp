/*
 * Calendar arithmetic on the library time value, the clock, strftime-style
 * formatting through APR and ISO-8601 text. Day numbers count from
 * 0000-03-01 so that the leap day closes each year; the month table below
 * starts in March for the same reason.
 */
#include "kitbag/sys_time.h"

#include <apr_time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

// First day of each month of a year that starts in March (March = 0).
constexpr std::array<int64_t, 13> tabela = {0, 31, 61, 92, 122, 153, 184, 214, 245, 275, 306, 337, 366};

constexpr int64_t kSecondsPerDay = 86400;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

time_rec record_from_exp(const apr_time_exp_t& tm) {
  return time_rec{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int64_t now_impl(bool local, int64_t* value, int* milliseconds, int* offset, int* dst) {
  apr_time_t now = apr_time_now();
  apr_time_exp_t tm{};
  if (local) {
    apr_time_exp_lt(&tm, now);
  } else {
    apr_time_exp_gmt(&tm, now);
  }
  time_rec rec = record_from_exp(tm);
  int64_t v = time_rec2time(nullptr, &rec);
  if (value) *value = v;
  if (milliseconds) *milliseconds = tm.tm_usec / 1000;
  if (offset) *offset = local ? tm.tm_gmtoff : 0;
  if (dst) *dst = local ? tm.tm_isdst : 0;
  return v;
}

int current_local_offset() {
  int offset = 0;
  time_now(nullptr, nullptr, &offset, nullptr);
  return offset;
}

// Base-10 digits from `p` up to the first non-digit, at most `width` chars.
int read_number(const char* p, int width) {
  int v = 0;
  for (int i = 0; i < width && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

}  // namespace

extern "C" int64_t days_from_date_rec(const date_rec* date) {
  int64_t y = date->year;
  int64_t m = date->month;
  if (m < 3) {
    m += 12;
    y -= 1;
  }
  // Out-of-range months stay arithmetic, as the record conversion promises;
  // the table index is kept inside the table.
  int64_t idx = m - 3;
  int64_t extra_years = floor_div(idx, 12);
  idx -= extra_years * 12;
  int64_t month_days = tabela[static_cast<size_t>(idx)] + extra_years * 365;
  return y * 365 + y / 4 - y / 100 + y / 400 + month_days + date->day - 1;
}

extern "C" void period_to_date_rec(date_rec* date, int32_t value) {
  date->year = value / 10000;
  date->month = (value / 100) % 100;
  date->day = value % 100;
}

extern "C" int week_day(const date_rec* date) {
  return static_cast<int>(((days_from_date_rec(date) + 4) % 7 + 7) % 7);
}

extern "C" int64_t days_between_dates(const date_rec* from, const date_rec* to) {
  return days_from_date_rec(to) - days_from_date_rec(from);
}

extern "C" int64_t time_rec2time(int64_t* value, const time_rec* record) {
  int64_t days = days_from_date_rec(reinterpret_cast<const date_rec*>(record));
  int64_t v = ((days * 24 + record->hour) * 60 + record->minute) * 60 + record->second;
  if (value) *value = v;
  return v;
}

extern "C" void time2time_rec(time_rec* record, int64_t value) {
  *record = time_rec{};
  if (value < 0) return;

  int64_t days = value / kSecondsPerDay;
  int64_t secs = value % kSecondsPerDay;
  record->hour = static_cast<int32_t>(secs / 3600);
  record->minute = static_cast<int32_t>((secs % 3600) / 60);
  record->second = static_cast<int32_t>(secs % 60);

  int64_t q = days / 146097;
  int64_t r = days % 146097;
  int64_t h = r / 36524;
  if (h == 4) {
    record->year = static_cast<int32_t>(400 * q + 400);
    record->month = 2;
    record->day = 29;
    return;
  }
  r -= h * 36524;
  int64_t f = r / 1461;
  r -= f * 1461;
  int64_t k = r / 365;
  if (k == 4) {
    record->year = static_cast<int32_t>(400 * q + 100 * h + 4 * f + 4);
    record->month = 2;
    record->day = 29;
    return;
  }
  int64_t year = 400 * q + 100 * h + 4 * f + k;
  int64_t doy = r - 365 * k;
  size_t i = 0;
  while (i + 1 < tabela.size() - 1 && tabela[i + 1] <= doy) ++i;
  record->day = static_cast<int32_t>(doy - tabela[i] + 1);
  if (i >= 10) {
    record->month = static_cast<int32_t>(i) - 9;
    record->year = static_cast<int32_t>(year + 1);
  } else {
    record->month = static_cast<int32_t>(i) + 3;
    record->year = static_cast<int32_t>(year);
  }
}

extern "C" int64_t time_now(int64_t* value, int* milliseconds, int* offset, int* dst) {
  return now_impl(true, value, milliseconds, offset, dst);
}

extern "C" int64_t time_now_gmt(int64_t* value, int* milliseconds, int* offset, int* dst) {
  return now_impl(false, value, milliseconds, offset, dst);
}

extern "C" char* time_format(int64_t value, char* buffer, size_t size, const char* format) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  time_rec rec;
  time2time_rec(&rec, value);
  date_rec jan1{rec.year, 1, 1};

  apr_time_exp_t tm{};
  tm.tm_sec = rec.second;
  tm.tm_min = rec.minute;
  tm.tm_hour = rec.hour;
  tm.tm_mday = rec.day;
  tm.tm_mon = rec.month - 1;
  tm.tm_year = rec.year - 1900;
  tm.tm_wday = (week_day(reinterpret_cast<const date_rec*>(&rec)) + 6) % 7;
  tm.tm_yday = static_cast<apr_int32_t>(days_between_dates(&jan1, reinterpret_cast<const date_rec*>(&rec)));
  tm.tm_isdst = 0;
  tm.tm_gmtoff = current_local_offset();

  // strftime reports a text that does not fit as an empty one (and leaves
  // the buffer unterminated), and APR's wrapper reports success all the
  // same. When it gives nothing for a format that is not empty, a second
  // try with far more room tells an empty text from one that did not fit.
  // (A marker appended to the format would join a conversion the format
  // leaves open at its end, "%4" for one, and change its text.)
  const apr_status_t rv = kitbag::c_entry(APR_ENOMEM, [&]() -> apr_status_t {
    const char* fmt = format ? format : "";
    std::string text(size, '\0');
    apr_size_t written = 0;
    apr_status_t status = apr_strftime(text.data(), &written, text.size(), fmt, &tm);
    if (status != APR_SUCCESS) return status;
    if (written == 0 && *fmt != '\0') {
      std::string wide(size * 4 + 256, '\0');
      apr_size_t wide_written = 0;
      status = apr_strftime(wide.data(), &wide_written, wide.size(), fmt, &tm);
      if (status != APR_SUCCESS) return status;
      if (wide_written > 0) return APR_FROM_OS_ERROR(ERANGE);
    }
    if (written >= size) return APR_FROM_OS_ERROR(ERANGE);
    std::memcpy(buffer, text.data(), written);
    buffer[written] = '\0';
    return APR_SUCCESS;
  });
  if (rv != APR_SUCCESS) {
    buffer[0] = '\0';
    sys_log_as(SYS_LOG_WARN, "time_format", "error %d formating date/time", rv);
  }
  return buffer;
}

extern "C" int sys_iso86012time(const char* text, int64_t* value, int to_utc) {
  if (value) *value = 0;
  if (!text || !value) return SE_BADPARAM;
  size_t len = std::strlen(text);
  if (len != 10 && len != 19 && len != 20 && len != 23 && len != 25) return SE_BADPARAM;
  if (text[4] != '-' || text[7] != '-') return SE_BADPARAM;

  time_rec rec{read_number(text, 4), read_number(text + 5, 2), read_number(text + 8, 2), 0, 0, 0};
  int64_t offset = 0;
  if (len == 10) {
    offset = current_local_offset();
  } else {
    if (text[10] != 'T' || text[13] != ':' || text[16] != ':') return SE_BADPARAM;
    rec.hour = read_number(text + 11, 2);
    rec.minute = read_number(text + 14, 2);
    rec.second = read_number(text + 17, 2);
    switch (len) {
      case 19:
        offset = current_local_offset();
        break;
      case 20:
        if (text[19] != 'Z') return SE_BADPARAM;
        break;
      case 23:
        if (text[19] != '.') return SE_BADPARAM;
        offset = current_local_offset();
        break;
      default:  // 25
        if ((text[19] != '+' && text[19] != '-') || text[22] != ':') return SE_BADPARAM;
        offset = read_number(text + 20, 2) * 3600 + read_number(text + 23, 2) * 60;
        if (text[19] == '-') offset = -offset;
        break;
    }
  }
  int64_t v = time_rec2time(nullptr, &rec);
  if (to_utc) v -= offset;
  *value = v;
  return SE_SUCCESS;
}

extern "C" int sys_time2iso8601(int64_t value, char* buffer, size_t size, int zone) {
  if (!buffer) return SE_BADPARAM;
  if (size > 0) buffer[0] = '\0';
  if (size <= 24) return SE_BADPARAM;

  int offset = zone ? current_local_offset() : 0;
  int64_t local = 0;
  if (__builtin_add_overflow(value, int64_t{offset}, &local)) return SE_BADPARAM;  // beyond the value's range
  time_rec rec;
  time2time_rec(&rec, local);
  int n = std::snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d", rec.year, rec.month, rec.day, rec.hour,
                        rec.minute, rec.second);
  if (!zone || n < 0 || static_cast<size_t>(n) + 1 >= size) return SE_SUCCESS;

  size_t room = size - 1 - static_cast<size_t>(n);
  if (offset == 0) {
    std::snprintf(buffer + n, room, "Z");
  } else {
    int abs_off = offset < 0 ? -offset : offset;
    std::snprintf(buffer + n, room, "%c%02d:%02d", offset < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
  }
  return SE_SUCCESS;
}
