// The game's installed web app in a browser profile: whether it is there, and its icons
// overwritten with the launcher's logos, so that the app window and its shortcuts show them.
#pragma once

#include <filesystem>

namespace palvorn::browser {

inline constexpr char MINIBIA_PWA_APP_ID[] = "bljemjimnpmhmoepcibjlbkldejdbeob";

// The manifest-resources directory of the game's web app exists in the profile.
bool is_minibia_pwa_installed(const std::filesystem::path& profile);

// Overwrites every PNG icon below the app's manifest resources with the PNG logo and every ICO
// icon directly in its integration directory with the ICO logo, writing beside each a ".md5"
// side file with the 16 raw digest bytes of the ICO logo. True when a file was replaced. File
// failures propagate (std::filesystem::filesystem_error).
bool apply_palvorn_pwa_branding(const std::filesystem::path& profile,
                                const std::filesystem::path& logo_png,
                                const std::filesystem::path& logo_ico);

}  // namespace palvorn::browser
