// Answers of the controller API that could leak the session's tokens or break the page's
// response head: unreadable login and refresh answers, echoes of the launcher's request, and
// Content-Types with control characters.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/server/controller_proxy.h"
#include "tests/support/controller_proxy_fixture.h"

namespace palvorn::server {
namespace {

using namespace controller_proxy_test;

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// How many of `tokens` a page can read in the answer: in its header values and body as they
// came, percent-decoded, and in the body's JSON value read as a browser reads it.
std::size_t tokens_readable(const RawAnswer& answer, const std::vector<std::string>& tokens) {
  std::string bytes;
  for (const auto& [name, value] : answer.headers) bytes += name + ": " + value + "\n";
  bytes += answer.body;
  std::vector<std::string> readings = {bytes, percent_decoded(bytes)};
  auto value = Json::parse(answer.body, nullptr, false);
  if (!value.is_discarded()) {
    readings.push_back(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  std::size_t found = 0;
  for (const auto& token : tokens) {
    bool readable = false;
    for (const auto& reading : readings) readable |= reading.find(token) != std::string::npos;
    found += readable;
  }
  return found;
}

// An answer written byte for byte: the status line, one Content-Type, the body.
TestResponse raw_answer(int status, const std::string& reason, const std::string& content_type,
                        const std::string& body) {
  TestResponse response;
  response.raw =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return response;
}

// Login and refresh answers that a browser's JSON reader may take but the launcher's cannot. A
// success answer of that kind becomes 502, an error answer keeps its status with the reason
// phrase; neither reaches the page as it came, since it carries the tokens.
TEST_F(ControllerProxyTest, UnreadableLoginAndRefreshAnswersAreNeverRelayed) {
  start();
  const std::string access = ControllerApiStandIn::make_access_token("user:unreadable", 1800000000);
  const std::string refresh = "rt/unreadable+1";
  struct Body {
    std::string name, text;
  };
  const std::vector<Body> bodies = {
      {"a lone surrogate", token_body(access, refresh, R"(, "x": "\ud800")")},
      {"invalid UTF-8", token_body(access, refresh, ", \"x\": \"\xFF\"")},
      {"trailing data", token_body(access, refresh) + " {}"},
      {"a number too large", token_body(access, refresh, R"(, "expires_at": 1e400)")},
      // The launcher cannot read the code either, so the session is not ended for it.
      {"a ban beside a number too large",
       token_body(access, refresh, R"(, "code": "ACCOUNT_BANNED", "x": 1e400)")},
      {"nested too deeply",
       token_body(access, refresh, ", \"x\": " + std::string(600, '[') + std::string(600, ']'))},
      {"plain text", "access_token=" + access + "&refresh_token=" + refresh},
  };
  enum class Route { login, page_refresh, own_refresh };
  struct Exchange {
    std::string name;
    Route route;
    int status, page_status;
    std::string page_body;
  };
  const std::string invalid_login = R"({"error":"Auth login returned an invalid response."})";
  const std::string invalid_refresh = R"({"error":"Auth refresh returned an invalid response."})";
  const std::vector<Exchange> exchanges = {
      {"a login answered 200", Route::login, 200, 502, invalid_login},
      {"a login answered 401", Route::login, 401, 401, R"({"error": "Unauthorized"})"},
      {"a page refresh answered 200", Route::page_refresh, 200, 502, invalid_refresh},
      {"a page refresh answered 400", Route::page_refresh, 400, 400, R"({"error": "Bad Request"})"},
      {"the launcher's refresh answered 200", Route::own_refresh, 200, 502, invalid_refresh},
      {"the launcher's refresh answered 401", Route::own_refresh, 401, 401,
       R"({"error": "Unauthorized"})"},
  };
  for (const auto& body : bodies) {
    for (const auto& exchange : exchanges) {
      SCOPED_TRACE(exchange.name + ", " + body.name);
      api_.clear_scripts();
      std::string id;
      AuthSessionRef before;
      if (exchange.route != Route::login) {
        id = login();
        before = table_record(id);
      }
      if (exchange.route == Route::own_refresh) api_.expire_access_tokens();
      api_.script("POST", exchange.route == Route::login ? "/auth/login" : "/auth/refresh",
                  TestResponse::text(exchange.status, body.text, "application/json"));
      const auto ids_before = table_ids();
      RawAnswer answer = exchange.route == Route::login ? page("POST", "/auth/login", CREDENTIALS)
                         : exchange.route == Route::page_refresh ? call("POST", "/auth/refresh", id)
                                                                 : call("GET", "/scripts", id);
      EXPECT_EQ(answer.status, exchange.page_status);
      EXPECT_EQ(answer.body, exchange.page_body);
      EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(tokens_readable(answer, {access, refresh}), 0u);
      EXPECT_EQ(table_ids(), ids_before) << "no session was made or ended";
      if (!id.empty()) {
        EXPECT_EQ(table_record(id), before);
      }
    }
  }
}

// Error answers (and careless success answers) that echo the request the launcher sent: as plain
// text, as nested JSON, as JSON with escapes, in header values. The echo reaches the page with
// every token of the session replaced, on every path that relays an answer.
TEST_F(ControllerProxyTest, EchoedRequestsReachThePageWithoutTheSessionTokens) {
  start();
  const std::string REPLACED = "[token removed]";
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after the login
    std::string method, routed;
    int status;
    bool replaced;  // whether the page's answer holds the echo, with the replacement
  };
  std::vector<Case> cases;
  const std::vector<std::pair<std::string, EchoForm>> forms = {
      {"plain text", EchoForm::plain_text},
      {"nested JSON", EchoForm::nested_json},
      {"escaped JSON", EchoForm::escaped_json},
      {"header values", EchoForm::headers}};
  for (const auto& [form_name, form] : forms) {
    const EchoForm f = form;
    const bool text = f == EchoForm::plain_text;
    cases.push_back({"the page's refresh answered 400, " + form_name,
                     [&, f] { api_.script_echo("POST", "/auth/refresh", 400, f); }, "POST",
                     "/auth/refresh", 400, !text});
    // A success answer without tokens: its rest reaches the page, unless it cannot be read.
    cases.push_back({"the page's refresh answered 200, " + form_name,
                     [&, f] { api_.script_echo("POST", "/auth/refresh", 200, f); }, "POST",
                     "/auth/refresh", text ? 502 : 200, !text});
    for (int status : {200, 404, 500}) {
      cases.push_back({"a forwarded call answered " + std::to_string(status) + ", " + form_name,
                       [&, f, status] { api_.script_echo("GET", "/scripts", status, f); }, "GET",
                       "/scripts", status, true});
    }
    // The first 401 leads to the launcher's refresh; the repetition's echo names the new bearer.
    cases.push_back({"a 401 after the launcher's refresh, " + form_name,
                     [&, f] {
                       api_.script_echo("GET", "/scripts", 401, f);
                       api_.script_echo("GET", "/scripts", 401, f);
                     },
                     "GET", "/scripts", 401, true});
    cases.push_back({"the launcher's refresh refused, " + form_name,
                     [&, f] {
                       api_.expire_access_tokens();
                       api_.script_echo("POST", "/auth/refresh", 403, f);
                     },
                     "POST", "/heartbeat", 403, !text});
  }
  std::vector<std::string> scripted_tokens;
  {
    // A login's error answer that names its token again beside it (an answer with both tokens
    // is rewritten like a success).
    const std::string access = ControllerApiStandIn::make_access_token("user:echo", 1800000000);
    const std::string refresh = "rt/echo+1";
    scripted_tokens = {access, refresh};
    const std::string body =
        R"({"error": "x", "access_token": "", "refresh_token": "rt\/echo\u002b1", )"
        R"("details": {"issued": "rt\/echo+1"}})";
    cases.push_back(
        {"a login answered 400 that names its token twice",
         [&, body] { api_.script("POST", "/auth/login", TestResponse::json(400, body)); }, "POST",
         "/auth/login", 400, true});
    // The rest of a success answer with one token of two.
    const std::string half =
        R"({"access_token": ")" + access + R"(", "refresh_token": "", "echo": ")" + access + "\"}";
    cases.push_back(
        {"a login answered 200 with one token, named again",
         [&, half] { api_.script("POST", "/auth/login", TestResponse::json(200, half)); }, "POST",
         "/auth/login", 200, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.clear_scripts();
    const std::string id = login();
    c.arrange();
    RawAnswer answer = call(c.method, c.routed, id, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    auto tokens = api_.issued_tokens();
    tokens.insert(tokens.end(), scripted_tokens.begin(), scripted_tokens.end());
    EXPECT_EQ(tokens_readable(answer, tokens), 0u);
    std::string seen = answer.header("Content-Type") + answer.body;
    EXPECT_EQ(seen.find(REPLACED) != std::string::npos, c.replaced) << seen;
  }
}

// Tokens short enough to occur in an answer's numbers and in the session id: the page gets the
// session id whole, and JSON it can read, with the numbers that held a token replaced, on the
// forwarded call and on the refusal of the launcher's own refresh.
TEST_F(ControllerProxyTest, ShortTokensLeaveRelayedJsonReadable) {
  start();
  const std::string R = "[token removed]";
  struct Case {
    std::string name, api_method, path;
    int status;
    std::string expected;
  };
  // A relayed body keeps its layout; a refusal of the launcher's refresh is the launcher's own
  // rewrite, in the default style.
  const std::vector<Case> cases = {
      {"a forwarded success", "GET", "/scripts", 200,
       R"({"error":"y","count":")" + R + R"(","ids":[")" + R + R"(", 9]})"},
      {"the launcher's refresh refused", "POST", "/auth/refresh", 403,
       R"({"error": "y", "count": ")" + R + R"(", "ids": [")" + R + R"(", 9]})"},
  };
  // A session id is 32 characters of 64: ten of them all without both of two characters would
  // be rare, so a login whose id lost them to the replacement would show.
  for (int i = 0; i < 10; ++i) {
    api_.script("POST", "/auth/login", TestResponse::json(200, token_body("7", "8")));
    const std::string id = login();
    ASSERT_EQ(id.size(), 32u) << id;
    api_.script("GET", "/scripts", TestResponse::json(200, "[]"));
    EXPECT_EQ(call("GET", "/scripts", id).status, 200) << "the page's id names its session";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.clear_scripts();
    api_.script("POST", "/auth/login", TestResponse::json(200, token_body("7", "8")));
    const std::string id = login();
    // A bearer the stand-in never issued is refused with 401, which leads to the refresh.
    if (c.path == "/auth/refresh") api_.script("GET", "/scripts", TestResponse::json(401, "{}"));
    api_.script(c.api_method, c.path,
                TestResponse::json(c.status, R"({"error":"y","count":17,"ids":[8, 9]})"));
    RawAnswer answer = call("GET", "/scripts", id);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.expected);
  }
}

// The launcher's own refresh is refused with a body that echoes the access token, and the
// refresh token is a part of the access token: the access token is replaced whole, before the
// refresh token could eat into it and leave the rest of it behind.
TEST_F(ControllerProxyTest, ARefusalEchoingAnAccessTokenThatHoldsTheRefreshTokenLosesItWhole) {
  start();
  const std::string refresh = "rt-9f8e7d6c";
  const std::string access = "head." + refresh + ".tail";
  api_.script("POST", "/auth/login", TestResponse::json(200, token_body(access, refresh)));
  const std::string id = login();
  // The stand-in never issued this bearer: its 401 leads to the launcher's refresh.
  api_.script("POST", "/auth/refresh",
              TestResponse::json(403, R"({"error": "refused", "seen": ")" + access + "\"}"));
  const RawAnswer answer = call("GET", "/scripts", id);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"error": "refused", "seen": "[token removed]"})");
}

// A Content-Type that holds control characters or bytes outside ASCII would be written into the
// page's response head: it is replaced by the JSON default, on every path that relays one.
TEST_F(ControllerProxyTest, ContentTypesThatCouldBreakTheHeadAreReplaced) {
  start();
  const std::vector<std::string> bad_types = {
      "text/plain\rSet-Cookie: injected=1", "text/plain\x01", "text/plain;\x7Fx=1",
      "text/plain; charset=caf\xC3\xA9", "text/plain;\tx=1"};
  struct Route {
    std::string name;
    std::string method, routed;    // the page's call
    std::string api_method, path;  // the controller-API call that gets the answer
    int status;
    std::string reason, body;
  };
  const std::vector<Route> routes = {
      {"a forwarded success", "GET", "/scripts", "GET", "/scripts", 200, "OK", "ok"},
      {"a forwarded error", "GET", "/scripts", "GET", "/scripts", 404, "Not Found", "gone"},
      {"a login error", "POST", "/auth/login", "POST", "/auth/login", 400, "Bad Request",
       R"({"error": "x"})"},
      {"the launcher's refresh refused", "GET", "/scripts", "POST", "/auth/refresh", 403,
       "Forbidden", R"({"error": "y"})"},
  };
  for (const auto& route : routes) {
    for (const auto& type : bad_types) {
      SCOPED_TRACE(route.name + ", " + type);
      api_.clear_scripts();
      const std::string id = login();
      if (route.path == "/auth/refresh") api_.expire_access_tokens();
      api_.script(route.api_method, route.path,
                  raw_answer(route.status, route.reason, type, route.body));
      RawAnswer answer = call(route.method, route.routed, id, route.method == "POST" ? "{}" : "");
      EXPECT_EQ(answer.status, route.status);
      EXPECT_EQ(answer.body, route.body);
      EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(answer.header("Set-Cookie"), "");
    }
  }
  // An ordinary one passes as it came.
  const std::string id = login();
  api_.script("GET", "/scripts", raw_answer(200, "OK", "text/x-palvorn; charset=utf-8", "ok"));
  EXPECT_EQ(call("GET", "/scripts", id).header("Content-Type"), "text/x-palvorn; charset=utf-8");
}

}  // namespace
}  // namespace palvorn::server
