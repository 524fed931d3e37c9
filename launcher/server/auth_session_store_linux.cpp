// The Secret Service through libsecret. Every call avoids prompts: entries in a locked
// collection are neither read, written nor deleted, and a missing default collection is never
// created, because a prompt would stall the request (there may be no display at all) and every
// failure of the store must stay silent.
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>

#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

constexpr char SECRETS_NAME[] = "org.freedesktop.secrets";
constexpr char SECRETS_PATH[] = "/org/freedesktop/secrets";
// How long the one probe at start may wait for the Secret Service (D-Bus activation included).
constexpr int PROBE_TIMEOUT_MS = 2000;
// Later calls to a service that answered the probe.
constexpr int CALL_TIMEOUT_MS = 5000;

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

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& service,
                                                       const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), g_strdup(account.c_str()));
  return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

// One method call on the Secret Service; null on any failure.
VariantPtr call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                GVariant* parameters, const char* reply_type, int timeout_ms) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, SECRETS_NAME, path, interface, method,
                                                parameters, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw);
  ErrorPtr error(raw);
  return VariantPtr(reply);
}

class SecretServiceStore : public CredentialStore {
 public:
  SecretServiceStore(GDBusConnection* bus, SecretService* service) : bus_(bus), service_(service) {}

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::unique_ptr<GList, ItemListFree> items(search(service, account, true));
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      if (bytes) return std::string(bytes, length);
    }
    return std::nullopt;
  }

  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    auto collection = unlocked_default_collection();
    if (!collection) return;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = service + " " + account;
    GError* raw = nullptr;
    secret_service_store_sync(service_.get(), schema(), attributes(service, account).get(),
                              collection->c_str(), label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
  }

  void remove(const std::string& service, const std::string& account) override {
    std::unique_ptr<GList, ItemListFree> items(search(service, account, false));
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      GError* raw = nullptr;
      secret_item_delete_sync(item, nullptr, &raw);
      ErrorPtr error(raw);
    }
  }

 private:
  // Every matching item, locked ones included but never unlocked.
  GList* search(const std::string& service, const std::string& account, bool load_secrets) {
    GError* raw = nullptr;
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GList* items =
        secret_service_search_sync(service_.get(), schema(), attributes(service, account).get(),
                                   static_cast<SecretSearchFlags>(flags), nullptr, &raw);
    ErrorPtr error(raw);
    return items;
  }

  // The object path of the default collection when it exists and is unlocked now (read afresh:
  // the keyring may have been locked since the last call).
  std::optional<std::string> unlocked_default_collection() {
    auto alias = call(bus_.get(), SECRETS_PATH, "org.freedesktop.Secret.Service", "ReadAlias",
                      g_variant_new("(s)", "default"), "(o)", CALL_TIMEOUT_MS);
    if (!alias) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    if (!path || std::string(path) == "/") return std::nullopt;
    auto locked = call(bus_.get(), path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)",
                       CALL_TIMEOUT_MS);
    if (!locked) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(locked.get(), "(v)", &inner);
    VariantPtr held(inner);
    if (!inner || !g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    if (g_variant_get_boolean(inner)) return std::nullopt;
    return std::string(path);
  }

  std::unique_ptr<GDBusConnection, GObjectUnref> bus_;
  std::unique_ptr<SecretService, GObjectUnref> service_;
};

}  // namespace

std::shared_ptr<CredentialStore> open_system_credential_store() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!bus) return nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> owned_bus(bus);
  // Does a Secret Service answer at all? One short probe, so that no later request waits on a
  // service that is not there.
  auto probe = call(bus, SECRETS_PATH, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)",
                    PROBE_TIMEOUT_MS);
  if (!probe) return nullptr;
  raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr service_error(raw);
  if (!service) return nullptr;
  return std::make_shared<SecretServiceStore>(owned_bus.release(), service);
}

}  // namespace palvorn::server
