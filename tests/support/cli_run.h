// Runs the command-line parser as the tests of the options do: one parse, with what it printed
// and how it ended.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/config/cli.h"
#include "launcher/platform/errors.h"

namespace palvorn::config::cli_test {

// The outcome of one parse: the options, or the exit status with what was printed, or the
// message of the Error.
struct Outcome {
  std::optional<LaunchOptions> options;
  std::optional<int> exit_status;
  std::string out;
  std::string err;
  std::string error;
};

inline Outcome run(const std::vector<std::string>& args, ParseInputs inputs) {
  std::ostringstream out;
  std::ostringstream err;
  inputs.out = &out;
  inputs.err = &err;
  Outcome outcome;
  try {
    outcome.options = parse_args(args, inputs);
  } catch (const CommandLineExit& e) {
    outcome.exit_status = e.status;
  } catch (const Error& e) {
    outcome.error = e.what();
  }
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// The inputs of an unpackaged run whose default profile folder is a Linux one.
inline ParseInputs unpackaged() {
  ParseInputs inputs;
  inputs.default_profile = "/home/player/.local/share/palvorn/chrome-profile";
  return inputs;
}

}  // namespace palvorn::config::cli_test
