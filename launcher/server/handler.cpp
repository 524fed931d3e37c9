/*
 * Answers each request of the local server. `handle` picks a `do_` method by the HTTP method, and
 * each of them first runs the gate in `authenticated_path`, which answers 403 or 404 itself when
 * it refuses. A routed path then goes to the local GET rows, to the attention POST or to the
 * controller routes, and a 404 ends it when none of them claims it. Answers are written through
 * `send_bytes` and `send_http_response`, which add the CORS block or only Cache-Control. Work that
 * waits on something outside is passed by `on_request_thread` to a request thread, where a new
 * `Handler` on the same shared `RouteContext` finishes it.
 */
#include "launcher/server/handler.h"

#include <limits>

#include "launcher/update/update_check.h"
#include "launcher/util/json_depth.h"
#include "launcher/util/json_writer.h"

namespace palvorn::server {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is C3 A9
// and counts once, because A9 & 0xC0 is 0x80. The count is only right for valid UTF-8, which the
// parser in `attention_title` ensures.
std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Texts of different lengths return at once, so timing can show only the length. For equal
// lengths, every byte pair is XORed into `diff` and the loop never stops early, so the time does
// not show where the first mismatch lies.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<std::string> attention_title(std::string_view body) {
  // An empty body keeps this empty object, which has no title, so it ends absent like any other
  // body without one.
  Json value = Json::object();
  if (!body.empty()) {
    // The parser refuses ill-formed UTF-8 and lone surrogates, so a parsed title is valid UTF-8.
    auto parsed = util::parse_json(body, MAX_REQUEST_JSON_DEPTH);
    if (!parsed) return std::nullopt;
    value = std::move(*parsed);
  }
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("title");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& title = it->get_ref<const std::string&>();
  // `rfind` from position 0 can only match at index 0, so this is a prefix test. "PalVorn - x"
  // passes, while "My PalVorn" and "palvorn" fail.
  if (title.rfind("PalVorn", 0) != 0) return std::nullopt;
  // The limit counts code points, not bytes. "PalVorn" plus 193 two-byte characters is 393 bytes
  // but 200 code points and passes; one more character makes 201 and fails.
  if (code_points(title) > MAX_ATTENTION_TITLE_CODE_POINTS) return std::nullopt;
  return title;
}

// Any other method returns without writing an answer.
void Handler::handle() {
  const std::string& method = exchange_.method();
  if (method == "GET") return do_GET();
  if (method == "POST") return do_POST();
  if (method == "DELETE") return do_DELETE();
  if (method == "OPTIONS") return do_OPTIONS();
}

std::optional<std::string> Handler::authenticated_path() {
  std::string_view target = exchange_.target();
  // The query and fragment are cut off before any check, so "/<secret>?t=1" routes as "/".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  const std::string port = std::to_string(context_->port);
  const std::string host = exchange_.header("Host").value_or("");
  const auto origin = exchange_.header("Origin");
  // Host must match exactly, port included, with no case folding. Origin must equal `game_origin`
  // byte for byte. Both are checked before the path, so a foreign request gets 403 even at "/".
  const bool host_ok = host == "localhost:" + port || host == "127.0.0.1:" + port;
  if (!host_ok || !origin || *origin != context_->game_origin) {
    send_text("Forbidden", TEXT_PLAIN, 403, false);
    return std::nullopt;
  }
  const std::string prefix = "/" + context_->secret;
  // The size test comes first so that `substr` yields a full-length prefix. The compare runs in
  // constant time, and the character after the prefix must be the end or a slash, so "/<secret>x"
  // answers 404.
  const bool prefix_ok = path.size() >= prefix.size() &&
                         constant_time_equal(path.substr(0, prefix.size()), prefix) &&
                         (path.size() == prefix.size() || path[prefix.size()] == '/');
  if (!prefix_ok) {
    not_found();
    return std::nullopt;
  }
  std::string rest(path.substr(prefix.size()));
  // The prefix alone routes as "/", the same as the prefix followed by a slash.
  return rest.empty() ? std::string("/") : rest;
}

// The answers are compared byte for byte in the tests, so the order and the text of these headers
// are part of every answer.
void Handler::send_common_headers(HeaderList& headers) const {
  headers.emplace_back("Access-Control-Allow-Origin", context_->game_origin);
  headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  headers.emplace_back("Access-Control-Allow-Headers",
                       "Content-Type, X-Palvorn-Controller-Session");
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("Vary", "Origin");
}

bool send_http_response(Handler& handler, std::string_view body, std::string_view content_type,
                        int status, bool cors) {
  HeaderList headers;
  if (cors) {
    handler.send_common_headers(headers);
  } else {
    headers.emplace_back("Cache-Control", "no-store");
  }
  headers.emplace_back("Content-Type", std::string(content_type));
  // The result tells the caller whether the answer was delivered; most callers here ignore it.
  return handler.exchange().send(status, headers, body);
}

bool Handler::send_bytes(std::string_view body, std::string_view content_type, int status,
                         bool cors) {
  return send_http_response(*this, body, content_type, status, cors);
}

bool Handler::send_text(std::string_view text, std::string_view content_type, int status,
                        bool cors) {
  return send_bytes(text, content_type, status, cors);
}

bool Handler::send_json(const Json& value, int status) {
  return send_bytes(util::dump_default(value), APPLICATION_JSON, status, true);
}

void Handler::not_found() { send_text("Not found", TEXT_PLAIN, 404); }

