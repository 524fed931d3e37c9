/*
 * A command-line parser driven by a single option table, which also produces the usage and help
 * text. parse_args starts from built-in defaults and the two environment values, then read_items
 * applies each item in order through find_option and store. Help requests and usage errors are
 * printed and then turned into CommandLineExit. After parsing, the packaged configuration fills
 * any URLs left empty and the hosted-platform check runs. Packaged runs then apply the
 * packaged-build rules. The update-override flag is computed from the raw items before parsing,
 * because parsing only keeps the final value.
 */
#include "launcher/config/cli.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <sstream>

#include "launcher/config/resources.h"
#include "launcher/config/update_trust.h"
#include "launcher/platform/errors.h"
#include "launcher/util/strings.h"
#include "launcher/util/url.h"
#include "palvorn_settings.h"

namespace palvorn::config {
namespace {

constexpr char PROGRAM[] = "palvorn";
constexpr char DESCRIPTION[] = "Start Palvorn and inject it into a Chrome tab for production use.";
constexpr char HOSTED_API_PATH[] = "/functions/v1/palvorn-api";

// HELP and FLAG options take no value; TEXT, INT and FLOAT options take exactly one.
enum class Kind { HELP, FLAG, TEXT, INT, FLOAT };

struct OptionSpec {
  const char* name;  // without the leading "--"
  const char* metavar;
  Kind kind;
  std::string help;
};

const std::vector<OptionSpec>& option_table() {
  // Built once on first use; this order sets the order of the usage line, the help text and the
  // names in an ambiguous-option message.
  static const std::vector<OptionSpec> table = {
      {"help", "", Kind::HELP, "Show this help message and exit."},
      {"url", "URL", Kind::TEXT,
       "Game URL to open before injecting. Defaults to " + DEFAULT_GAME_URL + "."},
      {"server-port", "SERVER_PORT", Kind::INT, "Local Palvorn server port."},
      {"debug-port", "DEBUG_PORT", Kind::INT, "Chrome remote debugging port."},
      {"attach", "", Kind::FLAG,
       "Attach to an already-running Chrome debug session instead of launching Chrome."},
      {"dev", "", Kind::FLAG,
       "Inject the hot-reload loader. Production default injects the bundle once."},
      {"no-server", "", Kind::FLAG, "Do not start a local server; assume one is already running."},
      {"bundle-file", "BUNDLE_FILE", Kind::TEXT,
       "Production bundle file to serve. Defaults to the embedded bundle in packaged exe builds."},
      {"api-url", "API_URL", Kind::TEXT,
       "Production backend API base URL for authenticated scripts/profiles."},
      {"update-manifest-url", "UPDATE_MANIFEST_URL", Kind::TEXT,
       "JSON manifest URL used to check whether this installer is outdated."},
      {"tab", "", Kind::FLAG,
       "Open Minibia as a normal browser tab instead of a PWA-style app window."},
      {"once", "", Kind::FLAG,
       "Inject once and exit instead of watching for additional Minibia PWA instances."},
      {"poll-interval", "POLL_INTERVAL", Kind::FLOAT, "Seconds between Minibia PWA target scans."},
      {"profile", "PROFILE", Kind::TEXT, "Chrome profile directory used when launching Chrome."},
  };
  return table;
}

// A usage error: the caller prints the usage line and "palvorn: error: {message}".
struct UsageError {
  std::string message;
};

std::string option_label(const OptionSpec& spec) {
  std::string label = std::string("--") + spec.name;
  if (spec.metavar[0] != '\0') label += std::string(" ") + spec.metavar;
  return label;
}

// The option an item names: an exact name, else the one option that the text begins.
const OptionSpec& find_option(std::string_view name, std::string_view item) {
  std::vector<const OptionSpec*> matches;
  for (const auto& spec : option_table()) {
    if (name == spec.name) return spec;
    // Prefix matching: "serv" matches only server-port, but "p" matches poll-interval and profile
    // and so is ambiguous. An empty name, as in "--=x", matches nothing.
    if (!name.empty() && std::string_view(spec.name).substr(0, name.size()) == name) {
      matches.push_back(&spec);
    }
  }
  if (matches.empty()) throw UsageError{"unrecognized argument: " + std::string(item)};
  if (matches.size() > 1) {
    std::string message = "ambiguous option: " + std::string(item) + " could match";
    for (std::size_t i = 0; i < matches.size(); ++i) {
      message += std::string(i == 0 ? " --" : ", --") + matches[i]->name;
    }
    throw UsageError{message};
  }
  return *matches.front();
}

int to_int(const std::string& option, const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int value = 0;
  // std::from_chars takes no leading '+', so one is stripped first. Trailing text ("80x") fails
  // the end check, and values that do not fit an int fail through ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses "+-5", which would parse as -5 once the '+' is gone.
  bool signed_twice = !digits.empty() && digits[0] == '-' && text[0] == '+';
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || signed_twice) {
    throw UsageError{"argument --" + option + ": invalid int value: '" + text + "'"};
  }
  return value;
}

// Decimal floating point only ([+-]digits[.digits][e[+-]digits]); not hexadecimal, not
// infinite, not NaN: the watcher sleeps this long.
double to_float(const std::string& option, const std::string& text) {
  UsageError bad{"argument --" + option + ": invalid float value: '" + text + "'"};
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The first character must be a digit or '.', and only digits, '.', 'e', 'E' and signs may
  // follow; this shuts out "inf", "nan" and hexadecimal before the stream sees them.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) throw bad;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
        c != '+' && c != '-') {
      throw bad;
    }
  }
  // The C++ library's stream reading in the classic locale: correctly rounded like
  // std::from_chars, which not every C++ library has for double (the macOS ones lack it), and
  // independent of the user's locale. The whole text must be read.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  // The whole text must be consumed: "1.5.2" leaves ".2" unread and is refused. Text such as
  // "1e999" is refused by the fail or finiteness test.
  if (in.fail() || in.peek() != std::char_traits<char>::eof() || !std::isfinite(value)) throw bad;
  return value;
}

