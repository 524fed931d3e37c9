// The request handler of the local server: the request gate, the CORS header block, the response
// helpers and the local routes. A `Handler` is made anew for every step of a request and keeps
// nothing between requests; what it reaches of the local server lives in a `RouteContext` that the
// server builds once at start and shares, read-only, with every request. The gate and the routes
// that need nothing from outside (the running text, health, configuration, the bundle, the logos,
// OPTIONS and every refusal) answer on the HTTP layer's event loop; the update check, the attention
// flash and the controller routes, which wait on something outside, run on request threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/server/file_cache.h"
#include "launcher/server/http_server.h"
#include "launcher/update/update_check.h"

namespace palvorn::server {

using Json = nlohmann::ordered_json;

// The local server's current update status, replaced whole and read whole under its lock, so that a
// reader always sees one complete record. Thread-safe.
class UpdateStatusCell {
 public:
  explicit UpdateStatusCell(update::UpdateStatus status)
      : status_(std::make_shared<const update::UpdateStatus>(std::move(status))) {}
  std::shared_ptr<const update::UpdateStatus> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  void set(update::UpdateStatus status) {
    auto next = std::make_shared<const update::UpdateStatus>(std::move(status));
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const update::UpdateStatus> status_;
};

class Handler;

// The controller-session and proxy routes, which live in their own module. They are tried after
// the local routes of the same method and before the final 404.
class ControllerRoutes {
 public:
  virtual ~ControllerRoutes() = default;
  // True when a row of these routes may match `method` and the routed `path`: such a request
  // is handed to a request thread, where `route` answers it (or the final 404 does). The default
  // claims every path.
  virtual bool handles(const std::string& method, const std::string& path) const {
    (void)method;
    (void)path;
    return true;
  }
  // Answers the request and returns true when one of its rows matches `method` and the routed
  // `path`; returns false, having written nothing, when none does. `body` is the POST body
  // (empty for other methods). Runs on request threads, in parallel with other calls.
  virtual bool route(Handler& handler, const std::string& method, const std::string& path,
                     const std::string& body) = 0;
};

// Everything a request may reach. Immutable after start, except through the cell's own lock.
struct RouteContext {
  int port = 0;  // the bound port
  std::string secret;
  std::string game_origin;
  std::string api_url;
  std::filesystem::path bundle_file;
  std::filesystem::path logo_png;
  std::filesystem::path logo_ico;
  std::string version;  // the launcher's, named by the health and configuration answers
  std::shared_ptr<UpdateStatusCell> update_status;
  // Runs a fresh update check, stores its record in `update_status` and returns it.
  std::function<update::UpdateStatus()> refresh_update_status;
  // Flashes the taskbar buttons of the windows with that title (replaceable in tests).
  std::function<bool(const std::string&)> flash_taskbar_window;
  std::shared_ptr<ControllerRoutes> controller_routes;  // null until those routes exist
  std::shared_ptr<FileCache> files = std::make_shared<FileCache>();
};

inline constexpr char TEXT_PLAIN[] = "text/plain; charset=utf-8";
inline constexpr char APPLICATION_JSON[] = "application/json; charset=utf-8";
inline constexpr char RUNNING_TEXT[] = "Palvorn installer server is running.\n";
inline constexpr char INVALID_ATTENTION[] = "Invalid attention request.";
inline constexpr char BODY_TOO_LARGE[] = "Request body is too large.";
// The 503 answer's error when every request thread is busy.
inline constexpr char TOO_MANY_REQUESTS[] =
    "Too many controller requests at once. Try again shortly.";
inline constexpr std::size_t MAX_ATTENTION_TITLE_CODE_POINTS = 200;
// The largest attention body: room for the longest title (200 code points, each escaped as a
// surrogate pair of twelve characters) and the object around it. A longer body answers 413.
inline constexpr std::size_t MAX_ATTENTION_BODY_BYTES = 4096;
// The deepest nesting of arrays and objects that a request body may have to be parsed.
inline constexpr std::size_t MAX_REQUEST_JSON_DEPTH = 32;

class Handler {
 public:
  Handler(HttpExchange& exchange, std::shared_ptr<const RouteContext> context)
      : exchange_(exchange), context_(std::move(context)) {}

  // Runs the method's handler on the loop (the layer only lets GET, POST, DELETE and OPTIONS
  // through).
  void handle();
  void do_OPTIONS();
  void do_GET();
  void do_POST();
  void do_DELETE();

  // The gate: the routed path, or absent after it has answered the request itself (403 for a
  // foreign Host or Origin, without the CORS block; 404 outside the secret, with it).
  std::optional<std::string> authenticated_path();

  // Appends the CORS header block, in its order.
  void send_common_headers(HeaderList& headers) const;
  bool send_bytes(std::string_view body, std::string_view content_type, int status = 200,
                  bool cors = true);
  bool send_text(std::string_view text, std::string_view content_type, int status = 200,
                 bool cors = true);
  bool send_json(const Json& value, int status = 200);

  HttpExchange& exchange() { return exchange_; }
  const RouteContext& context() const { return *context_; }

 private:
  bool route_local_get(const std::string& path);
  void route_post(const std::string& path, const std::string& body);
  bool to_controller_routes(const std::string& method, const std::string& path,
                            const std::string& body);
  // Hands the rest of the request to a request thread, where `work` runs with a handler of its
  // own; when every request thread is busy, answers 503 with TOO_MANY_REQUESTS at once instead.
  void on_request_thread(std::function<void(Handler&)> work);
  void attention(const std::string& body);
  void send_file(const std::filesystem::path& file, std::string_view content_type);
  void not_found();

  HttpExchange& exchange_;
  std::shared_ptr<const RouteContext> context_;
};

// Writes one whole response: status line, Server and Date (by the layer), the CORS block (or only
// Cache-Control "no-store" without cors), Content-Type and the body. True when it was delivered;
// false when the connection was broken, reset or aborted, after which nothing more is written.
bool send_http_response(Handler& handler, std::string_view body, std::string_view content_type,
                        int status = 200, bool cors = true);

// The attention request's title: absent unless the body is empty or UTF-8 JSON (nested at most
// MAX_REQUEST_JSON_DEPTH deep) whose value is an object with a `title` string that begins with
// "PalVorn" and has at most 200 code points.
std::optional<std::string> attention_title(std::string_view body);

// Equal texts, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace palvorn::server
