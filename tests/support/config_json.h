// Packaged configurations for tests, written as the JSON object the file would hold and read
// back through the launcher's own parser, so that a test case can add, drop or mistype a key.
#pragma once

#include <nlohmann/json.hpp>

#include "launcher/config/packaged_config.h"

namespace palvorn::test_support {

inline config::PackagedConfig packaged_config_from(const nlohmann::ordered_json& object) {
  return config::parse_packaged_config(object.dump());
}

}  // namespace palvorn::test_support
