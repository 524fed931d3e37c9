#include "launcher/server/dev_server.h"

#include <cctype>
#include <chrono>
#include <iostream>
#include <string_view>

#include "launcher/config/resources.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/server/dev_port.h"

namespace palvorn::server::dev {

namespace {

// The health probe's time-out at each address, as request_json's.
constexpr std::chrono::milliseconds HEALTH_TIMEOUT = std::chrono::seconds(5);

const char BUN_MISSING[] =
    "Bun was not found in PATH. Install Bun or start the server manually with `bun run dev`.";

std::string server_url(int port) { return "http://localhost:" + std::to_string(port); }

// The first `count` characters of UTF-8 text (continuation bytes do not count), never cutting
// a character in two.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// GET /palvorn/health at one loopback address (a URL host: "127.0.0.1" or "[::1]"), named
// `localhost` in its Host as the page names the server, read as request_json reads.
bool answers_as_palvorn(const std::string& host, int port, const net::HttpSettings& http) {
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/palvorn/health";
  try {
    net::HttpRequest request;
    request.url = url;
    request.headers = {{"Host", "localhost:" + std::to_string(port)}};
    const auto response = net::urlopen(request, HEALTH_TIMEOUT, http);
    std::string body;
    while (body.size() <= net::MAX_JSON_BODY_BYTES) {
      std::string piece = response->read(net::MAX_JSON_BODY_BYTES + 1 - body.size());
      if (piece.empty()) break;
      body += piece;
    }
    response->close();
    if (body.size() > net::MAX_JSON_BODY_BYTES) return false;
    const net::Json health = net::parse_json_response(body, url);
    if (!health.is_object()) return false;
    const auto app = health.find("app");
    return app != health.end() && *app == "palvorn";
  } catch (const Error&) {
    return false;
  }
}

// A development server is reused only when the system says that the user's own programs hold
// the port: any user may listen on loopback and answer the health route as the server does,
// and the loader it serves runs in the game page.
bool listeners_are_own(int port, ListenerOwnerLookup lookup) {
  using platform::ListenerOwner;
  const ListenerOwner ipv6 = lookup(platform::LoopbackHost::IPV6, port);
  return lookup(platform::LoopbackHost::IPV4, port) == ListenerOwner::OWN_USER &&
         (ipv6 == ListenerOwner::OWN_USER || ipv6 == ListenerOwner::NONE);
}

std::unique_ptr<platform::Process> start_child(const DevServerSettings& settings) {
  if (settings.command.empty()) throw Error(BUN_MISSING);
  const auto program = platform::find_on_path(settings.command.front());
  if (!program) throw Error(BUN_MISSING);
  platform::ProcessSpec spec;
  spec.argv = settings.command;
  spec.argv.front() = runnable_bun(*program).string();
  spec.env = {{"PORT", std::to_string(settings.port)}, {"PALVORN_GAME_URL", settings.game_url}};
  spec.cwd = settings.root;
  spec.output = platform::ProcessOutput::CAPTURE;
  spec.new_process_group = true;
  // `bun run` does the work in a child of its own, which outlives a kill of the runner alone.
  spec.end_tree = true;
  platform::ProcessLauncher& launcher =
      settings.launcher ? *settings.launcher : platform::real_process_launcher();
  return launcher.start(spec);
}

// Probes until the server answers or the time-out has passed; the deadline is looked at only
// between probes, and a child that ends early does not shorten the wait. Reading the captured
// output between probes keeps a talkative child from stalling on a full pipe meanwhile.
bool wait_for_health(const DevServerSettings& settings, platform::Process& child) {
  using Clock = std::chrono::system_clock;
  const auto deadline = Clock::now() + settings.start_timeout;
  while (Clock::now() < deadline) {
    if (is_palvorn_server(settings.port, settings.http)) return true;
    child.captured_output();
    platform::interruptible_sleep(settings.probe_pause);
  }
  return is_palvorn_server(settings.port, settings.http);
}

}  // namespace

DevServerSettings settings_for(const config::LaunchOptions& options, net::HttpSettings http) {
  DevServerSettings settings;
  settings.port = options.server_port;
  settings.game_url = options.url;
  settings.root = config::project_root();
  settings.http = std::move(http);
  return settings;
}

std::filesystem::path runnable_bun(const std::filesystem::path& found) {
  std::string extension = found.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((extension != ".cmd" && extension != ".bat") || found.parent_path().filename() != ".bin") {
    return found;
  }
  const std::filesystem::path real = found.parent_path().parent_path() / "bun" / "bin" / "bun.exe";
  std::error_code ec;
  return std::filesystem::is_regular_file(real, ec) ? real : found;
}

bool is_palvorn_server(int port, const net::HttpSettings& http) {
  if (!answers_as_palvorn("127.0.0.1", port, http)) return false;
  return !has_ipv6_loopback() || answers_as_palvorn("[::1]", port, http);
}

bool can_bind_port(int port) {
  if (try_bind_loopback(LoopbackAddress::IPV4, port) != BindCheck::FREE) return false;
  return try_bind_loopback(LoopbackAddress::IPV6, port) != BindCheck::HELD;
}

std::unique_ptr<platform::Process> start_server(const DevServerSettings& settings) {
  const int port = settings.port;
  if (listeners_are_own(port, settings.listener_owner) && is_palvorn_server(port, settings.http)) {
    std::cout << "Palvorn server already running on " << server_url(port) << std::endl;
    return nullptr;
  }
  if (!can_bind_port(port)) {
    throw Error("Port " + std::to_string(port) +
                " is already in use by something that is not "
                "Palvorn.");
  }
  std::unique_ptr<platform::Process> child = start_child(settings);
  bool up = false;
  try {
    up = wait_for_health(settings, *child);
  } catch (...) {
    child->terminate();  // not yet the sequence's to clean up
    throw;
  }
  if (!up) {
    const std::string output = first_characters(child->captured_output(), MAX_QUOTED_OUTPUT);
    child->terminate();
    throw Error("Palvorn server did not start on port " + std::to_string(port) + ".\n" + output);
  }
  std::cout << "Started Palvorn server on " << server_url(port) << std::endl;
  // The author sees the running server's messages (a bundle's syntax error with its line, say)
  // on the launcher's terminal, as with `bun run dev` in a terminal of its own: what it wrote
  // while starting (a syntax error found at start), then the rest as it comes.
  std::cerr << std::flush;
  child->forward_output();
  return child;
}

}  // namespace palvorn::server::dev
