/*
 * Tests the web-app branding against temporary profiles built with InstalledProfile. In these
 * profiles, resources() and integration() name the app's two icon directories, and files added
 * without content read back as "original". Logos writes small fake PNG and ICO logos with distinct
 * bytes into their own temporary directory. The three tests check which files get overwritten and
 * what their side files hold, that a missing logo or app changes nothing, and what counts as
 * installed.
 */
#include "launcher/browser/web_app_branding.h"

#include <gtest/gtest.h>

#include "launcher/browser/browser_settings.h"
#include "launcher/util/digest.h"
#include "tests/support/browser_profile.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Members are initialised in declaration order, so dir exists before both logo files are written
// into it. Each logo starts with its file type's signature bytes, followed by a marker that makes
// it recognisable.
struct Logos {
  TempDir dir{"palvorn-logos"};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "palvorn-png";
  const std::string ico = std::string("\0\0\1\0", 4) + "palvorn-ico";
  fs::path png_path = dir.write_file("assets/palvorn-logo.png", png);
  fs::path ico_path = dir.write_file("assets/palvorn-logo.ico", ico);
};

TEST(WebAppBranding, ReplacesNestedPngsAndTopLevelIcosWithRawDigestSideFiles) {
  InstalledProfile p;
  Logos logos;
  p.add(p.resources() / "Icons/128.png");
  p.add(p.resources() / "Icons Maskable/deep/er/512.png");
  // A non-PNG file below the resources directory must stay untouched.
  p.add(p.resources() / "Icons/readme.txt");
  p.add(p.integration() / "Minibia.ico");
  p.add(p.integration() / "Second.ico");
  // An ICO one level down is not at the top of the integration directory, so it keeps its content
  // and gets no side file.
  p.add(p.integration() / "nested/Inner.ico");
  // A stale side file must be overwritten with the raw digest.
  p.add(p.integration() / "Minibia.ico.md5", "stale text digest");
  EXPECT_TRUE(apply_palvorn_pwa_branding(p.dir.path(), logos.png_path, logos.ico_path));
  EXPECT_EQ(p.read(p.resources() / "Icons/128.png"), logos.png);
  EXPECT_EQ(p.read(p.resources() / "Icons Maskable/deep/er/512.png"), logos.png);
  EXPECT_EQ(p.read(p.resources() / "Icons/readme.txt"), "original");
  const std::string digest = util::md5_raw(logos.ico);
  // Raw MD5 is 16 bytes, whereas a hex digest would be 32.
  ASSERT_EQ(digest.size(), 16u);
  for (const char* name : {"Minibia.ico", "Second.ico"}) {
    EXPECT_EQ(p.read(p.integration() / name), logos.ico) << name;
    EXPECT_EQ(p.read(p.integration() / (std::string(name) + ".md5")), digest) << name;
  }
  EXPECT_EQ(p.read(p.integration() / "nested/Inner.ico"), "original");
  EXPECT_FALSE(fs::exists(p.integration() / "nested/Inner.ico.md5"));
}

TEST(WebAppBranding, ChangesNothingWhenALogoOrTheAppIsMissing) {
  Logos logos;
  struct Case {
    const char* name;
    fs::path png, ico;
  };
  // A directory given as the logo fails the regular-file check, just like a missing file.
  const Case cases[] = {{"png logo missing", logos.dir / "none.png", logos.ico_path},
                        {"ico logo missing", logos.png_path, logos.dir / "none.ico"},
                        {"logo is a directory", logos.dir.path(), logos.ico_path}};
  for (const auto& c : cases) {
    InstalledProfile p;
    p.add(p.resources() / "Icons/128.png");
    p.add(p.integration() / "Minibia.ico");
    EXPECT_FALSE(apply_palvorn_pwa_branding(p.dir.path(), c.png, c.ico)) << c.name;
    EXPECT_EQ(p.read(p.resources() / "Icons/128.png"), "original") << c.name;
    EXPECT_EQ(p.read(p.integration() / "Minibia.ico"), "original") << c.name;
    EXPECT_FALSE(fs::exists(p.integration() / "Minibia.ico.md5")) << c.name;
  }
  // Icons in the integration directory alone do not make the app installed, so nothing is changed.
  InstalledProfile not_installed;
  not_installed.add(not_installed.integration() / "Minibia.ico");
  EXPECT_FALSE(
      apply_palvorn_pwa_branding(not_installed.dir.path(), logos.png_path, logos.ico_path));
  EXPECT_EQ(not_installed.read(not_installed.integration() / "Minibia.ico"), "original");

  // The app is installed, but both icon directories are empty: nothing is replaced, so the result
  // is false.
  InstalledProfile without_icons;
  fs::create_directories(without_icons.resources() / "Icons");
  fs::create_directories(without_icons.integration());
  EXPECT_FALSE(
      apply_palvorn_pwa_branding(without_icons.dir.path(), logos.png_path, logos.ico_path));

  // ICO files alone are enough for true; the resources directory only has to exist.
  InstalledProfile only_icos;
  fs::create_directories(only_icos.resources());
  only_icos.add(only_icos.integration() / "Minibia.ico");
  EXPECT_TRUE(apply_palvorn_pwa_branding(only_icos.dir.path(), logos.png_path, logos.ico_path));
}

TEST(WebAppBranding, InstalledMeansTheManifestResourcesDirectory) {
  InstalledProfile p;
  EXPECT_FALSE(is_minibia_pwa_installed(p.dir.path()));
  // A regular file at the resources path is not a directory, so the app does not count as
  // installed.
  p.add(p.resources());  // a file, not a directory
  EXPECT_FALSE(is_minibia_pwa_installed(p.dir.path()));
  fs::remove(p.resources());
  fs::create_directories(p.resources());
  EXPECT_TRUE(is_minibia_pwa_installed(p.dir.path()));
  // Whether or not the default logo files exist, an app with no icons has nothing to replace, so
  // the result is false.
  const BrowserSettings defaults;  // the real logos, but no icons yet
  EXPECT_FALSE(apply_palvorn_pwa_branding(p.dir.path(), defaults.logo_png, defaults.logo_ico));
}

}  // namespace
}  // namespace palvorn::browser
