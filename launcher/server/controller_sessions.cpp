#include "launcher/server/controller_sessions.h"

#include <algorithm>
#include <cassert>
#include <nlohmann/json.hpp>

#include "launcher/server/http_server.h"
#include "launcher/util/json_depth.h"
#include "launcher/util/json_writer.h"
#include "launcher/util/jwt.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

using Json = nlohmann::ordered_json;

constexpr char DEFAULT_CONTENT_TYPE[] = "application/json; charset=utf-8";

// A body parsed as a JSON object, or absent: the one reader of login, refresh and error answers.
// nlohmann's parser skips a leading byte-order mark and refuses text that is not UTF-8, a lone
// surrogate escape, a number beyond the range of a double (1e400) and data after the value, all
// of which a browser's reader may accept. A body nested too deeply to copy safely counts as none.
std::optional<Json> json_object(std::string_view body) {
  if (body.size() > MAX_AUTH_ANSWER_BYTES || !util::json_depth_within(body)) return std::nullopt;
  Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool non_empty_string(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

bool is_terminal_code(const std::optional<std::string>& code) {
  if (!code) return false;
  for (const char* terminal : TERMINAL_AUTHORIZATION_CODES) {
    if (*code == terminal) return true;
  }
  return false;
}

// Fails with Error when the body comes with a Content-Encoding other than identity: its bytes
// could not be read, so neither could the tokens in them be taken out. (A transfer coding other
// than chunked is refused by the HTTP library itself.)
void refuse_encoded(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!util::iequals(name, "Content-Encoding")) continue;
    std::string_view codings = value;
    while (!codings.empty()) {
      const std::size_t comma = std::min(codings.find(','), codings.size());
      const std::string_view coding = util::trim(codings.substr(0, comma));
      if (!coding.empty() && !util::iequals(coding, "identity")) throw Error(ENCODED_ANSWER);
      codings.remove_prefix(std::min(comma + 1, codings.size()));
    }
  }
}

// The failure's reason, else `fallback`.
std::string reason_of(const std::exception& e, const char* fallback) {
  const char* what = e.what();
  return (what && *what) ? std::string(what) : std::string(fallback);
}

// The value with every token replaced inside it (see `redact_body_tokens`). The depth is bounded
// by the reader (`util::json_depth_within`), so the recursion is too.
void redact_value(Json& value, const std::vector<std::string>& tokens) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      redact_value(it.value(), tokens);
      out[redact_tokens(it.key(), tokens)] = std::move(it.value());
    }
    value = std::move(out);
  } else if (value.is_array()) {
    for (auto& member : value) redact_value(member, tokens);
  } else if (value.is_string()) {
    value = redact_tokens(value.get_ref<const std::string&>(), tokens);
  } else {
    const std::string text = value.dump(-1, ' ', true);
    if (redact_tokens(text, tokens) != text) value = TOKEN_REPLACEMENT;
  }
}

// The value written in the default style, without a token; absent when the writer's own
// punctuation spells a token (": ", say), which no value holds and no replacement inside the
// text could take out without breaking it.
std::optional<std::string> redacted_text(Json value, const std::vector<std::string>& tokens) {
  redact_value(value, tokens);
  std::string text = util::dump_default(value);
  if (redact_tokens(text, tokens) != text) return std::nullopt;
  return text;
}

}  // namespace

ApiAnswer send_api_request(const ControllerApiLink& link, const std::string& method,
                           const std::string& path, const std::optional<std::string>& body,
                           const std::string& authorization) {
  net::HttpRequest request;
  request.url = link.api_url + path;
  request.method = method;
  request.headers.emplace_back("Accept", "application/json");
  // A compressed body could not be redacted: none is asked for, and one sent unasked is refused.
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  request.body = body;
  // A redirect is the controller API's answer, not a place to send the call (and its tokens).
  request.follow_redirects = false;
  // The time-out is the whole call's: a peer that drips its answer does not hold it longer.
  request.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(link.timeout_seconds));
  try {
    auto response = net::urlopen(request, link.timeout_seconds, link.http);
    refuse_encoded(response->headers());
    ApiAnswer answer;
    answer.status = response->status();
    answer.reason = response->reason();
    answer.content_type = response->header("Content-Type");
    // Bound as error bodies are: a peer that never stops must not fill memory.
    std::optional<std::string> body_read = net::read_within(*response, net::MAX_ERROR_BODY_BYTES);
    if (!body_read) {
      throw Error(answer_too_long());
    }
    answer.body = std::move(*body_read);
    return answer;
  } catch (const net::HttpStatusError& e) {
    refuse_encoded(e.headers());
    return ApiAnswer{e.status(), e.reason(), net::find_header(e.headers(), "Content-Type"),
                     e.body(), e.body().size() >= net::MAX_ERROR_BODY_BYTES};
  }
}

