// Controller sessions: the page never holds the controller API's tokens. It holds a controller
// session id, the name of a record in the launcher's session table, and sends it in the header
// "X-Palvorn-Controller-Session". This module keeps that table (in insertion order, with its
// credential-store copies), rewrites login and refresh answers so that the tokens stay behind,
// refreshes an expired access token one refresh at a time, and sends the calls to the controller
// API.
//
// Locks: `auth_lock` guards every access to the table, credential-store calls included;
// `auth_refresh_lock` is held over a whole refresh, network exchange included. The order is
// `auth_refresh_lock` before `auth_lock`; `auth_lock` is never held across an exchange with the
// controller API, and no thread takes either lock twice.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/net/http.h"
#include "launcher/server/auth_session_store.h"
#include "launcher/server/controller_api_error.h"
#include "launcher/server/redaction.h"

namespace palvorn::server {

inline constexpr std::size_t MAX_CONTROLLER_AUTH_SESSIONS = 32;
// Controller-API error codes that end a session when the launcher's own refresh is refused.
inline constexpr const char* TERMINAL_AUTHORIZATION_CODES[] = {"ACCOUNT_BANNED"};
inline constexpr char SESSION_HEADER[] = "X-Palvorn-Controller-Session";
inline constexpr char SESSION_EXPIRED[] = "Session expired. Sign in again.";
// The compact body of the refresh's own 401 answers.
inline constexpr char SESSION_EXPIRED_COMPACT[] = R"({"error":"Session expired. Sign in again."})";
inline constexpr double CONTROLLER_API_TIMEOUT_SECONDS = 15.0;

using AuthSessionRef = std::shared_ptr<const AuthSession>;

// Where the controller API is and how calls reach it.
struct ControllerApiLink {
  std::string api_url{};  // trailing "/" removed; empty: not configured
  net::HttpSettings http{};
  // Bounds each call whole: the connect, the answer and the body, however slowly they come.
  double timeout_seconds = CONTROLLER_API_TIMEOUT_SECONDS;
};

// One answer of the controller API, success or error alike.
struct ApiAnswer {
  int status = 0;
  std::string reason{};
  std::string content_type{};  // the answer's Content-Type; empty without one
  std::string body{};
  // The body was longer than net::MAX_ERROR_BODY_BYTES and is cut there (an error answer only).
  bool cut = false;
};

// The failure of a call whose answer comes compressed or otherwise encoded.
inline constexpr char ENCODED_ANSWER[] = "Controller API response is encoded.";

// The longest login, refresh or error answer that is read as a JSON object: far beyond any real
// one, and short enough that its parsed form stays small. A longer one counts as unreadable.
inline constexpr std::size_t MAX_AUTH_ANSWER_BYTES = 1u << 20;

// Sends one call: the base URL followed by `path`, Accept "application/json", Content-Type
// "application/json" when `body` is given, Authorization when `authorization` is not empty.
// No redirect is followed: a 3xx answer is an answer like any other. Every final status is an
// answer; a body is kept up to net::MAX_ERROR_BODY_BYTES (an error answer's is cut there). The
// call asks for Accept-Encoding "identity". Fails with Error (NetworkError for refused, reset,
// timed out or TLS failures; Error "Controller API response exceeds {bound} bytes." for a longer
// success body; Error ENCODED_ANSWER for an answer of any status with a Content-Encoding other
// than identity) or Interrupted.
ApiAnswer send_api_request(const ControllerApiLink& link, const std::string& method,
                           const std::string& path, const std::optional<std::string>& body,
                           const std::string& authorization);

// "Controller API response exceeds {net::MAX_ERROR_BODY_BYTES} bytes."
std::string answer_too_long();

// The compact bodies of the 502 answers given in place of a login or refresh success answer that
// is not a JSON object the launcher reads.
inline constexpr char INVALID_LOGIN_COMPACT[] =
    R"({"error":"Auth login returned an invalid response."})";
inline constexpr char INVALID_REFRESH_COMPACT[] =
    R"({"error":"Auth refresh returned an invalid response."})";

// An error answer's body as relayed: the body, or {"error": "<reason phrase>"} when it is empty
// or cut (a cut could fall inside a token, whose first part would then be no token to find).
std::string error_body_or_reason(const ApiAnswer& answer);
// {"error": "<reason phrase>"} of the answer's status, in the default style.
std::string reason_body(const ApiAnswer& answer);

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

// The Content-Type to give the page for an answer's: `content_type` itself, unless it is empty
// or holds a control character (a byte below 0x20, or 0x7F) or a byte outside ASCII, which
// would break or smuggle into the page's response head; then "application/json; charset=utf-8".
std::string page_content_type(std::string_view content_type);

// `jwt_subject` of the answer's `access_token` when the body is a JSON object that has one.
std::optional<std::string> subject_from_auth_response(std::string_view body);

// The `code` member of a JSON object body (absent when missing, not a string, or not JSON).
std::optional<std::string> response_error_code(std::string_view body);
std::optional<std::string> api_error_code(const ControllerApiError& error);

// "Controller API request failed with status {status}".
ControllerApiError controller_api_error(int status, std::string body,
                                        std::string content_type = "");

// The session table, its store and its two locks. Thread-safe as stated per operation.
class ControllerSessions {
 public:
  ControllerSessions(ControllerAuthSessionStore store, ControllerApiLink api);

  std::mutex& auth_lock() { return auth_lock_; }
  std::mutex& auth_refresh_lock() { return auth_refresh_lock_; }
  const ControllerApiLink& api() const { return api_; }

  // Table operations: `held` must hold `auth_lock`.
  // The table's record; else the store's, which then joins the table at the end; else null.
  AuthSessionRef get_auth_session(const std::unique_lock<std::mutex>& held, const std::string& id);
  // Stores the record (an existing id keeps its place) and writes it to the store.
  void set_auth_session(const std::unique_lock<std::mutex>& held, const std::string& id,
                        AuthSessionRef record);
  // Removes the id from the table (returning its record, null when it had none) and deletes the
  // store's entry in every case.
  AuthSessionRef delete_auth_session(const std::unique_lock<std::mutex>& held,
                                     const std::string& id);
  // The ids in table order.
  std::vector<std::string> ids(const std::unique_lock<std::mutex>& held) const;
  // The table's own record for the id, without consulting the store.
  AuthSessionRef find(const std::unique_lock<std::mutex>& held, const std::string& id) const;

  // Takes `auth_lock`. The id an attach request gets: the only session's; else, when every
  // session has the same subject, the last one's; else empty. The store is not consulted.
  std::string attachable_controller_session_id();

  // Takes `auth_refresh_lock`, then `auth_lock` twice (never across the exchange). Refreshes the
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
  void check_held(const std::unique_lock<std::mutex>& held) const;

  ControllerAuthSessionStore store_;
  ControllerApiLink api_;
  std::mutex auth_lock_;
  std::mutex auth_refresh_lock_;
  std::vector<std::pair<std::string, AuthSessionRef>> auth_sessions_;  // insertion order
};

}  // namespace palvorn::server
