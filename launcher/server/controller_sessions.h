// Controller sessions: the page never holds the controller API's tokens. It holds a controller
// session id, the name of a record in the launcher's session table, and sends it in the header
// "X-Palvorn-Controller-Session". This module keeps that table (in insertion order, with its
// credential-store copies), rewrites login and refresh answers so that the tokens stay behind,
// and refreshes an expired access token one refresh at a time.
//
// Locks, both the table's own: the table lock guards every access to the table, credential-store
// calls included, and is taken by each operation for itself; the refresh lock is held over a
// whole refresh, network exchange included (`refresh_controller_session`, `while_refreshing`).
// The order is the refresh lock before the table lock; the table lock is never held across an
// exchange with the controller API, and no thread takes either lock twice.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/server/auth_session_store.h"
#include "launcher/server/controller_api_request.h"
#include "launcher/server/redaction.h"

namespace palvorn::server {

inline constexpr std::size_t MAX_CONTROLLER_AUTH_SESSIONS = 32;
// Controller-API error codes that end a session when the launcher's own refresh is refused.
inline constexpr const char* TERMINAL_AUTHORIZATION_CODES[] = {"ACCOUNT_BANNED"};
inline constexpr char SESSION_HEADER[] = "X-Palvorn-Controller-Session";
inline constexpr char SESSION_EXPIRED[] = "Session expired. Sign in again.";
// The compact body of the refresh's own 401 answers.
inline constexpr char SESSION_EXPIRED_COMPACT[] = R"({"error":"Session expired. Sign in again."})";

using AuthSessionRef = std::shared_ptr<const AuthSession>;

// The longest login, refresh or error answer that is read as a JSON object: far beyond any real
// one, and short enough that its parsed form stays small. A longer one counts as unreadable.
inline constexpr std::size_t MAX_AUTH_ANSWER_BYTES = 1u << 20;

// The compact bodies of the 502 answers given in place of a login or refresh success answer that
// is not a JSON object the launcher reads.
inline constexpr char INVALID_LOGIN_COMPACT[] =
    R"({"error":"Auth login returned an invalid response."})";
inline constexpr char INVALID_REFRESH_COMPACT[] =
    R"({"error":"Auth refresh returned an invalid response."})";

struct CapturedAuthResponse {
  // False when the body is not a JSON object that the launcher reads (not UTF-8, not JSON, a
  // lone surrogate, a number out of range, trailing data, nested too deeply, or another type):
  // such a body may still carry tokens, so it never reaches the page and `page_body` is empty.
  bool readable = false;
  std::string page_body{};  // what the page may see
  AuthSessionRef record{};  // a new record when the answer carried both tokens
  // The non-empty string values of the answer's `access_token` and `refresh_token`.
  std::vector<std::string> tokens{};
};

// Takes `access_token`, `refresh_token` and `user` out of a login or refresh answer. With both
// tokens non-empty strings, the page body is {"refresh_managed": true, "controller_session_id":
// id (when not empty), "expires_at": (when a number whose text holds no token)} and the record
// holds the tokens (no subject). Otherwise the page body is the rest of the object, with every
// occurrence of the two token values replaced (see `redact_body_tokens`), or {} when the JSON
// writer's own punctuation would spell a token. The reader is the one of
// `subject_from_auth_response` and `response_error_code`, so all three agree on which bodies they
// can read. Never fails.
CapturedAuthResponse capture_controller_auth_response(
    std::string_view body, const std::string& controller_session_id = "");

// `jwt_subject` of the answer's `access_token` when the body is a JSON object that has one.
std::optional<std::string> subject_from_auth_response(std::string_view body);

// The `code` member of a JSON object body (absent when missing, not a string, or not JSON).
std::optional<std::string> response_error_code(std::string_view body);
std::optional<std::string> api_error_code(const ControllerApiError& error);

// The session table, its store and its two locks. Every operation takes the table lock itself
// and is thread-safe.
class ControllerSessions {
 public:
  ControllerSessions(ControllerAuthSessionStore store, ControllerApiLink api);

  const ControllerApiLink& api() const { return api_; }

  // The table's record; else the store's, which then joins the table at the end; else null.
  AuthSessionRef get_auth_session(const std::string& id);
  // Stores the record (an existing id keeps its place) and writes it to the store.
  void set_auth_session(const std::string& id, AuthSessionRef record);
  // Removes the id from the table (returning its record, null when it had none) and deletes the
  // store's entry in every case.
  AuthSessionRef delete_auth_session(const std::string& id);
  // Removes the id, as `delete_auth_session` does, only while the table still holds `record`
  // for it. True when it did.
  bool delete_auth_session_if(const std::string& id, const AuthSessionRef& record);
  // The ids in table order.
  std::vector<std::string> ids() const;
  // The table's own record for the id, without consulting the store.
  AuthSessionRef find(const std::string& id) const;

  // Stores the tokens of a captured login or refresh answer under `id`, in one step under the
  // table lock: when `expected` is given and the id no longer names that record (a logout or
  // another refresh came first), nothing changes and the result is null. A new id makes room
  // first: at MAX_CONTROLLER_AUTH_SESSIONS sessions the oldest is deleted. The record keeps
  // `subject`, else the subject of the record it replaces. Returns the stored record.
  AuthSessionRef capture(const std::string& id, const AuthSession& tokens,
                         std::optional<std::string> subject, const AuthSessionRef& expected);

  // The id an attach request gets: the only session's; else, when every session has the same
  // subject, the last one's; else empty. The store is not consulted.
  std::string attachable_controller_session_id();

  // Runs `work` under the refresh lock, so that no other refresh runs meanwhile. `work` may use
  // the table operations, but not `refresh_controller_session` or `while_refreshing`.
  template <typename Work>
  void while_refreshing(Work&& work) {
    std::lock_guard<std::mutex> refreshing(refresh_lock_);
    std::forward<Work>(work)();
  }
  // True while a refresh holds the refresh lock (taken and at once released when free).
  bool refresh_in_progress();

  // Takes the refresh lock, then the table lock twice (never across the exchange). Refreshes the
  // session's tokens and returns "Bearer " followed by the access token to use; when
  // `stale_authorization` is given and differs from the session's current one, returns the
  // current one at once (another request refreshed meanwhile). Fails with ControllerApiError.
  // A refusal by the controller API is relayed to the page, so its body has `access_token`,
  // `refresh_token` and `user` taken out and every token of the session (the one sent, the
  // current access token, any in the answer) replaced; a refusal that is not a JSON object the
  // launcher reads becomes {"error": "<reason phrase>"} with the JSON content type.
  std::string refresh_controller_session(const std::string& id,
                                         const std::string& stale_authorization = "");

 private:
  // The callers hold `table_lock_`.
  AuthSessionRef find_locked(const std::string& id) const;
  AuthSessionRef get_locked(const std::string& id);
  void set_locked(const std::string& id, AuthSessionRef record);
  AuthSessionRef delete_locked(const std::string& id);

  ControllerAuthSessionStore store_;
  ControllerApiLink api_;
  mutable std::mutex table_lock_;
  std::mutex refresh_lock_;
  std::vector<std::pair<std::string, AuthSessionRef>> auth_sessions_;  // insertion order
};

}  // namespace palvorn::server
