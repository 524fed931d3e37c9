// The failure of an exchange with the controller API, as the local server relays it to the
// page: the status, body and content type of the controller API's answer.
#pragma once

#include <string>
#include <utility>

#include "launcher/platform/errors.h"

namespace palvorn::server {

// The failure of a controller-API exchange: status, body and content type, relayed to the page.
class ControllerApiError : public Error {
 public:
  ControllerApiError(int status, std::string body, std::string content_type,
                     const std::string& message)
      : Error(message),
        status_(status),
        body_(std::move(body)),
        content_type_(std::move(content_type)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& content_type() const { return content_type_; }

 private:
  int status_;
  std::string body_;
  std::string content_type_;
};

}  // namespace palvorn::server