std::string answer_too_long() {
  return "Controller API response exceeds " + std::to_string(net::MAX_ERROR_BODY_BYTES) + " bytes.";
}

std::string reason_body(const ApiAnswer& answer) {
  std::string reason = answer.reason.empty() ? reason_phrase(answer.status) : answer.reason;
  return util::dump_default(Json{{"error", reason}});
}

std::string error_body_or_reason(const ApiAnswer& answer) {
  return answer.body.empty() || answer.cut ? reason_body(answer) : answer.body;
}

std::string page_content_type(std::string_view content_type) {
  if (content_type.empty()) return DEFAULT_CONTENT_TYPE;
  for (char c : content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return DEFAULT_CONTENT_TYPE;
  }
  return std::string(content_type);
}

CapturedAuthResponse capture_controller_auth_response(std::string_view body,
                                                      const std::string& controller_session_id) {
  auto value = json_object(body);
  if (!value) return {};
  CapturedAuthResponse out;
  out.readable = true;
  std::optional<Json> access, refresh;
  if (auto it = value->find("access_token"); it != value->end()) {
    access = std::move(*it);
    value->erase(it);
  }
  if (auto it = value->find("refresh_token"); it != value->end()) {
    refresh = std::move(*it);
    value->erase(it);
  }
  if (auto it = value->find("user"); it != value->end()) value->erase(it);
  const bool has_access = non_empty_string(access ? &*access : nullptr);
  const bool has_refresh = non_empty_string(refresh ? &*refresh : nullptr);
  if (has_access) out.tokens.push_back(access->get<std::string>());
  if (has_refresh) out.tokens.push_back(refresh->get<std::string>());
  if (has_access && has_refresh) {
    Json page = {{"refresh_managed", true}};
    if (!controller_session_id.empty()) page["controller_session_id"] = controller_session_id;
    // The expiry is the API's own number: one that spells a token is left out.
    if (auto it = value->find("expires_at"); it != value->end() && it->is_number()) {
      const std::string text = it->dump();
      if (redact_tokens(text, out.tokens) == text) page["expires_at"] = *it;
    }
    out.page_body = util::dump_default(page);
    out.record = std::make_shared<const AuthSession>(
        AuthSession{out.tokens[0], out.tokens[1], std::nullopt});
    return out;
  }
  // The rest may name the tokens again (an echo of the answer, say).
  out.page_body = redacted_text(std::move(*value), out.tokens).value_or("{}");
  return out;
}

std::optional<std::string> subject_from_auth_response(std::string_view body) {
  auto value = json_object(body);
  if (!value) return std::nullopt;
  auto it = value->find("access_token");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return util::jwt_subject(it->get_ref<const std::string&>());
}

