// The launcher's own minimal client for the browser's DevTools protocol over a WebSocket: plain
// "ws://", one unfragmented text frame per message, no extensions, no ping handling and no
// closing handshake. One instance is one connection; commands on it are strictly sequential.
// Every operation that talks DevTools opens its own instance and closes it on every way out,
// so connections are never shared between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "launcher/browser/browser_settings.h"
#include "launcher/browser/tcp_stream.h"
#include "launcher/platform/errors.h"

namespace palvorn::browser {

using Json = nlohmann::ordered_json;

inline constexpr char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A reply that carries an "error" member. The message is that member written as JSON indented
// by 2; `error()` keeps it, so that a caller can tell one error code from another.
class DevToolsCommandError : public Error {
 public:
  explicit DevToolsCommandError(Json error);
  const Json& error() const { return error_; }
  // The member's integer "code", 0 when it has none.
  long long code() const;

 private:
  Json error_;
};

// The largest message the client takes. Real replies are far smaller; a frame header that
// announces more is refused before anything of it is buffered.
inline constexpr std::uint64_t MAX_DEVTOOLS_MESSAGE_BYTES = 16u << 20;

// True for a "ws://" URL on 127.0.0.1 (or "localhost", which is connected as 127.0.0.1), where
// the debug port is: the only endpoints the launcher connects to. A listing that names another
// host ([::1] and other spellings of a loopback address included) is not followed, since the
// injection carries the controller secret.
bool is_loopback_endpoint(const std::string& websocket_url);

// The code of a command whose parameters the browser does not accept (JSON-RPC "invalid params").
inline constexpr long long DEVTOOLS_INVALID_PARAMS = -32602;

// Where the frame reader takes its bytes from: at most `max_bytes`, as soon as any arrive, and
// empty once the stream has ended. The connection's stream in real use.
using ByteSource = std::function<std::string(std::size_t max_bytes)>;

// A frame that announces more than MAX_DEVTOOLS_MESSAGE_BYTES.
class FrameTooLarge : public Error {
 public:
  using Error::Error;
};

// Reads one whole frame and returns its payload, unmasked. Fails with "Unexpected end of
// WebSocket stream." when the stream ends inside the frame, with "Chrome closed the DevTools
// WebSocket connection." for a close frame, and with FrameTooLarge "Chrome sent a DevTools
// message larger than 16 MiB." before reading the payload of a larger one; failures of the
// source pass through.
std::string read_websocket_frame(const ByteSource& recv_some);

// A received message: a JSON object, or Error "Chrome sent a DevTools message that is not valid
// UTF-8 JSON." or "... that is not a JSON object.".
Json parse_devtools_message(const std::string& text);

class DevToolsWebSocket {
 public:
  // Connects and completes the opening handshake, or fails: with Error "Unsupported WebSocket
  // URL: {url}" for anything but "ws://", with ForeignDevToolsPort before connecting when the
  // listener on 127.0.0.1 of the URL's port is not this user's (a URL naming localhost is
  // connected as 127.0.0.1), with NetworkError for a refused (refused() set) or
  // timed-out (SocketTimeout) connect or handshake, and with Error "Chrome rejected the DevTools
  // WebSocket connection." for a handshake reply without " 101 " and the expected accept value.
  explicit DevToolsWebSocket(const std::string& websocket_url,
                             const DevToolsTimeouts& timeouts = {});
  ~DevToolsWebSocket() = default;
  DevToolsWebSocket(const DevToolsWebSocket&) = delete;
  DevToolsWebSocket& operator=(const DevToolsWebSocket&) = delete;

  // Sends {"id", "method", "params"} and returns the whole reply with that id, skipping events
  // and other ids. Fails with the reply's "error" value as JSON indented by 2, with one of the
  // two time-out messages when the reply has not come within the command time-out of the send
  // (whatever other messages came meanwhile), and with the framing
  // failures of `_recv_text` (among them Error "Chrome sent a DevTools message larger than
  // 16 MiB." for a frame that announces more than MAX_DEVTOOLS_MESSAGE_BYTES). The "error" failure
  // is a DevToolsCommandError.
  Json call(const std::string& method, const std::optional<Json>& params = std::nullopt);

  // Closes the TCP stream at once, sending no close frame. Safe to call more than once.
  void close();

  // True once the browser has ended the connection (for example because it exited), looked at
  // without waiting. A connection held open for its side effects is checked this way.
  bool peer_closed() const { return sock.peer_closed(); }

  const std::string& websocket_url() const { return websocket_url_; }
  std::int64_t message_id() const { return message_id_; }

 private:
  TcpStream _connect(const std::string& websocket_url);
  void _send_text(const std::string& text);
  std::string _recv_text();
  // Seconds until the deadline of the command in progress; 0 once it has passed.
  std::chrono::milliseconds _time_left() const;

  std::string websocket_url_;
  std::int64_t message_id_ = 0;
  DevToolsTimeouts timeouts_;
  std::chrono::steady_clock::time_point call_deadline_{};
  TcpStream sock;
};

}  // namespace palvorn::browser
