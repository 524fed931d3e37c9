// The calls built on urlopen: a bounded read, a JSON request, and the wait for an HTTP server.
#include <chrono>

#include "launcher/net/http.h"
#include "launcher/net/http_internal.h"
#include "launcher/platform/interrupt.h"
#include "launcher/util/decimal.h"
#include "launcher/util/json_depth.h"
#include "launcher/util/strings.h"

namespace palvorn::net {

std::string find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (util::iequals(key, name)) return value;
  }
  return "";
}

std::optional<std::string> read_within(HttpResponse& response, std::size_t max_bytes) {
  // An announced length past the bound refuses the body before any of it is read.
  const auto announced = util::parse_saturating_decimal(response.header("Content-Length"));
  if (announced && *announced > max_bytes) {
    response.close();
    return std::nullopt;
  }
  std::string body;
  while (body.size() <= max_bytes) {
    std::string piece = response.read(max_bytes + 1 - body.size());
    if (piece.empty()) break;
    body += piece;
  }
  response.close();
  if (body.size() > max_bytes) return std::nullopt;
  return body;
}

Json request_json(const std::string& url, const HttpSettings& settings,
                  const JsonRequestLimits& limits) {
  HttpRequest request;
  request.url = url;
  request.deadline = limits.deadline;
  std::unique_ptr<HttpResponse> response = urlopen(request, std::chrono::seconds(5), settings);
  const std::optional<std::string> body = read_within(*response, limits.max_bytes);
  if (!body) {
    throw Error("Response from " + url + " exceeds " + std::to_string(limits.max_bytes) +
                " bytes.");
  }
  return parse_json_response(*body, url);
}

Json parse_json_response(const std::string& body, const std::string& url) {
  if (!util::is_utf8(body)) throw Error("Response from " + url + " is not UTF-8 text");
  if (!util::json_depth_within(body)) {
    throw Error("Response from " + url + " is not valid JSON: it nests deeper than " +
                std::to_string(util::MAX_JSON_DEPTH) + " levels");
  }
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {  // a syntax error, or a number too large for a double
    throw Error("Response from " + url + " is not valid JSON: " + e.what());
  }
}

bool wait_for_http(const std::string& url, std::chrono::milliseconds timeout,
                   const HttpSettings& settings) {
  using Wall = std::chrono::system_clock;
  if (timeout.count() <= 0) return false;
  const auto deadline = Wall::now() + timeout;
  // The deadline is looked at only before an attempt: the first one always runs.
  do {
    const long status = probe_status(url, settings);
    if (status > 0) return status >= 200 && status <= 499;
    platform::interruptible_sleep(std::chrono::milliseconds(250));
  } while (Wall::now() < deadline);
  return false;
}

}  // namespace palvorn::net
