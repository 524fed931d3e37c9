// How the launcher talks to the browser: the settings of the requests to its DevTools HTTP
// endpoints, the time-outs of its DevTools connections, how long the page and start-up waits
// last, and the logos that brand the installed web app. The run builds one value from its
// context and hands it to every browser operation; tests shorten the waits in their own value.
// A default value has the run's time-outs and waits, sends no User-Agent, and brands with the
// project tree's (or the packaged) logos.
#pragma once

#include <chrono>
#include <filesystem>

#include "launcher/browser/devtools_port.h"
#include "launcher/config/resources.h"
#include "launcher/net/http.h"
#include "launcher/platform/process.h"

namespace palvorn::browser {

// For the TCP connect, the handshake send and the handshake read.
inline constexpr std::chrono::milliseconds DEVTOOLS_CONNECT_TIMEOUT = std::chrono::seconds(5);
// For each command after the handshake, from its send to its reply.
inline constexpr std::chrono::milliseconds DEVTOOLS_COMMAND_TIMEOUT = std::chrono::seconds(30);

// How DevTools connections are made: their time-outs, and how the owner of a DevTools port is
// found before anything is sent to it.
struct DevToolsTimeouts {
  std::chrono::milliseconds connect = DEVTOOLS_CONNECT_TIMEOUT;
  std::chrono::milliseconds command = DEVTOOLS_COMMAND_TIMEOUT;  // for each command as a whole
  ListenerOwnerLookup listener_owner = platform::loopback_listener_owner;
};

// How long `find_tab` waits for pages it opened.
struct FindTabWaits {
  // for a page matching the URL, counted from create_target's end
  std::chrono::milliseconds matching_page = std::chrono::seconds(10);
  std::chrono::milliseconds poll{250};        // between two listings of the game pages
  std::chrono::milliseconds blank_page{500};  // after opening "about:blank"
};

// How long `start_chrome` waits.
struct StartChromeWaits {
  std::chrono::milliseconds existing_probe{500};  // for a browser already on the debug port
  std::chrono::milliseconds debug_port = std::chrono::seconds(20);  // for the started browser's
  std::chrono::milliseconds game_page = std::chrono::seconds(20);   // after the port answered
  std::chrono::milliseconds page_poll{250};  // between two listings of the game pages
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
