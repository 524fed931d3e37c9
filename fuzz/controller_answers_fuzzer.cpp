// The controller API's answers as the launcher reads them: login and refresh answers (whose
// tokens must never reach the page), the subject and error code readers, the relayed error body,
// and a session record read back from the credential store.
#include <map>

#include "fuzz/fuzz_support.h"
#include "launcher/server/auth_session_store.h"
#include "launcher/server/controller_sessions.h"
#include "launcher/util/json_depth.h"

using namespace palvorn;
using Json = nlohmann::ordered_json;

namespace {

// A credential store holding what the input says.
class FixedStore : public server::CredentialStore {
 public:
  explicit FixedStore(std::string secret) : secret_(std::move(secret)) {}
  std::optional<std::string> read(const std::string&, const std::string&) override {
    return secret_;
  }
  void write(const std::string&, const std::string&, const std::string& secret) override {
    secret_ = secret;
  }
  void remove(const std::string&, const std::string&) override { secret_.reset(); }

 private:
  std::optional<std::string> secret_;
};

constexpr char SESSION_ID[] = "fuzz-session-0123456789";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::as_text(data, size));
  const server::CapturedAuthResponse captured =
      server::capture_controller_auth_response(body, SESSION_ID);
  const Json parsed = Json::parse(body, nullptr, false);
  // A body is read exactly when it is a JSON object within the depth bound; one that is not
  // reaches the page in no form, since it may still carry tokens.
  FUZZ_CHECK(captured.readable == (parsed.is_object() && util::json_depth_within(body)));
  if (captured.readable) {
    const Json page = Json::parse(captured.page_body, nullptr, false);
    FUZZ_CHECK(page.is_object());
    for (const char* hidden : {"access_token", "refresh_token", "user"}) {
      FUZZ_CHECK(!page.contains(hidden));
    }
    FUZZ_CHECK(!captured.record || page.value("controller_session_id", "") == SESSION_ID);
  } else {
    FUZZ_CHECK(captured.page_body.empty() && !captured.record);
  }
  (void)server::subject_from_auth_response(body);
  (void)server::response_error_code(body);
  (void)server::api_error_code(server::controller_api_error(401, body));
  (void)server::error_body_or_reason(
      {.status = 502, .reason = {}, .content_type = {}, .body = body});

  const auto backend = std::make_shared<FixedStore>(body);
  const server::ControllerAuthSessionStore store(true, backend);
  if (const auto record = store.get(SESSION_ID)) {
    store.set(SESSION_ID, *record);
    const auto again = store.get(SESSION_ID);
    FUZZ_CHECK(again && again->access_token == record->access_token &&
               again->refresh_token == record->refresh_token && again->subject == record->subject);
  }
  return 0;
}
