// Token redaction: what the local server relays to the page never holds a token of the page's
// controller session. A token counts as present in any spelling that a reader of the text could
// undo: written as it is, with characters in JSON string escapes (\uXXXX in either case,
// surrogate pairs, \/ and the short escapes), with bytes percent-encoded, or any mix of these.
//
// Cost: for tokens without "\" or "%" (every token the controller API issues in practice) the
// work is one pass over the text per token, in time linear in the text and in memory bounded by
// the token's length, whatever the text holds. A token that holds "\" or "%" can be spelled in
// overlapping ways; it is searched spelling by spelling, in time up to the text's length times
// the token's. Thread-safe: nothing is shared.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorn::server {

// What stands in the page's answers wherever a token of the page's session stood.
inline constexpr char TOKEN_REPLACEMENT[] = "[token removed]";

// `text` with every occurrence of each non-empty token replaced by TOKEN_REPLACEMENT, in any of
// the spellings above. Longer tokens are replaced first. Never fails.
std::string redact_tokens(std::string_view text, const std::vector<std::string>& tokens);

// A body that is about to reach the page, with every token replaced as `redact_tokens` does. A
// body that names no token is returned as it came. One that is JSON (any value the launcher
// reads) stays JSON, in its own layout: the tokens are replaced inside its strings, keys
// included, and a number, boolean or null whose text holds a token becomes the string
// TOKEN_REPLACEMENT, so that a token of digits never reaches the page as a number. Any other
// body, and a JSON body whose punctuation would spell a token, is replaced as text. Absent when
// the result would exceed `max_bytes`: the work stops there, so that short tokens in a long body
// cannot make it grow without bound. Never fails.
std::optional<std::string> redact_body_within(std::string_view body,
                                              const std::vector<std::string>& tokens,
                                              std::size_t max_bytes);

// redact_body_within without a bound.
std::string redact_body_tokens(std::string_view body, const std::vector<std::string>& tokens);

}  // namespace palvorn::server
