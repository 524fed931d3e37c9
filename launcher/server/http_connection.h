// One connection of the local server, as a state machine on the HTTP layer's event loop: it reads
// the request head, runs the handler's steps, reads the body when a step asks for it, hands the
// request to a request thread when a step would block, writes the answer without blocking, and
// drains what the peer still sends before the close. Internal to the HTTP layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/platform/event_loop.h"
#include "launcher/platform/socket.h"
#include "launcher/server/http_framing.h"
#include "launcher/server/http_server.h"
#include "launcher/server/http_server_state.h"

namespace palvorn::server {

// Where a connection is: reading its head, running a handler step on the loop, reading the body
// for the handler, handed to a request thread, writing the answer, draining before the close.
enum class Phase { HEAD, HANDLER, BODY, THREAD, WRITING, DRAINING, CLOSED };

// Everything but `method`, `target`, `header` and `claim_answer` runs on the loop's thread.
class ConnectionState : public std::enable_shared_from_this<ConnectionState> {
 public:
  ConnectionState(std::shared_ptr<HttpServerState> server, platform::Socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        accepted_(Clock::now()),
        framer_(server_->options.max_head_bytes) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // Loop side.
  // Runs one step of the connection; a failure ends the connection, never the loop.
  void guarded(const std::function<void()>& step);
  void start() {
    guarded([this] { begin(); });
  }
  void close_if_idle();
  // Lists the connection among those that have not completed their head, until the head is
  // complete (or refused) or the connection ends.
  void mark_awaiting_head();
  void read_body(std::size_t limit, HttpExchange::BodyCallback then);
  bool hand_off(std::function<void(HttpExchange&)> work);
  // Starts writing one answer; `done` (may be empty) learns whether it was delivered.
  void begin_answer(std::string head, std::string body, std::shared_ptr<const std::string> shared,
                    std::function<void(bool)> done);
  bool lost() const { return lost_; }

  // Either side: the request, fixed once the head is parsed.
  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  std::optional<std::string> header(std::string_view name) const;
  // True for the first caller only: that caller writes the request's answer.
  bool claim_answer() { return !answer_claimed_.exchange(true); }
  // The loop that owns the connection; any thread may post to it.
  platform::EventLoop& loop() { return server_->loop; }

 private:
  void begin();
  void on_ready(unsigned bits);
  void step_on_ready(unsigned bits);
  void read_head();
  void head_done(HeadStatus status);
  void run_step(const std::function<void(HttpExchange&)>& step);
  void read_more_body();
  void write_more();
  void answer_done(bool delivered);
  void layer_answer(int status, std::string_view text);
  void close_after_answer();
  void drain();
  void close_now();
  bool unread_input();
  void head_arrived();
  void arm(Clock::time_point when, std::function<void()> expire);
  void disarm();

  std::shared_ptr<HttpServerState> server_;
  platform::Socket socket_;
  Clock::time_point accepted_;
  Phase phase_ = Phase::HEAD;
  std::optional<platform::EventLoop::TimerId> timer_;
  // Its entry in server_->awaiting_head.
  std::optional<std::list<ConnectionState*>::iterator> awaiting_at_;

  std::string input_;  // the head as it arrives
  HeadFramer framer_;
  RequestHead head_;
  std::string rest_;  // bytes received after the head: the start of the body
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

}  // namespace palvorn::server
