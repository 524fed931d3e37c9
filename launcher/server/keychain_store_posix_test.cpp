// The Keychain store's calls, against the stand-in Security and CoreFoundation library of
// tests/keychain (built for Linux, items in memory), loaded through the store's own dlopen code.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

// The stand-in's test hooks, from the library the store loaded (dlopen gives the same one).
struct FakeKeychain {
  FakeKeychain() : handle(::dlopen(PALVORN_FAKE_KEYCHAIN, RTLD_NOW | RTLD_LOCAL)) {
    live = reinterpret_cast<long (*)()>(::dlsym(handle, "fake_keychain_live_objects"));
    count = reinterpret_cast<long (*)()>(::dlsym(handle, "fake_keychain_item_count"));
    item_of = reinterpret_cast<long (*)(const char*, const char*, char*, long)>(
        ::dlsym(handle, "fake_keychain_item"));
    reinterpret_cast<void (*)()>(::dlsym(handle, "fake_keychain_clear"))();
  }
  ~FakeKeychain() { ::dlclose(handle); }

  // The data of the generic password with this service and account, or "(none)".
  std::string item(const std::string& service, const std::string& account) const {
    char buffer[256];
    const long n = item_of(service.c_str(), account.c_str(), buffer, sizeof buffer);
    return n < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(n));
  }

  void* handle;
  long (*live)();
  long (*count)();
  long (*item_of)(const char*, const char*, char*, long);
};

std::shared_ptr<CredentialStore> open_fake() {
  return open_keychain_store(PALVORN_FAKE_KEYCHAIN, PALVORN_FAKE_KEYCHAIN);
}

const std::string SERVICE = ControllerAuthSessionStore::SERVICE;

TEST(KeychainStore, KeepsOneGenericPasswordPerServiceAndAccount) {
  FakeKeychain fake;
  auto store = open_fake();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->read(SERVICE, "session-a"), std::nullopt);

  // A first write adds the item; a second one replaces its data in place.
  const std::string secret = std::string("{\"access_token\": \"\\u00e9\"}\0tail", 30);
  store->write(SERVICE, "session-a", "first");
  store->write(SERVICE, "session-a", secret);
  store->write(SERVICE, "session-b", "other");
  EXPECT_EQ(fake.count(), 2);
  EXPECT_EQ(fake.item(SERVICE, "session-a"), secret);
  EXPECT_EQ(fake.item(SERVICE, "session-b"), "other");
  EXPECT_EQ(store->read(SERVICE, "session-a"), secret);
  EXPECT_EQ(store->read("Another Service", "session-a"), std::nullopt);

  store->remove(SERVICE, "session-a");
  store->remove(SERVICE, "never-stored");
  EXPECT_EQ(store->read(SERVICE, "session-a"), std::nullopt);
  EXPECT_EQ(fake.item(SERVICE, "session-b"), "other");
  EXPECT_EQ(fake.count(), 1);
  // Every string, data and dictionary the calls made has been released.
  EXPECT_EQ(fake.live(), 0);
}

TEST(KeychainStore, PersistsControllerSessionsInPackagedRuns) {
  FakeKeychain fake;
  const std::string id = "abcdefghijklmnopqrstuvwxyz012345";
  ControllerAuthSessionStore sessions(true, open_fake());
  ASSERT_TRUE(sessions.enabled());
  sessions.set(id, AuthSession{"access", "refresh", "player-1"});
  EXPECT_EQ(fake.item(SERVICE, id),
            R"({"access_token": "access", "refresh_token": "refresh", "subject": "player-1"})");
  ControllerAuthSessionStore next_run(true, open_fake());
  const auto record = next_run.get(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->access_token, "access");
  EXPECT_EQ(record->subject, "player-1");
  next_run.remove(id);
  EXPECT_EQ(fake.count(), 0);
  EXPECT_EQ(fake.live(), 0);
}

TEST(KeychainStore, IsAbsentWhenALibraryOrOneOfItsNamesIsMissing) {
  struct Case {
    const char* security;
    const char* core_foundation;
  };
  const Case cases[] = {
      {"/nonexistent/Security", PALVORN_FAKE_KEYCHAIN},
      {PALVORN_FAKE_KEYCHAIN, "/nonexistent/CoreFoundation"},
      // Only SecItemDelete is missing.
      {PALVORN_FAKE_KEYCHAIN_WITHOUT_DELETE, PALVORN_FAKE_KEYCHAIN},
      // The C library exports none of the names.
      {"libc.so.6", "libc.so.6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_keychain_store(c.security, c.core_foundation), nullptr)
        << c.security << " " << c.core_foundation;
  }
}

}  // namespace
}  // namespace palvorn::server
