#include "tests/support/controller_api.h"

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/util/base64.h"
#include "launcher/util/digest.h"
#include "launcher/util/json_writer.h"
#include "launcher/util/strings.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_http.h"

namespace palvorn::test_support {
namespace {

using Json = nlohmann::ordered_json;
// Route keys and recorded request paths are all taken relative to this prefix.
constexpr char BASE_PATH[] = "/api";

TestResponse json_answer(int status, const Json& value) {
  return TestResponse::json(status, util::dump_default(value));
}

std::optional<Json> parse_object(const std::string& body) {
  // Parsing does not throw: malformed text becomes a discarded value, which is reported as nullopt
  // just like a value that is not an object.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string random_token(const std::string& prefix) {
  // 24 random bytes give 32 base64url characters after the prefix.
  return prefix + util::base64url_encode(util::random_bytes(24));
}

// JSON text with every "/" inside its strings written "\/" and two of every three letters and
// digits written \u00xx or \u00XX: the same value to any JSON reader, other bytes on the wire.
std::string escape_more(const std::string& json) {
  static constexpr char LOWER[] = "0123456789abcdef";
  static constexpr char UPPER[] = "0123456789ABCDEF";
  std::string out;
  bool in_string = false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      // Outside strings only a quote changes the state; keys are strings too, so keys and values
      // are both rewritten.
      in_string = c == '"';
      out += c;
    } else if (c == '\\') {
      const std::size_t length = json[i + 1] == 'u' ? 6 : 2;
      out += json.substr(i, length);
      i += length - 1;
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '/') {
      out += "\\/";
    } else if (std::isalnum(static_cast<unsigned char>(c)) && count++ % 3 != 2) {
      const char* digits = count % 2 ? LOWER : UPPER;
      const auto byte = static_cast<unsigned char>(c);
      out += "\\u00";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encode(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only the RFC 3986 unreserved characters stay; every other byte becomes %XX, so "rt/a+b"
    // gives "rt%2Fa%2Bb".
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

// The request's refresh_token member when its body is a JSON object that has one as a string.
std::string refresh_token_of(const TestRequest& request) {
  auto body = parse_object(request.body);
  // A missing or non-object body, or a member that is not a string, gives an empty string, which
  // the echo forms then insert as it is.
  if (!body || !body->contains("refresh_token") || !(*body)["refresh_token"].is_string()) return "";
  return (*body)["refresh_token"].get<std::string>();
}

}  // namespace

ControllerApiStandIn::ControllerApiStandIn(const TestCa* ca)
    : server_(
          ca ? HttpTestServer(TlsFiles{ca->leaf().cert_path.string(), ca->leaf().key_path.string()})
             : HttpTestServer()) {
  // One catch-all route hands every request to answer(), which does its own dispatch.
  server_.route("*", [this](const TestRequest& request) { return answer(request); });
}

std::string ControllerApiStandIn::base_url() const { return server_.url(BASE_PATH); }

void ControllerApiStandIn::script(const std::string& method, const std::string& path,
                                  TestResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Scripted answers queue per "METHOD path" key, and each is used once, in the order it was
  // scripted.
  scripted_[method + " " + path].push_back(
      [response = std::move(response)](const TestRequest&) { return response; });
}

void ControllerApiStandIn::script_answer(const std::string& method, const std::string& path,
                                         TestHandler answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[method + " " + path].push_back(std::move(answer));
}

void ControllerApiStandIn::script_echo(const std::string& method, const std::string& path,
                                       int status, EchoForm form) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[method + " " + path].push_back(
      [this, status, form](const TestRequest& request) { return echo(request, status, form); });
}

TestResponse ControllerApiStandIn::echo(const TestRequest& request, int status,
                                        EchoForm form) const {
  const std::string authorization = request.header("Authorization");
  const std::string refresh_token = refresh_token_of(request);
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  // A body that is not JSON is echoed as a JSON string instead.
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) body = request.body;
  const Json echoed = {{"error", "Request rejected"},
                       {"details",
                        {{"request",
                          {{"method", request.method},
                           {"path", request.target},
                           {"headers", headers},
                           {"body", body}}}}}};
  switch (form) {
    case EchoForm::plain_text: {
      // Plain text repeats the request line and every header, then a blank line, then the body.
      std::string text = request.method + " " + request.target + "\n";
      for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
      return TestResponse::text(status, text + "\n" + request.body);
    }
    case EchoForm::nested_json:
      return TestResponse::json(status, util::dump_default(echoed));
    case EchoForm::escaped_json:
      return TestResponse::json(status, escape_more(util::dump_default(echoed)));
    case EchoForm::headers: {
      // The credentials appear only in the headers: in a Content-Type parameter, a custom header,
      // a cookie, and a percent-encoded Location query.
      TestResponse response = json_answer(status, {{"error", "Request rejected"}});
      response.headers = {
          {"Content-Type",
           "application/json; authorization=\"" + authorization + "\"; refresh=" + refresh_token},
          {"X-Echo-Authorization", authorization},
          {"Set-Cookie", "refresh=" + refresh_token},
          {"Location", base_url() + "/echo?refresh_token=" + percent_encode(refresh_token)}};
      return response;
    }
    case EchoForm::redirect: {
      const std::string location = base_url() +
                                   "/echo?authorization=" + percent_encode(authorization) +
                                   "&refresh_token=" + percent_encode(refresh_token);
      TestResponse response = TestResponse::redirect(status, location);
      response.body = "Redirecting to " + location;
      return response;
    }
  }
  return TestResponse::text(500, "unknown echo form");
}

void ControllerApiStandIn::script_always(const std::string& method, const std::string& path,
                                         TestResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A standing answer replaces any earlier one for the same key and is not consumed, but scripted
  // answers take precedence while any remain.
  always_[method + " " + path] = std::move(response);
}

void ControllerApiStandIn::clear_scripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.clear();
  always_.clear();
}

