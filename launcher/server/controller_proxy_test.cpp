// The controller sessions and the proxy through the real local server, against the stand-in
// controller API over HTTPS with a test CA. The credential store is an in-memory stand-in here
// that logs every call, so that tests can see what reaches it; the Secret Service itself is
// exercised by the keyring tests.
#include "launcher/server/controller_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "launcher/config/resources.h"
#include "launcher/server/server.h"
#include "launcher/util/json_writer.h"
#include "tests/support/controller_api.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

using test_support::ControllerApiStandIn;
using test_support::EchoForm;
using test_support::parse_raw_answer;
using test_support::RawAnswer;
using test_support::TestResponse;

// Every request the fixture builds carries this Origin header.
constexpr char ORIGIN[] = "https://minibia.com";
constexpr char CREDENTIALS[] = R"({"email": "knight@example.com", "password": "pw"})";
const std::string SUBJECT = ControllerApiStandIn::subject_of("knight@example.com");
// The page's answer whenever a call names no session the proxy can find: a missing header, an
// unknown id, or an ended session.
const std::string EXPIRED_BODY = R"({"error": "Session expired. Sign in again."})";

// The credential store stand-in: entries in memory and a log of every call ("read id", ...).
class MemoryCredentialStore : public CredentialStore {
 public:
  // The call is logged before the lookup, so misses show in the log too. Keys join service and
  // account with a newline.
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("read " + account);
    auto it = entries_.find(service + "\n" + account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("write " + account);
    entries_[service + "\n" + account] = secret;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("remove " + account);
    entries_.erase(service + "\n" + account);
  }
  // Reads under ControllerAuthSessionStore::SERVICE without logging, so a test's own inspection
  // never adds to the log that other checks count.
  std::optional<std::string> entry(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(std::string(ControllerAuthSessionStore::SERVICE) + "\n" + account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Writes without logging. Tests use it to plant store-only entries and then count only the calls
  // the proxy makes afterwards.
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[std::string(ControllerAuthSessionStore::SERVICE) + "\n" + account] = secret;
  }
  // Returns a copy taken under the lock, so callers can iterate it while server threads keep
  // logging.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  // Each log line is a verb, a space and the account; the part after the first space is compared.
  // Example: "remove abc" matches "abc".
  bool mentions(const std::string& account) {
    for (const auto& line : log()) {
      if (line.substr(line.find(' ') + 1) == account) return true;
    }
    return false;
  }
  // Counts entries under every service, not only SERVICE.
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  // Guards both entries_ and log_, since server threads and the test thread call in at the same
  // time.
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::vector<std::string> log_;
};

struct StartOptions {
  bool packaged = true;
  bool api_configured = true;
  std::string api_url{};  // empty: the stand-in's, with a trailing "/"
  double api_timeout = CONTROLLER_API_TIMEOUT_SECONDS;
};

class ControllerProxyTest : public ::testing::Test {
 protected:
  // Builds a fresh server, sessions object and proxy on each call. NetworkFailuresAnswer502 calls
  // it twice, stopping the first server in between. The proxy is attached as controller_routes
  // before start(), and the link takes the server's api_url rather than the local string.
  void start(StartOptions options = {}) {
    bundle_ = dir_.write_file("dist/bundle.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
    std::string api_url = options.api_url.empty() ? api_.base_url() + "/" : options.api_url;
    // An empty URL is passed on to the server as "no API configured".
    if (!options.api_configured) api_url.clear();
    server_ =
        std::make_unique<EmbeddedPalvornServer>(0, bundle_, api_url, "", update::UpdateStatus{});
    ControllerApiLink link{.api_url = server_->api_url,
                           .http = {.ca_bundle = ca_.ca_cert_path(), .user_agent = "PalVorn/t"},
                           .timeout_seconds = options.api_timeout};
    sessions_ = std::make_shared<ControllerSessions>(
        ControllerAuthSessionStore(options.packaged, keyring_), link);
    server_->controller_routes = std::make_shared<ControllerProxy>(sessions_);
    server_->start();
  }

  // Sends one raw request to the local server and parses the reply, waiting up to 40 s.
  RawAnswer page(const std::string& method, const std::string& routed, const std::string& body = "",
                 const std::string& fields = "") {
    return parse_raw_answer(
        test_support::raw_exchange(server_->port, request(method, routed, body, fields), 40));
  }
  // The path is the server's secret prefix followed by the routed path. Only POST gets a
  // Content-Length.
  std::string request(const std::string& method, const std::string& routed, const std::string& body,
                      const std::string& fields) {
    std::string head = method + " /" + server_->secret + routed +
                       " HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port) +
                       "\r\nOrigin: " + ORIGIN + "\r\n" + fields;
    if (method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
  }
  // The header that names the controller session. An empty id gives a header with an empty value,
  // which tests expect to answer 401.
  static std::string session_field(const std::string& id) {
    return "X-Palvorn-Controller-Session: " + id + "\r\n";
  }
  // A page request on behalf of one controller session.
  RawAnswer call(const std::string& method, const std::string& routed, const std::string& id,
                 const std::string& body = "") {
    return page(method, routed, body, session_field(id));
  }

  // Signs in through the page and returns the controller session id.
  std::string login(const std::string& credentials = CREDENTIALS) {
    // EXPECT rather than ASSERT: a failed login lets the test run on with an empty id.
    RawAnswer answer = page("POST", "/auth/login", credentials);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // With exceptions off, bad JSON yields a discarded value, which is_object rejects, so the id
    // returned is empty.
    auto value = Json::parse(answer.body, nullptr, false);
    if (!value.is_object() || !value.contains("controller_session_id")) return "";
    return value["controller_session_id"].get<std::string>();
  }

  // Reads the table under auth_lock, oldest id first.
  std::vector<std::string> table_ids() {
    std::unique_lock<std::mutex> held(sessions_->auth_lock());
    return sessions_->ids(held);
  }
  // Null when the id is not in the table.
  AuthSessionRef table_record(const std::string& id) {
    std::unique_lock<std::mutex> held(sessions_->auth_lock());
    return sessions_->find(held, id);
  }

  test_support::ScopedHome home_;
  test_support::TempDir dir_;
  test_support::TestCa ca_;
  ControllerApiStandIn api_{&ca_};
  std::shared_ptr<MemoryCredentialStore> keyring_ = std::make_shared<MemoryCredentialStore>();
  std::filesystem::path bundle_;
  std::unique_ptr<EmbeddedPalvornServer> server_;
  std::shared_ptr<ControllerSessions> sessions_;
};

// rest is placed before the closing brace and must begin with ", ". Example: token_body("a", "r",
// ", \"x\": 2") gives {"access_token": "a", "refresh_token": "r", "x": 2}.
std::string token_body(const std::string& access, const std::string& refresh,
                       const std::string& rest = "") {
  return R"({"access_token": ")" + access + R"(", "refresh_token": ")" + refresh + "\"" + rest +
         "}";
}

// Decodes only a "%" followed by two hex digits; any other byte is copied as it is. Example:
// "rt%2Fx" becomes "rt/x", while "%ZZ" stays.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The two hex digits are read in base 16 and become one byte, and the loop skips past them.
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
  // Header lines and the body form the first reading, so a token echoed in a header value counts
  // too.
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
    // A token counts once, however many readings show it.
    for (const auto& reading : readings) readable |= reading.find(token) != std::string::npos;
    found += readable;
  }
  return found;
}

