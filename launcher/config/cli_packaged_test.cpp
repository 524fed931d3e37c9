// The rules of packaged runs: which options and environment a packaged configuration allows,
// in the order the parser checks them.
#include <gtest/gtest.h>

#include <functional>

#include "launcher/config/cli.h"
#include "launcher/util/ed25519.h"
#include "palvorn_settings.h"
#include "tests/support/cli_run.h"
#include "tests/support/config_json.h"

namespace palvorn::config {
namespace {

using Args = std::vector<std::string>;
using Json = nlohmann::ordered_json;
using cli_test::Outcome;
using cli_test::run;
using cli_test::unpackaged;
using test_support::packaged_config_from;

// A packaged run with a configuration that passes every rule; each case changes one thing.
class CliPackaged : public ::testing::Test {
 protected:
  // Starts from the unpackaged inputs, so the packaged flag and the configuration are the only
  // differences. The configuration is rebuilt from config_ on every call, so each case begins from
  // the same passing configuration.
  ParseInputs inputs() const {
    ParseInputs in = unpackaged();
    in.packaged = true;
    in.config = packaged_config_from(config_);
    return in;
  }

  // Declared before config_ so that it is initialised first, because config_ reads its public
  // key's PEM during its own initialisation.
  util::Ed25519PrivateKey key_ = util::Ed25519PrivateKey::generate();
  // The cases below each break one of these fields. Examples are a mode other than production, a
  // trailing slash on updateManifestOrigin, an empty updateManifestKeys, or an apiUrl on the
  // hosted-platform domain. The apiUrl here ends in the function path that the hosted-platform
  // check accepts.
  Json config_ = {
      {"mode", "production"},
      {"version", "1.2.3"},
      {"apiUrl", "https://api.example.com/functions/v1/palvorn-api"},
      {"updateManifestUrl", "https://updates.example.com/latest.json"},
      {"updateManifestOrigin", "https://updates.example.com"},
      {"updateArtifactOrigins", Json::array()},
      {"updateManifestKeys", {{{"keyId", "release-1"}, {"publicKey", key_.public_key().pem()}}}},
      {"bundleSha256", std::string(64, 'a')},
  };
};

// Every case must be refused with exactly one message. Cases named "X before Y" break two rules at
// once, so the expected message shows which rule the parser checks first. For example, mode
// "development" together with --dev and --url x still yields PRODUCTION, not REPLACE.
TEST_F(CliPackaged, RulesInOrder) {
  // Returned for a missing mode, a mode other than exactly "production" ("Production" fails, so
  // case matters), and an empty PackagedConfig.
  const std::string PRODUCTION =
      "Packaged installer is missing production config. Rebuild with bun run build:installer.";
  // Returned for --dev, --no-server and a non-empty --bundle-file. AcceptedRuns shows that an
  // empty --bundle-file= passes.
  const std::string REPLACE =
      "Packaged production builds cannot replace the Palvorn runtime or local server.";
  // Only the exact DEFAULT_GAME_URL passes: adding a single trailing slash is already refused.
  const std::string GAME_URL = "Packaged production builds must use the official Minibia game URL.";
  // Raised when --api-url or PALVORN_API_URL names a different URL, and when the configured apiUrl
  // is absent or made only of slashes. Trailing slashes on a matching URL are tolerated, as
  // AcceptedRuns shows.
  const std::string API =
      "Packaged production builds must use the embedded Palvorn API configuration.";
  // Any use of the full option name counts, even with an empty value or with the configured URL
  // itself, as does a set environment value.
  const std::string OVERRIDE =
      "Packaged production builds cannot override the embedded update manifest URL.";
  using Edit = std::function<void(ParseInputs&)>;
  // Used where the arguments alone break a rule and the inputs stay as the fixture built them.
  auto no_edit = [](ParseInputs&) {};
  // The fixture's configuration file with one change.
  auto config_edit = [this](std::function<void(Json&)> f) -> Edit {
    // Copies config_ first, so one case's change never leaks into the fixture or the cases after
    // it.
    return [this, f](ParseInputs& in) {
      Json changed = config_;
      f(changed);
      in.config = packaged_config_from(changed);
    };
  };
  // One refused run: its arguments, one change to the passing inputs, and the exact error text.
  struct Case {
    const char* name;
    Args args;
    Edit edit;
    std::string expected;
  };
  // Listed in the order the parser checks the rules, so a new rule belongs at the point where it
  // is checked.
  const Case cases[] = {
      {"mode missing", {}, config_edit([](auto& c) { c.erase("mode"); }), PRODUCTION},
      {"mode not production",
       {},
       config_edit([](auto& c) { c["mode"] = "Production"; }),
       PRODUCTION},
      {"no configuration", {}, [](ParseInputs& in) { in.config = PackagedConfig{}; }, PRODUCTION},
      {"mode before the other rules",
       {"--dev", "--url", "x"},
       config_edit([](auto& c) { c["mode"] = "development"; }),
       PRODUCTION},
      {"--dev", {"--dev"}, no_edit, REPLACE},
      {"--no-server", {"--no-server"}, no_edit, REPLACE},
      {"--bundle-file", {"--bundle-file", "/tmp/bundle.js"}, no_edit, REPLACE},
      {"runtime before game URL",
       {"--dev", "--url", "https://evil.example.com/"},
       no_edit,
       REPLACE},
      {"--url", {"--url", "https://evil.example.com/play"}, no_edit, GAME_URL},
      {"--url with a trailing slash", {"--url", DEFAULT_GAME_URL + "/"}, no_edit, GAME_URL},
      {"--api-url elsewhere", {"--api-url", "https://evil.example.com/"}, no_edit, API},
      {"PALVORN_API_URL elsewhere",
       {},
       [](ParseInputs& in) { in.env_api_url = "https://evil.example.com/"; },
       API},
      {"no configured apiUrl", {}, config_edit([](auto& c) { c.erase("apiUrl"); }), API},
      {"configured apiUrl only slashes",
       {},
       config_edit([](auto& c) { c["apiUrl"] = "///"; }),
       API},
      {"API before override",
       {"--api-url", "https://evil.example.com/",
        "--update-manifest-url=https://evil.example.com/m.json"},
       no_edit,
       API},
      {"--update-manifest-url=", {"--update-manifest-url="}, no_edit, OVERRIDE},
      {"--update-manifest-url value",
       {"--update-manifest-url", config_["updateManifestUrl"]},
       no_edit,
       OVERRIDE},
      {"PALVORN_UPDATE_MANIFEST_URL",
       {},
       [](ParseInputs& in) { in.env_update_manifest_url = "https://evil.example.com/m.json"; },
       OVERRIDE},
      {"override before trust rules",
       {"--update-manifest-url=x"},
       config_edit([](auto& c) { c["updateManifestOrigin"] = "https://updates.example.com/"; }),
       OVERRIDE},
      {"trust rules",
       {},
       config_edit([](auto& c) { c["updateManifestOrigin"] = "https://updates.example.com/"; }),
       "Packaged installer has an invalid approved update origin."},
      {"trust keys",
       {},
       config_edit([](auto& c) { c["updateManifestKeys"] = Json::array(); }),
       "Packaged installer has no trusted update manifest keys."},
      {"hosted-platform check first",
       {"--dev"},
       config_edit([](auto& c) {
         // The apiUrl is a bare project host on the hosted-platform domain. Even with --dev given,
         // the hosted-platform message wins over REPLACE.
         c["apiUrl"] = std::string("https://abcd") + settings::HOSTED_PLATFORM_DOMAIN_SUFFIX;
       }),
       "PALVORN_API_URL points at Supabase but not the Palvorn API Edge Function. Use "
       "/functions/v1/palvorn-api, not the bare Supabase project URL."},
  };
  // Each case gets fresh inputs, so its edit is the only difference from a passing run.
  for (const auto& c : cases) {
    ParseInputs in = inputs();
    c.edit(in);
    Outcome o = run(c.args, in);
    // An empty options value means the parser refused the run. The error text alone tells which
    // rule did it.
    EXPECT_FALSE(o.options) << c.name;
    EXPECT_EQ(o.error, c.expected) << c.name;
  }
}

// Every accepted case must end with the configured API URL, trailing slashes removed, and the
// configured manifest URL. This holds even when abbreviated manifest options carry another URL,
// because only the full option name counts as an override and its value is not used.
TEST_F(CliPackaged, AcceptedRuns) {
  // Copied out of the JSON as a plain string for building the cases and comparing results.
  const std::string api = config_["apiUrl"];
  const std::string manifest = config_["updateManifestUrl"];
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> env_api;
    std::optional<std::string> env_manifest;
    // Written straight into the PackagedConfig, bypassing the JSON, so trailing-slash variants of
    // the configured value can be tried.
    std::string configured_api;
  };
  const Case cases[] = {
      {"no options", {}, std::nullopt, std::nullopt, api},
      {"allowed options",
       {"--tab", "--once", "--attach", "--debug-port", "9333", "--server-port", "0",
        "--poll-interval", "0.5", "--profile", "/tmp/profile", "--url", DEFAULT_GAME_URL},
       std::nullopt,
       std::nullopt,
       api},
      {"empty --bundle-file", {"--bundle-file="}, std::nullopt, std::nullopt, api},
      {"--api-url with trailing slashes",
       {"--api-url", api + "//"},
       std::nullopt,
       std::nullopt,
       api},
      {"PALVORN_API_URL with a trailing slash", {}, api + "/", std::nullopt, api},
      {"configured apiUrl with trailing slashes", {}, std::nullopt, std::nullopt, api + "///"},
      {"empty PALVORN_UPDATE_MANIFEST_URL", {}, std::nullopt, "", api},
      {"abbreviated manifest option",
       {"--update-manifest=https://evil.example.com/m.json"},
       std::nullopt,
       std::nullopt,
       api},
      {"abbreviated manifest option, separate value",
       {"--update", "https://evil.example.com/m"},
       std::nullopt,
       std::nullopt,
       api},
  };
  for (const auto& c : cases) {
    ParseInputs in = inputs();
    in.env_api_url = c.env_api;
    in.env_update_manifest_url = c.env_manifest;
    // Overwrites the apiUrl that inputs() converted, so each case decides the configured value.
    in.config.api_url = c.configured_api;
    Outcome o = run(c.args, in);
    // ASSERT stops the case before options is dereferenced below.
    ASSERT_TRUE(o.options) << c.name << ": " << o.error << o.err;
    // The CLI, environment and configured values with trailing slashes all reduce to the same URL:
    // for example, api + "//" becomes api.
    EXPECT_EQ(o.options->api_url, api) << c.name;
    EXPECT_EQ(o.options->update_manifest_url, manifest) << c.name;
  }
  // The loop checked only the URLs, so the allowed-options case is run again to check the values
  // it parsed.
  Outcome allowed = run(cases[1].args, inputs());
  ASSERT_TRUE(allowed.options);
  EXPECT_TRUE(allowed.options->tab && allowed.options->once && allowed.options->attach);
  EXPECT_EQ(allowed.options->debug_port, 9333);
  // Port 0 is accepted in packaged runs.
  EXPECT_EQ(allowed.options->server_port, 0);
  EXPECT_EQ(allowed.options->poll_interval, 0.5);
  EXPECT_EQ(allowed.options->profile, "/tmp/profile");
}

}  // namespace
}  // namespace palvorn::config