void ControllerApiStandIn::expire_access_tokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Access tokens issued so far stop authorizing resources, while refresh tokens still work.
  access_tokens_.clear();
}

void ControllerApiStandIn::ban(const std::string& subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bans are checked only at refresh; a banned subject's current access tokens keep working for
  // resources.
  banned_.insert(subject);
}

void ControllerApiStandIn::set_refresh_delay(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read at each refresh and attached to its answer as delay_before.
  refresh_delay_ = seconds;
}

void ControllerApiStandIn::hold_refreshes() {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshes_held_ = true;
}

void ControllerApiStandIn::release_refreshes() {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshes_held_ = false;
  refreshes_released_.notify_all();
}

void ControllerApiStandIn::hold_unauthorized_until(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Resetting held_ starts a new round: with a count of 3, the first two unauthorized resource
  // requests wait and the third releases all three. After that, held_ stays at or above the count,
  // so later requests do not wait.
  hold_count_ = count;
  held_ = 0;
}

std::size_t ControllerApiStandIn::count(const std::string& path) const {
  return requests_to(path).size();
}

std::vector<TestRequest> ControllerApiStandIn::requests_to(const std::string& path) const {
  // The server records full paths, so the prefix is added back here.
  return server_.requests_to(BASE_PATH + path);
}

std::vector<std::string> ControllerApiStandIn::issued_tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken under the lock, holding the access token and then the refresh token of each pair
  // issued.
  return issued_;
}

std::string ControllerApiStandIn::make_access_token(const std::string& subject, long long exp) {
  // The token has a JWT's three dot-separated parts, but its last part is random bytes rather than
  // anything computed from the first two.
  const std::string header = util::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = util::base64url_encode(
      util::dump_compact(Json{{"sub", subject}, {"exp", exp}, {"jti", random_token("")}}));
  return header + "." + payload + "." + util::base64url_encode(util::random_bytes(32));
}

std::string ControllerApiStandIn::issue_pair_json(const std::string& subject) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const long long exp = static_cast<long long>(now) + 3600;
  std::string access = make_access_token(subject, exp);
  // Standard Base64 with a "/" always in it: JSON writers may escape it as "\/".
  std::string refresh = "rt/" + util::base64_encode(util::random_bytes(24));
  // Callers hold mutex_ around this call, because it writes the shared token maps.
  access_tokens_[access] = subject;
  refresh_tokens_[refresh] = subject;
  issued_.push_back(access);
  issued_.push_back(refresh);
  // The user's email is the subject from its sixth character on.
  return util::dump_default(Json{{"access_token", access},
                                 {"refresh_token", refresh},
                                 {"expires_at", exp},
                                 {"user", {{"id", subject}, {"email", subject.substr(5)}}}});
}

