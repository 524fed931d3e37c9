/*
 * Parses and formats the ISO-8601 time stamps of update manifests with small readers that share
 * one cursor. Each reader takes the text and a position, consumes exactly what it recognises and
 * advances the position; on failure the caller returns nothing, so partly written values are never
 * used. parse_iso8601 chains date, separator, time and offset, and after each stage the text is
 * accepted only if the position has reached its end. The offset is subtracted to reach UTC.
 * parse_manifest_timestamp first rewrites every "Z" as "+00:00", and format_utc renders whole
 * seconds back in UTC.
 */
#include "launcher/update/timestamp.h"

#include <cstdio>

namespace palvorn::update {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads exactly `count` ASCII digits at `pos`, advancing it.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  // The bounds check comes before any read, so short text fails instead of reading past its end.
  // At most four digits are read, so the int cannot overflow.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool read_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

std::optional<std::chrono::sys_days> read_date(std::string_view text, std::size_t& pos) {
  int year = 0, month = 0, day = 0;
  if (!read_digits(text, pos, 4, year) || !read_char(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !read_char(text, pos, '-') ||
      !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // ok() refuses impossible dates: "2026-02-29" fails because 2026 is not a leap year, while
  // "2028-02-29" passes. year < 1 refuses "0000".
  if (year < 1 || !date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// Up to nine fraction digits; the instant keeps microseconds.
bool read_fraction(std::string_view text, std::size_t& pos, microseconds& fraction) {
  std::size_t start = pos;
  long long value = 0;
  int digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Digits after the sixth are consumed but ignored, so the value is truncated: ".123456789"
    // gives 123456 µs. ".250" reads 250 and is padded to 250000 µs.
    if (digits < 6) {
      value = value * 10 + (text[pos] - '0');
      ++digits;
    }
    ++pos;
  }
  // No digit, as in ".Z" once "Z" has become "+00:00", or more than nine digits both fail.
  if (pos == start || pos - start > 9) return false;
  while (digits < 6) {
    value *= 10;
    ++digits;
  }
  fraction = microseconds(value);
  return true;
}

std::optional<microseconds> read_time(std::string_view text, std::size_t& pos) {
  int hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') ||
      !read_digits(text, pos, 2, minute)) {
    return std::nullopt;
  }
  microseconds fraction{0};
  // Seconds are optional, and a fraction may only follow seconds. In "12:00.5" the ".5" is left
  // for the caller, which refuses it.
  if (read_char(text, pos, ':')) {
    if (!read_digits(text, pos, 2, second)) return std::nullopt;
    if (read_char(text, pos, '.') && !read_fraction(text, pos, fraction)) return std::nullopt;
  }
  // Ranges are checked after reading, so hour 24 and second 60 are refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return hours(hour) + minutes(minute) + seconds(second) + fraction;
}

std::optional<seconds> read_offset(std::string_view text, std::size_t& pos) {
  // The caller has already checked that text[pos] is '+' or '-', so this read is in range.
  int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  int hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') ||
      !read_digits(text, pos, 2, minute)) {
    return std::nullopt;
  }
  // Seconds in the offset are optional. "+0100" fails earlier, at the missing colon.
  if (read_char(text, pos, ':') && !read_digits(text, pos, 2, second)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sign * (hours(hour) + minutes(minute) + seconds(second));
}

}  // namespace

std::optional<Timestamp> parse_iso8601(std::string_view text) {
  std::size_t pos = 0;
  std::optional<std::chrono::sys_days> date = read_date(text, pos);
  if (!date) return std::nullopt;
  Timestamp result;
  // Date-only text stands for midnight, with has_offset left false.
  result.instant = Instant(*date);
  if (pos == text.size()) return result;
  if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
  ++pos;
  std::optional<microseconds> time = read_time(text, pos);
  if (!time) return std::nullopt;
  result.instant += *time;
  // Without an offset, the wall time stays read as UTC and has_offset stays false.
  if (pos == text.size()) return result;
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  std::optional<seconds> offset = read_offset(text, pos);
  if (!offset || pos != text.size()) return std::nullopt;
  // For "17:30+05:30", subtracting 5:30 gives 12:00 UTC. For "07:00-05:00" the sign is -1, so
  // subtracting adds 5 hours, again giving 12:00.
  result.instant -= *offset;
  result.has_offset = true;
  return result;
}

std::optional<Timestamp> parse_manifest_timestamp(std::string_view text) {
  std::string replaced;
  // Only upper-case "Z" is replaced, so "z" fails. "2026-03-01Z" becomes "2026-03-01+00:00", which
  // is refused because only "T" or a space may follow a date.
  for (char c : text) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  return parse_iso8601(replaced);
}

std::string format_utc(std::chrono::sys_seconds instant) {
  // floor, unlike truncation, keeps instant - day within a day even before the epoch, so the
  // hours, minutes and seconds are never negative.
  std::chrono::sys_days day = std::chrono::floor<days>(instant);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss<seconds> time(instant - day);
  char text[64];  // room for any value the directives could print
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(time.hours().count()),
                long(time.minutes().count()), static_cast<long long>(time.seconds().count()));
  return text;
}

}  // namespace palvorn::update
