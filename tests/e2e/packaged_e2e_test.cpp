// Packaged executables made by palvorn-pack from the freshly built launcher and resources made
// here: the packaged-build and trust rules with their exact messages and log entries, broken
// and truncated archives, and the private resource folder that every way out removes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/config/packaged_config.h"
#include "tests/support/eventually.h"
#include "tests/support/failure_log.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/release_cases.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The API base embedded in the good configuration; the allowed variations add trailing slashes to
// this exact value.
const std::string API_URL = "https://api.palvorn.test/v1";

// Exact refusal texts. expect_refusal prefixes each with "PalVorn could not start: ", and several
// rules share one text: a non-production mode, a missing mode and every unusable file all yield
// MISSING_CONFIG.
const char MISSING_CONFIG[] =
    "Packaged installer is missing production config. Rebuild with bun run build:installer.";
const char REPLACES_RUNTIME[] =
    "Packaged production builds cannot replace the Palvorn runtime or local server.";
const char GAME_URL[] = "Packaged production builds must use the official Minibia game URL.";
const char API_CONFIG[] =
    "Packaged production builds must use the embedded Palvorn API configuration.";
const char MANIFEST_OVERRIDE[] =
    "Packaged production builds cannot override the embedded update manifest URL.";
const char HOSTED_PLATFORM[] =
    "PALVORN_API_URL points at Supabase but not the Palvorn API Edge Function. Use "
    "/functions/v1/palvorn-api, not the bare Supabase project URL.";
const char BAD_ORIGIN[] = "Packaged installer has an invalid approved update origin.";
const char BAD_ARTIFACT_ORIGINS[] = "Packaged installer has invalid approved artifact origins.";
const char BAD_ARTIFACT_ORIGIN[] = "Packaged installer has an invalid approved artifact origin.";
const char NO_KEYS[] = "Packaged installer has no trusted update manifest keys.";
const char BAD_KEY[] = "Packaged installer has an invalid update manifest key.";
const char BAD_KEY_ID[] = "Packaged installer has an invalid update manifest key ID.";
const char BAD_PUBLIC_KEY[] = "Packaged installer has an invalid update manifest public key.";
const char NOT_ED25519[] = "Packaged installer update manifest key is not Ed25519.";

// Texts for archive failures: a file shorter than its archive claims gets TRUNCATED, and changed
// contents get DAMAGED.
const char TRUNCATED[] =
    "The packaged resources are incomplete: the PalVorn executable is truncated. Download "
    "PalVorn again.";
const char DAMAGED[] =
    "The packaged resources are damaged: their checksum does not match. Download PalVorn again.";

// The Base64 of a fresh Ed25519 key's DER SubjectPublicKeyInfo (padded, one line).
std::string ed25519_der_base64() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL. An
  // Ed25519 SubjectPublicKeyInfo is 44 bytes, so (44+2)/3 = 15 groups give 60 characters, and the
  // +1 holds the NUL. Since 44 is not a multiple of 3, the last group ends in one '='.
  std::string out(static_cast<size_t>(4 * ((size + 2) / 3)) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, size);
  // The returned count excludes the NUL, so the resize leaves only the Base64 text.
  out.resize(static_cast<size_t>(written));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// Where the diagnostic log goes, chosen by the environment.
enum class LogBase { LOCAL_APP_DATA, APP_DATA, APP_DATA_BESIDE_EMPTY_LOCAL, HOME };

struct PackedRun {
  RunResult result;
  fs::path log;        // where the entry must be
  fs::path other_log;  // a base that must stay untouched
  fs::path tmp;        // the run's TMPDIR
};

// The fixture owns one temporary root for every file a test makes and a local HTTP server standing
// for the update manifest. Its counter gives each packed executable, resource folder and run
// folder a distinct number.
class PackagedE2e : public ::testing::Test {
 protected:
  PackagedE2e() : root_("palvorn-packaged") {
    // Every path answers 404, so a run that reaches the update gate still leaves a counted
    // request. The tests use request_count to tell whether a run got that far.
    manifest_.route("*", TestResponse::text(404, "no manifest here"));
  }

