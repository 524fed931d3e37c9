// Child processes on POSIX through posix_spawn. The child gets the default dispositions and an
// empty signal mask, because the launcher blocks SIGINT and SIGTERM and ignores SIGPIPE, and
// both would otherwise be inherited across exec. It gets no descriptor beyond standard input,
// output and error, even one that a library opened without close-on-exec: a browser that
// outlives the launcher must never hold its listening socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "launcher/platform/child_reaper.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/process.h"

extern char** environ;

namespace palvorn::platform {

namespace {

constexpr char DEFAULT_PATH[] = "/usr/local/bin:/usr/bin:/bin";

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> search_path(const std::string& name,
                                                 const std::string& path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    const std::string dir = path_value.substr(start, end - start);
    // An empty entry would mean the working directory; it is never searched.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string own_path_value() {
  const char* path = std::getenv("PATH");
  return path ? path : DEFAULT_PATH;
}

// The launcher's environment with the ProcessSpec's variables set on top, as NAME=value texts.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) entries.push_back(entry);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool new_group) {
    posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr_, flags);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (new_group) posix_spawnattr_setpgroup(&attr_, 0);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, int capture_fd, bool end_tree)
      : pid_(pid), capture_fd_(capture_fd), end_tree_(end_tree) {}
  ~PosixProcess() override {
    if (capture_fd_ >= 0) ::close(capture_fd_);
    if (!reap()) posix::collect_when_ended(pid_);  // a browser left running
  }

  int pid() const override { return pid_; }

  bool running() override {
    drain();
    return !reap();
  }

  int wait() override {
    while (!wait_for(std::chrono::hours(1))) {
    }
    return status_;
  }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    const Deadline deadline = deadline_in(std::max(timeout, std::chrono::milliseconds::zero()));
    std::chrono::milliseconds slice{1};
    for (;;) {
      drain();
      if (reap()) {
        drain();
        return status_;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto step = std::min({slice, left, INTERRUPT_POLL_SLICE});
      if (capture_fd_ >= 0) {
        wait_socket(capture_fd_, POLLIN, step);
      } else {
        interruptible_sleep(step);
      }
      check_interrupt();
      slice *= 2;
    }
  }

  void terminate() override { signal_child(SIGTERM); }
  void kill() override { signal_child(SIGKILL); }

  std::string captured_output() override {
    drain();
    return captured_;
  }

  void discard_further_output() override {
    drain();
    read_further_output(-1);
  }
  void forward_output() override {
    drain();
    write_all(STDERR_FILENO, captured_.data(), captured_.size());
    read_further_output(STDERR_FILENO);
  }

 private:
  // Hands the pipe to a detached thread that writes what it reads to `target` (-1: nowhere).
  // The thread ends at the end of the stream, when the child and every descendant that holds
  // the pipe have gone, or with the process.
  void read_further_output(int target) {
    if (capture_fd_ < 0) return;
    const int fd = capture_fd_;
    capture_fd_ = -1;
    std::thread([fd, target] { read_until_end(fd, target); }).detach();
  }

  // A failed write (a closed terminal) drops the rest of that piece; reading goes on.
  static void write_all(int target, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(target, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  static void read_until_end(int fd, int target) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        if (target >= 0) write_all(target, buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      break;
    }
    ::close(fd);
  }

  // Reads what the pipe holds now, without blocking. Closes it at end of stream.
  void drain() {
    if (capture_fd_ < 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(capture_fd_, buffer, sizeof buffer);
      if (n > 0) {
        captured_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::close(capture_fd_);
        capture_fd_ = -1;
      }
      return;
    }
  }

  // True once the child has exited; collects its status the first time. With end_tree, what
  // the child leaves in its process group (a runner's worker, still serving) is told to end
  // before the child is collected: until then the unreaped child keeps the group's id from
  // being given to another process, so the signal reaches this group alone.
  bool reap() {
    if (exited_) return true;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return false;
    if (r == 0 && end_tree_) ::kill(-pid_, SIGTERM);
    int raw = 0;
    do {
      r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    exited_ = true;
    if (r < 0) {
      status_ = -1;
    } else if (WIFEXITED(raw)) {
      status_ = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status_ = -WTERMSIG(raw);
    }
    return true;
  }

  // A reaped pid may already belong to another process: it is never signalled. With end_tree
  // the child leads a process group of its own, and the whole group is signalled; once the
  // child has ended, reap() has already told the rest of the group to end.
  void signal_child(int sig) {
    if (!reap()) ::kill(end_tree_ ? -pid_ : pid_, sig);
  }

  pid_t pid_;
  int capture_fd_;
  bool end_tree_;
  bool exited_ = false;
  int status_ = 0;
  std::string captured_;
};

std::string start_failure(const std::string& program, int err) {
  return "Could not start " + program + ": " + std::strerror(err);
}

class PosixLauncher : public ProcessLauncher {
 public:
  std::unique_ptr<Process> start(const ProcessSpec& spec) override {
    if (spec.argv.empty()) throw Error("Could not start a process without a program.");
    std::vector<std::string> env = merged_environment(spec.env);
    auto path_it = spec.env.find("PATH");
    const std::string path_value = path_it != spec.env.end() ? path_it->second : own_path_value();
    auto program = search_path(spec.argv[0], path_value);
    if (!program) throw Error(start_failure(spec.argv[0], ENOENT));

    FileActions actions;
    int pipe_fds[2] = {-1, -1};
    prepare_streams(spec, actions, pipe_fds);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd.c_str());
    close_beyond_standard_streams(actions);

    SpawnAttributes attributes(spec.new_process_group || spec.end_tree);
    std::vector<std::string> args = spec.argv;
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(),
                               envp.data());
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (rc != 0) {
      if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
      throw Error(start_failure(spec.argv[0], rc));
    }
    return std::make_unique<PosixProcess>(pid, pipe_fds[0], spec.end_tree);
  }

 private:
  static void prepare_streams(const ProcessSpec& spec, FileActions& actions, int pipe_fds[2]) {
    if (spec.output == ProcessOutput::INHERIT) return;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (spec.output == ProcessOutput::DISCARD) {
      posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
      return;
    }
    if (::pipe(pipe_fds) != 0) throw Error(start_failure(spec.argv[0], errno));
    for (int i = 0; i < 2; ++i) ::fcntl(pipe_fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    // dup2 clears close-on-exec on the copies, so only the write end reaches the child.
    posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 2);
  }

  static void close_beyond_standard_streams(FileActions& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#else
    // Without closefrom, close what is open now. Descriptors above the limit cannot exist.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const int last = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
    for (int fd = 3; fd < last; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addclose(actions.get(), fd);
    }
#endif
  }
};

}  // namespace

ProcessLauncher& real_process_launcher() {
  static PosixLauncher launcher;
  return launcher;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  return search_path(name, own_path_value());
}

bool running_as_superuser() { return ::geteuid() == 0; }

}  // namespace palvorn::platform
