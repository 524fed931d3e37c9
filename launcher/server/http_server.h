// The HTTP layer under the local server: a loopback HTTP/1.0 server, one request per connection and
// no keep-alive. It listens on both loopback addresses of its port, 127.0.0.1 and [::1] (where the
// system has IPv6), because the page is told "localhost" and the browser may try either: another
// program must hold neither. One event-loop thread accepts the connections of both, reads each
// request head and body, writes each answer without blocking (so a slow reader holds up nobody),
// and runs the time-outs as timers. Handlers run on the loop and must not block there. What waits
// on something outside is handed to a request thread of its own (`HttpExchange::hand_off`), whose
// answer the loop then writes. The layer answers by itself what no handler should see (a
// malformed head with 400, an oversized head with 431, a method other than GET, POST, DELETE and
// OPTIONS with 501).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/platform/socket.h"
#include "launcher/util/header_list.h"

namespace palvorn::server {

// Standard reason phrase of an HTTP status code ("Not Found" for 404).
std::string reason_phrase(int status);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_now();

// The most request threads that run at once. Each of them waits on something outside, mostly a
// controller-API call of up to 15 s, for one player's page, which makes a few calls at a time;
// past this many, more threads would only spend the process's memory and descriptors (a stack
// and a connection or two each) on a page or program that floods the server, and would not
// make the controller API answer sooner.
inline constexpr std::size_t MAX_REQUEST_THREADS = 64;

struct HttpServerOptions {
  // Bound on the time a peer may take to send the request head (from the accept), and again
  // on the time it may take to send the body (from the moment the handler asks for it). A
  // peer that is too slow is disconnected without an answer. The same bound applies to each
  // wait for a peer to take response bytes.
  std::chrono::milliseconds read_timeout{30000};
  // Largest request body that `read_body` accepts, whatever the handler asks for.
  std::size_t max_body_bytes = 16u * 1024u * 1024u;
  // Largest request head (request line and header fields together).
  std::size_t max_head_bytes = 64u * 1024u;
  // How long a request thread that has finished waits for another request before it ends;
  // zero starts a new thread for every hand-off.
  std::chrono::milliseconds idle_thread_wait{2000};
  // The most request threads at once, busy or idle; a hand-off past them is refused.
  std::size_t max_request_threads = MAX_REQUEST_THREADS;
  // Connections held open at once before, for each new one, the connection that has waited
  // longest without sending a byte is closed. 0: the process's descriptor limit less a reserve
  // for the rest of the launcher (no bound where there is no such limit). When a connection
  // cannot be accepted (a full descriptor table), the same connection is closed first.
  std::size_t max_connections = 0;
};

class ConnectionState;

// One request on its connection. The loop makes one for each step it runs on the loop; a
// hand-off makes one for the request thread, which uses it alone. The request's method, target
// and header fields are fixed once the head is read, so either side may read them.
class HttpExchange {
 public:
  HttpExchange(std::shared_ptr<ConnectionState> state, bool on_loop)
      : state_(std::move(state)), on_loop_(on_loop) {}

  const std::string& method() const;
  // The request target exactly as sent (path, query and fragment together).
  const std::string& target() const;
  // First header field of that name, compared without regard to case; absent when missing.
  std::optional<std::string> header(std::string_view name) const;

  using BodyCallback = std::function<void(HttpExchange&, std::optional<std::string>)>;
  // On the loop only. Reads the body by the request's Content-Length (empty without one) and
  // then runs `then` on the loop with it, or with absent when the length exceeds `limit` or
  // the layer's body bound (the body is then left unread). `then` may run before this returns.
  // Fails with Error when the Content-Length is not a non-negative decimal integer. A peer that
  // closes, resets or stalls before the whole body has arrived loses its connection without an
  // answer, and `then` never runs.
  void read_body(std::size_t limit, BodyCallback then);

  // On the loop only. Runs `work` on a request thread with an exchange of that thread; it never
  // waits for another request's work. When `work` ends without an answer (an exception is
  // reported on standard error, as on the loop), the connection is closed. Returns false, and
  // hands nothing over, when every request thread is busy (HttpServerOptions::
  // max_request_threads): the caller then answers at once, on the loop.
  bool hand_off(std::function<void(HttpExchange&)> work);

  // Writes one whole response: the HTTP/1.0 status line, the layer's Server and Date headers,
  // `headers` in their order, the end of the header section and `body`. Only the first call of
  // a request writes; later calls return false. On a request thread it returns once the loop has
  // handed the last byte to the system: false, and nothing more is written, when the peer has
  // closed, reset or stopped reading the connection. On the loop it returns at once, the
  // writing going on without the caller: false only when the connection is already known lost.
  bool send(int status, const HeaderList& headers, std::string_view body);
  // The same for a body that the caller shares instead of handing over a copy.
  bool send_shared(int status, const HeaderList& headers, std::shared_ptr<const std::string> body);

 private:
  std::shared_ptr<ConnectionState> state_;
  bool on_loop_;
};

// The peer went away (or stalled past the time-out) in the middle of a request. The layer
// closes the connection without an answer and without a report: it is the peer's doing.
class ConnectionLost : public std::exception {
 public:
  const char* what() const noexcept override { return "connection lost"; }
};

// Handles one request, on the loop's thread: it must not block, and hands off what would. An
// exception that it lets out ends the request without an answer and one line on standard error
// (`ConnectionLost` ends it silently).
using RequestHandler = std::function<void(HttpExchange&)>;

struct HttpServerState;

class HttpServer {
 public:
  // Listens on both loopback addresses of `port` (0: the system chooses), 127.0.0.1 and [::1]
  // where the system has IPv6 (platform::listen_loopback): a client told "localhost" may try
  // either, and another program must hold neither. Fails with Error carrying the socket error,
  // for instance "Address already in use" when another program holds either address of the
  // port, and with NetworkError when the system refuses the event loop.
  HttpServer(int port, RequestHandler handler, HttpServerOptions options = {});
  // Listens on `address` (an IPv4 or IPv6 literal) alone at `port`; fails the same way.
  HttpServer(const std::string& address, int port, RequestHandler handler,
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  int port() const { return port_; }

  // Starts the loop's thread, which does not keep the process alive. Call it once. Fails with
  // std::system_error when the thread cannot start. The loop never fails: a failing accept is
  // reported on standard error once per run of failures, and the accepts back off meanwhile.
  void start();

  // Stops accepting and returns once the listening sockets are closed (at once when the loop never
  // ran). Connections that have not sent a whole request head yet are closed; requests being
  // handled go on, and the loop's thread ends after the last of them. Thread-safe; calling it
  // again does nothing.
  void shutdown();

 private:
  // Sets up the loop over `listeners` (at least one), all bound to one port.
  void serve_on(std::vector<platform::Socket> listeners);

  std::shared_ptr<HttpServerState> state_;
  int port_ = 0;
};

}  // namespace palvorn::server
