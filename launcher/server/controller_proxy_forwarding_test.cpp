// What the proxy forwards to the controller API and what of the controller API's answer reaches the
// page: the routes and their API paths, the rows no route serves, the headers passed back, and the
// dot segments that are never forwarded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/server/controller_proxy.h"
#include "tests/support/controller_proxy_fixture.h"

namespace palvorn::server {
namespace {

using namespace controller_proxy_test;

// Each case sends one page call through a logged-in session and checks the single request the
// controller API received: its method, its target under /api, the session's bearer, Accept, no
// User-Agent, and a JSON Content-Type only when the page sent a body.
TEST_F(ControllerProxyTest, ForwardedRoutesReachTheApi) {
  start();
  const std::string id = login();
  // The bearer is taken from the session table, since the login answer the page gets holds no
  // token.
  const std::string bearer = "Bearer " + table_record(id)->access_token;
  struct Case {
    std::string method, routed;
    // An absent body and an empty one differ here: POST /heartbeat sends "" and still expects
    // Content-Type application/json with an empty body, while GET cases expect no Content-Type.
    std::optional<std::string> body;  // the page's POST body
    std::string api_method, api_target;
  };
  // A profile name of 100 characters expects a target of only its first 80, so the profile route
  // shortens names to 80.
  const std::string hundred(100, 'a');
  // For /profiles/ names the cases expect this mapping: ".json" removed; "%20", "+" and "/" become
  // "-"; "%FF" becomes "-"; "a%ZZb" becomes "a-ZZb"; leading and trailing spaces and dashes
  // trimmed, so "%20-Tank_2-%20" gives "Tank_2". Paths under /scripts pass as written, except that
  // "?since=5" is dropped.
  const std::vector<Case> cases = {
      {"GET", "/account/profile", {}, "GET", "/account/profile"},
      {"POST", "/account/profile", R"({"nick": "k"})", "POST", "/account/profile"},
      {"GET", "/captcha-registry", {}, "GET", "/captcha-registry"},
      {"POST", "/captcha-registry", "{}", "POST", "/captcha-registry"},
      {"POST", "/session", R"({"on": true})", "POST", "/session"},
      {"POST", "/heartbeat", "", "POST", "/heartbeat"},
      {"GET", "/profiles", {}, "GET", "/scripts"},
      {"GET", "/scripts", {}, "GET", "/scripts"},
      {"GET", "/scripts?since=5", {}, "GET", "/scripts"},
      {"GET", "/scripts/My%20Thing.json", {}, "GET", "/scripts/My%20Thing.json"},
      {"GET", "/scripts/a/b", {}, "GET", "/scripts/a/b"},
      {"POST", "/scripts/x", "", "POST", "/scripts/x"},
      {"DELETE", "/scripts/x", {}, "DELETE", "/scripts/x"},
      {"GET", "/profiles/My%20Profile.json", {}, "GET", "/scripts/My-Profile"},
      {"GET", "/profiles/" + hundred, {}, "GET", "/scripts/" + hundred.substr(0, 80)},
      {"GET", "/profiles/Caf%C3%A9", {}, "GET", "/scripts/Caf%C3%A9"},
      {"GET", "/profiles/x%FFy", {}, "GET", "/scripts/x-y"},
      {"GET", "/profiles/a%ZZb", {}, "GET", "/scripts/a-ZZb"},
      {"GET", "/profiles/a+b/c", {}, "GET", "/scripts/a-b-c"},
      {"GET", "/profiles/%20-Tank_2-%20", {}, "GET", "/scripts/Tank_2"},
      {"POST", "/profiles/Main.json", R"({"steps": []})", "POST", "/scripts/Main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.routed);
    // Clearing first lets the size check below count only this case's request.
    api_.server().clear_requests();
    // value_or("") sends an empty body for cases without one; the Content-Type check still follows
    // c.body's presence.
    RawAnswer answer = call(c.method, c.routed, id, c.body.value_or(""));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto requests = api_.server().requests();
    // The ASSERT ends the case before requests[0] is read from an empty list.
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, c.api_method);
    EXPECT_EQ(sent.target, "/api" + c.api_target);
    EXPECT_EQ(sent.header("Authorization"), bearer);
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_FALSE(sent.has_header("User-Agent"));
    EXPECT_EQ(sent.has_header("Content-Type"), c.body.has_value());
    if (c.body) {
      EXPECT_EQ(sent.header("Content-Type"), "application/json");
      EXPECT_EQ(sent.body, *c.body);
    } else {
      EXPECT_EQ(sent.body, "");
    }
  }
}

// Known paths with the wrong method, GET or DELETE on auth paths, and "/Scripts" in another letter
// case all get 404 with a plain "Not found" body; no login is made.
TEST_F(ControllerProxyTest, RowsThatNoRouteServesAnswerNotFound) {
  start();
  struct Case {
    std::string method, path;
  } cases[] = {
      {"POST", "/scripts"},       {"POST", "/profiles"},     {"GET", "/auth/refresh"},
      {"GET", "/auth/attach"},    {"GET", "/auth/logout"},   {"GET", "/session"},
      {"DELETE", "/auth/logout"}, {"DELETE", "/profiles/x"}, {"DELETE", "/scripts"},
      {"GET", "/Scripts/x"},
  };
  for (const auto& tc : cases) {
    RawAnswer answer = page(tc.method, tc.path, "{}");
    EXPECT_EQ(answer.status, 404) << tc.method << " " << tc.path;
    EXPECT_EQ(answer.body, "Not found") << tc.method << " " << tc.path;
  }
}

// The API's status and body pass unchanged, but of its headers only Content-Type is kept;
// Set-Cookie and X-Upstream are dropped.
TEST_F(ControllerProxyTest, OnlyTheContentTypeOfTheApiAnswerReachesThePage) {
  start();
  const std::string id = login();
  TestResponse upstream = TestResponse::text(202, "queued", "text/x-palvorn");
  upstream.headers.emplace_back("Set-Cookie", "sid=upstream");
  upstream.headers.emplace_back("X-Upstream", "1");
  api_.script("POST", "/session", upstream);
  RawAnswer answer = call("POST", "/session", id, "{}");
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.body, "queued");
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers) names.push_back(name);
  // An ordered list is compared, so the proxy's own headers must come in this order, once each,
  // with Content-Type last.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "Server", "Date", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                "Access-Control-Allow-Headers", "Cache-Control", "Vary", "Content-Type"}));
  EXPECT_EQ(answer.header("Content-Type"), "text/x-palvorn");
}

