// How the launcher talks to the browser: the settings of the requests to its DevTools HTTP
// endpoints, the time-outs of its DevTools connections, how long the page and start-up waits
// last, and the logos that brand the installed web app. The run builds one value from its
// context and hands it to every browser operation; tests shorten the waits in their own value.
// A default value has the run's time-outs and waits, sends no User-Agent, and brands with the
// project tree's (or the packaged) logos.
#pragma once

#include <filesystem>

#include "launcher/browser/devtools_port.h"
#include "launcher/config/resources.h"
#include "launcher/net/http.h"
#include "launcher/platform/process.h"

namespace palvorn::browser {

// Seconds for the TCP connect, the handshake send and the handshake read.
inline constexpr double DEVTOOLS_CONNECT_TIMEOUT = 5;
// Seconds for each command after the handshake, from its send to its reply.
inline constexpr double DEVTOOLS_COMMAND_TIMEOUT = 30;

// How DevTools connections are made: their time-outs, and how the owner of a DevTools port is
// found before anything is sent to it.
struct DevToolsTimeouts {
  double connect = DEVTOOLS_CONNECT_TIMEOUT;
  double command = DEVTOOLS_COMMAND_TIMEOUT;  // for each command as a whole
  ListenerOwnerLookup listener_owner = platform::loopback_listener_owner;
};

// How long `find_tab` waits for pages it opened, in seconds.
struct FindTabWaits {
  double matching_page = 10;  // for a page matching the URL, counted from create_target's end
  double poll = 0.25;         // between two listings of the game pages
  double blank_page = 0.5;    // after opening "about:blank"
};

// How long `start_chrome` waits, in seconds.
struct StartChromeWaits {
  double existing_probe = 0.5;  // for a browser already on the debug port
  double debug_port = 20;       // for the started browser's debug port
  double game_page = 20;        // for a game page after the debug port answered
  double page_poll = 0.25;      // between two listings of the game pages
};

struct BrowserSettings {
  net::HttpSettings http;  // of the requests to /json/version and /json/list
  DevToolsTimeouts timeouts;
  FindTabWaits find_tab;
  StartChromeWaits start_chrome;
  std::filesystem::path logo_png = config::resource_path(config::LOGO_PNG);
  std::filesystem::path logo_ico = config::resource_path(config::LOGO_ICO);
  // A browser that ends at once under the superuser is told to be run as a normal user.
  bool as_superuser = platform::running_as_superuser();
};

}  // namespace palvorn::browser
