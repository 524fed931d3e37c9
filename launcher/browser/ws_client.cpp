/*
 * Implements the DevTools WebSocket client: URL splitting, the opening handshake, masked text
 * frames out, size-capped frame reading in, and the request/reply loop of call. The constructor's
 * _connect checks who owns a loopback port, opens a TcpStream and verifies the 101 reply and its
 * accept hash before the stream is stored in sock. call sets one deadline in call_deadline_.
 * _send_text and _recv_text turn that deadline into per-operation time-outs through _time_left
 * while call reads frames until the reply with its id arrives. read_websocket_frame takes bytes
 * from any ByteSource, so it can run without a socket.
 */
#include "launcher/browser/ws_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "launcher/platform/errors.h"
#include "launcher/util/base64.h"
#include "launcher/util/digest.h"
#include "launcher/util/json_depth.h"
#include "launcher/util/json_writer.h"
#include "palvorn_settings.h"

namespace palvorn::browser {

namespace {

// The handshake reply must fit in this single read of at most 4 KiB.
constexpr std::size_t HANDSHAKE_READ_LIMIT = 4096;
// Opcode 8 marks a WebSocket close frame.
constexpr unsigned char OPCODE_CLOSE = 8;
// Caps each read at 256 KiB, so a 16 MiB payload takes at least 64 reads.
constexpr std::size_t RECV_PIECE = 256 * 1024;

struct Endpoint {
  std::string authority;  // as written in the URL: the Host header repeats it
  std::string host;
  int port = 0;
  std::string path;
};

Endpoint split_websocket_url(const std::string& url) {
  const std::string rest = url.substr(5);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) throw Error("DevTools WebSocket URL has no path: " + url);
  Endpoint e;
  e.authority = rest.substr(0, slash);
  e.path = rest.substr(slash);  // "/" and the remainder, unchanged
  // rfind takes the last colon, so "[::1]:9222" splits after the bracket, and the brackets are
  // then stripped to leave "::1".
  const auto colon = e.authority.rfind(':');
  if (colon == std::string::npos) throw Error("DevTools WebSocket URL has no port: " + url);
  e.host = e.authority.substr(0, colon);
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
  }
  const std::string port = e.authority.substr(colon + 1);
  // The five-digit limit keeps stoi from overflowing; "99999" passes the digit test and is then
  // refused by the 65535 check.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    throw Error("DevTools WebSocket URL has an invalid port: " + url);
  }
  e.port = std::stoi(port);
  return e;
}

std::string handshake_request(const Endpoint& e, const std::string& key) {
  return "GET " + e.path + " HTTP/1.1\r\n" + "Host: " + e.authority + "\r\n" +
         "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + key +
         "\r\n" + "Sec-WebSocket-Version: 13\r\n" + "\r\n";
}

// Client frames are always final, masked text frames: 0x81 is FIN plus the text opcode, and the
// second byte carries the mask bit 0x80. A length under 126 fits in that byte; 0xFE adds a 16-bit
// length and 0xFF a 64-bit one. Example: 300 bytes gives 81 FE 01 2C.
std::string frame_header(std::size_t length) {
  std::string header(1, static_cast<char>(0x81));
  if (length < 126) {
    header += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    header += static_cast<char>(0xFE);
    for (int shift = 8; shift >= 0; shift -= 8)
      header += static_cast<char>((length >> shift) & 0xFF);
  } else {
    header += static_cast<char>(0xFF);
    const auto wide = static_cast<std::uint64_t>(length);
    for (int shift = 56; shift >= 0; shift -= 8)
      header += static_cast<char>((wide >> shift) & 0xFF);
  }
  return header;
}

// Folds the bytes most significant first: "\x01\x2C" gives 300.
std::uint64_t big_endian(const std::string& bytes) {
  std::uint64_t value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

// %g drops trailing zeros, so 30000 ms prints as "30" and 1500 ms as "1.5".
std::string seconds_text(std::chrono::milliseconds duration) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", std::chrono::duration<double>(duration).count());
  return buffer;
}