// An answer written byte for byte: the status line, one Content-Type, the body.
TestResponse raw_answer(int status, const std::string& reason, const std::string& content_type,
                        const std::string& body) {
  // Writes the head byte for byte, so a Content-Type holding a CR or a control byte reaches the
  // proxy exactly as written.
  TestResponse response;
  response.raw =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return response;
}

TEST_F(ControllerProxyTest, LoginAnswersReachThePageWithoutTokens) {
  start();
  const std::string access = ControllerApiStandIn::make_access_token("user:scripted", 1800000000);
  struct Case {
    std::string name;
    std::optional<TestResponse> scripted;  // absent: the stand-in's own answer
    int status;
    // The page's body, with "{id}" for the new session id; empty: checked as JSON below.
    std::string body;
    std::string content_type;
    bool session;
  };
  // A JSON answer whose headers are cleared, so it carries no Content-Type at all. The expected
  // page type is the JSON default with a charset.
  TestResponse no_type = TestResponse::json(200, token_body(access, "rt-1"));
  no_type.headers.clear();
  const std::vector<Case> cases = {
      {"expires_at as a string is dropped, and every other member",
       TestResponse::json(
           200, token_body(access, "rt-1", R"(, "expires_at": "soon", "user": {"id": 1}, "x": 2)")),
       200, R"({"refresh_managed": true, "controller_session_id": "{id}"})", "application/json",
       true},
      {"numeric expires_at is kept",
       TestResponse::json(201, token_body(access, "rt-1", R"(, "expires_at": 1800000000.5)")), 201,
       R"({"refresh_managed": true, "controller_session_id": "{id}", "expires_at": 1800000000.5})",
       "application/json", true},
      {"an empty refresh token makes no session",
       TestResponse::json(200, token_body(access, "", R"(, "user": {"id": 1}, "note": "hi")")), 200,
       R"({"note": "hi"})", "application/json", false},
      // Such a body may hold the tokens where the page's reader would find them.
      {"a body that is not JSON is not passed on",
       TestResponse::text(200, "plain words", "text/plain"), 502,
       R"({"error":"Auth login returned an invalid response."})", "application/json; charset=utf-8",
       false},
      {"a JSON array is not passed on", TestResponse::json(200, "[1, 2]"), 502,
       R"({"error":"Auth login returned an invalid response."})", "application/json; charset=utf-8",
       false},
      {"no Content-Type gives the JSON default", no_type, 200,
       R"({"refresh_managed": true, "controller_session_id": "{id}"})",
       "application/json; charset=utf-8", true},
      {"a 401 loses its token and user",
       TestResponse::json(401, R"({"error": "Invalid login credentials", "access_token": ")" +
                                   access + R"(", "user": {}, "code": "BAD"})"),
       401, R"({"error": "Invalid login credentials", "code": "BAD"})", "application/json", false},
      // An error answer with both tokens is rewritten like a success, and makes no session.
      {"a 401 with both tokens",
       TestResponse::json(401, token_body(access, "rt-2", R"(, "error": "x")")), 401,
       R"({"refresh_managed": true})", "application/json", false},
      {"an empty error body becomes the reason phrase", TestResponse::json(500, ""), 500,
       R"({"error": "Internal Server Error"})", "application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sessions_before = table_ids().size();
    api_.script("POST", "/auth/login", *c.scripted);
    RawAnswer answer = page("POST", "/auth/login", CREDENTIALS);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
    std::string expected = c.body;
    if (c.session) {
      // A new session is appended at the end of the table, so back() is the one this login made.
      ASSERT_EQ(table_ids().size(), sessions_before + 1);
      const std::string id = table_ids().back();
      EXPECT_EQ(id.size(), 32u);
      // "{id}" is four characters, replaced by the real id.
      expected.replace(expected.find("{id}"), 4, id);
      auto record = table_record(id);
      EXPECT_EQ(record->access_token, access);
      EXPECT_EQ(record->subject, "user:scripted");
    } else {
      EXPECT_EQ(table_ids().size(), sessions_before);
    }
    EXPECT_EQ(answer.body, expected);
  }
  // Even expired or odd login answers must not set off the launcher's refresh.
  EXPECT_EQ(api_.count("/auth/refresh"), 0u) << "login never leads to a refresh";

  // The stand-in's own answer: tokens, a numeric expires_at and a user.
  const std::string id = login();
  auto record = table_record(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->subject, SUBJECT);
  // The store holds exactly record_json of the table's record.
  EXPECT_EQ(keyring_->entry(id), ControllerAuthSessionStore::record_json(*record));
}

