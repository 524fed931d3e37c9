// Sign-in and refresh through the proxy: the tokens of login and refresh answers are captured
// into the session table and the store, and never reach the page; a call refused as unauthorized
// is refreshed once and repeated once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/server/controller_proxy.h"
#include "tests/support/controller_proxy_fixture.h"

namespace palvorn::server {
namespace {

using namespace controller_proxy_test;

// Each case scripts one login answer and checks the page's status, Content-Type and rewritten
// body, and whether exactly one session was added to the table.
TEST_F(ControllerProxyTest, LoginAnswersReachThePageWithoutTokens) {
  start();
  const std::string access = ControllerApiStandIn::make_access_token("user:scripted", 1800000000);
  struct Case {
    std::string name;
    std::optional<TestResponse> scripted;  // absent: the stand-in's own answer
    int status;
    // The page's body, with "{id}" for the new session id; empty: checked as JSON below.
    std::string body;
    std::string content_type;
    bool session;
  };
  // Clearing the headers leaves the answer without a Content-Type, which the page then gets as
  // "application/json; charset=utf-8".
  TestResponse no_type = TestResponse::json(200, token_body(access, "rt-1"));
  no_type.headers.clear();
  // The expected bodies show the rewrite: a success keeps only refresh_managed, the session id and
  // a numeric expires_at; other answers lose access_token, refresh_token and user but keep members
  // such as note, error and code; non-JSON or an array gives 502.
  const std::vector<Case> cases = {
      {"expires_at as a string is dropped, and every other member",
       TestResponse::json(
           200, token_body(access, "rt-1", R"(, "expires_at": "soon", "user": {"id": 1}, "x": 2)")),
       200, R"({"refresh_managed": true, "controller_session_id": "{id}"})", "application/json",
       true},
      {"numeric expires_at is kept",
       TestResponse::json(201, token_body(access, "rt-1", R"(, "expires_at": 1800000000.5)")), 201,
       R"({"refresh_managed": true, "controller_session_id": "{id}", "expires_at": 1800000000.5})",
       "application/json", true},
      {"an empty refresh token makes no session",
       TestResponse::json(200, token_body(access, "", R"(, "user": {"id": 1}, "note": "hi")")), 200,
       R"({"note": "hi"})", "application/json", false},
      // Such a body may hold the tokens where the page's reader would find them.
      {"a body that is not JSON is not passed on",
       TestResponse::text(200, "plain words", "text/plain"), 502,
       R"({"error":"Auth login returned an invalid response."})", "application/json; charset=utf-8",
       false},
      {"a JSON array is not passed on", TestResponse::json(200, "[1, 2]"), 502,
       R"({"error":"Auth login returned an invalid response."})", "application/json; charset=utf-8",
       false},
      {"no Content-Type gives the JSON default", no_type, 200,
       R"({"refresh_managed": true, "controller_session_id": "{id}"})",
       "application/json; charset=utf-8", true},
      {"a 401 loses its token and user",
       TestResponse::json(401, R"({"error": "Invalid login credentials", "access_token": ")" +
                                   access + R"(", "user": {}, "code": "BAD"})"),
       401, R"({"error": "Invalid login credentials", "code": "BAD"})", "application/json", false},
      // An error answer with both tokens is rewritten like a success, and makes no session.
      {"a 401 with both tokens",
       TestResponse::json(401, token_body(access, "rt-2", R"(, "error": "x")")), 401,
       R"({"refresh_managed": true})", "application/json", false},
      {"an empty error body becomes the reason phrase", TestResponse::json(500, ""), 500,
       R"({"error": "Internal Server Error"})", "application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sessions_before = table_ids().size();
    api_.script("POST", "/auth/login", *c.scripted);
    RawAnswer answer = page("POST", "/auth/login", CREDENTIALS);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
    std::string expected = c.body;
    if (c.session) {
      ASSERT_EQ(table_ids().size(), sessions_before + 1);
      const std::string id = table_ids().back();
      // A new session id is 32 characters.
      EXPECT_EQ(id.size(), 32u);
      // Only cases that make a session hold "{id}", so find never misses here.
      expected.replace(expected.find("{id}"), 4, id);
      auto record = table_record(id);
      EXPECT_EQ(record->access_token, access);
      EXPECT_EQ(record->subject, "user:scripted");
    } else {
      EXPECT_EQ(table_ids().size(), sessions_before);
    }
    EXPECT_EQ(answer.body, expected);
  }
  // None of these answers, not even the 401s, may lead the proxy to refresh.
  EXPECT_EQ(api_.count("/auth/refresh"), 0u) << "login never leads to a refresh";

