// The loopback test server. Beast parses requests; responses are written by hand so that they
// can break the rules on purpose (wrong lengths, resets, endless bodies). This is the only
// translation unit of the tests that includes Beast.
#include "tests/support/http_test_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "launcher/platform/socket.h"
#include "launcher/util/strings.h"
#include "tests/support/os_support.h"

namespace palvorn::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Case-insensitive linear scan. The first match wins, and the pointer stays valid only while the
// list is unchanged.
const std::string* find_header(const HeaderList& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (util::iequals(key, name)) return &value;
  }
  return nullptr;
}

// The client went away (or the server is stopping): end the connection quietly.
struct ConnectionOver {};
// The response asks for a TCP reset at this point.
struct ResetNow {};

// patterned() keeps a base buffer one period longer than a piece, so any offset reduced modulo
// this period still has a full piece of pattern after it.
constexpr std::size_t PATTERN_PERIOD = 251;

}  // namespace

std::string TestRequest::header(const std::string& name) const {
  const std::string* value = find_header(headers, name);
  return value ? *value : std::string();
}

bool TestRequest::has_header(const std::string& name) const {
  return find_header(headers, name) != nullptr;
}

TestResponse TestResponse::text(int status, std::string body, std::string content_type) {
  TestResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

TestResponse TestResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

TestResponse TestResponse::redirect(int status, std::string location) {
  TestResponse r = text(status, "redirecting");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

TestResponse TestResponse::endless(std::string piece) {
  TestResponse r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  auto shared = std::make_shared<const std::string>(std::move(piece));
  // The source never returns an empty piece, so the body goes on until a write fails or the server
  // stops; with no length header it is sent chunked.
  r.source = [shared] { return *shared; };
  return r;
}

char TestResponse::pattern_byte(std::uint64_t offset) {
  // Depends only on the offset modulo the period: offsets 0, 1 and 252 give 3, 10 and 10.
  return static_cast<char>((offset % PATTERN_PERIOD) * 7 + 3);
}

TestResponse TestResponse::patterned(std::uint64_t size) {
  static constexpr std::size_t PIECE = 256 * 1024;
  auto base = std::make_shared<std::string>(PIECE + PATTERN_PERIOD, '\0');
  for (std::size_t i = 0; i < base->size(); ++i) (*base)[i] = pattern_byte(i);
  auto offset = std::make_shared<std::uint64_t>(0);
  TestResponse r;
  // Content-Length counts as user framing, so the pieces go out unchunked.
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"Content-Length", std::to_string(size)}};
  // For size 300000 the first call returns 262144 bytes from base index 0. The second starts at
  // 262144 % 251 = 100 and returns the remaining 37856. The third returns an empty piece, which
  // ends the body. The offset is shared by every copy of this response.
  r.source = [base, offset, size]() -> std::string {
    const std::uint64_t left = size - *offset;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE));
    std::string out = base->substr(*offset % PATTERN_PERIOD, n);
    *offset += n;
    return out;
  };
  return r;
}

TestResponse TestResponse::file(const std::string& path, std::string content_type) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) throw std::runtime_error("test server: cannot open " + path);
  in->seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in->tellg());
  in->seekg(0);
  TestResponse r;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.headers.emplace_back("Content-Length", std::to_string(size));
  // Reads 256 KiB at a time. At end of file gcount() is 0, and that empty piece ends the body. The
  // stream, and so its position, is shared by every copy of the response.
  r.source = [in]() -> std::string {
    std::string buf(256 * 1024, '\0');
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.resize(static_cast<std::size_t>(in->gcount()));
    return buf;
  };
  return r;
}

struct Route {
  // An empty method matches any method.
  std::string method;
  std::string path;
  TestHandler handler;
};

// mu guards routes, requests, connections, open_fds and threads. stopping is also set under mu, so
// a wait on stop_cv cannot miss it.
struct HttpTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;

  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  std::vector<Route> routes;
  std::vector<TestRequest> requests;
  std::size_t connections = 0;
  // Native handles of live connections, which stop() shuts down to wake reads blocked on them.
  std::set<std::uintptr_t> open_fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  // Listens on 127.0.0.1:`fixed_port` (0: a port of the system's choosing).
  void start(std::uint16_t fixed_port = 0);
  void stop();
  void accept_loop();
  void run_connection(tcp::socket socket);
  template <class Stream>
  void serve(Stream& stream, std::uintptr_t fd);
  TestResponse dispatch(const TestRequest& request);
  // Waits `seconds`; false when the server began stopping meanwhile.
  bool pause(double seconds);
};

