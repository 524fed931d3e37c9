// The calls to the controller API against stand-ins that misbehave on purpose: bodies past the
// bound, redirects to other ports, answers cut off inside their head and bodies that drip. Each
// is checked on the call itself and on what the page receives through the local server. And the
// Content-Type the page is given for an answer's.
#include "launcher/server/controller_api_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "launcher/server/controller_proxy.h"
#include "launcher/server/controller_sessions.h"
#include "launcher/server/server.h"
#include "launcher/util/strings.h"
#include "tests/support/controller_api.h"
#include "tests/support/error_of.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

using test_support::error_of;
using test_support::HttpTestServer;
using test_support::PageClient;
using test_support::RawAnswer;
using test_support::TestRequest;
using test_support::TestResponse;

constexpr std::size_t BOUND = 16u << 20;
const std::string TOO_LARGE = "Controller API response exceeds 16777216 bytes.";
constexpr char SESSION_ID[] = "session-id-of-the-tests-0123";
constexpr char ACCESS_TOKEN[] = "access-token-of-the-tests";
constexpr char REFRESH_TOKEN[] = "refresh-token-of-the-tests";

// A body of `size` bytes in chunks, made as it is sent; `produced` counts the bytes handed out.
TestResponse counted_chunked_body(std::size_t size,
                                  std::shared_ptr<std::atomic<std::size_t>> produced) {
  TestResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.source = [size, produced]() -> std::string {
    const std::size_t done = produced->load();
    const std::size_t n = std::min<std::size_t>(64 * 1024, size - done);
    produced->fetch_add(n);
    return std::string(n, ' ');
  };
  return r;
}

bool has_header(const RawAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (util::iequals(key, name)) return true;
  }
  return false;
}

// A redirect answer with a JSON body that names no token, so that the page may see it whole.
TestResponse json_redirect(int status, const std::string& location) {
  TestResponse r = TestResponse::json(status, R"({"moved": true})");
  r.headers.emplace_back("Location", location);
  return r;
}

class ControllerApiRequestTest : public ::testing::Test {
 protected:
  ControllerApiLink link(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return {.api_url = api_.url("/api"), .http = {}, .timeout = timeout};
  }
  ApiAnswer get(const std::string& path,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return send_api_request(link(timeout), "GET", path, std::nullopt,
                            "Bearer " + std::string(ACCESS_TOKEN));
  }

