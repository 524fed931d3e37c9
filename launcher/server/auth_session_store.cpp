/*
 * Gates a CredentialStore so that each operation first needs an enabled store and a well-formed
 * id, then keeps one JSON secret per session id under the fixed service name. Reading parses
 * without throwing, so a corrupt or incomplete entry reads as absent.
 */
#include "launcher/server/auth_session_store.h"

#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "launcher/util/json_writer.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

ControllerAuthSessionStore::ControllerAuthSessionStore(bool packaged,
                                                       std::shared_ptr<CredentialStore> backend)
    : enabled_(packaged && backend != nullptr), backend_(std::move(backend)) {}

bool ControllerAuthSessionStore::valid_session_id(std::string_view id) {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(id.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(id.size());
  std::size_t count = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    // A negative result marks an invalid UTF-8 sequence, which rejects the whole id.
    utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &cp);
    if (n <= 0) return false;
    if (cp != '-' && cp != '_' && !util::is_letter_or_number(cp)) return false;
    // Returns at the 129th code point instead of scanning the rest of an overlong id.
    if (++count > 128) return false;
    bytes += n;
    left -= n;
  }
  // The bounds count code points, not bytes: twenty two-byte letters such as "é" (40 bytes) pass,
  // 19 ASCII characters fail, and an empty id gives 0 and fails.
  return count >= 20;
}

std::string ControllerAuthSessionStore::record_json(const AuthSession& record) {
  Json value = {{"access_token", record.access_token}, {"refresh_token", record.refresh_token}};
  if (record.subject) value["subject"] = *record.subject;
  return util::dump_default(value);
}

std::optional<AuthSession> ControllerAuthSessionStore::get(const std::string& id) const {
  if (!usable(id)) return std::nullopt;
  auto secret = backend_->read(SERVICE, id);
  if (!secret || secret->empty()) return std::nullopt;
  // With false as the third argument, parse returns a discarded value instead of throwing on
  // malformed text.
  Json value = Json::parse(*secret, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto access = value.find("access_token");
  auto refresh = value.find("refresh_token");
  if (access == value.end() || !access->is_string()) return std::nullopt;
  if (refresh == value.end() || !refresh->is_string()) return std::nullopt;
  AuthSession record{access->get<std::string>(), refresh->get<std::string>(), std::nullopt};
  auto subject = value.find("subject");
  // A subject that is missing or not a string is dropped while the tokens are still returned.
  if (subject != value.end() && subject->is_string()) record.subject = subject->get<std::string>();
  return record;
}

void ControllerAuthSessionStore::set(const std::string& id, const AuthSession& record) const {
  if (!usable(id)) return;
  backend_->write(SERVICE, id, record_json(record));
}

void ControllerAuthSessionStore::remove(const std::string& id) const {
  if (!usable(id)) return;
  backend_->remove(SERVICE, id);
}

}  // namespace palvorn::server