  std::string manifest_origin() const { return manifest_.origin(); }

  // A production configuration tied to BUNDLE, API_URL, this server's origin and version "1.2.3".
  // Each test case changes a fresh copy of it.
  Json good_config() const {
    return production_test_config(BUNDLE, API_URL, manifest_origin(), "1.2.3");
  }

  // Packs the launcher with `resources` into a new file and returns its path.
  fs::path pack(const TestResources& resources) {
    // The same counter is incremented by spec_for, so resource, executable and run folders never
    // share a number.
    const std::string n = std::to_string(++counter_);
    write_test_resources(root_ / ("resources-" + n), resources);
    const fs::path exe = root_ / ("palvorn-" + n);
    pack_launcher(root_ / ("resources-" + n), exe);
    return exe;
  }

  fs::path pack_config(const Json& config) {
    TestResources resources;
    resources.bundle = BUNDLE;
    resources.config = config;
    return pack(resources);
  }

  // Gives the run a fresh home and TMPDIR and sets the environment for the chosen log base. It
  // records in run where the log entry must appear and one other base that must stay untouched.
  // LOCAL_APP_DATA sets both variables and expects LOCALAPPDATA to win. APP_DATA sets only
  // APPDATA. The empty-LOCALAPPDATA case must behave like APP_DATA. HOME blanks APPDATA and
  // expects the entry under home/.palvorn.
  LaunchSpec spec_for(const fs::path& exe, const std::vector<std::string>& args, LogBase base,
                      PackedRun& run) {
    const std::string n = std::to_string(++counter_);
    const fs::path dir = root_ / ("run-" + n);
    LaunchSpec spec;
    spec.program = exe;
    spec.args = args;
    spec.home = dir / "home";
    run.tmp = dir / "tmp";
    fs::create_directories(spec.home);
    fs::create_directories(run.tmp);
    // A private TMPDIR per run lets expect_resources_removed check that exactly this run's
    // extraction folder is gone.
    spec.env["TMPDIR"] = run.tmp.string();
    const fs::path local = dir / "local", roaming = dir / "roaming";
    switch (base) {
      case LogBase::LOCAL_APP_DATA:
        spec.env["LOCALAPPDATA"] = local.string();
        spec.env["APPDATA"] = roaming.string();
        run.log = local / "Palvorn/palvorn.log";
        run.other_log = roaming / "Palvorn/palvorn.log";
        break;
      case LogBase::APP_DATA:
        spec.env["APPDATA"] = roaming.string();
        run.log = roaming / "Palvorn/palvorn.log";
        run.other_log = spec.home / ".palvorn/Palvorn/palvorn.log";
        break;
      case LogBase::APP_DATA_BESIDE_EMPTY_LOCAL:
        spec.env["LOCALAPPDATA"] = "";
        spec.env["APPDATA"] = roaming.string();
        run.log = roaming / "Palvorn/palvorn.log";
        run.other_log = spec.home / ".palvorn/Palvorn/palvorn.log";
        break;
      case LogBase::HOME:
        spec.env["APPDATA"] = "";
        run.log = spec.home / ".palvorn/Palvorn/palvorn.log";
        run.other_log = roaming / "Palvorn/palvorn.log";
        break;
    }
    return spec;
  }

  PackedRun run_packed(const fs::path& exe, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       LogBase base = LogBase::HOME) {
    PackedRun run;
    LaunchSpec spec = spec_for(exe, args, base, run);
    // Caller entries are applied after spec_for's, so a test can replace TMPDIR, APPDATA or
    // LOCALAPPDATA.
    for (const auto& [name, value] : env) spec.env[name] = value;
    spec.timeout_seconds = 60;
    run.result = run_binary(spec);
    return run;
  }

