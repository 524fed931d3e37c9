// Readers of a JWT's payload (RFC 7519) for the controller API's access tokens. They decode the
// payload only: neither the signature nor the expiry is verified, because the launcher merely
// names the user and reports the expiry to the page. Every decoding failure gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn::util {

// The payload's `sub` when it is a non-empty string.
std::optional<std::string> jwt_subject(std::string_view token);

// The payload's `exp` when it is a number, cut toward zero.
std::optional<std::int64_t> jwt_expiration(std::string_view token);

}  // namespace palvorn::util
