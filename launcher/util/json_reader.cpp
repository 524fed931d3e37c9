/*
 * Measures the deepest bracket nesting in one pass that allocates nothing. parse_json then gives
 * the library parser, with exceptions off, only texts within the bound, so text that is too deep
 * and text that is malformed both come back empty.
 */
#include "launcher/util/json_reader.h"

#include <algorithm>

namespace palvorn::util {

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The flag consumes exactly one character after a backslash, so after "\\" the following
      // quote ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text) > max_depth) return std::nullopt;
  auto value = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace palvorn::util
