#include "launcher/server/controller_proxy.h"

#include <utility>

#include "launcher/server/controller_api_error.h"
#include "launcher/server/profile_name.h"
#include "launcher/util/base64.h"
#include "launcher/util/digest.h"
#include "launcher/util/json_writer.h"
#include "launcher/util/jwt.h"

namespace palvorn::server {
namespace {

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

Json error_json(const std::string& message) { return Json{{"error", message}}; }

// True (after answering 400) when the page sent a non-empty Authorization header.
bool refuse_browser_authorization(Handler& handler) {
  auto authorization = handler.exchange().header("Authorization");
  if (!authorization || authorization->empty()) return false;
  handler.send_json(error_json(BROWSER_AUTHORIZATION_REFUSED), 400);
  return true;
}

std::string session_header(Handler& handler) {
  return handler.exchange().header(SESSION_HEADER).value_or("");
}

// The session that `id` names; absent after answering 401 when there is none.
AuthSessionRef session_or_expired(Handler& handler, ControllerSessions& sessions,
                                  const std::string& id) {
  AuthSessionRef record = sessions.get_auth_session(id);
  if (!record) handler.send_json(error_json(SESSION_EXPIRED), 401);
  return record;
}

void add_tokens(std::vector<std::string>& tokens, const AuthSessionRef& record) {
  if (!record) return;
  tokens.push_back(record->access_token);
  tokens.push_back(record->refresh_token);
}

// Sends an answer of the controller API (or of the launcher's own refresh) on to the page, with
// every token of the session taken out of body and Content-Type. The body of a captured session
// is the launcher's own, free of tokens by construction (`capture_controller_auth_response`):
// it goes as it is (`own_body`), since a short token could otherwise eat into its session id.
// What the page receives stays within the bound of the bodies read: a body that the replacements
// would make longer is answered as one that was too long to read.
bool relay(Handler& handler, std::string_view body, std::string_view content_type, int status,
           const std::vector<std::string>& tokens, bool own_body = false) {
  std::optional<std::string> page_body =
      own_body ? std::optional<std::string>(body)
               : redact_body_within(body, tokens, net::MAX_ERROR_BODY_BYTES);
  if (!page_body) {
    handler.send_json(error_json("Script API request failed: " + answer_too_long()), 502);
    return false;
  }
  return handler.send_bytes(std::move(*page_body),
                            redact_tokens(page_content_type(content_type), tokens), status);
}

// What a row of the route table does.
enum class RouteAction {
  FORWARD,       // the same path, with the body for POST
  LIST_SCRIPTS,  // GET "/scripts"
  PROFILE,       // "/scripts/" and the sanitized profile name after the row's prefix
  AUTH,          // login or refresh, captured
  ATTACH,
  LOGOUT,
};

struct RouteRow {
  std::string_view method;
  std::string_view path;
  bool prefix;  // matches every path that starts with `path`
  RouteAction action;
};

// Every path the proxy serves; any other answers 404 on the loop.
constexpr RouteRow ROUTES[] = {
    {"GET", "/account/profile", false, RouteAction::FORWARD},
    {"GET", "/captcha-registry", false, RouteAction::FORWARD},
    {"GET", "/profiles", false, RouteAction::LIST_SCRIPTS},
    {"GET", "/scripts", false, RouteAction::LIST_SCRIPTS},
    {"GET", "/profiles/", true, RouteAction::PROFILE},
    {"GET", "/scripts/", true, RouteAction::FORWARD},
    {"POST", "/auth/login", false, RouteAction::AUTH},
    {"POST", "/auth/refresh", false, RouteAction::AUTH},
    {"POST", "/auth/attach", false, RouteAction::ATTACH},
    {"POST", "/auth/logout", false, RouteAction::LOGOUT},
    {"POST", "/session", false, RouteAction::FORWARD},
    {"POST", "/heartbeat", false, RouteAction::FORWARD},
    {"POST", "/account/profile", false, RouteAction::FORWARD},
    {"POST", "/captcha-registry", false, RouteAction::FORWARD},
    {"POST", "/scripts/", true, RouteAction::FORWARD},
    {"POST", "/profiles/", true, RouteAction::PROFILE},
    {"DELETE", "/scripts/", true, RouteAction::FORWARD},
};

// The row that serves the call, or null.
const RouteRow* find_route(const std::string& method, const std::string& path) {
  for (const RouteRow& row : ROUTES) {
    if (row.method != method) continue;
    if (row.prefix ? starts_with(path, row.path) : path == row.path) return &row;
  }
  return nullptr;
}

// True when a "/"-separated segment of `path` is "." or ".." once percent-decoded ("%2e",
// ".%2E" and so on).
bool has_dot_segment(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment =
        percent_decode_utf8(std::string_view(path).substr(start, end - start));
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string new_controller_session_id() { return util::base64url_encode(util::random_bytes(24)); }

std::shared_ptr<ControllerProxy> make_controller_proxy(const std::string& api_url,
                                                       net::HttpSettings http, bool packaged) {
  ControllerAuthSessionStore store(packaged, packaged ? open_system_credential_store() : nullptr);
  ControllerApiLink link{.api_url = api_url, .http = std::move(http)};
  return std::make_shared<ControllerProxy>(
      std::make_shared<ControllerSessions>(std::move(store), std::move(link)));
}

ControllerProxy::ControllerProxy(std::shared_ptr<ControllerSessions> sessions)
    : sessions_(std::move(sessions)) {}

bool ControllerProxy::handles(const std::string& method, const std::string& path) const {
  return find_route(method, path) != nullptr;
}

bool ControllerProxy::route(Handler& handler, const std::string& method, const std::string& path,
                            const std::string& body) {
  const RouteRow* row = find_route(method, path);
  if (!row) return false;
  if (starts_with(path, "/scripts/") && has_dot_segment(path)) {
    handler.send_json(error_json(DOT_SEGMENT_REFUSED), 400);
    return true;
  }
  // Only a POST carries its body on.
  std::optional<std::string> sent =
      method == "POST" ? std::optional<std::string>(body) : std::nullopt;
  switch (row->action) {
    case RouteAction::FORWARD:
      proxy_api(handler, {.method = method, .path = path, .body = std::move(sent)});
      break;
    case RouteAction::LIST_SCRIPTS:
      proxy_api(handler, {.method = "GET", .path = "/scripts"});
      break;
    case RouteAction::PROFILE:
      forward_profile(handler, method, path.substr(row->path.size()), std::move(sent));
      break;
    case RouteAction::AUTH:
      proxy_auth(handler, path, body);
      break;
    case RouteAction::ATTACH:
      attach(handler);
      break;
    case RouteAction::LOGOUT:
      logout(handler);
      break;
  }
  return true;
}

void ControllerProxy::forward_profile(Handler& handler, const std::string& method,
                                      const std::string& rest, std::optional<std::string> body) {
  std::string name;
  try {
    name = sanitize_profile_name(percent_decode_utf8(rest));
  } catch (const Error& e) {
    // An empty name gets a clear answer rather than a closed connection.
    handler.send_json(error_json(e.what()), 400);
    return;
  }
  proxy_api(handler,
            {.method = method, .path = "/scripts/" + encode_script_name(name), .body = body});
}

void ControllerProxy::proxy_auth(Handler& handler, const std::string& path,
                                 const std::string& body) {
  if (refuse_browser_authorization(handler)) return;
  if (path == "/auth/login") {
    proxy_api(handler, {.method = "POST",
                        .path = "/auth/login",
                        .body = body,
                        .require_auth = false,
                        .capture_refresh = true,
                        .controller_session_id = new_controller_session_id()});
    return;
  }
  // The page's refresh sends the single-use refresh token: no other refresh may send it too.
  sessions_->while_refreshing([&] {
    const std::string id = session_header(handler);
    const AuthSessionRef record = session_or_expired(handler, *sessions_, id);
    if (!record) return;
    proxy_api(handler, {.method = "POST",
                        .path = "/auth/refresh",
                        .body = util::dump_default(Json{{"refresh_token", record->refresh_token}}),
                        .require_auth = false,
                        .capture_refresh = true,
                        .controller_session_id = id,
                        .expected_auth_session = record});
  });
}

void ControllerProxy::proxy_api(Handler& handler, const ProxyCall& call) {
  const ControllerApiLink& api = sessions_->api();
  if (api.api_url.empty()) {
    handler.send_json(error_json(API_NOT_CONFIGURED), 503);
    return;
  }
  std::string id = call.controller_session_id;
  std::string authorization;
  std::vector<std::string> tokens = call.known_tokens;
  add_tokens(tokens, call.expected_auth_session);
  if (call.require_auth) {
    if (refuse_browser_authorization(handler)) return;
    id = session_header(handler);
    const AuthSessionRef record = session_or_expired(handler, *sessions_, id);
    if (!record) return;
    authorization = "Bearer " + record->access_token;
    add_tokens(tokens, record);
  }

  ApiAnswer answer;
  try {
    answer = send_api_request(api, call.method, call.path, call.body, authorization);
  } catch (const Error& e) {
    const std::string reason = *e.what() ? e.what() : "network error";
    handler.send_json(error_json("Script API request failed: " + reason), 502);
    return;
  }

  if (answer.status >= 200 && answer.status <= 299) {
    std::string body = std::move(answer.body);
    AuthSessionRef captured;
    if (call.capture_refresh) {
      const auto subject = subject_from_auth_response(body);
      auto capture = capture_controller_auth_response(body, id);
      if (!capture.readable) {
        // It may carry the tokens where the page's reader would find them.
        handler.send_bytes(
            call.path == "/auth/login" ? INVALID_LOGIN_COMPACT : INVALID_REFRESH_COMPACT,
            APPLICATION_JSON, 502);
        return;
      }
      body = std::move(capture.page_body);
      tokens.insert(tokens.end(), capture.tokens.begin(), capture.tokens.end());
      if (capture.record) {
        captured = sessions_->capture(id, *capture.record, subject, call.expected_auth_session);
        if (!captured) {
          handler.send_json(error_json(SESSION_EXPIRED), 401);
          return;
        }
      }
    }
    const bool delivered =
        relay(handler, body, answer.content_type, answer.status, tokens, captured != nullptr);
    if (captured && !delivered) {
      // A session whose id never reached the page does not stay behind.
      sessions_->delete_auth_session_if(id, captured);
    }
    return;
  }

  std::string error_body = error_body_or_reason(answer);
  if (answer.status == 401 && call.require_auth && call.retry_auth) {
    try {
      sessions_->refresh_controller_session(id, authorization);
    } catch (const ControllerApiError& refusal) {
      relay(handler, refusal.body(), refusal.content_type(), refusal.status(), tokens);
      return;
    }
    ProxyCall again = call;
    again.retry_auth = false;
    again.known_tokens = std::move(tokens);
    proxy_api(handler, again);
    return;
  }
  std::string content_type = answer.content_type;
  if (call.capture_refresh) {
    auto capture = capture_controller_auth_response(error_body);
    if (capture.readable) {
      error_body = std::move(capture.page_body);
      tokens.insert(tokens.end(), capture.tokens.begin(), capture.tokens.end());
    } else {
      error_body = reason_body(answer);
      content_type.clear();  // the JSON default
    }
  }
  relay(handler, error_body, content_type, answer.status, tokens);
}

void ControllerProxy::attach(Handler& handler) {
  if (refuse_browser_authorization(handler)) return;
  const std::string id = sessions_->attachable_controller_session_id();
  if (id.empty()) {
    handler.send_json(error_json(NO_ATTACHABLE_SESSION), 401);
    return;
  }
  std::optional<std::int64_t> expiry;
  if (auto record = sessions_->get_auth_session(id)) {
    expiry = util::jwt_expiration(record->access_token);
  }
  Json answer = {{"refresh_managed", true}, {"controller_session_id", id}};
  if (expiry && *expiry != 0) answer["expires_at"] = *expiry;
  handler.send_json(answer);
}

void ControllerProxy::logout(Handler& handler) {
  if (refuse_browser_authorization(handler)) return;
  const auto id = handler.exchange().header(SESSION_HEADER);
  const AuthSessionRef removed = id ? sessions_->delete_auth_session(*id) : nullptr;
  if (!removed) {
    handler.send_json(error_json(SESSION_EXPIRED), 401);
    return;
  }
  handler.send_json(Json{{"ok", true}});
}

}  // namespace palvorn::server
