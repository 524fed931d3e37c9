// The signature envelope and the manifest behind it. The input is cut at its first NUL byte
// into the manifest and the envelope. With mode byte 1 the envelope is instead made here, a
// valid one signed by the trust key over the manifest, so that the verified manifest's reading
// is reached as well. What passes must be the manifest's own strict reading. The trust
// configuration is the same for every input, so its keys are loaded once per process: loading
// a key costs several times more than the checks on one input.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_trust.h"
#include "launcher/config/update_trust.h"
#include "launcher/platform/errors.h"
#include "launcher/update/signed_manifest.h"
#include "launcher/util/base64.h"
#include "launcher/util/json_writer.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::uint8_t mode = fuzz::take_mode(text);
  const std::size_t cut = text.find('\0');
  const std::string manifest(text.substr(0, cut));
  static const auto trusted_keys = config::trusted_update_keys(fuzz::trust_config());
  std::string envelope;
  if (mode == 1) {
    const std::string signature = fuzz::trust_signing_key().sign(manifest);
    envelope =
        util::dump_default(nlohmann::ordered_json{{"schemaVersion", 1},
                                                  {"algorithm", "Ed25519"},
                                                  {"keyId", fuzz::TRUST_KEY_ID},
                                                  {"signature", util::base64_encode(signature)}});
  } else if (cut != std::string_view::npos) {
    envelope = std::string(text.substr(cut + 1));
  }
  try {
    const auto verified = update::verify_signed_manifest(manifest, envelope, trusted_keys);
    FUZZ_CHECK(update::parse_strict_json(manifest) == verified);
  } catch (const Error&) {
  }
  return 0;
}
