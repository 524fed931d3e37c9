// Both loopback addresses of the local server's port, with the real binary and a real headless
// Chromium. The page is told "http://localhost:{port}", which the browser tries on [::1] first:
// a program of another user that listens there would get the bundle request (with the secret
// in its path), the login body with the password, and the session header. So the launcher holds
// [::1] of its port as well as 127.0.0.1: with a program on [::1] first it does not start, with
// the text of a port in use; without one, a login from the page reaches the launcher alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "launcher/browser/page_targets.h"
#include "launcher/platform/socket.h"
#include "tests/support/chromium.h"
#include "tests/support/controller_api.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/page_eval.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

using Json = nlohmann::ordered_json;
using platform::Socket;

constexpr char PASSWORD[] = "pw-that-only-the-launcher-may-see";

// Another program on one loopback address of a port: it takes every connection, records what
// arrives, and answers each request head with `answer`. As such a program would, it asks for
// address reuse, which lets nothing bind a port that a listener holds.
class Squatter {
 public:
  Squatter(Socket listener, std::string answer)
      : listener_(std::move(listener)), answer_(std::move(answer)), thread_([this] { serve(); }) {}
  ~Squatter() {
    stop_ = true;
    thread_.join();
  }
  // Listens on `address` at `port` and squats there, or absent when the address is held.
  static std::unique_ptr<Squatter> on(const std::string& address, int port, std::string answer) {
    platform::ListenOptions options;
    options.reuse_address = true;
    return std::make_unique<Squatter>(platform::listen_tcp(address, port, options),
                                      std::move(answer));
  }
  int port() const { return listener_.local_port(); }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      if (!listener_.wait(platform::Readiness::READABLE,
                          platform::deadline_in(std::chrono::milliseconds(100)),
                          platform::WaitMode::PLAIN)) {
        continue;
      }
      std::optional<Socket> connection = listener_.try_accept();
      if (connection) take(*connection);
    }
  }
  void take(Socket& connection) {
    std::string head;
    char buffer[4096];
    const platform::Deadline deadline = platform::deadline_in(std::chrono::seconds(5));
    try {
      while (head.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n =
            connection.receive(buffer, sizeof buffer, deadline, platform::WaitMode::PLAIN);
        if (n == 0) break;
        head.append(buffer, n);
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, n);
      }
      connection.send_all(answer_, {}, std::chrono::seconds(5), platform::WaitMode::PLAIN);
    } catch (const NetworkError&) {
    }
  }

  Socket listener_;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// The answer of a squatter that plays the local server well enough to be read by the page.
std::string squatter_answer(const std::string& game_origin, const std::string& body) {
  return "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: " + game_origin +
         "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

// A port whose two loopback addresses are both free at the moment of the call.
int port_free_on_both_addresses() {
  for (;;) {
    const int port = unused_loopback_port();
    if (platform::can_bind_tcp("::1", port)) return port;
  }
}

std::string unreachable_manifest_url() {
  return "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/m.json";
}

// The text of a page's fetch of `url` with `init` (a JavaScript object), or the error it met.
std::string page_fetch(const browser::PageTarget& page, const std::string& url,
                       const std::string& init = "{}") {
  const Json value = evaluate_in_page(
      page, "fetch(" + Json(url).dump() + ", " + init +
                ").then(async r => r.status + ' ' + await r.text(), e => String(e))");
  return value.is_string() ? value.get<std::string>() : value.dump();
}

struct ServerLoopbackE2e : ::testing::Test {
  GamePage game;
  std::string game_url = game.url("?pwa=1&client=empty");
  TempDir work;
  ControllerApiStandIn api;

  LaunchSpec spec(int server_port, int debug_port) {
    work.write_file("bundle.js", BUNDLE);
    LaunchSpec s;
    s.args = {"--update-manifest-url",
              unreachable_manifest_url(),
              "--server-port",
              std::to_string(server_port),
              "--attach",
              "--debug-port",
              std::to_string(debug_port),
              "--url",
              game_url,
              "--bundle-file",
              (work / "bundle.js").string(),
              "--once",
              "--api-url",
              api.base_url()};
    return s;
  }
};

TEST_F(ServerLoopbackE2e, AProgramOnIpv6LoopbackOfThePortKeepsTheLauncherFromStarting) {
  HeadlessChromium chrome({game_url});
  const int port = port_free_on_both_addresses();
  auto squatter = Squatter::on("::1", port, squatter_answer(game.server().origin(), BUNDLE));
  LaunchSpec s = spec(port, chrome.debug_port());
  s.timeout_seconds = 30;  // a launcher that starts anyway runs until it is killed
  const RunResult result = run_binary(s);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("PalVorn could not start: Address already in use\n"), std::string::npos)
      << result.err;
  // Nothing reached the page, and the page reached nothing.
  const auto page = loaded_page(chrome.debug_port(), game_url);
  ASSERT_TRUE(page);
  EXPECT_EQ(evaluate_in_page(*page, "typeof window.__PALVORN_CONTROLLER_ORIGIN__"), "undefined");
  EXPECT_EQ(squatter->received(), "");
}

