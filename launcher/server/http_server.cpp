// The HTTP server layer. This is the only translation unit of the local server that includes
// Beast and Asio, because they compile slowly.
//
// Everything that touches a connection's socket runs on the thread of the loop that accepted it:
// reading the head and the body, writing the answer, the drain before the close, and the
// time-outs, which are timers of that loop. There is one loop by default, and more on request
// (HttpServerOptions::loop_threads), all watching the listening sockets (both loopback addresses
// of the port); whichever takes a connection keeps it to its end, so a connection's state never
// crosses loops. A request thread that answers hands its answer to the connection's loop and waits
// for the outcome. Beast parses the request head once it is framed here; the Content-Length fields
// are taken out of the head before Beast sees it, because the handler (not the parser) decides
// what an unusable length does, and only after its gate.
#include "launcher/server/http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "launcher/platform/descriptors.h"
#include "launcher/platform/event_loop.h"
#include "launcher/platform/socket.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using platform::EventLoop;
using platform::Socket;
using platform::WAKE_ONE;
using platform::WANT_READ;
using platform::WANT_WRITE;

constexpr char SERVER_NAME[] = "PalVornLocalServer";
// After the answer, the peer gets this long to close its side before the socket is closed, so
// that unread request bytes do not turn the close into a reset that could destroy the answer.
constexpr auto LINGER = std::chrono::milliseconds(1000);
constexpr std::size_t LINGER_MAX_BYTES = 1u << 20;
// Connections taken per wake-up of the listener, so that a flood of connects cannot starve the
// connections already open.
constexpr int ACCEPTS_PER_ROUND = 64;
// While accepting fails (for instance when the descriptor table is full), the listener rests
// for this long, doubling up to the most, before it is tried again.
constexpr auto ACCEPT_BACKOFF_FIRST = std::chrono::milliseconds(20);
constexpr auto ACCEPT_BACKOFF_MOST = std::chrono::milliseconds(1000);
// Loops at most when one per core is asked for: a loopback server for one game page needs no
// more, however many cores the machine has.
constexpr std::size_t MOST_LOOPS = 4;
// What every loop watches the shared listener for: a new connection wakes one of them.
constexpr unsigned LISTENER_INTEREST = WANT_READ | WAKE_ONE;
// Descriptors that the connections leave to the rest of the launcher, when the connections are
// bounded by the descriptor limit: a controller-API connection (and the HTTP client's own pair)
// for each request thread, the DevTools connections, the files served, the lock, the loop's own.
constexpr std::size_t DESCRIPTORS_KEPT_FREE = 256;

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

enum class HeadStatus { INCOMPLETE, COMPLETE, MALFORMED, TOO_LARGE };
enum class LengthState { ABSENT, VALID, INVALID };
// Where a connection is: reading its head, running a handler step on the loop, reading the body
// for the handler, handed to a request thread, writing the answer, draining before the close.
enum class Phase { HEAD, HANDLER, BODY, THREAD, WRITING, DRAINING, CLOSED };

