// The HTTP server layer. This is the only translation unit of the local server that includes
// Beast and Asio, because they compile slowly.
//
// Sockets are used in non-blocking mode and every wait goes through poll with a deadline, since
// the synchronous Asio calls have no time-outs. Beast parses the request head once it is framed
// here; the Content-Length fields are taken out of the head before Beast sees it, because the
// handler (not the parser) decides what an unusable length does, and only after its gate.
#include "launcher/server/http_server.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr char SERVER_NAME[] = "PalVornLocalServer";
// How often the accept loop looks at its stop flag.
constexpr int ACCEPT_POLL_MS = 50;
// After the answer, the peer gets this long to close its side before the socket is closed, so
// that unread request bytes do not turn the close into a reset that could destroy the answer.
constexpr auto LINGER = std::chrono::milliseconds(1000);
constexpr std::size_t LINGER_MAX_BYTES = 1u << 20;

void report(const std::string& line) {
  std::string text = "PalVorn local server: " + line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Accepted connections are handled with the native socket calls, without Asio's reactor: a
// request thread needs no more than these, and each system call saved counts at high rates.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
bool interrupted() { return WSAGetLastError() == WSAEINTR; }
void close_socket(Socket s) { ::closesocket(s); }
void shutdown_write(Socket s) { ::shutdown(s, SD_SEND); }
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
bool interrupted() { return errno == EINTR; }
void close_socket(Socket s) { ::close(s); }
void shutdown_write(Socket s) { ::shutdown(s, SHUT_WR); }
#endif

// Bytes received (0 at the end of the stream), or -1 when nothing is there yet, or -2 when the
// connection is broken.
long receive(Socket s, char* data, std::size_t size, bool peek = false) {
  for (;;) {
#ifdef _WIN32
    int n = ::recv(s, data, static_cast<int>(size), peek ? MSG_PEEK : 0);
#else
    ssize_t n = ::recv(s, data, size, peek ? MSG_PEEK : 0);
#endif
    if (n >= 0) return static_cast<long>(n);
    if (interrupted()) continue;
    return would_block() ? -1 : -2;
  }
}

// One gather write of both pieces; bytes taken, -1 when the buffer is full, -2 when broken.
long send_two(Socket s, std::string_view a, std::string_view b) {
  for (;;) {
#ifdef _WIN32
    WSABUF bufs[2] = {{static_cast<ULONG>(a.size()), const_cast<char*>(a.data())},
                      {static_cast<ULONG>(b.size()), const_cast<char*>(b.data())}};
    DWORD sent = 0;
    if (WSASend(s, bufs, 2, &sent, 0, nullptr, nullptr) == 0) return static_cast<long>(sent);
#else
    iovec bufs[2] = {{const_cast<char*>(a.data()), a.size()},
                     {const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = bufs;
    msg.msg_iovlen = 2;
#ifdef MSG_NOSIGNAL
    ssize_t sent = ::sendmsg(s, &msg, MSG_NOSIGNAL);
#else
    ssize_t sent = ::sendmsg(s, &msg, 0);  // SO_NOSIGPIPE is set on the socket instead
#endif
    if (sent >= 0) return static_cast<long>(sent);
#endif
    if (interrupted()) continue;
    return would_block() ? -1 : -2;
  }
}

// The next pending connection, non-blocking; NO_SOCKET when none is waiting or on failure
// (`failed` tells which).
Socket accept_connection(Socket listener, bool& failed) {
  failed = false;
  for (;;) {
#if defined(__linux__)
    Socket s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    Socket s = ::accept(listener, nullptr, nullptr);
#endif
    if (s != NO_SOCKET) {
#if defined(_WIN32)
      u_long on = 1;
      ::ioctlsocket(s, FIONBIO, &on);
#elif !defined(__linux__)
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
      ::fcntl(s, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
#endif
      return s;
    }
    if (interrupted()) continue;
#ifdef _WIN32
    const bool transient = would_block() || WSAGetLastError() == WSAECONNRESET;
#else
    const bool transient = would_block() || errno == ECONNABORTED || errno == EPROTO;
#endif
    failed = !transient;
    return NO_SOCKET;
  }
}

void set_no_delay(Socket s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Waits until the socket is readable (or writable) or the deadline passes; true when ready
// (also on error or hang-up, so that the next call reports it).
bool wait_ready(Socket fd, bool write, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
#ifdef _WIN32
    WSAPOLLFD p{fd, static_cast<SHORT>(write ? POLLOUT : POLLIN), 0};
    int rc = WSAPoll(&p, 1, static_cast<INT>(left.count()));
#else
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
#endif
    if (rc > 0) return true;
    if (rc < 0 && !interrupted()) return true;
  }
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A decimal length, saturated at the largest value: any length past the body bound is refused
// the same way, however long its digit string.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  v = trim_ows(v);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    n = (n > (max - d) / 10) ? max : n * 10 + d;
  }
  return n;
}

enum class HeadStatus { complete, malformed, too_large, closed };
enum class LengthState { absent, valid, invalid };

}  // namespace

class ConnectionState {
 public:
  ConnectionState(Socket socket, const HttpServerOptions& options)
      : socket_(socket), options_(options), accepted_(Clock::now()) {}
  ~ConnectionState() {
    if (socket_ != NO_SOCKET) close_socket(socket_);
  }
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  void serve(const RequestHandler& handler);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> read_body();
  bool send(int status, const HeaderList& headers, std::string_view body);

 private:
  HeadStatus read_head(std::string& head);
  HeadStatus parse_head(const std::string& head);
  bool take_content_length(std::string_view value);
  std::size_t recv_some(char* data, std::size_t size, Clock::time_point deadline);
  bool send_all(std::string_view head, std::string_view body);
  void send_layer_answer(int status, std::string_view text);
  void close(bool linger);
  bool unread_input();
  Clock::time_point read_deadline(Clock::time_point from) const {
    return from + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(options_.read_timeout_seconds));
  }

  Socket socket_;
  HttpServerOptions options_;
  Clock::time_point accepted_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  std::string rest_;  // bytes received after the head: the start of the body
  LengthState length_state_ = LengthState::absent;
  std::uint64_t content_length_ = 0;
  std::optional<std::string> body_;
  bool sent_ = false;
  bool lost_ = false;
};

std::size_t ConnectionState::recv_some(char* data, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    long n = receive(socket_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (n == -2) throw ConnectionLost();
    if (!wait_ready(socket_, false, deadline)) throw ConnectionLost();
  }
}

// Frames the head: everything up to the first empty line. Every line must end in CR LF; a
// bare line feed is malformed at once, so such a peer gets its answer without waiting.
HeadStatus ConnectionState::read_head(std::string& head) {
  std::string buf;
  std::size_t scanned = 0, line_start = 0;
  std::array<char, 8192> chunk{};
  const auto deadline = read_deadline(accepted_);
  for (;;) {
    for (; scanned < buf.size(); ++scanned) {
      if (buf[scanned] != '\n') continue;
      if (scanned == 0 || buf[scanned - 1] != '\r') return HeadStatus::malformed;
      if (scanned - line_start == 1 && line_start > 0) {
        head = buf.substr(0, scanned + 1);
        rest_ = buf.substr(scanned + 1);
        return head.size() > options_.max_head_bytes ? HeadStatus::too_large : HeadStatus::complete;
      }
      if (scanned - line_start == 1) return HeadStatus::malformed;  // empty request line
      line_start = scanned + 1;
    }
    if (buf.size() > options_.max_head_bytes) return HeadStatus::too_large;
    std::size_t n = recv_some(chunk.data(), chunk.size(), deadline);
    if (n == 0) return HeadStatus::closed;
    buf.append(chunk.data(), n);
  }
}

// Records one Content-Length field; false when it contradicts an earlier one.
bool ConnectionState::take_content_length(std::string_view value) {
  auto n = parse_length(value);
  if (!n) {
    length_state_ = LengthState::invalid;
    return true;
  }
  if (length_state_ == LengthState::valid && content_length_ != *n) return false;
  if (length_state_ == LengthState::absent) {
    length_state_ = LengthState::valid;
    content_length_ = *n;
  }
  return true;
}

HeadStatus ConnectionState::parse_head(const std::string& head) {
  std::string for_beast;
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line(head.data() + pos, end - pos);
    pos = end + 2;
    if (!first && !line.empty()) {
      // A folded continuation line could glue itself to another field once a Content-Length
      // line is taken out; folding is obsolete, so it is refused.
      if (line.front() == ' ' || line.front() == '\t') return HeadStatus::malformed;
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          util::iequals(line.substr(0, colon), "content-length")) {
        if (!take_content_length(line.substr(colon + 1))) return HeadStatus::malformed;
        continue;
      }
    }
    first = false;
    for_beast.append(line).append("\r\n");
  }
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.max_head_bytes + 4));
  parser.eager(false);
  error_code ec;
  parser.put(asio::buffer(for_beast), ec);
  if (ec || !parser.is_header_done()) return HeadStatus::malformed;
  const auto& msg = parser.get();
  method_ = std::string(msg.method_string());
  target_ = std::string(msg.target());
  for (const auto& field : msg) {
    headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return HeadStatus::complete;
}

