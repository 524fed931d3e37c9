/*
 * Reads the browser's page targets from its DevTools HTTP endpoints and sends single commands to
 * its browser or page endpoints over DevTools WebSocket connections. Every HTTP request goes
 * through request_devtools_json, which checks who owns the port before anything is sent. Every
 * browser command first fetches /json/version for the endpoint and then opens one connection for
 * that one command. Listed entries are kept only when they are of the "page" type with a loopback
 * endpoint, and game pages are picked out by is_matching_page. find_tab ties these together: it
 * lists the pages, looks for a match, opens a target when there is none, and then polls the list
 * until a page appears or the wait runs out.
 */
#include "launcher/browser/page_targets.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "launcher/browser/ws_client.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/util/url.h"

namespace palvorn::browser {

namespace {

using Json = nlohmann::ordered_json;

// Gives "" for a non-object, a missing member or a non-string member, so callers treat all three
// alike; an entry with no "type" is therefore dropped.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The entry as a page target; absent unless its "type" is "page" and it names an endpoint on
// the loopback host.
std::optional<PageTarget> page_target_of(const Json& entry) {
  if (text_member(entry, "type") != "page") return std::nullopt;
  PageTarget target;
  target.web_socket_debugger_url = text_member(entry, "webSocketDebuggerUrl");
  // A missing, null or "" endpoint is rejected here too, as listing entries 3, 4 and 9 in the
  // tests show, which is what keeps PageTarget's endpoint non-empty.
  if (!is_loopback_endpoint(target.web_socket_debugger_url)) return std::nullopt;
  const auto url = entry.find("url");
  // url stays absent rather than "" when the member is missing or is not text, so the two cases
  // stay distinct; id falls back to "".
  if (url != entry.end() && url->is_string()) target.url = url->get<std::string>();
  target.id = text_member(entry, "id");
  return target;
}

// Strips every trailing '/', so "/play//" becomes "/play", while "" and "//" both become "/".
std::string normalised_path(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

}  // namespace

Json request_devtools_json(int debug_port, const std::string& path,
                           const BrowserSettings& settings) {
  require_own_devtools_port(debug_port, settings.timeouts.listener_owner);
  return net::request_json(devtools_http_url(debug_port, path), settings.http);
}

std::string browser_endpoint(int debug_port, const BrowserSettings& settings) {
  const Json version = request_devtools_json(debug_port, "/json/version", settings);
  // find is called only on an object; for any other value `it` stays at end(), so the single check
  // below also covers arrays, strings and numbers.
  const auto it = version.is_object() ? version.find("webSocketDebuggerUrl") : version.end();
  if (!version.is_object() || it == version.end() || !it->is_string()) {
    throw Error("Chrome did not expose a browser DevTools WebSocket URL.");
  }
  const std::string url = it->get<std::string>();
  // Every later command travels over this endpoint, so one off the loopback host is refused before
  // any connection is made.
  if (!is_loopback_endpoint(url)) {
    throw Error("Chrome named a DevTools WebSocket URL off this computer: " + url);
  }
  return url;
}

namespace {

// One command on a connection of its own; the connection closes on every way out.
Json browser_command(int debug_port, const std::string& method, const std::optional<Json>& params,
                     const BrowserSettings& settings) {
  // ws is destroyed on return or on throw, which closes the connection either way; each command
  // costs one /json/version request for the endpoint.
  DevToolsWebSocket ws(browser_endpoint(debug_port, settings), settings.timeouts);
  return ws.call(method, params);
}

std::optional<bool> boolean_at(const Json& reply) {
  const Json* node = &reply;
  // Walks reply.result.result.value, the shape of a Runtime.evaluate answer; any missing or
  // non-object level, or a non-boolean leaf, gives absent.
  for (const char* name : {"result", "result", "value"}) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(name);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_boolean()) return std::nullopt;
  return node->get<bool>();
}

PageTarget find_matching_tab(int debug_port, const std::string& url,
                             const std::vector<PageTarget>& pages,
                             const BrowserSettings& settings) {
  // The pages the caller already listed are tried first, so no target is opened when one of them
  // matches.
  for (const auto& page : pages) {
    if (is_matching_page(page.url_or_empty(), url)) return page;
  }
  create_target(debug_port, url, settings);
  const FindTabWaits& waits = settings.find_tab;
  const auto start = std::chrono::steady_clock::now();
  // Lists at least once after opening, even with a zero wait, and checks the time only after each
  // listing, so the last look may land just past matching_page.
  for (;;) {
    const auto found = list_minibia_targets(debug_port, url, settings);
    if (!found.empty()) return found.front();
    if (std::chrono::steady_clock::now() - start >= waits.matching_page) break;
    platform::interruptible_sleep(waits.poll);
  }
  throw Error("Chrome opened no debuggable Minibia page for " + url + ".");
}

}  // namespace

std::string devtools_http_url(int debug_port, const std::string& path) {
  // The port is written in decimal and the path is appended as given, with no '/' added.
  return "http://127.0.0.1:" + std::to_string(debug_port) + path;
}

bool is_matching_page(const std::string& current_url, const std::string& expected_url) {
  const util::UrlParts current = util::split_url(current_url);
  const util::UrlParts expected = util::split_url(expected_url);
  // The authority is compared exactly as written, so a different host case, an explicit default
  // port or user info all fail to match.
  return current.scheme == expected.scheme && current.authority() == expected.authority() &&
         normalised_path(current.path) == normalised_path(expected.path);
}

std::vector<PageTarget> list_page_targets(int debug_port, const BrowserSettings& settings) {
  return page_targets_of(request_devtools_json(debug_port, "/json/list", settings));
}

std::vector<PageTarget> page_targets_of(const Json& list) {
  if (!list.is_array()) throw Error("Chrome returned an unexpected tab list.");
  std::vector<PageTarget> pages;
  for (const auto& entry : list) {
    if (std::optional<PageTarget> page = page_target_of(entry)) pages.push_back(std::move(*page));
  }
  return pages;
}

std::vector<PageTarget> list_minibia_targets(int debug_port, const std::string& url,
                                             const BrowserSettings& settings) {
  std::vector<PageTarget> matching;
  // Each call makes a fresh /json/list request, which is what lets find_matching_tab poll through
  // it.
  for (auto& page : list_page_targets(debug_port, settings)) {
    if (is_matching_page(page.url_or_empty(), url)) matching.push_back(std::move(page));
  }
  return matching;
}

void create_target(int debug_port, const std::string& url, const BrowserSettings& settings) {
  Json params;
  params["url"] = url;
  // The reply is discarded, so the call returns once the browser answers the command, not once the
  // page has loaded.
  params["newWindow"] = true;
  browser_command(debug_port, "Target.createTarget", params, settings);
}

std::optional<bool> target_has_player(const PageTarget& tab, const BrowserSettings& settings) {
  // Built outside the try, so a failure to connect reaches the caller; only an Error thrown by the
  // call itself becomes absent.
  DevToolsWebSocket ws(tab.web_socket_debugger_url, settings.timeouts);
  Json params;
  params["expression"] = PLAYER_PROBE;
  params["returnByValue"] = true;
  try {
    return boolean_at(ws.call("Runtime.evaluate", params));
  } catch (const Error&) {
    return std::nullopt;
  }
}

void close_minibia_client(int debug_port, const BrowserSettings& settings) {
  browser_command(debug_port, "Browser.close", std::nullopt, settings);
}

PageTarget find_tab(int debug_port, const std::string& url, const BrowserSettings& settings) {
  const std::vector<PageTarget> pages = list_page_targets(debug_port, settings);
  if (!url.empty()) return find_matching_tab(debug_port, url, pages, settings);
  if (!pages.empty()) return pages.front();
  // With no URL and no pages, a blank page is opened, followed by one fixed blank_page sleep and
  // exactly one more listing, with no polling.
  create_target(debug_port, "about:blank", settings);
  platform::interruptible_sleep(settings.find_tab.blank_page);
  const std::vector<PageTarget> after = list_page_targets(debug_port, settings);
  if (after.empty()) throw Error("Chrome opened no debuggable page.");
  return after.front();
}

}  // namespace palvorn::browser
