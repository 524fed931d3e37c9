// ISO-8601 dates and times as the update manifest writes them: the extended format
// "YYYY-MM-DD", optionally followed by "T" (or a space) and "HH:MM[:SS[.fraction]]" and a UTC
// offset "+HH:MM[:SS]" or "-HH:MM[:SS]". A time stamp without an offset is kept, marked as
// such, so that callers can refuse it with their own message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn::update {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

struct Timestamp {
  // The instant in UTC; without an offset, the written wall time read as if it were UTC.
  Instant instant;
  bool has_offset = false;
};

// Nothing for text outside the format or with an impossible date, time or offset.
std::optional<Timestamp> parse_iso8601(std::string_view text);

// Every "Z" replaced by "+00:00", then parse_iso8601: how manifest time stamps are read.
std::optional<Timestamp> parse_manifest_timestamp(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds in UTC.
std::string format_utc(std::chrono::sys_seconds instant);

}  // namespace palvorn::update
