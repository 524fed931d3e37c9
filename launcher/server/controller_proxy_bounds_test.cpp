// Answers of the controller API at the edges of what the proxy reads: bodies in a coding the
// launcher does not undo, error bodies cut at the bound, and bodies near the bound whose
// redaction would make them longer. None of them may carry a token, or a part of one, to the
// page, and what the page receives stays within the bound.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "launcher/net/http.h"
#include "launcher/server/controller_proxy.h"
#include "tests/support/controller_proxy_fixture.h"
#include "tests/support/gzip.h"

namespace palvorn::server {
namespace {

using namespace controller_proxy_test;

constexpr std::size_t BOUND = net::MAX_ERROR_BODY_BYTES;

TestResponse with_header(TestResponse response, const std::string& name, const std::string& value) {
  response.headers.insert(response.headers.begin(), {name, value});
  return response;
}

// A body in a coding the launcher does not undo is no body it can take the tokens out of: the
// page gets 502, whatever the status, and the launcher asked for none.
TEST_F(ControllerProxyTest, EncodedAnswersAreNeverRelayed) {
  start();
  const std::string id = login();
  const std::string access = api_.issued_tokens().at(0);
  const std::string echo = R"({"error": "x", "seen": ")" + access + "\"}";
  const std::string encoded =
      R"({"error": "Script API request failed: Controller API response is encoded."})";
  struct Case {
    std::string name, method, path, coding;
    int status;
  };
  const std::vector<Case> cases = {
      {"a forwarded success in gzip", "GET", "/scripts", "gzip", 200},
      {"a forwarded error in deflate", "GET", "/scripts", "deflate", 404},
      {"a coding the launcher does not know", "GET", "/scripts", "br", 200},
      {"identity after another coding", "GET", "/scripts", "gzip, identity", 200},
      {"a login answer in gzip", "POST", "/auth/login", "gzip", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.clear_scripts();
    TestResponse response = TestResponse::json(c.status, "");
    response.body = test_support::gzip_literals(echo, c.coding == "deflate");
    api_.script(c.method, c.path, with_header(response, "Content-Encoding", c.coding));
    const RawAnswer answer =
        c.path == "/auth/login" ? page("POST", c.path, CREDENTIALS) : call(c.method, c.path, id);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, encoded);
  }
  // An answer that names identity is read as any other.
  api_.script("GET", "/scripts",
              with_header(TestResponse::json(200, "[]"), "Content-Encoding", "Identity"));
  EXPECT_EQ(call("GET", "/scripts", id).body, "[]");
  for (const auto& request : api_.requests_to("/scripts")) {
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
  }
}

// An error body longer than the bound is cut there, and the cut can fall inside a token, whose
// first part no search for the whole token finds: the page gets the reason phrase instead.
TEST_F(ControllerProxyTest, ErrorBodiesCutAtTheBoundBecomeTheReasonPhrase) {
  start();
  const std::string id = login();
  const std::string access = api_.issued_tokens().at(0);
  struct Case {
    std::string name, content_type, opening;
  };
  const std::vector<Case> cases = {
      {"plain text", "text/plain", "seen: "},
      {"JSON", "application/json", R"({"error": "x", "seen": ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound falls after 22 characters of the token.
    std::string body = c.opening + std::string(BOUND - 22 - c.opening.size(), ' ') + access;
    api_.script("GET", "/scripts", TestResponse::text(400, body + "\"}", c.content_type));
    const RawAnswer answer = call("GET", "/scripts", id);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error": "Bad Request"})");
  }
}

// A body near the bound is relayed in its own layout with the token replaced, so that it does
// not grow past the bound; one that the replacements would take past it is refused as too long.
TEST_F(ControllerProxyTest, RedactedBodiesStayWithinTheBound) {
  start();
  const std::string id = login();
  const std::string access = api_.issued_tokens().at(0);
  // Small numbers, one token, and room for the token's replacement.
  std::string numbers = "[";
  while (numbers.size() < BOUND - access.size() - 16) numbers += "1,";
  const std::string body = numbers + "\"" + access + "\"]";
  api_.script("GET", "/scripts", TestResponse::json(200, body));
  RawAnswer answer = call("GET", "/scripts", id);
  EXPECT_EQ(answer.status, 200);
  EXPECT_LE(answer.body.size(), BOUND);
  EXPECT_TRUE(answer.body == numbers + "\"[token removed]\"]") << answer.body.substr(0, 100);

  // Short tokens, every byte of which a replacement would stand for.
  api_.script("POST", "/auth/login", TestResponse::json(200, token_body("7", "8")));
  const std::string short_id = login();
  api_.script("GET", "/scripts", TestResponse::text(200, std::string(BOUND - 1, '7')));
  answer = call("GET", "/scripts", short_id);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body,
            R"({"error": "Script API request failed: Controller API response exceeds )" +
                std::to_string(BOUND) + R"( bytes."})");
}

}  // namespace
}  // namespace palvorn::server
