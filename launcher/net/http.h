// Outbound HTTP helpers on libcurl. `urlopen` is the one opener for requests that may leave
// the machine: it alone applies how HTTPS is verified (exactly the CA bundle of the caller's
// HttpSettings when it names one, the system store otherwise; never unverified). Requests to
// loopback hosts never use a proxy. All functions are thread-safe and hold no shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/net/http_errors.h"
#include "launcher/platform/errors.h"

namespace palvorn::net {

using Json = nlohmann::ordered_json;

// How requests leave the process. The caller owns it and hands it to every request (the
// launcher builds its own from the packaged resources and its version), so that this layer reads
// no configuration of its own.
struct HttpSettings {
  // The PEM file of the root certificates that HTTPS trusts, to the exclusion of every other;
  // empty: the system store.
  std::filesystem::path ca_bundle;
  // Sent as "User-Agent" unless the request names one itself; empty: no User-Agent.
  std::string user_agent;
};

// A prepared request. urlopen adds no headers of its own beyond the settings' User-Agent.
struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HeaderList headers;
  std::optional<std::string> body;
  // When set, the whole request (the connect, the answer and every read of the body) ends by
  // then: past it a wait fails with NetworkError "timed out: {url} did not finish in time".
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // Whether a 3xx answer with a Location is followed. When false, every 3xx answer is final,
  // and so an HttpStatusError: nothing is sent where the peer points.
  bool follow_redirects = true;
};

// An answer whose Content-Length is no length (text, a sign): the HTTP library refuses it
// before its headers are complete, so callers that check the length themselves can tell it
// from other failures.
class InvalidContentLength : public NetworkError {
 public:
  explicit InvalidContentLength(const std::string& reason) : NetworkError(reason, false) {}
};

// The bound on an error answer's body that HttpStatusError carries: the rest is cut.
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 16u << 20;

// The bound on a body that request_json reads: far above any real listing or manifest.
inline constexpr std::size_t MAX_JSON_BODY_BYTES = 16u << 20;

struct JsonRequestLimits {
  std::size_t max_bytes = MAX_JSON_BODY_BYTES;
  std::optional<std::chrono::steady_clock::time_point> deadline{};  // as in HttpRequest
};

// An open response with a status from 200 to 299. The body is a stream: read it whole or in
// bounded pieces. Destroying the response closes it.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  virtual const std::string& reason() const = 0;
  virtual const HeaderList& headers() const = 0;
  // First header of that name, compared without regard to case; empty when missing.
  virtual std::string header(const std::string& name) const = 0;
  // The URL of the final answer after redirects.
  virtual const std::string& url() const = 0;
  // Up to `max_bytes` more bytes of the body; an empty result means the body has ended.
  // Fails with NetworkError (time-out, reset) or Interrupted.
  virtual std::string read(std::size_t max_bytes) = 0;
  // The rest of the body.
  virtual std::string read_all() = 0;
  virtual void close() = 0;
};

// The first header of that name, compared without regard to ASCII case; empty when missing.
std::string find_header(const HeaderList& headers, std::string_view name);

// The whole body when it holds at most `max_bytes` bytes, else nothing; the response is closed
// either way. Reads at most `max_bytes` + 1 bytes, and none when the Content-Length already says
// more. Fails as HttpResponse::read does.
std::optional<std::string> read_within(HttpResponse& response, std::size_t max_bytes);

// Sends the request; `timeout` bounds each blocking network operation: the connect
// (with the TLS handshake) and every wait for more data; past it a wait fails with NetworkError
// "timed out: no answer from {url} within {timeout} seconds" (the URL without its query). It
// bounds the whole transfer only when the request has a deadline, so a long download that keeps
// moving is not cut. Only http and https are spoken; up to 10 redirects are followed unless the
// request says otherwise. An answer that ends inside its head, and a body cut short of its
// Content-Length or its last chunk, are network failures. Header names and values with line
// breaks are refused with Error before anything is sent. Loopback hosts are reached directly;
// other hosts follow the environment's proxy variables (http_proxy, https_proxy, no_proxy).
// Fails with NetworkError (refused() for a refused connection), HttpStatusError for a final
// status outside 200 to 299 (carrying the status, reason, headers and body; a body beyond
// MAX_ERROR_BODY_BYTES is cut there), or Interrupted.
std::unique_ptr<HttpResponse> urlopen(const HttpRequest& request, std::chrono::milliseconds timeout,
                                      const HttpSettings& settings);
std::unique_ptr<HttpResponse> urlopen(const std::string& url, std::chrono::milliseconds timeout,
                                      const HttpSettings& settings);

// GET with no header but the settings' User-Agent and a 5-second time-out; returns the parsed
// body (any JSON type). Fails as urlopen does, with Error "Response from {url} exceeds {max}
// bytes." past the limit (before the body is read when its Content-Length says so), or with
// Error on a body that is not UTF-8 JSON.
Json request_json(const std::string& url, const HttpSettings& settings,
                  const JsonRequestLimits& limits = {});

// How request_json reads the body it received from `url`: any JSON value, or Error "Response
// from {url} is not UTF-8 text" or "... is not valid JSON: {reason}".
Json parse_json_response(const std::string& body, const std::string& url);

// True when `url` answers with a status from 200 to 499 before `timeout` passes: attempts
// of 1 second, 0.25 seconds apart after an attempt without answer. The attempts send no
// User-Agent. Fails only with Interrupted.
bool wait_for_http(const std::string& url, std::chrono::milliseconds timeout,
                   const HttpSettings& settings);

}  // namespace palvorn::net
