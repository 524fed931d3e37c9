// Placeholder until the process layer lands.
#include "launcher/platform/process.h"

#include "launcher/platform/errors.h"

namespace palvorn::platform {

namespace {
class Unavailable : public ProcessLauncher {
 public:
  std::unique_ptr<Process> start(const ProcessSpec&) override {
    throw Error("process layer not built yet");
  }
};
}  // namespace

ProcessLauncher& real_process_launcher() {
  static Unavailable launcher;
  return launcher;
}
std::unique_ptr<Process> start_process(const ProcessSpec& spec) {
  return real_process_launcher().start(spec);
}
std::optional<std::filesystem::path> find_on_path(const std::string&) { return std::nullopt; }
std::string quote_windows_argument(const std::string& arg) { return arg; }
std::string windows_command_line(const std::vector<std::string>&) { return ""; }

}  // namespace palvorn::platform
