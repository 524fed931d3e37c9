// The watcher's operations in a real run. Placeholder for the browser operations until the
// browser module's page targets land.
#include <chrono>

#include "launcher/config/packaged_config.h"
#include "launcher/config/resources.h"
#include "launcher/injection/watcher.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/update/update_check.h"

namespace palvorn::injection {

namespace {

class RealWatcherOps : public WatcherOps {
 public:
  std::vector<Json> list_minibia_targets(int, const std::string&) override { unavailable(); }
  void inject_tab(const Json&, int, bool, const std::string&, const std::string&) override {
    unavailable();
  }
  void create_target(int, const std::string&) override { unavailable(); }
  void open_chrome_instance(int, const std::string&, const std::string&, bool) override {
    unavailable();
  }
  std::optional<bool> target_has_player(const Json&) override { unavailable(); }
  void close_minibia_client(int) override { unavailable(); }
  Json check_for_update(const std::string& manifest_url, const std::string& version) override {
    return update::check_for_update(manifest_url, version);
  }
  bool is_outdated_client_grace_expired(const Json&) override { return false; }
  bool is_packaged() override { return config::is_packaged(); }
  std::string app_version() override { return config::app_version(); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(double seconds) override { platform::interruptible_sleep(seconds); }

 private:
  [[noreturn]] static void unavailable() { throw Error("browser control not built yet"); }
};

}  // namespace

WatcherOps& real_watcher_ops() {
  static RealWatcherOps ops;
  return ops;
}

}  // namespace palvorn::injection