// A "." or ".." segment, written or percent-encoded, would make the controller-API path another
// than the route names (the HTTP client resolves them, and so may the controller API), with the
// bearer token. Raw requests, since clients resolve dot segments before sending.
TEST_F(ControllerProxyTest, DotSegmentsAreNeverForwarded) {
  start();
  const std::string id = login();
  const std::string refused =
      R"({"error": "Paths with \".\" or \"..\" segments are not forwarded."})";
  struct Case {
    std::string method, routed;
  };
  const std::vector<Case> dotted = {
      {"GET", "/scripts/../../x"},
      {"GET", "/scripts/../auth/login"},
      {"POST", "/scripts/../auth/login"},
      {"DELETE", "/scripts/x/.."},
      {"GET", "/scripts/./x"},
      {"GET", "/scripts/.."},
      {"GET", "/scripts/%2e%2e/x"},
      {"GET", "/scripts/%2E%2E/x"},
      {"GET", "/scripts/.%2e/x"},
      {"GET", "/scripts/%2E./x"},
      {"POST", "/scripts/a/%2e"},
      {"GET", "/scripts/a/%2e%2E?since=1"},
  };
  // The count is taken after the login, so the login's exchanges do not affect the final
  // comparison.
  const std::size_t exchanges = api_.server().request_count();
  for (const auto& c : dotted) {
    SCOPED_TRACE(c.method + " " + c.routed);
    // Each refusal must come from the proxy alone: status 400, the fixed JSON error and the
    // charset-qualified JSON type.
    RawAnswer answer = call(c.method, c.routed, id, "{}");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, refused);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(api_.server().request_count(), exchanges) << "nothing reached the controller API";
  // Dots that make no dot segment are forwarded as written.
  const std::vector<std::string> plain = {"/scripts/..x", "/scripts/x..", "/scripts/...",
                                          "/scripts/%2e%2e%2e", "/scripts/.hidden/a.b"};
  // A dot run that is not a whole segment, such as "..x", "..." or "%2e%2e%2e", is forwarded with
  // its encoding kept.
  for (const auto& routed : plain) {
    SCOPED_TRACE(routed);
    api_.server().clear_requests();
    EXPECT_EQ(call("GET", routed, id).status, 200);
    auto requests = api_.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api" + routed);
  }
}

}  // namespace
}  // namespace palvorn::server
