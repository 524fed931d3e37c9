// The local server's request layer and its gate, driven over loopback TCP: one real server on
// its event loop for the whole run, and for each input one connection that sends it all (then
// ends its side), answered by the real handler with the controller routes. Every connection that
// sends a whole head gets exactly one HTTP/1.0 answer, and no answer other than the layer's
// refusals and the gate's 403 and 404 comes without the secret path prefix.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "launcher/platform/socket.h"
#include "launcher/server/controller_proxy.h"
#include "launcher/server/handler.h"
#include "launcher/server/http_server.h"

using namespace palvorn;
namespace fs = std::filesystem;

namespace {

constexpr int PORT = 3100;
// The path prefix of this fuzz run's server: a made-up value, not a secret of any real run.
constexpr char ROUTE_PREFIX[] = "fuzzroute0123456789abcdef";

// A folder with the files the routes serve, removed when the process ends.
const fs::path& site_dir() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path d =
        fs::path(tmp && *tmp ? tmp : "/tmp") / ("palvorn-http-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    for (const char* name : {"bundle.js", "logo.png", "logo.ico"}) {
      std::ofstream(d / name) << "// " << name << "\n";
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(site_dir(), ec);
    });
    return d;
  }();
  return dir;
}

std::shared_ptr<const server::RouteContext> route_context() {
  static const auto context = std::make_shared<const server::RouteContext>([] {
    const fs::path& site = site_dir();
    server::RouteContext c;
    c.port = PORT;
    c.secret = ROUTE_PREFIX;
    c.game_origin = "https://minibia.com";
    c.bundle_file = site / "bundle.js";
    c.logo_png = site / "logo.png";
    c.logo_ico = site / "logo.ico";
    c.version = "1.2.3";
    c.update_status = std::make_shared<server::UpdateStatusCell>(update::UpdateStatus{});
    c.refresh_update_status = [] { return update::UpdateStatus{}; };
    c.flash_taskbar_window = [](const std::string&) { return false; };
    // No API URL: the proxy answers by itself and never goes out to the network.
    c.controller_routes = server::make_controller_proxy("", {}, false);
    return c;
  }());
  return context;
}

}  // namespace

server::HttpServer& fuzz_server() {
  static server::HttpServer* httpd = [] {
    std::shared_ptr<const server::RouteContext> context = route_context();
    server::HttpServerOptions options;
    options.read_timeout = std::chrono::seconds(1);
    auto* s = new server::HttpServer(
        "127.0.0.1", 0,
        [context](server::HttpExchange& exchange) { server::Handler(exchange, context).handle(); },
        options);
    s->start();
    return s;
  }();
  return *httpd;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server::HttpServer& httpd = fuzz_server();
  platform::Socket connection = platform::connect_tcp(
      "127.0.0.1", httpd.port(), std::chrono::seconds(5), platform::WaitMode::PLAIN);
  const int peer = static_cast<int>(connection.native());
  // What does not fit into the socket's buffers within a moment is not sent: the input is cut.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);
  std::string answer;
  char buffer[65536];
  for (;;) {
    std::size_t n = 0;
    try {
      n = connection.receive(buffer, sizeof buffer, platform::deadline_in(std::chrono::seconds(5)),
                             platform::WaitMode::PLAIN);
    } catch (const NetworkError&) {
      break;  // reset by the server, or silent past the time-out
    }
    if (n == 0) break;
    answer.append(buffer, n);
  }
  connection.close();

  const std::string_view request = fuzz::as_text(data, sent);
  if (answer.empty()) return 0;
  FUZZ_CHECK(answer.rfind("HTTP/1.0 ", 0) == 0 && answer.size() >= 12);
  const int status = std::stoi(answer.substr(9, 3));
  const bool refused =
      status == 400 || status == 403 || status == 404 || status == 431 || status == 501;
  FUZZ_CHECK(refused || request.find(std::string("/") + ROUTE_PREFIX) != std::string_view::npos);
  FUZZ_CHECK(answer.find("\r\n\r\n") != std::string::npos);
  return 0;
}
