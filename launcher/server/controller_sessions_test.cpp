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
      {"error answer", R"({"error": "x", "code": "C", "refresh_token": "r"})", "",
       R"({"error": "x", "code": "C"})", false},
      {"not JSON", "<html>", "sid", "<html>", false},
      {"not UTF-8", "{\"access_token\": \"\xFF\"}", "sid", "{\"access_token\": \"\xFF\"}", false},
      {"a string", R"("access_token")", "sid", R"("access_token")", false},
      // Nested deep enough that writing the rest would exhaust the stack: the tokens in it must
      // not pass to the page either.
      {"nested too deeply",
       R"({"access_token": "a", "refresh_token": "r", "x": )" + std::string(200000, '[') +
           std::string(200000, ']') + "}",
       "sid", R"({"error":"Controller API returned an invalid response."})", false},
  };
  for (const auto& c : cases) {
    auto captured = capture_controller_auth_response(c.body, c.id);
    EXPECT_EQ(captured.page_body, c.page_body) << c.name;
    EXPECT_EQ(captured.record != nullptr, c.record) << c.name;
    if (captured.record) {
      EXPECT_EQ(captured.record->access_token, "a");
      EXPECT_EQ(captured.record->refresh_token, "r");
      EXPECT_FALSE(captured.record->subject);
    }
  }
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
