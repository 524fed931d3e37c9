// A loopback HTTP/HTTPS server for tests. It listens on 127.0.0.1 on a port of the system's
// choosing (port 0), plain or with TLS from a test certificate, and answers with the routes
// that a test registers. Responses can misbehave on purpose (slow, reset, endless, wrong
// Content-Length, chunked, raw bytes), so that clients can be tested against real faults.
// It records every request it receives. Each connection runs on a thread of its own; the
// destructor closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/util/header_list.h"

namespace palvorn::test_support {

// A request as the server received it.
struct TestRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path with query, e.g. "/json/list?x=1"
  std::string path;    // target without the query
  HeaderList headers;  // in the order received, names as sent
  std::string body;
  // First header of that name, compared without regard to case; empty when missing.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// The next piece of a streamed body; an empty string ends the body.
using BodySource = std::function<std::string()>;

// A response, and how to misbehave while sending it.
struct TestResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase for the status
  HeaderList headers;  // sent in this order
  std::string body;

  // Body framing. By default "Content-Length" is added after `headers` unless they already
  // carry Content-Length or Transfer-Encoding. With `chunked`, "Transfer-Encoding: chunked"
  // is added instead and the body goes out in chunks of `chunk_size`.
  bool chunked = false;
  // Declares this Content-Length whatever the body's size; after the body the connection
  // closes (so a shorter body is cut short, a longer one carries extra bytes).
  std::optional<std::uint64_t> declared_length;
  // Sends no Content-Length and no chunking: the body ends when the connection closes.
  bool close_delimited = false;
  // When set, the body comes from this source instead of `body`, piece by piece, until the
  // source returns an empty string, the client goes away or the server stops. Without a
  // declared length it goes out chunked (or close-delimited when `close_delimited`).
  BodySource source;
  std::size_t chunk_size = 16 * 1024;

  // Seconds to wait before sending anything, and between the head and the body.
  double delay_before = 0;
  double delay_before_body = 0;
  // Seconds to pause after each piece of the body (a slow body).
  double delay_per_chunk = 0;

  // Resets the connection (TCP RST) after this many bytes of the response (0: before any).
  std::optional<std::size_t> reset_after;
  // Writes these bytes verbatim instead of a formatted response, then closes.
  std::optional<std::string> raw;
  // Closes the connection after this response even when the client would keep it open.
  bool close = false;

  // Helpers for common answers.
  static TestResponse text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static TestResponse json(int status, std::string body);
  static TestResponse redirect(int status, std::string location);
  // An endless body of `piece` repeated (close-delimited unless chunked is set afterwards).
  static TestResponse endless(std::string piece = std::string(64 * 1024, 'x'));
  // A body of `size` bytes made of a repeating pattern, with a correct Content-Length, that
  // is never held in memory whole. `pattern_byte(offset)` gives byte `offset` of it.
  static TestResponse patterned(std::uint64_t size);
  static char pattern_byte(std::uint64_t offset);
  // The contents of a file streamed from disk, with a correct Content-Length.
  static TestResponse file(const std::string& path, std::string content_type = "");
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// Where the TLS server finds its certificate chain and key (PEM files).
struct TlsFiles {
  std::string cert_path;
  std::string key_path;
};

class HttpTestServer {
 public:
  // A plain HTTP server on 127.0.0.1, listening once the constructor returns.
  HttpTestServer();
  // An HTTPS server presenting the given certificate, on `port` (0: one of the system's
  // choosing). A fixed port is for a peer whose address was written down before this server
  // started, such as a release built to trust it; it throws when the port is taken.
  explicit HttpTestServer(const TlsFiles& tls, std::uint16_t port = 0);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:{port}" (or https); `host` may name "localhost" instead.
  std::string origin(const std::string& host = "127.0.0.1") const;
  // origin() followed by `path` (which starts with "/").
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  // Registers a handler for one path (the target without its query). `method` empty means any
  // method; path "*" matches every path not otherwise routed. A later route for the same
  // method and path replaces the earlier one. Unrouted requests get 404 "no route". Handlers
  // run on connection threads, possibly several at once. Thread-safe. A handler should return
  // promptly: use the delay fields of TestResponse to be slow, since those end when the server
  // stops, while a handler that blocks holds up the destructor.
  void route(const std::string& method, const std::string& path, TestHandler handler);
  void route(const std::string& path, TestHandler handler);
  // A route that always gives the same response.
  void route(const std::string& path, TestResponse response);

  // Every request received so far, in arrival order (recorded before the handler runs).
  std::vector<TestRequest> requests() const;
  std::size_t request_count() const;
  // Requests to one path.
  std::vector<TestRequest> requests_to(const std::string& path) const;
  // TCP connections accepted so far (TLS ones count even when the handshake fails).
  std::size_t connection_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens at the moment of the call (bound to port 0, then
// closed): connecting to it is refused.
std::uint16_t unused_loopback_port();

// A free loopback port below the system's ephemeral range, so that no other test's port-0 bind
// can take it over after its owner has gone (a browser that a test kills, say).
std::uint16_t stable_loopback_port();

}  // namespace palvorn::test_support
