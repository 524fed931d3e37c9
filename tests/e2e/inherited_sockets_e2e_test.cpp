// The browser that the launcher starts outlives it, so it must hold none of the launcher's
// sockets: while the launcher runs, its server port is held by the launcher alone; once it has
// been interrupted, nothing holds the port, and the next launcher binds the same one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "launcher/net/http.h"
#include "tests/support/chromium.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using test_support::LauncherProcess;
using test_support::LaunchSpec;
using test_support::TempDir;

// The socket inodes of every TCP listener on 127.0.0.1:`port`, from /proc/net/tcp.
std::set<std::string> listener_inodes(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local_address == local && state == "0A") inodes.insert(inode);
  }
  return inodes;
}

// The processes that hold a descriptor of a listener on 127.0.0.1:`port`.
std::set<pid_t> holders_of_listener(int port) {
  const std::set<std::string> inodes = listener_inodes(port);
  std::set<pid_t> holders;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (target.rfind("socket:[", 0) == 0 &&
          inodes.count(target.substr(8, target.size() - 9)) > 0) {
        holders.insert(static_cast<pid_t>(std::stoi(name)));
      }
    }
  }
  return holders;
}

TEST(InheritedSocketsE2e, TheBrowserNeverHoldsTheServerPort) {
  test_support::GamePage game;
  TempDir files("palvorn-e2e-sockets");
  TempDir profile("palvorn-e2e-profile");
  const fs::path bundle =
      files.write_file("palvorn.production.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
  const int server_port = test_support::stable_loopback_port();
  const int debug_port = test_support::stable_loopback_port();
  const auto spec = [&](std::vector<std::string> extra) {
    LaunchSpec s;
    s.args = {"--url",         game.url(),      "--server-port", std::to_string(server_port),
              "--bundle-file", bundle.string(), "--debug-port",  std::to_string(debug_port),
              "--once"};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env["CHROME_PATH"] = test_support::chromium_wrapper().string();
    s.env["PALVORN_UPDATE_MANIFEST_URL"] =
        "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/latest.json";
    return s;
  };

  {
    LauncherProcess launcher(spec({"--profile", profile.path().string()}));
    ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running 0.0.0.\n", 60))
        << launcher.out_so_far() << launcher.err_so_far();
    EXPECT_EQ(holders_of_listener(server_port), std::set<pid_t>{launcher.pid()});
    launcher.send_signal(SIGINT);
    EXPECT_EQ(launcher.wait(10).status, 0);
  }
  // The browser keeps running, and holds nothing of the ended launcher.
  EXPECT_TRUE(net::wait_for_http("http://127.0.0.1:" + std::to_string(debug_port) + "/json/version",
                                 std::chrono::seconds(5), {}));
  EXPECT_TRUE(holders_of_listener(server_port).empty());

  {
    LauncherProcess second(spec({"--attach"}));
    EXPECT_TRUE(second.wait_for_stdout("PalVorn running 0.0.0.\n", 60))
        << second.out_so_far() << second.err_so_far();
    EXPECT_EQ(holders_of_listener(server_port), std::set<pid_t>{second.pid()});
    second.send_signal(SIGINT);
    EXPECT_EQ(second.wait(10).status, 0);
  }
  test_support::kill_chromium_on_profile(profile.path());
}

}  // namespace
}  // namespace palvorn
