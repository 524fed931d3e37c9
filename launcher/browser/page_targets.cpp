#include "launcher/browser/page_targets.h"

#include <atomic>
#include <chrono>

#include "launcher/browser/ws_client.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/util/url.h"

namespace palvorn::browser {

namespace {

std::atomic<double> g_matching_wait{10};
std::atomic<double> g_poll_wait{0.25};
std::atomic<double> g_blank_wait{0.5};

std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool is_page_target(const Json& entry) {
  return text_member(entry, "type") == "page" &&
         !text_member(entry, "webSocketDebuggerUrl").empty();
}

std::string normalised_path(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

std::string browser_endpoint(int debug_port) {
  const Json version = net::request_json(devtools_http_url(debug_port, "/json/version"));
  const auto it = version.is_object() ? version.find("webSocketDebuggerUrl") : version.end();
  if (!version.is_object() || it == version.end() || !it->is_string()) {
    throw Error("Chrome did not expose a browser DevTools WebSocket URL.");
  }
  return it->get<std::string>();
}

// One command on a connection of its own; the connection closes on every way out.
Json browser_command(int debug_port, const std::string& method, const std::optional<Json>& params) {
  DevToolsWebSocket ws(browser_endpoint(debug_port));
  return ws.call(method, params);
}

std::optional<bool> boolean_at(const Json& reply) {
  const Json* node = &reply;
  for (const char* name : {"result", "result", "value"}) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(name);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_boolean()) return std::nullopt;
  return node->get<bool>();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PageTarget find_matching_tab(int debug_port, const std::string& url,
                             const std::vector<PageTarget>& pages) {
  for (const auto& page : pages) {
    if (is_matching_page(text_member(page, "url"), url)) return page;
  }
  create_target(debug_port, url);
  const FindTabWaits waits = find_tab_waits();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto found = list_minibia_targets(debug_port, url);
    if (!found.empty()) return found.front();
    if (seconds_since(start) >= waits.matching_page) break;
    platform::interruptible_sleep(waits.poll);
  }
  throw Error("Chrome opened no debuggable Minibia page for " + url + ".");
}

}  // namespace

FindTabWaits find_tab_waits() {
  return {g_matching_wait.load(), g_poll_wait.load(), g_blank_wait.load()};
}

void set_find_tab_waits_for_tests(const FindTabWaits& waits) {
  g_matching_wait.store(waits.matching_page);
  g_poll_wait.store(waits.poll);
  g_blank_wait.store(waits.blank_page);
}

std::string devtools_http_url(int debug_port, const std::string& path) {
  return "http://localhost:" + std::to_string(debug_port) + path;
}

bool is_matching_page(const std::string& current_url, const std::string& expected_url) {
  const util::UrlParts current = util::split_url(current_url);
  const util::UrlParts expected = util::split_url(expected_url);
  return current.scheme == expected.scheme && current.authority() == expected.authority() &&
         normalised_path(current.path) == normalised_path(expected.path);
}

std::vector<PageTarget> list_page_targets(int debug_port) {
  const Json list = net::request_json(devtools_http_url(debug_port, "/json/list"));
  if (!list.is_array()) throw Error("Chrome returned an unexpected tab list.");
  std::vector<PageTarget> pages;
  for (const auto& entry : list) {
    if (is_page_target(entry)) pages.push_back(entry);
  }
  return pages;
}

std::vector<PageTarget> list_minibia_targets(int debug_port, const std::string& url) {
  std::vector<PageTarget> matching;
  for (auto& page : list_page_targets(debug_port)) {
    if (is_matching_page(text_member(page, "url"), url)) matching.push_back(std::move(page));
  }
  return matching;
}

void create_target(int debug_port, const std::string& url) {
  Json params;
  params["url"] = url;
  params["newWindow"] = true;
  browser_command(debug_port, "Target.createTarget", params);
}

std::optional<bool> target_has_player(const PageTarget& tab) {
  const auto it = tab.is_object() ? tab.find("webSocketDebuggerUrl") : tab.end();
  if (!tab.is_object() || it == tab.end() || !it->is_string()) return std::nullopt;
  DevToolsWebSocket ws(it->get<std::string>());
  Json params;
  params["expression"] = PLAYER_PROBE;
  params["returnByValue"] = true;
  try {
    return boolean_at(ws.call("Runtime.evaluate", params));
  } catch (const Error&) {
    return std::nullopt;
  }
}

void close_minibia_client(int debug_port) {
  browser_command(debug_port, "Browser.close", std::nullopt);
}

PageTarget find_tab(int debug_port, const std::string& url) {
  const std::vector<PageTarget> pages = list_page_targets(debug_port);
  if (!url.empty()) return find_matching_tab(debug_port, url, pages);
  if (!pages.empty()) return pages.front();
  create_target(debug_port, "about:blank");
  platform::interruptible_sleep(find_tab_waits().blank_page);
  const std::vector<PageTarget> after = list_page_targets(debug_port);
  if (after.empty()) throw Error("Chrome opened no debuggable page.");
  return after.front();
}

}  // namespace palvorn::browser