namespace {

// Writes one response to a stream, honouring the misbehaviours it asks for.
template <class Stream>
class ResponseWriter {
 public:
  // `pause(seconds)` waits and returns false once the server is stopping.
  ResponseWriter(Stream& stream, std::function<bool(double)> pause, const TestResponse& response)
      : stream_(stream), pause_(std::move(pause)), response_(response) {}

  // Returns true when the connection may carry another request.
  bool send(bool head_only, bool client_keeps_alive);

 private:
  void write(std::string_view data);
  void write_chunk(std::string_view data);
  void pause(double seconds) {
    if (seconds > 0 && !pause_(seconds)) throw ConnectionOver{};
  }
  void send_body(bool chunked);

  Stream& stream_;
  std::function<bool(double)> pause_;
  const TestResponse& response_;
  // Bytes written so far, the head included, counted against reset_after.
  std::size_t written_ = 0;
};

template <class Stream>
void ResponseWriter<Stream>::write(std::string_view data) {
  if (response_.reset_after) {
    const std::size_t limit = *response_.reset_after;
    // Example: limit 10, 6 bytes written, 8 more asked for. Only 4 are written, then ResetNow is
    // thrown. Reaching the limit exactly also resets.
    if (written_ + data.size() >= limit) {
      data = data.substr(0, limit - written_);
      beast::error_code ec;
      if (!data.empty()) asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
      throw ResetNow{};
    }
  }
  beast::error_code ec;
  asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
  if (ec) throw ConnectionOver{};
  written_ += data.size();
}

template <class Stream>
void ResponseWriter<Stream>::write_chunk(std::string_view data) {
  char size_line[32];
  // Hex size line: a 300-byte chunk starts with 12c.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  write(std::string(size_line) + std::string(data) + "\r\n");
}

template <class Stream>
void ResponseWriter<Stream>::send_body(bool chunked) {
  auto emit = [&](std::string_view piece) {
    chunked ? write_chunk(piece) : write(piece);
    pause(response_.delay_per_chunk);
  };
  if (response_.source) {
    for (;;) {
      // A zero-second pause only reports whether the server is stopping, so an endless source
      // still ends when stop() runs.
      if (!pause_(0)) throw ConnectionOver{};
      const std::string piece = response_.source();
      if (piece.empty()) break;
      emit(piece);
    }
  } else {
    const std::string_view body = response_.body;
    // A chunk_size of 0 is treated as 1 so the loop always advances. A 10-byte body with
    // chunk_size 4 goes out as 4, 4 and 2 bytes.
    const std::size_t step = std::max<std::size_t>(1, response_.chunk_size);
    for (std::size_t at = 0; at < body.size(); at += step) emit(body.substr(at, step));
  }
  if (chunked) write("0\r\n\r\n");
}

template <class Stream>
bool ResponseWriter<Stream>::send(bool head_only, bool client_keeps_alive) {
  pause(response_.delay_before);
  if (response_.raw) {
    // Raw bytes go out verbatim with no head added, and the connection is never reused.
    write(*response_.raw);
    return false;
  }
  const TestResponse& r = response_;
  // When the response sets its own framing header, the server adds none and writes the body as it
  // is, never chunk-encoded.
  const bool user_framed = find_header(r.headers, "Content-Length") != nullptr ||
                           find_header(r.headers, "Transfer-Encoding") != nullptr;
  bool chunked = false;
  bool keep_alive = client_keeps_alive && !r.close;
  std::string framing;
  // A declared length may differ from the real body, so the connection cannot carry another
  // request.
  if (r.declared_length) {
    framing = "Content-Length: " + std::to_string(*r.declared_length) + "\r\n";
    keep_alive = false;
  } else if (r.close_delimited) {
    keep_alive = false;
  } else if (!user_framed && (r.chunked || r.source)) {
    framing = "Transfer-Encoding: chunked\r\n";
    chunked = true;
  } else if (!user_framed) {
    framing = "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  // Uses Beast's standard phrase for the status, such as Not Found for 404, unless the response
  // names its own.
  const std::string reason =
      r.reason.empty() ? std::string(http::obsolete_reason(static_cast<http::status>(r.status)))
                       : r.reason;
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  head += framing;
  // A response that sets Connection itself keeps its own value, even when the server is going to
  // close.
  if (!keep_alive && find_header(r.headers, "Connection") == nullptr) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  write(head);
  // HEAD gets the head, with the framing a GET would have, but no body.
  if (head_only) return keep_alive;
  pause(r.delay_before_body);
  send_body(chunked);
  return keep_alive;
}

TestRequest to_request(const http::request<http::string_body>& message) {
  TestRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // The path drops the query: /play?pwa=1 gives /play, which is what routes and requests_to()
  // match.
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : message) {
    // Headers keep their order and spelling from the wire.
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

void reset_socket(std::uintptr_t fd) { reset_on_close(fd); }

}  // namespace

void HttpTestServer::Impl::start(std::uint16_t fixed_port) {
  // A client that closes early must give this server EPIPE, not end the test process.
  ignore_broken_pipes();
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), fixed_port);
  acceptor.open(endpoint.protocol());
  // A fixed port may still hold the closed connections of an earlier server in TIME_WAIT.
  if (fixed_port != 0) acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  port = acceptor.local_endpoint().port();
  accept_thread = std::thread([this] { accept_loop(); });
}