// Flags ignore `value`; a bad number throws UsageError from here, which read_items passes on to
// parse_args.
void store(LaunchOptions& o, const OptionSpec& spec, const std::string& value) {
  const std::string name = spec.name;
  if (name == "url") o.url = value;
  if (name == "server-port") o.server_port = to_int(name, value);
  if (name == "debug-port") o.debug_port = to_int(name, value);
  if (name == "attach") o.attach = true;
  if (name == "dev") o.dev = true;
  if (name == "no-server") o.no_server = true;
  if (name == "bundle-file") o.bundle_file = value;
  if (name == "api-url") o.api_url = value;
  if (name == "update-manifest-url") o.update_manifest_url = value;
  if (name == "tab") o.tab = true;
  if (name == "once") o.once = true;
  if (name == "poll-interval") o.poll_interval = to_float(name, value);
  if (name == "profile") o.profile = value;
}

struct HelpRequested {};

// Reads the items into `o` in order; the last value of a repeated option wins.
void read_items(const std::vector<std::string>& args, LaunchOptions& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& item = args[i];
    // Only the exact item "-h" is a short option; any other single-dash item is unrecognized.
    if (item == "-h") throw HelpRequested{};
    if (item == "--") {
      // "--" is accepted only as the last item; anything after it is reported as unrecognized.
      if (i + 1 < args.size()) throw UsageError{"unrecognized argument: " + args[i + 1]};
      return;
    }
    if (item.size() < 3 || item.compare(0, 2, "--") != 0) {
      throw UsageError{"unrecognized argument: " + item};
    }
    std::size_t eq = item.find('=');
    // The name is the text between "--" and the first '='. The message uses only the part before
    // '=', so an unknown "--x=secret" does not echo its value.
    std::string name = item.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec& spec = find_option(name, item.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string::npos) value = item.substr(eq + 1);
    bool takes_value = spec.kind != Kind::HELP && spec.kind != Kind::FLAG;
    // Checked before HELP, so "--help=x" is a usage error, not a help request.
    if (!takes_value && value) {
      throw UsageError{"argument --" + std::string(spec.name) + ": ignored explicit argument '" +
                       *value + "'"};
    }
    if (spec.kind == Kind::HELP) throw HelpRequested{};
    if (takes_value && !value) {
      if (i + 1 >= args.size()) {
        throw UsageError{"argument --" + std::string(spec.name) + ": expected one argument"};
      }
      // The next item is taken as the value even when it starts with "--", so "--url --dev" sets
      // the URL to "--dev".
      value = args[++i];
    }
    store(o, spec, value.value_or(""));
  }
}

