// The Secret Service store and the library it loads: with libsecret it round-trips entries
// through the real gnome-keyring of the test run's D-Bus session; a library that cannot be
// loaded, or one that lacks libsecret's functions, leaves the store absent.
#include <gtest/gtest.h>

#include <random>

#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

TEST(SecretServiceStoreTest, EntriesRoundTripThroughTheSecretService) {
  std::shared_ptr<CredentialStore> backend = open_secret_service_store("libsecret-1.so.0");
  ASSERT_NE(backend, nullptr) << "the test run's keyring answers";
  // A fresh account per run, so that an entry left by an earlier run cannot answer for this one.
  std::random_device random;
  const std::string account = "store-test-" + std::to_string(random()) + "-\xC3\xA9t\xC3\xA9";
  const std::string service = ControllerAuthSessionStore::SERVICE;

  EXPECT_FALSE(backend->read(service, account).has_value());
  backend->write(service, account, R"({"access_token": "a-1"})");
  EXPECT_EQ(backend->read(service, account), R"({"access_token": "a-1"})");
  backend->write(service, account, "second");
  EXPECT_EQ(backend->read(service, account), "second") << "a write replaces the entry";
  EXPECT_FALSE(backend->read(service + " other", account).has_value());
  backend->remove(service, account);
  EXPECT_FALSE(backend->read(service, account).has_value());
}

TEST(SecretServiceStoreTest, StoreIsAbsentWithoutTheLibraryOrItsFunctions) {
  struct Case {
    const char* what;
    const char* library;
  };
  const Case cases[] = {
      {"a library that is not installed", "libpalvorn-no-such-library.so.0"},
      // GLib is there wherever libsecret is, and holds the GLib functions but no secret_* one.
      {"a library without libsecret's functions", "libglib-2.0.so.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_secret_service_store(c.library), nullptr);
  }
}

}  // namespace
}  // namespace palvorn::server
