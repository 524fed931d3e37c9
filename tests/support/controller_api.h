// A stand-in for the controller API, on a loopback test server: HTTPS with a test CA's leaf, or
// plain HTTP. It signs users in with any e-mail and a password other than "wrong", issues
// JWT-shaped access tokens (payload `sub` and `exp`) and random refresh tokens (standard Base64,
// always with a "/"), rotates both on refresh, and serves the account, captcha registry, scripts,
// session and heartbeat routes to a valid bearer token, answering 401 otherwise. Tests script
// answers per route (any status, empty bodies, slow answers, resets, answers that echo the
// request as a careless API's errors do), expire access tokens, ban users, hold refreshes, and
// count the exchanges. Its base URL carries a path ("/api"), so that tests see the path
// appended, not replaced. Below it, "/echo" answers every call with a plain-text echo of the
// request (a target for redirects).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/test_ca.h"

namespace palvorn::test_support {

// How a scripted answer echoes the request it answers (the method, target, headers and body).
enum class EchoForm {
  // text/plain: "POST /api/auth/refresh", one "Name: value" line per header, a blank line and
  // the body as it came.
  plain_text,
  // {"error": "Request rejected", "details": {"request": {"method": ..., "path": ...,
  // "headers": {...}, "body": the body's JSON value (or its text)}}} in the default style.
  nested_json,
  // The same object with every "/" written "\/" and many letters and digits as \u00XX escapes
  // (both cases of hex digits), which a browser's JSON reader decodes back.
  escaped_json,
  // {"error": "Request rejected"}, with the Authorization header and the body's refresh_token
  // in the Content-Type's parameters and in further header values.
  headers,
  // 302 or 307 (the scripted status) to "/echo" below the base, the Authorization header and
  // the body's refresh_token in the Location's query, and the Location in a text body.
  redirect,
};

class ControllerApiStandIn {
 public:
  // HTTPS presenting `ca`'s default leaf; plain HTTP without a CA.
  explicit ControllerApiStandIn(const TestCa* ca = nullptr);

  // "https://127.0.0.1:{port}/api" (or http).
  std::string base_url() const;
  HttpTestServer& server() { return server_; }

  // The next call of `method` and `path` (below the base, e.g. "/scripts") gets `response`
  // instead of the normal answer; several queue up in order.
  void script(const std::string& method, const std::string& path, TestResponse response);
  // Every call of `method` and `path` gets `response` until cleared.
  void script_always(const std::string& method, const std::string& path, TestResponse response);
  // The next call of `method` and `path` gets what `answer` makes of it.
  void script_answer(const std::string& method, const std::string& path, TestHandler answer);
  // The next call of `method` and `path` gets an answer with `status` that echoes it.
  void script_echo(const std::string& method, const std::string& path, int status, EchoForm form);
  void clear_scripts();
  // The answer that echoes `request` in `form` (as script_echo sends it).
  TestResponse echo(const TestRequest& request, int status, EchoForm form) const;

  // Every access token issued so far stops being accepted (as if it had expired).
  void expire_access_tokens();
  // Refreshes of this user's sessions are refused with 401 and the code "ACCOUNT_BANNED".
  void ban(const std::string& subject);
  // How long each refresh answer waits before it is sent.
  void set_refresh_delay(double seconds);
  // From now on every refresh waits, before its token is looked at, until release_refreshes (at
  // most 30 seconds), so that a test can act while a refresh is in flight.
  void hold_refreshes();
  void release_refreshes();
  // The 401s for unaccepted bearer tokens are held back until `count` of them have arrived (at
  // most 30 seconds), so that that many calls are surely refused on the same token.
  void hold_unauthorized_until(std::size_t count);

  // Exchanges that reached a path below the base (e.g. "/auth/refresh"), and all of them.
  std::size_t count(const std::string& path) const;
  std::vector<TestRequest> requests_to(const std::string& path) const;
  // Every access and refresh token handed out so far.
  std::vector<std::string> issued_tokens() const;

  // A login answer body for `email` with a fresh token pair that counts as handed out (and is
  // accepted), for scripted answers that carry tokens.
  std::string issue_login_body(const std::string& email);

  // The subject that logging in with `email` gives.
  static std::string subject_of(const std::string& email) { return "user:" + email; }
  // A JWT-shaped token for `subject` expiring at `exp` (with a random signature part).
  static std::string make_access_token(const std::string& subject, long long exp);

 private:
  TestResponse answer(const TestRequest& request);
  TestResponse login(const TestRequest& request);
  TestResponse refresh(const TestRequest& request);
  TestResponse resource(const TestRequest& request, const std::string& method,
                        const std::string& path);
  std::string issue_pair_json(const std::string& subject);  // call with mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<TestHandler>> scripted_;
  std::map<std::string, TestResponse> always_;
  std::map<std::string, std::string> access_tokens_;   // token -> subject, still accepted
  std::map<std::string, std::string> refresh_tokens_;  // token -> subject, still accepted
  std::vector<std::string> issued_;
  std::set<std::string> banned_;
  double refresh_delay_ = 0;
  bool refreshes_held_ = false;
  std::condition_variable refreshes_released_;
  std::size_t hold_count_ = 0;
  std::size_t held_ = 0;
  std::condition_variable held_changed_;
  // Last, so that it goes first: its destructor joins the connection threads, which use the
  // members above.
  HttpTestServer server_;
};

// A raw HTTP answer taken apart.
struct RawAnswer;

// The game page's side of a running local server: requests with the page's Host and Origin
// below the controller origin ("http://localhost:{port}/{secret}").
struct PageClient {
  std::string controller_origin;
  std::string game_origin;
  // `id` goes in "X-Palvorn-Controller-Session" when not empty; `fields` are further header
  // lines ("Name: value\r\n"). The whole answer's bytes are appended to `transcript` when given.
  RawAnswer call(const std::string& method, const std::string& routed, const std::string& id = "",
                 const std::string& body = "", const std::string& fields = "",
                 std::string* transcript = nullptr) const;
};

// Waits (up to `timeout` seconds) until the page at `page_url` holds the injected bundle and
// returns its window.__PALVORN_CONTROLLER_ORIGIN__; empty when that never happens.
std::string injected_controller_origin(int debug_port, const std::string& page_url,
                                       double timeout = 40);

struct RawAnswer {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::string header(const std::string& name) const;
};
// Splits the bytes of a whole answer (status line, headers, body); status 0 when there is none.
RawAnswer parse_raw_answer(const std::string& bytes);

}  // namespace palvorn::test_support