// Each page route must become exactly one API request under /api, carrying the session's bearer
// and Accept JSON and no User-Agent, with a Content-Type only when a body was sent. The query is
// dropped, and profile routes map to scripts with the name normalised.
TEST_F(ControllerProxyTest, ForwardedRoutesReachTheApi) {
  start();
  const std::string id = login();
  const std::string bearer = "Bearer " + table_record(id)->access_token;
  struct Case {
    std::string method, routed;
    // Absent for GET and DELETE. An empty string still counts as a body, so the POST to /heartbeat
    // carries a Content-Type with nothing after the head.
    std::optional<std::string> body;  // the page's POST body
    std::string api_method, api_target;
  };
  // 100 characters, which the profile mapping cuts to the first 80.
  const std::string hundred(100, 'a');
  // Worked mappings: "My%20Profile.json" loses ".json" and its space becomes "-"; "%FF" is no
  // valid UTF-8 and becomes "-"; "%ZZ" is left undecoded, so only the "%" becomes "-"; "+" and "/"
  // become "-"; leading and trailing spaces and hyphens are trimmed; "Caf%C3%A9" stays encoded.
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
    // Cleared per case, so the request list holds only this case's request.
    api_.server().clear_requests();
    RawAnswer answer = call(c.method, c.routed, id, c.body.value_or(""));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto requests = api_.server().requests();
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

// Method and path pairs that no route serves answer 404 with the plain "Not found" body, even
// without a session header. Matching is case-sensitive, so "/Scripts/x" is refused.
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

// Status and body pass through as they came, but of the upstream headers only Content-Type does.
// Set-Cookie and X-Upstream are dropped, and the list shows the local server's own headers in
// order, ending with Content-Type.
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
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "Server", "Date", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                "Access-Control-Allow-Headers", "Cache-Control", "Vary", "Content-Type"}));
  EXPECT_EQ(answer.header("Content-Type"), "text/x-palvorn");
}

// An Authorization header from the page answers 400 on every route, including login with no
// session. A missing, unknown or empty session answers 401, an empty profile name 400, an unserved
// row 404. None of these may reach the API or remove the session.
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
  // Taken after login() so that only the requests made by these cases count.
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

TEST_F(ControllerProxyTest, WithoutApiUrlEveryForwardedRouteAnswers503) {
  start({.api_configured = false});
  const std::string missing =
      R"({"error": "Production script API is not configured. Set PALVORN_API_URL or pass --api-url."})";
  struct Case {
    std::string method, routed, fields;
    int status;
    std::string body;
  };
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
  EXPECT_EQ(api_.server().request_count(), 0u);
}

