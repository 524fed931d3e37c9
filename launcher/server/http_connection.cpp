// The connection state machine. Everything that touches a connection's socket runs on the
// HTTP layer's loop: reading the head and the body, writing the answer, the drain before the close,
// and the time-outs, which are timers of the loop. A request thread that answers hands its answer
// to the loop and waits for the outcome.
#include "launcher/server/http_connection.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

using platform::WANT_READ;
using platform::WANT_WRITE;

// After the answer, the peer gets this long to close its side before the socket is closed, so
// that unread request bytes do not turn the close into a reset that could destroy the answer.
constexpr auto LINGER = std::chrono::milliseconds(1000);
constexpr std::size_t LINGER_MAX_BYTES = 1u << 20;

}  // namespace

void ConnectionState::arm(Clock::time_point when, std::function<void()> expire) {
  disarm();
  timer_ = server_->loop.add_timer(when, std::move(expire));
}

void ConnectionState::disarm() {
  if (timer_) server_->loop.cancel_timer(*timer_);
  timer_.reset();
}

void ConnectionState::begin() {
  server_->loop.watch(socket_.native(), 0, [this](unsigned bits) { on_ready(bits); });
  arm(accepted_ + server_->options.read_timeout, [this] {
    timer_.reset();
    close_now();  // silent past the time-out: no answer
  });
  // The head often arrives with the connection: read it at once, and ask the system to watch
  // the socket only when more is to come, which spares two system calls per request.
  read_head();
  if (phase_ == Phase::HEAD) server_->loop.set_interest(socket_.native(), WANT_READ);
}

void ConnectionState::close_if_idle() {
  if (phase_ == Phase::HEAD) close_now();
}

void ConnectionState::mark_awaiting_head() {
  awaiting_at_ = server_->awaiting_head.insert(server_->awaiting_head.end(), this);
}

void ConnectionState::head_arrived() {
  if (!awaiting_at_) return;
  server_->awaiting_head.erase(*awaiting_at_);
  awaiting_at_.reset();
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
    input_.append(chunk.data(), *n);
    const HeadStatus status = framer_.scan(input_);
    if (status != HeadStatus::INCOMPLETE) return head_done(status);
  }
}

void ConnectionState::head_done(HeadStatus status) {
  head_arrived();
  disarm();
  server_->loop.set_interest(socket_.native(), 0);
  if (status == HeadStatus::COMPLETE) {
    const std::size_t head_size = framer_.head_size();
    rest_ = input_.substr(head_size);
    status = parse_head(std::string_view(input_).substr(0, head_size),
                        server_->options.max_head_bytes, head_);
    std::string().swap(input_);
  }
  if (status == HeadStatus::MALFORMED) return layer_answer(400, "Bad request");
  if (status == HeadStatus::TOO_LARGE) return layer_answer(431, "Request header fields too large");
  const std::string& method = head_.method;
  if (method != "GET" && method != "POST" && method != "DELETE" && method != "OPTIONS") {
    return layer_answer(501, "Not implemented");
  }
  phase_ = Phase::HANDLER;
  run_step(server_->handler);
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
  for (const auto& [n, v] : head_.headers) {
    if (util::iequals(n, name)) return v;
  }
  return std::nullopt;
}

void ConnectionState::read_body(std::size_t limit, HttpExchange::BodyCallback then) {
  HttpExchange exchange(shared_from_this(), true);
  if (body_) return then(exchange, body_);
  if (head_.length_state == LengthState::INVALID) {
    throw Error("the request's Content-Length is not a non-negative integer");
  }
  if (head_.length_state == LengthState::ABSENT) {
    body_ = std::string();
    return then(exchange, body_);
  }
  if (head_.content_length > std::min<std::uint64_t>(limit, server_->options.max_body_bytes)) {
    return then(exchange, std::nullopt);
  }
  body_length_ = static_cast<std::size_t>(head_.content_length);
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
  server_->loop.set_interest(socket_.native(), WANT_READ);
  arm(Clock::now() + server_->options.read_timeout, [this] {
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
  server_->loop.set_interest(socket_.native(), 0);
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
    const bool taken = server_->threads->run([self, work = std::move(work)] {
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
  server_->loop.set_interest(socket_.native(), WANT_WRITE);
  if (progressed || !timer_) {
    arm(Clock::now() + server_->options.read_timeout, [this] {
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
  if (head_.length_state == LengthState::VALID) return head_.content_length > 0;
  if (head_.length_state != LengthState::INVALID) return false;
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
  server_->loop.set_interest(socket_.native(), WANT_READ);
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
  head_arrived();
  body_then_ = nullptr;
  if (out_done_) {
    auto done = std::move(out_done_);
    out_done_ = nullptr;
    done(false);
  }
  server_->loop.unwatch(socket_.native());
  socket_.close();
  server_->connection_closed(this);  // may drop the last reference to this object
}

}  // namespace palvorn::server
