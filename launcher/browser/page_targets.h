// The browser's page targets, seen through its DevTools HTTP endpoints on http://127.0.0.1 at the
// debug port and steered over DevTools connections: list the pages, recognise game pages by
// their URL, open a new target, ask a game page whether a player is in the game, close the
// whole browser, and choose the page for the injection. Nothing is kept between calls; every
// call makes its own HTTP requests and its own DevTools connection, closed on every way out, so
// the operations may run on several threads at once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "launcher/browser/browser_settings.h"

namespace palvorn::browser {

// One page entry of /json/list: the members the launcher reads, parsed once where the list
// enters.
struct PageTarget {
  std::optional<std::string> url{};       // absent when the entry had no text "url"
  std::string web_socket_debugger_url{};  // the page endpoint; never empty
  std::string id{};                       // the browser's target id; "" when it sent none

  // The URL, or "" when absent.
  std::string url_or_empty() const { return url.value_or(""); }
  bool operator==(const PageTarget&) const = default;
};

// Sent exactly as written: null without a game client, false without a player, else true.
inline constexpr char PLAYER_PROBE[] =
    "window.gameClient == null ? null : window.gameClient.player == null ? false : true";

// Every operation takes the run's BrowserSettings: the HTTP settings of the /json requests, the
// DevTools time-outs and find_tab's waits.

// "http://127.0.0.1:{debug_port}{path}": never a name, which could resolve to [::1], where the
// browser does not listen and any program may.
std::string devtools_http_url(int debug_port, const std::string& path);

// GET of a DevTools HTTP endpoint with request_json, once require_own_devtools_port has passed
// (ForeignDevToolsPort otherwise, and nothing is sent).
nlohmann::ordered_json request_devtools_json(int debug_port, const std::string& path,
                                             const BrowserSettings& settings = {});

// The browser endpoint that /json/version names. Fails with "Chrome did not expose a browser
// DevTools WebSocket URL." when it names none, and with "Chrome named a DevTools WebSocket URL
// off this computer: {url}" when it is not on 127.0.0.1 (is_loopback_endpoint).
std::string browser_endpoint(int debug_port, const BrowserSettings& settings = {});

// Same scheme (in lower case), the same authority exactly as written, and the same path once
// trailing "/" are removed (an empty path counting as "/"); query and fragment are ignored.
bool is_matching_page(const std::string& current_url, const std::string& expected_url);

// The entries of /json/list whose "type" is "page" and that carry a non-empty
// "webSocketDebuggerUrl", in the browser's order. Fails with "Chrome returned an unexpected tab
// list." when the answer is not an array; failures of the request pass through unchanged (a
// refused connection stays a refused NetworkError).
std::vector<PageTarget> list_page_targets(int debug_port, const BrowserSettings& settings = {});

// The same reading of a /json/list answer that has been received and parsed.
std::vector<PageTarget> page_targets_of(const nlohmann::ordered_json& list);

// The page targets whose "url" (empty when absent) matches `url`.
std::vector<PageTarget> list_minibia_targets(int debug_port, const std::string& url,
                                             const BrowserSettings& settings = {});

// Asks the browser endpoint to open `url` in a new window; does not wait for the page. Fails
// with "Chrome did not expose a browser DevTools WebSocket URL." when /json/version has none.
void create_target(int debug_port, const std::string& url, const BrowserSettings& settings = {});

// Evaluates the player probe in the page. Absent when the command fails in any way or when the
// value is not a boolean. A failure to connect reaches the caller.
std::optional<bool> target_has_player(const PageTarget& tab, const BrowserSettings& settings = {});

// Closes the browser with all of its windows (Browser.close on the browser endpoint).
void close_minibia_client(int debug_port, const BrowserSettings& settings = {});

// The page to inject into. With a URL: the first matching page, else one opened for it and
// awaited; fails with "Chrome opened no debuggable Minibia page for {url}.". Without (empty):
// the first page of any URL, else "about:blank" opened; fails with "Chrome opened no debuggable
// page.".
PageTarget find_tab(int debug_port, const std::string& url, const BrowserSettings& settings = {});

}  // namespace palvorn::browser
