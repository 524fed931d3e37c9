// How the local server reads a request against a raw-socket client: the request line and head,
// the body by its Content-Length and its bounds, and the answers of the layer to what it refuses.
// Every answer is compared byte for byte, with only the Date value masked.
#include <gtest/gtest.h>

#include "launcher/server/server.h"
#include "tests/support/local_server_fixture.h"
#include "tests/support/raw_http.h"

namespace palvorn::server {
namespace {

using test_support::mask_http_date;
using test_support::RawConnection;

using namespace local_server_test;

TEST_F(LocalServer, LayerAnswersOtherMethodsAndMalformedRequests) {
  start();
  const std::string p = std::to_string(port_);
  const std::string not_implemented =
      text_answer("HTTP/1.0 501 Not Implemented", "Not implemented", false);
  const std::string bad = text_answer("HTTP/1.0 400 Bad Request", "Bad request", false);
  const std::string huge = text_answer("HTTP/1.0 431 Request Header Fields Too Large",
                                       "Request header fields too large", false);
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"PUT",
       "PUT /" + server_->secret + "/ HTTP/1.1\r\nHost: localhost:" + p +
           "\r\nOrigin: https://minibia.com\r\n\r\n",
       not_implemented},
      {"PATCH without any gate field", "PATCH / HTTP/1.1\r\n\r\n", not_implemented},
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", not_implemented},
      {"lower-case get", "get / HTTP/1.0\r\n\r\n", not_implemented},
      {"garbage request line", "GARBAGE\r\n\r\n", bad},
      {"no version", "GET /\r\n\r\n", bad},
      {"bad version", "GET / HTTX/1.0\r\n\r\n", bad},
      {"empty request line", "\r\nGET / HTTP/1.0\r\n\r\n", bad},
      {"header without a colon", "GET / HTTP/1.0\r\nNoColonHere\r\n\r\n", bad},
      {"bare line feeds", "GET / HTTP/1.0\nHost: localhost:" + p + "\n\n", bad},
      {"bare line feed after the request line", "GET / HTTP/1.0\r\nHost: x\n\r\n", bad},
      {"folded header", "GET / HTTP/1.0\r\nHost: x\r\n folded\r\n\r\n", bad},
      {"conflicting Content-Length",
       "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad},
      {"space before the colon", "GET / HTTP/1.0\r\nHost : x\r\n\r\n", bad},
      {"huge header", "GET / HTTP/1.0\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", huge},
      {"huge request line", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.0\r\n\r\n", huge},
  };
  for (const auto& tc : cases) EXPECT_EQ(raw(tc.bytes), tc.expected) << tc.name;
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, ContentLengthThatIsNotAnIntegerEndsTheRequestWithoutAnAnswer) {
  start();
  const std::string fields = "Host: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n";
  for (const char* length : {"abc", "-1", "1.5", "", "+5", "0x10", "1, 1", "5 5"}) {
    testing::internal::CaptureStderr();
    std::string got = raw("POST " + prefix() + "/palvorn/attention HTTP/1.1\r\n" + fields +
                          "Content-Length: " + length + "\r\n\r\n{}");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "") << length;
    EXPECT_EQ(err,
              "PalVorn local server: request failed: the request's Content-Length is not a "
              "non-negative integer\n")
        << length;
  }
  // GET reads no body, and the gate runs before any body is read.
  EXPECT_EQ(raw("GET " + prefix() + "/ HTTP/1.1\r\n" + fields + "Content-Length: abc\r\n\r\n"),
            RUNNING);
  EXPECT_EQ(raw("POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
                "\r\nContent-Length: abc\r\n\r\n"),
            FORBIDDEN);
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, RequestBodyByContentLength) {
  start();
  const std::string fields = "Host: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n";
  const std::string target = "POST " + prefix() + "/palvorn/attention HTTP/1.1\r\n" + fields;
  const std::string ok = json_answer("HTTP/1.0 200 OK", R"({"ok": true, "flashed": false})");
  // Only Content-Length bytes are the body; what follows is ignored.
  EXPECT_EQ(raw(target + "Content-Length: 20\r\n\r\n" + R"({"title": "PalVorn"}trailing)"), ok);
  EXPECT_EQ(raw(target + "content-length:  20 \r\n\r\n" + R"({"title": "PalVorn"})"), ok);
  EXPECT_EQ(raw(target + "Content-Length: 0\r\n\r\n"), INVALID_ATTENTION_ANSWER);
  EXPECT_EQ(raw(target + "\r\n"), INVALID_ATTENTION_ANSWER);  // no length: an empty body
  EXPECT_EQ(
      raw(target + "Content-Length: 16777217\r\n\r\n"),
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})"));
  EXPECT_EQ(
      raw(target + "Content-Length: 99999999999999999999999999\r\n\r\n"),
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})"));
  // A body shorter than its Content-Length, then the peer's end of stream: no answer.
  RawConnection c(port_);
  c.send_all(target + "Content-Length: 50\r\n\r\n{\"title\"");
  c.shutdown_write();
  EXPECT_EQ(c.read_all(5), "");
}

