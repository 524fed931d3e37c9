// The watch stage: the target watcher, which keeps every game page injected, announces a missing
// client once, re-checks for updates every 300 seconds and closes an idle, long-outdated packaged
// client; and the new-client prompt, which opens one more client per line on standard input.
// The watcher runs on the main thread, the prompt on a detached background thread; they share
// nothing. Everything the watcher calls goes through `WatcherOps`, so tests replace the browser,
// the update check and the clock.
#pragma once

#include <chrono>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/browser/browser_settings.h"
#include "launcher/browser/page_targets.h"
#include "launcher/config/packaged_config.h"
#include "launcher/injection/injection.h"
#include "launcher/net/http.h"
#include "launcher/update/update_check.h"

namespace palvorn::browser {
class LoopbackGrant;
}  // namespace palvorn::browser

namespace palvorn::injection {

inline constexpr double UPDATE_RECHECK_INTERVAL_SECONDS = 300;
inline constexpr double POLL_FLOOR_SECONDS = 0.25;
inline constexpr double PAUSE_AFTER_OPENING_SECONDS = 1;
inline constexpr int WINDOWS_CONNECTION_REFUSED = 10061;
// Clients the watcher opens, one per scan, for listings without a game page before it waits
// for a game page or a refusal (or Enter).
inline constexpr int MAX_OPENS_WITHOUT_PAGE = 3;

inline constexpr char NO_CLIENT_WARNING[] =
    "No Minibia client found. Press ENTER to open new client.";

// What the watcher hands to the browser, the update check and the clock.
class WatcherOps {
 public:
  virtual ~WatcherOps() = default;
  virtual std::vector<PageTarget> list_minibia_targets(int debug_port, const std::string& url) = 0;
  // Gives the game origin its loopback permission in the browser now on the debug port, unless
  // that browser already holds it (see browser::LoopbackGrant::ensure).
  virtual void ensure_loopback_grant() = 0;
  virtual void inject_tab(const PageTarget& target, const InjectionSettings& settings) = 0;
  virtual void create_target(int debug_port, const std::string& url) = 0;
  virtual void open_chrome_instance(int debug_port, const std::string& profile,
                                    const std::string& url, bool app_window) = 0;
  virtual std::optional<bool> target_has_player(const PageTarget& target) = 0;
  virtual void close_minibia_client(int debug_port) = 0;
  virtual update::UpdateStatus check_for_update(const std::string& manifest_url,
                                                const std::string& version) = 0;
  virtual bool is_outdated_client_grace_expired(const update::UpdateStatus& status) = 0;
  // The monotonic clock.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Interruptible pause.
  virtual void sleep(double seconds) = 0;
};

// What the real operations take from the run: how the browser is reached, and how the update
// re-check goes out (with the trust configuration of a packaged run).
struct WatcherRun {
  browser::BrowserSettings browser;
  net::HttpSettings http;
  std::optional<config::PackagedConfig> update_trust;
};

// The operations of a real run; the grant is held for the whole run.
std::unique_ptr<WatcherOps> make_real_watcher_ops(browser::LoopbackGrant& grant,
                                                  const WatcherRun& run);

struct WatchSettings {
  int debug_port = 9222;
  std::string profile;
  std::string url;
  InjectionSettings injection;  // its `dev` also keeps the outdated-client rule off, and its
                                // `version` is the one the update re-check names
  bool packaged = false;        // only packaged runs close an outdated client
  double poll_interval = 1.0;
  bool app_window = true;
  bool attach = false;
  std::string update_manifest_url;
  std::optional<update::UpdateStatus> update_status;  // absent counts as a current build
};

// Runs the watcher until it has closed an outdated, idle client. Never fails on account of the
// browser, the pages or the network; only Interrupted (from ops.sleep) leaves it otherwise.
void watch_minibia_targets(const WatchSettings& settings, WatcherOps& ops, std::ostream& out,
                           std::ostream& err);

// The prompt's body: one client per line of `in`; returns when `in` ends.
void watch_for_new_instances(int debug_port, const std::string& profile, const std::string& url,
                             bool app_window, bool attach, WatcherOps& ops, std::istream& in,
                             std::ostream& out, std::ostream& err);

// Stage S6: the two lines, the prompt on a detached thread reading standard input, then the
// watcher on this thread. `grant` is sent again to every new browser the watcher finds.
void run_watch_stage(const WatchSettings& settings, browser::LoopbackGrant& grant,
                     const WatcherRun& run);

// True when the failure is a refused TCP connection (ECONNREFUSED, or 10061 on Windows).
bool is_connection_refused(const std::exception& error);

}  // namespace palvorn::injection
