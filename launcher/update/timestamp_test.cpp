/*
 * Checks that parse_manifest_timestamp accepts the written forms with the right UTC instant and
 * offset flag, refuses impossible or malformed text, and that format_utc writes zero-padded whole
 * seconds.
 */
#include "launcher/update/timestamp.h"

#include <gtest/gtest.h>

namespace palvorn::update {
namespace {

using namespace std::chrono;

// Builds an expected UTC instant from its fields; any field after the day defaults to zero.
Instant at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return Instant(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

TEST(ManifestTimestampTest, ParsesExtendedFormatWithOffsets) {
  struct Case {
    std::string text;
    Instant instant;
    bool has_offset;
  };
  // Every row with an offset lands on 12:00 UTC, except the one that crosses midnight into 28
  // February. Nine fraction digits are truncated to six. Text without an offset keeps its wall
  // time and has_offset false.
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", at(2026, 3, 1, 12), true},
      {"2026-03-01T12:00:00+00:00", at(2026, 3, 1, 12), true},
      {"2026-03-01T17:30:00+05:30", at(2026, 3, 1, 12), true},
      {"2026-03-01T07:00:00-05:00", at(2026, 3, 1, 12), true},
      {"2026-03-01 12:00:00Z", at(2026, 3, 1, 12), true},
      {"2026-03-01T12:00Z", at(2026, 3, 1, 12), true},
      {"2026-03-01T12:00:00.250Z", at(2026, 3, 1, 12, 0, 0, 250000), true},
      {"2026-03-01T12:00:00.123456789Z", at(2026, 3, 1, 12, 0, 0, 123456), true},
      {"2026-03-01T00:30:00+01:00", at(2026, 2, 28, 23, 30), true},
      {"2028-02-29T00:00:00Z", at(2028, 2, 29), true},
      {"2026-03-01T12:00:00", at(2026, 3, 1, 12), false},
      {"2026-03-01", at(2026, 3, 1), false},
  };
  for (const Case& c : cases) {
    std::optional<Timestamp> parsed = parse_manifest_timestamp(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->instant, c.instant) << c.text;
    EXPECT_EQ(parsed->has_offset, c.has_offset) << c.text;
  }
}

TEST(ManifestTimestampTest, RefusesImpossibleOrMalformedTimes) {
  // Each row fails a different rule: a leap day in a common year, month 13, hour 24, minute or
  // second 60, lower-case "z", an offset of 24 hours, an offset without a colon, a missing minute,
  // an empty fraction, an offset after a bare date, the basic format, trailing text and year zero.
  const std::string cases[] = {
      "",
      "2026-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T12:60:00Z",
      "2026-03-01T12:00:60Z",
      "2026-03-01T12:00:00z",
      "2026-03-01T12:00:00+24:00",
      "2026-03-01T12:00:00+0100",
      "2026-03-01T12",
      "2026-03-01T12:00:00.Z",
      "2026-03-01Z",
      "20260301T120000Z",
      "2026-03-01T12:00:00Z trailing",
      "0000-01-01T00:00:00Z",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_manifest_timestamp(text)) << text;
}

TEST(ManifestTimestampTest, FormatsWholeSecondsInUtc) {
  // Single-digit fields come out zero-padded, and the "Z" suffix is always written.
  EXPECT_EQ(format_utc(floor<seconds>(at(2026, 3, 1, 9, 5, 7))), "2026-03-01T09:05:07Z");
  EXPECT_EQ(format_utc(floor<seconds>(at(1999, 12, 31, 23, 59, 59))), "1999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace palvorn::update