// The connections held open at once before the oldest silent one makes room for a new one.
std::size_t connections_allowed(const HttpServerOptions& options) {
  if (options.max_connections != 0) return options.max_connections;
  const std::optional<std::size_t> limit = platform::descriptor_limit();
  if (!limit) return std::numeric_limits<std::size_t>::max();
  return *limit > 2 * DESCRIPTORS_KEPT_FREE ? *limit - DESCRIPTORS_KEPT_FREE : *limit / 2;
}

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The status line, the layer's fields, `headers` in their order and the end of the section.
std::string response_head(int status, const HeaderList& headers) {
  std::string out;
  out.reserve(320);
  out += "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nServer: ";
  out += SERVER_NAME;
  out += "\r\nDate: ";
  out += http_date_now();
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// The request threads. Every request gets a thread to itself at once, up to a bound on the
// threads; past it the request is refused rather than queued, so that it is answered at once. A
// thread that has finished its request waits a short while for the next one before it ends,
// which spares the cost of starting a thread for every request under load. A request never waits
// for another: it is handed only to a thread that is idle, else a new thread starts. The thread
// that became idle last gets the next request, so that under a steady load the threads that a
// burst left over get nothing and end after their wait; handed out in turn, every idle thread
// would get work before its wait ran out, and the threads would stay at the most a burst ever
// needed. Shared with the threads, so it lives as long as the last of them.
class RequestThreads : public std::enable_shared_from_this<RequestThreads> {
 public:
  RequestThreads(double idle_seconds, std::size_t most) : idle_for_(idle_seconds), most_(most) {}

  // False, and `task` does not run, when `most` threads are busy already. Fails with
  // std::system_error when a new thread is needed and cannot start.
  bool run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        Idle* last = idle_.back();
        idle_.pop_back();
        last->task = std::move(task);
        last->wake.notify_one();
        return true;
      }
      if (threads_ >= most_) return false;
      ++threads_;
    }
    try {
      std::thread([self = shared_from_this(), task = std::move(task)]() mutable noexcept {
        self->work(std::move(task));
      }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      --threads_;
      throw;
    }
    return true;
  }

 private:
  // One idle thread, waiting for `task` on its own condition.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> task;
  };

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
      Idle self;
      idle_.push_back(&self);
      // A task is handed over under the lock together with the removal from idle_, so a
      // thread that has none after its wait is still listed.
      if (!self.wake.wait_for(lock, idle_for_, [&self] { return self.task != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        --threads_;
        return;
      }
      task = std::move(self.task);
      lock.unlock();
      run_task(task);
      lock.lock();
    }
  }

  const std::chrono::duration<double> idle_for_;
  const std::size_t most_;
  std::mutex mutex_;
  std::vector<Idle*> idle_;  // the idle threads, the one that became idle last at the back
  std::size_t threads_ = 0;  // the threads alive, busy or idle
};

struct ServerCore;

// One event loop with the connections it took. Its thread owns everything here except `loop`
// itself (whose `post` is thread-safe).
struct LoopShard {
  void on_listener_ready(std::size_t which);
  // Watches every listening socket for `interest`, or for nothing with 0.
  void set_listener_interest(unsigned interest);
  void accept_failed(const NetworkError& e);
  void start_connection(Socket socket);
  void connection_closed(ConnectionState* connection);
  void begin_shutdown();
  // Stops watching the listening socket; the last loop to let go closes it. Once per loop.
  void release_listener();
  // Closes the connection that has waited longest without sending a byte, other than `spare`;
  // false when there is none.
  bool close_oldest_silent(const ConnectionState* spare);

  ServerCore* core = nullptr;  // lives as long as the loop's thread, which holds it
  EventLoop loop;
  std::unordered_map<ConnectionState*, std::shared_ptr<ConnectionState>> connections;
  // The connections that have sent nothing yet, in the order they were accepted.
  std::list<ConnectionState*> silent;
  bool accept_failing = false;  // this loop's accepts are failing: it backs off
  Clock::duration accept_backoff = ACCEPT_BACKOFF_FIRST;
  bool shutting_down = false;
  bool holds_listener = true;
};

// What the loops, the connections and the request threads share.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(RequestHandler h, HttpServerOptions o)
      : handler(std::move(h)),
        options(o),
        threads(std::make_shared<RequestThreads>(o.idle_thread_seconds, o.max_request_threads)),
        connection_budget(connections_allowed(o)) {}

  RequestHandler handler;
  HttpServerOptions options;
  std::shared_ptr<RequestThreads> threads;
  // The listening sockets, both loopback addresses of the port as a rule; every loop watches
  // every one of them.
  std::vector<Socket> listeners;
  std::vector<std::unique_ptr<LoopShard>> shards;
  const std::size_t connection_budget;
  std::atomic<std::size_t> open_connections{0};  // on every loop together
  // An episode of failed accepts is under way on some loop: it is reported once for all loops.
  std::atomic<bool> accept_failing{false};
  std::atomic<std::size_t> listener_holders{0};

  std::mutex mutex;  // guards the two flags below, which the caller of `shutdown` reads
  bool started = false;
  bool listener_closed = false;
  std::condition_variable listener_gone;
};