std::string ControllerApiStandIn::issue_login_body(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  return issue_pair_json(subject_of(email));
}

TestResponse ControllerApiStandIn::answer(const TestRequest& request) {
  if (request.path.rfind(BASE_PATH, 0) != 0) return TestResponse::text(404, "no route");
  // sizeof counts the terminating NUL, so this strips the four characters "/api": "/api/scripts"
  // becomes "/scripts".
  const std::string path = request.path.substr(sizeof(BASE_PATH) - 1);
  TestHandler scripted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = request.method + " " + path;
    // A queue that was emptied by earlier requests falls through to the standing answer, if there
    // is one.
    if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
      // The handler is moved out and run after the lock is released, so a slow handler does not
      // block other requests.
      scripted = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto always = always_.find(key); always != always_.end()) {
      return always->second;
    }
  }
  if (scripted) return scripted(request);
  // /echo has no method check: any method gets the plain-text echo with status 200.
  if (path == "/echo") return echo(request, 200, EchoForm::plain_text);
  if (request.method == "POST" && path == "/auth/login") return login(request);
  if (request.method == "POST" && path == "/auth/refresh") return refresh(request);
  return resource(request, request.method, path);
}

TestResponse ControllerApiStandIn::login(const TestRequest& request) {
  auto body = parse_object(request.body);
  // On this non-const object a missing member reads as null, which is not a string, so it also
  // gets 400.
  if (!body || !(*body)["email"].is_string() || !(*body)["password"].is_string()) {
    return json_answer(400, {{"error", "Email and password are required."}});
  }
  // The password "wrong" is the only one refused; any other string logs in.
  if ((*body)["password"] == "wrong") {
    return json_answer(401, {{"error", "Invalid login credentials"}});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return TestResponse::json(200, issue_pair_json(subject_of((*body)["email"])));
}

TestResponse ControllerApiStandIn::refresh(const TestRequest& request) {
  auto body = parse_object(request.body);
  std::unique_lock<std::mutex> lock(mutex_);
  // While refreshes are held, each one waits up to 30 seconds and then goes on anyway.
  refreshes_released_.wait_for(lock, std::chrono::seconds(30), [&] { return !refreshes_held_; });
  TestResponse response;
  // A missing body, a missing member, or a token that is not a string all end as an unknown token
  // with 401.
  const Json* token = body && body->contains("refresh_token") ? &(*body)["refresh_token"] : nullptr;
  auto it = token && token->is_string() ? refresh_tokens_.find(token->get<std::string>())
                                        : refresh_tokens_.end();
  if (it == refresh_tokens_.end()) {
    response = json_answer(401, {{"error", "Invalid refresh token"}});
  } else if (banned_.count(it->second)) {
    response = json_answer(401, {{"error", "Account banned"}, {"code", "ACCOUNT_BANNED"}});
  } else {
    const std::string subject = it->second;
    refresh_tokens_.erase(it);  // refresh tokens are single-use
    response = TestResponse::json(200, issue_pair_json(subject));
  }
  // The delay applies to successes and failures alike.
  response.delay_before = refresh_delay_;
  return response;
}

TestResponse ControllerApiStandIn::resource(const TestRequest& request, const std::string& method,
                                            const std::string& path) {
  std::string subject;
  {
    const std::string authorization = request.header("Authorization");
    std::unique_lock<std::mutex> lock(mutex_);
    // Only a value that starts exactly with "Bearer " (seven characters) counts; the token is
    // everything after it.
    auto it = authorization.rfind("Bearer ", 0) == 0 ? access_tokens_.find(authorization.substr(7))
                                                     : access_tokens_.end();
    if (it == access_tokens_.end()) {
      // Each unauthorized request counts itself and wakes the others, then waits up to 30 seconds
      // for the count to be reached before it answers 401.
      if (hold_count_ > 0) {
        ++held_;
        held_changed_.notify_all();
        held_changed_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return held_ >= hold_count_; });
      }
      return json_answer(401, {{"error", "Invalid or expired token"}});
    }
    subject = it->second;
  }
  // Unknown paths get 404 only after authorization, so a bad token gives 401 even for them.
  const bool known = path == "/account/profile" || path == "/captcha-registry" ||
                     path == "/scripts" || path.rfind("/scripts/", 0) == 0 ||
                     (method == "POST" && (path == "/session" || path == "/heartbeat"));
  if (!known) return json_answer(404, {{"error", "Not found"}});
  if (path == "/scripts" && method == "GET") {
    return json_answer(200, {{"scripts", {{{"name", "alpha"}}, {{"name", "beta"}}}}});
  }
  if (path == "/account/profile" && method == "GET") {
    return json_answer(200, {{"sub", subject}, {"email", subject.substr(5)}});
  }
  // The other known routes answer with a generic success that reports what arrived, including the
  // body length.
  return json_answer(200, {{"ok", true},
                           {"method", method},
                           {"path", path},
                           {"subject", subject},
                           {"bytes", request.body.size()}});
}