std::optional<std::string> ConnectionState::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (util::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> ConnectionState::read_body() {
  if (body_) return body_;
  if (length_state_ == LengthState::invalid) {
    throw Error("the request's Content-Length is not a non-negative integer");
  }
  if (length_state_ == LengthState::absent) return body_ = std::string();
  if (content_length_ > options_.max_body_bytes) return std::nullopt;
  const auto length = static_cast<std::size_t>(content_length_);
  std::string body = std::move(rest_);
  if (body.size() > length) body.resize(length);
  const auto deadline = read_deadline(Clock::now());
  std::array<char, 65536> chunk{};
  while (body.size() < length) {
    std::size_t want = std::min(chunk.size(), length - body.size());
    std::size_t n = recv_some(chunk.data(), want, deadline);
    if (n == 0) throw ConnectionLost();  // the body is shorter than its Content-Length
    body.append(chunk.data(), n);
  }
  return body_ = std::move(body);
}

// Sends both parts in as few segments as the kernel allows (one scatter write per wait), so
// that a small answer leaves in one packet.
bool ConnectionState::send_all(std::string_view head, std::string_view body) {
  // Nagle's algorithm could hold back the last segment of a long answer until the peer
  // acknowledges; a short one leaves in a single write anyway.
  if (head.size() + body.size() > 64 * 1024) set_no_delay(socket_);
  while (!head.empty() || !body.empty()) {
    long n = send_two(socket_, head, body);
    if (n == -2) return false;
    if (n == -1) {
      if (!wait_ready(socket_, true, read_deadline(Clock::now()))) return false;
      continue;
    }
    auto taken = static_cast<std::size_t>(n);
    std::size_t from_head = std::min(taken, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(taken - from_head);
  }
  return true;
}

bool ConnectionState::send(int status, const HeaderList& headers, std::string_view body) {
  if (sent_ || lost_) return false;
  sent_ = true;
  http::response<http::empty_body> res;
  res.version(10);
  res.result(static_cast<unsigned>(status));
  res.reason(reason_phrase(status));
  res.set(http::field::server, SERVER_NAME);
  res.set(http::field::date, http_date_now());
  for (const auto& [name, value] : headers) res.insert(name, value);
  std::ostringstream out;
  out << res.base();
  if (!send_all(out.str(), body)) {
    lost_ = true;
    return false;
  }
  return true;
}

void ConnectionState::send_layer_answer(int status, std::string_view text) {
  send(status, {{"Cache-Control", "no-store"}, {"Content-Type", "text/plain; charset=utf-8"}},
       text);
}

// True when the peer has sent (or announced) bytes that nobody read: closing now could answer
// them with a reset that destroys the answer. A request without a body whose head came alone is
// taken to be all the peer sends, as browsers never pipeline on a connection the server closes.
bool ConnectionState::unread_input() {
  if (body_) return false;
  if (!rest_.empty()) return true;
  if (length_state_ == LengthState::valid) return content_length_ > 0;
  char probe;
  return length_state_ == LengthState::invalid && receive(socket_, &probe, 1, true) > 0;
}

void ConnectionState::close(bool linger) {
  if (linger && !lost_ && unread_input()) {
    shutdown_write(socket_);
    const auto deadline = Clock::now() + LINGER;
    std::array<char, 8192> sink{};
    std::size_t drained = 0;
    try {
      while (drained < LINGER_MAX_BYTES) {
        std::size_t n = recv_some(sink.data(), sink.size(), deadline);
        if (n == 0) break;
        drained += n;
      }
    } catch (const ConnectionLost&) {
    }
  }
  close_socket(socket_);
  socket_ = NO_SOCKET;
}

void ConnectionState::serve(const RequestHandler& handler) {
  std::string head;
  HeadStatus status = HeadStatus::closed;
  try {
    status = read_head(head);
    if (status == HeadStatus::complete) status = parse_head(head);
  } catch (const ConnectionLost&) {
    return close(false);
  }
  if (status == HeadStatus::closed) return close(false);
  if (status == HeadStatus::malformed) {
    send_layer_answer(400, "Bad request");
    return close(true);
  }
  if (status == HeadStatus::too_large) {
    send_layer_answer(431, "Request header fields too large");
    return close(true);
  }
  if (method_ != "GET" && method_ != "POST" && method_ != "DELETE" && method_ != "OPTIONS") {
    send_layer_answer(501, "Not implemented");
    return close(true);
  }
  try {
    HttpExchange exchange(*this);
    handler(exchange);
  } catch (const ConnectionLost&) {
    return close(false);
  } catch (const std::exception& e) {
    report(std::string("request failed: ") + e.what());
  } catch (...) {
    report("request failed with an unknown error");
  }
  close(true);
}

const std::string& HttpExchange::method() const { return state_.method(); }
const std::string& HttpExchange::target() const { return state_.target(); }
std::optional<std::string> HttpExchange::header(std::string_view name) const {
  return state_.header(name);
}
std::optional<std::string> HttpExchange::read_body() { return state_.read_body(); }
bool HttpExchange::send(int status, const HeaderList& headers, std::string_view body) {
  return state_.send(status, headers, body);
}

std::string reason_phrase(int status) {
  if (status < 0 || status > 999) return "Unknown";
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text.front() == '<') return "Unknown";
  return std::string(text);
}

std::string http_date_now() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday],
                tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The request threads. Every request gets a thread to itself at once; a thread that has
