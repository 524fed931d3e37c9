/*
 * Runs the scripted WebSocket peer: FakeDevToolsPeer listens on a loopback port, an accept thread
 * hands each connection to a thread of its own, and that thread wraps the socket in a
 * PeerConnection and runs the test's script. PeerConnection reads through one buffer, pending_, so
 * bytes received past a handshake or frame stay for the next read. Reads and sends turn socket
 * failures into std::runtime_error, which the connection thread records in errors_. The destructor
 * stops the accept loop before it shuts the sockets and joins the connection threads.
 */
#include "tests/support/fake_devtools_peer.h"

#include <chrono>
#include <stdexcept>

#include "launcher/platform/errors.h"
#include "launcher/util/base64.h"
#include "launcher/util/digest.h"
#include "launcher/util/duration.h"
#include "tests/support/eventually.h"
#include "tests/support/os_support.h"

namespace palvorn::test_support {

namespace {

// The constant the WebSocket handshake appends to the client's key before hashing.
constexpr char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Reads the bytes most significant first; 0x01 0x00 gives 256.
std::uint64_t big_endian(const std::string& bytes) {
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

PeerConnection::PeerConnection(platform::Socket& socket) : socket_(&socket) {}
PeerConnection::~PeerConnection() = default;

std::string PeerConnection::read_some(double timeout) {
  // Leftover bytes are returned whole first, without touching the socket.
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  char buffer[65536];
  std::size_t n = 0;
  try {
    n = socket_->receive(buffer, sizeof buffer, platform::deadline_in(util::from_seconds(timeout)),
                         platform::WaitMode::PLAIN);
  } catch (const platform::SocketTimeout&) {
    throw std::runtime_error("peer: read timed out");
  } catch (const NetworkError&) {
    // A network error is treated as end of stream, so both end in the same "closed" failure.
    n = 0;
  }
  if (n == 0) throw std::runtime_error("peer: client closed the stream");
  return std::string(buffer, n);
}

// Any bytes read past `n` become pending_; this includes bytes that were pending before, since
// read_some handed them out first.
std::string PeerConnection::read_exact(std::size_t n, double timeout) {
  std::string data;
  while (data.size() < n) data += read_some(timeout);
  pending_ = data.substr(n);
  data.resize(n);
  return data;
}

std::string PeerConnection::read_handshake(double timeout) {
  std::string data;
  while (data.find("\r\n\r\n") == std::string::npos) data += read_some(timeout);
  const auto end = data.find("\r\n\r\n") + 4;
  pending_ = data.substr(end);
  return data.substr(0, end);
}

// The key is the text after the header marker up to its line end; the marker is matched
// case-sensitively, and a request without it gets the accept value of an empty key.
std::string PeerConnection::accept_reply(const std::string& request) {
  const std::string marker = "Sec-WebSocket-Key: ";
  const auto at = request.find(marker);
  const std::string key =
      at == std::string::npos
          ? std::string()
          : request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         util::base64_encode(util::sha1_raw(key + GUID)) + "\r\n\r\n";
}

std::string PeerConnection::accept(double timeout) {
  const std::string request = read_handshake(timeout);
  send_raw(accept_reply(request));
  return request;
}

// For example byte1 0xFE means masked with length 126, so the next 2 bytes give the length and
// length_bits is 16; FIN, opcode and reserved bits are kept as sent and not checked.
ClientFrame PeerConnection::read_frame(double timeout) {
  ClientFrame f;
  const std::string head = read_exact(2, timeout);
  f.byte0 = static_cast<unsigned char>(head[0]);
  f.byte1 = static_cast<unsigned char>(head[1]);
  f.masked = f.byte1 & 0x80;
  f.length = f.byte1 & 0x7F;
  f.length_bits = 7;
  if (f.length == 126) {
    f.length = big_endian(read_exact(2, timeout));
    f.length_bits = 16;
  } else if (f.length == 127) {
    f.length = big_endian(read_exact(8, timeout));
    f.length_bits = 64;
  }
  if (f.masked) f.mask = read_exact(4, timeout);
  f.payload = read_exact(static_cast<std::size_t>(f.length), timeout);
  if (f.masked) {
    // Unmasking XORs each payload byte with mask byte i % 4.
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.mask[i % 4];
  }
  return f;
}

nlohmann::ordered_json PeerConnection::read_command(double timeout) {
  return nlohmann::ordered_json::parse(read_frame(timeout).payload);
}

// For example a 200-byte text payload gives 0x81, then 126, then 0x00 0xC8; lengths above 0xFFFF
// take 127 and eight bytes.
std::string PeerConnection::frame(int opcode, const std::string& payload, bool masked) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const unsigned char mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
    }
  }
  if (!masked) return out + payload;
  // A fixed key, so masked frames are the same bytes on each run.
  const std::string key = "\x37\xfa\x21\x3d";
  out += key;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

void PeerConnection::send_raw(const std::string& bytes) {
  try {
    socket_->send_all(bytes, {}, std::chrono::seconds(30), platform::WaitMode::PLAIN);
  } catch (const NetworkError&) {
    throw std::runtime_error("peer: send failed");
  }
}

void PeerConnection::send_text(const std::string& text, bool masked) {
  send_raw(frame(1, text, masked));
}

void PeerConnection::reply(const nlohmann::ordered_json& command,
                           const nlohmann::ordered_json& result) {
  nlohmann::ordered_json message;
  message["id"] = command["id"];
  message["result"] = result;
  send_text(message.dump());
}

// Drops pending bytes and reads until an orderly close or a network error (both true) or the
// deadline (false); all data received meanwhile is discarded.
bool PeerConnection::wait_closed(double timeout) {
  pending_.clear();
  const platform::Deadline deadline = platform::deadline_in(util::from_seconds(timeout));
  for (;;) {
    char buffer[65536];
    try {
      if (socket_->receive(buffer, sizeof buffer, deadline, platform::WaitMode::PLAIN) == 0) {
        return true;
      }
    } catch (const platform::SocketTimeout&) {
      return false;
    } catch (const NetworkError&) {
      return true;
    }
  }
}

// Shuts both directions without releasing the socket, which the peer owns and frees.
void PeerConnection::close() { shutdown_both_directions(socket_->native()); }

FakeDevToolsPeer::FakeDevToolsPeer(Script script) : script_(std::move(script)) {
  try {
    // Port 0 lets the system choose; the chosen port is read back for url().
    listener_ = platform::listen_tcp("127.0.0.1", 0, {.backlog = 16});
    port_ = listener_.local_port();
  } catch (const std::exception&) {
    throw std::runtime_error("fake DevTools peer: cannot listen");
  }
  // Started last, once port_ and the listener are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first so no new socket or thread appears; shutting the sockets makes
// scripts blocked in a read fail, so their threads can be joined before the sockets they point to
// are freed.
FakeDevToolsPeer::~FakeDevToolsPeer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& socket : sockets_) shutdown_both_directions(socket->native());
  }
  for (auto& t : threads_) t.join();
  sockets_.clear();
  listener_.close();
}