LaunchOptions defaults(const ParseInputs& inputs) {
  LaunchOptions o;
  o.url = DEFAULT_GAME_URL;
  o.server_port = DEFAULT_SERVER_PORT;
  o.debug_port = DEFAULT_DEBUG_PORT;
  o.poll_interval = DEFAULT_POLL_INTERVAL;
  // An unset environment value and an empty one both give "", which fill_in_from_config treats as
  // not given.
  o.api_url = inputs.env_api_url.value_or("");
  o.update_manifest_url = inputs.env_update_manifest_url.value_or("");
  o.profile = inputs.default_profile;
  return o;
}

// Precedence: the command line or environment, then the packaged configuration, then (for the
// manifest only) the built-in default. api_url has no built-in fallback.
void fill_in_from_config(LaunchOptions& o, const PackagedConfig& config) {
  if (o.api_url.empty()) o.api_url = config.api_url;
  if (o.update_manifest_url.empty()) {
    o.update_manifest_url = config.update_manifest_url;
    if (o.update_manifest_url.empty()) o.update_manifest_url = DEFAULT_UPDATE_MANIFEST_URL;
  }
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Wrapped at 100 columns, continuation lines aligned after the program name.
std::string usage_text() {
  constexpr std::size_t WIDTH = 100;
  const std::string lead = std::string("usage: ") + PROGRAM + " ";
  std::string text = lead + "[-h]";
  std::size_t line_start = 0;
  for (const auto& spec : option_table()) {
    if (spec.kind == Kind::HELP) continue;
    std::string item = "[" + option_label(spec) + "]";
    // `line_start` is where the current line begins; an item that would push this line past 100
    // columns starts a new line indented by the width of "usage: palvorn ". The +1 in the new
    // `line_start` skips the newline.
    if (text.size() - line_start + 1 + item.size() > WIDTH) {
      line_start = text.size() + 1;
      text += "\n" + std::string(lead.size(), ' ') + item;
    } else {
      text += " " + item;
    }
  }
  return text + "\n";
}

std::string help_text() {
  constexpr std::size_t COLUMN = 32;
  std::string text = usage_text() + "\n" + DESCRIPTION + "\n\noptions:\n";
  for (const auto& spec : option_table()) {
    std::string label = spec.kind == Kind::HELP ? "-h, --help" : option_label(spec);
    std::string line = "  " + label;
    // Labels are padded so that help starts at column 32. A label too long to leave two spaces,
    // such as "  --update-manifest-url UPDATE_MANIFEST_URL" (43 characters), gets its help on the
    // next line at column 32.
    if (line.size() + 2 > COLUMN) {
      line += "\n" + std::string(COLUMN, ' ');
    } else {
      line += std::string(COLUMN - line.size(), ' ');
    }
    text += line + spec.help + "\n";
  }
  return text;
}

bool has_packaged_update_override(const std::vector<std::string>& args,
                                  const std::optional<std::string>& env_update_manifest_url) {
  if (env_update_manifest_url && !env_update_manifest_url->empty()) return true;
  for (const auto& item : args) {
    if (item == "--update-manifest-url" || item.rfind("--update-manifest-url=", 0) == 0) {
      return true;
    }
  }
  return false;
}

void check_hosted_platform_api_url(const std::string& api_url) {
  // The host is compared in lower case, so any capitalisation of a hosted-platform host is caught.
  // A URL with no host is never treated as hosted.
  util::UrlParts parts = util::split_url(api_url);
  std::string host = parts.host_lower();
  std::string_view suffix = settings::HOSTED_PLATFORM_DOMAIN_SUFFIX;
  bool hosted = !host.empty() && host.size() >= suffix.size() &&
                host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  // Only the path prefix is checked, so "/functions/v1/palvorn-api/x" passes but a bare project
  // URL with path "/" fails.
  if (hosted && parts.path.rfind(HOSTED_API_PATH, 0) != 0) {
    throw Error(
        "PALVORN_API_URL points at Supabase but not the Palvorn API Edge Function. Use "
        "/functions/v1/palvorn-api, not the bare Supabase project URL.");
  }
}

void apply_packaged_rules(LaunchOptions& o, const PackagedConfig& config, bool update_override) {
  // The checks run in this order, so the first rule broken decides the message; the mode is
  // checked before any option.
  if (config.mode != "production") {
    throw Error(
        "Packaged installer is missing production config. Rebuild with bun run "
        "build:installer.");
  }
  std::string packaged_api(util::strip_trailing_slashes(config.api_url));
  // An empty --bundle-file counts as not given.
  if (o.dev || o.no_server || (o.bundle_file && !o.bundle_file->empty())) {
    throw Error("Packaged production builds cannot replace the Palvorn runtime or local server.");
  }
  if (o.url != DEFAULT_GAME_URL) {
    throw Error("Packaged production builds must use the official Minibia game URL.");
  }
  if (packaged_api.empty() || util::strip_trailing_slashes(o.api_url) != packaged_api) {
    throw Error("Packaged production builds must use the embedded Palvorn API configuration.");
  }
  if (update_override) {
    throw Error("Packaged production builds cannot override the embedded update manifest URL.");
  }
  validate_update_trust_config(config);
  // The normalised embedded values replace whatever was given.
  o.api_url = packaged_api;
  o.update_manifest_url = config.update_manifest_url;
}

LaunchOptions parse_args(const std::vector<std::string>& args, const ParseInputs& inputs) {
  // Computed from the raw items, because the parsed options no longer show where
  // update_manifest_url came from.
  bool update_override = has_packaged_update_override(args, inputs.env_update_manifest_url);
  LaunchOptions o = defaults(inputs);
  try {
    read_items(args, o);
  } catch (const HelpRequested&) {
    // Help goes to `out` with status 0; usage errors go to `err` with status 2. In both cases the
    // text is flushed before CommandLineExit is thrown.
    std::ostream& out = inputs.out != nullptr ? *inputs.out : std::cout;
    out << help_text() << std::flush;
    throw CommandLineExit{0};
  } catch (const UsageError& e) {
    std::ostream& err = inputs.err != nullptr ? *inputs.err : std::cerr;
    err << usage_text() << PROGRAM << ": error: " << e.message << "\n" << std::flush;
    throw CommandLineExit{2};
  }
  // The configuration is filled in before the hosted check, so a packaged API URL is checked as
  // well.
  fill_in_from_config(o, inputs.config);
  check_hosted_platform_api_url(o.api_url);
  if (inputs.packaged) apply_packaged_rules(o, inputs.config, update_override);
  return o;
}

// Collects the real environment, the run context and the default Chrome profile into ParseInputs
// for the testable overload.
LaunchOptions parse_args(const std::vector<std::string>& args, const RunContext& context) {
  ParseInputs inputs;
  inputs.packaged = context.packaged;
  inputs.config = context.packaged_config;
  inputs.env_api_url = env_value("PALVORN_API_URL");
  inputs.env_update_manifest_url = env_value("PALVORN_UPDATE_MANIFEST_URL");
  inputs.default_profile = default_chrome_profile_directory().string();
  return parse_args(args, inputs);
}

}  // namespace palvorn::config
