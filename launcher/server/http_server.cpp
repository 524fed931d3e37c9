// The HTTP server layer. This is the only translation unit of the local server that includes
// Beast and Asio, because they compile slowly.
//
// Sockets come from the platform layer, non-blocking, and every wait on them has a deadline: a
// peer may never make a request thread wait longer than the read time-out. Beast parses the request
// head once it is framed here; the Content-Length fields are taken out of the head before Beast
// sees it, because the handler (not the parser) decides what an unusable length does, and only
// after its gate.
#include "launcher/server/http_server.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "launcher/platform/socket.h"

#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using platform::Socket;
using platform::WaitMode;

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

enum class HeadStatus { COMPLETE, MALFORMED, TOO_LARGE, CLOSED };
enum class LengthState { ABSENT, VALID, INVALID };

}  // namespace

class ConnectionState {
 public:
  ConnectionState(Socket socket, const HttpServerOptions& options)
      : socket_(std::move(socket)), options_(options), accepted_(Clock::now()) {}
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
  LengthState length_state_ = LengthState::ABSENT;
  std::uint64_t content_length_ = 0;
  std::optional<std::string> body_;
  bool sent_ = false;
  bool lost_ = false;
};

std::size_t ConnectionState::recv_some(char* data, std::size_t size, Clock::time_point deadline) {
  try {
    return socket_.receive(data, size, deadline, WaitMode::PLAIN);
  } catch (const NetworkError&) {
    throw ConnectionLost();  // reset, broken, or silent past the deadline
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
      if (scanned == 0 || buf[scanned - 1] != '\r') return HeadStatus::MALFORMED;
      if (scanned - line_start == 1 && line_start > 0) {
        head = buf.substr(0, scanned + 1);
        rest_ = buf.substr(scanned + 1);
        return head.size() > options_.max_head_bytes ? HeadStatus::TOO_LARGE : HeadStatus::COMPLETE;
      }
      if (scanned - line_start == 1) return HeadStatus::MALFORMED;  // empty request line
      line_start = scanned + 1;
    }
    if (buf.size() > options_.max_head_bytes) return HeadStatus::TOO_LARGE;
    std::size_t n = recv_some(chunk.data(), chunk.size(), deadline);
    if (n == 0) return HeadStatus::CLOSED;
    buf.append(chunk.data(), n);
  }
}

// Records one Content-Length field; false when it contradicts an earlier one.
bool ConnectionState::take_content_length(std::string_view value) {
  auto n = parse_length(value);
  if (!n) {
    length_state_ = LengthState::INVALID;
    return true;
  }
  if (length_state_ == LengthState::VALID && content_length_ != *n) return false;
  if (length_state_ == LengthState::ABSENT) {
    length_state_ = LengthState::VALID;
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
      if (line.front() == ' ' || line.front() == '\t') return HeadStatus::MALFORMED;
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          util::iequals(line.substr(0, colon), "content-length")) {
        if (!take_content_length(line.substr(colon + 1))) return HeadStatus::MALFORMED;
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
  if (ec || !parser.is_header_done()) return HeadStatus::MALFORMED;
  const auto& msg = parser.get();
  method_ = std::string(msg.method_string());
  target_ = std::string(msg.target());
  for (const auto& field : msg) {
    headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return HeadStatus::COMPLETE;
}

std::optional<std::string> ConnectionState::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (util::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> ConnectionState::read_body() {
  if (body_) return body_;
  if (length_state_ == LengthState::INVALID) {
    throw Error("the request's Content-Length is not a non-negative integer");
  }
  if (length_state_ == LengthState::ABSENT) return body_ = std::string();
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
  if (head.size() + body.size() > 64 * 1024) socket_.set_no_delay();
  try {
    socket_.send_all(head, body, options_.read_timeout_seconds, WaitMode::PLAIN);
    return true;
  } catch (const NetworkError&) {
    return false;  // reset, broken, or not reading past the time-out
  }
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
  if (length_state_ == LengthState::VALID) return content_length_ > 0;
  if (length_state_ != LengthState::INVALID) return false;
  char probe;
  try {
    return socket_.try_peek(&probe, 1).value_or(0) > 0;
  } catch (const NetworkError&) {
    return false;  // a broken connection has nothing left to reset
  }
}

void ConnectionState::close(bool linger) {
  if (linger && !lost_ && unread_input()) {
    socket_.shutdown_send();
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
  socket_.close();
}

void ConnectionState::serve(const RequestHandler& handler) {
  std::string head;
  HeadStatus status = HeadStatus::CLOSED;
  try {
    status = read_head(head);
    if (status == HeadStatus::COMPLETE) status = parse_head(head);
  } catch (const ConnectionLost&) {
    return close(false);
  }
  if (status == HeadStatus::CLOSED) return close(false);
  if (status == HeadStatus::MALFORMED) {
    send_layer_answer(400, "Bad request");
    return close(true);
  }
  if (status == HeadStatus::TOO_LARGE) {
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

void serve_connection(Socket connection, const RequestHandler& handler,
                      const HttpServerOptions& options) {
  ConnectionState(std::move(connection), options).serve(handler);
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
  namespace chrono = std::chrono;
  const auto now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
  const auto day = chrono::floor<chrono::days>(now);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{now - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                DAYS[chrono::weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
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
  Socket listener;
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
  auto state = std::make_shared<ConnectionState>(std::move(socket), options);
  threads->run([handler = handler, state = std::move(state)] { state->serve(handler); });
}

// Takes every connection that is waiting (a bounded number per wake-up), each to a thread.
void HttpServer::Impl::accept_pending() {
  for (int i = 0; i < 64 && !stop.load(); ++i) {
    std::optional<Socket> socket;
    try {
      socket = listener.try_accept();
    } catch (const NetworkError& e) {
      report(std::string("accept failed: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_POLL_MS));
      return;
    }
    if (!socket) return;
    // The loop only accepts: everything else, even the first read, is the request thread's.
    try {
      start_connection(std::move(*socket));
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
  platform::ListenOptions listen;
  // Lets a restarted launcher bind while old connections linger in TIME_WAIT.
  listen.reuse_address = true;
  impl_->listener = platform::listen_tcp(address, port, listen);
  port_ = impl_->listener.local_port();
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
      if (impl_->listener.wait(platform::Readiness::READABLE, Clock::now() + deadline_step,
                               WaitMode::PLAIN)) {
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
  impl_->listener.close();
}

}  // namespace palvorn::server
