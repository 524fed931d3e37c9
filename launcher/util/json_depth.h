// A bound on the nesting of JSON that arrives from outside. The JSON library parses without
// recursion, but copying, comparing and writing a value recurse once per level, so a document of
// a few hundred kilobytes of "[" would exhaust the stack of whichever thread touched it. Readers
// of outside JSON check the bound before they parse and treat a deeper document like one that is
// not JSON at all.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace palvorn::util {

// Far beyond any document the launcher reads (manifests, configurations, DevTools messages and
// API answers nest a handful of levels), far below what the stack can take.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// True when no array or object in `text` opens more than `max_depth` levels deep; brackets inside
// strings do not count. Says nothing about whether `text` is valid JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// One JSON value of any type, or absent when `text` is not valid UTF-8 JSON or nests arrays and
// objects deeper than `max_depth`. The depth is measured first, by a scan that needs no memory:
// "[" repeated a million times would otherwise be built into a million arrays. Never fails.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text, std::size_t max_depth);

}  // namespace palvorn::util
