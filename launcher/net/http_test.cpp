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
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::net {
namespace {

using test_support::error_of;
using test_support::HttpTestServer;
using test_support::ScopedEnv;
using test_support::TestCa;
using test_support::TestRequest;
using test_support::TestResponse;
using test_support::TlsFiles;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// No CA bundle (the system store decides) and no User-Agent.
const HttpSettings SYSTEM_STORE{};

std::set<std::string> header_names(const TestRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  return names;
}

class HttpTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_interrupt(); }
  test_support::ScopedHome home_;
  // The tests decide about proxies themselves.
  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
};

// --- TLS -------------------------------------------------------------------------------------

class HttpTlsTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    trusted_ = new TestCa("PalVorn Trusted Test CA");
    other_ = new TestCa("PalVorn Unrelated Test CA");
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
  }
  static TlsFiles files(const test_support::TestCertificate& c) {
    return {c.cert_path.string(), c.key_path.string()};
  }
  // Trusts exactly the roots of the trusted test CA.
  static HttpSettings trusting_test_ca() { return {trusted_->ca_cert_path(), ""}; }
  static TestCa* trusted_;
  static TestCa* other_;
};
TestCa* HttpTlsTest::trusted_ = nullptr;
TestCa* HttpTlsTest::other_ = nullptr;

TEST_F(HttpTlsTest, CertificateChecks) {
  struct Case {
    const char* name;
    const TestCa* issuer;                 // who signs the server's certificate
    std::vector<std::string> cert_names;  // empty: the default loopback leaf
    const char* host;                     // host name in the URL
    bool passes;
  };
  const std::vector<Case> cases = {
      {"trusted CA, IP address", trusted_, {}, "127.0.0.1", true},
      {"trusted CA, localhost", trusted_, {}, "localhost", true},
      // The other CA's root is trusted by no store at all, the bundle included.
      {"another CA", other_, {}, "127.0.0.1", false},
      {"trusted CA, wrong host name", trusted_, {"elsewhere.example"}, "127.0.0.1", false},
  };
  const HttpSettings settings = trusting_test_ca();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = c.cert_names.empty() ? c.issuer->leaf() : c.issuer->issue(c.cert_names);
    HttpTestServer server(files(cert));
    server.route("/secure", TestResponse::text(200, "secret-free payload"));
    if (c.passes) {
      auto response = urlopen(server.url("/secure", c.host), 5, settings);
      EXPECT_EQ(200, response->status());
      EXPECT_EQ("secret-free payload", response->read_all());
    } else {
      try {
        urlopen(server.url("/secure", c.host), 5, settings);
        ADD_FAILURE() << "an unverified certificate was accepted";
      } catch (const NetworkError& e) {
        EXPECT_FALSE(e.refused());
        const std::string reason = e.what();
        EXPECT_TRUE(reason.find("certificate") != std::string::npos ||
                    reason.find("SSL: no alternative") != std::string::npos)
            << reason;
      }
      // The handshake failed, so no request ever reached the server.
      EXPECT_EQ(0u, server.request_count());
    }
  }
}

