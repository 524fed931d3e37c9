#include "launcher/util/decimal.h"

#include <limits>

namespace palvorn::util {

std::optional<std::uint64_t> parse_saturating_decimal(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  constexpr auto MOST = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (MOST - digit) / 10 ? MOST : value * 10 + digit;
  }
  return value;
}

}  // namespace palvorn::util