// Two logins, so the refreshed id is the second in the table and can be seen to keep its place.
// The refresh token in the page's body is ignored: the request to the API carries the table's own
// token and no Authorization. The store copy follows the new record.
TEST_F(ControllerProxyTest, PageRefreshReplacesTheTokensInPlace) {
  start();
  const std::string first = login();
  const std::string id = login();
  auto before = table_record(id);
  RawAnswer answer = call("POST", "/auth/refresh", id, R"({"refresh_token": "from-the-page"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto after = table_record(id);
  ASSERT_TRUE(after);
  const auto exp = Json::parse(answer.body)["expires_at"];
  EXPECT_EQ(answer.body, R"({"refresh_managed": true, "controller_session_id": ")" + id +
                             R"(", "expires_at": )" + exp.dump() + "}");
  auto sent = api_.requests_to("/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token": ")" + before->refresh_token + "\"}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_NE(after->access_token, before->access_token);
  EXPECT_EQ(after->subject, SUBJECT);
  EXPECT_EQ(table_ids(), (std::vector<std::string>{first, id})) << "the id keeps its place";
  EXPECT_EQ(keyring_->entry(id), ControllerAuthSessionStore::record_json(*after));
}

// A 401 from a forwarded call leads to one refresh and, if that succeeds, one repeated call.
// ACCOUNT_BANNED ends the session in the table and the store. Any other refusal passes to the page
// with its status, without tokens or user, and leaves the record untouched. An unreadable answer
// gives 502, an empty one the reason phrase.
TEST_F(ControllerProxyTest, UnauthorizedCallIsRefreshedOnceAndRepeatedOnce) {
  start();
  const std::string scripts = R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})";
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after the login, before the call
    int status;
    // A 502 body ending in a space is a prefix: the rest is the transport's error text, which
    // varies.
    std::string body;  // prefix for 502 answers
    std::size_t refreshes, calls;
    bool session_stays;
  };
  const std::vector<Case> cases = {
      {"expired token", [&] { api_.expire_access_tokens(); }, 200, scripts, 1, 2, true},
      {"the repetition is refused again",
       [&] {
         // script_always answers both the first call and the repetition with 401, after a refresh
         // that succeeds. The final 401 goes to the page as it came.
         api_.script_always("GET", "/scripts", TestResponse::json(401, R"({"error": "still no"})"));
       },
       401, R"({"error": "still no"})", 1, 2, true},
      {"the refresh is refused with ACCOUNT_BANNED",
       [&] {
         api_.expire_access_tokens();
         api_.ban(SUBJECT);
       },
       401, R"({"error": "Account banned", "code": "ACCOUNT_BANNED"})", 1, 1, false},
      {"the refresh is refused with another code",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh",
                     TestResponse::json(403, R"({"error": "Nope", "code": "RATE_LIMITED"})"));
       },
       403, R"({"error": "Nope", "code": "RATE_LIMITED"})", 1, 1, true},
      {"the refusal carries tokens",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh",
                     TestResponse::json(403, R"({"error": "Nope", "access_token": "at-x", )"
                                             R"("refresh_token": "", "user": {"id": 1}})"));
       },
       403, R"({"error": "Nope"})", 1, 1, true},
      {"the refresh answer lacks the tokens",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh", TestResponse::json(200, R"({"ok": true})"));
       },
       502, R"({"error":"Auth refresh returned an invalid response."})", 1, 1, true},
      {"the refresh answer is empty",
       [&] {
         api_.expire_access_tokens();
         api_.script("POST", "/auth/refresh", TestResponse::json(503, ""));
       },
       503, R"({"error": "Service Unavailable"})", 1, 1, true},
      {"the refresh exchange is reset",
       [&] {
         api_.expire_access_tokens();
         TestResponse reset;
         reset.reset_after = 0;
         api_.script("POST", "/auth/refresh", reset);
       },
       502, R"({"error": "Runtime API request failed: )", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's scripts must not carry over, above all the script_always of the second case.
    api_.clear_scripts();
    const std::string id = login();
    const auto before = table_record(id);
    api_.server().clear_requests();
    c.arrange();
    RawAnswer answer = call("GET", "/scripts", id);
    EXPECT_EQ(answer.status, c.status);
    // Only the reset case's expected body ends in a space; it is matched as a prefix.
    if (c.status == 502 && c.body.back() == ' ') {
      EXPECT_EQ(answer.body.rfind(c.body, 0), 0u) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(api_.count("/auth/refresh"), c.refreshes);
    EXPECT_EQ(api_.count("/scripts"), c.calls);
    auto after = table_record(id);
    EXPECT_EQ(after != nullptr, c.session_stays);
    EXPECT_EQ(keyring_->entry(id).has_value(), c.session_stays);
    // For a refused refresh the record must be the very same object, compared by pointer, not a
    // rebuilt copy. A 200 or 401 ending follows a refresh that succeeded, which replaces the
    // record, so those cases are skipped.
    if (after && c.status != 200 && c.status != 401) {
      EXPECT_EQ(after, before) << "a refused refresh changes nothing";
    }
    if (after && c.status == 200) {
      EXPECT_EQ(after->subject, SUBJECT);
    }
  }
}

