// A stand-in for the macOS Security and CoreFoundation libraries, for the Keychain store's tests
// on Linux: a shared library exporting the C names the store resolves, with reference-counted
// objects and the Keychain's generic passwords kept in memory. It checks what the real calls
// require (the class, the attributes, the data, the return and match-limit settings) and answers
// with the documented statuses. Built with FAKE_KEYCHAIN_WITHOUT_DELETE it lacks SecItemDelete.
//
// Test hooks (also C names): fake_keychain_live_objects, fake_keychain_item_count,
// fake_keychain_item, fake_keychain_clear.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class Kind { STRING, DATA, DICTIONARY, BOOLEAN };

struct Object {
  Kind kind;
  // Constant objects are the exported key and value globals: retain and release leave them alone,
  // and they are never counted in live or deleted.
  bool constant = false;
  // Starts at 1 for the creator's reference, so one CFRelease frees an object that nobody else
  // retained.
  int references = 1;
  std::string bytes{};
  bool retains = false;  // a dictionary made with the CF-type callbacks
  // Pairs are kept in insertion order and matched by pointer, not by contents.
  std::vector<std::pair<const Object*, const Object*>> entries{};
};

// Taken by the creating, releasing, dictionary and Sec calls and by the test hooks, so their
// counts and map changes don't interleave across threads.
std::recursive_mutex lock;
// Objects made by make and not yet deleted; fake_keychain_live_objects reports it, so a test can
// tell whether every created or copied object was released.
long live = 0;
// The stored generic passwords, keyed by (service, account) and holding the raw data bytes.
std::map<std::pair<std::string, std::string>, std::string> items;

Object constant(Kind kind, const char* text) {
  Object o{kind};
  o.constant = true;
  o.bytes = text;
  return o;
}

Object boolean_true = constant(Kind::BOOLEAN, "true");
Object class_key = constant(Kind::STRING, "class");
Object generic_password = constant(Kind::STRING, "genp");
Object service_key = constant(Kind::STRING, "svce");
Object account_key = constant(Kind::STRING, "acct");
Object data_key = constant(Kind::STRING, "v_Data");
Object return_data_key = constant(Kind::STRING, "r_Data");
Object match_limit_key = constant(Kind::STRING, "m_Limit");
Object match_limit_one = constant(Kind::STRING, "m_LimitOne");

const Object* as_object(const void* ref) { return static_cast<const Object*>(ref); }

Object* make(Kind kind, std::string bytes = {}) {
  auto* o = new Object{kind};
  o->bytes = std::move(bytes);
  ++live;
  return o;
}

void retain(const Object* o) {
  if (o && !o->constant) ++const_cast<Object*>(o)->references;
}

// When the count reaches zero, a dictionary made with the CF-type callbacks first drops the
// reference it held on each key and value; one made otherwise never retained them and releases
// nothing.
void release(const Object* o) {
  if (!o || o->constant) return;
  auto* owned = const_cast<Object*>(o);
  if (--owned->references > 0) return;
  if (owned->retains) {
    for (auto& [key, value] : owned->entries) {
      release(key);
      release(value);
    }
  }
  --live;
  delete owned;
}

// Keys match by address, so only the exported constants such as kSecAttrService find an entry; a
// string created with the same text "svce" is a different object and yields nullptr.
const Object* lookup(const void* dictionary, const Object& key) {
  for (const auto& [k, v] : as_object(dictionary)->entries) {
    if (k == &key) return v;
  }
  return nullptr;
}

constexpr std::int32_t ERR_SEC_SUCCESS = 0;
constexpr std::int32_t ERR_SEC_PARAM = -50;
constexpr std::int32_t ERR_SEC_DUPLICATE_ITEM = -25299;
constexpr std::int32_t ERR_SEC_ITEM_NOT_FOUND = -25300;

// The item a query names, or false when the query is not one for a generic password with a
// string service and account.
bool item_key(const void* query, std::pair<std::string, std::string>& key) {
  const Object* cls = lookup(query, class_key);
  const Object* service = lookup(query, service_key);
  const Object* account = lookup(query, account_key);
  // cls is compared by address as well: only the kSecClassGenericPassword object passes.
  if (cls != &generic_password || !service || service->kind != Kind::STRING || !account ||
      account->kind != Kind::STRING) {
    return false;
  }
  key = {service->bytes, account->bytes};
  return true;
}

}  // namespace