  // A refusal in S0: the line, status 1, and exactly one entry in the exact format.
  static void expect_refusal(const PackedRun& run, const std::string& message,
                             const std::string& what) {
    const std::string line = "PalVorn could not start: " + message;
    EXPECT_EQ(run.result.status, 1) << what;
    EXPECT_EQ(run.result.err, line + "\n") << what;
    // Exactly one entry carrying the message and the stage tag "S0"; a second entry or another
    // format fails.
    EXPECT_TRUE(is_one_failure_entry(read_file_or_empty(run.log), message, "S0")) << what;
    // Proves that the chosen base was the only one written.
    EXPECT_FALSE(fs::exists(run.other_log)) << what;
  }

  static void expect_resources_removed(const PackedRun& run, const std::string& what) {
    // run.tmp must end up empty: the extracted resource folder is removed on every path these
    // tests take.
    EXPECT_TRUE(fs::is_empty(run.tmp)) << what << ": the extracted resources were left behind";
  }

  TempDir root_;
  HttpTestServer manifest_;
  int counter_ = 0;
};

// Each case changes the good configuration, the arguments or the environment, and expects one
// exact message. The order of some cases pins the order of the checks. A missing mode together
// with --dev still gives MISSING_CONFIG, and --dev together with a foreign URL gives
// REPLACES_RUNTIME. Any use of --update-manifest-url is refused, even with an empty or the
// embedded value.
TEST_F(PackagedE2e, PackagedRulesRefuseWithTheirExactMessages) {
  struct Case {
    std::string what;
    std::function<void(Json&)> change;  // to the good configuration
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  const auto none = [](Json&) {};
  // Appending "&x=1" to the official URL must be refused, so the game URL is compared as exact
  // text.
  const std::string game = config::DEFAULT_GAME_URL;
  const std::vector<Case> cases = {
      {"mode development", [](Json& c) { c["mode"] = "development"; }, {}, {}, MISSING_CONFIG},
      {"mode in another case", [](Json& c) { c["mode"] = "Production"; }, {}, {}, MISSING_CONFIG},
      {"mode missing, checked before --dev",
       [](Json& c) { c.erase("mode"); },
       {"--dev"},
       {},
       MISSING_CONFIG},
      {"--dev", none, {"--dev"}, {}, REPLACES_RUNTIME},
      {"--no-server", none, {"--no-server"}, {}, REPLACES_RUNTIME},
      {"--bundle-file", none, {"--bundle-file", "/tmp/other.js"}, {}, REPLACES_RUNTIME},
      {"--dev before a foreign URL",
       none,
       {"--dev", "--url", "https://evil.example/"},
       {},
       REPLACES_RUNTIME},
      {"foreign game URL", none, {"--url", "https://evil.example/play?pwa=1"}, {}, GAME_URL},
      {"game URL differing as text", none, {"--url", game + "&x=1"}, {}, GAME_URL},
      {"--api-url elsewhere", none, {"--api-url", "https://other.example/v1"}, {}, API_CONFIG},
      {"PALVORN_API_URL elsewhere",
       none,
       {},
       {{"PALVORN_API_URL", "https://other.example"}},
       API_CONFIG},
      {"empty packaged apiUrl", [](Json& c) { c["apiUrl"] = ""; }, {}, {}, API_CONFIG},
      {"packaged apiUrl of slashes only", [](Json& c) { c["apiUrl"] = "///"; }, {}, {}, API_CONFIG},
      {"--update-manifest-url= with an empty value",
       none,
       {"--update-manifest-url="},
       {},
       MANIFEST_OVERRIDE},
      {"--update-manifest-url with the embedded value",
       none,
       {"--update-manifest-url", manifest_origin() + "/latest.json"},
       {},
       MANIFEST_OVERRIDE},
      {"PALVORN_UPDATE_MANIFEST_URL set",
       none,
       {},
       {{"PALVORN_UPDATE_MANIFEST_URL", "https://evil.example/latest.json"}},
       MANIFEST_OVERRIDE},
      {"hosted platform project URL",
       [](Json& c) { c["apiUrl"] = "https://abcdefgh.supabase.co"; },
       {},
       {},
       HOSTED_PLATFORM},
      {"hosted platform in upper case, wrong function",
       [](Json& c) { c["apiUrl"] = "https://ABCDEFGH.Supabase.CO/functions/v1/other"; },
       {},
       {},
       HOSTED_PLATFORM},
      {"origin with a trailing slash",
       [&](Json& c) { c["updateManifestOrigin"] = manifest_origin() + "/"; },
       {},
       {},
       BAD_ORIGIN},
      {"origin in upper case",
       [](Json& c) {
         // The manifest URL is set in lower case, so the only fault left is the capitalised host
         // in the origin.
         c["updateManifestOrigin"] = "https://Updates.palvorn.test";
         c["updateManifestUrl"] = "https://updates.palvorn.test/latest.json";
       },
       {},
       {},
       BAD_ORIGIN},
      {"origin with the default port",
       [](Json& c) {
         // Here too the manifest URL stays on the plain host, leaving the explicit :443 in the
         // origin as the only fault.
         c["updateManifestOrigin"] = "https://updates.palvorn.test:443";
         c["updateManifestUrl"] = "https://updates.palvorn.test/latest.json";
       },
       {},
       {},
       BAD_ORIGIN},
      {"manifest on another origin",
       [](Json& c) { c["updateManifestUrl"] = "https://elsewhere.palvorn.test/latest.json"; },
       {},
       {},
       "Update manifest URL is not on the approved update origin."},
      {"manifest URL with a user name",
       [&](Json& c) {
         // A loopback HTTP URL is refused once it carries a user name.
         c["updateManifestUrl"] =
             "http://user@127.0.0.1:" + std::to_string(manifest_.port()) + "/latest.json";
       },
       {},
       {},
       "Update manifest URL must be HTTPS or loopback HTTP without credentials."},
      {"artifact origins not an array",
       [](Json& c) { c["updateArtifactOrigins"] = "https://cdn.palvorn.test"; },
       {},
       {},
       BAD_ARTIFACT_ORIGINS},
      {"artifact origin on loopback HTTP",
       [](Json& c) { c["updateArtifactOrigins"] = Json::array({"http://127.0.0.1:9"}); },
       {},
       {},
       BAD_ARTIFACT_ORIGIN},
      {"artifact origin with a path",
       [](Json& c) { c["updateArtifactOrigins"] = Json::array({"https://cdn.palvorn.test/x"}); },
       {},
       {},
       BAD_ARTIFACT_ORIGIN},
      {"no keys", [](Json& c) { c.erase("updateManifestKeys"); }, {}, {}, NO_KEYS},
      {"empty key list", [](Json& c) { c["updateManifestKeys"] = Json::array(); }, {}, {}, NO_KEYS},
      {"key entry not an object",
       [](Json& c) { c["updateManifestKeys"] = Json::array({"k"}); },
       {},
       {},
       BAD_KEY},
      {"key id of 65 characters",
       [](Json& c) { c["updateManifestKeys"][0]["keyId"] = std::string(65, 'k'); },
       {},
       {},
       BAD_KEY_ID},
      {"key id with a space",
       [](Json& c) { c["updateManifestKeys"][0]["keyId"] = "key one"; },
       {},
       {},
       BAD_KEY_ID},
      {"key id with a slash",
       [](Json& c) { c["updateManifestKeys"][0]["keyId"] = "key/1"; },
       {},
       {},
       BAD_KEY_ID},
      {"repeated key id",
       [](Json& c) { c["updateManifestKeys"].push_back(c["updateManifestKeys"][0]); },
       {},
       {},
       BAD_KEY_ID},
      {"Base64 key without its padding",
       [](Json& c) {
         // Stripping the '=' leaves 59 characters, which is not a multiple of 4; the rule requires
         // padded Base64.
         std::string key = ed25519_der_base64();
         while (!key.empty() && key.back() == '=') key.pop_back();
         c["updateManifestKeys"][0]["publicKey"] = key;
       },
       {},
       {},
       BAD_PUBLIC_KEY},
      {"Base64 key with a line break inside",
       [](Json& c) {
         std::string key = ed25519_der_base64();
         // A line break inside the text is refused, while white space around it is accepted (see
         // the allowed variations).
         key.insert(10, "\n");
         c["updateManifestKeys"][0]["publicKey"] = key;
       },
       {},
       {},
       BAD_PUBLIC_KEY},
      {"P-256 key",
       [](Json& c) { c["updateManifestKeys"][0]["publicKey"] = public_key_pem("EC", "P-256"); },
       {},
       {},
       NOT_ED25519},
  };
  // Case i runs with base i % 4, so the four log bases take turns across the cases.
  const LogBase bases[] = {LogBase::LOCAL_APP_DATA, LogBase::APP_DATA,
                           LogBase::APP_DATA_BESIDE_EMPTY_LOCAL, LogBase::HOME};
  // Every case packs its own executable, since each configuration differs.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Json config = good_config();
    c.change(config);
    const PackedRun run = run_packed(pack_config(config), c.args, c.env, bases[i % 4]);
    expect_refusal(run, c.message, c.what);
    expect_resources_removed(run, c.what);
  }
  // Counted over all cases together: no refused run fetched the manifest.
  EXPECT_EQ(manifest_.request_count(), 0u) << "a refused run never reaches the update gate";
}

