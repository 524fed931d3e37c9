// A scripted fake DevTools peer: a TCP server on 127.0.0.1 (port 0) that speaks as much of the
// WebSocket handshake and framing as a test scripts, byte for byte, so that the client can be
// checked against replies a real browser never sends (truncated frames, wrong accept values,
// masked server frames, silence). Each accepted connection runs the script on a thread of its
// own; the destructor closes the listener and every connection and joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "launcher/platform/socket.h"

namespace palvorn::test_support {

// A frame as the client sent it.
struct ClientFrame {
  unsigned char byte0 = 0;
  unsigned char byte1 = 0;
  int length_bits = 0;  // 7, 16 or 64: the length form used
  std::uint64_t length = 0;
  bool masked = false;
  std::string mask;     // the 4 masking-key bytes
  std::string payload;  // unmasked
};

// One accepted connection, as the script sees it. Reads fail with std::runtime_error on end of
// stream or after `timeout` seconds (the script then ends; the failure is recorded).
class PeerConnection {
 public:
  // The socket stays the peer's, which closes it.
  explicit PeerConnection(platform::Socket& socket);
  ~PeerConnection();

  // The client's request up to and including the empty line.
  std::string read_handshake(double timeout = 5);
  // The standard "101 Switching Protocols" reply for a request (its accept value computed).
  static std::string accept_reply(const std::string& handshake_request);
  // read_handshake, then accept_reply sent; returns the request.
  std::string accept(double timeout = 5);

  ClientFrame read_frame(double timeout = 5);
  // read_frame parsed as a JSON command.
  nlohmann::ordered_json read_command(double timeout = 5);

  // A server frame: FIN set, the opcode, the payload with the shortest length form; masked with
  // a fixed key when `masked`.
  static std::string frame(int opcode, const std::string& payload, bool masked = false);
  void send_raw(const std::string& bytes);
  void send_text(const std::string& text, bool masked = false);
  // {"id": command's id, "result": result}.
  void reply(const nlohmann::ordered_json& command, const nlohmann::ordered_json& result);

  // True when the client closes its end within `timeout` seconds (further data is discarded).
  bool wait_closed(double timeout = 5);
  void close();

 private:
  std::string read_some(double timeout);
  std::string read_exact(std::size_t n, double timeout);
  platform::Socket* socket_;
  std::string pending_;  // bytes read past what was asked for
};

class FakeDevToolsPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;
  explicit FakeDevToolsPeer(Script script);
  ~FakeDevToolsPeer();
  FakeDevToolsPeer(const FakeDevToolsPeer&) = delete;
  FakeDevToolsPeer& operator=(const FakeDevToolsPeer&) = delete;

  int port() const { return port_; }
  // "ws://{host}:{port}{path}".
  std::string url(const std::string& path = "/devtools/page/TEST",
                  const std::string& host = "127.0.0.1") const;
  std::size_t connection_count() const { return connections_.load(); }
  // Waits until every script started so far has returned (up to `timeout` seconds); true when
  // they all did.
  bool wait_scripts_done(double timeout = 10);
  // What the scripts raised (failed reads, broken expectations), in order.
  std::vector<std::string> script_errors() const;

 private:
  void accept_loop();

  Script script_;
  platform::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> finished_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
  std::vector<std::unique_ptr<platform::Socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace palvorn::test_support
