// The parts of the process layer that every platform shares: starting through the real
// launcher, and the Microsoft C runtime's argument quoting, which is a pure function so that
// it can be checked on any platform.
#include "launcher/platform/process.h"

namespace palvorn::platform {

std::unique_ptr<Process> start_process(const ProcessSpec& spec) {
  return real_process_launcher().start(spec);
}

std::string quote_windows_argument(const std::string& arg) {
  // The C runtime splits at unquoted blanks and treats backslashes literally except before a
  // double quote, where 2n backslashes give n and an escaped quote needs an odd count.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote are doubled so that they stay literal.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(arg);
  }
  return line;
}

}  // namespace palvorn::platform
