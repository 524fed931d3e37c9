/*
 * Reads the controller API's login, refresh and error answers as JSON objects and takes their
 * tokens out before anything reaches the page. It also keeps the session table: a vector of id and
 * record pairs in insertion order, with each change mirrored to the credential store while the
 * table lock is held. A refresh copies the tokens under the table lock, releases it for the
 * exchange with the controller API, then takes it again to check that the session still exists
 * before storing or rejecting the answer. The capture and error-code readers all go through one
 * parser, so they agree on which bodies count as readable.
 */
#include "launcher/server/controller_sessions.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "launcher/util/json_depth.h"
#include "launcher/util/json_writer.h"
#include "launcher/util/jwt.h"

namespace palvorn::server {
namespace {

using Json = nlohmann::ordered_json;

// A body parsed as a JSON object, or absent: the one reader of login, refresh and error answers.
// nlohmann's parser skips a leading byte-order mark and refuses text that is not UTF-8, a lone
// surrogate escape, a number beyond the range of a double (1e400) and data after the value, all
// of which a browser's reader may accept. A body nested too deeply to copy safely counts as none.
std::optional<Json> json_object(std::string_view body) {
  // The size and depth checks run before parsing, so an oversized or deeply nested body is never
  // parsed, and the recursion in `redact_value` and the writer stays bounded.
  if (body.size() > MAX_AUTH_ANSWER_BYTES || !util::json_depth_within(body)) return std::nullopt;
  // With no callback and exceptions turned off, bad input gives a discarded value instead of
  // throwing.
  Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool non_empty_string(const Json* value) {
  // An empty string counts the same as a missing token.
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

bool is_terminal_code(const std::optional<std::string>& code) {
  if (!code) return false;
  // The comparison is between string contents, through std::string's operator== with a C string.
  for (const char* terminal : TERMINAL_AUTHORIZATION_CODES) {
    if (*code == terminal) return true;
  }
  return false;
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
    // The object is rebuilt because keys cannot be renamed in place; if two keys redact to the
    // same text, the later value overwrites the earlier one.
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
    // A number, boolean or null cannot be partly replaced and stay valid, so if its text contains
    // a token the whole value becomes the replacement string. For example, with token "1", the
    // value 1899999999 becomes "[token removed]".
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
  // The final check catches a token spelled only by the writer's own punctuation, such as the
  // token `": "` in the text `{"a": "b"}`.
  if (redact_tokens(text, tokens) != text) return std::nullopt;
  return text;
}

}  // namespace

CapturedAuthResponse capture_controller_auth_response(std::string_view body,
                                                      const std::string& controller_session_id) {
  auto value = json_object(body);
  // An unreadable body gives the default result: not readable, an empty page body, no tokens and
  // no record.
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
  // `user` is always dropped, whether or not the tokens were present.
  if (auto it = value->find("user"); it != value->end()) value->erase(it);
  const bool has_access = non_empty_string(access ? &*access : nullptr);
  const bool has_refresh = non_empty_string(refresh ? &*refresh : nullptr);
  // The access token is pushed first, so when both are present `tokens[0]` is the access token and
  // `tokens[1]` the refresh token, as the record built below expects.
  if (has_access) out.tokens.push_back(access->get<std::string>());
  if (has_refresh) out.tokens.push_back(refresh->get<std::string>());
  if (has_access && has_refresh) {
    Json page = {{"refresh_managed", true}};
    if (!controller_session_id.empty()) page["controller_session_id"] = controller_session_id;
    // The expiry is the controller API's own number: one that spells a token is left out.
    if (auto it = value->find("expires_at"); it != value->end() && it->is_number()) {
      const std::string text = it->dump();
      // For example, with refresh token "17" an expiry of 1750 is written as "1750", which
      // contains the token, so the expiry is left out.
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
  // The subject comes from the access token alone; the refresh token is not looked at.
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

ControllerSessions::ControllerSessions(ControllerAuthSessionStore store, ControllerApiLink api)
    : store_(std::move(store)), api_(std::move(api)) {
  // Calls to the controller API carry no User-Agent of the launcher's own.
  api_.http.user_agent.clear();
}

AuthSessionRef ControllerSessions::find_locked(const std::string& id) const {
  // This is a linear scan of the insertion-ordered vector and never consults the store.
  for (const auto& [key, record] : auth_sessions_) {
    if (key == id) return record;
  }
  return nullptr;
}

AuthSessionRef ControllerSessions::get_locked(const std::string& id) {
  if (auto record = find_locked(id)) return record;
  // On a store miss nothing is added. On a hit the record is appended at the end, so it counts as
  // the newest for eviction and for `attachable_controller_session_id`.
  auto stored = store_.get(id);
  if (!stored) return nullptr;
  auto record = std::make_shared<const AuthSession>(std::move(*stored));
  auth_sessions_.emplace_back(id, record);
  return record;
}

void ControllerSessions::set_locked(const std::string& id, AuthSessionRef record) {
  // The copy is taken before `record` is moved into the table, and the store is written from that
  // copy.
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

AuthSessionRef ControllerSessions::delete_locked(const std::string& id) {
  AuthSessionRef removed;
  auto it = std::find_if(auth_sessions_.begin(), auth_sessions_.end(),
                         [&](const auto& entry) { return entry.first == id; });
  if (it != auth_sessions_.end()) {
    removed = std::move(it->second);
    auth_sessions_.erase(it);
  }
  // The store entry is removed even when the id was not in the table.
  store_.remove(id);
  return removed;
}

AuthSessionRef ControllerSessions::find(const std::string& id) const {
  std::lock_guard<std::mutex> held(table_lock_);
  return find_locked(id);
}

AuthSessionRef ControllerSessions::get_auth_session(const std::string& id) {
  std::lock_guard<std::mutex> held(table_lock_);
  return get_locked(id);
}

void ControllerSessions::set_auth_session(const std::string& id, AuthSessionRef record) {
  std::lock_guard<std::mutex> held(table_lock_);
  set_locked(id, std::move(record));
}

AuthSessionRef ControllerSessions::delete_auth_session(const std::string& id) {
  std::lock_guard<std::mutex> held(table_lock_);
  return delete_locked(id);
}

bool ControllerSessions::delete_auth_session_if(const std::string& id,
                                                const AuthSessionRef& record) {
  std::lock_guard<std::mutex> held(table_lock_);
  // Records are compared by pointer identity, not by contents.
  if (find_locked(id) != record) return false;
  delete_locked(id);
  return true;
}

std::vector<std::string> ControllerSessions::ids() const {
  std::lock_guard<std::mutex> held(table_lock_);
  std::vector<std::string> out;
  out.reserve(auth_sessions_.size());
  for (const auto& entry : auth_sessions_) out.push_back(entry.first);
  return out;
}

AuthSessionRef ControllerSessions::capture(const std::string& id, const AuthSession& tokens,
                                           std::optional<std::string> subject,
                                           const AuthSessionRef& expected) {
  std::lock_guard<std::mutex> held(table_lock_);
  // Because `get_locked` can load the record from the store, a session held only in the store
  // still counts as `previous`.
  const AuthSessionRef previous = get_locked(id);
  if (expected && previous != expected) return nullptr;
  if (!previous && auth_sessions_.size() >= MAX_CONTROLLER_AUTH_SESSIONS) {
    // The id is copied because `delete_locked` erases the entry that owns the string. With 32
    // sessions and a new id, the front entry is removed and the new one appended, so the count
    // stays at 32.
    const std::string oldest = auth_sessions_.front().first;  // erased with its entry
    delete_locked(oldest);
  }
  // A capture without a subject keeps the subject of the record it replaces.
  if (!subject && previous) subject = previous->subject;
  auto record = std::make_shared<const AuthSession>(
      AuthSession{tokens.access_token, tokens.refresh_token, std::move(subject)});
  set_locked(id, record);
  return record;
}

std::string ControllerSessions::attachable_controller_session_id() {
  std::lock_guard<std::mutex> held(table_lock_);
  if (auth_sessions_.size() == 1) return auth_sessions_.front().first;
  if (auth_sessions_.empty()) return "";
  const auto& first_subject = auth_sessions_.front().second->subject;
  for (const auto& [id, record] : auth_sessions_) {
    // If the first record has no subject, the loop returns empty on its first entry.
    if (!record->subject || record->subject != first_subject) return "";
  }
  return auth_sessions_.back().first;
}

bool ControllerSessions::refresh_in_progress() {
  // The lock is only probed: if it was free it is released at once, so the answer may already be
  // out of date when the caller uses it.
  if (!refresh_lock_.try_lock()) return true;
  refresh_lock_.unlock();
  return false;
}

std::string ControllerSessions::refresh_controller_session(const std::string& id,
                                                           const std::string& stale_authorization) {
  // The refresh lock is held for the whole refresh, exchange included, so refreshes run one at a
  // time.
  std::lock_guard<std::mutex> refreshing(refresh_lock_);
  std::string access_token, refresh_token;
  std::optional<std::string> subject;
  {
    std::lock_guard<std::mutex> held(table_lock_);
    auto record = get_locked(id);
    if (!record) throw controller_api_error(401, SESSION_EXPIRED_COMPACT);
    const std::string current = "Bearer " + record->access_token;
    // An empty `stale_authorization` always forces a refresh. Otherwise, a header that no longer
    // matches means another refresh already replaced the token, and no request is sent.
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
      // A success answer without both tokens leaves `fresh` null, which leads to the 502 below.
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
        // The session's own access and refresh tokens are added to the answer's tokens, so an echo
        // of either is replaced too.
        tokens.push_back(refresh_token);
        refusal =
            controller_api_error(answer.status, redact_body_tokens(captured.page_body, tokens),
                                 redact_tokens(page_content_type(answer.content_type), tokens));
      } else {
        // An unreadable refusal may carry tokens, so only its reason is relayed.
        refusal = controller_api_error(answer.status, reason_body(answer));
      }
    }
  } catch (const Error& e) {
    // A failed exchange or an unreadable answer becomes a 502 carrying the failure's reason.
    refusal = controller_api_error(
        502, util::dump_default(Json{
                 {"error", "Runtime API request failed: " + reason_of(e, "invalid response")}}));
  }
  if (!refusal && !fresh) throw controller_api_error(502, INVALID_REFRESH_COMPACT);

  std::lock_guard<std::mutex> held(table_lock_);
  // A logout during the exchange wins: the result is 401 even when the refresh succeeded or was
  // refused.
  if (!get_locked(id)) throw controller_api_error(401, SESSION_EXPIRED_COMPACT);
  if (refusal) {
    // Only a terminal code ends the session; other refusals keep it for a later retry.
    if (is_terminal_code(refusal_code)) delete_locked(id);
    throw *refusal;
  }
  if (subject) {
    // The captured record has no subject, so the session's earlier subject is carried over.
    fresh = std::make_shared<const AuthSession>(
        AuthSession{fresh->access_token, fresh->refresh_token, subject});
  }
  // `set_locked` keeps the id's position in the table and writes the new record to the store.
  set_locked(id, fresh);
  return "Bearer " + fresh->access_token;
}

}  // namespace palvorn::server