// A missing file, truncated JSON, a JSON array and the invalid UTF-8 bytes \xff\xfe all count as a
// missing production configuration, with the same text and log entry.
TEST_F(PackagedE2e, UnusableConfigurationFilesAreAMissingConfiguration) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"no file", std::nullopt},
      {"not JSON", std::string("{\"mode\": \"production\"")},
      {"not an object", std::string("[\"production\"]")},
      {"not UTF-8", std::string("{\"mode\": \"production\", \"version\": \"\xff\xfe\"}")},
  };
  for (const auto& [what, raw] : cases) {
    TestResources resources;
    resources.raw_config = raw;
    const PackedRun run = run_packed(pack(resources), {});
    expect_refusal(run, MISSING_CONFIG, what);
  }
}

// Each variation must get as far as fetching the manifest and must print no packaged-rule refusal.
// The 64-character key ID is "Ab9._-" (6) plus 58 'z': upper case, lower case, digit, dot,
// underscore and hyphen at the maximum length, one below the 65 that is refused.
TEST_F(PackagedE2e, AllowedVariationsReachTheUpdateGate) {
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  const auto none = [](Json&) {};
  const std::vector<Case> cases = {
      {"no options", none, {}, {}},
      {"empty PALVORN_UPDATE_MANIFEST_URL", none, {}, {{"PALVORN_UPDATE_MANIFEST_URL", ""}}},
      {"empty --bundle-file", none, {"--bundle-file="}, {}},
      {"--api-url with trailing slashes", none, {"--api-url", API_URL + "///"}, {}},
      {"PALVORN_API_URL with a trailing slash", none, {}, {{"PALVORN_API_URL", API_URL + "/"}}},
      {"packaged apiUrl with a trailing slash",
       [](Json& c) { c["apiUrl"] = API_URL + "/"; },
       {},
       {}},
      // Not detected as an override; its value gives way to the embedded manifest URL, which
      // is where the request goes.
      {"abbreviated manifest option",
       none,
       {"--update-manifest=https://evil.example/latest.json"},
       {}},
      {"the allowed options",
       none,
       {"--tab", "--once", "--attach", "--debug-port", "9333", "--server-port", "0",
        "--poll-interval", "2.5", "--profile", "/tmp/some-profile"},
       {}},
      {"key id of 64 characters of every allowed kind",
       [](Json& c) { c["updateManifestKeys"][0]["keyId"] = "Ab9._-" + std::string(58, 'z'); },
       {},
       {}},
      {"Base64 DER key with white space around it",
       [](Json& c) {
         c["updateManifestKeys"][0]["publicKey"] = "\n  " + ed25519_der_base64() + " \r\n";
       },
       {},
       {}},
      {"HTTPS artifact origin",
       [](Json& c) { c["updateArtifactOrigins"] = Json::array({"https://cdn.palvorn.test"}); },
       {},
       {}},
  };
  for (const Case& c : cases) {
    Json config = good_config();
    c.change(config);
    // Reset per case, so the count of at least one belongs to this run alone.
    manifest_.clear_requests();
    const PackedRun run = run_packed(pack_config(config), c.args, c.env);
    EXPECT_GE(manifest_.request_count(), 1u)
        << c.what << ": stopped before the update gate: " << run.result.err;
    EXPECT_EQ(run.result.err.find("Packaged production builds"), std::string::npos) << c.what;
    EXPECT_EQ(run.result.err.find("Packaged installer"), std::string::npos) << c.what;
    expect_resources_removed(run, c.what);
  }
}

