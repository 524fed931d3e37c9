// The Secret Service through libsecret, loaded with dlopen when a packaged run opens the store:
// the launcher links neither libsecret nor GLib, so it starts on systems without them, and an
// unpackaged run never maps them. libsecret's headers give the types and the declarations that
// the function pointers are made from. A library or function that cannot be found leaves the
// store absent, as any other failure of the store does.
//
// Every call avoids prompts: entries in a locked collection are neither read, written nor
// deleted, and a missing default collection is never created, because a prompt would stall the
// request (there may be no display at all) and every failure of the store must stay silent.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>

#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

// The library's soname; GLib, GIO and GObject come with it as its own dependencies.
constexpr char SECRET_LIBRARY[] = "libsecret-1.so.0";
constexpr char SECRETS_NAME[] = "org.freedesktop.secrets";
constexpr char SECRETS_PATH[] = "/org/freedesktop/secrets";
// How long the one probe at start may wait for the Secret Service (D-Bus activation included).
constexpr int PROBE_TIMEOUT_MS = 2000;
// Later calls to a service that answered the probe.
constexpr int CALL_TIMEOUT_MS = 5000;

// Every libsecret and GLib function the store calls, each listed once: X(name).
#define PALVORN_SECRET_FUNCTIONS(X) \
  X(g_bus_get_sync)                 \
  X(g_dbus_connection_call_sync)    \
  X(g_error_free)                   \
  X(g_hash_table_insert)            \
  X(g_hash_table_new_full)          \
  X(g_hash_table_unref)             \
  X(g_list_free_full)               \
  X(g_object_unref)                 \
  X(g_str_equal)                    \
  X(g_str_hash)                     \
  X(g_variant_get)                  \
  X(g_variant_get_boolean)          \
  X(g_variant_is_of_type)           \
  X(g_variant_new)                  \
  X(g_variant_unref)                \
  X(secret_item_delete_sync)        \
  X(secret_item_get_locked)         \
  X(secret_item_get_secret)         \
  X(secret_service_get_sync)        \
  X(secret_service_search_sync)     \
  X(secret_service_store_sync)      \
  X(secret_value_get)               \
  X(secret_value_new)               \
  X(secret_value_unref)

// The functions, resolved from the loaded library. The library stays loaded for the rest of
// the process: GLib registers types and threads that cannot be unloaded.
struct SecretApi {
#define PALVORN_SECRET_POINTER(name) decltype(&::name) name = nullptr;
  PALVORN_SECRET_FUNCTIONS(PALVORN_SECRET_POINTER)
#undef PALVORN_SECRET_POINTER
};

// Loads `library` and resolves every function, or gives nothing when the library or any one
// function is missing (the library is then closed again: nothing of it has run but its
// initialisers).
std::optional<SecretApi> load_secret_api(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  SecretApi api;
  bool complete = true;
#define PALVORN_SECRET_RESOLVE(name)                                       \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name)); \
  complete = complete && api.name != nullptr;
  PALVORN_SECRET_FUNCTIONS(PALVORN_SECRET_RESOLVE)
#undef PALVORN_SECRET_RESOLVE
  if (!complete) {
    ::dlclose(handle);
    return std::nullopt;
  }
  return api;
}

#undef PALVORN_SECRET_FUNCTIONS

// GVariantType is its type string (GLib's G_VARIANT_TYPE without the checking call).
const GVariantType* variant_type(const char* type_string) {
  return reinterpret_cast<const GVariantType*>(type_string);
}

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "org.palvorn.ControllerSession";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &value;
}

// Owners of GLib and libsecret objects that free them through the loaded functions.
template <typename T, auto SecretApi::*free_fn>
struct Releaser {
  const SecretApi* api;
  void operator()(T* object) const { (api->*free_fn)(object); }
};
template <typename T, auto SecretApi::*free_fn>
using Owned = std::unique_ptr<T, Releaser<T, free_fn>>;

using ErrorPtr = Owned<GError, &SecretApi::g_error_free>;
using VariantPtr = Owned<GVariant, &SecretApi::g_variant_unref>;
using HashTablePtr = Owned<GHashTable, &SecretApi::g_hash_table_unref>;
using ValuePtr = Owned<SecretValue, &SecretApi::secret_value_unref>;

template <typename T>
using ObjectPtr = Owned<T, &SecretApi::g_object_unref>;

