// Outbound calls against loopback stand-ins: status failures, refusals, time-outs, redirects,
// bodies and what goes on the wire.
#include "launcher/net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "launcher/platform/interrupt.h"
#include "launcher/platform/socket.h"
#include "tests/support/error_of.h"
#include "tests/support/http_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::net::http_test {
namespace {

// --- Status failures, refusals, time-outs ----------------------------------------------------

TEST_F(HttpTest, StatusOutside2xxIsAnHttpStatusError) {
  struct Case {
    TestResponse response;
    int status;
    std::string reason;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
  };
  TestResponse custom_reason =
      TestResponse::text(500, "{\"error\": \"broken\"}", "application/json");
  custom_reason.reason = "Broken Thing";
  TestResponse chunked_body = TestResponse::text(503, std::string(40000, 'b'));
  chunked_body.chunked = true;
  chunked_body.chunk_size = 1000;
  TestResponse no_location = TestResponse::text(302, "nowhere to go");
  TestResponse no_reason;
  no_reason.raw = "HTTP/1.1 404\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ngone";
  const std::vector<Case> cases = {
      {TestResponse::text(404, "page not found here"), 404, "Not Found", "page not found here"},
      {custom_reason, 500, "Broken Thing", "{\"error\": \"broken\"}", "application/json"},
      {chunked_body, 503, "Service Unavailable", std::string(40000, 'b')},
      {no_location, 302, "Found", "nowhere to go"},
      {no_reason, 404, "Not Found", "gone", "text/plain"},
  };
  HttpTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.route("/status", c.response);
    try {
      urlopen(server.url("/status"), std::chrono::seconds(5), SYSTEM_STORE);
      ADD_FAILURE() << "status " << c.status << " came back as a response";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(c.status, e.status());
      EXPECT_EQ(c.reason, e.reason());
      EXPECT_EQ("HTTP Error " + std::to_string(c.status) + ": " + c.reason, e.what());
      EXPECT_EQ(c.body, e.body());
      EXPECT_EQ(c.content_type, find_header(e.headers(), "content-type"));
    }
  }
}

// An error answer's body is kept for the caller, but an endless one must not fill memory.
TEST_F(HttpTest, EndlessErrorBodyIsCut) {
  TestResponse endless = TestResponse::endless();
  endless.status = 500;
  HttpTestServer server;
  server.route("/endless-error", endless);
  try {
    urlopen(server.url("/endless-error"), std::chrono::seconds(5), SYSTEM_STORE);
    FAIL() << "no failure";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(500, e.status());
    EXPECT_GT(e.body().size(), 15u << 20);
    EXPECT_LE(e.body().size(), 16u << 20);
  }
}

TEST_F(HttpTest, RefusedConnectionIsRecognisable) {
  const auto port = test_support::unused_loopback_port();
  try {
    urlopen("http://127.0.0.1:" + std::to_string(port) + "/", std::chrono::seconds(5),
            SYSTEM_STORE);
    FAIL() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.refused());
    EXPECT_TRUE(platform::is_refused_error(e.os_errno())) << e.os_errno();
  }
}

