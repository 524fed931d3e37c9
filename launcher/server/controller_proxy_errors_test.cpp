// The proxy's refusals before any exchange, its answer without a configured API, and its
// answers when the exchange with the controller API fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "launcher/server/controller_proxy.h"
#include "tests/support/controller_proxy_fixture.h"
#include "tests/support/http_test_server.h"

namespace palvorn::server {
namespace {

using namespace controller_proxy_test;

// The page holds a real session before any case is sent. A refusal that still comes where that id
// is sent therefore stems from the Authorization header, which both proxy_auth and proxy_api check
// before they look up the session.
TEST_F(ControllerProxyTest, RefusalsComeBeforeAnyExchange) {
  start();
  const std::string id = login();
  const std::string auth = "Authorization: Bearer page-token\r\n";
  const std::string refused = R"({"error": "Browser Authorization headers are not accepted."})";
  struct Case {
    std::string method, routed, fields;
    int status;
    std::string body;
  };
  const std::string with_id = session_field(id);
  // The cases fall into groups. Authorization is refused on every guarded route (400). A session
  // id that is missing, unknown or empty gets 401. Profile names that the sanitizer reduces to
  // nothing get 400 with its own message. Any method and path pair that find_route does not match
  // exactly, including the capitalised "/Scripts" and "/scripts" without a slash for POST, gets
  // 404.
  const std::vector<Case> cases = {
      {"POST", "/auth/login", auth, 400, refused},
      {"POST", "/auth/refresh", auth + with_id, 400, refused},
      {"POST", "/auth/attach", auth, 400, refused},
      {"POST", "/auth/logout", auth + with_id, 400, refused},
      {"GET", "/scripts", auth + with_id, 400, refused},
      {"GET", "/profiles/Main", auth + with_id, 400, refused},
      {"POST", "/heartbeat", auth + with_id, 400, refused},
      {"DELETE", "/scripts/x", auth + with_id, 400, refused},
      {"GET", "/scripts", "", 401, EXPIRED_BODY},
      {"GET", "/scripts", session_field("unknown-session-id-0000000000"), 401, EXPIRED_BODY},
      {"POST", "/auth/refresh", "", 401, EXPIRED_BODY},
      {"POST", "/auth/refresh", session_field("unknown-session-id-0000000000"), 401, EXPIRED_BODY},
      {"POST", "/auth/logout", "", 401, EXPIRED_BODY},
      {"POST", "/auth/logout", session_field(""), 401, EXPIRED_BODY},
      {"GET", "/profiles/", with_id, 400, R"({"error": "Profile name can't be empty."})"},
      {"GET", "/profiles/%20.json", with_id, 400, R"({"error": "Profile name can't be empty."})"},
      {"POST", "/profiles/-.-", with_id, 400, R"({"error": "Profile name can't be empty."})"},
      {"POST", "/scripts", with_id, 404, "Not found"},
      {"POST", "/profiles", with_id, 404, "Not found"},
      {"GET", "/auth/refresh", with_id, 404, "Not found"},
      {"GET", "/auth/attach", with_id, 404, "Not found"},
      {"DELETE", "/auth/logout", with_id, 404, "Not found"},
      {"DELETE", "/scripts", with_id, 404, "Not found"},
      {"GET", "/Scripts", with_id, 404, "Not found"},
  };
  // The count is taken after login, so the login's own exchange is excluded; the equality after
  // the loop proves that no case reached the controller API.
  const std::size_t exchanges = api_.server().request_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.routed + " " + c.fields);
    RawAnswer answer = page(c.method, c.routed, "", c.fields);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(api_.server().request_count(), exchanges);
  EXPECT_EQ(table_ids(), std::vector<std::string>{id}) << "no refusal removed the session";
  // An empty Authorization header is no Authorization header.
  EXPECT_EQ(page("GET", "/scripts", "", "Authorization: \r\n" + with_id).status, 200);
}

// Without an API URL, proxy_api answers 503 before it reads the session header, so an unknown id
// still gets 503 rather than 401.
TEST_F(ControllerProxyTest, WithoutApiUrlEveryForwardedRouteAnswers503) {
  start({.api_configured = false});
  const std::string missing =
      R"({"error": "Production script API is not configured. Set PALVORN_API_URL or pass --api-url."})";
  struct Case {
    std::string method, routed, fields;
    int status;
    std::string body;
  };
  // The id names no session, which shows that forwarded routes never get as far as the session
  // lookup.
  const std::string id = session_field("unknown-session-id-0000000000");
  const std::vector<Case> cases = {
      {"POST", "/auth/login", "", 503, missing},
      {"GET", "/scripts", id, 503, missing},
      {"GET", "/profiles/Main", id, 503, missing},
      {"POST", "/session", id, 503, missing},
      {"DELETE", "/scripts/x", id, 503, missing},
      {"GET", "/account/profile", "", 503, missing},
      // The page's refresh looks the session up first.
      {"POST", "/auth/refresh", id, 401, EXPIRED_BODY},
      // And the Authorization header is refused before anything else.
      {"POST", "/auth/login", "Authorization: x\r\n", 400,
       R"({"error": "Browser Authorization headers are not accepted."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.routed);
    RawAnswer answer = page(c.method, c.routed, "", c.fields);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // The fixture has no controller API URL configured, so not a single request may arrive, not even
  // for login.
  EXPECT_EQ(api_.server().request_count(), 0u);
}

TEST_F(ControllerProxyTest, NetworkFailuresAnswer502) {
  const std::string prefix = R"({"error": "Script API request failed: )";
  {
    SCOPED_TRACE("API down");
    // Nothing listens on this port, so the login's connection fails and send_api_request throws.
    // proxy_api turns that into 502 with the shared prefix and returns before any capture, so the
    // table stays empty.
    start({.api_url = "https://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) +
                      "/api"});
    RawAnswer answer = page("POST", "/auth/login", CREDENTIALS);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body.rfind(prefix, 0), 0u) << answer.body;
    EXPECT_TRUE(table_ids().empty());
    // This first server is stopped so that start() can bring up the default fixture with a working
    // API for the remaining cases.
    server_->stop();
  }
  start();
  const std::string id = login();
  struct Case {
    std::string name;
    TestResponse response;
  };
  TestResponse reset;
  reset.reset_after = 0;
  // The body is over 4000 bytes and the reset comes after 300 of them, so the answer is cut
  // partway rather than before it starts.
  TestResponse cut = TestResponse::json(200, std::string(4000, ' ') + "{}");
  cut.reset_after = 300;
  TestResponse stall = TestResponse::json(200, "{}");
  // Past the time-out, in the stand-in's seconds.
  const double past_timeout = std::chrono::duration<double>(CONTROLLER_API_TIMEOUT).count() + 3;
  stall.delay_before = past_timeout;
  const std::vector<Case> cases = {
      {"reset before the answer", reset},
      {"reset in the middle of the answer", cut},
      {"an answer that stalls past the time-out", stall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.script("GET", "/scripts", c.response);
    const auto started = std::chrono::steady_clock::now();
    RawAnswer answer = call("GET", "/scripts", id);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body.rfind(prefix, 0), 0u) << answer.body;
    // The elapsed time must stay under the delay: the launcher has to give up at its own time-out
    // instead of waiting for the late answer.
    EXPECT_LT(seconds, past_timeout) << "the time-out ends the exchange";
  }
  // Every failure returns 502 from the catch in proxy_api, which touches no session, so the
  // login's session survives all three cases.
  EXPECT_EQ(table_ids(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace palvorn::server
