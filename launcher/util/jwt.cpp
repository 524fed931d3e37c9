/*
 * Both readers go through one helper. It takes the text between the first and second dots, drops
 * trailing "=", decodes it as URL-safe Base64 and parses it as a JSON object. Each reader then
 * checks the type of one claim and gives nothing on any mismatch.
 */
#include "launcher/util/jwt.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "launcher/util/base64.h"

namespace palvorn::util {
namespace {

// The second "."-separated part, decoded as URL-safe Base64 (padding optional) and parsed.
std::optional<nlohmann::ordered_json> payload(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // A token with only two parts still works: with no second dot, find gives npos and substr keeps
  // the rest.
  std::string_view part = token.substr(first + 1);
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto value = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> jwt_subject(std::string_view token) {
  auto value = payload(token);
  if (!value) return std::nullopt;
  auto it = value->find("sub");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  auto sub = it->get<std::string>();
  if (sub.empty()) return std::nullopt;
  return sub;
}

std::optional<std::int64_t> jwt_expiration(std::string_view token) {
  auto value = payload(token);
  if (!value) return std::nullopt;
  auto it = value->find("exp");
  if (it == value->end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    // Integers come through exactly; an unsigned value above INT64_MAX has no int64 form.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  }
  // Fractions are cut toward zero: 1700000000.9 gives 1700000000 and -5.7 gives -5. The limits of
  // ±9.2e18 sit inside the int64 range of about ±9.22e18, so the cast cannot overflow.
  const double exp = std::trunc(it->get<double>());
  // Beyond the integer range (or not finite) there is no integer to give.
  if (!std::isfinite(exp) || exp < -9.2e18 || exp > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(exp);
}

}  // namespace palvorn::util