// --help exits with status 0 and usage on stdout. An unknown option exits with status 2 and writes
// no log file. Both still remove the extracted folder.
TEST_F(PackagedE2e, HelpAndUsageErrorsRemoveTheExtractedResources) {
  const fs::path exe = pack_config(good_config());
  const PackedRun help = run_packed(exe, {"--help"});
  EXPECT_EQ(help.result.status, 0);
  EXPECT_EQ(help.result.out.rfind("usage: palvorn", 0), 0u);
  expect_resources_removed(help, "--help");
  const PackedRun usage = run_packed(exe, {"--bogus"});
  EXPECT_EQ(usage.result.status, 2);
  EXPECT_FALSE(fs::exists(usage.log));
  expect_resources_removed(usage, "--bogus");
}

// While the run waits on the slow manifest, TMPDIR must hold exactly one extracted folder, with
// mode 0700, the packed bundle, the logo and the CA bundle. A SIGINT must then end the run with
// status 0 in under a second and leave TMPDIR empty.
TEST_F(PackagedE2e, ResourcesAreExtractedPrivatelyAndRemovedAfterAnInterrupt) {
  // The manifest answers only after a long while, so the run waits in the update gate.
  manifest_.route("*", [](const TestRequest&) {
    TestResponse slow = TestResponse::text(404, "late");
    slow.delay_before = 20;
    return slow;
  });
  const fs::path exe = pack_config(good_config());
  PackedRun run;
  LaunchSpec spec = spec_for(exe, {}, LogBase::HOME, run);
  LauncherProcess launcher(spec);
  // Polls every 20 ms, with 30 as the limit given to eventually, until the first manifest request
  // shows that the run is inside the update gate.
  ASSERT_TRUE(
      eventually([&] { return manifest_.request_count() >= 1; }, 30, std::chrono::milliseconds(20)))
      << launcher.err_so_far();

  std::vector<fs::path> extracted;
  for (const auto& item : fs::directory_iterator(run.tmp)) extracted.push_back(item.path());
  ASSERT_EQ(extracted.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(extracted[0].c_str(), &st), 0);
  // Permission bits only: owner read, write and execute, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file_or_empty(extracted[0] / "dist/palvorn.production.js"), BUNDLE);
  EXPECT_TRUE(fs::exists(extracted[0] / "assets/palvorn-logo.png"));
  EXPECT_TRUE(fs::exists(extracted[0] / "certs/ca-bundle.pem"));

  const auto sent = std::chrono::steady_clock::now();
  launcher.send_signal(SIGINT);
  run.result = launcher.wait(10);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  // Well under the response delay, so the interrupt ends the wait rather than the response
  // arriving.
  EXPECT_LT(seconds, 1.0);
  expect_resources_removed(run, "interrupt in the update gate");
}

