/*
 * Tests the command-line parser on unpackaged runs through cli_test::run. That helper returns the
 * parsed options or an error, plus stdout, stderr and exit status. The tests cover defaults, help,
 * and usage errors with their exact text. They also cover how values, prefixes and repeats are
 * read, and the precedence of command line over environment over configuration. Separate tests
 * call check_hosted_platform_api_url and has_packaged_update_override directly. The last test
 * calls parse_args against the real process environment.
 */
#include "launcher/config/cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "launcher/platform/errors.h"
#include "launcher/util/ed25519.h"
#include "palvorn_settings.h"
#include "tests/support/cli_run.h"
#include "tests/support/config_json.h"
#include "tests/support/temp_dir.h"

namespace palvorn::config {
namespace {

using Args = std::vector<std::string>;
using Json = nlohmann::ordered_json;
using test_support::packaged_config_from;

// Printed ahead of both the help text and every usage error. The tests compare output byte for
// byte, so renaming, adding or reordering an option means updating this text.
const char USAGE[] =
    "usage: palvorn [-h] [--url URL] [--server-port SERVER_PORT] [--debug-port DEBUG_PORT] "
    "[--attach]\n"
    "               [--dev] [--no-server] [--bundle-file BUNDLE_FILE] [--api-url API_URL]\n"
    "               [--update-manifest-url UPDATE_MANIFEST_URL] [--tab] [--once]\n"
    "               [--poll-interval POLL_INTERVAL] [--profile PROFILE]\n";

// The full help text, with the default game URL spliced in. It must match the output exactly,
// including column alignment and the two wrapped entries.
std::string expected_help() {
  return std::string(USAGE) +
         "\n"
         "Start Palvorn and inject it into a Chrome tab for production use.\n"
         "\n"
         "options:\n"
         "  -h, --help                    Show this help message and exit.\n"
         "  --url URL                     Game URL to open before injecting. Defaults to " +
         DEFAULT_GAME_URL +
         ".\n"
         "  --server-port SERVER_PORT     Local Palvorn server port.\n"
         "  --debug-port DEBUG_PORT       Chrome remote debugging port.\n"
         "  --attach                      Attach to an already-running Chrome debug session "
         "instead of launching Chrome.\n"
         "  --dev                         Inject the hot-reload loader. Production default "
         "injects the bundle once.\n"
         "  --no-server                   Do not start a local server; assume one is already "
         "running.\n"
         "  --bundle-file BUNDLE_FILE     Production bundle file to serve. Defaults to the "
         "embedded bundle in packaged exe builds.\n"
         "  --api-url API_URL             Production backend API base URL for authenticated "
         "scripts/profiles.\n"
         "  --update-manifest-url UPDATE_MANIFEST_URL\n"
         "                                JSON manifest URL used to check whether this "
         "installer is outdated.\n"
         "  --tab                         Open Minibia as a normal browser tab instead of a "
         "PWA-style app window.\n"
         "  --once                        Inject once and exit instead of watching for "
         "additional Minibia PWA instances.\n"
         "  --poll-interval POLL_INTERVAL\n"
         "                                Seconds between Minibia PWA target scans.\n"
         "  --profile PROFILE             Chrome profile directory used when launching "
         "Chrome.\n";
}

using cli_test::Outcome;
using cli_test::run;
using cli_test::unpackaged;

// With no arguments, every field takes its built-in default, and nothing is printed.
TEST(Cli, DefaultsWithNoOptions) {
  Outcome o = run({}, unpackaged());
  ASSERT_TRUE(o.options) << o.error;
  const LaunchOptions& opt = *o.options;
  EXPECT_EQ(opt.url, DEFAULT_GAME_URL);
  // Shows that DEFAULT_GAME_URL is the game host with the /play?pwa=1 path.
  EXPECT_EQ(opt.url, std::string("https://") + settings::GAME_HOST + "/play?pwa=1");
  EXPECT_EQ(opt.server_port, 3100);
  EXPECT_EQ(opt.debug_port, 9222);
  EXPECT_EQ(opt.poll_interval, 1.0);
  EXPECT_FALSE(opt.attach || opt.dev || opt.no_server || opt.tab || opt.once);
  EXPECT_EQ(opt.bundle_file, std::nullopt);
  // The API URL stays empty when no argument, environment value or configuration supplies one. The
  // manifest URL, by contrast, has a built-in default.
  EXPECT_EQ(opt.api_url, "");
  EXPECT_EQ(opt.update_manifest_url, DEFAULT_UPDATE_MANIFEST_URL);
  EXPECT_EQ(opt.profile, "/home/player/.local/share/palvorn/chrome-profile");
  // A successful parse writes nothing to either stream.
  EXPECT_EQ(o.out + o.err, "");
}

// Help can be spelled -h, --help or the prefix --he, and may come after other options. With -h
// before --bogus, help still wins, so help is acted on before the unknown option is reported.
// Output goes to stdout and the exit status is 0.
TEST(Cli, HelpGoesToStandardOutputWithStatusZero) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--he"}, Args{"--url", "x", "-h"},
                           Args{"-h", "--bogus"}}) {
    Outcome o = run(args, unpackaged());
    EXPECT_EQ(o.exit_status, 0) << args.front();
    EXPECT_EQ(o.out, expected_help());
    EXPECT_EQ(o.err, "");
  }
}

