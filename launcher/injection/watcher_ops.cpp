// The watcher's operations in a real run: the browser's page targets and launch, the update
// check, the monotonic clock and an interruptible sleep.
#include <chrono>

#include "launcher/browser/chrome.h"
#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/injection/injection.h"
#include "launcher/injection/watcher.h"
#include "launcher/platform/interrupt.h"
#include "launcher/update/update_check.h"
#include "launcher/util/duration.h"

namespace palvorn::injection {

namespace {

// Forwards each watcher operation to the browser, injection or update module, adding what the
// interface calls leave out: the run's browser settings (DevTools time-outs) for page work, and
// the HTTP settings and update trust for the re-check.
class RealWatcherOps : public WatcherOps {
 public:
  // The run is taken by value and moved in, so each instance keeps its own copy of the settings,
  // while the grant is only referenced and has to outlive the instance.
  RealWatcherOps(browser::LoopbackGrant& grant, WatcherRun run)
      : grant_(grant), run_(std::move(run)) {}
  void ensure_loopback_grant() override { grant_.ensure(); }
  std::vector<PageTarget> list_minibia_targets(int debug_port, const std::string& url) override {
    return browser::list_minibia_targets(debug_port, url, run_.browser);
  }
  void inject_tab(const PageTarget& target, const InjectionSettings& settings) override {
    injection::inject_tab(target, settings, run_.browser);
  }
  void create_target(int debug_port, const std::string& url) override {
    browser::create_target(debug_port, url, run_.browser);
  }
  void open_chrome_instance(int debug_port, const std::string& profile, const std::string& url,
                            bool app_window) override {
    browser::open_chrome_instance(debug_port, profile, url, app_window, run_.browser);
  }
  std::optional<bool> target_has_player(const PageTarget& target) override {
    return browser::target_has_player(target, run_.browser);
  }
  void close_minibia_client(int debug_port) override {
    browser::close_minibia_client(debug_port, run_.browser);
  }
  update::UpdateStatus check_for_update(const std::string& manifest_url,
                                        const std::string& version) override {
    // The trust configuration goes along with every re-check; WatcherRun holds it only for a
    // packaged run.
    return update::check_for_update(manifest_url, version, run_.http, run_.update_trust);
  }
  bool is_outdated_client_grace_expired(const update::UpdateStatus& status) override {
    return update::is_outdated_client_grace_expired(status);
  }
  // A steady clock, so the 300-second re-check schedule does not jump when the wall clock is
  // changed.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(double seconds) override {
    // Because the pause can be interrupted, this sleep is how Interrupted reaches the watch loop
    // and ends it.
    platform::interruptible_sleep(util::from_seconds(seconds));
  }

 private:
  browser::LoopbackGrant& grant_;
  const WatcherRun run_;
};

}  // namespace

std::unique_ptr<WatcherOps> make_real_watcher_ops(browser::LoopbackGrant& grant,
                                                  const WatcherRun& run) {
  // The const reference is copied into the constructor's by-value parameter and then moved, so the
  // returned operations do not depend on the caller's WatcherRun staying alive.
  return std::make_unique<RealWatcherOps>(grant, run);
}

}  // namespace palvorn::injection
