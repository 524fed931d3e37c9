// The listener of the HTTP layer and its one event loop. The loop watches the listening sockets
// (both loopback addresses of the port), accepts the connections and runs each of them to its end
// (http_connection.cpp); it runs on a thread of its own from `start` until the last connection
// has ended after `shutdown`. `HttpExchange`, the handlers' view of one request, is here too.
#include "launcher/server/http_server.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/platform/descriptors.h"
#include "launcher/platform/event_loop.h"
#include "launcher/platform/socket.h"
#include "launcher/server/http_connection.h"
#include "launcher/server/http_server_state.h"
#include "launcher/server/request_threads.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
void report(const std::string& line) {
  // A failure's text may quote a peer.
  std::string text = util::peer_text("PalVorn local server: " + line) + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

namespace {

using platform::Socket;
using platform::WANT_READ;

// Connections taken per wake-up of the listener, so that a flood of connects cannot starve the
// connections already open.
constexpr int ACCEPTS_PER_ROUND = 64;
// While accepting fails (for instance when the descriptor table is full), the listener rests
// for this long, doubling up to the most, before it is tried again.
constexpr auto ACCEPT_BACKOFF_FIRST = std::chrono::milliseconds(20);
constexpr auto ACCEPT_BACKOFF_MOST = std::chrono::milliseconds(1000);
// Descriptors that the connections leave to the rest of the launcher, when the connections are
// bounded by the descriptor limit: a controller-API connection (and the HTTP client's own pair)
// for each request thread, the DevTools connections, the files served, the lock, the loop's own.
constexpr std::size_t DESCRIPTORS_KEPT_FREE = 256;

std::size_t connections_allowed(const HttpServerOptions& options) {
  if (options.max_connections != 0) return options.max_connections;
  const std::optional<std::size_t> limit = platform::descriptor_limit();
  if (!limit) return std::numeric_limits<std::size_t>::max();
  return *limit > 2 * DESCRIPTORS_KEPT_FREE ? *limit - DESCRIPTORS_KEPT_FREE : *limit / 2;
}

}  // namespace

HttpServerState::HttpServerState(RequestHandler h, HttpServerOptions o)
    : handler(std::move(h)),
      options(o),
      threads(std::make_shared<RequestThreads>(o.idle_thread_wait, o.max_request_threads)),
      connection_budget(connections_allowed(o)),
      accept_backoff(ACCEPT_BACKOFF_FIRST) {}

void HttpServerState::connection_closed(ConnectionState* connection) {
  auto it = connections.find(connection);
  if (it == connections.end()) return;
  // The entry goes first; the object itself may live on in the caller's reference.
  auto keep = std::move(it->second);
  connections.erase(it);
  if (shutting_down && connections.empty()) loop.stop();
  if (at_budget && connections.size() < connection_budget) {
    at_budget = false;
    if (listening && !accept_failing) set_listener_interest(WANT_READ);
  }
  keep.reset();
}

void HttpServerState::start_connection(Socket socket) {
  auto connection = std::make_shared<ConnectionState>(shared_from_this(), std::move(socket));
  connections.emplace(connection.get(), connection);
  connection->mark_awaiting_head();
  connection->start();  // reads the head at once when it came with the connection
}

bool HttpServerState::close_oldest_awaiting_head() {
  if (awaiting_head.empty()) return false;
  auto keep = connections.at(awaiting_head.front());  // closing drops the table's reference
  keep->close_if_idle();
  return true;
}

// At the budget, the oldest connection without a whole head makes room, so that connections
// that send nothing, or a byte and then nothing, can never keep the page out; when every
// connection has its head, the listener waits for one to end.
bool HttpServerState::room_for_one_more() {
  if (connections.size() < connection_budget || close_oldest_awaiting_head()) return true;
  at_budget = true;
  set_listener_interest(0);
  return false;
}

// Takes every connection that is waiting, a bounded number per round.
void HttpServerState::on_listener_ready(std::size_t which) {
  bool made_room = false;
  for (int i = 0; i < ACCEPTS_PER_ROUND && !shutting_down; ++i) {
    // The wake-up says that a connection waits; past the first accept of the round one is taken
    // only when another waits, since room made at the bound for none closes a connection for
    // nothing.
    if (i > 0 && !listeners[which].connection_waiting()) return;
    if (!room_for_one_more()) return;
    std::optional<Socket> socket;
    try {
      socket = listeners[which].try_accept();
    } catch (const NetworkError& e) {
      // Most often a full descriptor table: the oldest connection without a whole head makes
      // room, and the accept is tried again.
      if (!made_room && close_oldest_awaiting_head()) {
        made_room = true;
        continue;
      }
      return accept_failed(e);
    }
    if (!socket) return;
    if (accept_failing) {
      accept_failing = false;  // the episode, if any, is over
      accept_backoff = ACCEPT_BACKOFF_FIRST;
    }
    start_connection(std::move(*socket));
    // A full table fails the accept before the system looks for a waiting connection, so going
    // on would close a connection for nothing; the listener, still readable while connections
    // wait, brings the next round.
    if (made_room) return;
  }
}

// A failed accept (most often a full descriptor table) would fail again at once: the listener
// stays readable. So the listener rests, a little longer each time, and the failure is reported
// once for the whole episode, which ends with the next accept that succeeds.
void HttpServerState::accept_failed(const NetworkError& e) {
  if (!accept_failing) {
    report(std::string("accept failed: ") + e.what());
    accept_failing = true;
    accept_backoff = ACCEPT_BACKOFF_FIRST;
  } else {
    accept_backoff = std::min<Clock::duration>(accept_backoff * 2, ACCEPT_BACKOFF_MOST);
  }
  set_listener_interest(0);
  loop.add_timer(Clock::now() + accept_backoff, [this] {
    if (!shutting_down) set_listener_interest(WANT_READ);
  });
}

void HttpServerState::set_listener_interest(unsigned interest) {
  for (const Socket& listener : listeners) loop.set_interest(listener.native(), interest);
}

void HttpServerState::release_listener() {
  if (!listening) return;
  listening = false;
  for (const Socket& listener : listeners) loop.unwatch(listener.native());
  // Frees the port at once; connections still waiting in the backlog are refused.
  for (Socket& listener : listeners) listener.close();
  std::lock_guard<std::mutex> lock(mutex);
  listener_closed = true;
  listener_gone.notify_all();
}

void HttpServerState::begin_shutdown() {
  if (shutting_down) return;
  shutting_down = true;
  release_listener();
  std::vector<std::shared_ptr<ConnectionState>> open;
  for (const auto& [key, connection] : connections) open.push_back(connection);
  for (const auto& connection : open) connection->close_if_idle();
  if (connections.empty()) loop.stop();
}

HttpServer::HttpServer(int port, RequestHandler handler, HttpServerOptions options)
    : state_(std::make_shared<HttpServerState>(std::move(handler), options)) {
  platform::ListenOptions listen;
  // Lets a restarted launcher bind while old connections linger in TIME_WAIT.
  listen.reuse_address = true;
  serve_on(platform::listen_loopback(port, listen));
}

HttpServer::HttpServer(const std::string& address, int port, RequestHandler handler,
                       HttpServerOptions options)
    : state_(std::make_shared<HttpServerState>(std::move(handler), options)) {
  platform::ListenOptions listen;
  listen.reuse_address = true;
  std::vector<Socket> listeners;
  listeners.push_back(platform::listen_tcp(address, port, listen));
  serve_on(std::move(listeners));
}

void HttpServer::serve_on(std::vector<Socket> listeners) {
  state_->listeners = std::move(listeners);
  port_ = state_->listeners.front().local_port();
  for (std::size_t which = 0; which < state_->listeners.size(); ++which) {
    state_->loop.watch(
        state_->listeners[which].native(), WANT_READ,
        [state = state_.get(), which](unsigned) { state->on_listener_ready(which); });
  }
}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::start() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->started || state_->listener_closed) return;
  // The thread holds the shared state, so the loop and the connections it serves outlive this
  // object when requests are still being handled at the shutdown.
  std::thread([state = state_] {
    try {
      state->loop.run();
    } catch (const std::exception& e) {
      report(std::string("event loop failed: ") + e.what());
    }
    // Whatever is left (only after a failure) goes with the loop; closing ends the promise of
    // any request thread that waits for its answer.
    auto left = std::move(state->connections);
    state->connections.clear();
    left.clear();
    state->release_listener();
  }).detach();
  state_->started = true;
}

void HttpServer::shutdown() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->listener_closed) return;
  if (!state_->started) {
    state_->listener_closed = true;
    lock.unlock();
    for (const Socket& listener : state_->listeners) state_->loop.unwatch(listener.native());
    for (Socket& listener : state_->listeners) listener.close();
    return;
  }
  lock.unlock();
  // A loop that has stopped (only after a failure) has let go of the listener already.
  state_->loop.post([state = state_] { state->begin_shutdown(); });
  lock.lock();
  state_->listener_gone.wait(lock, [this] { return state_->listener_closed; });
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

}  // namespace palvorn::server
