// The capture of login and refresh answers and the readers of error codes, on their own.
#include "launcher/server/controller_sessions.h"

#include <gtest/gtest.h>

namespace palvorn::server {
namespace {

TEST(ControllerSessions, CaptureKeepsTheTokensBehind) {
  struct Case {
    std::string name, body, id, page_body;
    bool record;
  };
  const std::vector<Case> cases = {
      {"both tokens", R"({"access_token": "a", "refresh_token": "r", "user": {"id": 1}})", "sid",
       R"({"refresh_managed": true, "controller_session_id": "sid"})", true},
      {"without an id", R"({"access_token": "a", "refresh_token": "r", "expires_at": 5})", "",
       R"({"refresh_managed": true, "expires_at": 5})", true},
      {"a leading byte-order mark",
       "\xEF\xBB\xBF"
       R"({"access_token": "a", "refresh_token": "r"})",
       "sid", R"({"refresh_managed": true, "controller_session_id": "sid"})", true},
      {"a token that is not a string",
       R"({"access_token": 5, "refresh_token": "r", "k": "\u00e9"})", "sid", R"({"k": "\u00e9"})",
       false},
      {"error answer", R"({"error": "x", "code": "C", "refresh_token": "rt-error"})", "",
       R"({"error": "x", "code": "C"})", false},
      // The rest of the object names the one token again, as an echo would.
      {"a token echoed in the rest",
       R"({"error": "x", "refresh_token": "rt/1", "details": {"sent": "rt\/1"}})", "",
       R"({"error": "x", "details": {"sent": "[token removed]"}})", false},
      // A token short enough to occur in the rest's numbers, keys and literals: the rest stays
      // JSON, and what held the token becomes the replacement string.
      {"a token of digits inside a number",
       R"({"access_token":"1","user":{"id":"u-1"},"expiresXXXXXgXXXXX_a=":1899999999})", "sid",
       R"({"expiresXXXXXgXXXXX_a=": "[token removed]"})", false},
      {"a token in a key and a literal",
       R"({"refresh_token": "true", "k": true, "true": null, "n": [0.5, false]})", "",
       R"({"k": "[token removed]", "[token removed]": null, "n": [0.5, false]})", false},
      // No value holds it, but the written rest would spell it.
      {"a token that only punctuation spells", R"({"access_token": "\": \"", "a": "b"})", "", "{}",
       false},
  };
  for (const auto& c : cases) {
    auto captured = capture_controller_auth_response(c.body, c.id);
    EXPECT_TRUE(captured.readable) << c.name;
    EXPECT_EQ(captured.page_body, c.page_body) << c.name;
    EXPECT_EQ(captured.record != nullptr, c.record) << c.name;
    if (captured.record) {
      EXPECT_EQ(captured.record->access_token, "a");
      EXPECT_EQ(captured.record->refresh_token, "r");
      EXPECT_FALSE(captured.record->subject);
    }
  }
  // The expiry is the controller API's number: one that spells a token is left out.
  EXPECT_EQ(capture_controller_auth_response(
                R"({"access_token": "a", "refresh_token": "17", "expires_at": 1750})", "sid")
                .page_body,
            R"({"refresh_managed": true, "controller_session_id": "sid"})");
}

// Bodies that a browser's JSON reader may take but the launcher's cannot: none of them is given
// to the page, and every reader of answers agrees that it holds nothing.
TEST(ControllerSessions, UnreadableAnswersAreNeverPassedOn) {
  const std::string tokens = R"({"access_token": "at", "refresh_token": "rt", "code": "C")";
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"a lone high surrogate", tokens + R"(, "x": "\ud800"})"},
      {"a lone low surrogate", tokens + R"(, "x": "\udc00"})"},
      {"invalid UTF-8", tokens + ", \"x\": \"\xFF\"}"},
      {"an encoded surrogate", tokens + ", \"x\": \"\xED\xA0\x80\"}"},
      {"trailing data", tokens + "} {}"},
      {"a number too large for a double", tokens + R"(, "expires_at": 1e400})"},
      {"a negative one", tokens + R"(, "expires_at": -1e400})"},
      {"not JSON", "<html>access_token=at&refresh_token=rt</html>"},
      {"an array", R"(["at", "rt"])"},
      {"a string", R"("access_token")"},
      {"empty", ""},
      // Nested deep enough that writing the rest would exhaust the stack.
      {"nested too deeply",
       tokens + R"(, "x": )" + std::string(200000, '[') + std::string(200000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = capture_controller_auth_response(c.body, "sid");
    EXPECT_FALSE(captured.readable);
    EXPECT_EQ(captured.page_body, "");
    EXPECT_FALSE(captured.record);
    EXPECT_TRUE(captured.tokens.empty());
    EXPECT_EQ(subject_from_auth_response(c.body), std::nullopt);
    EXPECT_EQ(response_error_code(c.body), std::nullopt);
  }
  // A number below the smallest double reads as 0, as a browser reads it.
  EXPECT_TRUE(capture_controller_auth_response(tokens + R"(, "expires_at": 1e-400})").readable);
}

TEST(ControllerSessions, ErrorCodesAreReadFromObjects) {
  EXPECT_EQ(response_error_code(R"({"error": "x", "code": "ACCOUNT_BANNED"})"), "ACCOUNT_BANNED");
  EXPECT_EQ(response_error_code(R"({"error": "x"})"), std::nullopt);
  EXPECT_EQ(response_error_code("[1]"), std::nullopt);
  EXPECT_EQ(response_error_code("nope"), std::nullopt);
  EXPECT_EQ(api_error_code(controller_api_error(401, R"({"code": "C"})")), "C");
  auto error = controller_api_error(418, "{}");
  EXPECT_STREQ(error.what(), "Controller API request failed with status 418");
  EXPECT_EQ(error.content_type(), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace palvorn::server