// A Runtime.evaluate time-out gets its own message pointing at the browser permissions; every
// other method gets its name and the time-out in seconds.
std::string timeout_message(const std::string& method, std::chrono::milliseconds timeout) {
  if (method == "Runtime.evaluate") {
    return std::string(
               "Chrome did not grant the required browser permissions. Reset the permissions for "
               "Minibia in Chrome, close all Chrome and PalVorn windows, then try again and accept "
               "the browser permission prompt. Follow this guide: ") +
           settings::SUPPORT_GUIDE_URL;
  }
  return "Chrome did not finish " + method + " within " + seconds_text(timeout) + " seconds.";
}

// Exactly `length` bytes, read in bounded pieces: the announced length is the peer's word, not
// an allocation size.
std::string recv_exact(const ByteSource& recv_some, std::size_t length) {
  // Each read asks for at most what is still missing, so bytes of the next frame are never taken.
  std::string data;
  while (data.size() < length) {
    const std::size_t want = std::min<std::size_t>(length - data.size(), RECV_PIECE);
    const std::string piece = recv_some(want);
    // An empty piece means the stream ended in the middle of a frame.
    if (piece.empty()) throw Error("Unexpected end of WebSocket stream.");
    data += piece;
  }
  return data;
}

}  // namespace

// A URL that fails to split counts as not loopback instead of throwing. Hosts are compared as
// text, so "[::1]" (stripped to "::1") and any other spelling give false.
bool is_loopback_endpoint(const std::string& websocket_url) {
  if (websocket_url.rfind("ws://", 0) != 0) return false;
  try {
    const Endpoint endpoint = split_websocket_url(websocket_url);
    return endpoint.host == "localhost" || endpoint.host == "127.0.0.1";
  } catch (const Error&) {
    return false;
  }
}

DevToolsCommandError::DevToolsCommandError(Json error)
    : Error(util::dump_indented(error)), error_(std::move(error)) {}

// The result is 0 when the error is not an object, has no "code", or its code is not an integer.
long long DevToolsCommandError::code() const {
  const auto found = error_.is_object() ? error_.find("code") : error_.end();
  return found != error_.end() && found->is_number_integer() ? found->get<long long>() : 0;
}

// sock is declared after timeouts_, so timeouts_ is already set when _connect reads it here in the
// initialiser list.
DevToolsWebSocket::DevToolsWebSocket(const std::string& websocket_url,
                                     const DevToolsTimeouts& timeouts)
    : websocket_url_(websocket_url), timeouts_(timeouts), sock(_connect(websocket_url)) {}

TcpStream DevToolsWebSocket::_connect(const std::string& websocket_url) {
  if (websocket_url.rfind("ws://", 0) != 0) {
    throw Error("Unsupported WebSocket URL: " + websocket_url);
  }
  const Endpoint endpoint = split_websocket_url(websocket_url);
  // The handshake key is 16 random bytes in base64; the reply must carry a hash derived from it.
  const std::string key = util::base64_encode(util::random_bytes(16));
  // "localhost" may resolve to [::1], where the browser does not listen and any program may:
  // the connection goes to 127.0.0.1, and only when the listener there is this user's.
  const std::string address = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
  // The port owner is checked before any connection is made, so nothing is sent to a listener that
  // belongs to someone else.
  if (address == "127.0.0.1") require_own_devtools_port(endpoint.port, timeouts_.listener_owner);
  TcpStream stream(address, endpoint.port, timeouts_.connect);
  stream.send_all(handshake_request(endpoint, key), timeouts_.connect);
  // Only this one read is examined; bytes after the reply in it are dropped.
  const std::string reply = stream.recv_some(HANDSHAKE_READ_LIMIT, timeouts_.connect);
  // The expected Sec-WebSocket-Accept value is base64 of SHA-1 over the key plus the fixed GUID.
  // Both checks are substring searches in the raw reply.
  const std::string accept = util::base64_encode(util::sha1_raw(key + WEBSOCKET_GUID));
  if (reply.find(" 101 ") == std::string::npos || reply.find(accept) == std::string::npos) {
    // The stream is closed before throwing, so a rejected handshake leaves no open socket behind.
    stream.close();
    throw Error("Chrome rejected the DevTools WebSocket connection.");
  }
  return stream;
}

void DevToolsWebSocket::close() { sock.close(); }

void DevToolsWebSocket::_send_text(const std::string& text) {
  // Each frame gets a fresh 4-byte mask, and payload byte i is XORed with mask byte i mod 4.
  const std::string mask = util::random_bytes(4);
  std::string frame = frame_header(text.size());
  frame.reserve(frame.size() + 4 + text.size());
  frame += mask;
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  // Sending is bounded by what remains of the command deadline, not by a fresh time-out.
  sock.send_all(frame, _time_left());
}