  // The local server with the proxy in front of `api_`, holding one session (SESSION_ID).
  PageClient start_local_server(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    bundle_ = dir_.write_file("dist/bundle.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
    server_ = std::make_unique<EmbeddedPalvornServer>(0, bundle_, api_.url("/api"), "",
                                                      update::UpdateStatus{});
    sessions_ = std::make_shared<ControllerSessions>(ControllerAuthSessionStore(false, nullptr),
                                                     link(timeout));
    sessions_->set_auth_session(SESSION_ID, std::make_shared<const AuthSession>(
                                                AuthSession{ACCESS_TOKEN, REFRESH_TOKEN, {}}));
    server_->controller_routes = std::make_shared<ControllerProxy>(sessions_);
    server_->start();
    return PageClient{"http://localhost:" + std::to_string(server_->port) + "/" + server_->secret,
                      server_->game_origin};
  }

  test_support::ScopedHome home_;
  test_support::TempDir dir_;
  HttpTestServer api_;
  std::filesystem::path bundle_;
  std::unique_ptr<EmbeddedPalvornServer> server_;
  std::shared_ptr<ControllerSessions> sessions_;
};

// A success body is kept up to the bound that error bodies have, and one past it is refused
// without being read whole, however it is framed.
TEST_F(ControllerApiRequestTest, SuccessBodiesAreBoundAsErrorBodiesAre) {
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  TestResponse at_bound = TestResponse::text(200, std::string(BOUND, 'b'), "application/json");
  at_bound.chunked = true;
  at_bound.chunk_size = 64 * 1024;
  TestResponse one_past = at_bound;
  one_past.body += 'b';
  struct Case {
    const char* name;
    TestResponse response;
    std::string failure;  // empty: a 200 answer with the whole body
  };
  const std::vector<Case> cases = {
      {"chunked, exactly the bound", at_bound, ""},
      {"chunked, one byte past the bound", one_past, TOO_LARGE},
      {"announced past the bound", TestResponse::patterned(64u << 20), TOO_LARGE},
      {"chunked, far past the bound", counted_chunked_body(64u << 20, produced), TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.route("/api/scripts", c.response);
    if (c.failure.empty()) {
      const ApiAnswer answer = get("/scripts");
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body.size(), BOUND);
    } else {
      EXPECT_EQ(error_of([&] { get("/scripts"); }), c.failure);
    }
  }
  // The reading stopped near the bound: what is past it stayed in the sockets' buffers at most.
  EXPECT_LT(produced->load(), 2 * BOUND);
}

// A redirect is the controller API's answer: the call and its tokens go nowhere else, neither a
// forwarded call nor the launcher's own refresh.
TEST_F(ControllerApiRequestTest, RedirectsAreAnswersAndLeadNowhere) {
  HttpTestServer elsewhere;  // stands in for the browser's DevTools endpoint, say
  elsewhere.route("*", TestResponse::json(200, R"({"webSocketDebuggerUrl": "ws://x"})"));
  const ControllerApiLink api = link();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    api_.route("*", json_redirect(status, elsewhere.url("/json/version")));
    for (const auto& [method, path] : {std::pair{"GET", "/scripts"}, {"POST", "/auth/refresh"}}) {
      SCOPED_TRACE(path);
      const std::optional<std::string> body =
          std::string(method) == "POST" ? std::optional<std::string>(R"({"refresh_token": "r"})")
                                        : std::nullopt;
      const ApiAnswer answer = send_api_request(api, method, path, body, "");
      EXPECT_EQ(answer.status, status);
      EXPECT_EQ(answer.body, R"({"moved": true})");
      EXPECT_EQ(answer.content_type, "application/json");
    }
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// The page gets a redirect of the controller API as its status and body alone: no Location, and
// nothing from where it pointed.
TEST_F(ControllerApiRequestTest, ThePageGetsRedirectsWithoutTheirLocation) {
  HttpTestServer elsewhere;
  elsewhere.route("*", TestResponse::json(200, R"({"webSocketDebuggerUrl": "ws://x"})"));
  const PageClient page = start_local_server();
  const std::string location = elsewhere.url("/json/version");
  struct Case {
    const char* name;
    std::string method, routed, upstream_path;
    int status;
  };
  const std::vector<Case> cases = {
      {"forwarded call", "GET", "/scripts", "/api/scripts", 302},
      {"login", "POST", "/auth/login", "/api/auth/login", 307},
      {"page's refresh", "POST", "/auth/refresh", "/api/auth/refresh", 308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.route(c.upstream_path, json_redirect(c.status, location));
    const RawAnswer answer =
        page.call(c.method, c.routed, SESSION_ID, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, R"({"moved": true})");
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_FALSE(has_header(answer, "Location"));
  }
  // A 401 leads to the launcher's own refresh, whose redirect is its refusal.
  api_.clear_requests();
  api_.route("/api/scripts", TestResponse::json(401, R"({"error": "expired"})"));
  api_.route("/api/auth/refresh", json_redirect(307, location));
  const RawAnswer answer = page.call("GET", "/scripts", SESSION_ID);
  EXPECT_EQ(answer.status, 307);
  EXPECT_EQ(answer.body, R"({"moved": true})");
  EXPECT_FALSE(has_header(answer, "Location"));
  EXPECT_EQ(api_.requests_to("/api/auth/refresh").size(), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// The time-out is the whole call's: an answer that drips a byte at a time, each well within the
// time-out, fails once the time-out has passed since the call began, a success or an error.
TEST_F(ControllerApiRequestTest, ADrippingAnswerEndsAtTheCallsTimeOut) {
  const std::string timed_out =
      "timed out: " + api_.url("/api/scripts") + " did not finish in time";
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    TestResponse drip = TestResponse::json(status, std::string(40, ' '));  // 12 seconds' worth
    drip.chunk_size = 1;
    drip.delay_per_chunk = 0.3;
    api_.route("/api/scripts", drip);
    EXPECT_EQ(error_of([&] { get("/scripts", std::chrono::seconds(1)); }), timed_out);
  }
  const PageClient page = start_local_server(std::chrono::seconds(1));
  const RawAnswer answer = page.call("GET", "/scripts", SESSION_ID);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, R"({"error": "Script API request failed: )" + timed_out + R"("})");
}

// What the page gets for the same faults of the controller API, through the proxy.
TEST_F(ControllerApiRequestTest, ThePageGetsA502ForAnAnswerItCannotHave) {
  TestResponse one_past = TestResponse::text(200, std::string(BOUND + 1, 'b'), "application/json");
  one_past.chunked = true;
  one_past.chunk_size = 64 * 1024;
  struct Case {
    const char* name;
    TestResponse response;
    std::string body;
  };
  TestResponse head_cut;
  head_cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  TestResponse error_head_cut;
  error_head_cut.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n";
  TestResponse body_cut;
  body_cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort";
  const std::string failed = R"({"error": "Script API request failed: )";
  const std::string head_cut_body = failed + "incomplete answer: " + api_.url("/api/scripts") +
                                    R"( closed the connection inside its headers"})";
  const std::vector<Case> cases = {
      {"success body past the bound", one_past, failed + TOO_LARGE + R"("})"},
      {"head cut off before its blank line", head_cut, head_cut_body},
      {"head of a 401 cut off", error_head_cut, head_cut_body},
      {"body shorter than its Content-Length", body_cut,
       failed + R"(transfer closed with 5 bytes remaining to read"})"},
  };
  const PageClient page = start_local_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.route("/api/scripts", c.response);
    const RawAnswer answer = page.call("GET", "/scripts", SESSION_ID);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(ControllerApiRequest, ContentTypesThatCouldBreakTheHeadFallBackToJson) {
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    std::string given, expected;
  };
  const std::vector<Case> cases = {
      {"", json},
      {"text/x-palvorn; charset=utf-8", "text/x-palvorn; charset=utf-8"},
      {"text/html\rSet-Cookie: a=1", json},
      {"text/html\nSet-Cookie: a=1", json},
      {"text/html\t; x=1", json},
      {std::string("text/html\0", 10), json},
      {"text/html\x1F", json},
      {"text/html\x7F", json},
      {"text/html; charset=caf\xC3\xA9", json},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_content_type(c.given), c.expected) << c.given;
  }
}

}  // namespace
}  // namespace palvorn::server
