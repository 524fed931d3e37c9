// The calls built on the HTTP layer (request_json, wait_for_http), and transfers under interrupts
// and from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "launcher/net/http.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/socket.h"
#include "tests/support/error_of.h"
#include "tests/support/http_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::net::http_test {
namespace {

// --- request_json ----------------------------------------------------------------------------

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
    EXPECT_EQ(up,
              wait_for_http(server.url("/json/version"), std::chrono::seconds(5), SYSTEM_STORE));
    EXPECT_LT(seconds_since(start), 1.0);
    ASSERT_EQ(1u, server.request_count());
    EXPECT_EQ((std::set<std::string>{"Host"}), header_names(server.requests().front()));
  }
}

TEST_F(HttpTest, WaitForHttpOnAPortWithoutListenerGivesUpAfterTheTimeOut) {
  const auto port = test_support::unused_loopback_port();
  const auto start = Clock::now();
  EXPECT_FALSE(wait_for_http("http://127.0.0.1:" + std::to_string(port) + "/json/version",
                             std::chrono::seconds(1), SYSTEM_STORE));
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
  EXPECT_FALSE(wait_for_http(server.url("/json/version"), std::chrono::seconds(1), SYSTEM_STORE));
  // About four attempts in one second: clearly more than one, clearly not a busy loop.
  EXPECT_GE(server.request_count(), 2u);
  EXPECT_LE(server.request_count(), 8u);
}

TEST_F(HttpTest, WaitForHttpMakesAtLeastOneFullAttempt) {
  TestResponse late = TestResponse::text(200, "up");
  late.delay_before = 0.7;
  HttpTestServer server;
  server.route("/json/version", late);
  EXPECT_TRUE(
      wait_for_http(server.url("/json/version"), std::chrono::milliseconds(500), SYSTEM_STORE));
  EXPECT_EQ(1u, server.request_count());
  EXPECT_FALSE(wait_for_http(server.url("/json/version"), std::chrono::seconds(0), SYSTEM_STORE));
  EXPECT_EQ(1u, server.request_count());
}

TEST_F(HttpTest, WaitForHttpAttemptEndsAfterOneSecond) {
  TestResponse silent;
  silent.delay_before = 30;
  HttpTestServer server;
  server.route("/json/version", silent);
  const auto start = Clock::now();
  EXPECT_FALSE(
      wait_for_http(server.url("/json/version"), std::chrono::milliseconds(100), SYSTEM_STORE));
  EXPECT_LT(seconds_since(start), 3.0);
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
          auto response = urlopen(server.url("/long"), std::chrono::seconds(60), SYSTEM_STORE);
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
          if (urlopen(server.url(target), std::chrono::seconds(5), SYSTEM_STORE)->read_all() ==
              target)
            ++good;
        } catch (...) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(30, good.load());
}

}  // namespace
}  // namespace palvorn::net::http_test
