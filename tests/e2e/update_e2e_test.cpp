// The update gate and the release tools end to end: the real launcher binary, packed with test
// resources by the pack tool, against a loopback manifest origin; and the real release tools
// making a key, a manifest and an envelope that the launcher's check accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "launcher/update/release.h"
#include "launcher/update/update_check.h"
#include "launcher/util/json_writer.h"
#include "tests/support/config_json.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/release_cases.h"
#include "tests/support/signed_origin.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using test_support::LaunchSpec;
using test_support::RunResult;
using test_support::SignedOrigin;
using test_support::TempDir;
using test_support::TestResponse;

std::string iso(Instant instant) {
  return format_utc(std::chrono::floor<std::chrono::seconds>(instant));
}

// A fresh manifest for the running clock, with the installers given.
Json manifest_with(const std::string& version, Json installers) {
  Json manifest = {{"version", version},
                   {"generatedAt", iso(current_instant() - hours(1))},
                   {"expiresAt", iso(current_instant() + hours(24))}};
  for (auto& [key, value] : installers.items()) manifest[key] = value;
  return manifest;
}

const std::string UNVERIFIED_AT_START =
    std::string("PalVorn could not start: ") + test_support::UNVERIFIED;

// Runs a packaged launcher whose trust configuration points at `origin`.
class PackagedGateTest : public testing::Test {
 protected:
  PackagedGateTest() : work_("palvorn-gate-e2e") { fs::create_directories(work_ / "bin"); }

  // Packs the launcher with a trust configuration for `origin` (the test origin by default).
  void pack(const std::string& origin = "") {
    test_support::TestResources resources;
    Json config = test_support::production_test_config(
        resources.bundle, "https://api.palvorn.test/v1", "https://updates.palvorn.test",
        test_support::PACKED_VERSION);
    std::string manifest_origin = origin.empty() ? origin_.origin() : origin;
    config["updateManifestUrl"] = manifest_origin + "/latest.json";
    config["updateManifestOrigin"] = manifest_origin;
    config["updateManifestKeys"] = origin_.trust_config_json()["updateManifestKeys"];
    resources.config = config;
    fs::remove_all(work_ / "resources");
    test_support::write_test_resources(work_ / "resources", resources);
    packed_ = work_ / "palvorn-packed";
    fs::remove(packed_);
    test_support::pack_launcher(work_ / "resources", packed_);
  }

  // --once and --attach to a port where nothing listens: a run that passes the gate stops at
  // the browser stage, without taking the controller lock or starting a browser.
  // `home`: the run's HOME, where its diagnostic log goes (empty: a fresh one of its own).
  RunResult run(const fs::path& home = {}) {
    if (packed_.empty()) pack();
    LaunchSpec spec;
    spec.program = packed_;
    spec.home = home;
    spec.args = {"--once", "--attach", "--debug-port",
                 std::to_string(test_support::unused_loopback_port())};
    spec.env["PATH"] = (work_ / "bin").string();
    spec.timeout_seconds = 60;
    return test_support::run_binary(spec);
  }

  void install_opener() {
    std::string record = (work_ / "opened.txt").string();
    work_.write_file("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n");
    fs::permissions(work_ / "bin/xdg-open", fs::perms::owner_all);
  }

  // The run reached the browser stage, which finds no debug session on the unused port.
  static bool passed_gate(const RunResult& result) {
    return result.err.find("No Chrome debug session found") != std::string::npos &&
           result.err.find("verify that it is current") == std::string::npos &&
           result.err.find("must install the latest version") == std::string::npos &&
           result.out.find("Palvorn update") == std::string::npos;
  }

  SignedOrigin origin_;
  TempDir work_;
  fs::path packed_;
};

// The current release, and a newer one without a Linux installer, let the build start; each
// check fetches the signature envelope once.
TEST_F(PackagedGateTest, ReleasesThatLetTheBuildStartPassTheGate) {
  for (const test_support::ReleaseCase& release : test_support::release_cases()) {
    if (!release.starts) continue;
    SCOPED_TRACE(release.what);
    origin_.server().clear_requests();
    origin_.serve_signed(util::dump_default(
        test_support::release_manifest(release, "linux", {{"url", "/palvorn"}, {"size", 1}})));
    RunResult result = run();
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(passed_gate(result)) << result.out << result.err;
    EXPECT_EQ(origin_.server().requests_to("/latest.json.sig").size(), 1u);
  }
}