void HttpTestServer::Impl::stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    // Wakes the blocking accept (a shutdown does on POSIX, a connection of our own does
    // everywhere); the acceptor is closed by its own thread.
    shutdown_both_directions(acceptor.native_handle());
    for (std::uintptr_t fd : open_fds) shutdown_both_directions(fd);
  }
  try {
    // Once the accept wakes, accept_loop() sees stopping and drops this connection without serving
    // it.
    platform::connect_tcp("127.0.0.1", port, std::chrono::seconds(1), platform::WaitMode::PLAIN);
  } catch (const std::exception&) {
    // the acceptor has already ended
  }
  // Wakes every pause(), so writers throw ConnectionOver instead of waiting out their delays.
  stop_cv.notify_all();
  // The acceptor thread is joined first, so no thread can be added to threads after the swap.
  if (accept_thread.joinable()) accept_thread.join();
  std::vector<std::thread> left;
  {
    std::lock_guard lock(mu);
    left.swap(threads);
  }
  // Joined outside the lock, since each connection thread takes mu to remove its handle.
  for (auto& t : left) t.join();
}

void HttpTestServer::Impl::accept_loop() {
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    // Holding mu from the stopping check to the open_fds insert means each connection is either
    // registered before stop() shuts the open handles down, or dropped after stopping is set.
    std::lock_guard lock(mu);
    if (stopping) break;
    if (ec) continue;
    ++connections;
    open_fds.insert(socket.native_handle());
    threads.emplace_back([this, s = std::move(socket)]() mutable { run_connection(std::move(s)); });
  }
  beast::error_code ignored;
  acceptor.close(ignored);
}

void HttpTestServer::Impl::run_connection(tcp::socket socket) {
  const std::uintptr_t fd = socket.native_handle();
  try {
    // With Nagle's batching off, each small write and chunk goes out at once.
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      ssl::stream<tcp::socket&> stream(socket, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      // A failed TLS handshake ends the connection without serving it.
      if (!ec) serve(stream, fd);
    } else {
      serve(socket, fd);
    }
  } catch (const ResetNow&) {
    // reset_socket passes the handle to reset_on_close before the close below.
    reset_socket(fd);
  } catch (...) {
    // Any other failure ends this connection only.
  }
  {
    std::lock_guard lock(mu);
    // Erased before the close, so stop() never shuts down a handle that is already closed.
    open_fds.erase(fd);
  }
  beast::error_code ignored;
  socket.close(ignored);
}

