/*
 * Writes and reads the game origin's entry under content_settings.exceptions.loopback_network in a
 * profile's Default/Preferences JSON, keyed by the origin's pattern followed by ",*".
 * write_saved_block creates the profile directory and a fresh file that holds setting 2 for that
 * key, and saved_setting reads the setting back, so a test can seed a state before a run and check
 * what the run left.
 */
#include "tests/support/loopback_preferences.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "launcher/browser/loopback_access.h"

namespace palvorn::test_support {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void write_saved_block(const fs::path& profile, const std::string& game_url) {
  fs::create_directories(profile / "Default");
  const std::string pattern = browser::web_origin_of(game_url)->pattern();
  std::ofstream(profile / "Default/Preferences")
      << R"({"profile":{"exit_type":"Normal","content_settings":{"exceptions":{)"
      << R"("loopback_network":{")" << pattern
      << R"(,*":{"last_modified":"13441812605093131","setting":2}}}}}})";
}

int saved_setting(const fs::path& profile, const std::string& game_url) {
  std::ifstream in(profile / "Default/Preferences");
  Json prefs = Json::parse(in, nullptr, false);
  const std::string key = browser::web_origin_of(game_url)->pattern() + ",*";
  const Json::json_pointer at("/profile/content_settings/exceptions/loopback_network");
  // A file that does not parse (parse is told not to throw, so it yields a discarded value), a
  // missing exceptions object or a missing key all give 0.
  if (prefs.is_discarded() || !prefs.contains(at) || !prefs[at].contains(key)) return 0;
  return prefs[at][key].value("setting", 0);
}

}  // namespace palvorn::test_support
