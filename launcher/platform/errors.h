// The launcher's general failure types. Failures travel as exceptions up to the stage that
// catches them; what() is always the user-readable message, exactly as the user should see it.
// The failures of one layer live with it: HttpStatusError in net/http_errors.h and
// ControllerApiError in server/controller_api_error.h.
#pragma once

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

// Raised at an interruptible wait once SIGINT or SIGTERM has arrived.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "Interrupted"; }
};

}  // namespace palvorn
