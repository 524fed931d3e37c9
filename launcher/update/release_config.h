// The checks that a release tool makes on a packaged configuration before it is shipped: the
// configuration that a packaged run of it would refuse, or that no release of it could pass
// the update gate with, is refused here first, naming the member at fault. A release maker then
// learns it from the pack tool instead of from every player.
#pragma once

#include <string>
#include <string_view>

#include "launcher/config/packaged_config.h"

namespace palvorn::update {

// Checks `config` as a packaged run of it with the bundle `bundle` (the bytes of
// dist/palvorn.production.js) would: "mode", "apiUrl", the four update-trust members, a
// "version" that a release can carry (neither missing nor the template's 0.0.0, which every
// release outdates) and a "bundleSha256" that is the bundle's own. Fails with Error
// "\"{member}\": {reason}", the reason being the packaged run's own message where it has one.
void check_release_config(const config::PackagedConfig& config, std::string_view bundle);

}  // namespace palvorn::update
