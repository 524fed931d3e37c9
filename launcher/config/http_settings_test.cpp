#include "launcher/config/http_settings.h"

#include <gtest/gtest.h>

namespace palvorn::config {
namespace {

TEST(HttpSettingsTest, UserAgentNamesTheProductAndVersion) {
  EXPECT_EQ(user_agent("1.2.3"), "PalVorn/1.2.3");
  EXPECT_EQ(user_agent("1.3.0-beta"), "PalVorn/1.3.0-beta");
}

// An unpackaged run carries no CA bundle, so nothing but the system store may decide.
TEST(HttpSettingsTest, UnpackagedRunsTrustTheSystemStore) {
  const net::HttpSettings settings = http_settings("2.0.1");
  EXPECT_TRUE(settings.ca_bundle.empty()) << settings.ca_bundle;
  EXPECT_EQ(settings.user_agent, "PalVorn/2.0.1");
}

}  // namespace
}  // namespace palvorn::config