// Each error prints USAGE, then "palvorn: error: " and the message, to stderr only, with exit
// status 2. Integers reject spaces, hex, fractions and values beyond int, such as 99999999999.
// Floats reject nan, inf, overflow (1e999), hex floats and trailing text. Flags reject =value.
// Stray words are rejected, even after "--". For --bogus=1, the message names only --bogus.
TEST(Cli, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::pair<Args, std::string> cases[] = {
      {{"--bogus"}, "unrecognized argument: --bogus"},
      {{"--bogus=1"}, "unrecognized argument: --bogus"},
      {{"--u", "x"}, "ambiguous option: --u could match --url, --update-manifest-url"},
      {{"--d"}, "ambiguous option: --d could match --debug-port, --dev"},
      {{"--url"}, "argument --url: expected one argument"},
      {{"--tab", "--profile"}, "argument --profile: expected one argument"},
      {{"--server-port", "abc"}, "argument --server-port: invalid int value: 'abc'"},
      {{"--server-port="}, "argument --server-port: invalid int value: ''"},
      {{"--debug-port=1.5"}, "argument --debug-port: invalid int value: '1.5'"},
      {{"--debug-port", "0x10"}, "argument --debug-port: invalid int value: '0x10'"},
      {{"--debug-port", " 9222"}, "argument --debug-port: invalid int value: ' 9222'"},
      {{"--debug-port", "+-1"}, "argument --debug-port: invalid int value: '+-1'"},
      {{"--server-port", "99999999999"},
       "argument --server-port: invalid int value: '99999999999'"},
      {{"--poll-interval", "fast"}, "argument --poll-interval: invalid float value: 'fast'"},
      {{"--poll-interval", ""}, "argument --poll-interval: invalid float value: ''"},
      {{"--poll-interval", "nan"}, "argument --poll-interval: invalid float value: 'nan'"},
      {{"--poll-interval", "inf"}, "argument --poll-interval: invalid float value: 'inf'"},
      {{"--poll-interval", "1e999"}, "argument --poll-interval: invalid float value: '1e999'"},
      {{"--poll-interval", "0x1p3"}, "argument --poll-interval: invalid float value: '0x1p3'"},
      {{"--poll-interval", "1.5s"}, "argument --poll-interval: invalid float value: '1.5s'"},
      // Text that starts as a number and goes on in the number's own characters.
      {{"--poll-interval", "1.5.5"}, "argument --poll-interval: invalid float value: '1.5.5'"},
      {{"--poll-interval", "2-1"}, "argument --poll-interval: invalid float value: '2-1'"},
      {{"--poll-interval", "1e5e3"}, "argument --poll-interval: invalid float value: '1e5e3'"},
      {{"--poll-interval", "1e"}, "argument --poll-interval: invalid float value: '1e'"},
      {{"--poll-interval", "."}, "argument --poll-interval: invalid float value: '.'"},
      {{"--tab=yes"}, "argument --tab: ignored explicit argument 'yes'"},
      {{"--help=1"}, "argument --help: ignored explicit argument '1'"},
      {{"stray"}, "unrecognized argument: stray"},
      {{"--once", "stray"}, "unrecognized argument: stray"},
      {{"-x"}, "unrecognized argument: -x"},
      {{"-"}, "unrecognized argument: -"},
      {{"--", "stray"}, "unrecognized argument: stray"},
  };
  // Compares the whole stderr text, not just the message, so the usage prefix is checked each
  // time.
  for (const auto& [args, message] : cases) {
    Outcome o = run(args, unpackaged());
    EXPECT_EQ(o.exit_status, 2) << message;
    EXPECT_EQ(o.err, std::string(USAGE) + "palvorn: error: " + message + "\n");
    EXPECT_EQ(o.out, "");
  }
}

