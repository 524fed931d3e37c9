// Token redaction on its own: every spelling of a token, JSON kept readable, and the bound on
// what a redacted body may grow to.
#include "launcher/server/redaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace palvorn::server {
namespace {

TEST(Redaction, TokensAreReplacedInEveryForm) {
  struct Case {
    std::string name, text;
    std::vector<std::string> tokens;
    std::string expected;
  };
  const std::string R = "[token removed]";
  const std::vector<Case> cases = {
      {"as written", "a rt/x+y= b rt/x+y=", {"rt/x+y="}, "a " + R + " b " + R},
      {"a JSON escaped slash", R"({"t": "rt\/x+y="})", {"rt/x+y="}, R"({"t": ")" + R + R"("})"},
      {"\\u escapes in both cases",
       R"("\u0072\u0054/x\u002B\u002by=")",
       {"rT/x++y="},
       "\"" + R + "\""},
      {"a short escape", R"("a\"b\\c")", {"a\"b\\c"}, "\"" + R + "\""},
      {"a non-ASCII character",
       "\"caf\\u00e9 caf\\u00E9 caf\xC3\xA9\"",
       {"caf\xC3\xA9"},
       "\"" + R + " " + R + " " + R + "\""},
      {"a surrogate pair", R"("x\ud83d\ude00")", {"x\xF0\x9F\x98\x80"}, "\"" + R + "\""},
      {"percent-encoded", "?t=rt%2Fx%2by%3D&u=%72t/x+y=", {"rt/x+y="}, "?t=" + R + "&u=" + R},
      {"in a header value",
       "application/json; token=\"Bearer a.b.c\"",
       {"a.b.c"},
       "application/json; token=\"Bearer " + R + "\""},
      {"the longer token first", "abcdef abc", {"abc", "abcdef"}, R + " " + R},
      {"a token that overlaps itself", "aaab aab aaaab", {"aab"}, "a" + R + " " + R + " aa" + R},
      {"mixed spellings of one character's bytes",
       "caf%C3\xA9 caf\\u00e9",
       {"caf\xC3\xA9"},
       R + " " + R},
      {"a token cut short stays", "rt/x+y rt\\/x+", {"rt/x+y="}, "rt/x+y rt\\/x+"},
      {"an escape of another character stays",
       R"("\u0073t/x+y=")",
       {"rt/x+y="},
       R"("\u0073t/x+y=")"},
      {"a byte that is not UTF-8 matches only as written",
       "a\xFF"
       "b a\\u00ffb",
       {"a\xFF"
        "b"},
       R + " a\\u00ffb"},
      {"an empty token is no token", "text", {""}, "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_tokens(c.text, c.tokens), c.expected) << c.name;
  }
}

// Bodies relayed to the page: one without a token keeps its bytes, JSON stays JSON, and any
// other body is replaced as text.
TEST(Redaction, RelayedBodiesLoseTheirTokensAndKeepTheirForm) {
  struct Case {
    std::string name, body;
    std::vector<std::string> tokens;
    std::string expected;
  };
  const std::string R = "[token removed]";
  const std::vector<Case> cases = {
      {"no token keeps its bytes",
       R"({"a":1,   "b" : "x"})",
       {"zz", ""},
       R"({"a":1,   "b" : "x"})"},
      {"plain text",
       "sent refresh_token=rt-1&x=rt%2D1",
       {"rt-1"},
       "sent refresh_token=" + R + "&x=" + R},
      {"a JSON echo with escapes",
       R"({"details": {"request": {"refresh_token": "rt\/1"}}})",
       {"rt/1"},
       R"({"details": {"request": {"refresh_token": ")" + R + R"("}}})"},
      {"JSON keeps its own layout",
       R"({"a":1,   "b" : "rt-1"})",
       {"rt-1"},
       R"({"a":1,   "b" : ")" + R + R"("})"},
      {"a token of digits in numbers",
       R"({"error":"x","n":12,"m":[3,10.5]})",
       {"1"},
       R"({"error":"x","n":")" + R + R"(","m":[3,")" + R + R"("]})"},
      {"a key", R"({"rt-1": 1})", {"rt-1"}, R"({")" + R + R"(": 1})"},
      // A replacement begins where a character's spelling begins, never inside an escape.
      {"a token behind an escaped backslash", R"(["\\n1"])", {"n1"}, R"(["\\)" + R + R"("])"},
      {"an array", R"(["a7b", 7, true])", {"7"}, R"(["a)" + R + R"(b", ")" + R + R"(", true])"},
      {"JSON the launcher cannot read is replaced as text",
       R"({"t": "at", "x": 1e400})",
       {"at"},
       R"({"t": ")" + R + R"(", "x": 1e400})"},
      // No value holds it, but the written text would: it is replaced there too.
      {"a token that only punctuation spells", R"({"a": "b"})", {"\": \""}, "{\"a" + R + "b\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_body_tokens(c.body, c.tokens), c.expected) << c.name;
  }
}

// Short tokens in a long body: the replacements stop at the bound instead of growing past it.
TEST(Redaction, RedactedBodiesStopAtTheBound) {
  const std::string R = "[token removed]";
  struct Case {
    std::string name, body;
    std::size_t max_bytes;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"within", "a7a7", 32, "a" + R + "a" + R},
      {"past it", "a7a7", 31, std::nullopt},
      {"JSON past it", "[7, 7]", 37, std::nullopt},
      {"JSON within", "[7, 7]", 38, "[\"" + R + "\", \"" + R + "\"]"},
      {"no token, but past it", "abcd", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_body_within(c.body, {"7"}, c.max_bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace palvorn::server
