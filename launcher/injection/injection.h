// Bundle injection: one JavaScript expression, evaluated in a game page over DevTools, makes the
// page fetch the bundle from the local server, check its SHA-256, hand it the launcher's globals
// and run it. The bundle's bytes never pass through the DevTools connection.
// Injections run on the main thread only; the blocked-page warnings have no lock.
#pragma once

#include <string>

#include "launcher/browser/browser_settings.h"
#include "launcher/browser/page_targets.h"
#include "launcher/platform/errors.h"

namespace palvorn::injection {

using browser::PageTarget;

inline constexpr char BLOCKED_GAME_PAGE_RESULT[] = "Minibia game page is blocked or insecure";
inline constexpr char ALREADY_INJECTED_RESULT[] = "Palvorn already injected";

// The bundle fetch failed because the browser does not let the page's origin reach this device
// (Local Network Access): the page's own permission state says so. The message tells the
// player how to allow it.
class LoopbackAccessRefused : public Error {
 public:
  explicit LoopbackAccessRefused(const std::string& page_origin);
};

// The message of LoopbackAccessRefused for a page on `page_origin` ("https://minibia.com");
// an empty origin names the game page in words instead.
std::string loopback_refused_message(const std::string& page_origin);

// "http://localhost:{server_port}", followed by "/" and the secret when one is given.
std::string controller_origin(int server_port, const std::string& controller_secret);

// The expression for one injection. `version` is the launcher's version text.
std::string build_injection_expression(int server_port, bool dev,
                                       const std::string& controller_secret,
                                       const std::string& bundle_sha256,
                                       const std::string& version);

// What an injection puts into a page besides the bundle itself.
struct InjectionSettings {
  int server_port = 3100;           // the local server's bound port, or --server-port without one
  bool dev = false;                 // the hot-reload loader instead of the production bundle
  std::string controller_secret{};  // empty without a local server
  std::string bundle_sha256{};      // empty: the page checks no hash
  std::string version{};            // the launcher's version text, handed to the page
};

// Injects one page. True for a fresh injection, false when the page answered that it is blocked
// or already injected. Fails with LoopbackAccessRefused when the bundle fetch failed and the
// page lacks the loopback permission, with Error (the page's description of a thrown error), or
// passes DevTools failures through unchanged (a refused connection stays refused). The DevTools
// connections use the time-outs of `browser`.
bool inject_tab(const PageTarget& tab, const InjectionSettings& settings,
                const browser::BrowserSettings& browser = {});

// How long the first injection waits for a listed game page to commit its own document.
inline constexpr double FIRST_PAGE_LOAD_WAIT_SECONDS = 20;

// Picks the page with find_tab, waits until it no longer shows the browser's initial empty
// document, and injects it.
void inject(int debug_port, const std::string& url, const InjectionSettings& settings,
            const browser::BrowserSettings& browser = {});

// Forgets every blocked-page warning (tests).
void clear_blocked_page_warnings();

}  // namespace palvorn::injection
