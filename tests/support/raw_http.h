// A raw-socket HTTP client for tests that compare answers byte for byte: it sends exactly the
// bytes it is given and returns exactly the bytes that come back until the peer closes. It can
// also misbehave on purpose (stay silent, close early, reset), on loopback only.
#pragma once

#include <string>
#include <string_view>

#include "launcher/platform/socket.h"

namespace palvorn::test_support {

// A connected TCP socket to 127.0.0.1:port (or another loopback literal, such as "::1");
// closes (or resets) on destruction.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& address = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the peer has gone away.
  bool send_all(std::string_view data);
  // Half-closes: the peer sees the end of the request stream.
  void shutdown_write();
  // Reads until the peer closes or `timeout_seconds` pass; `timed_out` tells which.
  std::string read_all(double timeout_seconds, bool* timed_out = nullptr);
  // Closes at once with a TCP reset (SO_LINGER 0).
  void reset();
  void close();

 private:
  platform::Socket socket_;
};

// Sends `request` to 127.0.0.1 (or `address`) and returns everything the server writes before it
// closes (at most `timeout_seconds`; an empty text when it closed without an answer).
std::string raw_exchange(int port, std::string_view request, double timeout_seconds = 10,
                         const std::string& address = "127.0.0.1");

// Checks that the answer has exactly one "Date:" header whose value is an HTTP date and puts
// "<date>" in its place; a missing or malformed date is left as it is so that the comparison
// shows it.
std::string mask_http_date(const std::string& answer);

}  // namespace palvorn::test_support
