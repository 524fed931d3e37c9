// Reading JSON that comes from outside the process with a bound on its nesting. A deeply nested
// text costs memory and time out of all proportion to its length when it is built into values
// ("[" repeated a million times makes a million arrays), so its depth is measured first, by a
// scan that needs no memory, and only a text within the bound is parsed.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace palvorn::util {

// The deepest nesting of arrays and objects in `text` (0 for a scalar), counting only brackets
// outside strings. Meaningful for valid JSON; for other text it is a bound the parser refuses
// anyway.
std::size_t json_nesting_depth(std::string_view text);

// One JSON value of any type, or absent when `text` is not valid UTF-8 JSON or nests arrays and
// objects deeper than `max_depth`. Never fails.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text, std::size_t max_depth);

}  // namespace palvorn::util