TEST_F(HttpTest, OtherNetworkFailuresAreNotRefusals) {
  TestResponse silent;
  silent.delay_before = 10;
  TestResponse reset;
  reset.reset_after = 0;
  TestResponse cut_short = TestResponse::text(200, "only part");
  cut_short.declared_length = 1000;
  TestResponse reset_in_body = TestResponse::text(200, std::string(100000, 'r'));
  reset_in_body.reset_after = 50000;
  struct Case {
    const char* name;
    TestResponse response;
    bool fails_at_open;
  };
  const std::vector<Case> cases = {
      {"no answer within the time-out", silent, true},
      {"reset before the answer", reset, true},
      {"body shorter than its Content-Length", cut_short, false},
      {"reset in the body", reset_in_body, false},
  };
  HttpTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/fail", c.response);
    const auto start = Clock::now();
    try {
      auto response = urlopen(server.url("/fail"), std::chrono::milliseconds(500), SYSTEM_STORE);
      EXPECT_FALSE(c.fails_at_open);
      response->read_all();
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
      EXPECT_FALSE(e.refused()) << e.what();
    }
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// An answer that stops short is a network failure, never a response or a status: one that ends
// inside its head (whatever its status), and a body that ends before its length or last chunk.
TEST_F(HttpTest, AnswerCutShortIsANetworkFailure) {
  HttpTestServer server;
  struct Case {
    const char* name;
    std::string raw;
    std::string message;  // empty: curl's own reason
  };
  const std::string head_cut =
      "incomplete answer: " + server.url("/cut") + " closed the connection inside its headers";
  const std::vector<Case> cases = {
      {"head without its blank line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
       head_cut},
      {"head of an error status without its blank line",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n", head_cut},
      {"head of a redirect without its blank line",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n", head_cut},
      {"status line alone", "HTTP/1.1 200 OK\r\n", head_cut},
      {"body shorter than its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       ""},
      {"chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse response;
    response.raw = c.raw;
    server.route("/cut", response);
    try {
      auto answer = urlopen(server.url("/cut?q=1"), std::chrono::seconds(5), SYSTEM_STORE);
      answer->read_all();
      ADD_FAILURE() << "no failure";
    } catch (const HttpStatusError& e) {
      ADD_FAILURE() << "a status: " << e.what();
    } catch (const NetworkError& e) {
      EXPECT_FALSE(e.refused());
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

// The time-out bounds each wait, not the whole transfer: a body that keeps coming, slowly, is
// read to its end even when it takes longer than the time-out.
TEST_F(HttpTest, TimeOutIsPerOperationNotForTheWholeTransfer) {
  TestResponse slow = TestResponse::text(200, std::string(12, 's'));
  slow.chunk_size = 1;
  slow.delay_per_chunk = 0.15;
  HttpTestServer server;
  server.route("/slow", slow);
  EXPECT_EQ(std::string(12, 's'),
            urlopen(server.url("/slow"), std::chrono::seconds(1), SYSTEM_STORE)->read_all());
}

// A silent peer's failure names what it waited for (without the query or the credentials,
// which may be secret), and a deadline ends a body that keeps dripping.
TEST_F(HttpTest, TimeOutsNameTheUrlAndADeadlineEndsASlowDrip) {
  TestResponse silent;
  silent.delay_before = 10;
  TestResponse drip = TestResponse::text(200, std::string(100, 'd'));
  drip.chunk_size = 1;
  drip.delay_per_chunk = 0.2;
  HttpTestServer server;
  server.route("/silent", silent);
  server.route("/drip", drip);
  const std::string shown = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string with_credentials =
      "http://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/silent?token=t0k";
  struct Case {
    const char* name;
    std::string url;
    std::optional<Clock::time_point> deadline;
    std::string message;
  };
  const Case cases[] = {
      {"silent peer", server.url("/silent"), std::nullopt,
       "timed out: no answer from " + shown + "/silent within 0.5 seconds"},
      {"silent peer, secret parts left out", with_credentials, std::nullopt,
       "timed out: no answer from " + shown + "/silent within 0.5 seconds"},
      {"slow drip past the deadline", server.url("/drip"), Clock::now() + std::chrono::seconds(1),
       "timed out: " + shown + "/drip did not finish in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.deadline =
        c.deadline ? std::optional(Clock::now() + std::chrono::seconds(1)) : std::nullopt;
    const auto start = Clock::now();
    try {
      urlopen(request, std::chrono::milliseconds(500), SYSTEM_STORE)->read_all();
      ADD_FAILURE() << "no time-out";
    } catch (const NetworkError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.os_errno(), ETIMEDOUT);
    }
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// --- Redirects -------------------------------------------------------------------------------

TEST_F(HttpTest, RedirectsReportTheFinalUrl) {
  HttpTestServer first;
  HttpTestServer second;
  second.route("/final", [](const TestRequest& r) { return TestResponse::text(200, r.method); });
  first.route("/elsewhere", TestResponse::redirect(302, second.url("/final?x=1")));
  first.route("/relative", TestResponse::redirect(301, "/hop"));
  first.route("/hop", TestResponse::redirect(307, second.url("/final")));
  first.route("/see-other", TestResponse::redirect(303, second.url("/final")));
  struct Case {
    std::string path;
    std::string method;
    std::string final_url;
    std::string final_method;
  };
  const std::vector<Case> cases = {
      {"/elsewhere", "GET", second.url("/final?x=1"), "GET"},
      {"/relative", "GET", second.url("/final"), "GET"},
      {"/see-other", "POST", second.url("/final"), "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request{first.url(c.path), c.method, {}, std::nullopt};
    if (c.method == "POST") request.body = "payload";
    auto response = urlopen(request, std::chrono::seconds(5), SYSTEM_STORE);
    EXPECT_EQ(c.final_url, response->url());
    EXPECT_EQ(c.final_method, response->read_all());
  }
}

TEST_F(HttpTest, RedirectLoopIsANetworkFailure) {
  HttpTestServer server;
  server.route("/loop", TestResponse::redirect(302, "/loop"));
  EXPECT_THROW(urlopen(server.url("/loop"), std::chrono::seconds(5), SYSTEM_STORE), NetworkError);
  EXPECT_LE(server.request_count(), 12u);
}

// A request that follows no redirect sends nothing where the peer points: every 3xx answer is
// the final one, and so an HttpStatusError that keeps its Location for the caller to judge.
TEST_F(HttpTest, RedirectsNotFollowedAreStatusErrors) {
  HttpTestServer first;
  HttpTestServer elsewhere;
  elsewhere.route("*", TestResponse::json(200, R"({"reached": true})"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    first.route("/moved", TestResponse::redirect(status, elsewhere.url("/json/version")));
    for (const char* method : {"GET", "POST"}) {
      HttpRequest request{first.url("/moved"), method, {}, std::nullopt};
      if (std::string(method) == "POST") request.body = R"({"refresh_token": "r"})";
      request.follow_redirects = false;
      try {
        urlopen(request, std::chrono::seconds(5), SYSTEM_STORE);
        ADD_FAILURE() << method << " came back as a response";
      } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), status);
        EXPECT_EQ(e.body(), "redirecting");
        EXPECT_EQ(find_header(e.headers(), "Location"), elsewhere.url("/json/version"));
      }
    }
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(HttpTest, UrlOfAnAnswerWithoutRedirectIsTheRequestUrl) {
  HttpTestServer server;
  server.route("/here", TestResponse::text(200, "x"));
  EXPECT_EQ(server.url("/here?q=2"),
            urlopen(server.url("/here?q=2"), std::chrono::seconds(5), SYSTEM_STORE)->url());
}

// --- Bodies ----------------------------------------------------------------------------------

TEST_F(HttpTest, BoundedReadStopsAtItsBoundOnAnEndlessBody) {
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  TestResponse endless;
  endless.close_delimited = true;
  endless.source = [produced] {
    produced->fetch_add(1);
    return std::string(64 * 1024, 'e');
  };
  HttpTestServer server;
  server.route("/endless", endless);
  auto response = urlopen(server.url("/endless"), std::chrono::seconds(5), SYSTEM_STORE);
  for (std::size_t bound : {1u, 1000u, 100000u, 1u << 20}) {
    const std::string piece = response->read(bound);
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), bound);
  }
  // A client that kept receiving would have taken gigabytes by now; one that paused stays
  // within what the sockets' buffers hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(produced->load() * 64 * 1024, 64u << 20);
  response->close();
}

TEST_F(HttpTest, PiecesJoinToTheWholeBody) {
  constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;
  HttpTestServer server;
  server.route("/pattern", [](const TestRequest&) { return TestResponse::patterned(size); });
  for (std::size_t bound : {std::size_t{70001}, std::size_t{1} << 20}) {
    SCOPED_TRACE(bound);
    auto response = urlopen(server.url("/pattern"), std::chrono::seconds(5), SYSTEM_STORE);
    std::string whole;
    for (std::string piece = response->read(bound); !piece.empty(); piece = response->read(bound)) {
      ASSERT_LE(piece.size(), bound);
      whole += piece;
    }
    ASSERT_EQ(size, whole.size());
    for (std::uint64_t i = 0; i < size; i += 4093) {
      ASSERT_EQ(TestResponse::pattern_byte(i), whole[i]) << "offset " << i;
    }
    EXPECT_EQ("", response->read(bound));
  }
}

TEST_F(HttpTest, ReadAllAfterAPieceGivesTheRest) {
  HttpTestServer server;
  server.route("/abc", TestResponse::text(200, "abcdefghij"));
  auto response = urlopen(server.url("/abc"), std::chrono::seconds(5), SYSTEM_STORE);
  EXPECT_EQ("abc", response->read(3));
  EXPECT_EQ("defghij", response->read_all());
  EXPECT_EQ("", response->read_all());
}

TEST_F(HttpTest, BodyFramings) {
  TestResponse chunked = TestResponse::text(200, "chunked body in pieces");
  chunked.chunked = true;
  chunked.chunk_size = 5;
  TestResponse until_close = TestResponse::text(200, "until the connection closes");
  until_close.close_delimited = true;
  TestResponse longer = TestResponse::text(200, "0123456789extra");
  longer.declared_length = 10;
  TestResponse empty = TestResponse::text(200, "");
  struct Case {
    const char* name;
    TestResponse response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chunked without Content-Length", chunked, "chunked body in pieces"},
      {"close-delimited", until_close, "until the connection closes"},
      {"more bytes than declared", longer, "0123456789"},
      {"empty body", empty, ""},
  };
  HttpTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/body", c.response);
    EXPECT_EQ(c.expected,
              urlopen(server.url("/body"), std::chrono::seconds(5), SYSTEM_STORE)->read_all());
  }
}

// --- What goes on the wire -------------------------------------------------------------------

// Only the caller's headers and the User-Agent of the settings, unless the request names its
// own User-Agent.
TEST_F(HttpTest, SendsOnlyTheCallersHeaders) {
  HttpTestServer server;
  server.route("/echo", [](const TestRequest& r) { return TestResponse::text(200, r.body); });
  const HttpSettings with_agent{"", "PalVorn/9.8.7"};
  struct Case {
    HttpRequest request;
    HttpSettings settings;
    std::string method;
    std::set<std::string> headers;
    std::string user_agent;  // expected; empty: none sent
  };
  const std::vector<Case> cases = {
      {{server.url("/echo"), "GET", {}, std::nullopt}, SYSTEM_STORE, "GET", {"Host"}, ""},
      {{server.url("/echo"), "POST", {{"X-Token-Free", "1"}}, "{}"},
       SYSTEM_STORE,
       "POST",
       {"Host", "Content-Length", "X-Token-Free"},
       ""},
      {{server.url("/echo"), "put", {{"Content-Type", "application/json"}}, "[1]"},
       SYSTEM_STORE,
       "PUT",
       {"Host", "Content-Length", "Content-Type"},
       ""},
      {{server.url("/echo"), "DELETE", {}, std::nullopt}, SYSTEM_STORE, "DELETE", {"Host"}, ""},
      {{server.url("/echo"), "GET", {{"Accept", "application/json"}}, std::nullopt},
       with_agent,
       "GET",
       {"Host", "User-Agent", "Accept"},
       "PalVorn/9.8.7"},
      {{server.url("/echo"), "GET", {{"user-agent", "Other/1"}}, std::nullopt},
       with_agent,
       "GET",
       {"Host", "user-agent"},
       "Other/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.settings.user_agent);
    server.clear_requests();
    EXPECT_EQ(c.request.body.value_or(""),
              urlopen(c.request, std::chrono::seconds(5), c.settings)->read_all());
    ASSERT_EQ(1u, server.request_count());
    const TestRequest got = server.requests().front();
    EXPECT_EQ(c.method, got.method);
    EXPECT_EQ(c.headers, header_names(got));
    EXPECT_EQ(c.user_agent, got.header("User-Agent"));
    for (const auto& [name, value] : c.request.headers) EXPECT_EQ(value, got.header(name));
  }
}

TEST_F(HttpTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  HttpTestServer server;
  HttpRequest request{server.url("/"), "GET", {{"X-Injected", "a\r\nHost: evil"}}, std::nullopt};
  try {
    urlopen(request, std::chrono::seconds(5), SYSTEM_STORE);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string("Invalid HTTP header: X-Injected"), e.what());
  }
  EXPECT_EQ(0u, server.connection_count());
}

TEST_F(HttpTest, ResponseKeepsStatusReasonAndHeadersInOrder) {
  TestResponse r = TestResponse::text(201, "made");
  r.headers.emplace_back("X-First", "1");
  r.headers.emplace_back("x-second", "2");
  HttpTestServer server;
  server.route("/made", r);
  auto response = urlopen(server.url("/made"), std::chrono::seconds(5), SYSTEM_STORE);
  EXPECT_EQ(201, response->status());
  EXPECT_EQ("Created", response->reason());
  ASSERT_GE(response->headers().size(), 3u);
  EXPECT_EQ("Content-Type", response->headers()[0].first);
  EXPECT_EQ("X-First", response->headers()[1].first);
  EXPECT_EQ("x-second", response->headers()[2].first);
  EXPECT_EQ("2", response->header("X-SECOND"));
  EXPECT_EQ("", response->header("X-Missing"));
}

}  // namespace
}  // namespace palvorn::net::http_test