// The TLS manifest server presents a leaf issued by ca. Each case packs either that CA or an
// unrelated one as the CA bundle. The run must connect in both cases, but a request arrives only
// when the packaged bundle holds the issuing CA.
TEST_F(PackagedE2e, HttpsTrustsThePackagedCaBundle) {
  TestCa ca("PalVorn Packaged Test CA");
  TestCa stranger("Unrelated Test CA");
  HttpTestServer tls_manifest(TlsFiles{ca.leaf().cert_path.string(), ca.leaf().key_path.string()});
  tls_manifest.route("*", TestResponse::text(404, "no manifest here"));
  for (const CaBundleCase& c : ca_bundle_cases()) {
    SCOPED_TRACE(c.what);
    TestResources resources;
    resources.bundle = BUNDLE;
    resources.config = production_test_config(BUNDLE, API_URL, tls_manifest.origin(), "1.2.3");
    resources.ca_bundle_pem = c.holds_origin_ca ? ca.ca_cert_pem() : stranger.ca_cert_pem();
    tls_manifest.clear_requests();
    // Taken as a snapshot, because only requests are cleared per case; the connection count keeps
    // growing.
    const std::size_t connections = tls_manifest.connection_count();
    const PackedRun run = run_packed(pack(resources), {});
    EXPECT_GT(tls_manifest.connection_count(), connections) << run.result.err;
    // A request arrives only when the TLS handshake succeeded.
    EXPECT_EQ(tls_manifest.request_count() > 0, c.holds_origin_ca) << run.result.err;
  }
}