// First the API URL points at a loopback port that nothing listens on, so login answers 502 and
// makes no session. Then a fresh server faces three transport failures on a forwarded call: a
// reset before any bytes, a reset partway through the body, and an answer delayed past the
// time-out.
TEST_F(ControllerProxyTest, NetworkFailuresAnswer502) {
  const std::string prefix = R"({"error": "Script API request failed: )";
  {
    SCOPED_TRACE("API down");
    start({.api_url = "https://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) +
                      "/api"});
    RawAnswer answer = page("POST", "/auth/login", CREDENTIALS);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body.rfind(prefix, 0), 0u) << answer.body;
    EXPECT_TRUE(table_ids().empty());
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
  // About 4000 bytes of padding, so a reset after 300 bytes cuts into the body rather than the
  // head.
  TestResponse cut = TestResponse::json(200, std::string(4000, ' ') + "{}");
  cut.reset_after = 300;
  TestResponse stall = TestResponse::json(200, "{}");
  // The answer is held three seconds beyond the time-out.
  stall.delay_before = CONTROLLER_API_TIMEOUT_SECONDS + 3;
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
    // The call ends before the delayed answer could arrive, so the time-out is what closed the
    // exchange.
    EXPECT_LT(seconds, CONTROLLER_API_TIMEOUT_SECONDS + 3) << "the time-out ends the exchange";
  }
  // Transport failures leave the session in place.
  EXPECT_EQ(table_ids(), std::vector<std::string>{id});
}

