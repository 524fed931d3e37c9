// The TCP stream under the DevTools WebSocket client: a platform socket whose every wait has a
// time-out and watches the interrupt flag, so that Ctrl+C ends a DevTools exchange at once.
// Failures are NetworkError: a refused connect has refused() set, and a time-out is the
// narrower SocketTimeout so that callers can give their own message for it. The stream owns its
// socket and closes it on destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "launcher/platform/errors.h"
#include "launcher/platform/socket.h"

namespace palvorn::browser {

// No data (or no room to send) within the operation's time-out. The message is "timed out".
using SocketTimeout = platform::SocketTimeout;

class TcpStream {
 public:
  // Resolves `host` and tries each address in turn within `timeout` in all.
  TcpStream(const std::string& host, int port, std::chrono::milliseconds timeout);

  // Sends every byte; `timeout` bounds each wait for room in the send buffer.
  void send_all(const std::string& data, std::chrono::milliseconds timeout);
  // At most `max_bytes`, as soon as any arrive; empty once the peer has closed the stream.
  std::string recv_some(std::size_t max_bytes, std::chrono::milliseconds timeout);
  // True when the peer has ended the stream or it has failed, looked at without waiting and
  // without taking any data; false while it is open, also when unread data waits in it.
  bool peer_closed() const { return socket_.peer_closed(); }
  // Closes at once; further operations fail. Safe to call more than once.
  void close() { socket_.close(); }
  bool is_open() const { return socket_.is_open(); }

 private:
  platform::Socket socket_;
};

}  // namespace palvorn::browser
