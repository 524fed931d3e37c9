// The start-up sequence. run_launcher reads like the stage table; each stage is one function.
// S0 and S1 end the run themselves when they must; S2 to S7 run in one guarded region that
// turns an interrupt into status 0 and an uncaught failure into the failure report and status
// 1, and then always cleans up. The process ends through end_process, which removes the
// packaged resources and does not wait for detached threads.
#include "launcher/startup/startup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/browser/browser_stage.h"
#include "launcher/browser/loopback_access.h"
#include "launcher/config/cli.h"
#include "launcher/config/http_settings.h"
#include "launcher/config/launch_options.h"
#include "launcher/config/packaged_config.h"
#include "launcher/config/resources.h"
#include "launcher/config/run_context.h"
#include "launcher/injection/injection.h"
#include "launcher/injection/watcher.h"
#include "launcher/platform/descriptors.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/process.h"
#include "launcher/server/dev_server.h"
#include "launcher/server/server_stage.h"
#include "launcher/startup/controller_lock.h"
#include "launcher/startup/failure_report.h"
#include "launcher/update/update_gate.h"

namespace palvorn::startup {

namespace {

const char ALREADY_RUNNING[] =
    "Palvorn controller is already running. It will auto-inject new Minibia PWA instances.";
const char ALREADY_RUNNING_TITLE[] = "PalVorn is already running";

// What the sequence holds from stage to stage. Only the main thread touches it.
struct RunState {
  config::RunContext context;  // S0; never changed afterwards
  browser::BrowserSettings browser_settings;
  config::LaunchOptions options;
  update::UpdateStatus update_status;
  std::optional<ControllerLock> lock;             // S2; absent with --once
  std::unique_ptr<platform::Process> dev_server;  // S3 with --dev, when this run started it
  server::ServerStage server;                     // S3; no server with --dev or --no-server
  // S4: the game origin's loopback permission, held until the process ends.
  std::unique_ptr<browser::LoopbackGrant> loopback_grant;
  std::string stage = "S0";  // the stage running now, for the report
};

// Ends the process with `status`. Detached threads (request threads, the prompt) may still
// run, so static destructors are skipped: the streams are flushed by hand instead.
[[noreturn]] void end_process(int status) {
  config::remove_packaged_resources();
  std::cout.flush();
  std::cerr.flush();
  // Only the output streams: flushing every stream would lock stdin, which the new-client
  // prompt's thread holds while it waits for a line, and the process would never end.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// S0: the packaged resources and the run context, then the command line.
std::optional<int> read_command_line(int argc, char** argv, RunState& run) {
  try {
    config::open_packaged_resources();
    run.context = config::make_run_context();
    run.browser_settings = browser::browser_settings(run.context);
    run.options = config::parse_args(std::vector<std::string>(argv + 1, argv + argc), run.context);
    return std::nullopt;
  } catch (const config::CommandLineExit& exit) {
    return exit.status;  // help or a usage error, already printed
  } catch (const Interrupted&) {
    return 0;
  } catch (const std::exception& error) {
    report_startup_failure(error, "S0");
    return 1;
  }
}

// The update gate's refusals, reported as start-up failures of S1.
class GateRefusalReport final : public update::RefusalReporter {
 public:
  void report_refusal(const std::string& message, const std::string& cause) override {
    report_startup_failure(message, "S1", cause);
  }
};

// S1: the update gate reports its own refusals; anything that still escapes it is reported
// here, so that no failure ends the process without a report.
std::optional<int> pass_update_gate(RunState& run) {
  run.stage = "S1";
  try {
    GateRefusalReport refusals;
    update::GateOutcome outcome = update::run_update_gate(run.options, run.context, refusals);
    if (outcome.exit_status) return outcome.exit_status;
    run.update_status = std::move(outcome.status);
    return std::nullopt;
  } catch (const Interrupted&) {
    return 0;
  } catch (const std::exception& error) {
    report_startup_failure(error, run.stage);
    return 1;
  }
}

// S2: unless --once. Absent: go on; a status: another launcher holds the lock.
std::optional<int> take_controller_lock(RunState& run) {
  if (run.options.once) return std::nullopt;
  run.lock = acquire_controller_lock();
  if (run.lock) return std::nullopt;
  std::cout << ALREADY_RUNNING << std::endl;
  show_packaged_message(ALREADY_RUNNING_TITLE, ALREADY_RUNNING);
  return 0;
}

// S3: unless --no-server. From here on the local server's bound port is the server port.
void start_server(RunState& run) {
  if (run.options.no_server) return;
  if (run.options.dev) {
    // Left empty when a development server already answers. The --server-port option stays,
    // with no controller secret and no bundle hash.
    run.dev_server =
        server::dev::start_server(server::dev::settings_for(run.options, run.context.http));
    return;
  }
  run.server = server::run_server_stage(run.options, run.context, run.update_status);
}

// S4: attach to the browser, or find and start one; then let the game page reach this device.
void start_browser(RunState& run) {
  // The handle of a browser this run started is dropped at once: the browser is never closed
  // by the launcher, and once it ends (closed by the user, or crashed) it is collected.
  browser::run_browser_stage(run.options, run.browser_settings);
  run.loopback_grant = std::make_unique<browser::LoopbackGrant>(
      run.options.debug_port, run.options.url, run.browser_settings);
  run.loopback_grant->ensure();
}

// The local server's bound port, or --server-port without one.
int server_port(const RunState& run) {
  return run.server.server ? run.server.port : run.options.server_port;
}

// What every injection of this run puts into a page: the local server's port, secret and bundle
// hash (empty without one).
injection::InjectionSettings injection_settings(const RunState& run) {
  injection::InjectionSettings settings;
  settings.server_port = server_port(run);
  settings.dev = run.options.dev;
  settings.controller_secret = run.server.secret;
  settings.bundle_sha256 = run.server.bundle_sha256;
  settings.version = run.context.version;
  return settings;
}

// S5: the first injection.
void inject_first_page(RunState& run) {
  injection::inject(run.options.debug_port, run.options.url, injection_settings(run),
                    run.browser_settings);
}

// S6: the watcher on this thread and the new-client prompt on a background thread.
void watch_game_pages(RunState& run) {
  injection::WatchSettings settings;
  settings.debug_port = run.options.debug_port;
  settings.profile = run.options.profile;
  settings.url = run.options.url;
  settings.injection = injection_settings(run);
  settings.packaged = run.context.packaged;
  settings.poll_interval = run.options.poll_interval;
  settings.app_window = !run.options.tab;
  settings.attach = run.options.attach;
  settings.update_manifest_url = run.options.update_manifest_url;
  settings.update_status = run.update_status;
  injection::WatcherRun watcher_run;
  watcher_run.browser = run.browser_settings;
  watcher_run.http = run.context.http;
  watcher_run.update_trust = run.context.update_trust();
  injection::run_watch_stage(settings, *run.loopback_grant, watcher_run);
}

// S7: the final wait. With a local server it ends only by an interrupt.
int final_wait(RunState& run) {
  std::cout << "PalVorn running " << run.context.version << "." << std::endl;
  if (run.dev_server) {
    while (run.dev_server->running()) platform::interruptible_sleep(std::chrono::seconds(1));
  }
  if (!run.server.server) return 0;
  for (;;) platform::interruptible_sleep(std::chrono::seconds(1));
}

int run_stages(RunState& run) {
  run.stage = "S2";
  if (std::optional<int> status = take_controller_lock(run)) return *status;
  platform::check_interrupt();
  run.stage = "S3";
  start_server(run);
  platform::check_interrupt();
  run.stage = "S4";
  start_browser(run);
  platform::check_interrupt();
  run.stage = "S5";
  inject_first_page(run);
  platform::check_interrupt();
  if (!run.options.once) {
    run.stage = "S6";
    watch_game_pages(run);  // returns only after closing an outdated, idle client
  }
  run.stage = "S7";
  return final_wait(run);
}

// In this order on every way out of the guarded region. The browser is left running.
void clean_up(RunState& run) noexcept {
  try {
    if (run.dev_server && run.dev_server->running()) run.dev_server->terminate();
  } catch (...) {
  }
  server::stop_server_stage(run.server);
  run.lock.reset();
}

// S2 to S7. The failure report comes before the clean-up, while the lock and the server are
// still held.
int guarded_region(RunState& run) {
  int status = 1;
  try {
    status = run_stages(run);
  } catch (const Interrupted&) {
    status = 0;
  } catch (const std::exception& error) {
    report_startup_failure(error, run.stage);
  } catch (...) {
    report_startup_failure(Error("An unexpected failure occurred."), run.stage);
  }
  clean_up(run);
  return status;
}

}  // namespace

int run_launcher(int argc, char** argv) {
  platform::install_interrupt_handling();  // before any thread starts
  platform::raise_descriptor_limit();      // each connection to the local server takes one
  RunState run;
  if (std::optional<int> status = read_command_line(argc, argv, run)) end_process(*status);  // S0
  if (std::optional<int> status = pass_update_gate(run)) end_process(*status);               // S1
  end_process(guarded_region(run));  // S2 to S7
}

}  // namespace palvorn::startup