// Fills the table with each case's rows and checks the session that attach returns. The expected
// rules: one row, or several sharing one subject, gives the later row; two subjects or a row
// without a subject gives 401.
TEST_F(ControllerProxyTest, AttachChoosesTheSessionOfOneUser) {
  start();
  auto record = [](std::optional<std::string> subject, std::optional<long long> exp) {
    std::string token =
        exp ? ControllerApiStandIn::make_access_token(subject.value_or("x"), *exp) : "opaque-token";
    return std::make_shared<const AuthSession>(AuthSession{token, "rt", subject});
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, AuthSessionRef>> table;
    int status;
    std::string body;
  };
  const std::string none = R"({"error": "No active Palvorn session is available. Sign in again."})";
  const std::vector<Case> cases = {
      {"one session",
       {{"id-one-000000000000000", record("a", 1800000000)}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-one-000000000000000", "expires_at": 1800000000})"},
      {"one session with an opaque token",
       {{"id-opaque-000000000000", record({}, {})}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-opaque-000000000000"})"},
      {"an expiry of 0 is left out",
       {{"id-zero-00000000000000", record("a", 0)}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-zero-00000000000000"})"},
      {"two of the same user: the later",
       {{"id-a-0000000000000000000", record("a", 1)}, {"id-b-0000000000000000000", record("a", 2)}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-b-0000000000000000000", "expires_at": 2})"},
      {"two users",
       {{"id-a-0000000000000000000", record("a", 1)}, {"id-b-0000000000000000000", record("b", 2)}},
       401,
       none},
      {"one without a subject",
       {{"id-a-0000000000000000000", record("a", 1)}, {"id-b-0000000000000000000", record({}, {})}},
       401,
       none},
      // Two sessions that name no user may still be two players'.
      {"two without a subject",
       {{"id-a-0000000000000000000", record({}, {})}, {"id-b-0000000000000000000", record({}, {})}},
       401,
       none},
      {"an empty table, the store holding a session", {}, 401, none},
  };
  // Present only in the store; the empty-table case still expects 401, so attach does not load
  // from the store.
  keyring_->put("stored-only-session-0000", R"({"access_token": "a", "refresh_token": "b"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The table is cleared and refilled under auth_lock, which the calls take as a held lock.
      // The block ends, releasing it, before the page's request is sent.
      std::unique_lock<std::mutex> held(sessions_->auth_lock());
      for (const auto& id : sessions_->ids(held)) sessions_->delete_auth_session(held, id);
      for (const auto& [id, rec] : c.table) sessions_->set_auth_session(held, id, rec);
    }
    RawAnswer answer = page("POST", "/auth/attach", "{\"ignored\": 1}");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// Logout removes the id from the table and the store; repeating it, or calling a forwarded route,
// then answers 401.
TEST_F(ControllerProxyTest, LogoutEndsTheSessionInTableAndStore) {
  start();
  const std::string id = login();
  ASSERT_TRUE(keyring_->entry(id));
  RawAnswer answer = call("POST", "/auth/logout", id);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok": true})");
  EXPECT_TRUE(table_ids().empty());
  EXPECT_FALSE(keyring_->entry(id));
  EXPECT_EQ(call("POST", "/auth/logout", id).body, EXPIRED_BODY);
  EXPECT_EQ(call("GET", "/scripts", id).status, 401);

  // An id that only the store holds: its entry goes, and the answer is still 401.
  keyring_->put("stored-only-session-0000", R"({"access_token": "a", "refresh_token": "b"})");
  // A store-only id: the answer is 401, yet its entry is removed.
  answer = call("POST", "/auth/logout", "stored-only-session-0000");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, EXPIRED_BODY);
  EXPECT_FALSE(keyring_->entry("stored-only-session-0000"));
}

// A valid store-only id is loaded into the table on first use. Ids that fail validation answer 401
// on every route and never show in the store's log, even when set and deleted directly on the
// sessions object.
TEST_F(ControllerProxyTest, OnlyValidIdsReachTheStore) {
  start();
  const std::string id = login();
  // A session that only the store holds (a previous run's) is loaded on first use.
  const std::string stored_id = "previous-run-session-id-0000000";
  const auto stored = *table_record(id);
  keyring_->put(stored_id, ControllerAuthSessionStore::record_json(stored));
  EXPECT_EQ(call("GET", "/scripts", stored_id).status, 200);
  EXPECT_TRUE(table_record(stored_id));

  const std::vector<std::string> invalid = {std::string(19, 'a'), "abcdefghij.klmnopqrstuvwxyz",
                                            std::string(129, 'b'), "abcdefghij klmnopqrstuvwxyz"};
  for (const auto& bad : invalid) {
    SCOPED_TRACE(bad);
    keyring_->put(bad, ControllerAuthSessionStore::record_json(stored));
    std::size_t calls = keyring_->log().size();
    EXPECT_EQ(call("GET", "/scripts", bad).status, 401);
    EXPECT_EQ(call("POST", "/auth/logout", bad).status, 401);
    // Direct table calls run under the held lock. It is released before the log is read.
    std::unique_lock<std::mutex> held(sessions_->auth_lock());
    sessions_->set_auth_session(held, bad, sessions_->find(held, id));
    sessions_->delete_auth_session(held, bad);
    held.unlock();
    EXPECT_EQ(keyring_->log().size(), calls) << "the store never saw the id";
  }
  // Unicode letters and digits are valid.
  EXPECT_TRUE(
      ControllerAuthSessionStore::valid_session_id("Sitzung-\xC3\xA4\xC3\xB6\xC3\xBC-12345678901"));
  EXPECT_TRUE(ControllerAuthSessionStore::valid_session_id(std::string(20, 'x')));
  EXPECT_TRUE(ControllerAuthSessionStore::valid_session_id(std::string(128, 'x')));
}

// With packaged false, the session works through login, refresh and logout, and the store sees no
// call at all.
TEST_F(ControllerProxyTest, UnpackagedRunsWriteNothingToTheStore) {
  start({.packaged = false});
  const std::string id = login();
  EXPECT_TRUE(table_record(id));
  EXPECT_EQ(call("POST", "/auth/refresh", id).status, 200);
  EXPECT_EQ(call("POST", "/auth/logout", id).status, 200);
  EXPECT_TRUE(keyring_->log().empty());
}

// A full table keeps its order across a refresh. One more login evicts the oldest id from the
// table and the store, and that id then answers 401.
TEST_F(ControllerProxyTest, TheThirtyThirdSessionEvictsTheOldest) {
  start();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < MAX_CONTROLLER_AUTH_SESSIONS; ++i) ids.push_back(login());
  EXPECT_EQ(table_ids(), ids);
  // A refresh of an existing session with a full table removes nothing.
  EXPECT_EQ(call("POST", "/auth/refresh", ids[5]).status, 200);
  EXPECT_EQ(table_ids(), ids);
  EXPECT_EQ(keyring_->size(), MAX_CONTROLLER_AUTH_SESSIONS);

  const std::string newest = login();
  std::vector<std::string> expected(ids.begin() + 1, ids.end());
  expected.push_back(newest);
  EXPECT_EQ(table_ids(), expected);
  EXPECT_FALSE(keyring_->entry(ids[0]));
  EXPECT_EQ(keyring_->size(), MAX_CONTROLLER_AUTH_SESSIONS);
  EXPECT_EQ(call("GET", "/scripts", ids[0]).status, 401);
}

TEST_F(ControllerProxyTest, UndeliveredLoginAnswerLeavesNoSession) {
  start();
  TestResponse slow = TestResponse::json(
      200, token_body(ControllerApiStandIn::make_access_token("user:gone", 1800000000), "rt-gone"));
  slow.delay_before = 1.0;
  api_.script("POST", "/auth/login", slow);
  {
    // A raw connection rather than raw_exchange, so the test can reset it without reading the
    // answer.
    test_support::RawConnection page_connection(server_->port);
    ASSERT_TRUE(page_connection.send_all(request("POST", "/auth/login", CREDENTIALS, "")));
    for (int i = 0; i < 200 && api_.count("/auth/login") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    page_connection.reset();  // the page goes away before the answer
  }
  // The capture writes the session, the failed delivery removes it again.
  bool removed = false;
  for (int i = 0; i < 500 && !removed; ++i) {
    // rfind at 0 is a starts-with test; any removal logged so far ends the wait.
    for (const auto& line : keyring_->log()) removed |= line.rfind("remove ", 0) == 0;
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(removed);
  EXPECT_TRUE(table_ids().empty());
  EXPECT_EQ(keyring_->size(), 0u);
}

TEST_F(ControllerProxyTest, ParallelUnauthorizedCallsShareOneRefresh) {
  // A hundred TLS connections at once take seconds on a slow machine (under Wine, over ten at a
  // load of 20); the test is about the shared refresh, not the calls' time-out, which the page's
  // own 40 s wait still bounds.
  start({.api_timeout = 35});
  const std::string id = login();
  const std::string stale = table_record(id)->access_token;
  api_.expire_access_tokens();
  constexpr int CALLS = 50;
  // The 401s wait until all 50 calls have been refused on the same token.
  api_.hold_unauthorized_until(CALLS);
  std::vector<RawAnswer> answers(CALLS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CALLS; ++i) {
    // Each thread writes only its own slot; i is copied into the lambda.
    threads.emplace_back([&, i] { answers[i] = call("GET", "/scripts", id); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(api_.count("/auth/refresh"), 1u);
  std::size_t stale_calls = 0;
  for (const auto& request : api_.requests_to("/scripts")) {
    // The bool adds one for each request sent with the stale bearer.
    stale_calls += request.header("Authorization") == "Bearer " + stale;
  }
  EXPECT_EQ(stale_calls, static_cast<std::size_t>(CALLS));
  // Fifty stale requests plus fifty repetitions: 100 in all.
  EXPECT_EQ(api_.count("/scripts"), static_cast<std::size_t>(2 * CALLS));
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})");
  }
}

TEST_F(ControllerProxyTest, LogoutDuringARefreshLeavesNoSession) {
  start();
  struct Case {
    std::string name;
    std::string method, routed;
    std::string body;  // the page's answer
  };
  const std::vector<Case> cases = {
      {"the page's refresh", "POST", "/auth/refresh", EXPIRED_BODY},
      {"a refresh after a 401", "GET", "/scripts",
       R"({"error":"Session expired. Sign in again."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = login();
    api_.expire_access_tokens();
    api_.set_refresh_delay(1.0);
    api_.server().clear_requests();
    RawAnswer refreshed;
    std::thread refreshing([&] { refreshed = call(c.method, c.routed, id); });
    for (int i = 0; i < 500 && api_.count("/auth/refresh") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RawAnswer logout = call("POST", "/auth/logout", id);
    refreshing.join();
    // The delay is reset after each case, so nothing after the loop waits on it.
    api_.set_refresh_delay(0);
    EXPECT_EQ(logout.body, R"({"ok": true})");
    EXPECT_EQ(refreshed.status, 401);
    EXPECT_EQ(refreshed.body, c.body);
    EXPECT_EQ(api_.count("/auth/refresh"), 1u);
    EXPECT_TRUE(table_ids().empty());
    EXPECT_EQ(keyring_->size(), 0u);
  }
}

// Login and refresh answers that a browser's JSON reader may take but the launcher's cannot. A
// success answer of that kind becomes 502, an error answer keeps its status with the reason
// phrase; neither reaches the page as it came, since it carries the tokens.
TEST_F(ControllerProxyTest, UnreadableLoginAndRefreshAnswersAreNeverRelayed) {
  // Seven unreadable bodies meet six exchanges: login, the page's refresh and the launcher's
  // refresh, each answered with success or with an error. A success gives 502 with the
  // invalid-response message, an error keeps its status with the reason phrase. No token may be
  // readable, and no session may be made, ended or changed.
  start();
  const std::string access = ControllerApiStandIn::make_access_token("user:unreadable", 1800000000);
  // A "/" and a "+" in the token, so escaped and percent-encoded forms of it are searched as well.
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
  // own_refresh is the refresh the launcher makes after a forwarded call's 401, set off here by
  // expiring the access tokens.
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
      // The login route starts without a session, so id stays empty and the record check below is
      // skipped.
      if (exchange.route != Route::login) {
        id = login();
        before = table_record(id);
      }
      if (exchange.route == Route::own_refresh) api_.expire_access_tokens();
      // Every body is sent as application/json, so only the launcher's reading decides that it
      // cannot be read.
      api_.script("POST", exchange.route == Route::login ? "/auth/login" : "/auth/refresh",
                  TestResponse::text(exchange.status, body.text, "application/json"));
      // Taken after this case's own login, so that login's session does not count as one made by
      // the exchange.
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
    // A named copy of the form, captured by value in the lambdas below.
    const EchoForm f = form;
    // On the refresh paths a plain-text echo is not passed on at all, so no marker is expected. A
    // 200 in plain text gives 502 there, while forwarded calls relay the text with the marker.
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
                       // The first call's 401 leads to the launcher's refresh, and the repetition
                       // gets the second echo, which holds the new bearer.
                       api_.script_echo("GET", "/scripts", 401, f);
                       api_.script_echo("GET", "/scripts", 401, f);
                     },
                     "GET", "/scripts", 401, true});
    cases.push_back({"the launcher's refresh refused, " + form_name,
                     [&, f] {
                       // Expired tokens make the forwarded heartbeat's 401 lead to the launcher's
                       // refresh, which gets the 403 echo.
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
    // Each POST sends "{}"; GETs send nothing.
    RawAnswer answer = call(c.method, c.routed, id, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    auto tokens = api_.issued_tokens();
    tokens.insert(tokens.end(), scripted_tokens.begin(), scripted_tokens.end());
    EXPECT_EQ(tokens_readable(answer, tokens), 0u);
    // The Content-Type value is searched too, since the headers form can carry the echo there.
    std::string seen = answer.header("Content-Type") + answer.body;
    EXPECT_EQ(seen.find(REPLACED) != std::string::npos, c.replaced) << seen;
  }
}

// A Content-Type that holds control characters or bytes outside ASCII would be written into the
// page's response head: it is replaced by the JSON default, on every path that relays one.
TEST_F(ControllerProxyTest, ContentTypesThatCouldBreakTheHeadAreReplaced) {
  // Each bad Content-Type, on each relaying path, must become the JSON default, while status and
  // body stay as they came. The Set-Cookie check shows the CR did not start a new header line.
  start();
  const std::vector<std::string> bad_types = {
      "text/plain\rSet-Cookie: injected=1", "text/plain\x01", "text/plain;\x7Fx=1",
      "text/plain; charset=caf\xC3\xA9", "text/plain;\tx=1"};
  struct Route {
    std::string name;
    std::string method, routed;    // the page's call
    std::string api_method, path;  // the API call that gets the answer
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
      // Expired tokens make the page's GET /scripts lead to the launcher's refresh, which is the
      // exchange that gets the scripted answer.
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
  // A type of printable ASCII with a charset parameter is relayed unchanged.
  api_.script("GET", "/scripts", raw_answer(200, "OK", "text/x-palvorn; charset=utf-8", "ok"));
  EXPECT_EQ(call("GET", "/scripts", id).header("Content-Type"), "text/x-palvorn; charset=utf-8");
}

// A "." or ".." segment, written or percent-encoded, would make the API path another than the
// route names (the HTTP client resolves them, and so may the API), with the bearer token. Raw
// requests, since clients resolve dot segments before sending.
TEST_F(ControllerProxyTest, DotSegmentsAreNeverForwarded) {
  // Twelve dot-segment paths, written or percent-encoded in any case, must each answer 400 with
  // the JSON default type, and none may reach the API. Dots that form no "." or ".." segment are
  // forwarded, with the target exactly "/api" plus the routed path, so "%2e%2e%2e" stays encoded.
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
  const std::size_t exchanges = api_.server().request_count();
  for (const auto& c : dotted) {
    SCOPED_TRACE(c.method + " " + c.routed);
    // Every case sends "{}", whatever the method.
    RawAnswer answer = call(c.method, c.routed, id, "{}");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, refused);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
  }
  // None of the refused paths reached the API.
  EXPECT_EQ(api_.server().request_count(), exchanges) << "nothing reached the API";
  // Dots that make no dot segment are forwarded as written.
  const std::vector<std::string> plain = {"/scripts/..x", "/scripts/x..", "/scripts/...",
                                          "/scripts/%2e%2e%2e", "/scripts/.hidden/a.b"};
  for (const auto& routed : plain) {
    SCOPED_TRACE(routed);
    api_.server().clear_requests();
    EXPECT_EQ(call("GET", routed, id).status, 200);
    auto requests = api_.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api" + routed);
  }
}

// The page's refresh holds the refresh lock over its exchange, so a refresh after a 401 on the
// same session waits for it, finds the new token and makes no exchange of its own: both send the
// same single-use refresh token otherwise, and one of them signs the player out.
TEST_F(ControllerProxyTest, PageRefreshAndARefreshAfterA401ShareOneExchange) {
  start();
  const std::string id = login();
  api_.expire_access_tokens();
  api_.server().clear_requests();
  api_.hold_refreshes();
  RawAnswer refreshed, scripts;
  std::thread page_refresh([&] { refreshed = call("POST", "/auth/refresh", id); });
  // Polls for up to about ten seconds for the page's refresh request to arrive.
  for (int i = 0; i < 1000 && api_.count("/auth/refresh") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(api_.count("/auth/refresh"), 1u);
  // The page's refresh is at the API now, under the lock.
  const bool lock_free = sessions_->auth_refresh_lock().try_lock();
  if (lock_free) sessions_->auth_refresh_lock().unlock();
  EXPECT_FALSE(lock_free) << "the page's refresh holds the refresh lock";
  std::thread forwarded([&] { scripts = call("GET", "/scripts", id); });
  // The call is refused on the old token; a second refresh, if one were made, arrives soon after.
  for (int i = 0; i < 1000 && api_.count("/scripts") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Up to one more second, so a second refresh made by the forwarded call would show in the count
  // before the check.
  for (int i = 0; i < 100 && api_.count("/auth/refresh") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once released, the page's refresh completes, and the forwarded call can then repeat with the
  // new token.
  api_.release_refreshes();
  page_refresh.join();
  forwarded.join();
  EXPECT_EQ(api_.count("/auth/refresh"), 1u);
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body.rfind(R"({"refresh_managed": true, "controller_session_id": ")" + id, 0),
            0u);
  EXPECT_EQ(scripts.status, 200) << scripts.body;
  EXPECT_EQ(scripts.body, R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})");
  EXPECT_EQ(api_.count("/scripts"), 2u) << "one refused call, one repetition";
  EXPECT_EQ(table_ids(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace palvorn::server
