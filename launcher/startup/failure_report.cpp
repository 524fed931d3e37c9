// Placeholder until the start-up module lands.
#include "launcher/startup/failure_report.h"

#include <iostream>

namespace palvorn::startup {

void report_startup_failure(const std::exception& error, const std::string&) {
  std::cerr << "PalVorn could not start: " << error.what() << std::endl;
}
void report_startup_failure(const std::string& message, const std::string&) {
  std::cerr << "PalVorn could not start: " << message << std::endl;
}
std::filesystem::path diagnostic_log_path() { return {}; }
void show_packaged_message(const std::string&, const std::string&, bool) {}

}  // namespace palvorn::startup