TEST_F(LocalServer, AttentionBodyIsBoundedAndParsedWithADepthLimit) {
  start();
  const std::string ok_false = json_answer("HTTP/1.0 200 OK", R"({"ok": true, "flashed": false})");
  const std::string too_large =
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})");
  auto padded = [](std::size_t size) {
    std::string body = R"({"title": "PalVorn")";
    return body + std::string(size - body.size() - 1, ' ') + "}";
  };
  auto nested = [](int depth) {  // the object itself is one level
    return R"({"title": "PalVorn", "x": )" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"4096 bytes", padded(MAX_ATTENTION_BODY_BYTES), ok_false},
      {"4097 bytes", padded(MAX_ATTENTION_BODY_BYTES + 1), too_large},
      {"4097 brackets", std::string(MAX_ATTENTION_BODY_BYTES + 1, '['), too_large},
      {"nested 32 deep", nested(32), ok_false},
      {"nested 33 deep", nested(33), INVALID_ATTENTION_ANSWER},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(post("/palvorn/attention", tc.body), tc.expected) << tc.name;
  // A body that other routes would take is refused by its length alone, before it is read.
  EXPECT_EQ(raw("POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
                "\r\nOrigin: " + ORIGIN + "\r\nContent-Length: 16777216\r\n\r\n[[[["),
            too_large);
}

// Answers with the size of the body it was given.
class BodySizeRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string&,
             const std::string& body) override {
    return handler.send_text(std::to_string(body.size()), "text/plain; charset=utf-8");
  }
};

TEST_F(LocalServer, RequestBodiesUpToSixteenMebibytesAreAcceptedAndNotOneByteMore) {
  server_ = std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{});
  server_->controller_routes = std::make_shared<BodySizeRoutes>();
  server_->start();
  port_ = server_->port;
  const std::size_t bound = 16u * 1024u * 1024u;
  EXPECT_EQ(post("/scripts/x", std::string(bound, 'b')),
            text_answer("HTTP/1.0 200 OK", std::to_string(bound)));
  // One byte more is refused by its length alone, before any byte of it is read.
  EXPECT_EQ(
      raw("POST " + prefix() + "/scripts/x HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN +
          "\r\nContent-Length: " + std::to_string(bound + 1) + "\r\n\r\n"),
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})"));
}

// A head that passes its bound before its end is refused at once, not buffered until the read
// time-out; the peer may go on sending.
TEST_F(LocalServer, AHeadPastItsBoundIsRefusedBeforeItEnds) {
  start();
  const std::string huge = text_answer("HTTP/1.0 431 Request Header Fields Too Large",
                                       "Request header fields too large", false);
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"request line without its end", "GET /" + std::string(70 * 1024, 'a')},
      {"header lines without the empty line", "GET / HTTP/1.1\r\n" +
                                                  [] {
                                                    std::string lines;
                                                    for (int i = 0; i < 1100; ++i)
                                                      lines += "X-Field-" + std::to_string(i) +
                                                               ": " + std::string(50, 'v') + "\r\n";
                                                    return lines;
                                                  }()},
  };
  for (const auto& tc : cases) {
    RawConnection c(port_);
    c.send_all(tc.sent);
    bool timed_out = false;
    EXPECT_EQ(mask_http_date(c.read_all(10, &timed_out)), huge) << tc.name;
    EXPECT_FALSE(timed_out) << tc.name;
  }
  EXPECT_EQ(get("/"), RUNNING);
}

}  // namespace
}  // namespace palvorn::server