class ConnectionState : public std::enable_shared_from_this<ConnectionState> {
 public:
  ConnectionState(std::shared_ptr<ServerCore> core, LoopShard& shard, Socket socket)
      : core_(std::move(core)),
        shard_(&shard),
        socket_(std::move(socket)),
        accepted_(Clock::now()) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // Loop side.
  // Runs one step of the connection; a failure ends the connection, never the loop.
  void guarded(const std::function<void()>& step);
  void start() {
    guarded([this] { begin(); });
  }
  void close_if_idle();
  // Lists the connection among those that have sent nothing yet, until its first byte.
  void mark_silent();
  void read_body(std::size_t limit, HttpExchange::BodyCallback then);
  bool hand_off(std::function<void(HttpExchange&)> work);
  // Starts writing one answer; `done` (may be empty) learns whether it was delivered.
  void begin_answer(std::string head, std::string body, std::shared_ptr<const std::string> shared,
                    std::function<void(bool)> done);
  bool lost() const { return lost_; }

  // Either side: the request, fixed once the head is parsed.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  std::optional<std::string> header(std::string_view name) const;
  // True for the first caller only: that caller writes the request's answer.
  bool claim_answer() { return !answer_claimed_.exchange(true); }
  // The loop that owns the connection; any thread may post to it.
  EventLoop& loop() { return shard_->loop; }

 private:
  void begin();
  void on_ready(unsigned bits);
  void step_on_ready(unsigned bits);
  void read_head();
  HeadStatus scan_head();
  void head_done(HeadStatus status);
  HeadStatus parse_head(std::string_view head);
  bool take_content_length(std::string_view value);
  void run_step(const std::function<void(HttpExchange&)>& step);
  void read_more_body();
  void write_more();
  void answer_done(bool delivered);
  void layer_answer(int status, std::string_view text);
  void close_after_answer();
  void drain();
  void close_now();
  bool unread_input();
  void no_longer_silent();
  void arm(Clock::time_point when, std::function<void()> expire);
  void disarm();

  std::shared_ptr<ServerCore> core_;
  LoopShard* shard_;
  Socket socket_;
  Clock::time_point accepted_;
  Phase phase_ = Phase::HEAD;
  std::optional<EventLoop::TimerId> timer_;
  std::optional<std::list<ConnectionState*>::iterator> silent_at_;  // its entry in shard_->silent

  // The head as it arrives: `scanned_` bytes looked at, the current line starting at `line_`.
  std::string input_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 0;

  std::string method_;
  std::string target_;
  HeaderList headers_;
  std::string rest_;  // bytes received after the head: the start of the body
  LengthState length_state_ = LengthState::ABSENT;
  std::uint64_t content_length_ = 0;
  std::optional<std::string> body_;
  std::size_t body_length_ = 0;
  HttpExchange::BodyCallback body_then_;

  std::atomic<bool> answer_claimed_{false};
  std::string out_head_;
  std::string out_body_;
  std::shared_ptr<const std::string> out_shared_;
  std::size_t out_sent_ = 0;
  std::function<void(bool)> out_done_;
  bool lost_ = false;
  std::size_t drained_ = 0;
};

void ConnectionState::arm(Clock::time_point when, std::function<void()> expire) {
  disarm();
  timer_ = shard_->loop.add_timer(when, std::move(expire));
}

void ConnectionState::disarm() {
  if (timer_) shard_->loop.cancel_timer(*timer_);
  timer_.reset();
}

void ConnectionState::begin() {
  shard_->loop.watch(socket_.native(), 0, [this](unsigned bits) { on_ready(bits); });
  arm(accepted_ + seconds(core_->options.read_timeout_seconds), [this] {
    timer_.reset();
    close_now();  // silent past the time-out: no answer
  });
  // The head often arrives with the connection: read it at once, and ask the system to watch
  // the socket only when more is to come, which spares two system calls per request.
  read_head();
  if (phase_ == Phase::HEAD) shard_->loop.set_interest(socket_.native(), WANT_READ);
}

void ConnectionState::close_if_idle() {
  if (phase_ == Phase::HEAD) close_now();
}

void ConnectionState::mark_silent() {
  silent_at_ = shard_->silent.insert(shard_->silent.end(), this);
}

void ConnectionState::no_longer_silent() {
  if (!silent_at_) return;
  shard_->silent.erase(*silent_at_);
  silent_at_.reset();
}

// Runs one step of the connection from the loop. A failure of the loop itself (the system
// refusing to watch the socket) ends this connection, never the loop.
void ConnectionState::guarded(const std::function<void()>& step) {
  auto self = shared_from_this();  // a step may close the connection and drop it from the table
  try {
    step();
  } catch (const std::exception& e) {
    report(std::string("connection failed: ") + e.what());
    close_now();
  }
}

