#include "launcher/injection/injection.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <set>

#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/util/strings.h"

namespace palvorn::injection {

namespace {

// Page endpoints warned about as blocked that have not given another answer since. Main
// thread only.
std::set<std::string>& blocked_page_warnings() {
  static std::set<std::string> warnings;
  return warnings;
}

// The text of a member that is a non-empty string, else empty.
std::string text_member(const nlohmann::ordered_json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// The first line of what the page says of a failed fetch, also with its stack below it.
constexpr char FAILED_FETCH[] = "TypeError: Failed to fetch";

// Asks the page for its origin's loopback permission; the browser refuses the page's loopback
// fetches while it is "prompt" (nobody answered) or "denied". A browser that does not know the
// permission, or a page that cannot answer, does not count as refusing.
constexpr char LOOPBACK_PERMISSION_QUERY[] =
    "navigator.permissions.query({name: \"loopback-network\"}).then((s) => s.state, () => \"\")";

// The browser's description of a thrown error or a rejected promise; absent when there is none.
std::optional<std::string> exception_message(const nlohmann::ordered_json& reply) {
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return std::nullopt;
  const auto details = result->find("exceptionDetails");
  if (details == result->end() || !details->is_object()) return std::nullopt;
  std::string message;
  const auto exception = details->find("exception");
  if (exception != details->end()) message = text_member(*exception, "description");
  if (message.empty()) message = text_member(*details, "text");
  if (message.empty()) message = "Palvorn injection failed";
  return message;
}

// reply.result.result.value, absent when a member is missing.
std::optional<nlohmann::ordered_json> answer_value(const nlohmann::ordered_json& reply) {
  const nlohmann::ordered_json* node = &reply;
  for (const char* name : {"result", "result", "value"}) {
    if (!node->is_object()) return std::nullopt;
    const auto found = node->find(name);
    if (found == node->end()) return std::nullopt;
    node = &*found;
  }
  return *node;
}

nlohmann::ordered_json evaluate(const std::string& endpoint, const std::string& expression,
                                const browser::DevToolsTimeouts& timeouts) {
  browser::DevToolsWebSocket ws(endpoint, timeouts);
  try {
    ws.call("Runtime.enable");
    auto reply = ws.call("Runtime.evaluate", nlohmann::ordered_json{{"expression", expression},
                                                                    {"awaitPromise", true},
                                                                    {"returnByValue", true}});
    ws.close();
    return reply;
  } catch (...) {
    ws.close();
    throw;
  }
}

// True while the page still shows the browser's initial empty document: its own document has
// not been committed yet, so it cannot answer for the game page.
bool shows_initial_document(const PageTarget& tab, const browser::DevToolsTimeouts& timeouts) {
  if (tab.url == "about:blank") return false;
  try {
    browser::DevToolsWebSocket ws(tab.web_socket_debugger_url, timeouts);
    const auto reply =
        ws.call("Runtime.evaluate",
                nlohmann::ordered_json{{"expression", "location.href"}, {"returnByValue", true}});
    ws.close();
    const auto value = answer_value(reply);
    return value && value->is_string() && value->get<std::string>() == "about:blank";
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Waits up to `seconds` for the page to commit its own document.
void wait_for_page_document(const PageTarget& tab, double seconds,
                            const browser::DevToolsTimeouts& timeouts) {
  if (tab.web_socket_debugger_url.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (shows_initial_document(tab, timeouts) && std::chrono::steady_clock::now() < deadline) {
    platform::interruptible_sleep(std::chrono::milliseconds(100));
  }
}

bool page_lacks_loopback_access(const std::string& endpoint,
                                const browser::DevToolsTimeouts& timeouts) {
  try {
    browser::DevToolsWebSocket ws(endpoint, timeouts);
    const auto reply = ws.call("Runtime.evaluate",
                               nlohmann::ordered_json{{"expression", LOOPBACK_PERMISSION_QUERY},
                                                      {"awaitPromise", true},
                                                      {"returnByValue", true}});
    ws.close();
    const auto value = answer_value(reply);
    return value && (*value == "prompt" || *value == "denied");
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Fails with the page's own message, or with LoopbackAccessRefused when that message is a
// failed fetch that the browser's Local Network Access explains.
void raise_injection_failure(const nlohmann::ordered_json& reply, const PageTarget& tab,
                             const browser::DevToolsTimeouts& timeouts) {
  const std::optional<std::string> message = exception_message(reply);
  if (!message) return;
  if (message->substr(0, message->find('\n')) == FAILED_FETCH &&
      page_lacks_loopback_access(tab.web_socket_debugger_url, timeouts)) {
    const std::optional<browser::WebOrigin> origin = browser::web_origin_of(tab.url_or_empty());
    throw LoopbackAccessRefused(origin ? origin->serialized() : "");
  }
  // The page's own text: whoever prints the failure prints it as it is.
  throw Error(util::peer_text(*message));
}

}  // namespace

std::string loopback_refused_message(const std::string& page_origin) {
  const std::string site = page_origin.empty() ? "the Minibia game page" : page_origin;
  return "The browser refused the Minibia game page access to PalVorn on this device. To allow "
         "it, open the site settings of " +
         site +
         " in the browser, set \"Access other apps and services on this device\" to Allow, then "
         "reload Minibia.";
}

LoopbackAccessRefused::LoopbackAccessRefused(const std::string& page_origin)
    : Error(loopback_refused_message(page_origin)) {}

bool inject_tab(const PageTarget& tab, const InjectionSettings& settings,
                const browser::BrowserSettings& browser) {
  if (tab.web_socket_debugger_url.empty()) {
    throw Error("Selected tab does not expose a DevTools WebSocket URL.");
  }
  const std::string& endpoint_url = tab.web_socket_debugger_url;
  const std::string expression =
      build_injection_expression(settings.server_port, settings.dev, settings.controller_secret,
                                 settings.bundle_sha256, settings.version);
  const auto reply = evaluate(endpoint_url, expression, browser.timeouts);
  raise_injection_failure(reply, tab, browser.timeouts);

  const auto value = answer_value(reply);
  const std::string text = value && value->is_string() ? value->get<std::string>() : "";
  const std::string target_url = tab.url.value_or("unknown");

  auto& warnings = blocked_page_warnings();
  if (value && value->is_string() && text == BLOCKED_GAME_PAGE_RESULT) {
    // A page that is still loading answers from the browser's initial empty document, which is
    // no secure context either; that is no blocked game page, and the next scan injects it.
    if (shows_initial_document(tab, browser.timeouts)) return false;
    if (warnings.insert(endpoint_url).second) {
      std::cerr << "Palvorn is waiting because the Minibia game page is blocked or has an invalid "
                   "certificate. Enable the VPN, then reload or reopen Minibia."
                << std::endl;
    }
    return false;
  }
  warnings.erase(endpoint_url);
  if (settings.dev && text != ALREADY_INJECTED_RESULT) {
    std::cout << util::peer_text(text.empty() ? "Palvorn injection requested" : text) << ": "
              << util::peer_text(target_url) << std::endl;
  }
  return text != ALREADY_INJECTED_RESULT;
}

void clear_blocked_page_warnings() { blocked_page_warnings().clear(); }

}  // namespace palvorn::injection

namespace palvorn::injection {

void inject(int debug_port, const std::string& url, const InjectionSettings& settings,
            const browser::BrowserSettings& browser) {
  const PageTarget tab = browser::find_tab(debug_port, url, browser);
  // A freshly started browser lists the game page before the page has loaded.
  wait_for_page_document(tab, FIRST_PAGE_LOAD_WAIT_SECONDS, browser.timeouts);
  inject_tab(tab, settings, browser);
}

}  // namespace palvorn::injection