// Without a CA bundle the system store decides; a test root is in no system store, and there is
// no fallback to an unverified connection.
TEST_F(HttpTlsTest, WithoutBundleTheSystemStoreDecides) {
  HttpTestServer server(files(trusted_->leaf()));
  server.route("/", TestResponse::text(200, "ok"));
  try {
    urlopen(server.url("/"), 5, SYSTEM_STORE);
    FAIL() << "a root outside the system store was trusted";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

// Plain http never uses TLS, whatever the bundle says (even a bundle that does not exist).
TEST_F(HttpTlsTest, PlainHttpIsSentWithoutTls) {
  for (const std::string& bundle :
       {trusted_->ca_cert_path().string(), std::string("/nonexistent")}) {
    SCOPED_TRACE(bundle);
    HttpTestServer server;
    server.route("/plain", TestResponse::text(200, "plain"));
    EXPECT_EQ("plain", urlopen(server.url("/plain"), 5, HttpSettings{bundle, ""})->read_all());
    ASSERT_EQ(1u, server.request_count());
  }
}

// --- Status failures, refusals, time-outs ----------------------------------------------------

// How request_json reads a body: any JSON value; not UTF-8, not JSON, or nested deep enough that
// copying the value would exhaust the stack, an Error naming the URL.
TEST(JsonResponse, ReadsAnyJsonValueAndRefusesTheRest) {
  const std::string url = "http://127.0.0.1:1/json/list";
  EXPECT_EQ(parse_json_response(R"([{"a": [[1]]}])", url), Json::parse(R"([{"a": [[1]]}])"));
  EXPECT_EQ(parse_json_response("\"text\"", url), "text");
  struct Case {
    std::string body, message;
  };
  const Case cases[] = {
      {"[\"\xff\"]", "Response from " + url + " is not UTF-8 text"},
      {std::string(200000, '[') + std::string(200000, ']'),
       "Response from " + url + " is not valid JSON: it nests deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_support::error_of([&] { parse_json_response(c.body, url); }), c.message);
  }
  // A number too large for a double fails as the parser's other refusals do.
  for (const char* body : {"[1,", "41e308", R"({"id": -1e999})"}) {
    const std::string message = test_support::error_of([&] { parse_json_response(body, url); });
    EXPECT_EQ(message.rfind("Response from " + url + " is not valid JSON: ", 0), 0u) << message;
  }
}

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
      urlopen(server.url("/status"), 5, SYSTEM_STORE);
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
    urlopen(server.url("/endless-error"), 5, SYSTEM_STORE);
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
    urlopen("http://127.0.0.1:" + std::to_string(port) + "/", 5, SYSTEM_STORE);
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
      auto response = urlopen(server.url("/fail"), 0.5, SYSTEM_STORE);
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
      auto answer = urlopen(server.url("/cut?q=1"), 5, SYSTEM_STORE);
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
  EXPECT_EQ(std::string(12, 's'), urlopen(server.url("/slow"), 1, SYSTEM_STORE)->read_all());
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
      urlopen(request, 0.5, SYSTEM_STORE)->read_all();
      ADD_FAILURE() << "no time-out";
    } catch (const NetworkError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.os_errno(), ETIMEDOUT);
    }
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// The listing and manifest bodies are the peer's word: past the bound the read stops, whether
// the Content-Length announces it or the body just keeps coming.
TEST_F(HttpTest, RequestJsonStopsAtItsBound) {
  HttpTestServer server;
  TestResponse announced = TestResponse::patterned(100u << 20);
  TestResponse endless_chunked = TestResponse::endless();
  endless_chunked.chunked = true;
  server.route("/announced", announced);
  server.route("/endless", TestResponse::endless());
  server.route("/chunked", endless_chunked);
  server.route("/small", TestResponse::json(200, "[" + std::string(998, ' ') + "]"));
  for (const char* path : {"/announced", "/endless", "/chunked"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of([&] { request_json(server.url(path), SYSTEM_STORE); }),
              "Response from " + server.url(path) + " exceeds 16777216 bytes.");
  }
  // The bound is inclusive.
  EXPECT_TRUE(request_json(server.url("/small"), SYSTEM_STORE, {1000, std::nullopt}).is_array());
  EXPECT_EQ(error_of([&] {
              request_json(server.url("/small"), SYSTEM_STORE, {999, std::nullopt});
            }),
            "Response from " + server.url("/small") + " exceeds 999 bytes.");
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
    auto response = urlopen(request, 5, SYSTEM_STORE);
    EXPECT_EQ(c.final_url, response->url());
    EXPECT_EQ(c.final_method, response->read_all());
  }
}

TEST_F(HttpTest, RedirectLoopIsANetworkFailure) {
  HttpTestServer server;
  server.route("/loop", TestResponse::redirect(302, "/loop"));
  EXPECT_THROW(urlopen(server.url("/loop"), 5, SYSTEM_STORE), NetworkError);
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
        urlopen(request, 5, SYSTEM_STORE);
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
  EXPECT_EQ(server.url("/here?q=2"), urlopen(server.url("/here?q=2"), 5, SYSTEM_STORE)->url());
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
  auto response = urlopen(server.url("/endless"), 5, SYSTEM_STORE);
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
    auto response = urlopen(server.url("/pattern"), 5, SYSTEM_STORE);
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
  auto response = urlopen(server.url("/abc"), 5, SYSTEM_STORE);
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
    EXPECT_EQ(c.expected, urlopen(server.url("/body"), 5, SYSTEM_STORE)->read_all());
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
    EXPECT_EQ(c.request.body.value_or(""), urlopen(c.request, 5, c.settings)->read_all());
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
    urlopen(request, 5, SYSTEM_STORE);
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
  auto response = urlopen(server.url("/made"), 5, SYSTEM_STORE);
  EXPECT_EQ(201, response->status());
  EXPECT_EQ("Created", response->reason());
  ASSERT_GE(response->headers().size(), 3u);
  EXPECT_EQ("Content-Type", response->headers()[0].first);
  EXPECT_EQ("X-First", response->headers()[1].first);
  EXPECT_EQ("x-second", response->headers()[2].first);
  EXPECT_EQ("2", response->header("X-SECOND"));
  EXPECT_EQ("", response->header("X-Missing"));
}

