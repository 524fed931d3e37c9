// Boost.Asio, asynchronous on one thread: both acceptors and every connection run on it, so
// that the destructor only has to stop it.
#include "tests/support/loopback_pair_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace palvorn::test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Any status not listed still gets a well-formed status line, with the placeholder phrase
// "Status".
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The request line is split at its first and last space, so "GET /a?b=1 HTTP/1.1" gives method
// "GET", target "/a?b=1" and path "/a". Each following CRLF-ended line becomes one header with
// leading spaces trimmed from its value; lines without a colon are skipped.
TestRequest parse_head(const std::string& head) {
  TestRequest request;
  std::size_t at = head.find("\r\n");
  const std::string line = head.substr(0, at);
  const std::size_t space = line.find(' ');
  request.method = line.substr(0, space);
  request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  // The head ends in CRLF CRLF: the last pass reads the empty field between them, skips it, and
  // leaves at + 2 equal to the size, which ends the loop.
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string field = head.substr(at + 2, next - at - 2);
    at = next;
    const std::size_t colon = field.find(':');
    if (field.empty() || colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(field.substr(0, colon), value);
  }
  return request;
}

// Port 0 lets the system choose a free port.
tcp::endpoint endpoint_of(Loopback address, int port) {
  const asio::ip::address loopback = address == Loopback::IPV4
                                         ? asio::ip::address(asio::ip::address_v4::loopback())
                                         : asio::ip::address(asio::ip::address_v6::loopback());
  return {loopback, static_cast<unsigned short>(port)};
}

}  // namespace

std::string raw_response(int status, const std::string& content_type, const std::string& body,
                         const HeaderList& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + body;
}

struct LoopbackPairServer::Impl {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptors[2];
  AddressPlay plays[2];
  int port = 0;
  // Holds SILENT connections open until the server is destroyed; dropping the last reference would
  // close the socket, and the client would see the end of the stream instead of silence.
  std::vector<std::shared_ptr<tcp::socket>> silent;  // used on the server thread only
  mutable std::mutex mutex;
  std::vector<TestRequest> seen[2];
  std::thread thread;

  // Opens the acceptor of `address` at `port`; false when the address cannot be had there.
  bool open(Loopback address, int at) {
    // Each step runs only while ec is clear; on any failure the slot is emptied, so an empty slot
    // always means that address is not listened on.
    auto& acceptor = acceptors[static_cast<int>(address)];
    acceptor.emplace(io);
    error_code ec;
    const tcp::endpoint endpoint = endpoint_of(address, at);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && address == Loopback::IPV6) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor.reset();
    return !ec;
  }

  // Each completion re-arms the accept at its end, so one call per acceptor serves every
  // connection; an accept error ends the chain for that side.
  void accept(int side) {
    acceptors[side]->async_accept([this, side](error_code ec, tcp::socket socket) {
      if (ec) return;
      auto connection = std::make_shared<tcp::socket>(std::move(socket));
      if (plays[side].kind == AddressPlay::Kind::SILENT) {
        silent.push_back(connection);
      } else {
        serve(side, connection);
      }
      accept(side);
    });
  }

  // Serves exactly one request per connection. The handlers capture connection, buffer and answer
  // by shared_ptr, which keeps each alive until the handler that uses it has run.
  void serve(int side, const std::shared_ptr<tcp::socket>& connection) {
    auto buffer = std::make_shared<asio::streambuf>();
    asio::async_read_until(
        *connection, *buffer, "\r\n\r\n",
        [this, side, connection, buffer](error_code ec, std::size_t length) {
          if (ec) return;
          const auto data = buffer->data();
          // length counts up to and including the blank line; any body bytes already in the buffer
          // are left out of the head.
          const std::string head(asio::buffers_begin(data), asio::buffers_begin(data) + length);
          TestRequest request = parse_head(head);
          // Routes are matched on the path alone, so "/play?x=1" finds the route "/play".
          const auto route = plays[side].routes.find(request.path);
          auto answer = std::make_shared<std::string>(
              route != plays[side].routes.end() ? route->second
                                                : raw_response(404, "text/plain", "no route"));
          {
            // requests() copies seen from the test thread while this thread appends.
            std::lock_guard<std::mutex> lock(mutex);
            seen[side].push_back(std::move(request));
          }
          asio::async_write(*connection, asio::buffer(*answer),
                            [connection, answer](error_code, std::size_t) {
                              error_code ignored;
                              // Ending the sending side gives the client the end of the stream
                              // right after the response; the socket closes once the last
                              // shared_ptr to it is released.
                              connection->shutdown(tcp::socket::shutdown_send, ignored);
                            });
        });
  }
};

LoopbackPairServer::LoopbackPairServer(AddressPlay ipv4, AddressPlay ipv6)
    : impl_(std::make_unique<Impl>()) {
  impl_->plays[0] = std::move(ipv4);
  impl_->plays[1] = std::move(ipv6);
  const bool want4 = impl_->plays[0].kind != AddressPlay::Kind::ABSENT;
  const bool want6 = impl_->plays[1].kind != AddressPlay::Kind::ABSENT;
  // The port that the first address gets may be taken at the other: a few more tries.
  for (int attempt = 0; attempt < 50; ++attempt) {
    impl_->acceptors[0].reset();
    impl_->acceptors[1].reset();
    Loopback first = want4 || !want6 ? Loopback::IPV4 : Loopback::IPV6;
    // No [::1] on this system: 127.0.0.1 only chooses the port.
    if (!impl_->open(first, 0)) first = Loopback::IPV4;
    if (!impl_->acceptors[static_cast<int>(first)] && !impl_->open(first, 0)) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    impl_->port = impl_->acceptors[static_cast<int>(first)]->local_endpoint().port();
    // With both ABSENT this leaves a port on which nothing listens at either address.
    if (!want4) impl_->acceptors[0].reset();  // it only chose the port
    if (!want4 || !want6) break;
    if (impl_->open(Loopback::IPV6, impl_->port)) break;
    // No [::1] on this system at all: it stays absent.
    if (!impl_->open(Loopback::IPV6, 0)) break;
    // [::1] exists but the chosen port was taken there: release both and choose a new port.
    impl_->acceptors[1].reset();
  }
  // Accepting starts only after the loop settles, so no handler is left on a discarded acceptor.
  for (int side = 0; side < 2; ++side) {
    if (impl_->acceptors[side]) impl_->accept(side);
  }
  // Starting the thread last means everything the constructor set is in place before any handler
  // runs.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackPairServer::~LoopbackPairServer() {
  // stop abandons pending handlers; joining before Impl is destroyed matters because the handlers
  // capture this.
  impl_->io.stop();
  impl_->thread.join();
}

int LoopbackPairServer::port() const { return impl_->port; }

bool LoopbackPairServer::ipv6_held() const { return impl_->acceptors[1].has_value(); }

std::vector<TestRequest> LoopbackPairServer::requests(Loopback address) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returned as a copy, so the caller may read it while the server keeps appending.
  return impl_->seen[static_cast<int>(address)];
}

}  // namespace palvorn::test_support
