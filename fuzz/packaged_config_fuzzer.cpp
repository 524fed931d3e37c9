// The packaged configuration file, then the update-trust rules on what it gave: its origins and
// its keys (PEM or Base64 DER) come from the file.
#include "fuzz/fuzz_support.h"
#include "launcher/config/packaged_config.h"
#include "launcher/config/update_trust.h"
#include "launcher/platform/errors.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const config::PackagedConfig c = config::parse_packaged_config(fuzz::as_text(data, size));
  FUZZ_CHECK(!config::version_of(c).empty());
  try {
    config::validate_update_trust_config(c);
    FUZZ_CHECK(!config::trusted_update_keys(c).empty());
    FUZZ_CHECK(config::approved_update_origins(c).contains(
        config::update_origin(c.update_manifest_origin, "Approved update origin")));
  } catch (const Error&) {
  }
  for (const auto& entry : c.update_manifest_keys.items) {
    try {
      if (entry.public_key) (void)config::load_update_public_key(*entry.public_key);
    } catch (const Error&) {
    }
    if (entry.key_id) (void)config::is_valid_key_id(*entry.key_id);
  }
  return 0;
}
