// The launcher and the browser's debug port, end to end with the real binary and the real
// Chromium: a program that holds only [::1] of the debug port is never spoken to; a program of
// another user on 127.0.0.1 of the debug port (a child of the test running as a uid of its own,
// when the tests run as root) receives nothing and the start fails naming the port; a browser of
// the same user left open on the port is used and injected. And a launcher that cannot find its
// own executable says what it could not read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/browser/page_targets.h"
#include "launcher/injection/watcher.h"
#include "launcher/net/http.h"
#include "launcher/platform/socket.h"
#include "tests/support/chromium.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/page_eval.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

// A uid that no account of the machine needs: the kernel takes any number.
constexpr uid_t TEST_UID = 61235;

// The arguments of a run on this machine alone, with the game page and the debug port.
LaunchSpec game_run(const GamePage& game, int debug_port, std::vector<std::string> extra) {
  LaunchSpec spec;
  spec.args = {"--url", game.url(),     "--server-port",
               "0",     "--debug-port", std::to_string(debug_port)};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.env["PALVORN_UPDATE_MANIFEST_URL"] =
      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
  return spec;
}

bool injected(int debug_port, const std::string& url) {
  const auto page = loaded_page(debug_port, url, 15);
  return page && wait_in_page(*page, INJECTED_FROM_LOCALHOST, 10);
}

TEST(DevToolsIdentityControllerLockE2e, AProgramOnlyOnIpv6LoopbackOfTheDebugPortHearsNothing) {
  const int port = stable_loopback_port();
  platform::Socket ipv6_only;
  try {
    ipv6_only = platform::listen_tcp("::1", port);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no [::1] here: " << e.what();
  }
  GamePage game;
  TempDir profile("palvorn-e2e-profile");
  LaunchSpec spec = game_run(game, port, {"--profile", profile.path().string()});
  spec.env["CHROME_PATH"] = chromium_wrapper().string();
  LauncherProcess launcher(spec);
  ASSERT_TRUE(launcher.wait_for_stdout("Don't close this terminal.", 60))
      << launcher.out_so_far() << launcher.err_so_far();
  EXPECT_TRUE(injected(port, game.url()));
  // The player closes the browser; the watcher goes on scanning the port.
  for (int attempt = 0; attempt < 20; ++attempt) {
    kill_chromium_on_profile(profile.path());
    if (!net::wait_for_http(browser::devtools_http_url(port, "/json/version"),
                            std::chrono::milliseconds(300), {}))
      break;
  }
  ASSERT_TRUE(launcher.wait_for_stdout(injection::NO_CLIENT_WARNING, 20)) << launcher.err_so_far();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  launcher.send_signal(SIGINT);
  EXPECT_EQ(launcher.wait(10).status, 0);
  // Nothing ever connected to [::1]: no connection waits in its queue.
  EXPECT_FALSE(ipv6_only.try_accept().has_value());
}

// A listener on 127.0.0.1 at `port`, in a child that runs as TEST_UID and reports every byte it
// receives through a pipe. Killed with the object.
class ForeignListener {
 public:
  explicit ForeignListener(int port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::close(ready[0]);
      serve(port, fds[1], ready[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    ::close(ready[1]);
    report_ = fds[0];
    char status = 0;
    listening_ = ::read(ready[0], &status, 1) == 1 && status == 1;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  bool listening() const { return listening_; }
  // Connections and bytes reported so far.
  std::string received() {
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  // System calls only: this is the child of a process with threads.
  static void serve(int port, int report, int ready) {
    char ok = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket belongs to the user that creates it: it is made after the switch.
    int fd = -1;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(TEST_UID, TEST_UID, TEST_UID) == 0 &&
        ::setresuid(TEST_UID, TEST_UID, TEST_UID) == 0 &&
        (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 16) == 0) {
      ok = 1;
    }
    (void)!::write(ready, &ok, 1);
    if (!ok) return;
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      (void)!::write(report, "[connection]", 12);
      timeval wait{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[4096];
      for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
        (void)!::write(report, buffer, static_cast<size_t>(n));
      }
      ::close(client);
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  bool listening_ = false;
};

TEST(DevToolsIdentityE2e, AProgramOfAnotherUserOnTheDebugPortReceivesNothingAndTheStartFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a listener as another user";
  GamePage game;
  for (const bool attach : {false, true}) {
    const int port = stable_loopback_port();
    ForeignListener foreign(port);
    ASSERT_TRUE(foreign.listening());
    TempDir profile("palvorn-e2e-profile");
    std::vector<std::string> extra = {"--once", "--profile", profile.path().string()};
    if (attach) extra.push_back("--attach");
    LaunchSpec spec = game_run(game, port, extra);
    spec.env["CHROME_PATH"] = chromium_wrapper().string();
    const RunResult result = run_binary(spec);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(
        result.err.find("PalVorn could not start: A program of another user listens on port " +
                        std::to_string(port) + " of 127.0.0.1"),
        std::string::npos)
        << result.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(foreign.received(), "") << "attach " << attach;
    kill_chromium_on_profile(profile.path());
  }
}

TEST(DevToolsIdentityE2e, ABrowserOfTheSameUserLeftOpenIsUsedAndInjected) {
  GamePage game;
  HeadlessChromium chromium({game.url()});
  // Without --attach, and with no browser to start: the one on the port must be the one used.
  LaunchSpec spec =
      game_run(game, chromium.debug_port(), {"--once", "--profile", chromium.profile().string()});
  spec.env["CHROME_PATH"] = "/nonexistent/browser";
  spec.env["PATH"] = "/nonexistent";
  LauncherProcess launcher(spec);
  EXPECT_TRUE(injected(chromium.debug_port(), game.url())) << launcher.err_so_far();
  // With its local server, a run with --once serves until it is interrupted.
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 10)) << launcher.err_so_far();
  launcher.send_signal(SIGINT);
  const RunResult result = launcher.wait(10);
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST(DevToolsIdentityE2e, ALauncherThatCannotFindItsExecutableSaysWhatItCouldNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hide /proc in a mount namespace";
  LaunchSpec spec;
  spec.program = "/usr/bin/unshare";
  spec.args = {"--mount", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" --help",
               launcher_binary().string()};
  const RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("PalVorn could not start: Could not find the running executable: "
                            "/proc/self/exe cannot be read."),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace palvorn::test_support
