// The failure of an outbound HTTP exchange that got a final answer outside 200 to 299. Failures
// before an answer (refused, timed out, TLS) are NetworkError, from platform/errors.h.
#pragma once

#include <string>
#include <utility>

#include "launcher/platform/errors.h"
#include "launcher/util/header_list.h"

namespace palvorn::net {

// A final HTTP answer whose status lies outside 200 to 299. The message is
// "HTTP Error {status}: {reason}".
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, std::string reason, HeaderList headers, std::string body)
      : Error("HTTP Error " + std::to_string(status) + ": " + reason),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)),
        body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const HeaderList& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string reason_;
  HeaderList headers_;
  std::string body_;
};

}  // namespace palvorn::net
