/*
 * Reads trimmed ASCII digits into a uint64_t, clamping at the largest value instead of wrapping.
 */
#include "launcher/util/decimal.h"

#include <limits>

#include "launcher/util/strings.h"

namespace palvorn::util {

std::optional<std::uint64_t> parse_saturating_decimal(std::string_view text) {
  text = trim(text, " \t");
  if (text.empty()) return std::nullopt;
  constexpr auto MOST = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Comparing before multiplying keeps value * 10 + digit from overflowing, and once MOST is
    // reached every further digit keeps it there.
    value = value > (MOST - digit) / 10 ? MOST : value * 10 + digit;
  }
  return value;
}

}  // namespace palvorn::util