// A 200000-byte bundle makes the packed file long enough that offsets 1000 and 100000 past the
// launcher fall inside archive data. The test takes the stripped launcher's size as the length of
// the launcher part of the packed file.
TEST_F(PackagedE2e, BrokenArchivesAreAClearStartUpFailure) {
  TestResources resources;
  resources.bundle = std::string(200000, 'b');
  resources.config = good_config();
  const fs::path good = pack(resources);
  const std::string bytes = read_file_or_empty(good);
  const std::size_t launcher_size = fs::file_size(stripped_launcher_binary());
  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  };
  std::string flipped = bytes;
  // XOR with 0x01 flips the lowest bit of one byte, keeping the length, so only the checksum can
  // catch it (DAMAGED rather than TRUNCATED).
  flipped[launcher_size + 100000] ^= 0x01;
  const std::vector<Case> cases = {
      {"cut inside the trailer", bytes.substr(0, bytes.size() - 30), TRUNCATED},
      {"trailer cut off", bytes.substr(0, bytes.size() - 72), TRUNCATED},
      {"cut inside the bundle", bytes.substr(0, launcher_size + 1000), TRUNCATED},
      {"one byte changed", flipped, DAMAGED},
  };
  for (const Case& c : cases) {
    const fs::path exe = root_ / ("broken-" + std::to_string(++counter_));
    std::ofstream(exe, std::ios::binary)
        .write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    // owner_all (0700) makes the rewritten copy executable.
    fs::permissions(exe, fs::perms::owner_all);
    // --help is refused just like a plain start, with empty stdout, so the archive is checked
    // before any argument is handled.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
      const PackedRun run = run_packed(exe, args, {}, LogBase::LOCAL_APP_DATA);
      expect_refusal(run, c.message, c.what);
      EXPECT_EQ(run.result.out, "") << c.what;
      expect_resources_removed(run, c.what);
    }
  }
}

}  // namespace
}  // namespace palvorn::test_support