// finished its request waits a short while for the next one before it ends, which spares the
// cost of starting a thread for every request under load. A request never waits for another:
// it is handed only to a thread that is idle, else a new thread starts. Shared with the threads,
// so it lives as long as the last of them.
class RequestThreads : public std::enable_shared_from_this<RequestThreads> {
 public:
  explicit RequestThreads(double idle_seconds) : idle_for_(idle_seconds) {}

  // Fails with std::system_error when a new thread is needed and cannot start.
  void run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_ > tasks_.size()) {
        tasks_.push_back(std::move(task));
        wake_.notify_one();
        return;
      }
    }
    std::thread([self = shared_from_this(), task = std::move(task)]() mutable noexcept {
      self->work(std::move(task));
    }).detach();
  }

 private:
  static void run_task(std::function<void()>& task) noexcept {
    try {
      task();
    } catch (...) {
      report("request thread failed");
    }
    task = nullptr;  // releases the connection before waiting for the next one
  }

  void work(std::function<void()> task) noexcept {
    run_task(task);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = wake_.wait_for(lock, idle_for_, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_task(task);
      lock.lock();
    }
  }

  const std::chrono::duration<double> idle_for_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  RequestHandler handler;
  HttpServerOptions options;
  std::shared_ptr<RequestThreads> threads;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable loop_ended;
  bool looping = false;

  void accept_pending();
  void start_connection(Socket socket);
};

