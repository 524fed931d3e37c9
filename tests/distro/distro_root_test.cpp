// The packaged executable on another Debian release: a player's Linux file must run on a
// system that has nothing of the build machine, so these tests pack the freshly built launcher
// and start it with chroot in the roots that scripts/distro-root makes (tests/distro/in-root
// runs it there). In the minimal root it prints its help and refuses to start when its update
// origin cannot be reached; in the root with libsecret, D-Bus and gnome-keyring it stores a
// session at login and a later run loads it again. The browser, the game page, the update
// origin and the controller API stay on the host, on loopback, which the root shares.
#include "tests/support/distro_root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/controller_api.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/packaged_run.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr char API_URL[] = "https://api.palvorn.test/v1";
constexpr char CREDENTIALS[] = R"({"email": "distro@example.com", "password": "pw"})";
constexpr char HELP_DESCRIPTION[] =
    "\nStart Palvorn and inject it into a Chrome tab for production use.\n";
// The gate's refusal as the failure report gives it on standard error.
const std::string REFUSED = std::string("PalVorn could not start: ") + UNVERIFIED + "\n";

// A packaged executable made from the freshly built launcher in a folder of its own, which
// becomes /mnt inside the root; `program` is its path there.
struct PackedInWork {
  TempDir work{"palvorn-distro"};
  std::string program = "/mnt/palvorn";
};

void pack_into(PackedInWork& packed, const TestResources& resources) {
  pack_with(resources, packed.work / "resources", packed.work / "palvorn");
}

// The launcher spec that runs `packed` inside the root with these arguments.
LaunchSpec in_root(const std::string& root, const PackedInWork& packed,
                   const std::vector<std::string>& args, bool keyring = false) {
  return test_support::in_root(root, packed.work.path(), packed.program, args, keyring);
}

TEST(DistroMinimalRoot, PackagedExecutableNeedsNothingElse) {
  const std::string problem = root_problem("trixie-min");
  if (!problem.empty()) GTEST_SKIP() << problem;
  const std::uint16_t closed = unused_loopback_port();  // nobody listens there
  PackedInWork packed;
  TestResources resources;
  resources.bundle = BUNDLE;
  resources.config = production_test_config(BUNDLE, API_URL,
                                            "http://127.0.0.1:" + std::to_string(closed), "1.2.3");
  pack_into(packed, resources);

  // Help: the whole text on standard output, nothing on standard error.
  RunResult help = run_binary(in_root("trixie-min", packed, {"--help"}));
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: palvorn [-h] [--url URL]", 0), 0u) << help.out;
  EXPECT_NE(help.out.find(HELP_DESCRIPTION), std::string::npos) << help.out;

  // A start whose update origin cannot be reached stops in the update gate.
  RunResult start = run_binary(in_root(
      "trixie-min", packed, {"--once", "--attach", "--debug-port", std::to_string(closed)}));
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, REFUSED);
  EXPECT_EQ(start.out, "");
  const std::string log = read_file_or_empty(packed.work / "home/.palvorn/Palvorn/palvorn.log");
  const std::regex entry(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] (.*)\n"
      "The update check failed: .+\n"
      "Stage S1 refused to go on\\.\n\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(log, match, entry)) << "log is\n" << log;
  EXPECT_EQ(match[1].str() + "\n", REFUSED);
  EXPECT_TRUE(fs::is_empty(packed.work / "tmp")) << "the extracted resources were left behind";
}

// The packaged world of tests/support/packaged_run.h, with a packaged launcher whose
// configuration names its servers and trusts its CA; each run attaches to a headless Chromium
// of its own on the game page.
class DistroKeyringRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = root_problem("trixie-keyring");
    if (!problem.empty()) GTEST_SKIP() << problem;
    world_ = std::make_unique<PackagedWorld>();
    pack_into(packed_, world_->resources());
  }

  // A packaged run in the root.
  AttachedPackagedRun start() {
    fs::remove(packed_.work / "program.pid");
    return world_->start_attached([this](const std::vector<std::string>& args) {
      return in_root("trixie-keyring", packed_, args, true);
    });
  }

  // SIGTERM to the launcher alone (its process id from the wrapper), so that the exit status
  // that comes back through dbus-run-session, chroot and unshare is the launcher's own.
  RunResult stop(AttachedPackagedRun& run) {
    std::ifstream pid_file(packed_.work / "program.pid");
    pid_t pid = 0;
    pid_file >> pid;
    EXPECT_GT(pid, 0) << "the wrapper wrote no process id";
    if (pid > 0) ::kill(pid, SIGTERM);
    RunResult result = run.launcher->wait(20);
    run.chrome->stop();
    return result;
  }

  std::unique_ptr<PackagedWorld> world_;
  PackedInWork packed_;
};

TEST_F(DistroKeyringRoot, SessionStoredAtLoginIsLoadedByTheNextRun) {
  std::string id;
  {
    AttachedPackagedRun first = start();
    ASSERT_FALSE(first.page.controller_origin.empty());
    RawAnswer login = first.page.call("POST", "/auth/login", "", CREDENTIALS);
    ASSERT_EQ(login.status, 200) << login.body;
    id = controller_session_id_of(login);
    ASSERT_EQ(id.size(), 32u) << login.body;
    RunResult result = stop(first);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  // A new launcher with an empty table, a new D-Bus session and a new keyring daemon on the
  // keyring files of the first: only the credential store can know the session.
  AttachedPackagedRun second = start();
  ASSERT_FALSE(second.page.controller_origin.empty());
  RawAnswer scripts = second.page.call("GET", "/scripts", id);
  EXPECT_EQ(scripts.status, 200) << scripts.body;
  EXPECT_EQ(scripts.body, R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})");
  EXPECT_EQ(controller_session_id_of(second.page.call("POST", "/auth/attach")), id);
  RunResult result = stop(second);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(world_->api.count("/auth/login"), 1u);
}

}  // namespace
}  // namespace palvorn::test_support