struct ItemListFree {
  const SecretApi* api;
  void operator()(GList* list) const { api->g_list_free_full(list, api->g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// The search attributes of one entry. The table borrows the two texts, which outlive it.
HashTablePtr attributes(const SecretApi& api, const std::string& service,
                        const std::string& account) {
  GHashTable* table = api.g_hash_table_new_full(api.g_str_hash, api.g_str_equal, nullptr, nullptr);
  api.g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  api.g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return HashTablePtr(table, {&api});
}

// One method call on the Secret Service; null on any failure.
VariantPtr call(const SecretApi& api, GDBusConnection* bus, const char* path, const char* interface,
                const char* method, GVariant* parameters, const char* reply_type, int timeout_ms) {
  GError* raw = nullptr;
  GVariant* reply = api.g_dbus_connection_call_sync(
      bus, SECRETS_NAME, path, interface, method, parameters, variant_type(reply_type),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw);
  ErrorPtr error(raw, {&api});
  return VariantPtr(reply, {&api});
}

class SecretServiceStore : public CredentialStore {
 public:
  SecretServiceStore(const SecretApi& api, GDBusConnection* bus, SecretService* service)
      : api_(api), bus_(bus, {&api_}), service_(service, {&api_}) {}

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    ItemListPtr items(search(service, account, true), {&api_});
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (api_.secret_item_get_locked(item)) continue;
      ValuePtr value(api_.secret_item_get_secret(item), {&api_});
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = api_.secret_value_get(value.get(), &length);
      if (bytes) return std::string(bytes, length);
    }
    return std::nullopt;
  }

  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    auto collection = unlocked_default_collection();
    if (!collection) return;
    ValuePtr value(
        api_.secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"),
        {&api_});
    const std::string label = service + " " + account;
    GError* raw = nullptr;
    api_.secret_service_store_sync(service_.get(), schema(),
                                   attributes(api_, service, account).get(), collection->c_str(),
                                   label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw, {&api_});
  }

  void remove(const std::string& service, const std::string& account) override {
    ItemListPtr items(search(service, account, false), {&api_});
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (api_.secret_item_get_locked(item)) continue;
      GError* raw = nullptr;
      api_.secret_item_delete_sync(item, nullptr, &raw);
      ErrorPtr error(raw, {&api_});
    }
  }

 private:
  // Every matching item, locked ones included but never unlocked.
  GList* search(const std::string& service, const std::string& account, bool load_secrets) {
    GError* raw = nullptr;
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GList* items = api_.secret_service_search_sync(
        service_.get(), schema(), attributes(api_, service, account).get(),
        static_cast<SecretSearchFlags>(flags), nullptr, &raw);
    ErrorPtr error(raw, {&api_});
    return items;
  }

  // The object path of the default collection when it exists and is unlocked now (read afresh:
  // the keyring may have been locked since the last call).
  std::optional<std::string> unlocked_default_collection() {
    auto alias = call(api_, bus_.get(), SECRETS_PATH, "org.freedesktop.Secret.Service", "ReadAlias",
                      api_.g_variant_new("(s)", "default"), "(o)", CALL_TIMEOUT_MS);
    if (!alias) return std::nullopt;
    const gchar* path = nullptr;
    api_.g_variant_get(alias.get(), "(&o)", &path);
    if (!path || std::string(path) == "/") return std::nullopt;
    auto locked = call(api_, bus_.get(), path, "org.freedesktop.DBus.Properties", "Get",
                       api_.g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                       "(v)", CALL_TIMEOUT_MS);
    if (!locked) return std::nullopt;
    GVariant* inner = nullptr;
    api_.g_variant_get(locked.get(), "(v)", &inner);
    VariantPtr held(inner, {&api_});
    if (!inner || !api_.g_variant_is_of_type(inner, variant_type("b"))) return std::nullopt;
    if (api_.g_variant_get_boolean(inner)) return std::nullopt;
    return std::string(path);
  }

  // Declared first: the owners below release through it.
  const SecretApi api_;
  ObjectPtr<GDBusConnection> bus_;
  ObjectPtr<SecretService> service_;
};

}  // namespace

std::shared_ptr<CredentialStore> open_secret_service_store(const char* library) {
  std::optional<SecretApi> loaded = load_secret_api(library);
  if (!loaded) return nullptr;
  const SecretApi& api = *loaded;
  GError* raw = nullptr;
  ObjectPtr<GDBusConnection> bus(api.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw), {&api});
  ErrorPtr error(raw, {&api});
  if (!bus) return nullptr;
  // Does a Secret Service answer at all? One short probe, so that no later request waits on a
  // service that is not there.
  auto probe = call(api, bus.get(), SECRETS_PATH, "org.freedesktop.DBus.Properties", "Get",
                    api.g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                    "(v)", PROBE_TIMEOUT_MS);
  if (!probe) return nullptr;
  raw = nullptr;
  SecretService* service = api.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr service_error(raw, {&api});
  if (!service) return nullptr;
  return std::make_shared<SecretServiceStore>(api, bus.release(), service);
}

std::shared_ptr<CredentialStore> open_system_credential_store() {
  return open_secret_service_store(SECRET_LIBRARY);
}

}  // namespace palvorn::server