TEST_F(ServerLoopbackE2e, ALoginFromThePageReachesTheLauncherAlone) {
  HeadlessChromium chrome({game_url});
  const int port = port_free_on_both_addresses();
  LauncherProcess launcher(spec(port, chrome.debug_port()));
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  const std::string origin = injected_controller_origin(chrome.debug_port(), game_url);
  ASSERT_EQ(origin.rfind("http://localhost:" + std::to_string(port) + "/", 0), 0u)
      << launcher.err_so_far();
  const auto page = loaded_page(chrome.debug_port(), game_url);
  ASSERT_TRUE(page);

  // The browser sends the page's "localhost" traffic to [::1] when something listens there, so
  // a login that reaches the launcher below went where a squatter on [::1] would have taken it.
  {
    auto v4 = Squatter::on("127.0.0.1", 0, squatter_answer(game.server().origin(), "v4"));
    std::unique_ptr<Squatter> v6;
    while (!v6) {
      try {
        v6 = Squatter::on("::1", v4->port(), squatter_answer(game.server().origin(), "v6"));
      } catch (const NetworkError&) {
        v4 = Squatter::on("127.0.0.1", 0, squatter_answer(game.server().origin(), "v4"));
      }
    }
    EXPECT_EQ(page_fetch(*page, "http://localhost:" + std::to_string(v4->port()) + "/probe"),
              "200 v6");
  }

  // Neither address of the launcher's port can be taken now. A squatter that got one anyway
  // records what it receives.
  std::vector<std::unique_ptr<Squatter>> squatters;
  for (const char* address : {"::1", "127.0.0.1"}) {
    try {
      squatters.push_back(
          Squatter::on(address, port, squatter_answer(game.server().origin(), "squatted")));
      ADD_FAILURE() << "another program listens on " << address << " of the launcher's port";
    } catch (const NetworkError& e) {
      EXPECT_EQ(std::string(e.what()), "Address already in use") << address;
    }
  }

  const std::string login = page_fetch(
      *page, origin + "/auth/login",
      "{method: 'POST', headers: {'Content-Type': 'application/json'}, body: " +
          Json(Json{{"email", "page@example.com"}, {"password", PASSWORD}}.dump()).dump() + "}");
  ASSERT_EQ(login.rfind("200 ", 0), 0u) << login << launcher.err_so_far();
  const Json session = Json::parse(login.substr(4), nullptr, false);
  ASSERT_TRUE(session.is_object() && session["controller_session_id"].is_string()) << login;
  const std::string id = session["controller_session_id"].get<std::string>();
  EXPECT_EQ(page_fetch(*page, origin + "/scripts",
                       "{headers: {'X-Palvorn-Controller-Session': " + Json(id).dump() + "}}")
                .rfind("200 ", 0),
            0u);

  const auto logins = api.requests_to("/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].body.find(PASSWORD), std::string::npos);
  EXPECT_EQ(api.count("/scripts"), 1u);
  for (auto& squatter : squatters) EXPECT_EQ(squatter->received(), "");

  launcher.send_signal(SIGTERM);
  EXPECT_EQ(launcher.wait(10).status, 0);
}

}  // namespace
}  // namespace palvorn::test_support