std::optional<std::string> response_error_code(std::string_view body) {
  auto value = json_object(body);
  if (!value) return std::nullopt;
  auto it = value->find("code");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> api_error_code(const ControllerApiError& error) {
  return response_error_code(error.body());
}

ControllerApiError controller_api_error(int status, std::string body, std::string content_type) {
  if (content_type.empty()) content_type = DEFAULT_CONTENT_TYPE;
  return ControllerApiError(status, std::move(body), std::move(content_type),
                            "Controller API request failed with status " + std::to_string(status));
}

ControllerSessions::ControllerSessions(ControllerAuthSessionStore store, ControllerApiLink api)
    : store_(std::move(store)), api_(std::move(api)) {
  // Calls to the controller API carry no User-Agent of the launcher's own.
  api_.http.user_agent.clear();
}

void ControllerSessions::check_held(const std::unique_lock<std::mutex>& held) const {
  assert(held.owns_lock() && held.mutex() == &auth_lock_);
  (void)held;
}

AuthSessionRef ControllerSessions::find(const std::unique_lock<std::mutex>& held,
                                        const std::string& id) const {
  check_held(held);
  for (const auto& [key, record] : auth_sessions_) {
    if (key == id) return record;
  }
  return nullptr;
}

AuthSessionRef ControllerSessions::get_auth_session(const std::unique_lock<std::mutex>& held,
                                                    const std::string& id) {
  if (auto record = find(held, id)) return record;
  auto stored = store_.get(id);
  if (!stored) return nullptr;
  auto record = std::make_shared<const AuthSession>(std::move(*stored));
  auth_sessions_.emplace_back(id, record);
  return record;
}

void ControllerSessions::set_auth_session(const std::unique_lock<std::mutex>& held,
                                          const std::string& id, AuthSessionRef record) {
  check_held(held);
  const AuthSession copy = *record;
  auto it = std::find_if(auth_sessions_.begin(), auth_sessions_.end(),
                         [&](const auto& entry) { return entry.first == id; });
  if (it != auth_sessions_.end()) {
    it->second = std::move(record);
  } else {
    auth_sessions_.emplace_back(id, std::move(record));
  }
  store_.set(id, copy);
}

AuthSessionRef ControllerSessions::delete_auth_session(const std::unique_lock<std::mutex>& held,
                                                       const std::string& id) {
  check_held(held);
  AuthSessionRef removed;
  auto it = std::find_if(auth_sessions_.begin(), auth_sessions_.end(),
                         [&](const auto& entry) { return entry.first == id; });
  if (it != auth_sessions_.end()) {
    removed = std::move(it->second);
    auth_sessions_.erase(it);
  }
  store_.remove(id);
  return removed;
}

std::vector<std::string> ControllerSessions::ids(const std::unique_lock<std::mutex>& held) const {
  check_held(held);
  std::vector<std::string> out;
  out.reserve(auth_sessions_.size());
  for (const auto& entry : auth_sessions_) out.push_back(entry.first);
  return out;
}

std::string ControllerSessions::attachable_controller_session_id() {
  std::unique_lock<std::mutex> held(auth_lock_);
  if (auth_sessions_.size() == 1) return auth_sessions_.front().first;
  if (auth_sessions_.empty()) return "";
  const auto& first_subject = auth_sessions_.front().second->subject;
  for (const auto& [id, record] : auth_sessions_) {
    if (!record->subject || record->subject != first_subject) return "";
  }
  return auth_sessions_.back().first;
}

std::string ControllerSessions::refresh_controller_session(const std::string& id,
                                                           const std::string& stale_authorization) {
  std::lock_guard<std::mutex> refreshing(auth_refresh_lock_);
  std::string access_token, refresh_token;
  std::optional<std::string> subject;
  {
    std::unique_lock<std::mutex> held(auth_lock_);
    auto record = get_auth_session(held, id);
    if (!record) throw controller_api_error(401, SESSION_EXPIRED_COMPACT);
    const std::string current = "Bearer " + record->access_token;
    if (!stale_authorization.empty() && stale_authorization != current) return current;
    access_token = record->access_token;
    refresh_token = record->refresh_token;
    subject = record->subject;
  }

  std::optional<ControllerApiError> refusal;
  std::optional<std::string> refusal_code;  // read before the tokens are taken out
  AuthSessionRef fresh;
  try {
    ApiAnswer answer =
        send_api_request(api_, "POST", "/auth/refresh",
                         util::dump_default(Json{{"refresh_token", refresh_token}}), "");
    if (answer.status >= 200 && answer.status <= 299) {
      fresh = capture_controller_auth_response(answer.body, id).record;
    } else {
      // The refusal reaches the page, so it loses every token, as every error answer of a login
      // or refresh does; one that cannot be read is not relayed at all.
      const std::string body = error_body_or_reason(answer);
      auto captured = capture_controller_auth_response(body);
      if (captured.readable) {
        refusal_code = response_error_code(body);
        std::vector<std::string> tokens = std::move(captured.tokens);
        tokens.push_back(access_token);
        tokens.push_back(refresh_token);
        refusal =
            controller_api_error(answer.status, redact_body_tokens(captured.page_body, tokens),
                                 redact_tokens(page_content_type(answer.content_type), tokens));
      } else {
        refusal = controller_api_error(answer.status, reason_body(answer));
      }
    }
  } catch (const Error& e) {
    refusal = controller_api_error(
        502, util::dump_default(Json{
                 {"error", "Runtime API request failed: " + reason_of(e, "invalid response")}}));
  }
  if (!refusal && !fresh) throw controller_api_error(502, INVALID_REFRESH_COMPACT);

  std::unique_lock<std::mutex> held(auth_lock_);
  if (!get_auth_session(held, id)) throw controller_api_error(401, SESSION_EXPIRED_COMPACT);
  if (refusal) {
    if (is_terminal_code(refusal_code)) delete_auth_session(held, id);
    throw *refusal;
  }
  if (subject) {
    fresh = std::make_shared<const AuthSession>(
        AuthSession{fresh->access_token, fresh->refresh_token, subject});
  }
  set_auth_session(held, id, fresh);
  return "Bearer " + fresh->access_token;
}

}  // namespace palvorn::server