void ConnectionState::on_ready(unsigned bits) {
  guarded([this, bits] { step_on_ready(bits); });
}

void ConnectionState::step_on_ready(unsigned bits) {
  switch (phase_) {
    case Phase::HEAD:
      if (bits & WANT_READ) read_head();
      break;
    case Phase::BODY:
      if (bits & WANT_READ) read_more_body();
      break;
    case Phase::WRITING:
      if (bits & WANT_WRITE) write_more();
      break;
    case Phase::DRAINING:
      if (bits & WANT_READ) drain();
      break;
    default:
      break;
  }
}

// Frames the head: everything up to the first empty line. Every line must end in CR LF; a bare
// line feed is malformed at once, so such a peer gets its answer without waiting.
HeadStatus ConnectionState::scan_head() {
  for (; scanned_ < input_.size(); ++scanned_) {
    if (input_[scanned_] != '\n') continue;
    if (scanned_ == 0 || input_[scanned_ - 1] != '\r') return HeadStatus::MALFORMED;
    if (scanned_ - line_ == 1 && line_ > 0) {
      return scanned_ + 1 > core_->options.max_head_bytes ? HeadStatus::TOO_LARGE
                                                          : HeadStatus::COMPLETE;
    }
    if (scanned_ - line_ == 1) return HeadStatus::MALFORMED;  // empty request line
    line_ = scanned_ + 1;
  }
  if (input_.size() > core_->options.max_head_bytes) return HeadStatus::TOO_LARGE;
  return HeadStatus::INCOMPLETE;
}

