/*
 * Builds tokens around a chosen payload and checks both readers on each. The cases cover padding,
 * two-part tokens, the number forms of exp, and payloads that are not a JSON object.
 */
#include "launcher/util/jwt.h"

#include <gtest/gtest.h>

#include "launcher/util/base64.h"

namespace palvorn::util {
namespace {

std::string token_with_payload(const std::string& json) {
  // The first and last parts are fixed filler; only the middle part is ever read, so the signature
  // has no effect.
  return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(json) + ".c2ln";
}

TEST(Jwt, ReadsSubjectAndExpiration) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> subject;
    std::optional<std::int64_t> expiration;
  };
  // For "huge exp", 1e300 stays finite after truncation but lies beyond ±9.2e18, so there is no
  // expiration. "padded payload" keeps its "==" before the second dot, and the helper strips it
  // before decoding. "empty payload" gives nothing from either reader.
  const std::vector<Case> cases = {
      {"both", token_with_payload(R"({"sub":"user-1","exp":1700000000})"), "user-1", 1700000000},
      {"padded payload", "h." + base64url_encode(R"({"sub":"a"})") + "==.s", "a", std::nullopt},
      {"fractional exp cut toward zero", token_with_payload(R"({"exp":1700000000.9})"),
       std::nullopt, 1700000000},
      {"negative fractional exp", token_with_payload(R"({"exp":-5.7})"), std::nullopt, -5},
      {"exp as string", token_with_payload(R"({"sub":"u","exp":"1700000000"})"), "u", std::nullopt},
      {"empty sub", token_with_payload(R"({"sub":"","exp":1})"), std::nullopt, 1},
      {"sub not a string", token_with_payload(R"({"sub":7})"), std::nullopt, std::nullopt},
      {"no dot", "abcdef", std::nullopt, std::nullopt},
      {"payload not Base64", "h.!!!.s", std::nullopt, std::nullopt},
      {"payload not JSON", "h." + base64url_encode("not json") + ".s", std::nullopt, std::nullopt},
      {"payload an array", token_with_payload("[1,2]"), std::nullopt, std::nullopt},
      {"two parts only", "h." + base64url_encode(R"({"sub":"x"})"), "x", std::nullopt},
      {"empty payload", "h..s", std::nullopt, std::nullopt},
      {"huge exp", token_with_payload(R"({"exp":1e300})"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jwt_subject(c.token), c.subject) << c.name;
    EXPECT_EQ(jwt_expiration(c.token), c.expiration) << c.name;
  }
}

}  // namespace
}  // namespace palvorn::util