// The player reads the same words whatever the reason; the log entry's trace section names the
// reason, so that support can tell a broken release from an offline player.
TEST_F(PackagedGateTest, UnverifiableBuildDoesNotStartAndLogsWhy) {
  struct Case {
    std::string name;
    std::function<void()> serve;
    bool nothing_listens;  // the manifest origin refuses the connection
    std::string reason;    // in the log entry, after "The update check failed: "
  };
  const Case cases[] = {
      {"unreachable manifest", [&] {}, false, "HTTP Error 404"},  // no routes: 404 for both
      {"forged manifest",
       [&] {
         origin_.serve(util::dump_default(manifest_with("1.2.3", {})), origin_.envelope_for("{}"));
       },
       false, "Update manifest signature verification failed."},
      {"refused connection", [&] {}, true, "(connection refused)"},
  };
  std::set<std::string> traces;
  for (const Case& c : cases) {
    c.serve();
    if (c.nothing_listens) {
      pack("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()));
    }
    const fs::path home = work_ / ("home-" + std::to_string(traces.size()));
    fs::create_directories(home);
    RunResult result = run(home);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.err.find(UNVERIFIED_AT_START + "\n"), std::string::npos)
        << c.name << result.err;
    EXPECT_EQ(result.out.find("PalVorn running"), std::string::npos) << c.name;

    const std::string log = test_support::read_file_or_empty(home / ".palvorn/Palvorn/palvorn.log");
    const std::string line = "] " + UNVERIFIED_AT_START + "\n";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << log;
    const std::string trace = log.substr(at + line.size());
    EXPECT_EQ(trace.rfind("The update check failed: ", 0), 0u) << c.name << ": " << trace;
    EXPECT_NE(trace.find(c.reason), std::string::npos) << c.name << ": " << trace;
    EXPECT_TRUE(trace.ends_with("\nStage S1 refused to go on.\n\n")) << c.name << ": " << trace;
    traces.insert(trace);
  }
  EXPECT_EQ(traces.size(), std::size(cases)) << "the reasons are told apart";
}

TEST_F(PackagedGateTest, OutdatedBuildOpensTheDownloadOrNamesIt) {
  for (const test_support::ReleaseCase& release : test_support::release_cases()) {
    if (release.starts) continue;
    SCOPED_TRACE(release.what);
    const std::string path = "/downloads/palvorn-" + release.version;
    const std::string download = origin_.server().url(path);
    origin_.serve_signed(util::dump_default(
        test_support::release_manifest(release, "linux", {{"url", path}, {"size", 1}})));
    struct Case {
      bool opener;
      std::string instruction;
    };
    const Case cases[] = {
        {false, "Download the latest PalVorn manually: " + download},
        {true, "The latest PalVorn download has been opened in your browser."},
    };
    for (const Case& c : cases) {
      fs::remove(work_ / "bin/xdg-open");
      if (c.opener) install_opener();
      RunResult result = run();
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.out.find(std::string("Palvorn update available: ") +
                                test_support::PACKED_VERSION + " -> " + release.version + "\n"),
                std::string::npos)
          << result.out;
      EXPECT_NE(result.err.find("PalVorn could not start: PalVorn must install the latest version "
                                "before it can start. " +
                                c.instruction + "\n"),
                std::string::npos)
          << result.err;
      if (c.opener) {
        EXPECT_EQ(work_.read_file("opened.txt"), download + "\n");
      }
    }
  }
}

