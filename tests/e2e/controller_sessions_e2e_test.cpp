// Controller sessions in the real launcher binary, persisted in the real Secret Service
// (gnome-keyring on the private D-Bus session that ./test starts): a packaged launcher stores a
// session at login, a later launcher loads it on the first call that names its id, logout
// removes the entry, an unpackaged run stores nothing and never loads libsecret, and a keyring
// that is locked or absent, or a system without libsecret, never fails a request. Entries are
// looked at with secret-tool, as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "tests/support/attached_run.h"
#include "tests/support/controller_api.h"
#include "tests/support/launcher_run.h"
#include "tests/support/packaged_run.h"
#include "tests/support/raw_http.h"
#include "tests/support/session_journey.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;

constexpr char CREDENTIALS[] = R"({"email": "keyring@example.com", "password": "pw"})";

// What secret-tool finds for the session id: the secret, or absent.
std::optional<std::string> keyring_entry(const std::string& id, const LaunchSpec& base = {}) {
  LaunchSpec spec = base;
  spec.program = "/usr/bin/secret-tool";
  spec.args = {"lookup", "service", "Palvorn Controller Session", "account", id};
  spec.timeout_seconds = 20;
  RunResult result = run_binary(spec);
  if (result.status != 0 || result.out.empty()) return std::nullopt;
  return result.out;
}

// Whether the running process `pid` has libsecret mapped (loaded).
bool maps_libsecret(pid_t pid) {
  return read_file_or_empty("/proc/" + std::to_string(pid) + "/maps").find("/libsecret-1.so") !=
         std::string::npos;
}

// The packaged world of tests/support/packaged_run.h, with a packaged launcher whose
// configuration names its servers and trusts its CA.
class KeyringE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    pack_with(world_.resources(), world_.work / "resources", world_.work / "palvorn-packaged");
  }

  // A packaged launcher attached to a fresh headless Chromium on the game page; `wrap` runs it
  // inside another program (a D-Bus session of its own).
  AttachedPackagedRun start_packaged(const LaunchSpec& wrap = {}) {
    const fs::path program = world_.work / "palvorn-packaged";
    if (wrap.program.empty()) return world_.start_attached(launch_directly(program));
    return world_.start_attached([&](const std::vector<std::string>& args) {
      LaunchSpec spec = wrap;
      spec.args.push_back(program.string());
      spec.args.insert(spec.args.end(), args.begin(), args.end());
      return spec;
    });
  }
  // The signal goes to the child's whole process group: a wrapper (dbus-run-session) that ends
  // on it would otherwise leave the launcher and its daemons running after the test.
  static RunResult stop(AttachedPackagedRun& run) {
    ::kill(-run.launcher->pid(), SIGTERM);
    RunResult result = run.launcher->wait(10);
    run.chrome->stop();
    return result;
  }

  void expect_requests_work_without_a_store(LaunchSpec wrap, std::optional<bool> loads_libsecret);

  PackagedWorld world_;
};

// The journey of tests/support/session_journey.h (which the Windows launcher's test under Wine
// walks too): each step's answer and the keyring entry after it.
TEST_F(KeyringE2e, PackagedSessionsOutliveTheLauncherUntilLogout) {
  std::string id;
  std::string page_bytes;
  std::optional<AttachedPackagedRun> run;
  int current = 0;
  const auto stop_current = [&] {
    RunResult result = stop(*run);
    EXPECT_EQ(result.status, 0) << result.err;
    expect_no_token_in(result.out + result.err, world_.api,
                       "the console of run " + std::to_string(current));
  };
  for (const SessionStep& step : session_journey()) {
    if (step.run != current) {
      // Each run is a new launcher with an empty table: only the keyring can know the session.
      if (run) stop_current();
      run.emplace(start_packaged());
      current = step.run;
    }
    const RawAnswer answer = run->page.call(step.method, step.routed, step.with_id ? id : "",
                                            journey_request_body(step), "", &page_bytes);
    expect_journey_answer(step, answer, id);
    expect_journey_store(step, keyring_entry(id), world_.api);
    if (step.routed == "/auth/login") {
      EXPECT_TRUE(maps_libsecret(run->launcher->pid())) << "the packaged run loaded libsecret";
    }
  }
  stop_current();
  expect_no_token_in(page_bytes, world_.api, "what the page received");
}

TEST_F(KeyringE2e, UnpackagedRunWritesNothingToTheKeyring) {
  ControllerApiStandIn plain_api;  // plain HTTP: an unpackaged run trusts only the system store
  AttachedUnpackagedRun run(plain_api.base_url(), BUNDLE);
  ASSERT_FALSE(run.origin.empty());
  LauncherProcess& launcher = *run.launcher;
  RawAnswer login = run.page().call("POST", "/auth/login", "", CREDENTIALS);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string id = controller_session_id_of(login);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_FALSE(keyring_entry(id));
  EXPECT_FALSE(maps_libsecret(launcher.pid())) << "an unpackaged run never loads libsecret";
  launcher.send_signal(SIGTERM);
  EXPECT_EQ(launcher.wait(10).status, 0);
}