// ceil rounds up, so 0.4 ms left becomes 1 ms rather than an immediate 0; once the deadline has
// passed, the result is 0.
std::chrono::milliseconds DevToolsWebSocket::_time_left() const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(call_deadline_ -
                                                                 std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

std::string DevToolsWebSocket::_recv_text() {
  try {
    // Every read inside the frame gets the time still left before the command deadline.
    return read_websocket_frame(
        [this](std::size_t max_bytes) { return sock.recv_some(max_bytes, _time_left()); });
  } catch (const FrameTooLarge&) {
    sock.close();  // the rest of the frame is never read, so the stream is of no further use
    throw;
  }
}

std::string read_websocket_frame(const ByteSource& recv_some) {
  const std::string head = recv_exact(recv_some, 2);
  // The low 4 bits of the first byte are the opcode. The FIN bit is not checked, so each frame is
  // taken as a whole message.
  const unsigned char opcode = static_cast<unsigned char>(head[0]) & 0x0F;
  const bool masked = static_cast<unsigned char>(head[1]) & 0x80;
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
  // Length values 126 and 127 are markers: a 2-byte or 8-byte big-endian length follows.
  if (length == 126) length = big_endian(recv_exact(recv_some, 2));
  if (length == 127) length = big_endian(recv_exact(recv_some, 8));
  // The announced length is the peer's word: nothing of a larger frame is buffered.
  if (length > MAX_DEVTOOLS_MESSAGE_BYTES) {
    throw FrameTooLarge("Chrome sent a DevTools message larger than 16 MiB.");
  }
  // Server frames normally carry no mask; a masked one has 4 mask bytes before the payload.
  const std::string mask = masked ? recv_exact(recv_some, 4) : std::string();
  std::string payload = recv_exact(recv_some, static_cast<std::size_t>(length));
  if (masked) {
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  }
  // A close frame is read in full, payload included, before the failure is raised.
  if (opcode == OPCODE_CLOSE) throw Error("Chrome closed the DevTools WebSocket connection.");
  return payload;
}

Json parse_devtools_message(const std::string& text) {
  constexpr char NOT_JSON[] = "Chrome sent a DevTools message that is not valid UTF-8 JSON.";
  // A message nested too deeply to copy safely is refused like one that is not JSON.
  if (!util::json_depth_within(text)) throw Error(NOT_JSON);
  Json message;
  try {
    // nlohmann parsing rejects invalid UTF-8 as well as malformed JSON, and both become the same
    // NOT_JSON error.
    message = Json::parse(text);
  } catch (const Json::exception&) {
    throw Error(NOT_JSON);
  }
  if (!message.is_object())
    throw Error("Chrome sent a DevTools message that is not a JSON object.");
  return message;
}

// The deadline is set before sending, so the send and every read for the reply share the single
// command time-out.
Json DevToolsWebSocket::call(const std::string& method, const std::optional<Json>& params) {
  // One deadline for the whole command: a peer that keeps sending other messages cannot hold
  // the call, and the watcher behind it, for ever.
  call_deadline_ = std::chrono::steady_clock::now() + timeouts_.command;
  // Ids grow by one per call on this connection, starting at 1.
  ++message_id_;
  Json command;
  command["id"] = message_id_;
  command["method"] = method;
  // Absent, null or empty params are all sent as {}.
  command["params"] = params && !params->is_null() && !params->empty() ? *params : Json::object();
  _send_text(util::dump_default(command));
  for (;;) {
    std::string text;
    try {
      text = _recv_text();
    } catch (const SocketTimeout&) {
      // Only receive waits are translated here; a SocketTimeout raised while sending passes
      // through unchanged.
      throw Error(timeout_message(method, timeouts_.command));
    }
    Json message = parse_devtools_message(text);
    const auto id = message.find("id");
    // Events carry no id, and replies to earlier ids may still arrive; both are skipped, and every
    // later read stays under the same deadline.
    if (id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() != message_id_) {
      continue;
    }
    // An "error" member wins: such a reply is thrown as DevToolsCommandError even if it also has
    // other members.
    if (message.contains("error")) throw DevToolsCommandError(message["error"]);
    return message;
  }
}

}  // namespace palvorn::browser
