// The ISO-8601 readers of manifest time stamps. A parsed instant within the four-digit years
// must survive the UTC writer and a second reading, to the second.
#include <chrono>

#include "fuzz/fuzz_support.h"
#include "launcher/update/timestamp.h"

using namespace std::chrono;
using palvorn::update::format_utc;
using palvorn::update::parse_iso8601;
using palvorn::update::parse_manifest_timestamp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = palvorn::fuzz::as_text(data, size);
  (void)parse_iso8601(text);
  const auto stamp = parse_manifest_timestamp(text);
  if (!stamp) return 0;
  const sys_seconds whole = floor<seconds>(stamp->instant);
  const sys_days first = year{1} / January / 1, last = year{9999} / December / 31;
  if (whole < first || whole >= last) return 0;
  const auto again = parse_manifest_timestamp(format_utc(whole));
  FUZZ_CHECK(again && again->has_offset && again->instant == whole);
  return 0;
}
