#include "launcher/update/update_gate.h"

#include <iostream>

#include "launcher/platform/errors.h"
#include "launcher/update/self_update.h"
#include "launcher/util/strings.h"

namespace palvorn::update {

namespace {

// How long the opener may take to report that it could not open the URL. An opener that fails
// (no handler, no display) does so at once; one that is still running has handed the URL on, or
// is the browser itself, which returns only when it is closed.
constexpr std::chrono::milliseconds OPENER_WAIT = std::chrono::seconds(1);

GateOutcome refuse(const GateEnvironment& env, const std::string& message, UpdateStatus status,
                   const std::string& cause = "") {
  env.reporter->report_refusal(message, cause);
  return {1, std::move(status)};
}

GateOutcome handle_outdated(const GateEnvironment& env, UpdateStatus status) {
  *env.out << "Palvorn update available: " << status.current_version << " -> "
           << util::peer_text(status.latest_version.value_or("")) << std::endl;
  if (env.packaged && env.os != platform::Os::WINDOWS) {
    std::string url = status.download_url.value_or("");
    bool opened = !url.empty() && open_in_browser(url, env.os, *env.launcher);
    std::string instruction = opened
                                  ? "The latest PalVorn download has been opened in your browser."
                                  : "Download the latest PalVorn manually: " + url;
    return refuse(env,
                  "PalVorn must install the latest version before it can start. " + instruction,
                  std::move(status));
  }
  bool scheduled = false;
  try {
    scheduled = env.schedule_windows_update(status);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return refuse(env,
                  "PalVorn must install the latest version before it can start. Reopen PalVorn "
                  "to retry, or download it manually from Discord.",
                  std::move(status));
  }
  if (scheduled) {
    *env.out << "Installing PalVorn update..." << std::endl;
    return {0, std::move(status)};
  }
  return {std::nullopt, std::move(status)};
}

}  // namespace

GateEnvironment real_gate_environment(const config::RunContext& context,
                                      RefusalReporter& reporter) {
  GateEnvironment env;
  env.packaged = context.packaged;
  env.os = platform::current_os();
  env.current_version = context.version;
  env.check = [http = context.http, trust = context.update_trust()](const std::string& url,
                                                                    const std::string& version) {
    return check_for_update(url, version, http, trust);
  };
  env.schedule_windows_update =
      [self_update = real_self_update_environment(context)](const UpdateStatus& status) {
        return schedule_windows_update(status, self_update);
      };
  env.launcher = &platform::real_process_launcher();
  env.out = &std::cout;
  env.reporter = &reporter;
  return env;
}

GateOutcome run_update_gate(const config::LaunchOptions& options, const config::RunContext& context,
                            RefusalReporter& reporter) {
  return run_update_gate(options, real_gate_environment(context, reporter));
}

GateOutcome run_update_gate(const config::LaunchOptions& options, const GateEnvironment& env) {
  UpdateStatus status = env.check(options.update_manifest_url, env.current_version);
  std::string error = status.error.value_or("");
  bool failed = status.error.has_value();
  if (env.packaged && (!status.checked || failed)) {
    // The player's message is the same for every reason; the log keeps the reason.
    const std::string cause =
        failed ? "The update check failed: " + error : "The update check did not finish.";
    return refuse(env, GATE_UNVERIFIED_MESSAGE, std::move(status), cause);
  }
  if (status.outdated) return handle_outdated(env, std::move(status));
  // The error may quote the manifest's server.
  if (!error.empty()) {
    *env.out << "Palvorn update check failed: " << util::peer_text(error) << std::endl;
  }
  return {std::nullopt, std::move(status)};
}

bool open_in_browser(const std::string& url, platform::Os os, platform::ProcessLauncher& launcher) {
  const char* opener = os == platform::Os::MACOS   ? "open"
                       : os == platform::Os::LINUX ? "xdg-open"
                                                   : nullptr;
  // Only web URLs reach the opener, so that no text can pass for one of its options.
  bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
  if (opener == nullptr || !web) return false;
  try {
    platform::ProcessSpec spec;
    spec.argv = {opener, url};
    spec.output = platform::ProcessOutput::DISCARD;
    // The browser it may become outlives the launcher, as every browser the launcher starts.
    spec.new_process_group = true;
    std::unique_ptr<platform::Process> process = launcher.start(spec);
    std::optional<int> status = process->wait_for(OPENER_WAIT);
    // An opener that is still busy has started the browser's hand-over; one that ended with a
    // failure status could not open the URL.
    return !status || *status == 0;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace palvorn::update