// Unpackaged runs report what they find and go on.
TEST(UnpackagedGateTest, ReportsAndGoesOn) {
  test_support::HttpTestServer server;
  server.route("/latest.json",
               TestResponse::json(200, util::dump_default(manifest_with(
                                           "1.3.0", {{"linuxInstaller", {{"url", "/p"}}}}))));
  struct Case {
    std::string path;
    std::string line;
  };
  const Case cases[] = {
      {"/latest.json", "Palvorn update available: 0.0.0 -> 1.3.0\n"},
      {"/missing.json", "Palvorn update check failed: HTTP Error 404: Not Found\n"},
  };
  for (const Case& c : cases) {
    LaunchSpec spec;
    spec.args = {"--once",
                 "--attach",
                 "--debug-port",
                 std::to_string(test_support::unused_loopback_port()),
                 "--update-manifest-url",
                 server.url(c.path)};
    RunResult result = test_support::run_binary(spec);
    EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out << result.err;
    // The run went on to the later stages: no refusal of the gate.
    EXPECT_EQ(result.err.find("must install"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("verify that it is current"), std::string::npos) << result.err;
  }
}

// The release tools, run as a release engineer would, make documents the launcher accepts.
TEST(ReleaseToolsE2eTest, KeyManifestAndEnvelopeAreAcceptedAndTamperingIsNot) {
  test_support::ScopedHome home;
  TempDir work("palvorn-release-e2e");
  test_support::HttpTestServer server;
  work.write_file("artifact/palvorn", std::string(70000, 'p'));

  LaunchSpec keygen;
  keygen.program = test_support::tool_binary("release-keygen");
  keygen.args = {"--key-id", "release-2026", "--private-key-out", (work / "release.pem").string()};
  RunResult key = test_support::run_binary(keygen);
  ASSERT_EQ(key.status, 0) << key.err;
  std::string private_pem = work.read_file("release.pem");
  EXPECT_EQ(key.out.find("PRIVATE"), std::string::npos);
  Json entry = Json::parse(key.out);
  EXPECT_EQ(entry["keyId"], "release-2026");

  LaunchSpec manifest_tool;
  manifest_tool.program = test_support::tool_binary("release-manifest");
  manifest_tool.args = {"--version",        "1.3.0",
                        "--output",         (work / "latest.json").string(),
                        "--linux-artifact", (work / "artifact/palvorn").string(),
                        "--linux-url",      "/downloads/palvorn"};
  RunResult made = test_support::run_binary(manifest_tool);
  ASSERT_EQ(made.status, 0) << made.err;

  LaunchSpec sign;
  sign.program = test_support::tool_binary("release-sign");
  sign.args = {"--manifest",        (work / "latest.json").string(),
               "--key-id",          "release-2026",
               "--private-key-env", "PALVORN_RELEASE_KEY"};
  sign.env["PALVORN_RELEASE_KEY"] = private_pem;
  RunResult signed_run = test_support::run_binary(sign);
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  for (const std::string& output : {signed_run.out, signed_run.err, made.out, key.err}) {
    EXPECT_EQ(output.find("PRIVATE"), std::string::npos);
  }

  std::string manifest = work.read_file("latest.json");
  std::string envelope = work.read_file("latest.json.sig");
  server.route("/latest.json.sig", TestResponse::json(200, envelope));
  const config::PackagedConfig trust =
      test_support::packaged_config_from({{"updateManifestUrl", server.url("/latest.json")},
                                          {"updateManifestOrigin", server.origin()},
                                          {"updateManifestKeys", Json::array({entry})}});
  struct Case {
    std::string name;
    std::string served;
    std::string error;
  };
  std::string one_byte = manifest;
  one_byte[one_byte.find("1.3.0") + 4] = '1';
  std::string trailing = manifest + " ";
  const Case cases[] = {
      {"as made", manifest, ""},
      {"one byte changed", one_byte, "Update manifest signature verification failed."},
      {"one byte added", trailing, "Update manifest signature verification failed."},
  };
  for (const Case& c : cases) {
    server.route("/latest.json", TestResponse::json(200, c.served));
    Json status = to_json(check_for_update(server.url("/latest.json"), "1.2.0", {}, trust));
    if (c.error.empty()) {
      EXPECT_FALSE(status.contains("error")) << status;
      EXPECT_EQ(status["outdated"], true);
      EXPECT_EQ(status["downloadUrl"], server.url("/downloads/palvorn"));
      EXPECT_EQ(status["size"], 70000);
      EXPECT_EQ(status["approvedOrigin"], server.origin());
    } else {
      EXPECT_EQ(status["error"], c.error) << c.name;
    }
  }
}

// palvorn-release-verify on a packaged executable trusts what that executable trusts: its own CA
// bundle and configuration, as of its own version. A release whose CA bundle lacks the update
// origin's root fails the check, as it would fail for every player.
TEST(ReleaseToolsE2eTest, VerifyChecksAPackagedExecutableWithItsOwnCaBundleAndVersion) {
  test_support::ScopedHome home;
  test_support::SignedOrigin origin(test_support::SignedOrigin::Transport::HTTPS);
  TempDir work("palvorn-release-verify-e2e");
  origin.serve_signed(
      test_support::current_release_manifest(work / "release", test_support::PACKED_VERSION));
  struct Case {
    const char* what;
    bool holds_origin_root;
  };
  const Case cases[] = {
      {"a CA bundle with the update origin's root", true},
      {"the system's CA bundle, without it", false},
  };
  for (const Case& c : cases) {
    test_support::TestResources resources;
    Json config =
        test_support::production_test_config(resources.bundle, "https://api.palvorn.test/v1",
                                             origin.origin(), test_support::PACKED_VERSION);
    const Json trust = origin.trust_config_json();
    for (const auto& [key, value] : trust.items()) config[key] = value;
    resources.config = config;
    if (c.holds_origin_root) {
      resources.ca_bundle_pem = test_support::read_file_or_empty(origin.http_settings().ca_bundle);
    }
    const fs::path dir = work / (c.holds_origin_root ? "with-root" : "without-root");
    test_support::write_test_resources(dir / "resources", resources);
    test_support::pack_launcher(dir / "resources", dir / "palvorn-packed");

    LaunchSpec verify;
    verify.program = test_support::tool_binary("release-verify");
    verify.args = {"--packaged", (dir / "palvorn-packed").string()};
    const RunResult result = test_support::run_binary(verify);
    const Json status = Json::parse(result.out.substr(0, result.out.find('\n')), nullptr, false);
    ASSERT_TRUE(status.is_object()) << c.what << ": " << result.out << result.err;
    EXPECT_EQ(status["currentVersion"], test_support::PACKED_VERSION) << c.what;
    if (c.holds_origin_root) {
      EXPECT_EQ(result.status, 0) << c.what << ": " << result.out << result.err;
      EXPECT_FALSE(status.contains("error")) << c.what << ": " << status;
      EXPECT_EQ(status["outdated"], false) << c.what;
    } else {
      EXPECT_EQ(result.status, 1) << c.what << ": " << result.out;
      EXPECT_TRUE(status.contains("error")) << c.what << ": " << status;
    }
  }
}

}  // namespace
}  // namespace palvorn::update
