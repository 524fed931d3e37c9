#include "launcher/browser/tcp_stream.h"

namespace palvorn::browser {

namespace {
constexpr auto WAITS = platform::WaitMode::INTERRUPTIBLE;
}  // namespace

TcpStream::TcpStream(const std::string& host, int port, std::chrono::milliseconds timeout)
    : socket_(platform::connect_tcp(host, port, timeout, WAITS)) {
  // DevTools messages are small and answered one by one: none may wait for an acknowledgement.
  socket_.set_no_delay();
}

void TcpStream::send_all(const std::string& data, std::chrono::milliseconds timeout) {
  socket_.send_all(data, {}, timeout, WAITS);
}

std::string TcpStream::recv_some(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  if (max_bytes == 0) return {};
  std::string buffer(max_bytes, '\0');
  buffer.resize(socket_.receive(buffer.data(), max_bytes, platform::deadline_in(timeout), WAITS));
  return buffer;
}

}  // namespace palvorn::browser