void HttpServer::Impl::start_connection(Socket socket) {
  // The state owns the socket: if no thread can take it, the task (and the state in it) is
  // destroyed, which closes the connection.
  auto state = std::make_shared<ConnectionState>(socket, options);
  threads->run([handler = handler, state = std::move(state)] { state->serve(handler); });
}

// Takes every connection that is waiting (a bounded number per wake-up), each to a thread.
void HttpServer::Impl::accept_pending() {
  for (int i = 0; i < 64 && !stop.load(); ++i) {
    bool failed = false;
    Socket socket = accept_connection(acceptor.native_handle(), failed);
    if (socket == NO_SOCKET) {
      if (failed) {
        report(std::string("accept failed: ") + std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_POLL_MS));
      }
      return;
    }
    // The loop only accepts: everything else, even the first read, is the request thread's.
    try {
      start_connection(socket);
    } catch (const std::exception& e) {
      report(std::string("could not start a request thread: ") + e.what());
    }
  }
}

HttpServer::HttpServer(const std::string& address, int port, RequestHandler handler,
                       HttpServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->threads = std::make_shared<RequestThreads>(options.idle_thread_seconds);
  error_code ec;
  auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) throw Error("Invalid listening address: " + address);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // Lets a restarted launcher bind while old connections linger in TIME_WAIT. (On Windows the
  // same option would let another program take over the port, so it stays off there.)
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) throw Error(ec.message());
  port_ = acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::serve_forever() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stop) return;
    impl_->looping = true;
  }
  const auto deadline_step = std::chrono::milliseconds(ACCEPT_POLL_MS);
  while (!impl_->stop.load()) {
    try {
      if (wait_ready(impl_->acceptor.native_handle(), false, Clock::now() + deadline_step)) {
        impl_->accept_pending();
      }
    } catch (const std::exception& e) {
      report(std::string("accept loop: ") + e.what());
    }
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->looping = false;
  impl_->loop_ended.notify_all();
}

void HttpServer::shutdown() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->stop = true;
  impl_->loop_ended.wait(lock, [this] { return !impl_->looping; });
  // Frees the port at once; connections still waiting in the backlog are refused.
  error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace palvorn::server