void ConnectionState::read_head() {
  std::array<char, 8192> chunk;
  for (;;) {
    std::optional<std::size_t> n;
    try {
      n = socket_.try_receive(chunk.data(), chunk.size());
    } catch (const NetworkError&) {
      return close_now();  // reset or broken before a whole head: no answer
    }
    if (!n) return;                   // the rest comes later
    if (*n == 0) return close_now();  // the peer ended the stream before a whole head
    no_longer_silent();
    input_.append(chunk.data(), *n);
    const HeadStatus status = scan_head();
    if (status != HeadStatus::INCOMPLETE) return head_done(status);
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

HeadStatus ConnectionState::parse_head(std::string_view head) {
  std::string for_beast;
  for_beast.reserve(head.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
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
  parser.header_limit(static_cast<std::uint32_t>(core_->options.max_head_bytes + 4));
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

void ConnectionState::head_done(HeadStatus status) {
  disarm();
  shard_->loop.set_interest(socket_.native(), 0);
  if (status == HeadStatus::COMPLETE) {
    const std::size_t head_size = scanned_ + 1;
    rest_ = input_.substr(head_size);
    status = parse_head(std::string_view(input_).substr(0, head_size));
    std::string().swap(input_);
  }
  if (status == HeadStatus::MALFORMED) return layer_answer(400, "Bad request");
  if (status == HeadStatus::TOO_LARGE) return layer_answer(431, "Request header fields too large");
  if (method_ != "GET" && method_ != "POST" && method_ != "DELETE" && method_ != "OPTIONS") {
    return layer_answer(501, "Not implemented");
  }
  phase_ = Phase::HANDLER;
  run_step(core_->handler);
}

// Runs one handler step on the loop. A step that neither answered nor asked for more ends the
// request: the connection is closed (after the drain, when input is left unread).
void ConnectionState::run_step(const std::function<void(HttpExchange&)>& step) {
  auto self = shared_from_this();
  phase_ = Phase::HANDLER;
  try {
    HttpExchange exchange(shared_from_this(), true);
    step(exchange);
  } catch (const ConnectionLost&) {
    return close_now();
  } catch (const std::exception& e) {
    report(std::string("request failed: ") + e.what());
  } catch (...) {
    report("request failed with an unknown error");
  }
  if (phase_ == Phase::HANDLER) close_after_answer();
}

std::optional<std::string> ConnectionState::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (util::iequals(n, name)) return v;
  }
  return std::nullopt;
}

void ConnectionState::read_body(std::size_t limit, HttpExchange::BodyCallback then) {
  HttpExchange exchange(shared_from_this(), true);
  if (body_) return then(exchange, body_);
  if (length_state_ == LengthState::INVALID) {
    throw Error("the request's Content-Length is not a non-negative integer");
  }
  if (length_state_ == LengthState::ABSENT) {
    body_ = std::string();
    return then(exchange, body_);
  }
  if (content_length_ > std::min<std::uint64_t>(limit, core_->options.max_body_bytes)) {
    return then(exchange, std::nullopt);
  }
  body_length_ = static_cast<std::size_t>(content_length_);
  std::string body = std::move(rest_);
  rest_.clear();
  if (body.size() >= body_length_) {
    body.resize(body_length_);
    body_ = std::move(body);
    return then(exchange, body_);
  }
  rest_ = std::move(body);  // the body so far; it grows as it arrives, never by announcement
  body_then_ = std::move(then);
  phase_ = Phase::BODY;
  shard_->loop.set_interest(socket_.native(), WANT_READ);
  arm(Clock::now() + seconds(core_->options.read_timeout_seconds), [this] {
    timer_.reset();
    close_now();  // the body stalled: no answer
  });
  read_more_body();
}

void ConnectionState::read_more_body() {
  std::array<char, 65536> chunk;
  while (rest_.size() < body_length_) {
    const std::size_t want = std::min(chunk.size(), body_length_ - rest_.size());
    std::optional<std::size_t> n;
    try {
      n = socket_.try_receive(chunk.data(), want);
    } catch (const NetworkError&) {
      return close_now();
    }
    if (!n) return;
    if (*n == 0) return close_now();  // the body is shorter than its Content-Length
    rest_.append(chunk.data(), *n);
  }
  disarm();
  shard_->loop.set_interest(socket_.native(), 0);
  body_ = std::move(rest_);
  rest_.clear();
  auto then = std::move(body_then_);
  body_then_ = nullptr;
  run_step([this, &then](HttpExchange& exchange) { then(exchange, body_); });
}

bool ConnectionState::hand_off(std::function<void(HttpExchange&)> work) {
  phase_ = Phase::THREAD;
  auto self = shared_from_this();
  try {
    const bool taken = core_->threads->run([self, work = std::move(work)] {
      try {
        HttpExchange exchange(self, false);
        work(exchange);
      } catch (const ConnectionLost&) {
      } catch (const std::exception& e) {
        report(std::string("request failed: ") + e.what());
      } catch (...) {
        report("request failed with an unknown error");
      }
      // The connection ends once its answer is out; without one, it ends here.
      self->loop().post([self] {
        self->guarded([&self] {
          if (self->phase_ == Phase::THREAD) self->close_after_answer();
        });
      });
    });
    if (!taken) phase_ = Phase::HANDLER;  // the handler's step goes on and answers
    return taken;
  } catch (const std::exception& e) {
    report(std::string("could not start a request thread: ") + e.what());
    close_now();
    return true;  // the request has ended
  }
}

void ConnectionState::begin_answer(std::string head, std::string body,
                                   std::shared_ptr<const std::string> shared,
                                   std::function<void(bool)> done) {
  if (phase_ == Phase::CLOSED || lost_) {
    if (done) done(false);
    return;
  }
  out_head_ = std::move(head);
  out_body_ = std::move(body);
  out_shared_ = std::move(shared);
  out_done_ = std::move(done);
  out_sent_ = 0;
  phase_ = Phase::WRITING;
  const std::size_t total =
      out_head_.size() + (out_shared_ ? out_shared_->size() : out_body_.size());
  // Nagle's algorithm could hold back the last segment of a long answer until the peer
  // acknowledges; a short one leaves in a single write anyway.
  if (total > 64 * 1024) socket_.set_no_delay();
  write_more();
}

// Hands the system as much of the answer as it takes, in as few segments as it allows (one
// gather write per round), so that a small answer leaves in one packet. Each wait for room is
// bounded by the read time-out on its own, so a peer that keeps taking bytes, however slowly,
// is not cut off.
void ConnectionState::write_more() {
  const std::string_view body = out_shared_ ? std::string_view(*out_shared_) : out_body_;
  const std::size_t total = out_head_.size() + body.size();
  bool progressed = false;
  while (out_sent_ < total) {
    std::string_view first, second;
    if (out_sent_ < out_head_.size()) {
      first = std::string_view(out_head_).substr(out_sent_);
      second = body;
    } else {
      first = body.substr(out_sent_ - out_head_.size());
    }
    std::optional<std::size_t> n;
    try {
      n = socket_.try_send(first, second);
    } catch (const NetworkError&) {
      return answer_done(false);  // reset or broken
    }
    if (!n) break;
    out_sent_ += *n;
    progressed = true;
  }
  if (out_sent_ == total) return answer_done(true);
  shard_->loop.set_interest(socket_.native(), WANT_WRITE);
  if (progressed || !timer_) {
    arm(Clock::now() + seconds(core_->options.read_timeout_seconds), [this] {
      timer_.reset();
      answer_done(false);  // the peer stopped reading
    });
  }
}

void ConnectionState::answer_done(bool delivered) {
  disarm();
  if (!delivered) lost_ = true;
  out_head_.clear();
  out_body_.clear();
  out_shared_.reset();
  auto done = std::move(out_done_);
  out_done_ = nullptr;
  if (done) done(delivered);
  if (delivered) {
    close_after_answer();
  } else {
    close_now();
  }
}

void ConnectionState::layer_answer(int status, std::string_view text) {
  claim_answer();
  begin_answer(response_head(status, {{"Cache-Control", "no-store"},
                                      {"Content-Type", "text/plain; charset=utf-8"}}),
               std::string(text), nullptr, nullptr);
}

// True when the peer has sent (or announced) bytes that nobody read: closing now could answer
// them with a reset that destroys the answer. A request without a body whose head came alone is
// taken to be all the peer sends, as browsers never pipeline on a connection the server closes.
bool ConnectionState::unread_input() {
  if (body_) return false;
  if (!rest_.empty() || !input_.empty()) return true;
  if (length_state_ == LengthState::VALID) return content_length_ > 0;
  if (length_state_ != LengthState::INVALID) return false;
  char probe;
  try {
    return socket_.try_peek(&probe, 1).value_or(0) > 0;
  } catch (const NetworkError&) {
    return false;  // a broken connection has nothing left to reset
  }
}

void ConnectionState::close_after_answer() {
  if (lost_ || !unread_input()) return close_now();
  socket_.shutdown_send();
  phase_ = Phase::DRAINING;
  rest_.clear();
  shard_->loop.set_interest(socket_.native(), WANT_READ);
  arm(Clock::now() + LINGER, [this] {
    timer_.reset();
    close_now();
  });
  drain();
}

void ConnectionState::drain() {
  std::array<char, 8192> sink;
  while (drained_ < LINGER_MAX_BYTES) {
    std::optional<std::size_t> n;
    try {
      n = socket_.try_receive(sink.data(), sink.size());
    } catch (const NetworkError&) {
      return close_now();
    }
    if (!n) return;
    if (*n == 0) return close_now();  // the peer has closed its side: nothing is left to reset
    drained_ += *n;
  }
  close_now();
}

void ConnectionState::close_now() {
  if (phase_ == Phase::CLOSED) return;
  phase_ = Phase::CLOSED;
  disarm();
  no_longer_silent();
  body_then_ = nullptr;
  if (out_done_) {
    auto done = std::move(out_done_);
    out_done_ = nullptr;
    done(false);
  }
  shard_->loop.unwatch(socket_.native());
  socket_.close();
  shard_->connection_closed(this);  // may drop the last reference to this object
}

void LoopShard::connection_closed(ConnectionState* connection) {
  auto it = connections.find(connection);
  if (it == connections.end()) return;
  // The entry goes first; the object itself may live on in the caller's reference.
  auto keep = std::move(it->second);
  connections.erase(it);
  core->open_connections.fetch_sub(1, std::memory_order_relaxed);
  if (shutting_down && connections.empty()) loop.stop();
  keep.reset();
}

void LoopShard::start_connection(Socket socket) {
  auto connection =
      std::make_shared<ConnectionState>(core->shared_from_this(), *this, std::move(socket));
  connections.emplace(connection.get(), connection);
  const std::size_t open = core->open_connections.fetch_add(1, std::memory_order_relaxed) + 1;
  connection->mark_silent();
  connection->start();  // reads the head at once when it came with the connection
  // Near the descriptor limit, the connection that has waited longest without a word makes room
  // for the new one, so that idle connections can never keep the page out.
  if (open > core->connection_budget) close_oldest_silent(connection.get());
}

bool LoopShard::close_oldest_silent(const ConnectionState* spare) {
  for (ConnectionState* candidate : silent) {
    if (candidate == spare) continue;
    auto keep = connections.at(candidate);  // closing drops the table's reference
    keep->close_if_idle();
    return true;
  }
  return false;
}

// Takes every connection that is waiting, a bounded number per round. A new connection wakes
// one of the loops that wait on the listener (all of them where the system cannot pick one;
// those that find none go back to waiting).
void LoopShard::on_listener_ready(std::size_t which) {
  for (int i = 0; i < ACCEPTS_PER_ROUND && !shutting_down; ++i) {
    std::optional<Socket> socket;
    try {
      socket = core->listeners[which].try_accept();
    } catch (const NetworkError& e) {
      // Most often a full descriptor table: the connection that has waited longest without a
      // word makes room, and the accept is tried again.
      if (close_oldest_silent(nullptr)) continue;
      return accept_failed(e);
    }
    if (!socket) return;
    if (accept_failing) {
      accept_failing = false;  // the episode, if any, is over
      accept_backoff = ACCEPT_BACKOFF_FIRST;
    }
    if (core->accept_failing.load(std::memory_order_relaxed)) core->accept_failing = false;
    start_connection(std::move(*socket));
  }
}

// A failed accept (most often a full descriptor table) would fail again at once: the listener
// stays readable. So this loop rests, a little longer each time, and the failure is reported
// once for the whole episode (whichever loop meets it first), which ends with the next accept
// that succeeds on any loop.
void LoopShard::accept_failed(const NetworkError& e) {
  if (!core->accept_failing.exchange(true)) report(std::string("accept failed: ") + e.what());
  if (!accept_failing) {
    accept_failing = true;
    accept_backoff = ACCEPT_BACKOFF_FIRST;
  } else {
    accept_backoff = std::min<Clock::duration>(accept_backoff * 2, ACCEPT_BACKOFF_MOST);
  }
  set_listener_interest(0);
  loop.add_timer(Clock::now() + accept_backoff, [this] {
    if (!shutting_down) set_listener_interest(LISTENER_INTEREST);
  });
}

void LoopShard::set_listener_interest(unsigned interest) {
  for (const Socket& listener : core->listeners) loop.set_interest(listener.native(), interest);
}

void LoopShard::release_listener() {
  if (!holds_listener) return;
  holds_listener = false;
  for (const Socket& listener : core->listeners) loop.unwatch(listener.native());
  if (core->listener_holders.fetch_sub(1) != 1) return;
  // Frees the port at once; connections still waiting in the backlog are refused.
  for (Socket& listener : core->listeners) listener.close();
  std::lock_guard<std::mutex> lock(core->mutex);
  core->listener_closed = true;
  core->listener_gone.notify_all();
}

void LoopShard::begin_shutdown() {
  if (shutting_down) return;
  shutting_down = true;
  release_listener();
  std::vector<std::shared_ptr<ConnectionState>> open;
  for (const auto& [key, connection] : connections) open.push_back(connection);
  for (const auto& connection : open) connection->close_if_idle();
  if (connections.empty()) loop.stop();
}

const std::string& HttpExchange::method() const { return state_->method(); }
const std::string& HttpExchange::target() const { return state_->target(); }
std::optional<std::string> HttpExchange::header(std::string_view name) const {
  return state_->header(name);
}

void HttpExchange::read_body(std::size_t limit, BodyCallback then) {
  state_->read_body(limit, std::move(then));
}

bool HttpExchange::hand_off(std::function<void(HttpExchange&)> work) {
  return state_->hand_off(std::move(work));
}

bool HttpExchange::send(int status, const HeaderList& headers, std::string_view body) {
  if (!state_->claim_answer()) return false;
  std::string head = response_head(status, headers);
  if (on_loop_) {
    state_->begin_answer(std::move(head), std::string(body), nullptr, nullptr);
    return !state_->lost();
  }
  // On a request thread: the loop writes, and this thread waits for the outcome. A loop that
  // has ended drops the task, and with it the promise, which reads as not delivered.
  auto delivered = std::make_shared<std::promise<bool>>();
  auto outcome = delivered->get_future();
  const bool posted = state_->loop().post(
      [state = state_, head = std::move(head), copy = std::string(body), delivered]() mutable {
        state->guarded([&] {
          state->begin_answer(std::move(head), std::move(copy), nullptr,
                              [delivered](bool ok) { delivered->set_value(ok); });
        });
      });
  if (!posted) return false;
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return false;
  }
}

bool HttpExchange::send_shared(int status, const HeaderList& headers,
                               std::shared_ptr<const std::string> body) {
  if (!on_loop_) return send(status, headers, *body);
  if (!state_->claim_answer()) return false;
  state_->begin_answer(response_head(status, headers), std::string(), std::move(body), nullptr);
  return !state_->lost();
}

std::string reason_phrase(int status) {
  if (status < 0 || status > 999) return "Unknown";
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text.front() == '<') return "Unknown";
  return std::string(text);
}

