// The controller API proxy: the local server's routes for login, refresh, attach and logout, and
// the forwarded rows of its route table (account, captcha registry, scripts, profiles, session,
// heartbeat). Forwarded calls carry the bearer authorization of the page's controller session;
// login and refresh answers have their tokens captured into the session table, so that the page
// only ever sees a controller session id; a 401 on a session-bound call leads to one refresh and
// one repetition. Only the Content-Type of the controller API's answers reaches the page, and
// nothing that reaches it carries a token of its session: every relayed body and Content-Type
// has them replaced, a Content-Type that could break the response head is replaced by the JSON
// default, and a login or refresh answer that the launcher cannot read is not relayed at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/server/controller_sessions.h"
#include "launcher/server/handler.h"

namespace palvorn::server {

inline constexpr char API_NOT_CONFIGURED[] =
    "Production script API is not configured. Set PALVORN_API_URL or pass --api-url.";
inline constexpr char BROWSER_AUTHORIZATION_REFUSED[] =
    "Browser Authorization headers are not accepted.";
inline constexpr char NO_ATTACHABLE_SESSION[] =
    "No active Palvorn session is available. Sign in again.";
// A forwarded path with a "." or ".." segment (written or percent-encoded) would reach another
// API path than its route names, with the bearer authorization: it is refused before any call.
inline constexpr char DOT_SEGMENT_REFUSED[] =
    "Paths with \".\" or \"..\" segments are not forwarded.";

// One forwarding.
struct ProxyCall {
  std::string method{};
  std::string path{};                 // appended to the controller API's base URL
  std::optional<std::string> body{};  // absent for GET and DELETE
  bool require_auth = true;
  bool capture_refresh = false;
  std::string controller_session_id{};  // with capture: the id the captured session goes under
  bool retry_auth = true;
  AuthSessionRef expected_auth_session{};  // with a refresh: the record the table must still hold
  // Tokens of the page's session met earlier in this forwarding (those of the record before a
  // refresh), which the answer must not carry either.
  std::vector<std::string> known_tokens{};
};

class ControllerProxy : public ControllerRoutes {
 public:
  explicit ControllerProxy(std::shared_ptr<ControllerSessions> sessions);

  // Exactly the rows that `route` serves, so that every other path answers 404 on the loop.
  bool handles(const std::string& method, const std::string& path) const override;
  bool route(Handler& handler, const std::string& method, const std::string& path,
             const std::string& body) override;

  // POST "/auth/login" and POST "/auth/refresh".
  void proxy_auth(Handler& handler, const std::string& path, const std::string& body);
  // Performs one forwarding and writes the answer to the page.
  void proxy_api(Handler& handler, const ProxyCall& call);

  ControllerSessions& sessions() { return *sessions_; }

 private:
  void attach(Handler& handler);
  void logout(Handler& handler);
  void forward_profile(Handler& handler, const std::string& method, const std::string& rest,
                       std::optional<std::string> body);

  std::shared_ptr<ControllerSessions> sessions_;
};

// The proxy of a run: its sessions persist in the system's credential store only when
// `packaged` (the store is not even opened otherwise).
std::shared_ptr<ControllerProxy> make_controller_proxy(const std::string& api_url,
                                                       net::HttpSettings http, bool packaged);

// A fresh controller session id: 24 random bytes in URL-safe Base64 without padding.
std::string new_controller_session_id();

}  // namespace palvorn::server