// The last repeat of an option wins. A value that looks like an option is still taken as the
// value. Unique prefixes such as --serv and --poll are accepted. Numbers may be signed, and floats
// may use a trailing dot or an exponent.
TEST(Cli, ParsesValuesAbbreviationsAndRepeats) {
  using Check = std::function<void(const LaunchOptions&)>;
  const std::pair<Args, Check> cases[] = {
      {{"--url", "https://a.example/play"},
       [](auto& o) { EXPECT_EQ(o.url, "https://a.example/play"); }},
      {{"--url=https://a.example/?x=1"},
       [](auto& o) { EXPECT_EQ(o.url, "https://a.example/?x=1"); }},
      {{"--url", "first", "--url=second"}, [](auto& o) { EXPECT_EQ(o.url, "second"); }},
      {{"--url", "--tab"},
       [](auto& o) {
         // The value was used up by --url, so --tab was never seen as an option.
         EXPECT_EQ(o.url, "--tab");
         EXPECT_FALSE(o.tab);
       }},
      {{"--serv", "4000", "--debug-port=-5"},
       [](auto& o) {
         EXPECT_EQ(o.server_port, 4000);
         // No range check is made on ports at parse time: -5 is stored as is.
         EXPECT_EQ(o.debug_port, -5);
       }},
      {{"--server-port", "+0"}, [](auto& o) { EXPECT_EQ(o.server_port, 0); }},
      {{"--poll", "0.5"}, [](auto& o) { EXPECT_EQ(o.poll_interval, 0.5); }},
      {{"--poll-interval=2"}, [](auto& o) { EXPECT_EQ(o.poll_interval, 2.0); }},
      {{"--poll-interval", "-1e-1"}, [](auto& o) { EXPECT_EQ(o.poll_interval, -0.1); }},
      {{"--poll-interval", "+.25"}, [](auto& o) { EXPECT_EQ(o.poll_interval, 0.25); }},
      {{"--poll-interval", "3."}, [](auto& o) { EXPECT_EQ(o.poll_interval, 3.0); }},
      {{"--at", "--o", "--ta", "--no"},
       [](auto& o) { EXPECT_TRUE(o.attach && o.once && o.tab && o.no_server && !o.dev); }},
      {{"--dev", "--dev"}, [](auto& o) { EXPECT_TRUE(o.dev); }},
      {{"--bundle-file", ""}, [](auto& o) { EXPECT_EQ(o.bundle_file, ""); }},
      {{"--bundle=/tmp/b.js"}, [](auto& o) { EXPECT_EQ(o.bundle_file, "/tmp/b.js"); }},
      {{"--profile", "/tmp/p", "--prof", "/tmp/q"},
       [](auto& o) { EXPECT_EQ(o.profile, "/tmp/q"); }},
      {{"--api-url", "https://api.example.com/v1"},
       [](auto& o) { EXPECT_EQ(o.api_url, "https://api.example.com/v1"); }},
      {{"--update-manifest-url", "https://u.example.com/m.json"},
       [](auto& o) { EXPECT_EQ(o.update_manifest_url, "https://u.example.com/m.json"); }},
      {{"--"}, [](auto& o) { EXPECT_EQ(o.url, DEFAULT_GAME_URL); }},
  };
  for (const auto& [args, check] : cases) {
    Outcome o = run(args, unpackaged());
    // ASSERT stops the case before the options are dereferenced. The first argument labels the
    // failure.
    ASSERT_TRUE(o.options) << args.front() << ": " << o.err << o.error;
    // Labels any EXPECT failure inside check with the case's first argument.
    SCOPED_TRACE(args.front());
    check(*o.options);
  }
}

