// The launcher's JSON text styles. The default style is one line with ", " and ": " between
// items and every non-ASCII character escaped as \uXXXX (surrogate pairs beyond the BMP); the
// indented style is nlohmann's dump(2, ' ', true), which matches it byte for byte apart from
// the layout. Strings that are not valid UTF-8 are written with U+FFFD in place of the bad
// bytes, so writing never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace palvorn::util {

// One line: {"a": 1, "b": [1, 2]}; empty containers as {} and [].
std::string dump_default(const nlohmann::ordered_json& value);

// Two-space indentation, non-ASCII escaped.
std::string dump_indented(const nlohmann::ordered_json& value);

// No spaces at all ({"a":1,"b":[1,2]}), non-ASCII escaped.
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace palvorn::util