extern "C" {

// CoreFoundation.
const void* kCFBooleanTrue = &boolean_true;
extern const long kCFTypeDictionaryKeyCallBacks[6] = {};
extern const long kCFTypeDictionaryValueCallBacks[6] = {};

unsigned long CFGetTypeID(const void* ref) {
  // The Kind enumerator's number is the type ID, so a DATA object gives 1, the same value
  // CFDataGetTypeID returns.
  return static_cast<unsigned long>(as_object(ref)->kind);
}
unsigned long CFDataGetTypeID() { return static_cast<unsigned long>(Kind::DATA); }

const void* CFStringCreateWithBytes(const void*, const unsigned char* bytes, long length,
                                    std::uint32_t encoding, unsigned char) {
  std::lock_guard guard(lock);
  if (encoding != 0x08000100) return nullptr;  // UTF-8 only
  return make(Kind::STRING,
              std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

const void* CFDataCreate(const void*, const unsigned char* bytes, long length) {
  std::lock_guard guard(lock);
  return make(Kind::DATA,
              std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

const unsigned char* CFDataGetBytePtr(const void* data) {
  return reinterpret_cast<const unsigned char*>(as_object(data)->bytes.data());
}

long CFDataGetLength(const void* data) { return static_cast<long>(as_object(data)->bytes.size()); }

void* CFDictionaryCreateMutable(const void*, long, const void* key_callbacks,
                                const void* value_callbacks) {
  std::lock_guard guard(lock);
  Object* dictionary = make(Kind::DICTIONARY);
  // Only the exact addresses of the two exported callback arrays turn on retaining; any other
  // pointer, null included, makes a dictionary that neither retains nor releases its entries.
  dictionary->retains = key_callbacks == kCFTypeDictionaryKeyCallBacks &&
                        value_callbacks == kCFTypeDictionaryValueCallBacks;
  return dictionary;
}

void CFDictionarySetValue(void* dictionary, const void* key, const void* value) {
  std::lock_guard guard(lock);
  auto* d = static_cast<Object*>(dictionary);
  // The new key and value are retained before the old ones are released, so setting a key to the
  // value it already holds doesn't drop that object to zero and free it mid-call.
  if (d->retains) {
    retain(as_object(key));
    retain(as_object(value));
  }
  for (auto& [k, v] : d->entries) {
    if (k == key) {
      if (d->retains) {
        release(k);
        release(v);
      }
      k = as_object(key);
      v = as_object(value);
      return;
    }
  }
  d->entries.emplace_back(as_object(key), as_object(value));
}

void CFRelease(const void* ref) {
  std::lock_guard guard(lock);
  release(as_object(ref));
}

// Security.
const void* kSecClass = &class_key;
const void* kSecClassGenericPassword = &generic_password;
const void* kSecAttrService = &service_key;
const void* kSecAttrAccount = &account_key;
const void* kSecValueData = &data_key;
const void* kSecReturnData = &return_data_key;
const void* kSecMatchLimit = &match_limit_key;
const void* kSecMatchLimitOne = &match_limit_one;

std::int32_t SecItemAdd(const void* attributes, const void** result) {
  std::lock_guard guard(lock);
  std::pair<std::string, std::string> key;
  const Object* data = lookup(attributes, data_key);
  // A non-null result pointer is refused with ERR_SEC_PARAM, as is missing data or data that is
  // not a DATA object.
  if (!item_key(attributes, key) || !data || data->kind != Kind::DATA || result) {
    return ERR_SEC_PARAM;
  }
  // An existing (service, account) pair is never overwritten here; SecItemUpdate does that.
  if (items.count(key)) return ERR_SEC_DUPLICATE_ITEM;
  items[key] = data->bytes;
  return ERR_SEC_SUCCESS;
}

std::int32_t SecItemCopyMatching(const void* query, const void** result) {
  std::lock_guard guard(lock);
  std::pair<std::string, std::string> key;
  // The query must ask for the data with kCFBooleanTrue and limit the match to one; any other
  // value, or a null result pointer, is a parameter error.
  if (!item_key(query, key) || lookup(query, return_data_key) != &boolean_true ||
      lookup(query, match_limit_key) != &match_limit_one || !result) {
    return ERR_SEC_PARAM;
  }
  auto it = items.find(key);
  if (it == items.end()) return ERR_SEC_ITEM_NOT_FOUND;
  *result = make(Kind::DATA, it->second);
  return ERR_SEC_SUCCESS;
}

std::int32_t SecItemUpdate(const void* query, const void* attributes) {
  std::lock_guard guard(lock);
  std::pair<std::string, std::string> key;
  const Object* data = lookup(attributes, data_key);
  // Only the query names the item, and only kSecValueData in the attributes is used; other
  // attributes are ignored.
  if (!item_key(query, key) || !data || data->kind != Kind::DATA) return ERR_SEC_PARAM;
  auto it = items.find(key);
  // Update never creates an item: a missing pair gives ERR_SEC_ITEM_NOT_FOUND.
  if (it == items.end()) return ERR_SEC_ITEM_NOT_FOUND;
  it->second = data->bytes;
  return ERR_SEC_SUCCESS;
}

#if !defined(FAKE_KEYCHAIN_WITHOUT_DELETE)
std::int32_t SecItemDelete(const void* query) {
  std::lock_guard guard(lock);
  std::pair<std::string, std::string> key;
  if (!item_key(query, key)) return ERR_SEC_PARAM;
  // erase returns how many entries it removed, 0 or 1 for a map, which picks between success and
  // not found.
  return items.erase(key) ? ERR_SEC_SUCCESS : ERR_SEC_ITEM_NOT_FOUND;
}
#endif

// Test hooks.
long fake_keychain_live_objects() {
  std::lock_guard guard(lock);
  return live;
}

long fake_keychain_item_count() {
  std::lock_guard guard(lock);
  return static_cast<long>(items.size());
}

// Copies the item's data into `out` (at most `size` bytes) and gives its length, or -1.
long fake_keychain_item(const char* service, const char* account, char* out, long size) {
  std::lock_guard guard(lock);
  auto it = items.find({service, account});
  if (it == items.end()) return -1;
  // Copies min(size, length) bytes but returns the full length, so with size 4 and a 10-byte item
  // the buffer gets 4 bytes and the call returns 10, letting the caller see the cut; no
  // terminating NUL is written.
  std::memcpy(out, it->second.data(), std::min(static_cast<std::size_t>(size), it->second.size()));
  return static_cast<long>(it->second.size());
}

void fake_keychain_clear() {
  std::lock_guard guard(lock);
  // Empties the stored items only; objects still alive and the live count are left as they are.
  items.clear();
}

}  // extern "C"
