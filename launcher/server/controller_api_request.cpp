#include "launcher/server/controller_api_request.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "launcher/server/http_server.h"
#include "launcher/util/json_writer.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

constexpr char DEFAULT_CONTENT_TYPE[] = "application/json; charset=utf-8";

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
  request.deadline = std::chrono::steady_clock::now() + link.timeout;
  try {
    auto response = net::urlopen(request, link.timeout, link.http);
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
  return util::dump_default(nlohmann::ordered_json{{"error", reason}});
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

ControllerApiError controller_api_error(int status, std::string body, std::string content_type) {
  if (content_type.empty()) content_type = DEFAULT_CONTENT_TYPE;
  return ControllerApiError(status, std::move(body), std::move(content_type),
                            "Controller API request failed with status " + std::to_string(status));
}

}  // namespace palvorn::server