// For both URLs, the command line beats the environment, which beats the configuration, even in
// unpackaged runs. An empty value at any level falls through to the next. If none supplies a
// value, the API URL stays empty and the manifest URL takes DEFAULT_UPDATE_MANIFEST_URL. In the
// last case, apiUrl is the number 3, and the result shows it is ignored rather than failing.
TEST(Cli, EnvironmentAndConfigurationFillIn) {
  const PackagedConfig config =
      packaged_config_from({{"apiUrl", "https://config.example.com/api"},
                            {"updateManifestUrl", "https://config.example.com/latest.json"}});
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> env_api;
    std::optional<std::string> env_manifest;
    PackagedConfig config;
    std::string api_url;
    std::string manifest_url;
  };
  const Case cases[] = {
      {"config fills both",
       {},
       std::nullopt,
       std::nullopt,
       config,
       "https://config.example.com/api",
       "https://config.example.com/latest.json"},
      {"environment beats config",
       {},
       "https://env.example.com/api",
       "https://env.example.com/m.json",
       config,
       "https://env.example.com/api",
       "https://env.example.com/m.json"},
      {"command line beats environment",
       {"--api-url", "https://cli.example.com/", "--update-manifest-url=https://cli.example.com/m"},
       "https://env.example.com/api",
       "https://env.example.com/m.json",
       config,
       "https://cli.example.com/",
       "https://cli.example.com/m"},
      {"empty values fall through",
       {"--api-url="},
       "",
       "",
       config,
       "https://config.example.com/api",
       "https://config.example.com/latest.json"},
      {"built-in manifest default",
       {},
       std::nullopt,
       std::nullopt,
       PackagedConfig{},
       "",
       DEFAULT_UPDATE_MANIFEST_URL},
      {"empty configured manifest URL",
       {},
       std::nullopt,
       std::nullopt,
       packaged_config_from({{"updateManifestUrl", ""}, {"apiUrl", 3}}),
       "",
       DEFAULT_UPDATE_MANIFEST_URL},
  };
  for (const auto& c : cases) {
    ParseInputs inputs = unpackaged();
    inputs.env_api_url = c.env_api;
    inputs.env_update_manifest_url = c.env_manifest;
    inputs.config = c.config;
    Outcome o = run(c.args, inputs);
    ASSERT_TRUE(o.options) << c.name << ": " << o.err << o.error;
    EXPECT_EQ(o.options->api_url, c.api_url) << c.name;
    EXPECT_EQ(o.options->update_manifest_url, c.manifest_url) << c.name;
  }
}

