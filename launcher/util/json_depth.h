// A bound on the nesting of JSON that arrives from outside. The JSON library parses without
// recursion, but copying, comparing and writing a value recurse once per level, so a document of
// a few hundred kilobytes of "[" would exhaust the stack of whichever thread touched it. Readers
// of outside JSON check the bound before they parse and treat a deeper document like one that is
// not JSON at all.
#pragma once

#include <cstddef>
#include <string_view>

namespace palvorn::util {

// Far beyond any document the launcher reads (manifests, configurations, DevTools messages and
// API answers nest a handful of levels), far below what the stack can take.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// True when no array or object in `text` opens more than `max_depth` levels deep; brackets inside
// strings do not count. Says nothing about whether `text` is valid JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace palvorn::util
