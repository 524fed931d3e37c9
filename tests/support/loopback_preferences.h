// The game origin's Local Network Access entry in a browser profile's Preferences, as the tests
// of the Linux and the Windows launcher read and write it: a saved Block to start from, and the
// setting found after a run.
#pragma once

#include <filesystem>
#include <string>

namespace palvorn::test_support {

// Writes a profile whose preferences hold the browser's saved Block of the origin of `game_url`.
void write_saved_block(const std::filesystem::path& profile, const std::string& game_url);

// The setting of the origin of `game_url` in the profile's loopback_network exceptions: 1 allow,
// 2 block; 0 when the profile has no entry for it (or no readable preferences).
int saved_setting(const std::filesystem::path& profile, const std::string& game_url);

}  // namespace palvorn::test_support