// check_hosted_platform_api_url throws Error with MESSAGE when the host ends in the
// hosted-platform suffix, compared without regard to case, and the path is not the API function
// path. A bare host, another path, or an explicit port with a partial path all fail. A query or
// trailing slash after the function path passes. Other hosts, the suffix followed by more domain,
// an empty string and unparseable text all pass.
TEST(Cli, HostedPlatformCheck) {
  const std::string MESSAGE =
      "PALVORN_API_URL points at Supabase but not the Palvorn API Edge Function. Use "
      "/functions/v1/palvorn-api, not the bare Supabase project URL.";
  const std::string suffix = settings::HOSTED_PLATFORM_DOMAIN_SUFFIX;
  std::string upper_suffix = suffix;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& ch : upper_suffix)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::pair<std::string, bool> cases[] = {
      {"https://abcd" + suffix, false},
      {"https://abcd" + suffix + "/", false},
      {"https://ABCD" + upper_suffix + "/rest/v1", false},
      {"https://abcd" + suffix + "/functions/v1/other", false},
      {"https://abcd" + suffix + ":443/functions/v1", false},
      {"https://abcd" + suffix + "/functions/v1/palvorn-api", true},
      {"https://abcd" + suffix + "/functions/v1/palvorn-api/", true},
      {"https://abcd" + suffix + "/functions/v1/palvorn-api?x=1", true},
      {"https://api.example.com/", true},
      {"https://abcd" + suffix + ".example.com/", true},
      {"", true},
      {"not a url", true},
  };
  for (const auto& [url, passes] : cases) {
    // Stays empty when no exception is thrown, so "" stands for a passing URL.
    std::string got;
    try {
      check_hosted_platform_api_url(url);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, passes ? "" : MESSAGE) << url;
  }
  // Every source of api_url is checked, the configuration included, in unpackaged runs too.
  ParseInputs from_config = unpackaged();
  from_config.config = packaged_config_from({{"apiUrl", "https://abcd" + suffix}});
  EXPECT_EQ(run({}, from_config).error, MESSAGE);
  ParseInputs from_env = unpackaged();
  from_env.env_api_url = "https://abcd" + suffix + "/rest/v1";
  EXPECT_EQ(run({}, from_env).error, MESSAGE);
  EXPECT_EQ(run({"--api-url", "https://abcd" + suffix}, unpackaged()).error, MESSAGE);
}

// An override is reported when the environment value is non-empty, or when a raw argument is
// exactly --update-manifest-url or starts with "--update-manifest-url=". Abbreviations do not
// count. Tokens are scanned without parsing, so the full name given as the value of --url still
// counts.
TEST(Cli, PackagedUpdateOverrideDetection) {
  struct Case {
    Args args;
    std::optional<std::string> env;
    bool override_set;
  };
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{}, "", false},
      {{}, "https://u.example.com/m.json", true},
      {{"--update-manifest-url", "x"}, std::nullopt, true},
      {{"--update-manifest-url="}, std::nullopt, true},
      {{"--update-manifest-url=https://u.example.com/m.json"}, std::nullopt, true},
      {{"--update-manifest=https://u.example.com/m.json"}, std::nullopt, false},
      {{"--update", "x"}, std::nullopt, false},
      {{"--url", "--update-manifest-url"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_packaged_update_override(c.args, c.env), c.override_set)
        << (c.args.empty() ? "(no args)" : c.args.front()) << " env=" << c.env.value_or("(unset)");
  }
}

// Calls parse_args with a default RunContext, so values come from the real process environment.
// The Scoped helpers set the home and the variables for this test only. The profile is built under
// LOCALAPPDATA as Palvorn/chrome-profile.
TEST(Cli, ReadsTheProcessEnvironment) {
  test_support::ScopedHome home;
  test_support::ScopedEnv local("LOCALAPPDATA", (home.home / "local").string());
  test_support::ScopedEnv api("PALVORN_API_URL", "https://api.example.com/v2");
  test_support::ScopedEnv manifest("PALVORN_UPDATE_MANIFEST_URL", "https://u.example.com/m.json");
  LaunchOptions o = parse_args({"--once"}, RunContext{});
  EXPECT_EQ(o.api_url, "https://api.example.com/v2");
  EXPECT_EQ(o.update_manifest_url, "https://u.example.com/m.json");
  EXPECT_EQ(o.profile, (home.home / "local" / "Palvorn" / "chrome-profile").string());
  EXPECT_TRUE(o.once);
}

}  // namespace
}  // namespace palvorn::config
