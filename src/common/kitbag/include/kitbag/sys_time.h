/*
 * Calendar time: the library time value (signed 64-bit seconds since
 * 0000-03-01T00:00:00 of the proleptic Gregorian calendar, local or UTC
 * wall-clock time by the function that made it), calendar records, week
 * days, strftime-style text and ISO-8601 text. All functions are pure or
 * read only the clock and the local zone, so any thread may call them.
 */
#ifndef KITBAG_SYS_TIME_H
#define KITBAG_SYS_TIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Unix epoch 1970-01-01T00:00:00 as a library time value. */
#define SYS_TIME_UNIX_EPOCH INT64_C(62162035200)

typedef struct date_rec {
  int32_t year;
  int32_t month; /* 1..12 */
  int32_t day;   /* 1..31 */
} date_rec;

/* Begins with the fields of date_rec, so a time_rec may be passed (cast)
 * wherever a date_rec is expected. */
typedef struct time_rec {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
} time_rec;

/* Days since 0000-03-01 (day 0). */
int64_t days_from_date_rec(const date_rec* date);
/* Fills the date from an integer YYYYMMDD. */
void period_to_date_rec(date_rec* date, int32_t value);
/* 0 = Saturday, 1 = Sunday, 2 = Monday ... 6 = Friday. */
int week_day(const date_rec* date);
/* Day number of `to` minus day number of `from`. */
int64_t days_between_dates(const date_rec* from, const date_rec* to);
/* Value of the record (out-of-range fields simply add up); also stored
 * through `value` when it is not NULL. */
int64_t time_rec2time(int64_t* value, const time_rec* record);
/* Fills the record from a value; a negative value gives all zeros. */
void time2time_rec(time_rec* record, int64_t value);
/* Current local wall-clock time; every output may be NULL. `offset` is the
 * zone's offset east of UTC in seconds, `dst` the daylight-saving flag. */
int64_t time_now(int64_t* value, int* milliseconds, int* offset, int* dst);
/* Current UTC time; offset and dst are 0. */
int64_t time_now_gmt(int64_t* value, int* milliseconds, int* offset, int* dst);
/* strftime-style text of the value into at most `size` bytes, terminator
 * included; returns the buffer, always terminated, and empty when
 * formatting fails or the text does not fit (logged at WARN with the
 * status, ERANGE for a text that does not fit). */
char* time_format(int64_t value, char* buffer, size_t size, const char* format);
/* Reads ISO-8601 text (lengths 10, 19, 20, 23 and 25 are accepted). With
 * `to_utc` non-zero the zone offset is subtracted. Returns 0, or SE_BADPARAM
 * with *value = 0. */
int sys_iso86012time(const char* text, int64_t* value, int to_utc);
/* Writes "YYYY-MM-DDTHH:MM:SS"; with `zone` non-zero the value is taken as
 * UTC, shown in local time and followed by "Z" or "+HH:MM"/"-HH:MM" (needs
 * 27 bytes). Returns 0, or SE_BADPARAM with an empty buffer when size <= 24
 * or the value shifted by the zone leaves the range of the value. */
int sys_time2iso8601(int64_t value, char* buffer, size_t size, int zone);

#ifdef __cplusplus
}
#endif

#endif
