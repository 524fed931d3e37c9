// Base64 in two forms: the strict standard form (RFC 4648 alphabet, "=" padding required) and
// the URL-safe form without padding, which random identifiers use (controller secret, session
// ids). Decoders return nullopt for any text that is not in the exact form; they never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palvorn::util {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, padding to a multiple of 4 required, "=" only at the end
// (at most two), no white space, line breaks or any other character, nothing after the padding.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// URL-safe alphabet without padding; "=" and characters of the standard alphabet's "+" and "/"
// are refused, as is a length of 1 modulo 4.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace palvorn::util
