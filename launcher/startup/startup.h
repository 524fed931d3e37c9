// The start-up sequence, stages S0 to S7, and its exit status.
#pragma once

namespace palvorn::startup {

// Runs the whole sequence and ends the process with its exit status (never returns normally
// in a real run; returns the status so that main reads like the stage table).
int run_launcher(int argc, char** argv);

}  // namespace palvorn::startup