template <class Stream>
void HttpTestServer::Impl::serve(Stream& stream, std::uintptr_t fd) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024ull * 1024 * 1024);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;
    // Answered before the body is read, so a client that waits for it goes on sending.
    if (util::iequals(std::string(parser.get()[http::field::expect]), "100-continue")) {
      const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(go_on.data(), go_on.size()), ec);
      if (ec) return;
    }
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) return;
    const TestRequest request = to_request(parser.get());
    {
      std::lock_guard lock(mu);
      // Recorded before dispatch, so requests that find no route or hit a failing handler still
      // appear in requests().
      requests.push_back(request);
    }
    const TestResponse response = dispatch(request);
    ResponseWriter<Stream> writer(
        stream, [this](double seconds) { return pause(seconds); }, response);
    // The request's keep_alive() follows its HTTP version and Connection header; the writer may
    // still refuse reuse.
    const bool again = writer.send(request.method == "HEAD", parser.get().keep_alive());
    if (!again) {
      // Only the TLS stream has a close_notify to send. Both kinds then shut the send side, so the
      // client reads end of stream.
      if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        stream.shutdown(ec);
      }
      shutdown_send_direction(fd);
      return;
    }
  }
}

TestResponse HttpTestServer::Impl::dispatch(const TestRequest& request) {
  TestHandler handler;
  {
    std::lock_guard lock(mu);
    // Exact path first, then the * route; within each, the newest registration wins. In GamePage,
    // /lobby matches no exact route and gets the * page.
    for (const std::string& want : {request.path, std::string("*")}) {
      for (auto it = routes.rbegin(); it != routes.rend() && !handler; ++it) {
        if (it->path == want && (it->method.empty() || it->method == request.method)) {
          handler = it->handler;
        }
      }
      if (handler) break;
    }
  }
  if (!handler) return TestResponse::text(404, "no route");
  // The handler is copied under the lock and called after it is released, so a handler may itself
  // call route() or requests() without deadlocking on mu.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    // A throwing handler becomes a 500 whose body carries the exception message.
    return TestResponse::text(500, std::string("handler failed: ") + e.what());
  }
}

bool HttpTestServer::Impl::pause(double seconds) {
  if (seconds <= 0) return !stopping;
  std::unique_lock lock(mu);
  // wait_for with a predicate returns true when stopping woke it, so the result is false in that
  // case.
  return !stop_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return stopping.load(); });
}

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

HttpTestServer::HttpTestServer(const TlsFiles& files, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(ssl::context::tls_server);
  // Asio throws on a missing or bad certificate or key, so construction fails before the server
  // listens.
  impl_->tls->use_certificate_chain_file(files.cert_path);
  impl_->tls->use_private_key_file(files.key_path, ssl::context::pem);
  impl_->start(port);
}

// Stops accepting, shuts every open connection down and joins all threads before the members are
// destroyed.
HttpTestServer::~HttpTestServer() { impl_->stop(); }

std::uint16_t HttpTestServer::port() const { return impl_->port; }

bool HttpTestServer::tls() const { return impl_->tls.has_value(); }

std::string HttpTestServer::origin(const std::string& host) const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls() ? "https" : "http") + "://" + shown + ":" + std::to_string(port());
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
  return origin(host) + path;
}

void HttpTestServer::route(const std::string& method, const std::string& path,
                           TestHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({method, path, std::move(handler)});
}

void HttpTestServer::route(const std::string& path, TestHandler handler) {
  route("", path, std::move(handler));
}

void HttpTestServer::route(const std::string& path, TestResponse response) {
  // Each request receives its own copy of the response, but state captured by a source, such as
  // the offset of patterned() or the stream of file(), is shared.
  route("", path, [response](const TestRequest&) { return response; });
}

std::vector<TestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::vector<TestRequest> HttpTestServer::requests_to(const std::string& path) const {
  std::vector<TestRequest> out;
  // Filters a snapshot taken under the lock; the match is on the path alone, without the query.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t HttpTestServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::uint16_t unused_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace palvorn::test_support

namespace palvorn::test_support {

std::uint16_t stable_loopback_port() {
  unsigned low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  const unsigned first = 10000;
  // Ports are drawn from 10000 up to the start of the local ephemeral range: with 32768 that is
  // 10000 to 32767. If the file is absent, low stays 32768. A start of 11000 or below gives a span
  // of 1000, so ports 10000 to 10999.
  const unsigned span = low > first + 1000 ? low - first : 1000;
  std::random_device random;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(first + random() % span);
    try {
      asio::io_context io;
      // Binding succeeds only if the port is free, and the acceptor releases the port again on
      // return.
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      return port;
    } catch (const std::exception&) {
      // Taken: try another.
    }
  }
  // After 200 taken ports, falls back to a port the system chooses.
  return unused_loopback_port();
}

}  // namespace palvorn::test_support
