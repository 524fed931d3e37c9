// The remote-API client: one call to the controller API, read within the bound of error bodies,
// with no redirect followed and no encoded body accepted, and the helpers that turn its answers
// into what the page is sent (the reason-phrase body, a safe Content-Type, ControllerApiError).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/net/http.h"
#include "launcher/server/controller_api_error.h"

namespace palvorn::server {

inline constexpr std::chrono::milliseconds CONTROLLER_API_TIMEOUT{15000};

// Where the controller API is and how calls reach it.
struct ControllerApiLink {
  std::string api_url{};  // trailing "/" removed; empty: not configured
  net::HttpSettings http{};
  // Bounds each call whole: the connect, the answer and the body, however slowly they come.
  std::chrono::milliseconds timeout = CONTROLLER_API_TIMEOUT;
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

// An error answer's body as relayed: the body, or {"error": "<reason phrase>"} when it is empty
// or cut (a cut could fall inside a token, whose first part would then be no token to find).
std::string error_body_or_reason(const ApiAnswer& answer);
// {"error": "<reason phrase>"} of the answer's status, in the default style.
std::string reason_body(const ApiAnswer& answer);

// The Content-Type to give the page for an answer's: `content_type` itself, unless it is empty
// or holds a control character (a byte below 0x20, or 0x7F) or a byte outside ASCII, which
// would break or smuggle into the page's response head; then "application/json; charset=utf-8".
std::string page_content_type(std::string_view content_type);

// "Controller API request failed with status {status}", with the JSON default Content-Type when
// `content_type` is empty.
ControllerApiError controller_api_error(int status, std::string body,
                                        std::string content_type = "");

}  // namespace palvorn::server
