// Starting, feeding and watching the launcher and the tools as child processes on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>

#include "tests/support/address_space.h"
#include "tests/support/launcher_run.h"

// The inherited environment as a null-terminated array of "NAME=value" strings, read by
// child_environment.
extern char** environ;

namespace palvorn::test_support {

namespace fs = std::filesystem;

namespace {

// Uses the steady clock, so deadlines and RunResult::seconds do not move when the wall clock is
// changed.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads errno at the moment of the throw. A caller with an error code from elsewhere stores it in
// errno first, as the posix_spawn failure path does.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Variables that steer the launcher; a test sets them explicitly when it means to.
const std::set<std::string>& steering_variables() {
  static const std::set<std::string> names = {
      "HOME",       "LOCALAPPDATA", "APPDATA", "PALVORN_API_URL", "PALVORN_UPDATE_MANIFEST_URL",
      "CHROME_PATH"};
  return names;
}

// Layers the inherited environment minus the steering variables, then HOME, then the address-space
// variable, then spec.env. Each later layer wins, so a test can replace or even remove HOME, e.g.
// {"HOME", nullopt}. Entries without '=' are dropped. The map keeps one value per name, the last
// one seen in environ, and the result comes out sorted by name.
std::vector<std::string> child_environment(const LaunchSpec& spec, const fs::path& home) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string item(*entry);
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    if (steering_variables().count(name) != 0) continue;
    vars[name] = item.substr(eq + 1);
  }
  vars["HOME"] = home.string();
  // The browser the launcher starts through the test wrapper sees the stand-in games as public.
  vars[PUBLIC_ADDRESS_SPACE_ENV] = public_address_space_overrides();
  for (const auto& [name, value] : spec.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

void make_pipe(int fds[2]) {
  // O_CLOEXEC keeps the parent's pipe ends out of every spawned program. The dup2 actions give the
  // child fresh descriptors 0, 1 and 2, which do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe2");
}

// Sets the descriptor to -1 after closing it, so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn actions and attributes, and destroys them on every way out of the constructor,
// including the throw.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Maps a waitpid status to RunResult::status: an exit code as is, a signal as its negative
// (SIGKILL gives -9), anything else -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

}  // namespace

LauncherProcess::LauncherProcess(LaunchSpec spec) : spec_(std::move(spec)) {
  if (spec_.program.empty()) spec_.program = launcher_binary();
  if (spec_.home.empty()) {
    own_home_ = make_private_temp_dir("palvorn-home");
    home_ = own_home_;
  } else {
    home_ = spec_.home;
  }
  // The child gets in[0], out[1] and err[1] as its descriptors 0, 1 and 2; the parent keeps the
  // other ends.
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  make_pipe(wake_fd_);
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions_, in[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions_, err[1], 2);
  if (!spec_.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions_, spec_.cwd.c_str());
  }
  // The child starts with no blocked signals, and with SIGINT, SIGTERM and SIGPIPE at their
  // default action, whatever the test process has blocked or set for them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  // Process group 0 makes the child lead a new group whose id is its pid. That is what lets
  // kill(-pid_) reach it and everything it starts in that group.
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // posix_spawn does no PATH search, so `program` must be a path. argv and envp point into
  // argv_text and env_text, which must outlive the call.
  std::vector<std::string> argv_text = {spec_.program.string()};
  argv_text.insert(argv_text.end(), spec_.args.begin(), spec_.args.end());
  std::vector<char*> argv;
  for (auto& item : argv_text) argv.push_back(item.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(spec_, home_);
  std::vector<char*> envp;
  for (auto& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);

  started_ = now_seconds();
  const int rc =
      posix_spawn(&pid_, argv[0], &setup.actions_, &setup.attr_, argv.data(), envp.data());
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed the child's ends, so the reader sees end-of-file once every holder of
  // the write ends is gone. The child likewise sees end-of-file on stdin when stdin_fd_ closes.
  stdin_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // On failure, release() closes all pipes and removes the home it made; no reader thread exists
  // yet.
  if (rc != 0) {
    release();
    errno = rc;
    fail_errno("posix_spawn " + spec_.program.string());
  }
  reader_ = std::thread([this] { read_loop(); });
}

// Kills the whole group and reaps the child, retrying on EINTR. It then writes to the wake pipe so
// poll returns even if a grandchild still holds the output pipes. The reader is joined before
// release() closes the descriptors it polls.
LauncherProcess::~LauncherProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (wake_fd_[1] >= 0) {
    const char byte = 'x';
    (void)!::write(wake_fd_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  release();
}

void LauncherProcess::release() {
  close_fd(stdin_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(wake_fd_[0]);
  close_fd(wake_fd_[1]);
  if (!own_home_.empty()) {
    std::error_code ec;
    fs::remove_all(own_home_, ec);
  }
}

// Polls the wake pipe and each output pipe not yet closed; an fd of -1 is ignored by poll. It
// reads up to 64 KiB per readable pipe. A read of 0 or an error other than EINTR marks that stream
// closed. Appending and closing happen under the mutex, and waiters are notified. The loop ends
// when both streams are closed, the wake pipe is readable, or poll fails with anything but EINTR.
void LauncherProcess::read_loop() {
  char buffer[65536];
  for (;;) {
    pollfd fds[3] = {{wake_fd_[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (out_closed_ && err_closed_) return;
      if (!out_closed_) fds[1].fd = out_fd_;
      if (!err_closed_) fds[2].fd = err_fd_;
    }
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe stops reading at once, even with output still pending.
    if (fds[0].revents != 0) return;
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        (i == 1 ? out_closed_ : err_closed_) = true;
      } else {
        (i == 1 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
}

// Signals only an unreaped child, since a reaped pid may already belong to another process.
void LauncherProcess::send_signal(int signal_number) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal_number);
}

void LauncherProcess::send_signal_to_group(int signal_number) {
  // The unreaped child keeps its group's id from being reused.
  if (!reaped_ && pid_ > 0) ::kill(-pid_, signal_number);
}

void LauncherProcess::write_stdin(std::string_view data) {
  // Loops because a pipe write may be partial. On an error it returns without reporting it.
  while (!data.empty() && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void LauncherProcess::close_stdin() { close_fd(stdin_fd_); }

bool LauncherProcess::wait_for(const std::string& buffer_name, std::string_view text,
                               double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  std::unique_lock<std::mutex> lock(mutex_);
  const bool want_out = buffer_name == "out";
  // The predicate is checked before any waiting, so text already present returns true at once. It
  // is also true when the stream has closed; the final find then turns "closed without the text"
  // into false.
  return changed_.wait_until(lock, deadline, [&] {
    const std::string& buffer = want_out ? out_ : err_;
    const bool closed = want_out ? out_closed_ : err_closed_;
    return buffer.find(text) != std::string::npos || closed;
  }) && (want_out ? out_ : err_).find(text) != std::string::npos;
}

bool LauncherProcess::wait_for_stdout(std::string_view text, double timeout_seconds) {
  return wait_for("out", text, timeout_seconds);
}

bool LauncherProcess::wait_for_stderr(std::string_view text, double timeout_seconds) {
  return wait_for("err", text, timeout_seconds);
}

std::string LauncherProcess::out_so_far() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string LauncherProcess::err_so_far() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

RunResult LauncherProcess::wait(double timeout_seconds) {
  RunResult result;
  const double deadline = now_seconds() + timeout_seconds;
  // Polls waitpid every 5 ms. At the deadline it kills the group and reaps with a blocking wait.
  // An error other than EINTR leaves the loop with exit_status_ as it was. Once reaped, a later
  // call skips the loop and returns the stored status.
  while (!reaped_) {
    int raw = 0;
    const pid_t rc = waitpid(pid_, &raw, WNOHANG);
    if (rc == pid_) {
      exit_status_ = decode_status(raw);
      reaped_ = true;
      break;
    }
    if (rc < 0 && errno != EINTR) break;
    if (now_seconds() >= deadline) {
      ::kill(-pid_, SIGKILL);
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      exit_status_ = decode_status(raw);
      reaped_ = true;
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Measured at the reap, before waiting for the pipes.
  result.seconds = now_seconds() - started_;
  {
    // The pipes end with the child, unless a grandchild kept them: then give up after a while.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return out_closed_ && err_closed_; });
  }
  // Wakes the reader even when the 2 s wait ran out, so join() does not hang on pipes a grandchild
  // still holds.
  if (wake_fd_[1] >= 0) {
    const char byte = 'x';
    (void)!::write(wake_fd_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  result.status = exit_status_;
  result.out = out_;
  result.err = err_;
  return result;
}

RunResult run_binary(const LaunchSpec& spec) {
  LauncherProcess process(spec);
  // Closes stdin so a child that reads input gets end-of-file instead of waiting out the time-out.
  process.close_stdin();
  return process.wait(spec.timeout_seconds);
}

void pack_launcher(const fs::path& resources_dir, const fs::path& output,
                   const fs::path& launcher) {
  LaunchSpec spec;
  spec.program = tool_binary("pack");
  spec.args = {"--launcher", launcher.string(), "--resources",       resources_dir.string(),
               "--output",   output.string(),   "--unchecked-config"};
  const RunResult result = run_binary(spec);
  // Any status but 0 throws, including -1 and negative signal numbers.
  if (result.status != 0) {
    throw std::runtime_error("palvorn-pack failed (" + std::to_string(result.status) +
                             "): " + result.out + result.err);
  }
}

int kill_processes_mentioning(const std::string& text) {
  // An empty text would match every process.
  if (text.empty()) return 0;
  int signalled = 0;
  std::error_code ec;
  // Only all-digit /proc entries are processes. Without a readable /proc the iterator ends at once
  // and 0 is returned.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Skips this test process, whose own arguments may contain the text.
    if (pid == getpid()) continue;
    const std::string cmdline = read_file_or_empty(entry.path() / "cmdline");
    if (cmdline.find(text) == std::string::npos) continue;
    // Counts only signals that were delivered; processes the user may not signal are skipped.
    if (::kill(pid, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

}  // namespace palvorn::test_support
