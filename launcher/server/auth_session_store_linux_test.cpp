// The Secret Service store and the library it loads: with libsecret it round-trips entries
// through the real gnome-keyring of the test run's D-Bus session; a library that cannot be
// loaded, or one that lacks libsecret's functions, leaves the store absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher/server/auth_session_store.h"
#include "tests/support/os_support.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

TEST(SecretServiceStoreTest, EntriesRoundTripThroughTheSecretService) {
  std::shared_ptr<CredentialStore> backend = open_secret_service_store("libsecret-1.so.0");
  ASSERT_NE(backend, nullptr) << "the test run's keyring answers";
  // A fresh account per run, so that an entry left by an earlier run cannot answer for this one.
  std::random_device random;
  const std::string account = "store-test-" + std::to_string(random()) + "-\xC3\xA9t\xC3\xA9";
  const std::string service = ControllerAuthSessionStore::SERVICE;

  EXPECT_FALSE(backend->read(service, account).has_value());
  backend->write(service, account, R"({"access_token": "a-1"})");
  EXPECT_EQ(backend->read(service, account), R"({"access_token": "a-1"})");
  backend->write(service, account, "second");
  EXPECT_EQ(backend->read(service, account), "second") << "a write replaces the entry";
  EXPECT_FALSE(backend->read(service + " other", account).has_value());
  backend->remove(service, account);
  EXPECT_FALSE(backend->read(service, account).has_value());
}

TEST(SecretServiceStoreTest, StoreIsAbsentWithoutTheLibraryOrItsFunctions) {
  struct Case {
    const char* what;
    const char* library;
  };
  const Case cases[] = {
      {"a library that is not installed", "libpalvorn-no-such-library.so.0"},
      // GLib is there wherever libsecret is, and holds the GLib functions but no secret_* one.
      {"a library without libsecret's functions", "libglib-2.0.so.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_secret_service_store(c.library), nullptr);
  }
}

// A child process that the test starts and ends by its id.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the child has not ended within `seconds`.
  int wait(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// True when `command` exits with status 0.
bool succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

// A Secret Service that is on the bus but never answers: the real gnome-keyring on a bus of the
// test's own, stopped once it owns the name. The one short probe at the start decides that there
// is no store, within a few seconds, instead of each later call waiting for D-Bus to give up.
//
// GLib keeps one session bus per process, so the store is opened in a fresh run of this test
// binary on the test's bus (marked by SILENT_BUS), where this test does nothing else.
constexpr char SILENT_BUS[] = "PALVORN_TEST_SILENT_SECRET_SERVICE";
TEST(SecretServiceStoreTest, AServiceThatNeverAnswersMeansNoStoreWithinSeconds) {
  if (std::getenv(SILENT_BUS)) {
    EXPECT_EQ(open_secret_service_store("libsecret-1.so.0"), nullptr);
    return;
  }
  test_support::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "bus").string();
  const std::string bus_env = "DBUS_SESSION_BUS_ADDRESS=" + address;
  Child bus({"dbus-daemon", "--session", "--nofork", "--address=" + address}, {});
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "run");
  Child keyring({"gnome-keyring-daemon", "--foreground", "--components=secrets"},
                {bus_env, "HOME=" + (dir.path() / "home").string(),
                 "XDG_RUNTIME_DIR=" + (dir.path() / "run").string()});
  const std::string owned =
      bus_env +
      " dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "
      "'boolean true'";
  bool on_bus = false;
  for (int i = 0; i < 100 && !on_bus; ++i) {
    on_bus = succeeds(owned);
    if (!on_bus) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(on_bus) << "gnome-keyring owns the Secret Service's name on the test's bus";
  ::kill(keyring.pid(), SIGSTOP);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Child probe(
      {self, "--gtest_filter=SecretServiceStoreTest." +
                 std::string(testing::UnitTest::GetInstance()->current_test_info()->name())},
      {bus_env, std::string(SILENT_BUS) + "=1"});
  // D-Bus itself gives up on a call after 25 seconds, and the store would make two such calls.
  EXPECT_EQ(probe.wait(10), 0) << "no store, within seconds";
}

}  // namespace
}  // namespace palvorn::server
