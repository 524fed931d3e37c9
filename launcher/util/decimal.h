// Reading a length field such as HTTP's Content-Length: ASCII digits only, saturated at the
// largest value, so that a caller compares it with its bound and refuses any length past the
// bound the same way, however long the digit string.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace palvorn::util {

// The value of `text`: one or more ASCII digits, with spaces and tabs allowed around them. A
// value past the largest uint64_t is that largest value. Absent for anything else: empty or
// blank text, a sign, a fraction, inner blanks or any other character.
std::optional<std::uint64_t> parse_saturating_decimal(std::string_view text);

}  // namespace palvorn::util