std::string FakeDevToolsPeer::url(const std::string& path, const std::string& host) const {
  return "ws://" + host + ":" + std::to_string(port_) + path;
}

void FakeDevToolsPeer::accept_loop() {
  while (!stopping_) {
    // The 50 ms wait bounds how long stopping_ goes unchecked.
    if (!listener_.wait(platform::Readiness::READABLE,
                        platform::deadline_in(std::chrono::milliseconds(50)),
                        platform::WaitMode::PLAIN)) {
      continue;
    }
    std::optional<platform::Socket> accepted;
    try {
      accepted = listener_.try_accept();
    } catch (const NetworkError&) {
    }
    if (!accepted) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock, so a connection accepted as stopping begins gets no thread.
    if (stopping_) return;
    ++connections_;
    // Held through unique_ptr, so the raw pointer a thread keeps stays valid as the vector grows.
    sockets_.push_back(std::make_unique<platform::Socket>(std::move(*accepted)));
    platform::Socket* socket = sockets_.back().get();
    threads_.emplace_back([this, socket] {
      try {
        PeerConnection connection(*socket);
        script_(connection);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> inner(mutex_);
        errors_.push_back(e.what());
      }
      // Counted whether the script returned or threw, so wait_scripts_done ends either way.
      ++finished_;
    });
  }
}

bool FakeDevToolsPeer::wait_scripts_done(double timeout) {
  // Polls every 5 ms and only counts connections accepted so far.
  return eventually([this] { return finished_.load() >= connections_.load(); }, timeout,
                    std::chrono::milliseconds(5));
}

std::vector<std::string> FakeDevToolsPeer::script_errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

}  // namespace palvorn::test_support
