// Child processes: start with an argument vector, environment, working directory and output
// discarded, inherited or captured; terminate; wait. posix_spawn on POSIX, CreateProcessW on
// Windows. A `ProcessLauncher` can be replaced in tests, so that code which starts programs can
// be checked without starting them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvorn::platform {

enum class ProcessOutput { INHERIT, DISCARD, CAPTURE };

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name searched on PATH
  // Variables set or replaced on top of the launcher's own environment.
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;  // empty: the launcher's own
  // Standard output and standard error together. Standard input stays the launcher's only with
  // INHERIT; otherwise it is empty, so that a child never takes the new-client prompt's lines.
  ProcessOutput output = ProcessOutput::DISCARD;
  // A process group of its own (POSIX_SPAWN_SETPGROUP; CREATE_NEW_PROCESS_GROUP on Windows),
  // so that the terminal's Ctrl+C, which reaches the launcher's group, does not reach it.
  bool new_process_group = false;
  // terminate() and kill() end the child together with every process it starts: its own
  // process group on POSIX, a job object on Windows. For programs that do their work in
  // children of their own (a script runner), which a signal to the runner alone can leave
  // running. The tree also lives no longer than the child: once running(), wait() or
  // wait_for() finds the child ended (killed from outside, say), the rest of its group is sent
  // SIGTERM on POSIX, and its job is terminated on Windows.
  bool end_tree = false;
};

// A started child. Destroying the handle neither waits for the child nor ends it: a browser that
// the launcher started keeps running after the launcher has ended. A child still running then
// is collected when it ends (on POSIX by a detached thread waiting for it), so that it never
// lingers as a zombie of the launcher. Used by one thread at a time.
class Process {
 public:
  virtual ~Process() = default;
  virtual int pid() const = 0;
  // True while the child has not exited (reaps it when it has).
  virtual bool running() = 0;
  // Waits for the exit and returns its status: the exit code, or minus the signal number for a
  // child ended by a signal. Watches the interrupt flag (throws Interrupted). Captured output
  // is drained while waiting, so a child that writes much never blocks on a full pipe.
  virtual int wait() = 0;
  // Waits up to `timeout`; the exit status, or absent when the child still runs.
  // Watches the interrupt flag.
  virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
  // Asks the child to end (SIGTERM; TerminateProcess on Windows). Does not wait.
  virtual void terminate() = 0;
  // Ends the child at once (SIGKILL).
  virtual void kill() = 0;
  // What the child wrote, with ProcessOutput::CAPTURE; complete once it has exited.
  virtual std::string captured_output() = 0;
  // From now on, what the child writes is read and dropped on a thread of its own, so that a
  // child that nobody waits for never stalls on a full pipe; captured_output() keeps what was
  // collected before. Nothing to do without captured output.
  virtual void discard_further_output() {}
  // Writes what the child has written so far to the launcher's standard error, and from then
  // on what it writes as it arrives, in order, from a thread of its own: a long-running
  // helper's messages reach the terminal, and the child never stalls on a full pipe.
  // captured_output() keeps what was collected before. Nothing to do without captured output.
  virtual void forward_output() {}
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Fails with Error when the program cannot be started.
  virtual std::unique_ptr<Process> start(const ProcessSpec& spec) = 0;
};

// The launcher that starts real processes.
ProcessLauncher& real_process_launcher();

// Starts a real process (real_process_launcher().start).
std::unique_ptr<Process> start_process(const ProcessSpec& spec);

// The first executable file named `name` in the directories of PATH (with the extensions of
// PATHEXT on Windows). A name that holds a directory separator is taken as a path.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// True when the launcher runs as the superuser (effective user id 0 on POSIX); false on
// Windows, where an administrator's browser runs as any other.
bool running_as_superuser();

// One argument quoted by the Microsoft C runtime's rules (CommandLineToArgvW parses it back).
std::string quote_windows_argument(const std::string& arg);
// The whole command line: each argument quoted, joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace palvorn::platform
