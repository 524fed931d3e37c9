// The loopback HTTP/1.0 server layer under the local server: an accept loop on a thread of its
// own and a detached thread for each connection, one request per connection and no keep-alive.
// The layer frames and parses the request head, answers by itself what no handler should see
// (a malformed head with 400, an oversized head with 431, a method other than GET, POST, DELETE
// and OPTIONS with 501), and bounds how long a peer may take to send its request. Everything
// else goes to the request handler through an `HttpExchange`.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/platform/errors.h"
#include "launcher/platform/socket.h"

namespace palvorn::server {

// Standard reason phrase of an HTTP status code ("Not Found" for 404).
std::string reason_phrase(int status);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_now();

struct HttpServerOptions {
  // Bound on the time a peer may take to send the request head (from the accept), and again
  // on the time it may take to send the body (from the moment the handler asks for it). A
  // peer that is too slow is disconnected without an answer, so idle connections cannot pin
  // request threads. The same bound applies to each wait for a peer to take response bytes.
  double read_timeout_seconds = 30.0;
  // Largest request body that `read_body` accepts.
  std::size_t max_body_bytes = 16u * 1024u * 1024u;
  // Largest request head (request line and header fields together).
  std::size_t max_head_bytes = 64u * 1024u;
  // How long a request thread that has finished waits for another request before it ends;
  // 0 starts a new thread for every request.
  double idle_thread_seconds = 2.0;
};

class ConnectionState;

// One request on its connection. Lives on the request's own thread and is never shared.
class HttpExchange {
 public:
  explicit HttpExchange(ConnectionState& state) : state_(state) {}

  const std::string& method() const;
  // The request target exactly as sent (path, query and fragment together).
  const std::string& target() const;
  // First header field of that name, compared without regard to case; absent when missing.
  std::optional<std::string> header(std::string_view name) const;

  // Reads the body by the request's Content-Length (empty without one). Returns absent when
  // the length exceeds the body bound; the body is then left unread. Fails with Error when the
  // Content-Length is not a non-negative decimal integer, and with `ConnectionLost` when the
  // peer closes, resets or stalls before the whole body has arrived.
  std::optional<std::string> read_body();

  // Writes one whole response: the HTTP/1.0 status line, the layer's Server and Date headers,
  // `headers` in their order, the end of the header section and `body`. Returns false, and
  // writes nothing more, when the peer has closed, reset or stopped reading the connection.
  // Only the first call writes; later calls return false.
  bool send(int status, const HeaderList& headers, std::string_view body);

 private:
  ConnectionState& state_;
};

// The peer went away (or stalled past the time-out) in the middle of a request. The layer
// closes the connection without an answer and without a report: it is the peer's doing.
class ConnectionLost : public std::exception {
 public:
  const char* what() const noexcept override { return "connection lost"; }
};

// Handles one request. It runs on the request's own thread, possibly while other calls run
// on other threads, so whatever it reaches must be safe to share. An exception that it lets
// out ends the request without an answer and one line on standard error (`ConnectionLost`
// ends it silently).
using RequestHandler = std::function<void(HttpExchange&)>;

// Serves the one request of an accepted connection on the calling thread, exactly as a request
// thread of the server does, and closes the connection: the layer driven over a connection that
// the caller made itself (a socket pair, say) rather than one that the accept loop took.
void serve_connection(platform::Socket connection, const RequestHandler& handler,
                      const HttpServerOptions& options);

class HttpServer {
 public:
  // Binds and listens on `address` (an IPv4 literal) at `port` (0: the system chooses).
  // Fails with Error carrying the socket error, for instance when the port is in use.
  HttpServer(const std::string& address, int port, RequestHandler handler,
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  int port() const { return port_; }

  // Runs the accept loop until `shutdown`. Call it from one thread only. Never fails: a
  // failing accept or thread start is reported on standard error and the loop goes on.
  void serve_forever();

  // Ends the accept loop, returns once `serve_forever` has returned (at once when it never ran)
  // and closes the listening socket. Requests being handled go on. Thread-safe; calling it
  // again does nothing.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace palvorn::server