// Formatted once a second on each thread that asks: every answer carries one, and the loop's
// thread writes nearly all of them.
std::string http_date_now() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  namespace chrono = std::chrono;
  thread_local chrono::sys_seconds cached_at{};
  thread_local std::string cached;
  const auto now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
  if (now == cached_at && !cached.empty()) return cached;
  const auto day = chrono::floor<chrono::days>(now);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{now - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                DAYS[chrono::weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  cached_at = now;
  cached = buf;
  return cached;
}

HttpServer::HttpServer(int port, RequestHandler handler, HttpServerOptions options)
    : core_(std::make_shared<ServerCore>(std::move(handler), options)) {
  platform::ListenOptions listen;
  // Lets a restarted launcher bind while old connections linger in TIME_WAIT.
  listen.reuse_address = true;
  serve_on(platform::listen_loopback(port, listen));
}

HttpServer::HttpServer(const std::string& address, int port, RequestHandler handler,
                       HttpServerOptions options)
    : core_(std::make_shared<ServerCore>(std::move(handler), options)) {
  platform::ListenOptions listen;
  listen.reuse_address = true;
  std::vector<Socket> listeners;
  listeners.push_back(platform::listen_tcp(address, port, listen));
  serve_on(std::move(listeners));
}

void HttpServer::serve_on(std::vector<Socket> listeners) {
  core_->listeners = std::move(listeners);
  port_ = core_->listeners.front().local_port();
  std::size_t loops = core_->options.loop_threads;
  if (loops == 0) {
    loops = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MOST_LOOPS);
  }
  for (std::size_t i = 0; i < loops; ++i) {
    auto shard = std::make_unique<LoopShard>();
    shard->core = core_.get();
    for (std::size_t which = 0; which < core_->listeners.size(); ++which) {
      shard->loop.watch(
          core_->listeners[which].native(), LISTENER_INTEREST,
          [shard = shard.get(), which](unsigned) { shard->on_listener_ready(which); });
    }
    core_->shards.push_back(std::move(shard));
  }
  core_->listener_holders = loops;
}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::start() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->started || core_->listener_closed) return;
  // Each thread holds the core, so the loops and the connections they serve outlive this
  // object when requests are still being handled at the shutdown. A loop whose thread cannot
  // start lets go of the listener at once; the others serve on.
  for (auto& owned : core_->shards) {
    LoopShard* shard = owned.get();
    const auto run = [core = core_, shard] {
      try {
        shard->loop.run();
      } catch (const std::exception& e) {
        report(std::string("event loop failed: ") + e.what());
      }
      // Whatever is left (only after a failure) goes with the loop; closing ends the promise
      // of any request thread that waits for its answer.
      auto left = std::move(shard->connections);
      shard->connections.clear();
      left.clear();
      shard->release_listener();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error& e) {
      if (shard == core_->shards.front().get()) throw;
      report(std::string("could not start an event loop: ") + e.what());
      shard->release_listener();
    }
    core_->started = true;
  }
}

void HttpServer::shutdown() {
  std::unique_lock<std::mutex> lock(core_->mutex);
  if (core_->listener_closed) return;
  if (!core_->started) {
    core_->listener_closed = true;
    lock.unlock();
    for (auto& shard : core_->shards) {
      for (const Socket& listener : core_->listeners) shard->loop.unwatch(listener.native());
    }
    for (Socket& listener : core_->listeners) listener.close();
    return;
  }
  lock.unlock();
  // A loop that has stopped (only after a failure) has let go of the listener already.
  for (auto& owned : core_->shards) {
    owned->loop.post([core = core_, shard = owned.get()] { shard->begin_shutdown(); });
  }
  lock.lock();
  core_->listener_gone.wait(lock, [this] { return core_->listener_closed; });
}

}  // namespace palvorn::server