  // The stand-in's own answer: tokens, a numeric expires_at and a user.
  const std::string id = login();
  auto record = table_record(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->subject, SUBJECT);
  EXPECT_EQ(keyring_->entry(id), ControllerAuthSessionStore::record_json(*record));
}

TEST_F(ControllerProxyTest, PageRefreshReplacesTheTokensInPlace) {
  start();
  const std::string first = login();
  // Two logins put id second in the table; the refresh must keep it second rather than append a
  // new entry.
  const std::string id = login();
  auto before = table_record(id);
  // The page's own refresh_token is not used: the request sent must carry the stored one, without
  // Authorization.
  RawAnswer answer = call("POST", "/auth/refresh", id, R"({"refresh_token": "from-the-page"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto after = table_record(id);
  ASSERT_TRUE(after);
  // expires_at is read from the answer itself, so the check fixes the body's layout and member
  // order, not the value.
  const auto exp = Json::parse(answer.body)["expires_at"];
  EXPECT_EQ(answer.body, R"({"refresh_managed": true, "controller_session_id": ")" + id +
                             R"(", "expires_at": )" + exp.dump() + "}");
  auto sent = api_.requests_to("/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token": ")" + before->refresh_token + "\"}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_NE(after->access_token, before->access_token);
  EXPECT_EQ(after->subject, SUBJECT);
  EXPECT_EQ(table_ids(), (std::vector<std::string>{first, id})) << "the id keeps its place";
  EXPECT_EQ(keyring_->entry(id), ControllerAuthSessionStore::record_json(*after));
}

// Each case counts refresh and /scripts requests and checks whether the session survives; an
// expired token is refreshed and the call repeated, a second 401 is relayed without another
// refresh, and only ACCOUNT_BANNED ends the session.
TEST_F(ControllerProxyTest, UnauthorizedCallIsRefreshedOnceAndRepeatedOnce) {
  start();
  const std::string scripts = R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})";
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after the login, before the call
    int status;
    // A 502 body ending in a space is checked only as a prefix, at the branch below.
    std::string body;  // prefix for 502 answers
    std::size_t refreshes, calls;
    bool session_stays;
  };
  const std::vector<Case> cases = {
      {"expired token", [&] { api_.expire_access_tokens(); }, 200, scripts, 1, 2, true},
      {"the repetition is refused again",
       [&] {
         api_.script_always("GET", "/scripts", TestResponse::json(401, R"({"error": "still no"})"));
       },
       401, R"({"error": "still no"})", 1, 2, true},
      {"the refresh is refused with ACCOUNT_BANNED",
       [&] {
         api_.expire_access_tokens();
         api_.ban(SUBJECT);
       },
       401, R"({"error": "Account banned", "code": "ACCOUNT_BANNED"})", 1, 1, false},
      {"the refresh is refused with another code",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh",
                     TestResponse::json(403, R"({"error": "Nope", "code": "RATE_LIMITED"})"));
       },
       403, R"({"error": "Nope", "code": "RATE_LIMITED"})", 1, 1, true},
      {"the refusal carries tokens",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh",
                     TestResponse::json(403, R"({"error": "Nope", "access_token": "at-x", )"
                                             R"("refresh_token": "", "user": {"id": 1}})"));
       },
       403, R"({"error": "Nope"})", 1, 1, true},
      {"the refresh answer lacks the tokens",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh", TestResponse::json(200, R"({"ok": true})"));
       },
       502, R"({"error":"Auth refresh returned an invalid response."})", 1, 1, true},
      {"the refresh answer is empty",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh", TestResponse::json(503, ""));
       },
       503, R"({"error": "Service Unavailable"})", 1, 1, true},
      {"the refresh exchange is reset",
       [&] {
         api_.expire_access_tokens();
         TestResponse reset;
         reset.reset_after = 0;
         api_.script("POST", "/auth/refresh", reset);
       },
       502, R"({"error": "Runtime API request failed: )", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing scripts keeps an earlier case's script_always from answering this case's calls.
    api_.clear_scripts();
    // Each case logs in afresh, since the ban case removes its session from the table and the
    // store.
    const std::string id = login();
    const auto before = table_record(id);
    // Clearing after the login and before arrange leaves only this call's exchanges on record.
    api_.server().clear_requests();
    c.arrange();
    RawAnswer answer = call("GET", "/scripts", id);
    EXPECT_EQ(answer.status, c.status);
    // rfind(prefix, 0) == 0 tests for a prefix; the text after "Runtime API request failed: " is
    // not fixed by the test.
    if (c.status == 502 && c.body.back() == ' ') {
      EXPECT_EQ(answer.body.rfind(c.body, 0), 0u) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(api_.count("/auth/refresh"), c.refreshes);
    EXPECT_EQ(api_.count("/scripts"), c.calls);
    auto after = table_record(id);
    EXPECT_EQ(after != nullptr, c.session_stays);
    EXPECT_EQ(keyring_->entry(id).has_value(), c.session_stays);
    // Statuses 200 and 401 are left out because in those cases a refresh succeeded or the session
    // was ended; refusals with 403, 502 or 503 must leave the record equal to the one read before
    // the call.
    if (after && c.status != 200 && c.status != 401) {
      EXPECT_EQ(after, before) << "a refused refresh changes nothing";
    }
    if (after && c.status == 200) {
      EXPECT_EQ(after->subject, SUBJECT);
    }
  }
}

TEST_F(ControllerProxyTest, UndeliveredLoginAnswerLeavesNoSession) {
  start();
  TestResponse slow = TestResponse::json(
      200, token_body(ControllerApiStandIn::make_access_token("user:gone", 1800000000), "rt-gone"));
  // The delay holds the answer back until the page's connection below has been reset.
  slow.delay_before = 1.0;
  api_.script("POST", "/auth/login", slow);
  {
    test_support::RawConnection page_connection(server_->port);
    ASSERT_TRUE(page_connection.send_all(request("POST", "/auth/login", CREDENTIALS, "")));
    for (int i = 0; i < 200 && api_.count("/auth/login") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    page_connection.reset();  // the page goes away before the answer
  }
  // The capture writes the session, the failed delivery removes it again.
  bool removed = false;
  // Polls the store's log for up to 500 × 10 ms, about 5 s, for a line starting "remove ", written
  // when the captured session is dropped after the failed delivery.
  for (int i = 0; i < 500 && !removed; ++i) {
    for (const auto& line : keyring_->log()) removed |= line.rfind("remove ", 0) == 0;
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(removed);
  // Both the table and the store must end empty, so no session survives the undelivered answer.
  EXPECT_TRUE(table_ids().empty());
  EXPECT_EQ(keyring_->size(), 0u);
}

}  // namespace
}  // namespace palvorn::server
