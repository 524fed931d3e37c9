#include "tests/support/fake_devtools_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "launcher/util/base64.h"
#include "launcher/util/digest.h"

namespace palvorn::test_support {

namespace {

constexpr char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool wait_readable(int fd, double timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout * 1000)) > 0;
}

std::uint64_t big_endian(const std::string& bytes) {
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

PeerConnection::PeerConnection(int fd) : fd_(fd) {}
PeerConnection::~PeerConnection() = default;  // the peer owns and closes the descriptor

std::string PeerConnection::read_some(double timeout) {
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  if (!wait_readable(fd_, timeout)) throw std::runtime_error("peer: read timed out");
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) throw std::runtime_error("peer: client closed the stream");
  return std::string(buffer, static_cast<std::size_t>(n));
}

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
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.mask[i % 4];
  }
  return f;
}

nlohmann::ordered_json PeerConnection::read_command(double timeout) {
  return nlohmann::ordered_json::parse(read_frame(timeout).payload);
}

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
  const std::string key = "\x37\xfa\x21\x3d";
  out += key;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

void PeerConnection::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("peer: send failed");
    sent += static_cast<std::size_t>(n);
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

bool PeerConnection::wait_closed(double timeout) {
  pending_.clear();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(timeout * 1000));
  for (;;) {
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_readable(fd_, left)) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

void PeerConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

FakeDevToolsPeer::FakeDevToolsPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake DevTools peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDevToolsPeer::~FakeDevToolsPeer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string FakeDevToolsPeer::url(const std::string& path, const std::string& host) const {
  return "ws://" + host + ":" + std::to_string(port_) + path;
}

void FakeDevToolsPeer::accept_loop() {
  while (!stopping_) {
    if (!wait_readable(listen_fd_, 0.05)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      try {
        PeerConnection connection(fd);
        script_(connection);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> inner(mutex_);
        errors_.push_back(e.what());
      }
      ++finished_;
    });
  }
}

bool FakeDevToolsPeer::wait_scripts_done(double timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(timeout * 1000));
  while (finished_.load() < connections_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> FakeDevToolsPeer::script_errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

}  // namespace palvorn::test_support
