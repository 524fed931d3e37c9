// The update gate (stage S1): checks for an update in every run. A packaged build that is
// outdated or cannot verify that it is current does not start; on Windows it hands over to the
// self-replacement, elsewhere it opens the download in the web browser. Refusals go to the
// RefusalReporter that the caller hands in (the start-up failure report). An unpackaged run
// only reports what it found.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "launcher/config/launch_options.h"
#include "launcher/config/run_context.h"
#include "launcher/platform/os.h"
#include "launcher/platform/process.h"
#include "launcher/update/update_check.h"

namespace palvorn::update {

struct GateOutcome {
  // Set when the gate ends the run: the process exits with this status.
  std::optional<int> exit_status;
  // The check's status, handed on to the later stages when the run goes on.
  UpdateStatus status;
};

// Where the gate's refusals go. The start-up sequence hands in its failure report, so that the
// gate needs nothing from the stages above it.
class RefusalReporter {
 public:
  virtual ~RefusalReporter() = default;
  // The run ends because of the gate; `message` is the exact text the user must see, `cause`
  // the failure behind it for the diagnostic log ("The update check failed: ..."), or empty
  // when none led to it (an outdated build).
  virtual void report_refusal(const std::string& message, const std::string& cause) = 0;
};

// The gate of a real run: the check uses the context's HTTP settings and, when packaged, its
// trust configuration.
GateOutcome run_update_gate(const config::LaunchOptions& options, const config::RunContext& context,
                            RefusalReporter& reporter);

// Everything the gate takes from the running system, replaceable in tests.
struct GateEnvironment {
  bool packaged = false;
  platform::Os os = platform::Os::OTHER;
  std::string current_version;
  std::function<UpdateStatus(const std::string& manifest_url, const std::string& version)> check;
  std::function<bool(const UpdateStatus&)> schedule_windows_update;
  // Starts the program that opens a URL in the default browser ("open", "xdg-open").
  platform::ProcessLauncher* launcher = nullptr;
  std::ostream* out = nullptr;  // standard output
  RefusalReporter* reporter = nullptr;
};

// The running launcher's environment, reporting refusals to `reporter`, which must outlive it.
GateEnvironment real_gate_environment(const config::RunContext& context, RefusalReporter& reporter);

GateOutcome run_update_gate(const config::LaunchOptions& options, const GateEnvironment& env);

// Opens `url` in the default web browser with the platform's opener and waits up to a second for
// the opener to report back, never for the browser it may have become. True when the opener
// started and did not report a failure; any failure counts as not opened.
bool open_in_browser(const std::string& url, platform::Os os, platform::ProcessLauncher& launcher);

inline constexpr char GATE_UNVERIFIED_MESSAGE[] =
    "PalVorn could not verify that it is current. Check your internet connection and reopen "
    "PalVorn.";

}  // namespace palvorn::update
