// Development mode's server stage. The development server is a program of the project
// (devserver/server.ts, run with Bun as `bun run dev` in the project root); the launcher only
// finds out whether one already answers on the server port, starts one when none does and the
// port is free, waits for its health answer, and hands back the child it started so that the
// start-up sequence can wait for it and end it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/config/launch_options.h"
#include "launcher/net/http.h"
#include "launcher/platform/process.h"
#include "launcher/platform/socket_owner.h"

namespace palvorn::server::dev {

// How the owner of a loopback listener is found; tests give their own.
using ListenerOwnerLookup = platform::ListenerOwner (*)(platform::LoopbackHost, int);

// The longest wait for a started server's health answer, and the pause between probes.
inline constexpr std::chrono::milliseconds START_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds PROBE_PAUSE{250};
// How much of a failed server's output its failure quotes, in characters.
inline constexpr std::size_t MAX_QUOTED_OUTPUT = 2000;

struct DevServerSettings {
  int port = 3100;
  // The game page; the server answers only its origin (PALVORN_GAME_URL).
  std::string game_url{};
  std::filesystem::path root{};  // the working directory: the project root
  // The program is looked up on PATH; the launcher's environment passes to it, with PORT and
  // PALVORN_GAME_URL set.
  std::vector<std::string> command{"bun", "run", "dev"};
  std::chrono::milliseconds start_timeout = START_TIMEOUT;
  std::chrono::milliseconds probe_pause = PROBE_PAUSE;
  net::HttpSettings http{};                       // for the health probe
  platform::ProcessLauncher* launcher = nullptr;  // null: real processes
  ListenerOwnerLookup listener_owner = platform::loopback_listener_owner;
};

// The settings of a launcher run: the --server-port port, the --url game and the project root.
DevServerSettings settings_for(const config::LaunchOptions& options, net::HttpSettings http);

// True when GET /palvorn/health (no Origin, Host localhost:{port}, 5-second time-out) answers
// with a JSON object whose "app" is "palvorn" at both loopback addresses of the port,
// 127.0.0.1 and [::1] (where the system has IPv6). The page reaches the server as localhost,
// [::1] first: a server that holds one address only leaves the other to any program, which
// can answer this route as well as the server does. Any network, status or JSON failure is
// false; only Interrupted passes.
bool is_palvorn_server(int port, const net::HttpSettings& http);

// The program to start for `found`, the Bun that PATH gave. On Windows, npm puts Bun's launcher
// in a project's node_modules/.bin as a `.cmd` shim, which CreateProcessW cannot start; the
// bun.exe that the same install put under node_modules/bun/bin is the program behind it and is
// started instead. Every other program, and a shim without that bun.exe, is started as found.
std::filesystem::path runnable_bun(const std::filesystem::path& found);

// True when a TCP socket can be bound to `port` now at 127.0.0.1 and at [::1] (where the
// system has IPv6), with address reuse on POSIX (a port that the last server left in TIME_WAIT
// is free).
bool can_bind_port(int port);

// Uses a development server that already answers and whose listeners belong to the user's own
// programs (prints "Palvorn server already running on http://localhost:{port}" and returns
// null; another user's server fails as a port held by something else), or starts one and waits for
// its health answer (prints "Started Palvorn server on http://localhost:{port}" and returns the
// child, whose output, from its start on, then goes to the launcher's standard error). The wait
// lasts the whole time-out even when the child ends early. Fails with Error: the port held by
// something else, no Bun on PATH, or no health answer after the wait (the child is then told to
// terminate and the message quotes the first MAX_QUOTED_OUTPUT characters of its output). An
// interrupt during the wait also tells the child to terminate.
std::unique_ptr<platform::Process> start_server(const DevServerSettings& settings);

}  // namespace palvorn::server::dev