// Loopback requests never use a proxy; others follow the environment, whose no_proxy list is
// still honoured.
TEST_F(HttpTest, ProxyFromTheEnvironmentExceptForLoopback) {
  HttpTestServer proxy;
  proxy.route("*",
              [](const TestRequest& r) { return TestResponse::text(200, "proxied " + r.target); });
  HttpTestServer direct;
  direct.route("/direct", TestResponse::text(200, "direct"));
  http_proxy_.set(proxy.origin());
  struct Case {
    std::optional<std::string> no_proxy;
    std::string url;
    std::string expected;  // empty: the request fails (the host does not resolve)
  };
  const std::vector<Case> cases = {
      {std::nullopt, "http://updates.palvorn.invalid/x",
       "proxied http://updates.palvorn.invalid/x"},
      {std::nullopt, direct.url("/direct"), "direct"},
      {std::nullopt, direct.url("/direct", "localhost"), "direct"},
      {"palvorn.invalid", direct.url("/direct"), "direct"},
      {"palvorn.invalid", "http://updates.palvorn.invalid/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " no_proxy=" + c.no_proxy.value_or("(unset)"));
    no_proxy_.set(c.no_proxy);
    if (c.expected.empty()) {
      EXPECT_THROW(urlopen(c.url, 5, SYSTEM_STORE), NetworkError);
    } else {
      EXPECT_EQ(c.expected, urlopen(c.url, 5, SYSTEM_STORE)->read_all());
    }
  }
  EXPECT_EQ(1u, proxy.request_count());
}

// --- Interrupts and threads ------------------------------------------------------------------

TEST_F(HttpTest, InterruptAbortsATransferPromptly) {
  TestResponse trickle;
  trickle.source = [] { return std::string(10, 't'); };
  trickle.delay_per_chunk = 0.05;
  TestResponse silent;
  silent.delay_before = 30;
  struct Case {
    const char* name;
    TestResponse response;
  };
  for (const auto& c : std::vector<Case>{{"in the body", trickle}, {"before the answer", silent}}) {
    SCOPED_TRACE(c.name);
    platform::clear_interrupt();
    HttpTestServer server;
    server.route("/long", c.response);
    std::thread interrupter([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      platform::request_interrupt();
    });
    const auto start = Clock::now();
    EXPECT_THROW(
        {
          auto response = urlopen(server.url("/long"), 60, SYSTEM_STORE);
          response->read_all();
        },
        Interrupted);
    interrupter.join();
    EXPECT_LT(seconds_since(start), 3.0);
  }
}

TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  HttpTestServer server;
  server.route("/n", [](const TestRequest& r) { return TestResponse::text(200, r.target); });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string target = "/n?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        try {
          if (urlopen(server.url(target), 5, SYSTEM_STORE)->read_all() == target) ++good;
        } catch (...) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(30, good.load());
}

// --- request_json ----------------------------------------------------------------------------

TEST_F(HttpTest, RequestJsonReturnsAnyJsonValueUnchanged) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"[1, \"two\", null]", Json::array({1, "two", nullptr})},
      {"42", Json(42)},
      {"-1.5e3", Json(-1500.0)},
      {"\"just text \\u00e9\"", Json("just text \xC3\xA9")},
      {"{\"b\": 1, \"a\": [true]}", Json::parse("{\"b\": 1, \"a\": [true]}")},
      {"null", Json(nullptr)},
  };
  HttpTestServer server;
  const HttpSettings settings{"", "PalVorn/9.8.7"};
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    server.route("/json", TestResponse::json(200, body));
    const Json got = request_json(server.url("/json"), settings);
    EXPECT_EQ(expected, got);
    EXPECT_EQ(expected.dump(), got.dump());
  }
  for (const auto& r : server.requests()) {
    EXPECT_EQ((std::set<std::string>{"Host", "User-Agent"}), header_names(r));
    EXPECT_EQ("PalVorn/9.8.7", r.header("User-Agent"));
  }
}