// The bytes as on disk now, shared with the cache instead of copied into the answer.
void Handler::send_file(const std::filesystem::path& file, std::string_view content_type) {
  // An `Error` from the cache, for a file that has gone, is not caught here. The tests show that
  // such a request ends without an answer.
  auto bytes = context_->files->read(file);
  HeaderList headers;
  send_common_headers(headers);
  headers.emplace_back("Content-Type", std::string(content_type));
  exchange_.send_shared(200, headers, std::move(bytes));
}

void Handler::on_request_thread(std::function<void(Handler&)> work) {
  // The work captures the shared context by value and not this handler, because it runs after this
  // `Handler` is gone, on whatever exchange `hand_off` passes it.
  const bool taken =
      exchange_.hand_off([context = context_, work = std::move(work)](HttpExchange& exchange) {
        Handler handler(exchange, context);
        work(handler);
      });
  // A refused hand-off is answered on the loop at once, so the client gets a 503 instead of
  // waiting.
  if (!taken) send_json(Json{{"error", TOO_MANY_REQUESTS}}, 503);
}

void Handler::do_OPTIONS() {
  if (!authenticated_path()) return;
  HeaderList headers;
  send_common_headers(headers);
  exchange_.send(204, headers, "");
}

bool Handler::route_local_get(const std::string& path) {
  // The comma operator discards the send result, so a matched row reports handled even when
  // delivery failed.
  if (path == "/" || path == "/index.html") return send_text(RUNNING_TEXT, TEXT_PLAIN), true;
  if (path == "/palvorn/health") {
    return send_json(Json{{"app", "palvorn"},
                          {"mode", "embedded"},
                          {"port", context_->port},
                          {"version", context_->version}}),
           true;
  }
  if (path == "/palvorn/config") {
    // `get` returns one complete record, so the config answer cannot mix two refreshes.
    auto status = context_->update_status->get();
    return send_json(Json{{"mode", "production"},
                          {"authRequired", true},
                          {"localProfilesEnabled", false},
                          {"apiConfigured", !context_->api_url.empty()},
                          {"loginMode", "credentials"},
                          {"version", context_->version},
                          {"update", update::to_json(*status)}}),
           true;
  }
  if (path == "/palvorn/update") {
    on_request_thread([](Handler& handler) {
      handler.send_json(update::to_json(handler.context().refresh_update_status()));
    });
    return true;
  }
  // Each file row reads through the cache, which serves the file as it is on disk now.
  if (path == "/favicon.ico") return send_file(context_->logo_ico, "image/x-icon"), true;
  if (path == "/palvorn-logo.png") return send_file(context_->logo_png, "image/png"), true;
  if (path == "/palvorn.production.js" || path == "/bundle.js") {
    return send_file(context_->bundle_file, "application/javascript; charset=utf-8"), true;
  }
  // GET on "/auth/login" is answered here with 405, so it never reaches the controller routes even
  // when they are installed.
  if (path == "/auth/login") return send_text("Method not allowed", TEXT_PLAIN, 405), true;
  return false;
}

// True when the controller routes may serve the request: it then goes on on a request thread.
bool Handler::to_controller_routes(const std::string& method, const std::string& path,
                                   const std::string& body) {
  // The `shared_ptr` copy keeps the routes object alive for the request thread. The lambda copies
  // method, path and body because the caller's strings do not outlive this call.
  auto routes = context_->controller_routes;
  if (!routes || !routes->handles(method, path)) return false;
  on_request_thread([routes, method, path, body](Handler& handler) {
    if (!routes->route(handler, method, path, body)) handler.not_found();
  });
  return true;
}

void Handler::do_GET() {
  auto path = authenticated_path();
  if (!path) return;
  if (route_local_get(*path)) return;
  if (to_controller_routes("GET", *path, "")) return;
  not_found();
}

void Handler::do_POST() {
  auto path = authenticated_path();
  if (!path) return;
  // Only the attention row has a byte limit; every other POST body is read with no limit. A body
  // over the limit arrives absent and answers 413.
  const std::size_t limit = *path == "/palvorn/attention" ? MAX_ATTENTION_BODY_BYTES
                                                          : std::numeric_limits<std::size_t>::max();
  // The callback builds its own `Handler` on the exchange it receives, and captures the context
  // and the path by value, because this handler may be gone by then.
  exchange_.read_body(limit, [context = context_, path = *path](HttpExchange& exchange,
                                                                std::optional<std::string> body) {
    Handler handler(exchange, context);
    if (!body) {
      handler.send_json(Json{{"error", BODY_TOO_LARGE}}, 413);
      return;
    }
    handler.route_post(path, *body);
  });
}

void Handler::route_post(const std::string& path, const std::string& body) {
  if (path == "/palvorn/attention") return attention(body);
  if (to_controller_routes("POST", path, body)) return;
  not_found();
}

void Handler::do_DELETE() {
  auto path = authenticated_path();
  if (!path) return;
  if (to_controller_routes("DELETE", *path, "")) return;
  not_found();
}

// The title is checked on the loop; only the flash, which asks the window system, goes to a
// request thread.
void Handler::attention(const std::string& body) {
  // Validation happens on the loop, so an invalid body answers 400 without using a request thread.
  auto title = attention_title(body);
  if (!title) {
    send_json(Json{{"error", INVALID_ATTENTION}}, 400);
    return;
  }
  on_request_thread([title = *title](Handler& handler) {
    bool flashed = false;
    // Any exception from the flash is turned into "flashed": false, so the answer is still 200
    // with "ok": true.
    try {
      flashed = handler.context().flash_taskbar_window(title);
    } catch (...) {
      flashed = false;  // the flash never fails the request
    }
    handler.send_json(Json{{"ok", true}, {"flashed", flashed}});
  });
}

}  // namespace palvorn::server
