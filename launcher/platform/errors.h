// The launcher's failure types. Failures travel as exceptions up to the stage that catches
// them; what() is always the user-readable message, exactly as the user should see it.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace palvorn {

// A failure with a user-readable message.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A network failure: refused, unreachable, timed out, TLS or certificate failure.
// `refused` stays true for a refused TCP connection, so that callers can tell it apart.
class NetworkError : public Error {
 public:
  NetworkError(const std::string& reason, bool refused, int os_errno = 0)
      : Error(reason), refused_(refused), os_errno_(os_errno) {}
  bool refused() const { return refused_; }
  int os_errno() const { return os_errno_; }

 private:
  bool refused_;
  int os_errno_;
};

// Response headers in the order received; names keep the case the peer sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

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

// Raised at an interruptible wait once SIGINT or SIGTERM has arrived.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "Interrupted"; }
};

}  // namespace palvorn