TEST_F(HttpTest, RequestJsonRefusesBodiesThatAreNotUtf8Json) {
  HttpTestServer server;
  const std::string url = server.url("/bad");
  const std::string not_utf8 = "Response from " + url + " is not UTF-8 text";
  struct Case {
    std::string body;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"\"\xC0\xAF\"", false},          // overlong
      {"\"\xED\xA0\x80\"", false},      // surrogate
      {"\"\xE2\x82\"", false},          // cut short
      {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xFF\"", false},              // never valid
      {"{\"a\": }", true},              // UTF-8, not JSON
      {"", true},                       // empty
      {"[1] trailing", true},           // JSON followed by junk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.route("/bad", TestResponse::json(200, c.body));
    try {
      request_json(url, SYSTEM_STORE);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::string message = e.what();
      if (c.utf8) {
        EXPECT_EQ(0u, message.rfind("Response from " + url + " is not valid JSON: ", 0)) << message;
      } else {
        EXPECT_EQ(not_utf8, message);
      }
    }
  }
  server.route("/bad", TestResponse::json(200, "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""));
  EXPECT_EQ(Json("\xE2\x82\xAC \xF0\x9F\x98\x80"), request_json(url, SYSTEM_STORE));
}

TEST_F(HttpTest, RequestJsonPassesFailuresThrough) {
  HttpTestServer server;
  server.route("/gone", TestResponse::json(404, "{\"error\": \"gone\"}"));
  try {
    request_json(server.url("/gone"), SYSTEM_STORE);
    FAIL() << "no failure";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(404, e.status());
    EXPECT_EQ("{\"error\": \"gone\"}", e.body());
  }
  try {
    request_json("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()),
                 SYSTEM_STORE);
    FAIL() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.refused());
  }
}

// --- wait_for_http ---------------------------------------------------------------------------

TEST_F(HttpTest, WaitForHttpAnswersAtOnceWithTheStatusClass) {
  const std::vector<std::pair<int, bool>> cases = {{200, true}, {301, true},  {404, true},
                                                   {499, true}, {500, false}, {503, false}};
  HttpTestServer server;
  for (const auto& [status, up] : cases) {
    SCOPED_TRACE(status);
    TestResponse r = TestResponse::text(status, "status body");
    if (status == 301) r.headers.emplace_back("Location", "/elsewhere");
    server.route("/json/version", r);
    server.clear_requests();
    const auto start = Clock::now();
    EXPECT_EQ(up, wait_for_http(server.url("/json/version"), 5, SYSTEM_STORE));
    EXPECT_LT(seconds_since(start), 1.0);
    ASSERT_EQ(1u, server.request_count());
    EXPECT_EQ((std::set<std::string>{"Host"}), header_names(server.requests().front()));
  }
}

TEST_F(HttpTest, WaitForHttpOnAPortWithoutListenerGivesUpAfterTheTimeOut) {
  const auto port = test_support::unused_loopback_port();
  const auto start = Clock::now();
  EXPECT_FALSE(wait_for_http("http://127.0.0.1:" + std::to_string(port) + "/json/version", 1.0,
                             SYSTEM_STORE));
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 3.0);
}

// Attempts that get no answer are spaced about 0.25 seconds apart.
TEST_F(HttpTest, WaitForHttpRetriesAfterAttemptsWithoutAnswer) {
  TestResponse reset;
  reset.reset_after = 0;
  HttpTestServer server;
  server.route("*", reset);
  EXPECT_FALSE(wait_for_http(server.url("/json/version"), 1.0, SYSTEM_STORE));
  // About four attempts in one second: clearly more than one, clearly not a busy loop.
  EXPECT_GE(server.request_count(), 2u);
  EXPECT_LE(server.request_count(), 8u);
}

TEST_F(HttpTest, WaitForHttpMakesAtLeastOneFullAttempt) {
  TestResponse late = TestResponse::text(200, "up");
  late.delay_before = 0.7;
  HttpTestServer server;
  server.route("/json/version", late);
  EXPECT_TRUE(wait_for_http(server.url("/json/version"), 0.5, SYSTEM_STORE));
  EXPECT_EQ(1u, server.request_count());
  EXPECT_FALSE(wait_for_http(server.url("/json/version"), 0, SYSTEM_STORE));
  EXPECT_EQ(1u, server.request_count());
}

TEST_F(HttpTest, WaitForHttpAttemptEndsAfterOneSecond) {
  TestResponse silent;
  silent.delay_before = 30;
  HttpTestServer server;
  server.route("/json/version", silent);
  const auto start = Clock::now();
  EXPECT_FALSE(wait_for_http(server.url("/json/version"), 0.1, SYSTEM_STORE));
  EXPECT_LT(seconds_since(start), 3.0);
}

}  // namespace
}  // namespace palvorn::net