// A packaged run inside `wrap` (which runs the launcher's command line after its own and sends
// the launcher's standard error to $LAUNCHER_ERR) whose credential store is absent or refuses:
// login, a call, a refresh and logout answer at once, nothing is reported, and nothing reaches
// the keyring. `loads_libsecret`, when given, is whether the launcher (the process that `wrap`
// becomes) has libsecret mapped.
void KeyringE2e::expect_requests_work_without_a_store(LaunchSpec wrap,
                                                      std::optional<bool> loads_libsecret) {
  // The launcher's standard error goes to a file of its own, apart from what the D-Bus and
  // keyring daemons of the wrapper print.
  TempDir logs;
  const std::string launcher_err = (logs / "launcher.err").string();
  wrap.env["LAUNCHER_ERR"] = launcher_err;
  wrap.env["KEYRING_DATA"] = logs.path().string();
  AttachedPackagedRun run = start_packaged(wrap);
  const auto started = std::chrono::steady_clock::now();
  RawAnswer login = run.page.call("POST", "/auth/login", "", CREDENTIALS);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string id = controller_session_id_of(login);
  EXPECT_EQ(run.page.call("GET", "/scripts", id).status, 200);
  EXPECT_EQ(run.page.call("POST", "/auth/refresh", id).status, 200);
  EXPECT_EQ(run.page.call("POST", "/auth/logout", id).body, R"({"ok": true})");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 10) << "no request waited on the keyring";
  if (loads_libsecret) {
    EXPECT_EQ(maps_libsecret(run.launcher->pid()), *loads_libsecret);
  }
  RunResult result = stop(run);
  // The signal reaches the wrapper; only a launcher that the wrapper became has its own status.
  if (loads_libsecret) {
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_NE(result.out.find("PalVorn running"), std::string::npos);
  EXPECT_EQ(read_file_or_empty(launcher_err), "") << "nothing is reported";
  EXPECT_FALSE(keyring_entry(id));
}

TEST_F(KeyringE2e, LockedOrAbsentKeyringNeverFailsARequest) {
  struct Case {
    std::string name;
    LaunchSpec wrap;
    std::optional<bool> loads_libsecret;
  };
  LaunchSpec absent;
  absent.program = "/bin/sh";
  absent.args = {"-c",
                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/palvorn-bus exec \"$@\" "
                 "2>\"$LAUNCHER_ERR\"",
                 "sh"};
  // A D-Bus session of its own whose login keyring is made unlocked, then locked; its daemon
  // keeps its files in a folder of its own, apart from the keyring of the other tests.
  LaunchSpec locked;
  locked.program = "/usr/bin/dbus-run-session";
  locked.args = {"--", "sh", "-c",
                 "printf pw | XDG_DATA_HOME=\"$KEYRING_DATA\" gnome-keyring-daemon --unlock"
                 " --components=secrets >/dev/null 2>&1;"
                 " dbus-send --session --dest=org.freedesktop.secrets --print-reply"
                 " /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock"
                 " array:objpath:/org/freedesktop/secrets/collection/login >/dev/null 2>&1;"
                 " exec \"$@\" 2>\"$LAUNCHER_ERR\"",
                 "sh"};
  // The launcher loads libsecret before it asks for the bus, so without a bus the library is
  // mapped but unused; in the locked case the launcher is a child of the wrapper.
  const std::vector<Case> cases = {{"no D-Bus session", absent, true},
                                   {"a locked keyring", locked, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_requests_work_without_a_store(c.wrap, c.loads_libsecret);
  }
}

// A system without libsecret: the launcher's mount namespace holds an empty file in place of
// the library, while the test run's keyring still answers on the bus.
TEST_F(KeyringE2e, PackagedRunWithoutLibsecretServesRequestsWithoutAStore) {
  TempDir hidden;
  const std::string empty = hidden.write_file("empty", "").string();
  LaunchSpec wrap;
  wrap.program = "/usr/bin/unshare";
  if (::geteuid() != 0) wrap.args = {"--user", "--map-root-user"};
  wrap.args.insert(wrap.args.end(),
                   {"--mount", "--propagation", "private", "/bin/sh", "-c",
                    "lib=$(/sbin/ldconfig -p | awk '/libsecret-1\\.so\\.0 /{print $NF; exit}');"
                    " [ -n \"$lib\" ] || exit 3;"
                    " mount --bind \"$EMPTY\" \"$(readlink -f \"$lib\")\" || exit 3;"
                    " [ \"${1:-}\" = --check ] && exit 0;"
                    " exec \"$@\" 2>\"$LAUNCHER_ERR\"",
                    "sh"});
  wrap.env["EMPTY"] = empty;
  LaunchSpec check = wrap;
  check.args.push_back("--check");
  check.timeout_seconds = 20;
  if (run_binary(check).status != 0) GTEST_SKIP() << "this machine allows no mount namespace";
  expect_requests_work_without_a_store(wrap, false);
}

}  // namespace
}  // namespace palvorn::test_support
