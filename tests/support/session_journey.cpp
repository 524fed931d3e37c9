#include "tests/support/session_journey.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace palvorn::test_support {

namespace {

using Json = nlohmann::ordered_json;

// Ends without a closing brace: the steps that use it have whole set to false and compare only
// this prefix.
constexpr char SESSION_ANSWER[] = R"({"refresh_managed": true, "controller_session_id": "{id}")";

std::string with_id(std::string text, const std::string& id) {
  const std::string placeholder = "{id}";
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + id.size())) {
    text.replace(at, placeholder.size(), id);
  }
  return text;
}

}  // namespace

const std::vector<SessionStep>& session_journey() {
  static const std::vector<SessionStep> steps = {
      {"sign in", 1, "POST", "/auth/login", false, 200, SESSION_ANSWER, false, true},
      {"a call of the next launcher names the id", 2, "GET", "/scripts", true, 200,
       R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})", true, true},
      // The attach route sees only the table, which the call above has loaded.
      {"attach", 2, "POST", "/auth/attach", false, 200, SESSION_ANSWER, false, true},
      {"logout", 2, "POST", "/auth/logout", true, 200, R"({"ok": true})", true, false},
      {"logout again", 2, "POST", "/auth/logout", true, 401,
       R"({"error": "Session expired. Sign in again."})", true, false},
  };
  return steps;
}

std::string journey_request_body(const SessionStep& step) {
  if (step.routed != "/auth/login") return "";
  return Json{{"email", JOURNEY_EMAIL}, {"password", "pw"}}.dump();
}

void expect_journey_answer(const SessionStep& step, const RawAnswer& answer, std::string& id) {
  if (step.routed == "/auth/login") {
    // Parsing without exceptions gives a discarded value on bad JSON and leaves id unchanged, so
    // the size check below fails and shows the body.
    const Json value = Json::parse(answer.body, nullptr, false);
    if (value.is_object() && value["controller_session_id"].is_string()) {
      id = value["controller_session_id"].get<std::string>();
    }
    EXPECT_EQ(id.size(), 32u) << step.what << ": " << answer.body;
  }
  EXPECT_EQ(answer.status, step.status) << step.what << ": " << answer.body;
  const std::string body = with_id(step.body, id);
  if (step.whole) {
    EXPECT_EQ(answer.body, body) << step.what;
  } else {
    // substr clamps to a shorter body, which then simply compares unequal.
    EXPECT_EQ(answer.body.substr(0, body.size()), body) << step.what;
  }
}

void expect_journey_store(const SessionStep& step, const std::optional<std::string>& entry,
                          const ControllerApiStandIn& api) {
  if (!step.stored_after) {
    EXPECT_FALSE(entry) << step.what << ": the store still holds the session";
    return;
  }
  // ASSERT returns from this function on failure, so the token lookup below never runs without an
  // entry.
  ASSERT_TRUE(entry) << step.what << ": the store holds no session";
  const std::vector<std::string> tokens = api.issued_tokens();
  ASSERT_GE(tokens.size(), 2u) << step.what;
  // The second-to-last issued token is expected as the access token and the last as the refresh
  // token.
  const Json expected = {{"access_token", tokens[tokens.size() - 2]},
                         {"refresh_token", tokens.back()},
                         {"subject", ControllerApiStandIn::subject_of(JOURNEY_EMAIL)}};
  const Json stored = Json::parse(*entry, nullptr, false);
  // Compared in member order (ordered_json), without printing the tokens.
  EXPECT_TRUE(stored == expected) << step.what << ": the stored record differs";
}

void expect_no_token_in(const std::string& bytes, const ControllerApiStandIn& api,
                        const std::string& what) {
  for (const std::string& token : api.issued_tokens()) {
    EXPECT_EQ(bytes.find(token), std::string::npos) << what << " holds a token";
  }
}

}  // namespace palvorn::test_support