std::string RawAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Header names match without regard to case and the first match wins; an absent header gives
    // an empty string.
    if (util::iequals(key, name)) return value;
  }
  return "";
}

RawAnswer parse_raw_answer(const std::string& bytes) {
  RawAnswer answer;
  const std::size_t head_end = bytes.find("\r\n\r\n");
  // Bytes without a complete header block or an HTTP status line give a default RawAnswer.
  if (head_end == std::string::npos || bytes.rfind("HTTP/", 0) != 0) return answer;
  const std::size_t line_end = bytes.find("\r\n");
  const std::string status_line = bytes.substr(0, line_end);
  const std::size_t space = status_line.find(' ');
  if (space == std::string::npos) return answer;
  // atoi reads the digits after the first space: "HTTP/1.1 401 Unauthorized" gives 401.
  answer.status = std::atoi(status_line.c_str() + space + 1);
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    std::size_t end = bytes.find("\r\n", pos);
    std::string line = bytes.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Leading spaces of a value are dropped and trailing ones kept; lines without a colon are
      // skipped.
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      answer.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
    }
    pos = end + 2;
  }
  // The body is everything after the blank line, left unparsed: there is no chunked decoding and
  // no Content-Length check.
  answer.body = bytes.substr(head_end + 4);
  return answer;
}

RawAnswer PageClient::call(const std::string& method, const std::string& routed,
                           const std::string& id, const std::string& body,
                           const std::string& fields, std::string* transcript) const {
  const std::string rest = controller_origin.substr(controller_origin.find("//") + 2);
  const std::string host = rest.substr(0, rest.find('/'));
  const int port = std::stoi(host.substr(host.find(':') + 1));
  std::string request = method + " " + rest.substr(rest.find('/')) + routed +
                        " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + game_origin + "\r\n" +
                        fields;
  if (!id.empty()) request += "X-Palvorn-Controller-Session: " + id + "\r\n";
  // Only POST gets a Content-Length header.
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string bytes = raw_exchange(port, request + "\r\n" + body, 40);
  if (transcript) *transcript += bytes;
  return parse_raw_answer(bytes);
}

std::string injected_controller_origin(int debug_port, const std::string& page_url,
                                       double timeout) {
  std::string origin;
  eventually(
      [&] {
        try {
          for (const auto& t : browser::list_page_targets(debug_port)) {
            if (t.url != page_url) continue;
            browser::DevToolsWebSocket ws(t.web_socket_debugger_url);
            Json reply =
                ws.call("Runtime.evaluate", Json{{"expression",
                                                  "window.__PALVORN_RUNTIME_READY__ === true ? "
                                                  "window.__PALVORN_CONTROLLER_ORIGIN__ : null"},
                                                 {"returnByValue", true}});
            const Json& value = reply["result"]["result"]["value"];
            if (value.is_string()) {
              origin = value.get<std::string>();
              return true;
            }
          }
        } catch (const std::exception&) {
          // The page may be loading or navigating: look again.
        }
        return false;
      },
      timeout, std::chrono::milliseconds(200));
  // Empty when no page with that URL reported an origin within `timeout`.
  return origin;
}

}  // namespace palvorn::test_support
